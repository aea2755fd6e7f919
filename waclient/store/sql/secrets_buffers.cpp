// Message secrets, privacy tokens, the NCT salt, the buffer of decrypted incoming events and the
// buffer of sent messages kept for retry receipts.
#include <algorithm>

#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "util/format.h"

namespace wa::store::sql {

namespace {

// The product is 86,400,000, which still fits the int it is computed in before it is widened.
constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;
// In milliseconds, like the timestamps of the two buffers; privacy tokens are timed in seconds.
constexpr int64_t kBufferedEventMaxAgeMs = 14 * kDayMs;
constexpr int64_t kOutgoingEventMaxAgeMs = 7 * kDayMs;
// Each token binds four values of its own. The shared our_jid comes on top, so a full statement
// can bind one more than MaxBulkParams.
constexpr size_t kTokensPerStatement = MaxBulkParams / 4;

// The same user's other address from the LID map, as an SQL expression over the user bound at
// $param; NULL when the JID is neither a phone number nor a LID.
std::string counterpart(const wa::JID& nonAD, int param) {
  // The table holds bare users, so $param must be bound to the user part, and the server is
  // appended to form a full JID string. Without a mapping the subquery gives NULL, and a
  // comparison with NULL matches no row.
  if (nonAD.Server == HiddenUserServer)
    return kvt::format("(SELECT pn || '@%s' FROM waclient_lid_map WHERE lid=$%d)",
                       DefaultUserServer, param);
  if (nonAD.Server == DefaultUserServer)
    return kvt::format("(SELECT lid || '@%s' FROM waclient_lid_map WHERE pn=$%d)",
                       HiddenUserServer, param);
  return "NULL";
}

// NULL marks a time that wasn't given, which the COALESCE in PutPrivacyTokens needs to tell apart
// from a real one.
Value unixSecondsOrNull(Time t) { return IsZeroTime(t) ? Null() : Int(UnixSeconds(t)); }

}  // namespace

// Message secrets

kvt::Error SQLStore::PutMessageSecret(const Ctx& ctx, const wa::JID& chat, const wa::JID& sender,
                                      std::string_view id, std::string_view secret) {
  // Both JIDs lose their device part, and GetMessageSecret strips it the same way, so a secret is
  // found whichever device is named. The first secret stored for a message stays; a repeat is
  // ignored without an error.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_message_secrets (our_jid, chat_jid, sender_jid, message_id, "
            "key) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
            {Text(JID), Text(chat.ToNonAD().String()), Text(sender.ToNonAD().String()), Text(id),
             Blob(secret)})
      .err;
}

kvt::Error SQLStore::PutMessageSecrets(const Ctx& ctx,
                                       const std::vector<MessageSecretInsert>& inserts) {
  if (inserts.empty()) return {};
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (const auto& in : inserts) {
      // Incomplete entries are passed over and the rest still go in. An empty secret, if stored,
      // would look like the empty result that GetMessageSecret gives for no row.
      if (in.Chat.IsEmpty() || in.Sender.IsEmpty() || in.ID.empty() || in.Secret.empty())
        continue;
      // Passing tx, not ctx, is what makes each insert part of this transaction.
      if (auto err = PutMessageSecret(tx, in.Chat, in.Sender, in.ID, in.Secret)) return err;
    }
    return {};
  });
}

kvt::Result<MessageSecret> SQLStore::GetMessageSecret(const Ctx& ctx, const wa::JID& chat,
                                                      const wa::JID& sender,
                                                      std::string_view id) {
  wa::JID c = chat.ToNonAD(), s = sender.ToNonAD();
  // Chat and sender may each be stored under the phone number or the LID, so both forms are tried
  // for both. Values belong to placeholders by number: $5 and $6, the bare users, don't stand last
  // in the text.
  auto row = db().QueryRow(
      ctx,
      kvt::format("SELECT key, sender_jid FROM waclient_message_secrets WHERE our_jid=$1 AND "
                  "(chat_jid=$2 OR chat_jid=%s) AND message_id=$4 AND "
                  "(sender_jid=$3 OR sender_jid=%s)",
                  counterpart(c, 5), counterpart(s, 6)),
      {Text(JID), Text(c.String()), Text(s.String()), Text(id), Text(c.User), Text(s.User)});
  if (!row.ok()) return row.err;
  // Not finding a secret is no error; the caller gets an empty one.
  if (!row.value) return MessageSecret{};
  MessageSecret out;
  out.Secret = row.value->bytes(0);
  // The sender comes from the row, not from the argument. A secret stored under a LID but asked
  // for by phone number returns the LID.
  if (auto err = out.Sender.Scan(row.value->cols.at(1))) return err;
  return out;
}

