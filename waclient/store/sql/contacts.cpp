// Contact names with their in-memory cache, and per-chat settings.
#include <algorithm>
#include <set>

#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "util/format.h"

namespace wa::store::sql {

namespace {

// Rows per statement. The device JID is bound once, so a full batch binds 901 values when rows
// have three values (names) and 601 when they have two (redacted phones).
constexpr size_t kContactBatch = 300;

// Gives the bulk writers an empty their_jid for an empty JID, whatever String() would return for
// it.
std::string jidText(const wa::JID& j) { return j.IsEmpty() ? std::string() : j.String(); }

// Keeps the first entry of each JID; the number dropped goes to dropped.
template <class Entry>
std::vector<Entry> firstPerJID(const std::vector<Entry>& in, size_t& dropped) {
  // The order of the kept entries is that of the input: A1, B1, A2 becomes A1, B1 with dropped =
  // 1. The bulk upserts need unique JIDs because databases such as PostgreSQL reject a statement
  // whose ON CONFLICT DO UPDATE would touch one row twice.
  std::vector<Entry> out;
  std::set<wa::JID> seen;
  for (const auto& e : in)
    if (seen.insert(e.JID).second) out.push_back(e);
  dropped = in.size() - out.size();
  return out;
}

// Writes rows in batches of kContactBatch with statements built by head + groups + tail; every
// row has width values after the shared device JID.
kvt::Error writeBatches(DB& db, const Ctx& tx, const std::string& ourJID,
                        std::string_view head, std::string_view tail, size_t width,
                        const std::vector<std::vector<std::string>>& rows) {
  // Each batch is a statement of its own, and the first failure ends the loop with earlier batches
  // already executed. Callers pass a transaction's context so that those are undone too.
  for (size_t start = 0; start < rows.size(); start += kContactBatch) {
    size_t n = std::min(kContactBatch, rows.size() - start);
    std::string sqlText(head);
    Params params{Text(ourJID)};
    params.reserve(1 + width * n);
    for (size_t i = 0; i < n; i++) {
      sqlText += i ? ", ($1" : "($1";
      // $1 is the shared device JID, so the rows' own numbers start at 2. With width 3, row 0
      // becomes ($1, $2, $3, $4) and row 1 becomes ($1, $5, $6, $7). A row with more or fewer than
      // width values would shift the parameters of all rows after it.
      for (size_t k = 0; k < width; k++) sqlText += kvt::format(", $%d", width * i + 2 + k);
      sqlText += ')';
      for (const auto& v : rows[start + i]) params.push_back(Text(v));
    }
    sqlText += tail;
    if (auto r = db.Exec(tx, sqlText, params); !r.ok()) return r.err;
  }
  return {};
}

}  // namespace

// The connection's lock is always taken before the contact cache's lock: a caller inside an
// open transaction already holds it, and the cache updates after a commit run under it.

kvt::Result<std::shared_ptr<ContactInfo>> SQLStore::cachedContact(const Ctx& ctx,
                                                                  const wa::JID& jid) {
  // The caller must hold contactCacheLock_, as this both reads and fills the map. What comes back
  // outside a transaction is the cached record itself, not a copy, so a later patchContact shows
  // through the pointer.
  std::string key = jid.String();
  // A hit is used inside a transaction as well. That works for single-contact writes because
  // patchContact drops the entry there, which sends the next read to the table and so to the
  // transaction's own write.
  if (auto it = contactCache_.find(key); it != contactCache_.end()) return it->second;
  auto row = db().QueryRow(ctx,
                           "SELECT first_name, full_name, push_name, business_name, "
                           "redacted_phone FROM waclient_contacts WHERE our_jid=$1 AND "
                           "their_jid=$2",
                           {Text(JID), Text(key)});
  if (!row.ok()) return row.err;
  auto info = std::make_shared<ContactInfo>();
  // Without a row, info stays a default record and is cached like the others, so repeated lookups
  // of an unknown contact do not query again. The writers set Found once a row exists.
  if (row.value) {
    const Row& r = *row.value;
    *info = ContactInfo{true, r.bytes(0), r.bytes(1), r.bytes(2), r.bytes(3), r.bytes(4)};
  }
  // What a transaction reads may be its own uncommitted writes: only committed state is cached.
  if (!ctx.txn) contactCache_[key] = info;
  return info;
}

// Call it only after the write has succeeded and with contactCacheLock_ held. The change is made
// in place on the shared record.
void SQLStore::patchContact(const Ctx& ctx, const wa::JID& jid,
                            const std::function<void(ContactInfo&)>& change) {
  auto it = contactCache_.find(jid.String());
  // A contact that is not cached needs no update: the next read loads the new row from the table.
  if (it == contactCache_.end()) return;
  // Inside an open transaction the write may still be rolled back: drop the record instead, so
  // that the next read (after the commit or the rollback) loads what the table holds.
  if (ctx.txn) contactCache_.erase(it);
  else change(*it->second);
}

kvt::Result<ContactInfo> SQLStore::GetContact(const Ctx& ctx, const wa::JID& jid) {
  return db().Locked([&]() -> kvt::Result<ContactInfo> {
    std::lock_guard lk(contactCacheLock_);
    auto info = cachedContact(ctx, jid);
    if (!info.ok()) return {ContactInfo{}, info.err};
    // Hands out a copy, made while the lock is still held, so that later changes to the cached
    // record cannot reach the caller.
    return *info.value;
  });
}

// Always reads the table, because the cache holds just the contacts looked up so far and cannot
// tell whether it is complete. Outside a transaction the rows read replace their cache entries on
// the way.
kvt::Result<std::map<wa::JID, ContactInfo>> SQLStore::GetAllContacts(const Ctx& ctx) {
  return db().Locked([&]() -> kvt::Result<std::map<wa::JID, ContactInfo>> {
    std::lock_guard lk(contactCacheLock_);
    std::map<wa::JID, ContactInfo> out;
    auto err = db().QueryEach(
        ctx,
        "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
        "FROM waclient_contacts WHERE our_jid=$1",
        {Text(JID)}, [&](const Row& r) -> kvt::Result<bool> {
          wa::JID jid;
          if (auto e = jid.Scan(r.cols.at(0))) return kvt::errorf("error scanning row: %w", e);
          auto info = std::make_shared<ContactInfo>(
              ContactInfo{true, r.bytes(1), r.bytes(2), r.bytes(3), r.bytes(4), r.bytes(5)});
          // The copy has to come before the next line, which moves info into the cache and leaves
          // the pointer empty.
          out[jid] = *info;
          if (!ctx.txn) contactCache_[jid.String()] = std::move(info);
          return true;
        });
    // The contacts read before the failure are returned along with the error, so a caller must
    // check the error before treating the map as complete.
    if (err) return {std::move(out), err};
    return out;
  });
}

// Compares with the current name first and writes only on a difference, so repeated pushes of the
// same name cost no database write. The locks are held from the comparison to the cache update,
// which keeps another thread from changing the name in between.
kvt::Result<NameChange> SQLStore::putName(const Ctx& ctx, const wa::JID& jid,
                                          std::string_view name, bool business) {
  return db().Locked([&]() -> kvt::Result<NameChange> {
    std::lock_guard lk(contactCacheLock_);
    auto info = cachedContact(ctx, jid);
    if (!info.ok()) return info.err;
    // A reference into the record that info keeps alive, valid even if patchContact erases the
    // cache entry.
    std::string& cached = business ? info.value->BusinessName : info.value->PushName;
    // The default NameChange tells the caller that nothing changed. An empty name for an unknown
    // contact also ends here, since the default record's name is empty too, and no row is created.
    if (cached == name) return NameChange{};
    // Each statement names a single name column, so an update leaves the contact's other names as
    // they are.
    auto r = db().Exec(
        ctx,
        business ? "INSERT INTO waclient_contacts (our_jid, their_jid, business_name) VALUES "
                   "($1, $2, $3) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                   "business_name=excluded.business_name"
                 : "INSERT INTO waclient_contacts (our_jid, their_jid, push_name) VALUES "
                   "($1, $2, $3) ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                   "push_name=excluded.push_name",
        {Text(JID), Text(jid.String()), Text(name)});
    if (!r.ok()) return r.err;
    // Built before patchContact runs: cached refers to the very string that the patch overwrites,
    // and the previous name would be lost afterwards.
    NameChange change{true, cached};
    patchContact(ctx, jid, [&](ContactInfo& c) {
      (business ? c.BusinessName : c.PushName) = std::string(name);
      // The upsert has made sure of a row, so a record cached earlier as missing must now count as
      // found.
      c.Found = true;
    });
    return change;
  });
}

kvt::Result<NameChange> SQLStore::PutPushName(const Ctx& ctx, const wa::JID& jid,
                                              std::string_view name) {
  return putName(ctx, jid, name, false);
}

kvt::Result<NameChange> SQLStore::PutBusinessName(const Ctx& ctx, const wa::JID& jid,
                                                  std::string_view name) {
  return putName(ctx, jid, name, true);
}

kvt::Error SQLStore::PutContactName(const Ctx& ctx, const wa::JID& jid,
                                    std::string_view firstName, std::string_view fullName) {
  return db().Locked([&]() -> kvt::Error {
    std::lock_guard lk(contactCacheLock_);
    auto info = cachedContact(ctx, jid);
    if (!info.ok()) return info.err;
    // The two names are handled as a pair: if either differs, both are written, and an empty
    // argument clears the stored name. For an unknown contact, two empty names match the default
    // record and create no row.
    if (info.value->FirstName == firstName && info.value->FullName == fullName) return {};
    auto r = db().Exec(ctx,
                       "INSERT INTO waclient_contacts (our_jid, their_jid, first_name, "
                       "full_name) VALUES ($1, $2, $3, $4) ON CONFLICT (our_jid, their_jid) DO "
                       "UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name",
                       {Text(JID), Text(jid.String()), Text(firstName), Text(fullName)});
    if (!r.ok()) return r.err;
    // Reached only when the write succeeded; after a failed one the cache keeps describing what
    // the table still holds.
    patchContact(ctx, jid, [&](ContactInfo& c) {
      c.FirstName = std::string(firstName);
      c.FullName = std::string(fullName);
      c.Found = true;
    });
    return {};
  });
}

kvt::Error SQLStore::PutAllContactNames(const Ctx& ctx,
                                        const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return {};
  // Of several entries for one JID the caller's last one wins.
  std::vector<ContactEntry> reversed(contacts.rbegin(), contacts.rend());
  size_t dropped = 0;
  // firstPerJID keeps first entries, so running it on the reversed list keeps the last ones. A
  // "x", B, A "y" is reversed to A "y", B, A "x" and leaves A "y" and B, with one dropped.
  auto unique = firstPerJID(reversed, dropped);
  if (dropped > 0) logFor(ctx)->warnf("%d duplicate contacts found in PutAllContactNames", dropped);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(unique.size());
  // The order of the values must follow the column list in the statement head below: their_jid,
  // first_name, full_name.
  for (const auto& e : unique) rows.push_back({jidText(e.JID), e.FirstName, e.FullName});
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    if (auto err = writeBatches(db(), tx, JID,
                                "INSERT INTO waclient_contacts (our_jid, their_jid, first_name, "
                                "full_name) VALUES ",
                                " ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                                "first_name=excluded.first_name, full_name=excluded.full_name",
                                3, rows))
      return err;
    // The whole cache goes, since a bulk write may touch a large part of it and entries are cheap
    // to reload. Waiting for the commit means that a rollback leaves the cache as it was, and no
    // other reader can refill it with old rows between clearing and commit.
    db().AfterCommit(tx, [this] {
      std::lock_guard lk(contactCacheLock_);
      contactCache_.clear();
    });
    return {};
  });
}

