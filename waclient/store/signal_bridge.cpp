// Library callbacks answered from the device's keys and stores. Every callback catches: no
// exception may reach the C library. Keys are 33 bytes (0x05 prefix) on the library's side and
// 32 bytes on ours; this file is where they change form.
#include <signal_protocol.h>
#include <group_cipher.h>
#include <group_session_builder.h>
#include <key_helper.h>
#include <protocol.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <session_pre_key.h>
#include <session_record.h>

#include <cstring>
#include <mutex>

#include "crypto/signal_context.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "util/format.h"

namespace wa::store {

namespace {

// Callbacks report failure with a negative code. In the load, contains and trust callbacks 0 and 1
// are ordinary answers, so a failure must not be either of them.
constexpr int kFail = SG_ERR_UNKNOWN;

// Unrefs a library object when the scope ends.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) SIGNAL_UNREF(p);
  }
  // For a single fill by a library constructor. A second fill would overwrite the pointer without
  // releasing the first object.
  T** out() { return &p; }
};
// Library buffers are not reference counted like the objects in Ref, so they need their own free
// call. Freeing null does nothing.
struct Buf {
  signal_buffer* p = nullptr;
  ~Buf() { signal_buffer_free(p); }
  // Copies by length, so zero bytes survive and the string stays valid after the buffer is freed.
  // A buffer that was never filled gives an empty string.
  std::string str() const {
    return p ? std::string(reinterpret_cast<const char*>(signal_buffer_data(p)),
                           signal_buffer_len(p))
             : std::string();
  }
};

// The name comes with a length and need not end in a zero byte. The text must match
// SignalAddress::String, because stores and caches are keyed by it: name 123 with device 4 gives
// 123:4 in both.
std::string addressText(const signal_protocol_address* a) {
  return kvt::format("%s:%d", std::string_view(a->name, a->name_len), a->device_id);
}

// Checks the length before reading the prefix byte, then drops that byte: 33 bytes starting with
// 0x05 give the last 32. Other lengths or prefixes give no key.
std::optional<crypto::Key32> fromLibraryKey(const uint8_t* data, size_t len) {
  if (len != 33 || data[0] != 0x05) return std::nullopt;
  crypto::Key32 k;
  std::memcpy(k.data(), data + 1, 32);
  return k;
}

// The reverse of fromLibraryKey. On success the caller owns the new key object and must unref it.
int toLibraryPublic(const crypto::Key32& k, ec_public_key** out, signal_context* g) {
  uint8_t buf[33];
  buf[0] = 0x05;
  std::memcpy(buf + 1, k.data(), 32);
  return curve_decode_point(out, buf, sizeof buf, g);
}

// The finished pair takes its own references to both halves, so the two Refs here can let go on
// return, and on an early exit they release what was already decoded.
int libraryPair(const crypto::KeyPair& kp, ec_key_pair** out, signal_context* g) {
  Ref<ec_public_key> pub;
  Ref<ec_private_key> priv;
  int rc = toLibraryPublic(kp.Pub, pub.out(), g);
  if (rc < 0) return rc;
  // getIdentityKeyPair clamps in the same way, so the library sees private keys in one form
  // wherever they come from.
  crypto::Key32 clamped = crypto::Clamp(kp.Priv);
  if ((rc = curve_decode_private_point(priv.out(), clamped.data(), 32, g)) < 0) return rc;
  return ec_key_pair_create(out, pub.p, priv.p);
}

// Copies the bytes into a new buffer owned by the caller. The result is null when allocation
// fails.
signal_buffer* bufferOf(std::string_view s) {
  return signal_buffer_create(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// An error that carries no SignalError gives 0, which is also the library's success code. A result
// of 0 therefore does not mean that there was no error.
int SignalErrorCode(const kvt::Error& err) {
  const SignalError* e = kvt::as<SignalError>(err);
  return e ? e->Code : 0;
}

std::string SignalAddress::String() const { return kvt::format("%s:%d", Name, DeviceID); }

// Returns a copy made under the shared lock, so the entry stays usable after another thread
// replaces it or clears the cache.
std::optional<SessionCache::Entry> SessionCache::get(const std::string& address) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}
void SessionCache::put(const std::string& address, Entry e) {
  std::unique_lock lk(mu_);
  // Replaces the whole entry, including its Dirty flag.
  entries_[address] = std::move(e);
}
// Copies out the changed records alone. If ten sessions were prefetched and two were stored since,
// the map has two entries and the other eight are not written back.
std::map<std::string, std::string> SessionCache::dirty() const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [a, e] : entries_)
    if (e.Dirty) out[a] = e.Record;
  return out;
}
// After this an address is a cache miss again, so loadSession goes to the store for it.
void SessionCache::clear() {
  std::unique_lock lk(mu_);
  entries_.clear();
}