// Privacy tokens

kvt::Error SQLStore::PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) {
  if (tokens.empty()) return {};
  // One statement unless the parameter limit splits it; then all statements or none.
  return db().Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (size_t start = 0; start < tokens.size(); start += kTokensPerStatement) {
      size_t n = std::min(kTokensPerStatement, tokens.size() - start);
      std::string groups;
      // $1 is our_jid, bound once and used by every row of the statement.
      Params params{Text(JID)};
      params.reserve(1 + 4 * n);
      for (size_t i = 0; i < n; i++) {
        const PrivacyToken& t = tokens[start + i];
        if (i) groups += ',';
        // The first row uses $2 to $5 and the second (i = 1) uses $6 to $9. The four pushes below
        // must keep the column order of the INSERT.
        groups += kvt::format("($1, $%d, $%d, $%d, $%d)", 4 * i + 2, 4 * i + 3, 4 * i + 4,
                              4 * i + 5);
        params.push_back(Text(t.User.ToNonAD().String()));
        params.push_back(Blob(t.Token));
        params.push_back(Int(UnixSeconds(t.Timestamp)));
        params.push_back(unixSecondsOrNull(t.SenderTimestamp));
      }
      // A token replaces the stored one only if it is at least as new: against a stored 100, a 90
      // changes nothing, while 100 or 110 wins. A new row without a sender timestamp keeps the one
      // already stored.
      auto r = db().Exec(
          tx,
          "INSERT INTO waclient_privacy_tokens (our_jid, their_jid, token, timestamp, "
          "sender_timestamp) VALUES " +
              groups +
              " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=EXCLUDED.token, "
              "timestamp=EXCLUDED.timestamp, sender_timestamp=COALESCE(EXCLUDED.sender_timestamp, "
              "waclient_privacy_tokens.sender_timestamp) "
              "WHERE EXCLUDED.timestamp >= waclient_privacy_tokens.timestamp",
          params);
      if (!r.ok()) return r.err;
    }
    return {};
  });
}

kvt::Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx& ctx,
                                                                   const wa::JID& user) {
  wa::JID u = user.ToNonAD();
  // A user may have a row under each address, and the newest one is taken. Without a mapping the
  // COALESCE falls back to the asked address, so both comparisons are the same.
  auto row = db().QueryRow(
      ctx,
      kvt::format("SELECT token, timestamp, sender_timestamp FROM waclient_privacy_tokens WHERE "
                  "our_jid=$1 AND (their_jid=$2 OR their_jid=COALESCE(%s, $2)) "
                  "ORDER BY timestamp DESC LIMIT 1",
                  counterpart(u, 3)),
      {Text(JID), Text(u.String()), Text(u.User)});
  if (!row.ok()) return row.err;
  if (!row.value) return std::optional<PrivacyToken>();
  PrivacyToken t;
  // The address asked for is reported even when the row was stored under the other one, unlike the
  // sender in GetMessageSecret.
  t.User = u;
  t.Token = row.value->bytes(0);
  t.Timestamp = TimeFromUnix(row.value->integer(1));
  // A NULL column leaves SenderTimestamp at its default, so a time that was not given stays that
  // way.
  if (!row.value->isNull(2)) t.SenderTimestamp = TimeFromUnix(row.value->integer(2));
  return std::optional<PrivacyToken>(std::move(t));
}

kvt::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx& ctx, Time cutoff) {
  // Limited to this device's tokens. The comparison is strict, so a token dated exactly at the
  // cutoff stays.
  return db().Exec(ctx, "DELETE FROM waclient_privacy_tokens WHERE our_jid=$1 AND timestamp < $2",
                   {Text(JID), Int(UnixSeconds(cutoff))});
}

// NCT salt

kvt::Error SQLStore::PutNCTSalt(const Ctx& ctx, std::string_view salt) {
  // There is one salt per device, and a later one overwrites it.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_nct_salt (our_jid, salt) VALUES ($1, $2) "
            "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
            {Text(JID), Blob(salt)})
      .err;
}

kvt::Result<std::string> SQLStore::GetNCTSalt(const Ctx& ctx) {
  auto row = db().QueryRow(ctx, "SELECT salt FROM waclient_nct_salt WHERE our_jid=$1", {Text(JID)});
  if (!row.ok()) return row.err;
  // A device without a salt gets an empty string and no error.
  if (!row.value) return std::string();
  return row.value->bytes(0);
}

kvt::Error SQLStore::DeleteNCTSalt(const Ctx& ctx) {
  return db().Exec(ctx, "DELETE FROM waclient_nct_salt WHERE our_jid=$1", {Text(JID)}).err;
}

