/*
 * Plays the server in app-state sync: attach registers respond on a connection, and respond sorts
 * each iq by namespace. A sync query with a "patch" child is a send, any other a fetch, and both
 * take the next scripted answer queued for that collection. Patches of accepted sends gather in
 * accepted_ until a fetch without a queued answer hands them back. The queues and records share
 * mu_, which is released before an answer is sent.
 */
#include "wa/responders_appstate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>

#include "wa/appstate_model.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;
namespace ss = WAWebProtobufsServerSync;

namespace {

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

std::string sha256(const std::string& s) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // CBC padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes of plain text become
  // 32, and 32 become 48. The resize below cuts the buffer to what was written.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n1 + n2));
  return out;
}

Node reply(const Node& iq, binary::Value content) {
  return Node{"iq", {{"id", attr(iq, "id")}, {"type", "result"}, {"from", JID("", DefaultUserServer)}},
              std::move(content)};
}

}  // namespace

std::pair<std::string, std::string> AppStateServer::encryptBlob(const std::string& plain,
                                                                const std::string& directPath,
                                                                bool corruptHash) {
  std::string mediaKey(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(mediaKey.data()), 32);
  std::string keys = AppStateModel::hkdf(mediaKey, "WhatsApp App State Keys", 112);
  // The derived bytes are cut in order: 0 to 15 are the IV, 16 to 47 the cipher key, 48 to 79 the
  // MAC key. The last 32 are not used here.
  std::string iv = keys.substr(0, 16), cipherKey = keys.substr(16, 32), macKey = keys.substr(48, 32);
  std::string body = cbcEncrypt(cipherKey, iv, plain);
  // The MAC covers the IV and the ciphertext, and only its first 10 bytes are appended. The IV
  // itself is not stored in the blob; a reader has to derive it from the media key again.
  body += AppStateModel::hmac(false, macKey, iv + body).substr(0, 10);
  ss::ExternalBlobReference ref;
  ref.set_mediakey(mediaKey);
  ref.set_directpath(directPath);
  ref.set_filesizebytes(plain.size());
  ref.set_filesha256(sha256(plain));
  // Unlike the size and hash set above, which describe the plain text, this hash covers the stored
  // bytes, so it must be taken after the MAC is appended.
  std::string encHash = sha256(body);
  // One flipped bit in the reference is enough for a mismatch; the blob itself stays intact and
  // would still decrypt.
  if (corruptHash) encHash[0] = char(encHash[0] ^ 1);
  ref.set_fileencsha256(encHash);
  return {body, ref.SerializeAsString()};
}

void AppStateServer::attach(ServerConn& conn) {
  // The responder captures a bare this, so this object must outlive the connection's use of it.
  conn.addResponder([this](ServerConn& c, const Node& n) { return respond(c, n); });
}

void AppStateServer::queue(const std::string& name, Answer a) {
  std::lock_guard lk(mu_);
  answers_[name].push_back(std::move(a));
}

void AppStateServer::queueSend(const std::string& name, SendAnswer a) {
  std::lock_guard lk(mu_);
  sendAnswers_[name].push_back(std::move(a));
}

std::vector<AppStateServer::Query> AppStateServer::queries() {
  std::lock_guard lk(mu_);
  return queries_;
}

std::vector<AppStateServer::Sent> AppStateServer::sent() {
  std::lock_guard lk(mu_);
  return sent_;
}

std::vector<Node> AppStateServer::cleans() {
  std::lock_guard lk(mu_);
  return cleans_;
}

// Under mu_.
Node AppStateServer::collectionNode(const std::string& name, const Answer& a) {
  Nodes children;
  if (a.snapshot) {
    // The counter rises first, so the paths run /appstate/blob1, /appstate/blob2 and so on, and no
    // two snapshots of one server share a path. The reference carries the path with a query
    // string, while the host is given it without one.
    std::string path = "/appstate/blob" + std::to_string(++blobs_);
    auto [body, ref] = encryptBlob(a.snapshot->SerializeAsString(), path + "?ccb=11-4", a.corruptBlob);
    host_.putFile(path, body);
    children.push_back(Node{"snapshot", {}, binary::Bytes(ref)});
  }
  if (!a.patches.empty()) {
    Nodes patches;
    for (const auto& p : a.patches) patches.push_back(Node{"patch", {}, binary::Bytes(p.SerializeAsString())});
    children.push_back(Node{"patches", {}, std::move(patches)});
  }
  binary::Attrs attrs{{"name", name}};
  if (a.hasMore) attrs.set("has_more_patches", true);
  return Node{"collection", std::move(attrs), std::move(children)};
}

