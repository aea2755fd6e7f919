/*
 * Simulates receiving devices on libsignal, each with its own identity, prekeys, sessions and
 * sender keys held in memory. A device publishes a bundle through the PreKeyServer, a sender
 * builds a session from it, and PeerDevice::open() decrypts what arrives, with the library reading
 * and writing the device's maps through callbacks. PeerRx finds the device for a JID, directly or
 * by alias, and runs a whole message through the devices it names. For a group message each device
 * first opens its own "enc", takes the sender key found there and only then decrypts the shared
 * body. Decrypting changes the stored state, so message order matters.
 */
#include "peer_rx.h"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/signal_protocol.h>

#include "crypto/signal_context.h"
#include "proto/codec.h"
#include "responders_prekeys.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::fakes {

using binary::Node;

namespace {

std::string bytesOf(signal_buffer* b) {
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
}
// The map key for sessions and identities, such as "123:4" for user 123 on device 4. Sender keys
// put the group id and a slash in front of it.
std::string addrKey(const signal_protocol_address* a) {
  return std::string(a->name, a->name_len) + ":" + std::to_string(a->device_id);
}
std::string pub32(const ec_public_key* k) {
  signal_buffer* b = nullptr;
  ec_public_key_serialize(&b, k);
  std::string s = bytesOf(b);
  signal_buffer_free(b);
  // The library serialises a public key as one type byte and 32 key bytes, while the bundle
  // carries the 32 alone.
  return s.substr(1);  // drop the key-type byte
}

// Removes padding in which each of the last n bytes holds the value n, with n from 1 to 15. "hi"
// followed by three bytes of 3 has size 5 and n = 3, so it is cut back to 2 bytes. A string made
// of padding alone is accepted and becomes empty.
kvt::Result<std::string> unpad(std::string s) {
  if (s.empty()) return kvt::Error("empty plaintext");
  auto n = static_cast<unsigned char>(s.back());
  if (n == 0 || n > 15 || n > s.size()) return kvt::Error("bad padding length " + std::to_string(n));
  for (size_t i = s.size() - n; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) != n) return kvt::Error("bad padding byte");
  s.resize(s.size() - n);
  return s;
}

}  // namespace

// The device's key material and the libsignal store over it. The callbacks get this object's
// address as user data, so it must not move while the store exists; PeerDevice keeps it on the
// heap for its whole life.
struct PeerDevice::Impl {
  std::shared_ptr<crypto::SignalContext> sc;
  signal_protocol_store_context* store = nullptr;
  ratchet_identity_key_pair* identity = nullptr;
  uint32_t registrationID = 0;
  std::map<std::string, std::string> sessions, identities;
  std::map<uint32_t, std::string> preKeys, signedPreKeys;
  std::map<std::string, std::string> senderKeys;
  uint32_t nextPreKey = 1;
  uint32_t signedID = 1;
  std::string signedPub, signedSig;

  signal_context* g() const { return sc->raw(); }

