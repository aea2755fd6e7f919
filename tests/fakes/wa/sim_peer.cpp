/*
 * Simulates one remote device on top of the Signal protocol library, with its keys and sessions in
 * memory. SimPeer::create wires tables of callbacks to one Stores object, and the library reads
 * and writes sessions, keys and identities through them while it works. A session starts either
 * from a bundle given to startSession or from a pkmsg given to decrypt, and encrypt then works on
 * it. Group messages need senderKeyDistribution first. The functions at the end read a bundle from
 * an upload stanza and pad or damage message bytes.
 */
#include "wa/sim_peer.h"

#include <signal_protocol.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <protocol.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>

#include <cstring>
#include <map>
#include <mutex>

#include "crypto/signal_context.h"

namespace wa::fakes {

namespace {

// Name and device as one map key: name alice, device 3 gives alice:3. The name is taken by its
// length because it may point into a string_view and need not end in a zero byte.
std::string addrKey(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}

// What the callbacks keep for one peer, as the serialized bytes the library hands over and asks
// back. The callbacks hold the mutex for each map access.
struct Stores {
  std::recursive_mutex mu;
  std::map<std::string, std::string> sessions;
  std::map<std::string, std::string> senderKeys;
  std::map<std::string, std::string> identities;
  std::string identityPub, identityPriv;  // library forms: 33 and 32 bytes
  std::map<uint32_t, std::string> preKeys, signedPreKeys;  // serialized records
  uint32_t registrationID = 0;
};

Stores& st(void* ud) { return *static_cast<Stores*>(ud); }

signal_buffer* buf(const std::string& s) {
  return signal_buffer_create(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Returns 1 with a record, or 0 when there is none, which the library takes as a fresh session. No
// user record is kept, so its out pointer is cleared rather than left unset.
int loadSession(signal_buffer** record, signal_buffer** user, const signal_protocol_address* a, void* ud) {
  if (user) *user = nullptr;
  std::lock_guard lk(st(ud).mu);
  auto it = st(ud).sessions.find(addrKey(a));
  if (it == st(ud).sessions.end()) return 0;
  *record = buf(it->second);
  return 1;
}
int subDevices(signal_int_list** out, const char*, size_t, void*) {
  *out = signal_int_list_alloc();
  return 0;
}
int storeSession(const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).sessions[addrKey(a)] = std::string(reinterpret_cast<const char*>(r), n);
  return 0;
}
int containsSession(const signal_protocol_address* a, void* ud) {
  std::lock_guard lk(st(ud).mu);
  return st(ud).sessions.count(addrKey(a)) ? 1 : 0;
}
int deleteSession(const signal_protocol_address* a, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).sessions.erase(addrKey(a));
  return 0;
}
int deleteAllSessions(const char*, size_t, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).sessions.clear();
  return 0;
}

// The caller must hold the mutex. Unlike a session, a missing key is an error: a message that
// names it cannot be decrypted.
int loadKey(std::map<uint32_t, std::string>& m, signal_buffer** record, uint32_t id) {
  auto it = m.find(id);
  if (it == m.end()) return SG_ERR_INVALID_KEY_ID;
  *record = buf(it->second);
  return SG_SUCCESS;
}
int loadPreKey(signal_buffer** r, uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  return loadKey(st(ud).preKeys, r, id);
}
int storePreKey(uint32_t id, uint8_t* r, size_t n, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).preKeys[id] = std::string(reinterpret_cast<const char*>(r), n);
  return 0;
}
int containsPreKey(uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  return st(ud).preKeys.count(id) ? 1 : 0;
}
// The library calls this once a pkmsg that used the one-time key was decrypted, so a second new
// session on the same key fails.
int removePreKey(uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).preKeys.erase(id);
  return 0;
}
int loadSignedPreKey(signal_buffer** r, uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  return loadKey(st(ud).signedPreKeys, r, id);
}
int storeSignedPreKey(uint32_t id, uint8_t* r, size_t n, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).signedPreKeys[id] = std::string(reinterpret_cast<const char*>(r), n);
  return 0;
}
int containsSignedPreKey(uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  return st(ud).signedPreKeys.count(id) ? 1 : 0;
}
int removeSignedPreKey(uint32_t id, void* ud) {
  std::lock_guard lk(st(ud).mu);
  st(ud).signedPreKeys.erase(id);
  return 0;
}

int identityPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  std::lock_guard lk(st(ud).mu);
  *pub = buf(st(ud).identityPub);
  *priv = buf(st(ud).identityPriv);
  return 0;
}
int registrationID(void* ud, uint32_t* id) {
  *id = st(ud).registrationID;
  return 0;
}
int saveIdentity(const signal_protocol_address* a, uint8_t* key, size_t n, void* ud) {
  std::lock_guard lk(st(ud).mu);
  if (key) st(ud).identities[addrKey(a)] = std::string(reinterpret_cast<const char*>(key), n);
  else st(ud).identities.erase(addrKey(a));
  return 0;
}
// Accepts every identity, so a remote that changed its key raises no untrusted-identity error.
int trusted(const signal_protocol_address*, uint8_t*, size_t, void*) { return 1; }

int storeSenderKey(const signal_protocol_sender_key_name* n, uint8_t* r, size_t len, uint8_t*, size_t, void* ud) {
  std::lock_guard lk(st(ud).mu);
  // The key joins group and sender, as in g1/alice:3; loadSenderKey must build it the same way.
  st(ud).senderKeys[std::string(n->group_id, n->group_id_len) + "/" + addrKey(&n->sender)] =
      std::string(reinterpret_cast<const char*>(r), len);
  return 0;
}
int loadSenderKey(signal_buffer** record, signal_buffer** user, const signal_protocol_sender_key_name* n, void* ud) {
  if (user) *user = nullptr;
  std::lock_guard lk(st(ud).mu);
  auto it = st(ud).senderKeys.find(std::string(n->group_id, n->group_id_len) + "/" + addrKey(&n->sender));
  if (it == st(ud).senderKeys.end()) return 0;
  *record = buf(it->second);
  return 1;
}

std::string serialized(signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
}

kvt::Error fail(const char* what, int rc) { return kvt::Error(std::string(what) + ": signal error " + std::to_string(rc)); }

// The library's serialized form of a public key is 33 bytes: the type byte 0x05, then the 32 raw
// bytes that bundles carry.
int decodePub(const std::array<uint8_t, 32>& k, ec_public_key** out, signal_context* g) {
  uint8_t b[33];
  b[0] = 0x05;
  std::memcpy(b + 1, k.data(), 32);
  return curve_decode_point(out, b, sizeof b, g);
}

// Bytes of a child of exactly n bytes.
std::optional<std::string> exact(const binary::Node& parent, std::string_view tag, size_t n) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return std::nullopt;
  const auto* b = child.Content.bytes();
  if (!b || b->size() != n) return std::nullopt;
  return b->str();
}

// The bytes 00 01 02 give 258. Reading them as unsigned char keeps a byte of 0x80 or more from
// being sign-extended.
uint32_t bigEndian(const std::string& s) {
  uint32_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

}  // namespace

struct SimPeer::Impl {
  std::string name;
  uint32_t device = 0;
  std::shared_ptr<crypto::SignalContext> signal;
  Stores stores;
  signal_protocol_store_context* store = nullptr;
  ratchet_identity_key_pair* identity = nullptr;
  uint32_t nextPreKey = 1;

  signal_context* g() const { return signal->raw(); }
  // Replaces the identity pair, both the library object used for signing and the serialized copies
  // that identityPair hands out; the two must stay the same key.
  void newIdentity() {
    if (identity) SIGNAL_UNREF(identity);
    signal_protocol_key_helper_generate_identity_key_pair(&identity, g());
    ratchet_identity_key_pair* pair = identity;
    signal_buffer *pub = nullptr, *priv = nullptr;
    ec_public_key_serialize(&pub, ratchet_identity_key_pair_get_public(pair));
    ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(pair));
    std::lock_guard lk(stores.mu);
    stores.identityPub = serialized(pub);
    stores.identityPriv = serialized(priv);
    signal_buffer_free(pub);
    signal_buffer_free(priv);
    // The signed pre-key carries a signature by the old identity. With the map empty, ownBundle
    // makes a new one.
    stores.signedPreKeys.clear();
  }
  // The body runs before the members are destroyed, so the context behind signal and the stores
  // are still there while these two are released.
  ~Impl() {
    if (store) signal_protocol_store_context_destroy(store);
    if (identity) SIGNAL_UNREF(identity);
  }
};