// Here the first of several entries for one JID wins, the opposite of PutAllContactNames, because
// the list is not reversed.
kvt::Error SQLStore::PutManyRedactedPhones(const Ctx& ctx,
                                           const std::vector<RedactedPhoneEntry>& entries) {
  if (entries.empty()) return {};
  size_t dropped = 0;
  auto unique = firstPerJID(entries, dropped);
  if (dropped > 0)
    logFor(ctx)->warnf("%d duplicate contacts found in PutManyRedactedPhones", dropped);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(unique.size());
  for (const auto& e : unique) rows.push_back({jidText(e.JID), e.RedactedPhone});
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    if (auto err = writeBatches(db(), tx, JID,
                                "INSERT INTO waclient_contacts (our_jid, their_jid, "
                                "redacted_phone) VALUES ",
                                " ON CONFLICT (our_jid, their_jid) DO UPDATE SET "
                                "redacted_phone=excluded.redacted_phone",
                                2, rows))
      return err;
    // unique is captured by value so that the callback does not depend on this function's locals
    // when the commit comes. The callback takes the cache lock itself, as this method does not
    // hold it.
    db().AfterCommit(tx, [this, unique] {
      std::lock_guard lk(contactCacheLock_);
      for (const auto& e : unique) {
        auto it = contactCache_.find(e.JID.String());
        // Entries that already show the new phone stay. The others are dropped rather than
        // patched, so the next read loads the complete row.
        if (it != contactCache_.end() && it->second->RedactedPhone != e.RedactedPhone)
          contactCache_.erase(it);
      }
    });
    return {};
  });
}