// Gathers the public halves of the device's keys and one pre-key into what another party needs to
// start a session. No private key is copied.
PreKeyBundle BundleOf(const Device& device, uint32_t deviceID, const crypto::PreKey& preKey) {
  PreKeyBundle b;
  b.RegistrationID = device.RegistrationID;
  b.DeviceID = deviceID;
  // Setting the ID is what makes ProcessBundle use the one-time pre-key, since the field is
  // optional there.
  b.PreKeyID = preKey.KeyID;
  b.PreKeyPub = preKey.Pair.Pub;
  b.SignedPreKeyID = device.SignedPreKey.KeyID;
  b.SignedPreKeyPub = device.SignedPreKey.Pair.Pub;
  // Without a signature the bundle's field keeps its default.
  if (device.SignedPreKey.Signature) b.SignedPreKeySignature = *device.SignedPreKey.Signature;
  b.IdentityKey = device.IdentityKey.Pub;
  return b;
}

struct SignalSuite::Impl {
  // Shared ownership keeps the device alive as long as the suite, since the callbacks dereference
  // it without a check.
  std::shared_ptr<Device> device;
  std::shared_ptr<crypto::SignalContext> signal;
  kvt::LoggerPtr log;
  signal_context* g() const { return signal->raw(); }
};

namespace {

// One operation: the library's user_data for every store callback of that operation.
struct OpCtx {
  // Both pointers are borrowed. The suite and the caller's context must outlive the operation,
  // which holds because an Operation is a local of the method that received them.
  SignalSuite::Impl* suite;
  const Ctx* ctx;
  kvt::Error err;  // the first store failure, which replaces the library's bare code

  Device& dev() const { return *suite->device; }
  // Keeps the first error, because later failures in the same operation are often consequences of
  // it. The library just gets the generic code.
  int fail(kvt::Error e) {
    if (!err) err = std::move(e);
    return kFail;
  }
};

// The pointer must be the one registered by Operation, since the cast is unchecked.
OpCtx& op(void* ud) { return *static_cast<OpCtx*>(ud); }

// Runs a callback body and turns an exception into a recorded failure, so unwinding stops before
// it reaches C frames. The exception's text is kept in the operation's error.
template <class F>
int guarded(void* ud, F body) {
  try {
    return body(op(ud));
  } catch (const std::exception& e) {
    return op(ud).fail(kvt::errorf("signal store callback failed: %s", std::string(e.what())));
  } catch (...) {
    return op(ud).fail(kvt::Error("signal store callback failed"));
  }
}

// Fills callback slots that this bridge does not support. The library gets a clean failure with a
// recorded reason instead of calling through a null pointer.
int notImplemented(void* ud) {
  return guarded(ud, [](OpCtx& o) { return o.fail(kvt::Error("not implemented")); });
}

// Identity.

int getIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  // The two halves go out in different shapes: the public key as 33 bytes with the prefix, the
  // private key as 32 bare bytes. Both buffers become the library's to free.
  return guarded(ud, [&](OpCtx& o) {
    const crypto::KeyPair& id = o.dev().IdentityKey;
    uint8_t serialized[33];
    serialized[0] = 0x05;
    std::memcpy(serialized + 1, id.Pub.data(), 32);
    crypto::Key32 clamped = crypto::Clamp(id.Priv);
    *pub = signal_buffer_create(serialized, sizeof serialized);
    *priv = signal_buffer_create(clamped.data(), 32);
    return *pub && *priv ? SG_SUCCESS : SG_ERR_NOMEM;
  });
}

int getLocalRegistrationID(void* ud, uint32_t* id) {
  return guarded(ud, [&](OpCtx& o) {
    *id = o.dev().RegistrationID;
    return SG_SUCCESS;
  });
}

int saveIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    std::string addr = addressText(a);
    // A null key is handled as an invalid one and reported, so this callback does not delete an
    // identity. The key is checked before the store is called.
    auto k = key ? fromLibraryKey(key, len) : std::nullopt;
    if (!k) return o.fail(kvt::errorf("failed to save identity of %s: invalid key", addr));
    // The condition is true when the store returned an error. Wrapping it with %w keeps the
    // original error reachable behind the added text.
    if (kvt::Error e = o.dev().Identities()->PutIdentity(*o.ctx, addr, *k))
      return o.fail(kvt::errorf("failed to save identity of %s: %w", addr, e));
    return SG_SUCCESS;
  });
}

int isTrustedIdentity(const signal_protocol_address* a, uint8_t* key, size_t len, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    std::string addr = addressText(a);
    auto k = fromLibraryKey(key, len);
    // A malformed key counts as not trusted rather than as a store failure. No error is recorded,
    // so the caller sees the library's own code for it.
    if (!k) return 0;
    auto r = o.dev().Identities()->IsTrustedIdentity(*o.ctx, addr, *k);
    if (!r.ok())
      return o.fail(kvt::errorf("failed to check if %s's identity is trusted: %w", addr, r.err));
    return r.value ? 1 : 0;
  });
}

// Pre-keys: the store keeps the key pair; the library's record is built on the fly.

int loadPreKey(signal_buffer** record, uint32_t id, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    // The stored pair becomes a library record in steps: decode both halves, build the key pair,
    // build the pre-key under the asked ID, then serialize it into the buffer handed back.
    auto r = o.dev().PreKeys()->GetPreKey(*o.ctx, id);
    if (!r.ok()) return o.fail(kvt::errorf("failed to load prekey %d: %w", id, r.err));
    // Returned without fail(), so no store error is recorded and the code itself tells the caller
    // that the key is missing.
    if (!r.value) return SG_ERR_INVALID_KEY_ID;
    Ref<ec_key_pair> pair;
    Ref<session_pre_key> pk;
    int rc = libraryPair(r.value->Pair, pair.out(), o.suite->g());
    // The second step runs if the first one succeeded, and rc ends up with the code of whichever
    // failed.
    if (rc < 0 || (rc = session_pre_key_create(pk.out(), id, pair.p)) < 0) return rc;
    return session_pre_key_serialize(record, pk.p);
  });
}

// The library calls this after a pre-key message has used up its one-time key. The context may
// carry the transaction of DecryptionTxn, so the removal belongs to the same unit of work as the
// new session.
int removePreKey(uint32_t id, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    if (kvt::Error e = o.dev().PreKeys()->RemovePreKey(*o.ctx, id))
      return o.fail(kvt::errorf("failed to remove prekey %d: %w", id, e));
    return SG_SUCCESS;
  });
}

// Pre-keys are generated by the store itself, through GenOnePreKey and GetOrGenPreKeys, not handed
// in by the library.
int storePreKey(uint32_t, uint8_t*, size_t, void* ud) { return notImplemented(ud); }
int containsPreKey(uint32_t, void* ud) { return notImplemented(ud); }

// The device has exactly one signed pre-key; the stores are not consulted.
int loadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    const crypto::PreKey& spk = o.dev().SignedPreKey;
    // The ID must be the current one. If the device holds key 5 and a message names key 4, the
    // library gets an invalid-ID code. A key without a signature is treated the same way, since
    // the record below needs one.
    if (id != spk.KeyID || !spk.Signature) return SG_ERR_INVALID_KEY_ID;
    Ref<ec_key_pair> pair;
    Ref<session_signed_pre_key> rec;
    int rc = libraryPair(spk.Pair, pair.out(), o.suite->g());
    // The record's timestamp is passed as 0, and the signature is 64 bytes long.
    if (rc < 0 || (rc = session_signed_pre_key_create(rec.out(), id, 0, pair.p,
                                                      spk.Signature->data(), 64)) < 0)
      return rc;
    return session_signed_pre_key_serialize(record, rec.p);
  });
}
int storeSignedPreKey(uint32_t, uint8_t*, size_t, void* ud) { return notImplemented(ud); }
int containsSignedPreKey(uint32_t, void* ud) { return notImplemented(ud); }
int removeSignedPreKey(uint32_t, void* ud) { return notImplemented(ud); }

// Sessions.

