/*
 * Plays the pre-key server: respond answers passive-mode changes, key counts, key uploads and
 * bundle fetches. An upload goes through check, which lists what is wrong with it; it is recorded
 * either way, but only an accepted one raises the stock in count_. Bundles set by the test lose
 * their one-time key once fetched. respond holds mu_ through the sending as well, so the setters
 * and getters wait until the answer has gone out.
 */
#include "wa/responders_prekeys.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <set>

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

namespace {

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  // A value not held as text reads as empty, just like a missing one, which is why respond tries
  // jid() before falling back to this for a user's JID.
  return v && v->text() ? *v->text() : std::string();
}

const Node* child(const Node& n, std::string_view tag) {
  for (const auto& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

std::optional<std::string> bytesOf(const Node* n) {
  // Accepts null, so the result of child() can be passed straight in and a missing node reads like
  // one without bytes.
  if (!n || !n->Content.bytes()) return std::nullopt;
  return n->Content.bytes()->str();
}

uint32_t be(const std::string& b) {
  uint32_t v = 0;
  // Big-endian: the bytes 00 01 2c give 300. The cast keeps a byte of 0x80 or more from being
  // sign-extended over the higher bits. More than four bytes would push the first ones out, so
  // callers check the length beforehand.
  for (char c : b) v = v << 8 | uint8_t(c);
  return v;
}

std::string beBytes(uint32_t v, int n) {
  std::string out;
  // The reverse of be(): 300 in 3 bytes is 00 01 2c. Bits above the n bytes are dropped, so a
  // 3-byte id must be below 2^24.
  for (int i = n - 1; i >= 0; --i) out.push_back(char(v >> (8 * i) & 0xff));
  return out;
}

Node answer(const Node& iq, binary::Value content = {}) {
  return Node{"iq", {{"id", attr(iq, "id")}, {"type", "result"}, {"from", JID("", DefaultUserServer)}},
              std::move(content)};
}

Node errorAnswer(const Node& iq, int code) {
  return Node{"iq",
              {{"id", attr(iq, "id")}, {"type", "error"}, {"from", JID("", DefaultUserServer)}},
              Nodes{Node{"error", {{"code", std::to_string(code)}, {"text", "refused"}}, {}}}};
}

// Checks one key node: 3-byte id, 32-byte value, and a 64-byte signature exactly when signed.
std::optional<uint32_t> checkKey(const Node& k, bool signedKey, std::vector<std::string>& problems) {
  auto id = bytesOf(child(k, "id"));
  auto value = bytesOf(child(k, "value"));
  auto sig = bytesOf(child(k, "signature"));
  if (!id || id->size() != 3) problems.push_back(k.Tag + ": id is not 3 bytes");
  if (!value || value->size() != 32) problems.push_back(k.Tag + ": value is not 32 bytes");
  if (signedKey && (!sig || sig->size() != 64)) problems.push_back("skey: signature is not 64 bytes");
  if (!signedKey && sig) problems.push_back("key: one-time key carries a signature");
  // Only a bad id yields nothing. A key with a good id but a bad value still returns the id, and
  // the entry in problems is what gets the upload refused.
  if (!id || id->size() != 3) return std::nullopt;
  return be(*id);
}

// The user node once its one-time key has been handed out: the server gives each key once,
// and a device whose stock ran out is reached through its signed pre-key alone.
Node withoutOneTimeKey(const Node& user) {
  Nodes kept;
  for (const auto& c : user.GetChildren()) {
    if (c.Tag == "key") continue;
    // The one-time key can sit directly under the user or inside "keys", depending on how
    // bundleNode was called, so that one level is searched too. The signed pre-key has the tag
    // "skey" and is kept.
    kept.push_back(c.Tag == "keys" ? withoutOneTimeKey(c) : c);
  }
  Node out = user;
  out.Content = std::move(kept);
  return out;
}

}  // namespace

// The identity key is a Curve25519 key, which Ed25519 verification cannot take directly, so it is
// converted to its Edwards form first. A wrong length, a key that cannot be converted or a
// signature that does not match all give false.
bool verifyCurveSignature(const std::string& pub32, const std::string& message, const std::string& sig64) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  // Montgomery u to Edwards y = (u - 1) / (u + 1) mod 2^255 - 19.
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), u = bn(), num = bn(), den = bn(), inv = bn(), y = bn(), one = bn();
  BN_set_word(p.get(), 1);
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  std::string le = pub32;
  // The top bit of the last byte is not part of the u coordinate and is masked off. The key is
  // little-endian while BN_bin2bn reads big-endian, hence the reversal.
  le[31] = char(uint8_t(le[31]) & 0x7f);
  std::reverse(le.begin(), le.end());
  BN_bin2bn(reinterpret_cast<const unsigned char*>(le.data()), 32, u.get());
  BN_one(one.get());
  BN_mod_sub(num.get(), u.get(), one.get(), p.get(), bctx.get());
  BN_mod_add(den.get(), u.get(), one.get(), p.get(), bctx.get());
  // For u = p - 1 the denominator is zero and has no inverse, so such a key is rejected here.
  if (!BN_mod_inverse(inv.get(), den.get(), p.get(), bctx.get())) return false;
  BN_mod_mul(y.get(), num.get(), inv.get(), p.get(), bctx.get());
  unsigned char edPub[32];
  // Ed25519 keys are little-endian and exactly 32 bytes long, so a small y has to be padded with
  // zeros.
  if (BN_bn2lebinpad(y.get(), edPub, 32) != 32) return false;
  std::string sig = sig64;
  // The sign bit of the Edwards key may travel in the signature's top bit.
  edPub[31] = (edPub[31] & 0x7f) | (uint8_t(sig[63]) & 0x80);
  // The borrowed bit has to be cleared again: the second half of an Ed25519 signature must be
  // below the group order, about 2^252, and with this bit set verification would fail.
  sig[63] = char(uint8_t(sig[63]) & 0x7f);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, edPub, 32), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; for the same reason the
  // message is passed in a single call.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void PreKeyServer::attach(ServerConn& conn) {
  conn.addResponder([this](ServerConn& c, const Node& n) { return respond(c, n); });
}