// Returns false, with nothing recorded or sent, for anything but an iq of the two namespaces
// handled here. One collection is read per sync query.
bool AppStateServer::respond(ServerConn& conn, const Node& iq) {
  if (iq.Tag != "iq") return false;
  const std::string ns = attr(iq, "xmlns");
  if (ns == "urn:xmpp:whatsapp:dirty") {
    {
      std::lock_guard lk(mu_);
      for (const auto& c : iq.GetChildren()) cleans_.push_back(c);
    }
    (void)conn.send(reply(iq, nullptr));
    return true;
  }
  if (ns != "w:sync:app:state") return false;
  const auto& sync = iq.GetChildByTag("sync");
  const auto& col = sync.GetChildByTag("collection");
  const std::string name = attr(col, "name");
  // Stays empty when the attribute is missing, is not a number or does not fit 64 bits. A fetch
  // records that as distinct from version 0; a send falls back to 0.
  std::optional<uint64_t> version;
  if (const auto* v = col.Attrs.find("version")) {
    std::string t = v->toString();
    uint64_t n = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc()) version = n;
  }
  auto [patchNode, isSend] = col.GetOptionalChildByTag("patch");
  std::unique_lock lk(mu_);
  if (isSend) {
    Sent s{name, version.value_or(0), {}};
    if (const auto* b = patchNode.Content.bytes()) s.patch.ParseFromArray(b->view().data(), int(b->size()));
    sent_.push_back(std::move(s));
    SendAnswer a;
    // With nothing queued, the default answer has no error code, so the patch is accepted.
    if (auto& q = sendAnswers_[name]; !q.empty()) {
      a = std::move(q.front());
      q.pop_front();
    }
    binary::Attrs attrs{{"name", name}};
    Nodes children;
    if (!a.errorCode) {
      // Works on a copy, so that the record in sent_ keeps the patch as the client sent it. The
      // copy gets the version after the one the client named: a patch sent on version 4 is handed
      // back as version 5.
      auto echo = sent_.back().patch;
      echo.mutable_version()->set_version(sent_.back().version + 1);
      accepted_[name].push_back(std::move(echo));
    }
    // A refused send is still an iq of type "result"; the error sits inside the collection, with
    // any conflicting patches beside it. Patches scripted without an error code are not sent.
    if (a.errorCode) {
      attrs.set("type", "error");
      children.push_back(Node{"error", {{"code", std::to_string(a.errorCode)}, {"text", "conflict"}}, {}});
      Nodes patches;
      for (const auto& p : a.patches) patches.push_back(Node{"patch", {}, binary::Bytes(p.SerializeAsString())});
      if (!patches.empty()) children.push_back(Node{"patches", {}, std::move(patches)});
    }
    lk.unlock();
    (void)conn.send(reply(iq, Nodes{Node{"sync", {}, Nodes{Node{"collection", std::move(attrs),
                                                                std::move(children)}}}}));
    return true;
  }
  queries_.push_back(Query{name, attr(col, "return_snapshot") == "true", version});
  Answer a;
  // A queued answer goes first and leaves accepted_ alone, so patches accepted earlier wait for
  // the next fetch that finds the queue empty.
  if (auto& q = answers_[name]; !q.empty()) {
    a = std::move(q.front());
    q.pop_front();
  } else {
    a.patches = std::move(accepted_[name]);
    // A moved-from vector has no promised content, so it is emptied explicitly; otherwise old
    // patches might be handed out twice.
    accepted_[name].clear();
  }
  // Here the whole iq is the error, unlike a refused send, and any snapshot or patches in the
  // answer are ignored.
  if (a.errorCode) {
    binary::Attrs eattrs{{"code", std::to_string(a.errorCode)}, {"text", "rate-overlimit"}};
    if (!a.backoff.empty()) eattrs.set("backoff", a.backoff);
    lk.unlock();
    (void)conn.send(Node{"iq",
                         {{"id", attr(iq, "id")}, {"type", "error"}, {"from", JID("", DefaultUserServer)}},
                         Nodes{Node{"error", std::move(eattrs), {}}}});
    return true;
  }
  // Built before the unlock, because collectionNode advances blobs_. The snapshot is on the media
  // host before the client learns its path.
  Node collection = collectionNode(name, a);
  lk.unlock();
  (void)conn.send(reply(iq, Nodes{Node{"sync", {}, Nodes{std::move(collection)}}}));
  return true;
}

}  // namespace wa::fakes