int loadSession(signal_buffer** record, signal_buffer** userRecord,
                const signal_protocol_address* a, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    // No user record is kept with a session, so the library is told there is none.
    if (userRecord) *userRecord = nullptr;
    std::string addr = addressText(a);
    std::string bytes;
    // A hit counts even when its record is empty: the address was looked up before and has no
    // session, which saves a query. An address that is not in the cache falls through to the
    // store.
    if (SessionCache* c = o.ctx->sessionCache; c && c->get(addr)) {
      bytes = c->get(addr)->Record;
    } else {
      auto r = o.dev().Sessions()->GetSession(*o.ctx, addr);
      if (!r.ok()) return o.fail(kvt::errorf("failed to load session with %s: %w", addr, r.err));
      bytes = std::move(r.value);
    }
    if (bytes.empty()) return 0;  // the library starts a fresh record
    *record = bufferOf(bytes);
    // The library reads 1 as a loaded record, 0 as no session and a negative code as an error.
    return *record ? 1 : SG_ERR_NOMEM;
  });
}

int storeSession(const signal_protocol_address* a, uint8_t* record, size_t len, uint8_t*, size_t,
                 void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    std::string addr = addressText(a);
    // The library's buffer is valid just for this call, so the record is copied before it is kept.
    std::string bytes(reinterpret_cast<const char*>(record), len);
    if (SessionCache* c = o.ctx->sessionCache) {
      // With a cache the new state stays in memory and is marked as changed. It reaches the store
      // when PutCachedSessions runs; skipping that call would lose the advanced session state.
      c->put(addr, {true, true, std::move(bytes)});
      return SG_SUCCESS;
    }
    if (kvt::Error e = o.dev().Sessions()->PutSession(*o.ctx, addr, bytes))
      return o.fail(kvt::errorf("failed to store session with %s: %w", addr, e));
    return SG_SUCCESS;
  });
}

int containsSession(const signal_protocol_address* a, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    std::string addr = addressText(a);
    // Asks the store even when the context has a cache, so the answer reflects what has been
    // written there.
    auto r = o.dev().Sessions()->HasSession(*o.ctx, addr);
    if (!r.ok())
      return o.fail(kvt::errorf("failed to check if store has session for %s: %w", addr, r.err));
    return r.value ? 1 : 0;
  });
}

// The bridge handles one full address at a time. Deletion by user is offered by SessionStore
// directly rather than through the library.
int getSubDeviceSessions(signal_int_list**, const char*, size_t, void* ud) {
  return notImplemented(ud);
}
int deleteSession(const signal_protocol_address*, void* ud) { return notImplemented(ud); }
int deleteAllSessions(const char*, size_t, void* ud) { return notImplemented(ud); }

// Sender keys.

int storeSenderKey(const signal_protocol_sender_key_name* n, uint8_t* record, size_t len,
                   uint8_t*, size_t, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    // The group ID also comes with a length instead of a terminator. Group and sender address
    // together select the record.
    std::string group(n->group_id, n->group_id_len), sender = addressText(&n->sender);
    // Sender keys do not use the session cache, so the write goes to the store at once.
    if (kvt::Error e = o.dev().SenderKeys()->PutSenderKey(
            *o.ctx, group, sender, std::string_view(reinterpret_cast<const char*>(record), len)))
      return o.fail(kvt::errorf("failed to store sender key from %s for %s: %w", sender, group, e));
    return SG_SUCCESS;
  });
}

int loadSenderKey(signal_buffer** record, signal_buffer** userRecord,
                  const signal_protocol_sender_key_name* n, void* ud) {
  return guarded(ud, [&](OpCtx& o) {
    if (userRecord) *userRecord = nullptr;
    std::string group(n->group_id, n->group_id_len), sender = addressText(&n->sender);
    auto r = o.dev().SenderKeys()->GetSenderKey(*o.ctx, group, sender);
    if (!r.ok())
      return o.fail(
          kvt::errorf("failed to load sender key from %s for %s: %w", sender, group, r.err));
    // The library then works with an empty record, which CreateSenderKeyDistribution can fill with
    // a new key.
    if (r.value.empty()) return 0;  // a new empty record
    *record = bufferOf(r.value);
    return *record ? 1 : SG_ERR_NOMEM;
  });
}

