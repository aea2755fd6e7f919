// The Signal protocol on the device's keys and stores: one library context per client, every
// library store callback answered from the device, and one store context per operation that
// carries the operation's call context (its transaction, a send's session cache). The library
// itself stays inside signal_bridge.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "store/interfaces.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::crypto {
class SignalContext;
}  // namespace wa::crypto

namespace wa::store {

class Device;

// A library failure with its return code (e.g. -1008: no session or sender key, -1001: a
// duplicate message, -1010: an untrusted identity); a store failure keeps its own text.
struct SignalError {
  int Code = 0;
};
inline constexpr int SignalErrNoSession = -1008;
inline constexpr int SignalErrDuplicateMessage = -1001;
inline constexpr int SignalErrUntrustedIdentity = -1010;
int SignalErrorCode(const kvt::Error& err);  // 0 when err carries none

// "name:device", the key of identities and sessions in the store.
struct SignalAddress {
  std::string Name;
  uint32_t DeviceID = 0;
  std::string String() const;
};

// The session records one send loads at once and writes back at once. Records are the
// library's own serialized bytes; an entry without a stored session has none.
class SessionCache {
 public:
  struct Entry {
    bool Dirty = false;
    bool Found = false;
    std::string Record;
  };
  std::optional<Entry> get(const std::string& address) const;
  void put(const std::string& address, Entry e);
  std::map<std::string, std::string> dirty() const;
  void clear();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
};

// What WithCachedSessions hands back: whether each address had a stored session, and the
// context that carries the cache (the given one unchanged when no cache was made).
struct CachedSessions {
  std::map<std::string, bool> Found;
  std::shared_ptr<SessionCache> Cache;
  store::Ctx Ctx;
};

struct PreKeyBundle {
  uint32_t RegistrationID = 0;
  uint32_t DeviceID = 0;
  std::optional<uint32_t> PreKeyID;
  crypto::Key32 PreKeyPub{};
  uint32_t SignedPreKeyID = 0;
  crypto::Key32 SignedPreKeyPub{};
  crypto::Signature64 SignedPreKeySignature{};
  crypto::Key32 IdentityKey{};
};

// The bundle another device fetches to start a session with this one.
PreKeyBundle BundleOf(const Device& device, uint32_t deviceID, const crypto::PreKey& preKey);

struct Ciphertext {
  bool PreKey = false;  // a pre-key message ("pkmsg"), else a normal one ("msg")
  std::string Data;
};

class SignalSuite {
 public:
  static kvt::Result<std::shared_ptr<SignalSuite>> create(std::shared_ptr<Device> device,
                                                          kvt::LoggerPtr log = nullptr);
  ~SignalSuite();
  SignalSuite(const SignalSuite&) = delete;
  SignalSuite& operator=(const SignalSuite&) = delete;

  // 1:1 sessions.
  kvt::Error ProcessBundle(const Ctx& ctx, const SignalAddress& to, const PreKeyBundle& bundle);
  kvt::Result<Ciphertext> Encrypt(const Ctx& ctx, const SignalAddress& to,
                                  std::string_view plaintext);
  kvt::Result<std::string> DecryptPreKeyMessage(const Ctx& ctx, const SignalAddress& from,
                                                std::string_view data);
  kvt::Result<std::string> DecryptMessage(const Ctx& ctx, const SignalAddress& from,
                                          std::string_view data);
  // Asks the session store, never a session cache.
  kvt::Result<bool> ContainsSession(const Ctx& ctx, const SignalAddress& address);

  // Groups: the sender-key distribution message of this device in a group, and the two ends.
  kvt::Result<std::string> CreateSenderKeyDistribution(const Ctx& ctx, std::string_view group,
                                                       const SignalAddress& self);
  kvt::Error ProcessSenderKeyDistribution(const Ctx& ctx, std::string_view group,
                                          const SignalAddress& sender, std::string_view data);
  kvt::Result<std::string> GroupEncrypt(const Ctx& ctx, std::string_view group,
                                        const SignalAddress& self, std::string_view plaintext);
  kvt::Result<std::string> GroupDecrypt(const Ctx& ctx, std::string_view group,
                                        const SignalAddress& sender, std::string_view data);

  // Loads the sessions of one send in one query into a cache carried by the returned context.
  kvt::Result<CachedSessions> WithCachedSessions(const Ctx& ctx,
                                                 const std::vector<std::string>& addresses);
  // Writes the cache's changed sessions in one go and empties it; no cache: nothing.
  kvt::Error PutCachedSessions(const Ctx& ctx);

  // Runs fn in one store transaction, holding the Signal lock first (lock order: Signal, then
  // the database).
  kvt::Error DecryptionTxn(const Ctx& ctx, const std::function<kvt::Error(const Ctx&)>& fn);

  struct Impl;

 private:
  explicit SignalSuite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wa::store