// Chat settings

kvt::Error SQLStore::putChatSetting(const Ctx& ctx, const wa::JID& chat, std::string_view column,
                                    Value value) {
  // column is one of this file's constants, never outside text.
  return db()
      .Exec(ctx,
            kvt::format("INSERT INTO waclient_chat_settings (our_jid, chat_jid, %s) VALUES ($1, "
                        "$2, $3) ON CONFLICT (our_jid, chat_jid) DO UPDATE SET %s=excluded.%s",
                        column, column, column),
            {Text(JID), Text(chat.String()), std::move(value)})
      .err;
}

kvt::Error SQLStore::PutMutedUntil(const Ctx& ctx, const wa::JID& chat, Time mutedUntil) {
  // The column encodes three cases in one number: -1 for muted forever, 0 for not muted, and Unix
  // seconds otherwise, e.g. 1700000000. GetChatSettings reads by sign, so only a positive number
  // comes back as a point in time. The two special values are tested first because they must not
  // reach UnixSeconds.
  int64_t stored = mutedUntil == MutedForever ? -1
                   : IsZeroTime(mutedUntil)   ? 0
                                              : UnixSeconds(mutedUntil);
  return putChatSetting(ctx, chat, "muted_until", Int(stored));
}

// putChatSetting updates just the named column, so pinning a chat leaves its mute and archive
// settings alone, and the setters can be called in any order.
kvt::Error SQLStore::PutPinned(const Ctx& ctx, const wa::JID& chat, bool pinned) {
  return putChatSetting(ctx, chat, "pinned", Int(pinned ? 1 : 0));
}