// A store context for one operation; the library's callbacks reach the operation through it.
class Operation {
 public:
  // The address of op_ is given to the library as user data, so the object has to stay in one
  // place; that is why copying is deleted below. Ciphers and builders made on store() must be
  // freed before the Operation ends.
  Operation(SignalSuite::Impl* suite, const Ctx& ctx) : op_{suite, &ctx, {}} {
    rc_ = signal_protocol_store_context_create(&store_, suite->g());
    // The constructor reports no error itself. Callers must check ready() before using store() and
    // return setupError() otherwise.
    if (rc_ < 0) return;
    void* ud = &op_;
    // The library copies this table when it is registered, so a local is enough. The null slot is
    // the destroy callback, left out because the library owns nothing behind the user data.
    signal_protocol_session_store ss{loadSession, getSubDeviceSessions, storeSession,
                                     containsSession, deleteSession, deleteAllSessions,
                                     nullptr, ud};
    // The order has to follow the library's struct. containsPreKey and removePreKey have the same
    // type, so swapping them would compile and delete keys on a lookup.
    signal_protocol_pre_key_store pk{loadPreKey, storePreKey, containsPreKey, removePreKey,
                                     nullptr, ud};
    signal_protocol_signed_pre_key_store spk{loadSignedPreKey, storeSignedPreKey,
                                             containsSignedPreKey, removeSignedPreKey, nullptr,
                                             ud};
    signal_protocol_identity_key_store ik{getIdentityKeyPair, getLocalRegistrationID,
                                          saveIdentity, isTrustedIdentity, nullptr, ud};
    signal_protocol_sender_key_store sk{storeSenderKey, loadSenderKey, nullptr, ud};
    // Registration stops at the first failure, and rc_ keeps its code for setupError().
    if ((rc_ = signal_protocol_store_context_set_session_store(store_, &ss)) < 0 ||
        (rc_ = signal_protocol_store_context_set_pre_key_store(store_, &pk)) < 0 ||
        (rc_ = signal_protocol_store_context_set_signed_pre_key_store(store_, &spk)) < 0 ||
        (rc_ = signal_protocol_store_context_set_identity_key_store(store_, &ik)) < 0 ||
        (rc_ = signal_protocol_store_context_set_sender_key_store(store_, &sk)) < 0)
      return;
  }
  ~Operation() {
    if (store_) signal_protocol_store_context_destroy(store_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  signal_protocol_store_context* store() const { return store_; }
  bool ready() const { return rc_ >= 0 && store_; }
  // The error of a failed library call: the store's own failure when there was one.
  kvt::Error error(int rc, std::string_view what) {
    // The message comes from the store failure, which says more than the library's number. The
    // code is kept as SignalError for SignalErrorCode, and the original error stays attached as
    // the cause.
    if (op_.err) return kvt::Error::typed(op_.err.message(), SignalError{rc}, {op_.err});
    return kvt::Error::typed(kvt::format("%s: signal error %d", what, rc), SignalError{rc});
  }
  kvt::Error setupError() { return error(rc_, "failed to set up signal store"); }

 private:
  OpCtx op_;
  signal_protocol_store_context* store_ = nullptr;
  int rc_ = 0;
};

// Borrows the name from the SignalAddress, which must therefore outlive the result. A temporary
// passed here would leave a dangling pointer.
signal_protocol_address libAddress(const SignalAddress& a) {
  return signal_protocol_address{a.Name.data(), a.Name.size(), static_cast<int32_t>(a.DeviceID)};
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

SignalSuite::SignalSuite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the unique_ptr needs the full Impl, which is known in this file
// alone.
SignalSuite::~SignalSuite() = default;

kvt::Result<std::shared_ptr<SignalSuite>> SignalSuite::create(std::shared_ptr<Device> device,
                                                              kvt::LoggerPtr log) {
  // Rejected up front, since the callbacks use the device without testing it.
  if (!device) return kvt::Error("no device");
  auto ctx = crypto::SignalContext::create(log);
  if (!ctx.ok()) return ctx.err;
  auto impl = std::make_unique<Impl>();
  impl->device = std::move(device);
  impl->signal = std::move(ctx.value);
  // Moved after the context was created with a copy of the same logger. orNoop stands in for a
  // null logger, so later code can log without a check.
  impl->log = kvt::orNoop(std::move(log));
  return std::shared_ptr<SignalSuite>(new SignalSuite(std::move(impl)));
}

kvt::Error SignalSuite::ProcessBundle(const Ctx& ctx, const SignalAddress& to,
                                      const PreKeyBundle& b) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  signal_context* g = impl_->g();
  Ref<ec_public_key> preKey, signedKey, identity;
  int rc = 0;
  // The one-time pre-key is optional. Without an ID its pointer stays null and 0 is passed below,
  // and the session is built from the signed pre-key and identity alone.
  if (b.PreKeyID && (rc = toLibraryPublic(b.PreKeyPub, preKey.out(), g)) < 0)
    return o.error(rc, "invalid pre-key");
  if ((rc = toLibraryPublic(b.SignedPreKeyPub, signedKey.out(), g)) < 0)
    return o.error(rc, "invalid signed pre-key");
  if ((rc = toLibraryPublic(b.IdentityKey, identity.out(), g)) < 0)
    return o.error(rc, "invalid identity key");
  Ref<session_pre_key_bundle> bundle;
  rc = session_pre_key_bundle_create(bundle.out(), b.RegistrationID,
                                     static_cast<int>(b.DeviceID), b.PreKeyID.value_or(0),
                                     preKey.p, b.SignedPreKeyID, signedKey.p,
                                     b.SignedPreKeySignature.data(), 64, identity.p);
  if (rc < 0) return o.error(rc, "invalid pre-key bundle");
  // The builder keeps a pointer to this address, so it has to live until the builder is freed.
  signal_protocol_address addr = libAddress(to);
  session_builder* builder = nullptr;
  if ((rc = session_builder_create(&builder, o.store(), &addr, g)) < 0)
    return o.error(rc, "failed to create session builder");
  // Verifies the signature on the signed pre-key, asks isTrustedIdentity about the identity, and
  // saves the new session through storeSession. With a session cache in the context, the session
  // lands there first.
  rc = session_builder_process_pre_key_bundle(builder, bundle.p);
  // Freed before the result is checked, so the failure path does not leak it.
  session_builder_free(builder);
  if (rc < 0) return o.error(rc, "failed to process pre-key bundle");
  return {};
}

kvt::Result<Ciphertext> SignalSuite::Encrypt(const Ctx& ctx, const SignalAddress& to,
                                             std::string_view plaintext) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  signal_protocol_address addr = libAddress(to);
  session_cipher* cipher = nullptr;
  int rc = session_cipher_create(&cipher, o.store(), &addr, impl_->g());
  if (rc < 0) return o.error(rc, "failed to create session cipher");
  Ref<ciphertext_message> msg;
  // Loads the session, advances it and stores it again through the callbacks, so encrypting
  // changes persistent or cached state even if the message is not sent afterwards.
  rc = session_cipher_encrypt(cipher, bytes(plaintext), plaintext.size(), msg.out());
  session_cipher_free(cipher);
  if (rc < 0) return o.error(rc, "failed to encrypt");
  Ciphertext out;
  // The library uses the pre-key form until the other side has answered on the session. The
  // receiver must pick its decrypt method by this flag.
  out.PreKey = ciphertext_message_get_type(msg.p) == CIPHERTEXT_PREKEY_TYPE;
  // The serialized buffer belongs to msg, so it is copied and not freed here.
  signal_buffer* ser = ciphertext_message_get_serialized(msg.p);
  out.Data.assign(reinterpret_cast<const char*>(signal_buffer_data(ser)), signal_buffer_len(ser));
  return out;
}

kvt::Result<std::string> SignalSuite::DecryptPreKeyMessage(const Ctx& ctx,
                                                           const SignalAddress& from,
                                                           std::string_view data) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  Ref<pre_key_signal_message> msg;
  // The message is parsed before a cipher exists, so malformed input fails without touching a
  // session.
  int rc = pre_key_signal_message_deserialize(msg.out(), bytes(data), data.size(), impl_->g());
  if (rc < 0) return o.error(rc, "failed to parse pre-key message");
  signal_protocol_address addr = libAddress(from);
  session_cipher* cipher = nullptr;
  if ((rc = session_cipher_create(&cipher, o.store(), &addr, impl_->g())) < 0)
    return o.error(rc, "failed to create session cipher");
  Buf plain;
  // Can create a session that did not exist, and consumes the one-time pre-key the message names
  // through loadPreKey and removePreKey.
  rc = session_cipher_decrypt_pre_key_signal_message(cipher, msg.p, nullptr, &plain.p);
  session_cipher_free(cipher);
  if (rc < 0) return o.error(rc, "failed to decrypt pre-key message");
  return plain.str();
}