void PreKeyServer::newDevice() {
  std::lock_guard lk(mu_);
  count_ = 0;
  // Earlier uploads stay in the record, but check compares key ids only with uploads from this
  // index on. After two uploads it becomes 2, and the new device may use the same ids again.
  deviceFirstUpload_ = uploads_.size();
}
void PreKeyServer::setCount(int n) {
  std::lock_guard lk(mu_);
  count_ = n;
}
int PreKeyServer::count() {
  std::lock_guard lk(mu_);
  return count_;
}
void PreKeyServer::failCounts(int code) {
  std::lock_guard lk(mu_);
  // Stays in force for later count queries until it is set to 0.
  failCounts_ = code;
}
void PreKeyServer::failUploads(int code) {
  std::lock_guard lk(mu_);
  // While non-zero, even a correct upload is refused, and this code is sent in place of 400.
  failUploads_ = code;
}
void PreKeyServer::setBundle(const JID& jid, Node user) {
  std::lock_guard lk(mu_);
  // Setting a bundle again replaces the stored one, which also brings back a one-time key already
  // handed out.
  bundles_[jid.String()] = std::move(user);
}
void PreKeyServer::answerWithoutList(bool noChildrenAtAll) {
  std::lock_guard lk(mu_);
  // 2 makes the answer an empty result, 1 a result with a child that is not a list. Either one
  // takes precedence over the stored bundles.
  noList_ = noChildrenAtAll ? 2 : 1;
}
std::vector<PreKeyServer::Upload> PreKeyServer::uploads() {
  std::lock_guard lk(mu_);
  return uploads_;
}
std::vector<std::string> PreKeyServer::passiveModes() {
  std::lock_guard lk(mu_);
  return passive_;
}
int PreKeyServer::countQueries() {
  std::lock_guard lk(mu_);
  return countQueries_;
}

