// App-state sync keys, collection versions with their hashes, and the value MACs of each
// collection's index MACs.
#include <algorithm>
#include <cstring>

#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "util/format.h"

namespace wa::store::sql {

namespace {

// 400 rows of two MACs plus the three shared parameters: 803 per statement.
constexpr size_t kMACBatch = 400;

// Both callers select key_data, timestamp, fingerprint, while the struct takes the fingerprint
// second and the timestamp last, which is why the indexes run 0, 2, 1. A query that reorders its
// columns must change these indexes too.
AppStateSyncKey scanSyncKey(const Row& row) {
  return AppStateSyncKey{row.bytes(0), row.bytes(2), row.integer(1)};
}

}  // namespace

// The WHERE clause on the upsert lets only a strictly newer key replace the stored one. With
// timestamp 100 in the table, an incoming 90 or 100 changes nothing and 101 replaces data,
// timestamp and fingerprint together. An ignored key is not reported: the call still succeeds.
kvt::Error SQLStore::PutAppStateSyncKey(const Ctx& ctx, std::string_view keyID,
                                        const AppStateSyncKey& key) {
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_app_state_sync_keys (jid, key_id, key_data, timestamp, "
            "fingerprint) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (jid, key_id) DO UPDATE SET "
            "key_data=excluded.key_data, timestamp=excluded.timestamp, "
            "fingerprint=excluded.fingerprint "
            "WHERE excluded.timestamp > waclient_app_state_sync_keys.timestamp",
            {Text(JID), Blob(keyID), Blob(key.Data), Int(key.Timestamp), Blob(key.Fingerprint)})
      .err;
}

// Newest key first. A device without keys gets an empty list and no error; a failed read returns
// the error alone, without the keys gathered so far.
kvt::Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx& ctx) {
  std::vector<AppStateSyncKey> keys;
  auto err = db().QueryEach(ctx,
                            "SELECT key_data, timestamp, fingerprint FROM "
                            "waclient_app_state_sync_keys WHERE jid=$1 ORDER BY timestamp DESC",
                            {Text(JID)}, [&](const Row& row) -> kvt::Result<bool> {
                              keys.push_back(scanSyncKey(row));
                              return true;
                            });
  if (err) return err;
  return keys;
}

kvt::Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx& ctx,
                                                                         std::string_view keyID) {
  auto row = db().QueryRow(ctx,
                           "SELECT key_data, timestamp, fingerprint FROM "
                           "waclient_app_state_sync_keys WHERE jid=$1 AND key_id=$2",
                           {Text(JID), Blob(keyID)});
  // Failure is tested before absence: a database error must not look like an unknown key, which is
  // the empty optional on the next line.
  if (!row.ok()) return row.err;
  if (!row.value) return std::optional<AppStateSyncKey>();
  return std::optional<AppStateSyncKey>(scanSyncKey(*row.value));
}

// Picks the ID with the highest timestamp. The query has no second sort column, so which of two
// keys with equal timestamps comes back is left to the database. No keys at all gives an empty
// string, not an error.
kvt::Result<std::string> SQLStore::GetLatestAppStateSyncKeyID(const Ctx& ctx) {
  auto row = db().QueryRow(ctx,
                           "SELECT key_id FROM waclient_app_state_sync_keys WHERE jid=$1 "
                           "ORDER BY timestamp DESC LIMIT 1",
                           {Text(JID)});
  if (!row.ok()) return row.err;
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

// Unlike the sync keys, this overwrites whatever is stored, so a collection can also be set back
// to a lower version. The version goes into a signed column by a plain cast, and
// GetAppStateVersion casts it back to the same unsigned value. Version 0 must not be stored, since
// that getter rejects it.
kvt::Error SQLStore::PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                        const AppStateHash& hash) {
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_app_state_version (jid, name, version, hash) "
            "VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
            {Text(JID), Text(name), Int(static_cast<int64_t>(version)),
             Blob(crypto::AsBytes(hash))})
      .err;
}

kvt::Result<AppStateVersion> SQLStore::GetAppStateVersion(const Ctx& ctx, std::string_view name) {
  auto row = db().QueryRow(
      ctx, "SELECT version, hash FROM waclient_app_state_version WHERE jid=$1 AND name=$2",
      {Text(JID), Text(name)});
  if (!row.ok()) return row.err;
  AppStateVersion out;
  if (!row.value) return out;  // never synchronised
  std::string hash = row.value->bytes(1);
  // Checked before the memcpy below, which copies hash.size() bytes into the fixed array: a longer
  // blob would run past its end and a shorter one would leave part of the hash unset.
  if (hash.size() != out.Hash.size()) return ErrIllegalByteLength;
  out.Version = static_cast<uint64_t>(row.value->integer(0));
  // Absence of a row already means "never synchronised", so a row that exists with version 0
  // contradicts itself and is reported instead of being taken for a fresh start.
  if (out.Version == 0)
    return kvt::errorf("invalid saved app state version 0 for name %s (hash %x)", name, hash);
  std::memcpy(out.Hash.data(), hash.data(), hash.size());
  return out;
}