kvt::Result<std::string> SignalSuite::DecryptMessage(const Ctx& ctx, const SignalAddress& from,
                                                     std::string_view data) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  Ref<signal_message> msg;
  int rc = signal_message_deserialize(msg.out(), bytes(data), data.size(), impl_->g());
  if (rc < 0) return o.error(rc, "failed to parse message");
  signal_protocol_address addr = libAddress(from);
  session_cipher* cipher = nullptr;
  if ((rc = session_cipher_create(&cipher, o.store(), &addr, impl_->g())) < 0)
    return o.error(rc, "failed to create session cipher");
  Buf plain;
  // Needs an existing session with this address; unlike the pre-key form it cannot create one.
  // Success advances the stored session, so the same message does not decrypt a second time.
  rc = session_cipher_decrypt_signal_message(cipher, msg.p, nullptr, &plain.p);
  session_cipher_free(cipher);
  if (rc < 0) return o.error(rc, "failed to decrypt message");
  return plain.str();
}

kvt::Result<bool> SignalSuite::ContainsSession(const Ctx& ctx, const SignalAddress& address) {
  std::string addr = address.String();
  // A plain store query that needs no library context, using the address text that the callbacks
  // also use as key.
  auto r = impl_->device->Sessions()->HasSession(ctx, addr);
  if (!r.ok())
    return {false, kvt::errorf("failed to check if store has session for %s: %w", addr, r.err)};
  return r.value;
}

