/*
 * Keeps the server stocked with this device's pre-keys and turns other devices' key answers into
 * bundles. For an upload, uploadPreKeys takes keys from the device store, encodes them with
 * preKeyToNode, sends them and marks them uploaded after the server has answered. For a fetch,
 * fetchPreKeys sends one query and passes each user element to nodeToPreKeyBundle, which reads
 * single keys through nodeToPreKey. Uploads on one client are serialized by its upload lock, which
 * also covers the time of the last upload.
 */
#include "client/prekeys.h"

#include "binary/attrs.h"
#include "client/core.h"

namespace wa::client {

using binary::Node;
using binary::Nodes;
using kvt::Context;
using kvt::Error;

namespace {

JID serverJID() { return JID("", DefaultUserServer); }

binary::Value bytesValue(std::string data) { return binary::Bytes(std::move(data)); }

// Writes the low n bytes of v, last byte first, and drops higher bits: 0x010203 with n = 3 gives
// 01 02 03.
std::string bigEndian(uint32_t v, int n) {
  std::string out(size_t(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[size_t(i)] = char(v & 0xff);
  return out;
}

// The inverse of bigEndian for up to four bytes; with more, the leading ones would be shifted out,
// so callers check the length first.
uint32_t readBigEndian(std::string_view b) {
  uint32_t v = 0;
  for (char c : b) v = v << 8 | uint8_t(c);
  return v;
}

// The bytes of a child that must hold exactly n of them.
std::optional<std::string_view> exactBytes(const Node& parent, std::string_view tag, size_t n) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return std::nullopt;
  const binary::Bytes* b = child.Content.bytes();
  if (!b || b->size() != n) return std::nullopt;
  return b->view();
}

// One byte child of a key node: missing, not bytes or of another length each have their text.
kvt::Result<std::string_view> keyPart(const Node& node, std::string_view tag, std::string_view name,
                                      size_t want) {
  auto [child, found] = node.GetOptionalChildByTag(tag);
  if (!found) return kvt::errorf("prekey node doesn't contain %s tag", name);
  const binary::Bytes* b = child.Content.bytes();
  if (!b) return kvt::errorf("prekey %s has unexpected content (%T)", name,
                             kvt::TypeName{child.Content.typeName()});
  if (b->size() != want)
    return kvt::errorf("prekey %s has unexpected number of bytes (%d, expected %d)", name, b->size(), want);
  return b->view();
}

}  // namespace

Node preKeyToNode(const crypto::PreKey& key) {
  // The key id travels in three bytes, hence the mask; an id above 0xffffff would lose its top
  // byte.
  Nodes children{Node{"id", {}, bytesValue(bigEndian(key.KeyID & 0xffffff, 3))},
                 Node{"value", {}, bytesValue(std::string(crypto::AsBytes(key.Pair.Pub)))}};
  std::string tag = "key";
  // A signature is what turns a key into a signed one: it changes the tag to skey, and
  // nodeToPreKey relies on that tag to demand the signature again.
  if (key.Signature) {
    tag = "skey";
    children.push_back(Node{"signature", {}, bytesValue(std::string(crypto::AsBytes(*key.Signature)))});
  }
  return Node{tag, {}, std::move(children)};
}

Nodes preKeysToNodes(const std::vector<crypto::PreKey>& keys) {
  Nodes out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(preKeyToNode(k));
  return out;
}

// Fills just the public half of the pair, since that is what the node carries. The first bad part
// ends the parse with its own error.
kvt::Result<crypto::PreKey> nodeToPreKey(const Node& node) {
  crypto::PreKey key;
  auto id = keyPart(node, "id", "ID", 3);
  if (id.err) return id.err;
  key.KeyID = readBigEndian(id.value);
  auto value = keyPart(node, "value", "value", 32);
  if (value.err) return value.err;
  // The dereference relies on keyPart having enforced exactly 32 bytes.
  key.Pair.Pub = *crypto::ToKey32(value.value);
  if (node.Tag == "skey") {
    auto sig = keyPart(node, "signature", "signature", 64);
    if (sig.err) return sig.err;
    key.Signature = crypto::ToSignature64(sig.value);
  }
  return key;
}

// Parses one device's element. An error child takes precedence over everything else; after that
// the registration id, identity key and signed pre-key are mandatory, while the one-time key may
// be missing.
kvt::Result<store::PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const Node& node) {
  if (auto [errNode, found] = node.GetOptionalChildByTag("error"); found)
    return kvt::errorf("got error getting prekeys: %s", errNode.String());
  store::PreKeyBundle b;
  auto reg = exactBytes(node, "registration", 4);
  if (!reg) return Error("invalid registration ID in prekey response");
  b.RegistrationID = readBigEndian(*reg);
  auto [keys, hasKeys] = node.GetOptionalChildByTag("keys");
  // The keys may sit in a keys child or directly in the element. The registration id is read from
  // the element itself in both cases.
  const Node& container = hasKeys ? keys : node;
  auto identity = exactBytes(container, "identity", 32);
  if (!identity) return Error("invalid identity key in prekey response");
  b.IdentityKey = *crypto::ToKey32(*identity);
  // An absent one-time key leaves the pre-key fields of the bundle as they were constructed, but a
  // malformed one fails the whole bundle.
  if (auto [one, found] = container.GetOptionalChildByTag("key"); found) {
    auto pk = nodeToPreKey(one);
    if (pk.err) return kvt::errorf("invalid prekey in prekey response: %w", pk.err);
    b.PreKeyID = pk.value.KeyID;
    b.PreKeyPub = pk.value.Pair.Pub;
  }
  auto [skeyNode, hasSkey] = container.GetOptionalChildByTag("skey");
  // An empty node stands in for a missing signed key, so nodeToPreKey reports the absent ID tag
  // and the error gets the same wrapping as a malformed key.
  auto skey = nodeToPreKey(hasSkey ? skeyNode : Node{});
  if (skey.err) return kvt::errorf("invalid signed prekey in prekey response: %w", skey.err);
  b.DeviceID = deviceID;
  b.SignedPreKeyID = skey.value.KeyID;
  b.SignedPreKeyPub = skey.value.Pair.Pub;
  // The signature is present here: the node was found under the tag skey, and nodeToPreKey fails
  // such a node without one.
  b.SignedPreKeySignature = *skey.value.Signature;
  return b;
}

kvt::Result<int> getServerPreKeyCount(const Context& ctx, Client& cli) {
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = serverJID();
  q.Content = Nodes{Node{"count", {}, {}}};
  auto res = cli.sendIQ(ctx, std::move(q));
  if (res.err) return kvt::errorf("failed to get prekey count on server: %w", res.err);
  // Without a count child the reader sees the answer itself and reports the missing value.
  auto ag = res.value->GetChildByTag("count").AttrGetter();
  int64_t v = ag.Int("value");
  if (!ag.OK()) return ag.Error();
  // Checked before narrowing, since the attribute is read as 64 bits and returned as an int.
  if (v < 0 || v > INT32_MAX) return Error("prekey count out of range");
  return int(v);
}

// Runs the upload from start to finish under the lock, so a second caller waits and then sees the
// time the first one recorded. It returns nothing; success shows in PreKeysUploaded being set.
void uploadPreKeys(const Context& ctx, Client& cli, bool initialUpload) {
  const auto& log = cli.log();
  if (cli.uploadPreKeysLock.acquire(ctx)) return;
  // Gives the lock back on each of the early returns below as well as at the end.
  struct Release {
    kvt::WeightedSemaphore& s;
    ~Release() { s.release(); }
  } release{cli.uploadPreKeysLock};

  kvt::Clock& clock = cli.clock();
  // Within ten minutes of the last upload the server is asked first: 50 or more keys cancel this
  // one, 49 do not. If the count cannot be read, the upload goes ahead. A zero time means no
  // upload has been recorded, so the check is skipped.
  if (cli.lastPreKeyUploadMs != 0 && cli.lastPreKeyUploadMs + kPreKeyUploadSpacingMs > clock.nowMs()) {
    auto count = getServerPreKeyCount(ctx, cli);
    if (!count.err && count.value >= int(kWantedPreKeyCount)) {
      log->debugf("Canceling prekey upload request due to likely race condition");
      return;
    }
  }
  const auto& device = cli.store();
  auto preKeys = device ? device->PreKeys() : nullptr;
  if (!preKeys) {
    log->errorf("Failed to get prekeys to upload: %v", Error("no pre-key store"));
    return;
  }
  store::Ctx sctx(ctx.token(), log);
  auto keys = preKeys->GetOrGenPreKeys(sctx, initialUpload ? kInitialPreKeyCount : kWantedPreKeyCount);
  if (keys.err) {
    log->errorf("Failed to get prekeys to upload: %v", keys.err);
    return;
  }
  if (keys.value.empty()) return;
  log->infof("Uploading %d new prekeys to server", keys.value.size());

  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = "set";
  q.To = serverJID();
  // Registration id, identity and signed pre-key accompany the one-time keys in the same request,
  // so the server receives them together.
  q.Content = Nodes{
      Node{"registration", {}, bytesValue(bigEndian(device->RegistrationID, 4))},
      Node{"type", {}, bytesValue(std::string(1, '\x05'))},
      Node{"identity", {}, bytesValue(std::string(crypto::AsBytes(device->IdentityKey.Pub)))},
      Node{"list", {}, preKeysToNodes(keys.value)},
      preKeyToNode(device->SignedPreKey),
  };
  if (auto res = cli.sendIQ(ctx, std::move(q)); res.err) {
    log->errorf("Failed to send request to upload prekeys: %v", res.err);
    return;
  }
  log->debugf("Got response to uploading prekeys");
  // Marking comes after the answer, so keys from a failed request are not recorded as uploaded.
  // The id passed is that of the last key in the batch.
  if (auto err = preKeys->MarkPreKeysAsUploaded(sctx, keys.value.back().KeyID)) {
    log->warnf("Failed to mark prekeys as uploaded: %v", err);
    return;
  }
  // Reached after both the request and the marking succeeded; a failure in either leaves the
  // spacing check working with the earlier time.
  cli.lastPreKeyUploadMs = clock.nowMs();
  cli.PreKeysUploaded.set();
}

// Fails as a whole if the query fails or its answer has no children. An answer with children but
// no list gives an empty map. Devices are keyed by the jid in the answer, so the map can differ
// from the request.
kvt::Result<std::map<JID, PreKeyResp>> fetchPreKeys(const Context& ctx, Client& cli,
                                                     const std::vector<JID>& users) {
  Nodes requests;
  requests.reserve(users.size());
  for (const auto& u : users) requests.push_back(Node{"user", {{"jid", u}, {"reason", "identity"}}, {}});
  InfoQuery q;
  q.Namespace = "encrypt";
  q.Type = "get";
  q.To = serverJID();
  q.Content = Nodes{Node{"key", {}, std::move(requests)}};
  auto res = cli.sendIQ(ctx, std::move(q));
  if (res.err) return kvt::errorf("failed to send prekey request: %w", res.err);
  if (res.value->GetChildren().empty()) return Error("got empty response to prekey request");
  std::map<JID, PreKeyResp> out;
  auto [list, found] = res.value->GetOptionalChildByTag("list");
  if (!found) return out;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "user") continue;
    JID jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    // The device number comes from the answer's jid, as the key element does not supply one to the
    // parser.
    auto bundle = nodeToPreKeyBundle(jid.Device, child);
    PreKeyResp r;
    if (bundle.err) r.err = bundle.err;
    else r.bundle = std::move(bundle.value);
    // A bad device is stored with its error and the loop goes on, so the others keep their
    // bundles. A repeated jid overwrites the earlier entry.
    out[jid] = std::move(r);
  }
  return out;
}

std::optional<std::map<JID, std::optional<store::PreKeyBundle>>> fetchPreKeysNoError(
    const Context& ctx, Client& cli, const std::vector<JID>& users) {
  if (users.empty()) return std::nullopt;
  auto resp = fetchPreKeys(ctx, cli, users);
  if (resp.err) {
    std::string list = "[";
    for (size_t i = 0; i < users.size(); ++i) list += (i ? " " : "") + users[i].String();
    list += "]";
    cli.log()->warnf("Failed to fetch prekeys for %v with no existing session: %v", list, resp.err);
    return std::nullopt;
  }
  std::map<JID, std::optional<store::PreKeyBundle>> out;
  // Walks the requested devices, so extra ones in the answer are dropped. A device the answer left
  // out gets an entry without a bundle; one whose keys failed to parse is logged and gets no
  // entry.
  for (const auto& u : users) {
    auto it = resp.value.find(u);
    if (it == resp.value.end()) {
      out[u] = std::nullopt;
    } else if (it->second.err) {
      cli.log()->warnf("Failed to fetch prekey for %s: %v", u.String(), it->second.err);
    } else {
      out[u] = it->second.bundle;
    }
  }
  return out;
}

}  // namespace wa::client