  // Creates a new identity, registration id and signed prekey, then registers the store callbacks.
  // The maps are expected to be empty and the pointers null, so destroy() has to come first when a
  // device is rebuilt.
  void build() {
    signal_protocol_key_helper_generate_identity_key_pair(&identity, g());
    signal_protocol_key_helper_generate_registration_id(&registrationID, 0, g());
    session_signed_pre_key* spk = nullptr;
    signal_protocol_key_helper_generate_signed_pre_key(&spk, identity, signedID, 0, g());
    signal_buffer* rec = nullptr;
    session_signed_pre_key_serialize(&rec, spk);
    // Written straight into the map the callbacks read, so the signed prekey can be loaded when
    // the first "pkmsg" arrives.
    signedPreKeys[signedID] = bytesOf(rec);
    signal_buffer_free(rec);
    signedPub = pub32(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk)));
    signedSig = std::string(reinterpret_cast<const char*>(session_signed_pre_key_get_signature(spk)),
                            session_signed_pre_key_get_signature_len(spk));
    SIGNAL_UNREF(spk);

    signal_protocol_store_context_create(&store, g());
    signal_protocol_session_store ss{};
    // The callbacks are lambdas without captures, as the C interface takes plain function
    // pointers; the device is reached through the user data. Returning 0 tells the library there
    // is no session, and 1 that the record was filled in.
    ss.load_session_func = [](signal_buffer** record, signal_buffer** user, const signal_protocol_address* a,
                              void* ud) -> int {
      auto* self = static_cast<Impl*>(ud);
      *user = nullptr;
      auto it = self->sessions.find(addrKey(a));
      if (it == self->sessions.end()) return 0;
      *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
      return 1;
    };
    ss.get_sub_device_sessions_func = [](signal_int_list** out, const char*, size_t, void*) -> int {
      *out = signal_int_list_alloc();
      return 0;
    };
    // Runs after a decrypt with the advanced ratchet state and replaces the old record. Without it
    // the next message from that address would be tried against stale keys.
    ss.store_session_func = [](const signal_protocol_address* a, uint8_t* r, size_t n, uint8_t*, size_t,
                               void* ud) -> int {
      static_cast<Impl*>(ud)->sessions[addrKey(a)] = std::string(reinterpret_cast<char*>(r), n);
      return 0;
    };
    ss.contains_session_func = [](const signal_protocol_address* a, void* ud) -> int {
      return static_cast<Impl*>(ud)->sessions.count(addrKey(a)) ? 1 : 0;
    };
    ss.delete_session_func = [](const signal_protocol_address* a, void* ud) -> int {
      return static_cast<Impl*>(ud)->sessions.erase(addrKey(a)) ? 1 : 0;
    };
    ss.delete_all_sessions_func = [](const char*, size_t, void*) -> int { return 0; };
    ss.user_data = this;
    signal_protocol_store_context_set_session_store(store, &ss);

    signal_protocol_pre_key_store pk{};
    // Unlike the session loader, a missing prekey is an error code here, so a "pkmsg" that needs
    // an unknown prekey fails to decrypt.
    pk.load_pre_key = [](signal_buffer** record, uint32_t id, void* ud) -> int {
      auto* self = static_cast<Impl*>(ud);
      auto it = self->preKeys.find(id);
      if (it == self->preKeys.end()) return SG_ERR_INVALID_KEY_ID;
      *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
      return SG_SUCCESS;
    };
    pk.store_pre_key = [](uint32_t id, uint8_t* r, size_t n, void* ud) -> int {
      static_cast<Impl*>(ud)->preKeys[id] = std::string(reinterpret_cast<char*>(r), n);
      return 0;
    };
    pk.contains_pre_key = [](uint32_t id, void* ud) -> int { return static_cast<Impl*>(ud)->preKeys.count(id) ? 1 : 0; };
    // The library calls this once a "pkmsg" that used the prekey has been decrypted. A different
    // session started from the same bundle afterwards no longer finds the key, which is why
    // bundle() makes a new one at each call.
    pk.remove_pre_key = [](uint32_t id, void* ud) -> int {
      static_cast<Impl*>(ud)->preKeys.erase(id);
      return 0;
    };
    pk.user_data = this;
    signal_protocol_store_context_set_pre_key_store(store, &pk);

    signal_protocol_signed_pre_key_store sk{};
    sk.load_signed_pre_key = [](signal_buffer** record, uint32_t id, void* ud) -> int {
      auto* self = static_cast<Impl*>(ud);
      auto it = self->signedPreKeys.find(id);
      if (it == self->signedPreKeys.end()) return SG_ERR_INVALID_KEY_ID;
      *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
      return SG_SUCCESS;
    };
    sk.store_signed_pre_key = [](uint32_t id, uint8_t* r, size_t n, void* ud) -> int {
      static_cast<Impl*>(ud)->signedPreKeys[id] = std::string(reinterpret_cast<char*>(r), n);
      return 0;
    };
    sk.contains_signed_pre_key = [](uint32_t id, void* ud) -> int {
      return static_cast<Impl*>(ud)->signedPreKeys.count(id) ? 1 : 0;
    };
    sk.remove_signed_pre_key = [](uint32_t id, void* ud) -> int {
      static_cast<Impl*>(ud)->signedPreKeys.erase(id);
      return 0;
    };
    sk.user_data = this;
    signal_protocol_store_context_set_signed_pre_key_store(store, &sk);

    signal_protocol_identity_key_store ik{};
    ik.get_identity_key_pair = [](signal_buffer** pub, signal_buffer** priv, void* ud) -> int {
      auto* self = static_cast<Impl*>(ud);
      ec_public_key_serialize(pub, ratchet_identity_key_pair_get_public(self->identity));
      ec_private_key_serialize(priv, ratchet_identity_key_pair_get_private(self->identity));
      return 0;
    };
    ik.get_local_registration_id = [](void* ud, uint32_t* id) -> int {
      *id = static_cast<Impl*>(ud)->registrationID;
      return 0;
    };
    ik.save_identity = [](const signal_protocol_address* a, uint8_t* k, size_t n, void* ud) -> int {
      static_cast<Impl*>(ud)->identities[addrKey(a)] = std::string(reinterpret_cast<char*>(k), n);
      return 0;
    };
    // Accepts whatever identity a sender shows, so a sender whose identity changed can still be
    // decrypted; save_identity then overwrites the recorded one.
    ik.is_trusted_identity = [](const signal_protocol_address*, uint8_t*, size_t, void*) -> int { return 1; };
    ik.user_data = this;
    signal_protocol_store_context_set_identity_key_store(store, &ik);

    signal_protocol_sender_key_store gk{};
    // Sender keys are filed by group and sending device, so the same sender has a separate key in
    // each group. Both the distribution message and each group decrypt store through here.
    gk.store_sender_key = [](const signal_protocol_sender_key_name* n, uint8_t* r, size_t len, uint8_t*, size_t,
                             void* ud) -> int {
      std::string key = std::string(n->group_id, n->group_id_len) + "/" + addrKey(&n->sender);
      static_cast<Impl*>(ud)->senderKeys[key] = std::string(reinterpret_cast<char*>(r), len);
      return 0;
    };
    gk.load_sender_key = [](signal_buffer** record, signal_buffer** user, const signal_protocol_sender_key_name* n,
                            void* ud) -> int {
      auto* self = static_cast<Impl*>(ud);
      *user = nullptr;
      auto it = self->senderKeys.find(std::string(n->group_id, n->group_id_len) + "/" + addrKey(&n->sender));
      if (it == self->senderKeys.end()) return 0;
      *record = signal_buffer_create(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
      return 1;
    };
    gk.user_data = this;
    signal_protocol_store_context_set_sender_key_store(store, &gk);
  }

  // Releases the library objects and empties the maps, leaving null pointers so that a second call
  // does nothing more. It runs while sc still holds the signal context the objects were made with.
  // The prekey counter and signedID are left as they are.
  void destroy() {
    if (store) signal_protocol_store_context_destroy(store);
    store = nullptr;
    if (identity) SIGNAL_UNREF(identity);
    identity = nullptr;
    sessions.clear();
    identities.clear();
    preKeys.clear();
    signedPreKeys.clear();
    senderKeys.clear();
  }
};

