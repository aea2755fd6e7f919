// Identities, sessions, pre-keys and sender keys of one device, and the move of a peer's Signal
// state from its phone-number address to its LID address.
#include <algorithm>

#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "util/format.h"

namespace wa::store::sql {

namespace {

// Addresses of all devices of a user start with the user and a colon. The prefix is compared
// exactly: users of LID and hosted addresses hold '_', which LIKE would take as a wildcard.
std::string devicesPrefix(std::string_view addressUser) {
  // The colon keeps users whose names start alike apart: for user "123" the prefix "123:" fits
  // "123:4" but not "1234:4".
  return std::string(addressUser) + ":";
}

}  // namespace

// Identities

kvt::Error SQLStore::PutIdentity(const Ctx& ctx, std::string_view address,
                                 const crypto::Key32& key) {
  // An upsert on (our_jid, their_id): a key already stored for the address is replaced without
  // being compared. Comparing is the job of IsTrustedIdentity, which has to run before this call
  // if a changed key is to be noticed.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
            "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
            {Text(JID), Text(address), Blob(crypto::AsBytes(key))})
      .err;
}

// Compares only and stores nothing, so an unknown address keeps answering true until PutIdentity
// records a key for it.
kvt::Result<bool> SQLStore::IsTrustedIdentity(const Ctx& ctx, std::string_view address,
                                              const crypto::Key32& key) {
  auto row = db().QueryRow(
      ctx, "SELECT identity FROM waclient_identity_keys WHERE our_jid=$1 AND their_id=$2",
      {Text(JID), Text(address)});
  if (!row.ok()) return {false, row.err};
  if (!row.value) return true;  // first contact: trusted on first use
  auto stored = crypto::ToKey32(row.value->bytes(0));
  // A stored key of the wrong length is reported as an error, so that damaged data is not mistaken
  // for a peer whose key has changed.
  if (!stored) return {false, ErrIllegalByteLength};
  return *stored == key;
}

// Removes the key of this one address. After that IsTrustedIdentity accepts whichever key it is
// asked about next, as on first contact.
kvt::Error SQLStore::DeleteIdentity(const Ctx& ctx, std::string_view address) {
  return db()
      .Exec(ctx, "DELETE FROM waclient_identity_keys WHERE our_jid=$1 AND their_id=$2",
            {Text(JID), Text(address)})
      .err;
}

// Takes the user part without a device and removes the keys of all its devices. The first
// length($2) characters of their_id must equal the prefix: for "123:" that is 4 characters, so
// "123:0" and "123:15" go and "1234:0" stays.
kvt::Error SQLStore::DeleteAllIdentities(const Ctx& ctx, std::string_view addressUser) {
  return db()
      .Exec(ctx,
            "DELETE FROM waclient_identity_keys WHERE our_jid=$1 AND "
            "substr(their_id, 1, length($2)) = $2",
            {Text(JID), Text(devicesPrefix(addressUser))})
      .err;
}

// Sessions