kvt::Error SQLStore::DeleteAppStateVersion(const Ctx& ctx, std::string_view name) {
  return db()
      .Exec(ctx, "DELETE FROM waclient_app_state_version WHERE jid=$1 AND name=$2",
            {Text(JID), Text(name)})
      .err;
}

// Rows are only added here: the INSERT has no conflict clause, so a row that clashes with a unique
// key of the table fails its statement, and with it the whole call.
kvt::Error SQLStore::PutAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                             uint64_t version,
                                             const std::vector<AppStateMutationMAC>& macs) {
  if (macs.empty()) return {};
  // In key order: a snapshot's tens of thousands of rows then fill the key's pages one after
  // the other instead of touching them at random, which costs more than linear time once the
  // table outgrows the page cache.
  std::vector<const AppStateMutationMAC*> sorted;
  // Sorting pointers leaves the caller's vector untouched and avoids copying the MAC strings. They
  // stay valid because macs outlives the transaction callback.
  sorted.reserve(macs.size());
  for (const auto& m : macs) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AppStateMutationMAC* a, const AppStateMutationMAC* b) { return a->IndexMAC < b->IndexMAC; });
  // All batches or none: a half-stored patch would leave MACs that no version accounts for.
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    // With 900 MACs the batches start at 0, 400 and 800 and hold 400, 400 and 100 rows. The
    // statement text is built anew for each batch because the last one may be shorter.
    for (size_t start = 0; start < macs.size(); start += kMACBatch) {
      size_t n = std::min(kMACBatch, macs.size() - start);
      std::string sqlText =
          "INSERT INTO waclient_app_state_mutation_macs (jid, name, version, index_mac, "
          "value_mac) VALUES ";
      Params params{Text(JID), Text(name), Int(static_cast<int64_t>(version))};
      params.reserve(3 + 2 * n);
      for (size_t i = 0; i < n; i++) {
        if (i) sqlText += ',';
        // $1 to $3 are shared by all rows, so each row adds two numbers of its own: row 0 uses $4
        // and $5, row 1 uses $6 and $7, and row 399 ends at $803. The pushes below must keep the
        // order index MAC, then value MAC.
        sqlText += kvt::format("($1, $2, $3, $%d, $%d)", 2 * i + 4, 2 * i + 5);
        params.push_back(Blob(sorted[start + i]->IndexMAC));
        params.push_back(Blob(sorted[start + i]->ValueMAC));
      }
      if (auto r = db().Exec(tx, sqlText, params); !r.ok()) return r.err;
    }
    return {};
  });
}

// Matches on the index MAC without regard to version, so every stored version of a listed MAC
// goes. MACs that are not in the table are no error.
kvt::Error SQLStore::DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                const std::vector<std::string>& indexMACs) {
  if (indexMACs.empty()) return {};
  // One statement holds up to the parameter limit; a longer list is split inside one
  // transaction so that it still goes as a whole.
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (size_t start = 0; start < indexMACs.size(); start += MaxBulkParams) {
      size_t n = std::min(MaxBulkParams, indexMACs.size() - start);
      Params params{Text(JID), Text(name)};
      params.reserve(2 + n);
      for (size_t i = 0; i < n; i++) params.push_back(Blob(indexMACs[start + i]));
      // The list's placeholders start at 3 because $1 and $2 hold the device JID and the
      // collection name. A full batch therefore binds MaxBulkParams + 2 values.
      auto r = db().Exec(tx,
                         kvt::format("DELETE FROM waclient_app_state_mutation_macs WHERE jid=$1 "
                                     "AND name=$2 AND index_mac IN (%s)",
                                     NumberedPlaceholders(3, n)),
                         params);
      if (!r.ok()) return r.err;
    }
    return {};
  });
}

// One index MAC may have rows from several versions; the highest version holds the current value.
// An empty string means that no row matched.
kvt::Result<std::string> SQLStore::GetAppStateMutationMAC(const Ctx& ctx, std::string_view name,
                                                          std::string_view indexMAC) {
  auto row = db().QueryRow(ctx,
                           "SELECT value_mac FROM waclient_app_state_mutation_macs WHERE jid=$1 "
                           "AND name=$2 AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                           {Text(JID), Text(name), Blob(indexMAC)});
  if (!row.ok()) return row.err;
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

}  // namespace wa::store::sql
