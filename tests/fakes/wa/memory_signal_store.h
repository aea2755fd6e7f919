// In-memory identities, sessions, pre-keys and sender keys for Signal tests; the other stores
// answer as the no-op store does. Counts the session calls and can fail them on demand.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "crypto/keys.h"
#include "store/noop.h"

namespace wa::fakes {

// Holds Signal state in maps guarded by one mutex, which every method takes. Session reads and
// writes first add to their counter, then return failSessions if it is set, and only then touch
// the map, so failed calls are counted but change nothing. HasSession and DeleteSession take no
// part in counting or failing. Successful session writes also log their address in written.
class MemorySignalStore : public store::NoopStore {
 public:
  using Ctx = store::Ctx;

  kvt::Result<bool> IsTrustedIdentity(const Ctx&, std::string_view a,
                                      const crypto::Key32& k) override {
    std::lock_guard lk(mu_);
    auto it = identities.find(std::string(a));
    // Trust on first use: an address with no stored identity is trusted with any key, a known one
    // only with the same key. The check stores nothing; that takes PutIdentity.
    return it == identities.end() || it->second == k;
  }
  kvt::Error PutIdentity(const Ctx&, std::string_view a, const crypto::Key32& k) override {
    std::lock_guard lk(mu_);
    identities[std::string(a)] = k;
    return {};
  }

  kvt::Error DeleteIdentity(const Ctx&, std::string_view a) override {
    std::lock_guard lk(mu_);
    identities.erase(std::string(a));
    return {};
  }
  kvt::Error DeleteSession(const Ctx&, std::string_view a) override {
    std::lock_guard lk(mu_);
    sessions.erase(std::string(a));
    return {};
  }

  kvt::Result<std::map<std::string, std::string>> GetManySessions(
      const Ctx&, const std::vector<std::string>& addrs) override {
    std::lock_guard lk(mu_);
    getMany++;
    if (failSessions) return failSessions;
    std::map<std::string, std::string> out;
    // Every requested address gets an entry, with an empty record when there is no session: asking
    // for a and b with only a stored gives a's record and an empty b. The count check keeps
    // operator[] from adding empty sessions to the store.
    for (const auto& a : addrs) out[a] = sessions.count(a) ? sessions[a] : std::string();
    return out;
  }
  kvt::Result<std::string> GetSession(const Ctx&, std::string_view a) override {
    std::lock_guard lk(mu_);
    gets++;
    if (failSessions) return failSessions;
    auto it = sessions.find(std::string(a));
    return it == sessions.end() ? std::string() : it->second;
  }
  kvt::Result<bool> HasSession(const Ctx&, std::string_view a) override {
    std::lock_guard lk(mu_);
    // Looks for the entry, not its content, so a session stored with an empty record counts as
    // present here though GetSession returns the same as for none.
    return sessions.count(std::string(a)) > 0;
  }
  kvt::Error PutManySessions(const Ctx&, const std::map<std::string, std::string>& s) override {
    std::lock_guard lk(mu_);
    putMany++;
    // Checked before the loop, so a failed batch writes no session.
    if (failSessions) return failSessions;
    for (const auto& [a, r] : s) {
      sessions[a] = r;
      // Follows the order of the map, thus sorted by address within a batch; an address written
      // twice is logged twice.
      written.push_back(a);
    }
    return {};
  }
  kvt::Error PutSession(const Ctx&, std::string_view a, std::string_view r) override {
    std::lock_guard lk(mu_);
    puts++;
    if (failSessions) return failSessions;
    sessions[std::string(a)] = std::string(r);
    written.push_back(std::string(a));
    return {};
  }

  kvt::Result<std::optional<crypto::PreKey>> GetPreKey(const Ctx&, uint32_t id) override {
    std::lock_guard lk(mu_);
    auto it = preKeys.find(id);
    // A used or unknown pre-key is an empty optional, not an error.
    if (it == preKeys.end()) return std::optional<crypto::PreKey>();
    return std::optional<crypto::PreKey>(it->second);
  }
  kvt::Error RemovePreKey(const Ctx&, uint32_t id) override {
    std::lock_guard lk(mu_);
    preKeys.erase(id);
    return {};
  }
  // A new pre-key under the next id, kept as an uploaded key.
  crypto::PreKey AddPreKey(uint32_t id) {
    std::lock_guard lk(mu_);
    crypto::PreKey pk{crypto::NewKeyPair(), id, std::nullopt};
    // Replaces a key already held under this id. The caller gets its own copy, which outlives
    // RemovePreKey.
    preKeys[id] = pk;
    return pk;
  }

  kvt::Result<std::string> GetSenderKey(const Ctx&, std::string_view g,
                                        std::string_view s) override {
    std::lock_guard lk(mu_);
    // Both strings together form the key, in this order; a miss gives an empty record.
    auto it = senderKeys.find({std::string(g), std::string(s)});
    return it == senderKeys.end() ? std::string() : it->second;
  }
  kvt::Error PutSenderKey(const Ctx&, std::string_view g, std::string_view s,
                          std::string_view r) override {
    std::lock_guard lk(mu_);
    senderKeys[{std::string(g), std::string(s)}] = std::string(r);
    return {};
  }

  // Public so that tests can lock it around direct access to the maps. It is not recursive, so no
  // method here may call another one that locks.
  std::mutex mu_;
  std::map<std::string, crypto::Key32> identities;
  std::map<std::string, std::string> sessions;
  std::map<uint32_t, crypto::PreKey> preKeys;
  std::map<std::pair<std::string, std::string>, std::string> senderKeys;
  std::vector<std::string> written;
  int gets = 0, puts = 0, getMany = 0, putMany = 0;
  // Stays in force until it is reset to an empty error, so it fails repeated calls and not just
  // the next.
  kvt::Error failSessions;
};

}  // namespace wa::fakes