kvt::Result<std::string> SQLStore::GetSession(const Ctx& ctx, std::string_view address) {
  auto row = db().QueryRow(
      ctx, "SELECT session FROM waclient_sessions WHERE our_jid=$1 AND their_id=$2",
      {Text(JID), Text(address)});
  if (!row.ok()) return row.err;
  // No row is not an error: the caller gets an empty record. Use HasSession where only the
  // existence of a row matters.
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

// Selects a constant instead of the record, so the session blob is not read just to learn that the
// row exists.
kvt::Result<bool> SQLStore::HasSession(const Ctx& ctx, std::string_view address) {
  auto row = db().QueryRow(ctx,
                           "SELECT true FROM waclient_sessions WHERE our_jid=$1 AND their_id=$2",
                           {Text(JID), Text(address)});
  if (!row.ok()) return {false, row.err};
  return row.value.has_value();
}

kvt::Result<std::map<std::string, std::string>> SQLStore::GetManySessions(
    const Ctx& ctx, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::map<std::string, std::string>();
  std::map<std::string, std::string> out;
  // Seeds an empty record for each requested address, so the result has a key even for addresses
  // without a session. Rows found below overwrite the seeds, and a repeated address simply shares
  // one entry.
  for (const auto& a : addresses) out[a];
  // The addresses go out in runs of at most MaxBulkParams, which bounds the parameters of one
  // statement. If the limit were 100, 250 addresses would take three queries with 100, 100 and 50
  // of them.
  for (size_t start = 0; start < addresses.size(); start += MaxBulkParams) {
    size_t n = std::min(MaxBulkParams, addresses.size() - start);
    // The device's JID takes $1 in each run, which is why the placeholders of the addresses are
    // numbered from 2.
    Params params{Text(JID)};
    for (size_t i = 0; i < n; i++) params.push_back(Text(addresses[start + i]));
    auto err = db().QueryEach(
        ctx,
        kvt::format("SELECT their_id, session FROM waclient_sessions WHERE our_jid=$1 AND "
                    "their_id IN (%s)",
                    NumberedPlaceholders(2, n)),
        params, [&](const Row& row) -> kvt::Result<bool> {
          out[row.bytes(0)] = row.bytes(1);
          return true;
        });
    // A failed run drops what earlier runs gathered: the caller gets the error and no partial map.
    if (err) return err;
  }
  return out;
}

kvt::Error SQLStore::PutSession(const Ctx& ctx, std::string_view address,
                                std::string_view record) {
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
            "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
            {Text(JID), Text(address), Blob(record)})
      .err;
}

kvt::Error SQLStore::PutManySessions(const Ctx& ctx,
                                     const std::map<std::string, std::string>& sessions) {
  // One transaction around the whole map, so the sessions are stored together or not at all.
  // PutSession must be given tx, the context of this transaction, and the first failing write ends
  // the loop.
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (const auto& [address, record] : sessions)
      if (auto err = PutSession(tx, address, record)) return err;
    return {};
  });
}

kvt::Error SQLStore::DeleteSession(const Ctx& ctx, std::string_view address) {
  return db()
      .Exec(ctx, "DELETE FROM waclient_sessions WHERE our_jid=$1 AND their_id=$2",
            {Text(JID), Text(address)})
      .err;
}

// The counterpart of DeleteAllIdentities for sessions, with the same exact prefix test. Identity
// keys of the user are left in place.
kvt::Error SQLStore::DeleteAllSessions(const Ctx& ctx, std::string_view addressUser) {
  return db()
      .Exec(ctx,
            "DELETE FROM waclient_sessions WHERE our_jid=$1 AND "
            "substr(their_id, 1, length($2)) = $2",
            {Text(JID), Text(devicesPrefix(addressUser))})
      .err;
}