// Buffered incoming events

kvt::Error SQLStore::PutBufferedEvent(const Ctx& ctx, const Hash32& hash,
                                      std::string_view plaintext, Time serverTime) {
  // A plain INSERT: a key clash would come back as an error and not overwrite the earlier event.
  // The server time is stored in seconds but the insert time in milliseconds.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_event_buffer (our_jid, ciphertext_hash, plaintext, "
            "server_timestamp, insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
            {Text(JID), Blob(crypto::AsBytes(hash)), Blob(plaintext),
             Int(UnixSeconds(serverTime)), Int(Owner->clock().nowMs())})
      .err;
}

kvt::Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx& ctx,
                                                                     const Hash32& hash) {
  auto row = db().QueryRow(ctx,
                           "SELECT plaintext, server_timestamp, insert_timestamp FROM "
                           "waclient_event_buffer WHERE our_jid = $1 AND ciphertext_hash = $2",
                           {Text(JID), Blob(crypto::AsBytes(hash))});
  if (!row.ok()) return row.err;
  // An empty optional means this hash has no row.
  if (!row.value) return std::optional<BufferedEvent>();
  BufferedEvent ev;
  ev.Plaintext = row.value->bytes(0);
  // The two units must match those in PutBufferedEvent: seconds here, milliseconds for the insert
  // time.
  ev.ServerTime = TimeFromUnix(row.value->integer(1));
  ev.InsertTime = TimeFromUnixMilli(row.value->integer(2));
  return std::optional<BufferedEvent>(std::move(ev));
}

// The row itself stays, so the hash is still found after its content has been dropped. It goes
// later, by age, in DeleteOldBufferedHashes.
kvt::Error SQLStore::ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& hash) {
  return db()
      .Exec(ctx,
            "UPDATE waclient_event_buffer SET plaintext = NULL WHERE our_jid = $1 AND "
            "ciphertext_hash = $2",
            {Text(JID), Blob(crypto::AsBytes(hash))})
      .err;
}

// Age counts from the insertion, not from the server's time. With the clock at 2,000,000,000 ms,
// rows inserted before 790,400,000 are deleted.
kvt::Error SQLStore::DeleteOldBufferedHashes(const Ctx& ctx) {
  // Every device's old rows go, not only this one's.
  return db()
      .Exec(ctx, "DELETE FROM waclient_event_buffer WHERE insert_timestamp < $1",
            {Int(Owner->clock().nowMs() - kBufferedEventMaxAgeMs)})
      .err;
}

// Sent messages kept for retry receipts

kvt::Error SQLStore::AddOutgoingEvent(const Ctx& ctx, const wa::JID& chat, std::string_view id,
                                      std::string_view format, std::string_view plaintext) {
  // Storing the same message again replaces its content and renews the timestamp, so its seven
  // days start over. The chat is stored as given, device part included, so a lookup must use the
  // same form.
  return db()
      .Exec(ctx,
            "INSERT INTO waclient_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, "
            "timestamp) VALUES ($1, $2, $3, $4, $5, $6) "
            "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE "
            "SET format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
            {Text(JID), Text(chat.String()), Text(id), Text(format), Blob(plaintext),
             Int(Owner->clock().nowMs())})
      .err;
}

kvt::Result<OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx& ctx, const wa::JID& chat,
                                                      const wa::JID& altChat,
                                                      std::string_view id) {
  // An empty altChat is bound as NULL, which equals nothing, so only chat can match.
  auto row = db().QueryRow(ctx,
                           "SELECT format, plaintext FROM waclient_retry_buffer WHERE our_jid=$1 "
                           "AND (chat_jid=$2 OR chat_jid=$3) AND message_id=$4",
                           {Text(JID), Text(chat.String()),
                            altChat.IsEmpty() ? Null() : Text(altChat.String()), Text(id)});
  if (!row.ok()) return row.err;
  // A missing message is an error here, while the other getters in this file return an empty
  // value.
  if (!row.value) return ErrNoRows;
  return OutgoingEvent{row.value->bytes(0), row.value->bytes(1)};
}

// Unlike the event buffer's cleanup, this one touches only this device's rows. With the clock at
// 1,000,000,000 ms it deletes those stamped before 395,200,000.
kvt::Error SQLStore::DeleteOldOutgoingEvents(const Ctx& ctx) {
  return db()
      .Exec(ctx, "DELETE FROM waclient_retry_buffer WHERE our_jid=$1 AND timestamp < $2",
            {Text(JID), Int(Owner->clock().nowMs() - kOutgoingEventMaxAgeMs)})
      .err;
}

}  // namespace wa::store::sql