std::unique_ptr<SimPeer> SimPeer::create(std::string name, uint32_t device) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  impl->device = device;
  auto ctx = crypto::SignalContext::create();
  if (!ctx.ok()) return nullptr;
  impl->signal = ctx.value;
  signal_protocol_key_helper_generate_registration_id(&impl->stores.registrationID, 0, impl->g());
  impl->newIdentity();
  if (signal_protocol_store_context_create(&impl->store, impl->g()) < 0) return nullptr;
  // The library copies the tables below, so they may be locals. The ud pointer stays good because
  // moving the unique_ptr does not move the Impl, whose address must not change while the store
  // context lives.
  void* ud = &impl->stores;
  signal_protocol_session_store ss{loadSession, subDevices, storeSession, containsSession,
                                   deleteSession, deleteAllSessions, nullptr, ud};
  signal_protocol_pre_key_store pk{loadPreKey, storePreKey, containsPreKey, removePreKey, nullptr, ud};
  signal_protocol_signed_pre_key_store spk{loadSignedPreKey, storeSignedPreKey, containsSignedPreKey,
                                           removeSignedPreKey, nullptr, ud};
  signal_protocol_identity_key_store ik{identityPair, registrationID, saveIdentity, trusted, nullptr, ud};
  signal_protocol_sender_key_store sk{storeSenderKey, loadSenderKey, nullptr, ud};
  signal_protocol_store_context_set_session_store(impl->store, &ss);
  signal_protocol_store_context_set_pre_key_store(impl->store, &pk);
  signal_protocol_store_context_set_signed_pre_key_store(impl->store, &spk);
  signal_protocol_store_context_set_identity_key_store(impl->store, &ik);
  signal_protocol_store_context_set_sender_key_store(impl->store, &sk);
  return std::unique_ptr<SimPeer>(new SimPeer(std::move(impl)));
}

SimPeer::SimPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SimPeer::~SimPeer() = default;
const std::string& SimPeer::name() const { return impl_->name; }
uint32_t SimPeer::device() const { return impl_->device; }

// Runs the initiator's key agreement on the other side's bundle and stores the session, so the
// next encrypt to that address gives a pkmsg. It fails when the signed pre-key's signature does
// not verify against the identity in the bundle.
kvt::Error SimPeer::startSession(std::string_view remoteName, uint32_t remoteDevice, const PeerBundle& b) {
  signal_context* g = impl_->g();
  ec_public_key *preKey = nullptr, *signedKey = nullptr, *identity = nullptr;
  int rc = 0;
  if (b.preKeyID && (rc = decodePub(b.preKeyPub, &preKey, g)) < 0) return fail("pre-key", rc);
  if ((rc = decodePub(b.signedPreKeyPub, &signedKey, g)) < 0) return fail("signed pre-key", rc);
  if ((rc = decodePub(b.identity, &identity, g)) < 0) return fail("identity", rc);
  session_pre_key_bundle* bundle = nullptr;
  // Without a one-time key the id is 0 and preKey is null, and the agreement does without it.
  rc = session_pre_key_bundle_create(&bundle, b.registrationID, static_cast<int>(b.deviceID), b.preKeyID.value_or(0),
                                     preKey, b.signedPreKeyID, signedKey, b.signature.data(), 64, identity);
  if (preKey) SIGNAL_UNREF(preKey);
  SIGNAL_UNREF(signedKey);
  SIGNAL_UNREF(identity);
  if (rc < 0) return fail("bundle", rc);
  signal_protocol_address addr{remoteName.data(), remoteName.size(), static_cast<int32_t>(remoteDevice)};
  session_builder* builder = nullptr;
  if ((rc = session_builder_create(&builder, impl_->store, &addr, g)) >= 0) {
    rc = session_builder_process_pre_key_bundle(builder, bundle);
    session_builder_free(builder);
  }
  SIGNAL_UNREF(bundle);
  return rc < 0 ? fail("process bundle", rc) : kvt::Error();
}

// Needs a stored session for the address. Each call advances the sending chain, so equal
// plaintexts give different ciphertexts. The type stays pkmsg until an answer from the remote has
// been decrypted.
kvt::Result<SimPeer::Sealed> SimPeer::encrypt(std::string_view remoteName, uint32_t remoteDevice,
                                              std::string_view plaintext) {
  signal_protocol_address addr{remoteName.data(), remoteName.size(), static_cast<int32_t>(remoteDevice)};
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, impl_->store, &addr, impl_->g());
  if (rc < 0) return fail("cipher", rc);
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  session_cipher_free(cipher);
  if (rc < 0) return fail("encrypt", rc);
  Sealed out;
  out.type = ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
  out.data = serialized(ciphertext_message_get_serialized(msg));
  SIGNAL_UNREF(msg);
  return out;
}