namespace {
// Borrows both the group and the address name, so the arguments must outlive the returned value.
signal_protocol_sender_key_name senderKeyName(std::string_view group, const SignalAddress& a) {
  return signal_protocol_sender_key_name{group.data(), group.size(), libAddress(a)};
}
}  // namespace

kvt::Result<std::string> SignalSuite::CreateSenderKeyDistribution(const Ctx& ctx,
                                                                  std::string_view group,
                                                                  const SignalAddress& self) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  group_session_builder* builder = nullptr;
  int rc = group_session_builder_create(&builder, o.store(), impl_->g());
  if (rc < 0) return o.error(rc, "failed to create group session builder");
  auto name = senderKeyName(group, self);
  Ref<sender_key_distribution_message> msg;
  // Creates and stores a sender key when the group has none for this address. Otherwise it
  // describes the current one, so repeated calls do not rotate the key.
  rc = group_session_builder_create_session(builder, msg.out(), &name);
  group_session_builder_free(builder);
  if (rc < 0) return o.error(rc, "failed to create sender key");
  // The cast works because the library's distribution message begins with the common
  // ciphertext_message part. The buffer stays owned by msg.
  signal_buffer* ser = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg.p));
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(ser)), signal_buffer_len(ser));
}

kvt::Error SignalSuite::ProcessSenderKeyDistribution(const Ctx& ctx, std::string_view group,
                                                     const SignalAddress& sender,
                                                     std::string_view data) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  Ref<sender_key_distribution_message> msg;
  int rc = sender_key_distribution_message_deserialize(msg.out(), bytes(data), data.size(),
                                                       impl_->g());
  if (rc < 0) return o.error(rc, "failed to parse sender key distribution message");
  group_session_builder* builder = nullptr;
  if ((rc = group_session_builder_create(&builder, o.store(), impl_->g())) < 0)
    return o.error(rc, "failed to create group session builder");
  auto name = senderKeyName(group, sender);
  // Saves the sender's key under group and sender. GroupDecrypt depends on it, so this has to
  // succeed before messages from that sender can be read.
  rc = group_session_builder_process_session(builder, &name, msg.p);
  group_session_builder_free(builder);
  if (rc < 0) return o.error(rc, "failed to process sender key distribution message");
  return {};
}

kvt::Result<std::string> SignalSuite::GroupEncrypt(const Ctx& ctx, std::string_view group,
                                                   const SignalAddress& self,
                                                   std::string_view plaintext) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  // The cipher keeps a pointer to this name, so the local must outlive the cipher.
  auto name = senderKeyName(group, self);
  group_cipher* cipher = nullptr;
  int rc = group_cipher_create(&cipher, o.store(), &name, impl_->g());
  if (rc < 0) return o.error(rc, "failed to create group cipher");
  Ref<ciphertext_message> msg;
  // Uses the sender key stored for this group and address, so CreateSenderKeyDistribution must
  // have run for the same pair. The advanced key is stored again before the ciphertext is
  // returned.
  rc = group_cipher_encrypt(cipher, bytes(plaintext), plaintext.size(), msg.out());
  group_cipher_free(cipher);
  if (rc < 0) return o.error(rc, "failed to encrypt for group");
  signal_buffer* ser = ciphertext_message_get_serialized(msg.p);
  return std::string(reinterpret_cast<const char*>(signal_buffer_data(ser)), signal_buffer_len(ser));
}