PeerDevice::PeerDevice(JID jid) : jid_(std::move(jid)), impl_(std::make_unique<Impl>()) {
  impl_->sc = crypto::SignalContext::create().value;
  impl_->build();
}

PeerDevice::~PeerDevice() { impl_->destroy(); }

// The device comes back as if newly registered: old sessions and prekeys are gone, and bundles
// handed out earlier no longer match. The signed prekey id moves on, from 1 to 2 on the first
// reset, and one-time ids continue from where they were. Senders need a new bundle, which
// PeerRx::republish() provides.
void PeerDevice::resetIdentity() {
  impl_->destroy();
  impl_->signedID++;
  impl_->build();
}

int PeerDevice::sessions() const { return static_cast<int>(impl_->sessions.size()); }

// Identity and prekeys stay, so a "pkmsg" for a prekey still held can open a new session, while a
// plain "msg" fails until then.
void PeerDevice::forgetSessions() {
  impl_->sessions.clear();
  impl_->senderKeys.clear();
}

// Not a plain getter: each call makes and stores another one-time prekey, with ids 1, 2, 3 and so
// on. The private half has to be in preKeys before the bundle is used, or the resulting "pkmsg"
// could not be opened.
Node PeerDevice::bundle() {
  ec_key_pair* pair = nullptr;
  curve_generate_key_pair(impl_->g(), &pair);
  uint32_t id = impl_->nextPreKey++;
  session_pre_key* pk = nullptr;
  session_pre_key_create(&pk, id, pair);
  signal_buffer* rec = nullptr;
  session_pre_key_serialize(&rec, pk);
  impl_->preKeys[id] = bytesOf(rec);
  signal_buffer_free(rec);
  // Read before the references below are released, as the public key belongs to the pair.
  std::string pub = pub32(ec_key_pair_get_public(pair));
  SIGNAL_UNREF(pk);
  SIGNAL_UNREF(pair);
  return PreKeyServer::bundleNode(jid_, impl_->registrationID,
                                  pub32(ratchet_identity_key_pair_get_public(impl_->identity)),
                                  std::make_pair(id, pub), impl_->signedID, impl_->signedPub, impl_->signedSig);
}