Node PreKeyServer::bundleNode(const JID& jid, uint32_t registrationID, const std::string& identity,
                              std::optional<std::pair<uint32_t, std::string>> oneTime, uint32_t signedID,
                              const std::string& signedPub, const std::string& signature, bool inKeys) {
  Nodes material{Node{"identity", {}, binary::Bytes(identity)}};
  // Without a one-time key the node looks like that of a device whose stock has run out.
  if (oneTime)
    material.push_back(Node{"key", {},
                            Nodes{Node{"id", {}, binary::Bytes(beBytes(oneTime->first, 3))},
                                  Node{"value", {}, binary::Bytes(oneTime->second)}}});
  material.push_back(Node{"skey", {},
                          Nodes{Node{"id", {}, binary::Bytes(beBytes(signedID, 3))},
                                Node{"value", {}, binary::Bytes(signedPub)},
                                Node{"signature", {}, binary::Bytes(signature)}}});
  Nodes children{Node{"registration", {}, binary::Bytes(beBytes(registrationID, 4))},
                 Node{"type", {}, binary::Bytes(std::string(1, '\x05'))}};
  // The same key material goes either into a "keys" child or directly under the user, so a test
  // can try both layouts.
  if (inKeys) {
    children.push_back(Node{"keys", {}, std::move(material)});
  } else {
    for (auto& m : material) children.push_back(std::move(m));
  }
  return Node{"user", {{"jid", jid}}, std::move(children)};
}

// Collects every problem it finds instead of stopping at the first, and leaves accepted for
// respond to set. Runs under mu_, since it reads the earlier uploads.
PreKeyServer::Upload PreKeyServer::check(const Node& iq) {
  Upload up;
  auto& problems = up.problems;
  const auto& kids = iq.GetChildren();
  static const char* const order[] = {"registration", "type", "identity", "list", "skey"};
  if (kids.size() != 5) problems.push_back("upload does not have 5 children");
  // Compares by position, so one missing child also reports those after it: without "type", child
  // 1 is "identity" and child 2 is "list". The checks below search by tag and still look at the
  // contents.
  for (size_t i = 0; i < kids.size() && i < 5; ++i)
    if (kids[i].Tag != order[i]) problems.push_back("child " + std::to_string(i) + " is " + kids[i].Tag);
  auto reg = bytesOf(child(iq, "registration"));
  if (!reg || reg->size() != 4) problems.push_back("registration is not 4 bytes");
  else up.registrationID = be(*reg);
  auto type = bytesOf(child(iq, "type"));
  if (!type || *type != std::string(1, '\x05')) problems.push_back("type is not the byte 5");
  auto identity = bytesOf(child(iq, "identity"));
  if (!identity || identity->size() != 32) problems.push_back("identity is not 32 bytes");
  else up.identity = *identity;
  if (const Node* list = child(iq, "list")) {
    for (const auto& k : list->GetChildren()) {
      if (k.Tag != "key") {
        problems.push_back("list holds a " + k.Tag);
        continue;
      }
      if (auto id = checkKey(k, false, problems)) up.keyIDs.push_back(*id);
    }
  } else {
    problems.push_back("no list");
  }
  // Only keys with a valid id are counted, so one bad id in a batch of 50 also reports a batch of
  // 49.
  if (up.keyIDs.size() != 50 && up.keyIDs.size() != 812)
    problems.push_back("batch of " + std::to_string(up.keyIDs.size()) + " keys");
  // is_sorted lets equal neighbours pass, so duplicates need the second test: 5, 6, 6 is sorted
  // but not strictly ascending.
  if (!std::is_sorted(up.keyIDs.begin(), up.keyIDs.end()) ||
      std::adjacent_find(up.keyIDs.begin(), up.keyIDs.end()) != up.keyIDs.end())
    problems.push_back("key ids not strictly ascending");
  std::set<uint32_t> earlier;
  // Refused uploads do not count, so a client may send the same batch again after an error.
  for (size_t i = deviceFirstUpload_; i < uploads_.size(); ++i)
    if (uploads_[i].accepted) earlier.insert(uploads_[i].keyIDs.begin(), uploads_[i].keyIDs.end());
  for (uint32_t id : up.keyIDs)
    if (earlier.count(id)) {
      problems.push_back("key " + std::to_string(id) + " uploaded before");
      // One repeated id is reported, not each of them; a batch sent twice would otherwise fill the
      // list.
      break;
    }
  if (const Node* skey = child(iq, "skey")) {
    if (auto id = checkKey(*skey, true, problems)) up.signedKeyID = *id;
    auto value = bytesOf(child(*skey, "value"));
    auto sig = bytesOf(child(*skey, "signature"));
    // The signature covers the byte 5 followed by the key value, not the value alone. If a part is
    // missing the check is skipped, as that has already been reported.
    if (identity && value && sig &&
        !verifyCurveSignature(*identity, std::string(1, '\x05') + *value, *sig))
      problems.push_back("skey signature does not verify with the identity key");
  } else {
    problems.push_back("no skey");
  }
  return up;
}

