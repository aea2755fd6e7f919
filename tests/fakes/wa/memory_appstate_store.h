// In-memory app-state stores (sync keys, collection versions with their MAC rows) with a
// transaction that rolls back on failure and a switch to fail one chosen call; also the
// contact, chat-settings, message-secret and NCT-salt writes that app-state events make.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "store/noop.h"

namespace wa::fakes {

// Keeps sync keys by id and, for each collection name, a version, a hash and MAC rows that the
// version and MAC calls share. A collection must exist before MAC rows can be put into it, so a
// version is normally stored first. DoDecryptionTxn wraps such calls and restores the collections
// when its callback fails. Calls that ask maybeFail can be made to fail by name through failNext.
// Nothing here takes a lock, so the store and its public maps must be used by one thread at a
// time.
class MemoryAppStateStore : public store::NoopStore {
 public:
  struct Collection {
    uint64_t Version = 0;
    store::AppStateHash Hash{};
    // (version, index MAC) -> value MAC
    std::map<std::pair<uint64_t, std::string>, std::string> MACs;
    // Compares version, hash and every MAC row, so one comparison shows whether a rollback
    // restored a collection completely.
    bool operator==(const Collection&) const = default;
  };

  // The named call ("PutAppStateVersion", "DeleteAppStateMutationMACs", ...) fails once
  // with failError.
  std::string failNext;
  // Stays as set after use; only failNext is cleared, so arming another failure needs just the
  // name.
  kvt::Error failError{"injected store failure"};
  int keyReads = 0;
  // Counts transactions that were rolled back as well.
  int txns = 0;

  std::map<std::string, Collection> collections;
  std::map<std::string, store::AppStateSyncKey> keys;

  // AppStateSyncKeyStore
  kvt::Result<std::vector<store::AppStateSyncKey>> GetAllAppStateSyncKeys(
      const store::Ctx&) override {
    std::vector<store::AppStateSyncKey> out;
    for (auto& [_, k] : keys) out.push_back(k);
    return out;
  }
  kvt::Result<std::optional<store::AppStateSyncKey>> GetAppStateSyncKey(
      const store::Ctx&, std::string_view id) override {
    // Counted before the injected failure and the lookup, so failed reads and reads of unknown ids
    // add to it too.
    ++keyReads;
    if (auto e = maybeFail("GetAppStateSyncKey")) return e;
    auto it = keys.find(std::string(id));
    // An unknown id is an empty optional, not an error; callers have to tell the two apart.
    if (it == keys.end()) return std::optional<store::AppStateSyncKey>{};
    return std::optional<store::AppStateSyncKey>(it->second);
  }
  kvt::Result<std::string> GetLatestAppStateSyncKeyID(const store::Ctx&) override {
    // The map sorts by id, so this is the smallest id in byte order, whatever the order of the
    // puts. With no keys the id is empty.
    return keys.empty() ? std::string() : keys.begin()->first;
  }
  kvt::Error PutAppStateSyncKey(const store::Ctx&, std::string_view id,
                                const store::AppStateSyncKey& k) override {
    keys[std::string(id)] = k;
    return {};
  }

  // AppStateStore
  kvt::Error DeleteAppStateMutationMACs(const store::Ctx&, std::string_view name,
                                        const std::vector<std::string>& indexMACs) override {
    if (auto e = maybeFail("DeleteAppStateMutationMACs")) return e;
    // Creates the collection at version 0 when the name is new, which then also satisfies the
    // existence check in PutAppStateMutationMACs.
    auto& c = collections[std::string(name)];
    // Rows are matched by index MAC alone, so the rows of every version go: with (3, x), (5, x)
    // and (5, y) stored, deleting x leaves only (5, y).
    std::set<std::string> del(indexMACs.begin(), indexMACs.end());
    for (auto it = c.MACs.begin(); it != c.MACs.end();)
      it = del.count(it->first.second) ? c.MACs.erase(it) : std::next(it);
    return {};
  }
  kvt::Error DeleteAppStateVersion(const store::Ctx&, std::string_view name) override {
    if (auto e = maybeFail("DeleteAppStateVersion")) return e;
    // The MAC rows live inside the collection and vanish with it, so later MAC puts fail until the
    // collection exists again.
    collections.erase(std::string(name));
    return {};
  }
  kvt::Result<std::string> GetAppStateMutationMAC(const store::Ctx&, std::string_view name,
                                                  std::string_view indexMAC) override {
    if (auto e = maybeFail("GetAppStateMutationMAC")) return e;
    auto it = collections.find(std::string(name));
    // An unknown collection and an unknown index MAC both give an empty string without an error.
    if (it == collections.end()) return std::string();
    std::string best;
    uint64_t bestV = 0;
    bool found = false;
    // The value of the highest version wins: with (3, x) -> A and (5, x) -> B, a lookup of x
    // returns B. Older rows stay stored until they are deleted.
    for (auto& [k, v] : it->second.MACs)
      if (k.second == indexMAC && (!found || k.first >= bestV)) best = v, bestV = k.first, found = true;
    return best;
  }
  kvt::Result<store::AppStateVersion> GetAppStateVersion(const store::Ctx&,
                                                         std::string_view name) override {
    auto it = collections.find(std::string(name));
    // A collection that was never stored reads as a default AppStateVersion, so callers can start
    // from it without a special case.
    if (it == collections.end()) return store::AppStateVersion{};
    return store::AppStateVersion{it->second.Version, it->second.Hash};
  }
  kvt::Error PutAppStateMutationMACs(const store::Ctx&, std::string_view name, uint64_t version,
                                     const std::vector<store::AppStateMutationMAC>& macs) override {
    if (auto e = maybeFail("PutAppStateMutationMACs")) return e;
    auto it = collections.find(std::string(name));
    // Rows need their parent collection, as in a database with foreign keys; putting MACs before
    // the version of a new collection fails here.
    if (it == collections.end()) return kvt::Error("FOREIGN KEY constraint failed");
    // The key (name, version, index MAC) admits each index MAC once per version.
    std::set<std::string> seen;
    // The whole batch is checked before the first row is written, so a refused batch changes
    // nothing. With (4, x) stored, putting x at version 5 passes, while x twice in one batch
    // fails.
    for (auto& m : macs)
      if (!seen.insert(m.IndexMAC).second || it->second.MACs.count({version, m.IndexMAC}))
        return kvt::Error("UNIQUE constraint failed");
    for (auto& m : macs) it->second.MACs[{version, m.IndexMAC}] = m.ValueMAC;
    return {};
  }
  kvt::Error PutAppStateVersion(const store::Ctx&, std::string_view name, uint64_t version,
                                const store::AppStateHash& hash) override {
    if (auto e = maybeFail("PutAppStateVersion")) return e;
    // Replaces version and hash but keeps the MAC rows. The version is not compared with the old
    // one, so it may also go down.
    auto& c = collections[std::string(name)];
    c.Version = version;
    c.Hash = hash;
    return {};
  }