// Makes this peer's sender key for the group on the first call. Later calls reuse the stored one
// and describe its current chain position, so a receiver who joins late cannot read earlier group
// messages with it.
kvt::Result<std::string> SimPeer::senderKeyDistribution(std::string_view group) {
  group_session_builder* builder = nullptr;
  int rc = group_session_builder_create(&builder, impl_->store, impl_->g());
  if (rc < 0) return fail("group builder", rc);
  signal_protocol_sender_key_name name{group.data(), group.size(),
                                       {impl_->name.data(), impl_->name.size(), static_cast<int32_t>(impl_->device)}};
  sender_key_distribution_message* skdm = nullptr;
  rc = group_session_builder_create_session(builder, &skdm, &name);
  group_session_builder_free(builder);
  if (rc < 0) return fail("sender key", rc);
  std::string out = serialized(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(skdm)));
  SIGNAL_UNREF(skdm);
  return out;
}

// Fails unless senderKeyDistribution ran for the same group since the last resetIdentity. Each
// call moves the stored chain on, and receivers need the distribution message to follow it.
kvt::Result<std::string> SimPeer::groupEncrypt(std::string_view group, std::string_view plaintext) {
  signal_protocol_sender_key_name name{group.data(), group.size(),
                                       {impl_->name.data(), impl_->name.size(), static_cast<int32_t>(impl_->device)}};
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, impl_->store, &name, impl_->g());
  if (rc < 0) return fail("group cipher", rc);
  ciphertext_message* msg = nullptr;
  rc = group_cipher_encrypt(cipher, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), &msg);
  group_cipher_free(cipher);
  if (rc < 0) return fail("group encrypt", rc);
  std::string out = serialized(ciphertext_message_get_serialized(msg));
  SIGNAL_UNREF(msg);
  return out;
}

// Sessions and sender keys made under the old identity go with it, so both must be set up anew.
// The registration id, the one-time keys and their id counter stay, so ids handed out afterwards
// do not repeat earlier ones.
void SimPeer::resetIdentity() {
  impl_->newIdentity();
  std::lock_guard lk(impl_->stores.mu);
  impl_->stores.sessions.clear();
  impl_->stores.senderKeys.clear();
  impl_->stores.identities.clear();
}

namespace {
void copyPub(ec_public_key* k, std::array<uint8_t, 32>& out) {
  signal_buffer* b = nullptr;
  ec_public_key_serialize(&b, k);
  std::memcpy(out.data(), signal_buffer_data(b) + 1, 32);
  signal_buffer_free(b);
}
}  // namespace

// What a remote needs to open a session with this peer. The signed pre-key is reused until the
// identity changes, while every call makes, stores and hands out a fresh one-time key: the first
// gets id 1, the next 2. The private halves stay in stores, where decrypt finds them through the
// callbacks.
PeerBundle SimPeer::ownBundle() {
  Impl& im = *impl_;
  PeerBundle b;
  b.registrationID = im.stores.registrationID;
  b.deviceID = im.device;
  std::lock_guard lk(im.stores.mu);
  if (im.stores.signedPreKeys.empty()) {
    session_signed_pre_key* spk = nullptr;
    signal_protocol_key_helper_generate_signed_pre_key(&spk, im.identity, 1, 0, im.g());
    signal_buffer* ser = nullptr;
    session_signed_pre_key_serialize(&ser, spk);
    im.stores.signedPreKeys[1] = serialized(ser);
    signal_buffer_free(ser);
    SIGNAL_UNREF(spk);
  }
  session_signed_pre_key* spk = nullptr;
  const std::string& rec = im.stores.signedPreKeys[1];
  session_signed_pre_key_deserialize(&spk, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(), im.g());
  b.signedPreKeyID = 1;
  copyPub(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)), b.signedPreKeyPub);
  std::memcpy(b.signature.data(), session_signed_pre_key_get_signature(spk), 64);
  SIGNAL_UNREF(spk);
  copyPub(ratchet_identity_key_pair_get_public(im.identity), b.identity);

  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  signal_protocol_key_helper_generate_pre_keys(&head, im.nextPreKey++, 1, im.g());
  // One key was asked for, so the head is the whole list. The element belongs to the list and must
  // not be used after the list is freed.
  session_pre_key* pk = signal_protocol_key_helper_key_list_element(head);
  signal_buffer* ser = nullptr;
  session_pre_key_serialize(&ser, pk);
  b.preKeyID = session_pre_key_get_id(pk);
  im.stores.preKeys[*b.preKeyID] = serialized(ser);
  signal_buffer_free(ser);
  copyPub(ec_key_pair_get_public(session_pre_key_get_key_pair(pk)), b.preKeyPub);
  signal_protocol_key_helper_key_list_free(head);
  return b;
}