bool PreKeyServer::respond(ServerConn& conn, const Node& iq) {
  if (iq.Tag != "iq") return false;
  std::string xmlns = attr(iq, "xmlns"), type = attr(iq, "type");
  std::lock_guard lk(mu_);
  if (xmlns == "passive" && type == "set") {
    const auto& kids = iq.GetChildren();
    // The mode is the tag of the first child; a request without children is recorded as an empty
    // string.
    passive_.push_back(kids.empty() ? std::string() : kids[0].Tag);
    (void)conn.send(answer(iq));
    return true;
  }
  if (xmlns != "encrypt") return false;
  if (type == "get" && child(iq, "count")) {
    // Failed queries are counted too, so a test can see retries.
    ++countQueries_;
    if (failCounts_) (void)conn.send(errorAnswer(iq, failCounts_));
    else (void)conn.send(answer(iq, Nodes{Node{"count", {{"value", std::to_string(count_)}}, {}}}));
    return true;
  }
  if (type == "set") {
    Upload up = check(iq);
    // Set before the upload is stored, because later calls to check read it from the record.
    up.accepted = up.problems.empty() && !failUploads_;
    uploads_.push_back(up);
    if (up.accepted) {
      // The stock grows by the size of the batch: with 10 keys left, an upload of 50 makes the
      // next count 60.
      count_ += int(up.keyIDs.size());
      (void)conn.send(answer(iq));
    } else {
      (void)conn.send(errorAnswer(iq, failUploads_ ? failUploads_ : 400));
    }
    return true;
  }
  if (type == "get" && child(iq, "key")) {
    if (noList_ == 2) {
      (void)conn.send(answer(iq));
      return true;
    }
    if (noList_ == 1) {
      (void)conn.send(answer(iq, Nodes{Node{"other", {}, {}}}));
      return true;
    }
    Nodes users;
    for (const auto& u : child(iq, "key")->GetChildren()) {
      const auto* j = u.Attrs.find("jid");
      // The name may arrive as a JID or as text; text has to match the String() form under which
      // setBundle stored the bundle. Users without a bundle are left out of the list.
      std::string key = j && j->jid() ? j->jid()->String() : attr(u, "jid");
      if (auto it = bundles_.find(key); it != bundles_.end()) {
        users.push_back(it->second);
        // The bundle is copied into the answer before it is stripped. The first fetch thus gets
        // the one-time key and the next does not, even when one request names the same user twice.
        it->second = withoutOneTimeKey(it->second);
      }
    }
    (void)conn.send(answer(iq, Nodes{Node{"list", {}, std::move(users)}}));
    return true;
  }
  // Other requests of this namespace are left unhandled and are not recorded.
  return false;
}

}  // namespace wa::fakes