// Decrypts one "enc" with the session for the sender's address. A "pkmsg" may create that session
// from the prekeys, while a "msg" needs one that exists. The ratchet moves on with each success,
// so the same ciphertext does not open twice.
kvt::Result<std::string> PeerDevice::open(const Node& enc, const JID& sender, bool padded) {
  const auto* type = enc.Attrs.find("type");
  const auto* data = enc.Content.bytes();
  if (!type || !data) return kvt::Error("enc without type or content");
  std::string name = sender.SignalAddressUser();
  // The address only points into name, so name has to outlive the cipher.
  signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(sender.Device)};
  session_cipher* cipher = nullptr;
  if (int rc = session_cipher_create(&cipher, impl_->store, &addr, impl_->g()); rc < 0)
    return kvt::Error("session_cipher_create " + std::to_string(rc));
  signal_buffer* out = nullptr;
  int rc = 0;
  auto raw = reinterpret_cast<const uint8_t*>(data->view().data());
  if (type->toString() == "pkmsg") {
    pre_key_signal_message* m = nullptr;
    rc = pre_key_signal_message_deserialize(&m, raw, data->size(), impl_->g());
    if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, m, nullptr, &out);
    if (m) SIGNAL_UNREF(m);
  } else if (type->toString() == "msg") {
    signal_message* m = nullptr;
    rc = signal_message_deserialize(&m, raw, data->size(), impl_->g());
    if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, m, nullptr, &out);
    if (m) SIGNAL_UNREF(m);
  } else {
    // An unknown type becomes an ordinary failure code, so it leaves through the same cleanup as a
    // failed decrypt.
    rc = -1;
  }
  session_cipher_free(cipher);
  if (rc < 0) return kvt::Error("decrypt failed: " + std::to_string(rc));
  std::string plain = bytesOf(out);
  signal_buffer_free(out);
  if (!padded) return plain;
  return unpad(std::move(plain));
}

kvt::Error PeerDevice::takeSenderKey(std::string_view group, const JID& sender, std::string_view skdm) {
  std::string name = sender.SignalAddressUser();
  // Must be built exactly as in openGroup(), from the group id, user and device; any difference
  // would file the key under a name the decrypt does not look up.
  signal_protocol_sender_key_name kn{group.data(), group.size(),
                                     {name.c_str(), name.size(), static_cast<int32_t>(sender.Device)}};
  sender_key_distribution_message* m = nullptr;
  int rc = sender_key_distribution_message_deserialize(&m, reinterpret_cast<const uint8_t*>(skdm.data()), skdm.size(),
                                                       impl_->g());
  if (rc < 0) return kvt::Error("skdm deserialize " + std::to_string(rc));
  group_session_builder* b = nullptr;
  group_session_builder_create(&b, impl_->store, impl_->g());
  rc = group_session_builder_process_session(b, &kn, m);
  group_session_builder_free(b);
  SIGNAL_UNREF(m);
  return rc < 0 ? kvt::Error("skdm process " + std::to_string(rc)) : kvt::Error();
}

kvt::Result<std::string> PeerDevice::openGroup(std::string_view group, const JID& sender, std::string_view data,
                                               bool padded) {
  std::string name = sender.SignalAddressUser();
  signal_protocol_sender_key_name kn{group.data(), group.size(),
                                     {name.c_str(), name.size(), static_cast<int32_t>(sender.Device)}};
  sender_key_message* m = nullptr;
  int rc = sender_key_message_deserialize(&m, reinterpret_cast<const uint8_t*>(data.data()), data.size(), impl_->g());
  if (rc < 0) return kvt::Error("skmsg deserialize " + std::to_string(rc));
  group_cipher* c = nullptr;
  group_cipher_create(&c, impl_->store, &kn, impl_->g());
  signal_buffer* out = nullptr;
  // Needs a sender key stored earlier by takeSenderKey() for the same group and sender; without
  // one the decrypt returns an error.
  rc = group_cipher_decrypt(c, m, nullptr, &out);
  group_cipher_free(c);
  SIGNAL_UNREF(m);
  if (rc < 0) return kvt::Error("group decrypt " + std::to_string(rc));
  std::string plain = bytesOf(out);
  signal_buffer_free(out);
  if (!padded) return plain;
  return unpad(std::move(plain));
}