  kvt::Error DoDecryptionTxn(const store::Ctx& ctx,
                             const std::function<kvt::Error(const store::Ctx&)>& fn) override {
    ++txns;
    // The snapshot covers the collections only. Keys, contacts, chat settings, secrets and
    // counters changed inside fn keep their new values even when it fails. In nested transactions,
    // a failure of the outer one also undoes what the inner one had kept.
    auto saved = collections;
    auto err = fn(ctx);
    if (err) collections = std::move(saved);
    return err;
  }

  // Contacts, chat settings, secrets, salt.
  std::map<std::string, std::pair<std::string, std::string>> contactNames;  // JID text
  int contactBatches = 0, contactPuts = 0;
  std::map<std::string, Time> mutedUntil;
  std::map<std::string, bool> pinned, archived;
  std::map<std::string, std::string> rootSecretIDs;
  // Grows in call order and keeps duplicates, so a test can see each insert.
  std::vector<store::MessageSecretInsert> secrets;
  // Tells a missing salt from a stored empty one; GetNCTSalt returns an empty string for both.
  std::optional<std::string> nctSalt;

  kvt::Error PutAllContactNames(const store::Ctx&,
                                const std::vector<store::ContactEntry>& cs) override {
    if (auto e = maybeFail("PutAllContactNames")) return e;
    // Counts calls, not contacts, and only those that passed the injected failure: one call with
    // 50 entries adds 1.
    ++contactBatches;
    for (auto& c : cs) contactNames[c.JID.String()] = {c.FirstName, c.FullName};
    return {};
  }
  kvt::Error PutContactName(const store::Ctx&, const JID& jid, std::string_view first,
                            std::string_view full) override {
    ++contactPuts;
    contactNames[jid.String()] = {std::string(first), std::string(full)};
    return maybeFail("PutContactName");
  }
  kvt::Error PutArchived(const store::Ctx&, const JID& chat, bool v) override {
    if (auto e = maybeFail("PutArchived")) return e;
    archived[chat.String()] = v;
    return {};
  }
  kvt::Error PutMutedUntil(const store::Ctx&, const JID& chat, Time t) override {
    if (auto e = maybeFail("PutMutedUntil")) return e;
    mutedUntil[chat.String()] = t;
    return {};
  }
  kvt::Error PutPinned(const store::Ctx&, const JID& chat, bool v) override {
    if (auto e = maybeFail("PutPinned")) return e;
    pinned[chat.String()] = v;
    return {};
  }
  kvt::Error PutWASARootSecretID(const store::Ctx&, const JID& chat, std::string_view id) override {
    if (auto e = maybeFail("PutWASARootSecretID")) return e;
    rootSecretIDs[chat.String()] = std::string(id);
    return {};
  }
  kvt::Error PutMessageSecrets(const store::Ctx&,
                               const std::vector<store::MessageSecretInsert>& in) override {
    if (auto e = maybeFail("PutMessageSecrets")) return e;
    secrets.insert(secrets.end(), in.begin(), in.end());
    return {};
  }
  kvt::Error DeleteNCTSalt(const store::Ctx&) override {
    nctSalt.reset();
    return {};
  }
  kvt::Result<std::string> GetNCTSalt(const store::Ctx&) override { return nctSalt.value_or(""); }
  kvt::Error PutNCTSalt(const store::Ctx&, std::string_view salt) override {
    nctSalt = std::string(salt);
    return {};
  }

 protected:
  kvt::Error maybeFail(std::string_view call) {
    // A call with another name leaves the failure armed, and an empty failNext matches no call.
    // The text must equal the literal that the method passes in.
    if (failNext != call) return {};
    // Cleared before returning, so a retry of the same call goes through.
    failNext.clear();
    return failError;
  }
};

}  // namespace wa::fakes