// A pkmsg needs no session beforehand: it sets one up from this peer's own pre-keys, found by the
// ids inside the message, and encrypt can then answer. Any other type value is read as an ordinary
// message, which needs a session already there.
kvt::Result<std::string> SimPeer::decrypt(std::string_view remoteName, uint32_t remoteDevice, const Sealed& msg) {
  signal_protocol_address addr{remoteName.data(), remoteName.size(), static_cast<int32_t>(remoteDevice)};
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, impl_->store, &addr, impl_->g());
  if (rc < 0) return fail("cipher", rc);
  signal_buffer* plain = nullptr;
  const auto* data = reinterpret_cast<const uint8_t*>(msg.data.data());
  if (msg.type == "pkmsg") {
    pre_key_signal_message* m = nullptr;
    rc = pre_key_signal_message_deserialize(&m, data, msg.data.size(), impl_->g());
    if (rc >= 0) {
      rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &plain);
      SIGNAL_UNREF(m);
    }
  } else {
    signal_message* m = nullptr;
    rc = signal_message_deserialize(&m, data, msg.data.size(), impl_->g());
    if (rc >= 0) {
      rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &plain);
      SIGNAL_UNREF(m);
    }
  }
  session_cipher_free(cipher);
  if (rc < 0) return fail("decrypt", rc);
  std::string out = serialized(plain);
  signal_buffer_free(plain);
  return out;
}

// Turns a client's key upload into the bundle another peer would start a session from.
// Registration, identity and signed pre-key are required at exact sizes. keyIndex picks the
// one-time key, counting from 0; past the end of the list the bundle comes without one, which
// startSession accepts.
kvt::Result<PeerBundle> bundleFromUpload(const binary::Node& iq, size_t keyIndex) {
  PeerBundle b;
  auto reg = exact(iq, "registration", 4);
  auto identity = exact(iq, "identity", 32);
  if (!reg || !identity) return kvt::Error("upload without registration or identity");
  b.registrationID = bigEndian(*reg);
  std::memcpy(b.identity.data(), identity->data(), 32);
  auto [skey, hasSkey] = iq.GetOptionalChildByTag("skey");
  auto sid = exact(skey, "id", 3), sval = exact(skey, "value", 32), ssig = exact(skey, "signature", 64);
  if (!hasSkey || !sid || !sval || !ssig) return kvt::Error("upload without a signed pre-key");
  b.signedPreKeyID = bigEndian(*sid);
  std::memcpy(b.signedPreKeyPub.data(), sval->data(), 32);
  std::memcpy(b.signature.data(), ssig->data(), 64);
  size_t i = 0;
  for (const auto& key : iq.GetChildByTag("list").GetChildren()) {
    // The counter moves only on key children, since the tag test comes first. For index 1, the
    // first key sees 0 and is skipped, and the second sees 1 and is read.
    if (key.Tag != "key" || i++ != keyIndex) continue;
    auto id = exact(key, "id", 3), val = exact(key, "value", 32);
    if (!id || !val) return kvt::Error("malformed one-time key");
    b.preKeyID = bigEndian(*id);
    std::memcpy(b.preKeyPub.data(), val->data(), 32);
  }
  return b;
}

// Appends n bytes that each hold n, so the last byte tells how many to strip: hi with n = 3 gains
// 03 03 03. With n = 0 nothing is added.
std::string peerPad(std::string_view plaintext, uint8_t n) {
  std::string out(plaintext);
  out.append(n, static_cast<char>(n));
  return out;
}

// Flips the lowest bit of the byte 12 from the end, which is index 8 of 20 bytes. Data of 12 bytes
// or fewer comes back unchanged.
std::string tamper(std::string data) {
  if (data.size() > 12) data[data.size() - 12] ^= 1;
  return data;
}

}  // namespace wa::fakes