PeerDevice& PeerRx::add(const JID& device, PreKeyServer* keys) {
  // Adding a JID again replaces the device with a new one, keys and sessions included, so earlier
  // references to it become invalid.
  auto& slot = devices_[device];
  slot = std::make_unique<PeerDevice>(device);
  if (keys) keys->setBundle(device, slot->bundle());
  return *slot;
}

PeerDevice* PeerRx::find(const JID& device) {
  auto it = devices_.find(device);
  // A real device wins over an alias. An alias is followed for one step only, so an alias to
  // another alias finds nothing.
  if (it == devices_.end())
    if (auto a = aliases_.find(device); a != aliases_.end()) it = devices_.find(a->second);
  return it == devices_.end() ? nullptr : it->second.get();
}

// Lets one device answer under a second JID with the same identity and sessions. The published
// bundle has its own one-time prekey and carries the wire JID, so it matches the JID it is stored
// under. If the device is not known yet, the alias is recorded but no bundle is published.
void PeerRx::alias(const JID& wire, const JID& device, PreKeyServer* keys) {
  aliases_[wire] = device;
  if (auto* d = find(device); d && keys) {
    Node b = d->bundle();
    b.Attrs.set("jid", wire);
    keys->setBundle(wire, std::move(b));
  }
}

void PeerRx::republish(const JID& device, PreKeyServer* keys) {
  if (auto* d = find(device); d && keys) keys->setBundle(device, d->bundle());
}

std::map<JID, PeerRx::Opened> PeerRx::open(const Node& message, const JID& sender) {
  std::map<JID, Opened> out;
  std::string group;
  if (const auto* to = message.Attrs.find("to")) group = to->toString();
  const Node* skmsg = nullptr;
  // Only direct children count, so the "enc" elements inside "participants" are not mistaken for
  // the group body. If there are several, the last one is used.
  for (const auto& c : message.GetChildren())
    if (c.Tag == "enc") skmsg = &c;
  for (const auto& to : message.GetChildByTag("participants").GetChildren()) {
    const auto* j = to.Attrs.find("jid");
    if (!j || !j->jid()) continue;
    // The entry is made before anything can fail, so each participant with a JID shows up in the
    // result, with its error if it had one. A failure ends that device's turn and the others still
    // run.
    Opened& o = out[*j->jid()];
    PeerDevice* d = find(*j->jid());
    const Node& enc = to.GetChildByTag("enc");
    if (const auto* t = enc.Attrs.find("type")) o.encType = t->toString();
    if (!d) {
      o.err = kvt::Error("no such simulated device");
      continue;
    }
    auto plain = d->open(enc, sender);
    if (plain.err) {
      o.err = plain.err;
      continue;
    }
    o.plaintext = plain.value;
    // Without a shared body the device's own plaintext is already the result.
    if (!skmsg) continue;
    WAWebProtobufsE2E::Message dist;
    if (auto err = waproto::Decode(plain.value, &dist)) {
      o.err = err;
      continue;
    }
    // The sender key has to be stored before openGroup() below. A device that got it from an
    // earlier message needs no distribution here and goes straight to the body.
    if (dist.has_senderkeydistributionmessage()) {
      if (auto err = d->takeSenderKey(group, sender, dist.senderkeydistributionmessage().axolotlsenderkeydistributionmessage())) {
        o.err = err;
        continue;
      }
    }
    auto g = d->openGroup(group, sender, skmsg->Content.bytes() ? skmsg->Content.bytes()->view() : std::string_view());
    // On success the group body replaces the device's own plaintext; on failure that earlier
    // plaintext stays beside the error, so callers should look at err first.
    if (g.err) o.err = g.err;
    else o.plaintext = g.value;
  }
  return out;
}

}  // namespace wa::fakes