// Rewrites the stored addresses of one peer in three tables, within one transaction, from the
// phone-number user to the LID user. The device part after the colon is kept.
kvt::Error SQLStore::MigratePNToLID(const Ctx& ctx, const wa::JID& pn, const wa::JID& lid) {
  std::string oldUser = pn.SignalAddressUser();
  std::string newUser = lid.SignalAddressUser();
  {
    // Once per user and store, also when the first attempt failed.
    std::lock_guard lk(migratedMu_);
    // The claim is made before any SQL runs, and the lock is released at the end of this block.
    // Success returned here therefore means that the user was claimed earlier, not that rows were
    // moved by this call.
    if (!migratedPNSessions_.insert(oldUser).second) return {};
  }
  // $2 and $3 are the two prefixes "user:"; only the prefix is rewritten, so a user that
  // happens to occur again later in the address is left alone. Every address with the prefix
  // lies in [$2, $4), $4 being the prefix with its colon raised by one: the range lets the
  // statements search the index instead of scanning the table, the substr test states the match.
  std::string oldPrefix = devicesPrefix(oldUser), end = oldPrefix;
  // The colon becomes a semicolon, its successor in ASCII: for "123:" the range runs from "123:"
  // up to but not including "123;", which takes in "123:0" and "123:15".
  end.back() = static_cast<char>(end.back() + 1);
  const Params params{Text(JID), Text(oldPrefix), Text(devicesPrefix(newUser)), Text(end)};
  // The three %s all take the same column name. The parameter numbers are fixed here and have to
  // agree with the order of params above.
  constexpr std::string_view kMatch = "%s >= $2 AND %s < $4 AND substr(%s, 1, length($2)) = $2";
  // SQL's substr counts from 1, hence the + 1. With $2 = "123:" and $3 = "987_1:", the address
  // "123:15" is cut from position 5 to "15" and becomes "987_1:15".
  constexpr std::string_view kRewrite = "$3 || substr(%s, length($2) + 1)";
  // The parts in which the three tables differ. keep names further key columns that are copied
  // unchanged and carries its own trailing comma, so that an empty keep leaves the column list
  // valid. conflict has to name the table's unique key. These texts are spliced into the SQL, so
  // they must stay constants.
  struct Table {
    std::string_view name, idColumn, keep, valueColumn, conflict, noun;
  };
  // The order matters: counts is indexed by position here, and the log line below reads it as
  // sessions, identity keys, sender keys.
  const Table tables[] = {
      {"waclient_sessions", "their_id", "", "session", "our_jid, their_id", "sessions"},
      {"waclient_identity_keys", "their_id", "", "identity", "our_jid, their_id",
       "identity keys"},
      {"waclient_sender_keys", "sender_id", "chat_id, ", "sender_key",
       "our_jid, chat_id, sender_id", "sender keys"},
  };
  int64_t counts[3] = {0, 0, 0};
  auto err = db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (size_t i = 0; i < 3; i++) {
      const Table& t = tables[i];
      std::string match = kvt::format(kMatch, t.idColumn, t.idColumn, t.idColumn);
      // Copying and then deleting, instead of updating the address in place, lets the move cope
      // with a row that already exists under the LID address: the conflict clause overwrites its
      // value with the one from the phone-number address.
      auto copied = db().Exec(
          tx,
          kvt::format("INSERT INTO %s (our_jid, %s%s, %s) SELECT our_jid, %s%s, %s FROM %s "
                      "WHERE our_jid=$1 AND %s ON CONFLICT (%s) DO UPDATE SET %s=excluded.%s",
                      t.name, t.keep, t.idColumn, t.valueColumn, t.keep,
                      kvt::format(kRewrite, t.idColumn), t.valueColumn, t.name, match,
                      t.conflict, t.valueColumn, t.valueColumn),
          params);
      if (!copied.ok()) return kvt::errorf("failed to migrate %s: %w", t.noun, copied.err);
      counts[i] = copied.value;
      // Has to follow the copy, which selects from these same rows. It uses the same match text
      // and parameters, so exactly the rows that were copied are removed.
      auto deleted = db().Exec(
          tx, kvt::format("DELETE FROM %s WHERE our_jid=$1 AND %s", t.name, match), params);
      if (!deleted.ok()) return kvt::errorf("failed to delete extra %s: %w", t.noun, deleted.err);
    }
    return {};
  });
  // The counts are reported only once the transaction has succeeded.
  if (err) return err;
  auto log = logFor(ctx);
  if (counts[0] > 0 || counts[1] > 0 || counts[2] > 0)
    log->infof("Migrated %d sessions, %d identity keys and %d sender keys from %s to %s",
               counts[0], counts[1], counts[2], oldUser, newUser);
  else
    log->debugf("No sessions or sender keys found to migrate from %s to %s", oldUser, newUser);
  return {};
}

// Pre-keys

kvt::Result<std::optional<crypto::PreKey>> SQLStore::scanPreKey(const Row& row) {
  // Expects the key ID in column 0 and the private key in column 1, so each query whose rows come
  // here must select key_id, key in that order.
  auto priv = crypto::ToKey32(row.bytes(1));
  if (!priv) return ErrIllegalByteLength;
  crypto::PreKey key;
  // Only the private half is stored; the public half is computed from it again on each load.
  key.Pair = crypto::NewKeyPairFromPrivateKey(*priv);
  key.KeyID = static_cast<uint32_t>(row.integer(0));
  return std::optional<crypto::PreKey>(key);
}