kvt::Result<std::string> SignalSuite::GroupDecrypt(const Ctx& ctx, std::string_view group,
                                                   const SignalAddress& sender,
                                                   std::string_view data) {
  Operation o(impl_.get(), ctx);
  if (!o.ready()) return o.setupError();
  Ref<sender_key_message> msg;
  int rc = sender_key_message_deserialize(msg.out(), bytes(data), data.size(), impl_->g());
  if (rc < 0) return o.error(rc, "failed to parse group message");
  auto name = senderKeyName(group, sender);
  group_cipher* cipher = nullptr;
  if ((rc = group_cipher_create(&cipher, o.store(), &name, impl_->g())) < 0)
    return o.error(rc, "failed to create group cipher");
  Buf plain;
  // Fails if no distribution message from this sender was processed for the group.
  rc = group_cipher_decrypt(cipher, msg.p, nullptr, &plain.p);
  group_cipher_free(cipher);
  if (rc < 0) return o.error(rc, "failed to decrypt group message");
  return plain.str();
}

kvt::Result<CachedSessions> SignalSuite::WithCachedSessions(
    const Ctx& ctx, const std::vector<std::string>& addresses) {
  CachedSessions out;
  // The result works on a copy of the context, so the caller's own context does not gain the
  // cache.
  out.Ctx = ctx;
  // With nothing to prefetch, no query is made and no cache is attached. PutCachedSessions accepts
  // a context without one and does nothing.
  if (addresses.empty()) return out;
  auto r = impl_->device->Sessions()->GetManySessions(ctx, addresses);
  if (!r.ok()) return {std::move(out), kvt::errorf("failed to prefetch sessions: %w", r.err)};
  auto cache = std::make_shared<SessionCache>();
  // The loop variable hides the helper function named bytes, which is why the cast is written out
  // below.
  for (const auto& [addr, bytes] : r.value) {
    if (!bytes.empty()) {
      session_record* rec = nullptr;
      // Parsed just to find out whether the record is usable. The object is released again and the
      // cache keeps the raw bytes.
      int rc = session_record_deserialize(&rec, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), impl_->g());
      if (rc < 0) {
        kvt::orNoop(ctx.log ? ctx.log : impl_->log)
            ->errorf("Failed to deserialize session (address=%s): signal error %d", addr, rc);
        // An unreadable record is left out of both the cache and Found, and the rest of the batch
        // goes on. If A has a valid session, B has none and C is unreadable, Found has A as true,
        // B as false and no entry for C.
        continue;
      }
      SIGNAL_UNREF(rec);
    }
    // An address without a session is cached too, with an empty record, so loadSession does not
    // query the store for it again.
    cache->put(addr, {false, !bytes.empty(), bytes});
    out.Found[addr] = !bytes.empty();
  }
  out.Cache = cache;
  // The context has a raw pointer while Cache owns the object, so the CachedSessions value must be
  // kept until the context is no longer used.
  out.Ctx.sessionCache = cache.get();
  return out;
}

kvt::Error SignalSuite::PutCachedSessions(const Ctx& ctx) {
  SessionCache* cache = ctx.sessionCache;
  if (!cache) return {};
  auto dirty = cache->dirty();
  if (!dirty.empty()) {
    // On failure the cache is left as it was, so the changed records are still there and the call
    // can be repeated.
    if (kvt::Error e = impl_->device->Sessions()->PutManySessions(ctx, dirty))
      return kvt::errorf("failed to store cached sessions: %w", e);
  }
  // Cleared once the write has succeeded, so a second call has nothing to write and later loads
  // read the store.
  cache->clear();
  return {};
}

kvt::Error SignalSuite::DecryptionTxn(const Ctx& ctx,
                                      const std::function<kvt::Error(const Ctx&)>& fn) {
  // Taken before the transaction opens and held until it has ended, so decryption transactions on
  // this suite run one at a time. Keep this order, since taking the two in reverse elsewhere could
  // deadlock.
  std::lock_guard lk(*impl_->signal);
  // Decrypt calls inside fn should use the context it receives, so that session updates, pre-key
  // removal and buffered events share one transaction.
  return impl_->device->EventBuffer()->DoDecryptionTxn(ctx, fn);
}

}  // namespace wa::store