kvt::Error SQLStore::PutArchived(const Ctx& ctx, const wa::JID& chat, bool archived) {
  return putChatSetting(ctx, chat, "archived", Int(archived ? 1 : 0));
}

kvt::Error SQLStore::PutWASARootSecretID(const Ctx& ctx, const wa::JID& chat,
                                         std::string_view id) {
  return putChatSetting(ctx, chat, "wasa_root_secret_id", Text(id));
}

// An empty string stands for a chat without a settings row as well as for an empty stored ID.
kvt::Result<std::string> SQLStore::GetWASARootSecretID(const Ctx& ctx, const wa::JID& chat) {
  auto row = db().QueryRow(ctx,
                           "SELECT wasa_root_secret_id FROM waclient_chat_settings WHERE "
                           "our_jid=$1 AND chat_jid=$2",
                           {Text(JID), Text(chat.String())});
  if (!row.ok()) return row.err;
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

// Chat settings have no cache, so each call queries the table and neither this getter nor the
// setters take contactCacheLock_.
kvt::Result<LocalChatSettings> SQLStore::GetChatSettings(const Ctx& ctx, const wa::JID& chat) {
  auto row = db().QueryRow(ctx,
                           "SELECT muted_until, pinned, archived FROM waclient_chat_settings "
                           "WHERE our_jid=$1 AND chat_jid=$2",
                           {Text(JID), Text(chat.String())});
  if (!row.ok()) return {LocalChatSettings{}, row.err};
  LocalChatSettings out;
  if (!row.value) return out;
  const Row& r = *row.value;
  // Says that the chat has a row, not that it is muted, pinned or archived: PutWASARootSecretID
  // alone also creates one.
  out.Found = true;
  int64_t muted = r.integer(0);
  // The reverse of PutMutedUntil: a negative number is forever, a positive one a time, and 0
  // leaves MutedUntil at its default.
  if (muted < 0) out.MutedUntil = MutedForever;
  else if (muted > 0) out.MutedUntil = TimeFromUnix(muted);
  out.Pinned = r.integer(1) != 0;
  out.Archived = r.integer(2) != 0;
  return out;
}

}  // namespace wa::store::sql