// Looks at all pre-keys of the device, uploaded or not. With IDs 3, 4 and 9 stored the answer is
// 10. The ID is not reserved, so callers hold preKeyLock_ until the new key is inserted.
kvt::Result<uint32_t> SQLStore::nextPreKeyID(const Ctx& ctx) {
  auto row = db().QueryRow(ctx, "SELECT MAX(key_id) FROM waclient_pre_keys WHERE jid=$1",
                           {Text(JID)});
  if (!row.ok()) return kvt::errorf("failed to query next prekey ID: %w", row.err);
  // MAX over no rows still yields one row, holding NULL. Without the null test, a device without
  // pre-keys would not start at ID 1.
  if (!row.value || row.value->isNull(0)) return uint32_t{1};
  return static_cast<uint32_t>(row.value->integer(0) + 1);
}

// Makes a key pair and inserts it under the given ID. There is no conflict clause, so this never
// replaces a stored key, and the key is returned only if the insert succeeded.
kvt::Result<crypto::PreKey> SQLStore::genPreKey(const Ctx& ctx, uint32_t id, bool uploaded) {
  crypto::PreKey key;
  key.Pair = crypto::NewKeyPair();
  key.KeyID = id;
  auto r = db().Exec(
      ctx, "INSERT INTO waclient_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
      {Text(JID), Int(static_cast<int64_t>(id)), Blob(crypto::AsBytes(key.Pair.Priv)),
       Int(uploaded ? 1 : 0)});
  if (!r.ok()) return r.err;
  return key;
}

// Hands out the oldest keys not yet marked as uploaded and creates only as many as are missing.
// Nothing is marked here: until MarkPreKeysAsUploaded runs, a repeated call returns the same keys
// again.
kvt::Result<std::vector<crypto::PreKey>> SQLStore::GetOrGenPreKeys(const Ctx& ctx,
                                                                   uint32_t count) {
  // The connection's lock first, then the pre-key lock: a caller inside an open transaction
  // already holds the former, so the two are always taken in this order.
  return db().Locked([&]() -> kvt::Result<std::vector<crypto::PreKey>> {
    std::lock_guard lk(preKeyLock_);
    std::vector<crypto::PreKey> keys;
    auto err = db().QueryEach(
        ctx,
        "SELECT key_id, key FROM waclient_pre_keys WHERE jid=$1 AND uploaded=false "
        "ORDER BY key_id LIMIT $2",
        {Text(JID), Int(count)}, [&](const Row& row) -> kvt::Result<bool> {
          auto key = scanPreKey(row);
          if (!key.ok()) return key.err;
          keys.push_back(*key.value);
          return true;
        });
    if (err) return kvt::errorf("failed to query existing prekeys: %w", err);
    // The LIMIT caps the list at count, so this means exactly count keys were waiting and nothing
    // has to be written.
    if (keys.size() >= count) return keys;
    auto next = nextPreKeyID(ctx);
    if (!next.ok()) return next.err;
    // One commit for the whole batch (a first login makes hundreds). A key that cannot be made
    // ends the batch, and the ones made before it are still committed and returned.
    const size_t existing = keys.size();
    kvt::Error genErr;
    kvt::Error txErr = db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
      // The table's range check refuses an id past 2^24-1, which ends the loop.
      uint32_t id = next.value;
      // Numbers the new keys upwards without a gap. With count 5, two keys waiting and 9 as the
      // highest stored ID, missing starts at 3 and the loop makes 10, 11 and 12.
      for (size_t missing = count - keys.size(); missing > 0; missing--, id++) {
        auto key = genPreKey(tx, id, false);
        if (!key.ok()) {
          genErr = kvt::errorf("failed to generate prekey: %w", key.err);
          break;
        }
        keys.push_back(key.value);
      }
      return {};
    });
    // Keys of a failed transaction are not in the table, so they are cut off again; handing them
    // out would offer keys whose private half cannot be found later.
    if (txErr) {
      keys.resize(existing);
      return {std::move(keys), kvt::errorf("failed to generate prekey: %w", txErr)};
    }
    // The result can carry keys and an error at once: the list is then shorter than count, but
    // each key in it is stored.
    if (genErr) return {std::move(keys), genErr};
    return keys;
  });
}

// Stores the key as uploaded from the start. GetOrGenPreKeys selects only keys that are not, so it
// will not hand this one out a second time.
kvt::Result<std::optional<crypto::PreKey>> SQLStore::GenOnePreKey(const Ctx& ctx) {
  return db().Locked([&]() -> kvt::Result<std::optional<crypto::PreKey>> {
    std::lock_guard lk(preKeyLock_);
    auto next = nextPreKeyID(ctx);
    if (!next.ok()) return next.err;
    auto key = genPreKey(ctx, next.value, true);
    if (!key.ok()) return key.err;
    return std::optional<crypto::PreKey>(key.value);
  });
}

kvt::Result<std::optional<crypto::PreKey>> SQLStore::GetPreKey(const Ctx& ctx, uint32_t id) {
  auto row = db().QueryRow(ctx,
                           "SELECT key_id, key FROM waclient_pre_keys WHERE jid=$1 AND key_id=$2",
                           {Text(JID), Int(id)});
  if (!row.ok()) return row.err;
  // An unknown ID gives an empty optional, whereas a stored key of the wrong length gives an error
  // from scanPreKey.
  if (!row.value) return std::optional<crypto::PreKey>();
  return scanPreKey(*row.value);
}

kvt::Error SQLStore::RemovePreKey(const Ctx& ctx, uint32_t id) {
  return db()
      .Exec(ctx, "DELETE FROM waclient_pre_keys WHERE jid=$1 AND key_id=$2", {Text(JID), Int(id)})
      .err;
}

// Marks a range, not a single key: with 3, 4, 5 and 6 stored and upToID 5, the keys 3 to 5 are
// marked and 6 stays available. Pass the highest ID of the uploaded batch.
kvt::Error SQLStore::MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) {
  return db()
      .Exec(ctx, "UPDATE waclient_pre_keys SET uploaded=true WHERE jid=$1 AND key_id<=$2",
            {Text(JID), Int(upToID)})
      .err;
}

kvt::Result<int> SQLStore::UploadedPreKeyCount(const Ctx& ctx) {
  auto row = db().QueryRow(
      ctx, "SELECT COUNT(*) FROM waclient_pre_keys WHERE jid=$1 AND uploaded=true", {Text(JID)});
  if (!row.ok()) return row.err;
  return row.value ? static_cast<int>(row.value->integer(0)) : 0;
}

// Sender keys

kvt::Error SQLStore::PutSenderKey(const Ctx& ctx, std::string_view group,
                                  std::string_view senderAddress, std::string_view record) {
  // The key of a row is group plus sender address, so one sender has a separate record in each
  // group, and a new record replaces the old one.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_sender_keys (our_jid, chat_id, sender_id, sender_key) "
            "VALUES ($1, $2, $3, $4) ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET "
            "sender_key=excluded.sender_key",
            {Text(JID), Text(group), Text(senderAddress), Blob(record)})
      .err;
}

kvt::Result<std::string> SQLStore::GetSenderKey(const Ctx& ctx, std::string_view group,
                                                std::string_view senderAddress) {
  auto row = db().QueryRow(ctx,
                           "SELECT sender_key FROM waclient_sender_keys WHERE our_jid=$1 AND "
                           "chat_id=$2 AND sender_id=$3",
                           {Text(JID), Text(group), Text(senderAddress)});
  if (!row.ok()) return row.err;
  // As in GetSession, a missing row is an empty record and not an error.
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

}  // namespace wa::store::sql
