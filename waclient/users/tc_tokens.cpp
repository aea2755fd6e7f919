/*
 * Keeps two kinds of per-contact records: the token a contact gave this account, held in the
 * device's privacy token store, and the time this client last issued its own token, held in an
 * in-memory map and copied into the stored row when there is one. Notifications fill the store,
 * ensureTCToken reads it and seeds the map from the row, and issuePrivacyTokenAndSave updates the
 * map and then the row. The map and its last cleanup time are read and written under
 * tcTokenSenderTSLock. Stored tokens and recorded times are judged by the same bucket cutoff.
 */
#include "users/tc_tokens.h"

#include <chrono>

#include "binary/attrs.h"
#include "client/tc_prune.h"
#include "util/format.h"

namespace wa::users {

using kvt::Context;
using kvt::Error;

namespace {

// The least time between two sweeps of the in-memory sender times, so that not every write walks
// the whole map.
constexpr int64_t kCleanupIntervalMs = 7LL * 24 * 3600 * 1000;

int64_t toMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}


// Reading a token starts the daily prune of expired stored tokens when it is due.
void pruneExpiredTokens(Client& cli) { client::deleteExpiredPrivacyTokens(cli); }

// Called with tcTokenSenderTSLock held.
void unlockedCleanupTCTokenSenderTSMap(Client& cli, int64_t nowMs) {
  if (nowMs - cli.lastTCTokenSenderTSCleanupMs < kCleanupIntervalMs) return;
  // Set before the sweep and under the same lock, so the next writer sees the new time and returns
  // at once.
  cli.lastTCTokenSenderTSCleanupMs = nowMs;
  int64_t cutoff = tcTokenCutoffMs(nowMs);
  for (auto it = cli.tcTokenSenderTS.begin(); it != cli.tcTokenSenderTS.end();) {
    // erase returns the next iterator; incrementing the erased one would be invalid.
    if (it->second < cutoff) it = cli.tcTokenSenderTS.erase(it);
    else ++it;
  }
}

}  // namespace

int64_t tcTokenCutoffMs(int64_t nowMs) {
  // Example: nowMs 1700000000000 is second 1700000000, bucket 2810. Three buckets back is 2807,
  // which starts at second 1697673600, so the cutoff is 1697673600000. The cutoff moves only when
  // a new bucket begins, so a time stays valid for 28 days if it fell at the start of its bucket
  // and for just over 21 if it fell at the end.
  int64_t bucket = (nowMs / 1000) / kTCTokenBucketSeconds;
  return (bucket - (kTCTokenBucketCount - 1)) * kTCTokenBucketSeconds * 1000;
}

bool tcTokenExpired(int64_t tsMs, int64_t nowMs) {
  // A time equal to the cutoff is still valid. Zero needs its own test because the cutoff is zero
  // or negative while the clock is within the first four buckets after the epoch.
  return tsMs == 0 || tsMs < tcTokenCutoffMs(nowMs);
}

bool shouldSendTCTokenInChatAction(const JID& jid) {
  return (jid.Server == DefaultUserServer || jid.Server == HiddenUserServer) && jid.User != "0" &&
         !jid.IsBot();
}

JID resolveTCTokenStorageLID(const Context& ctx, Client& cli, const JID& jid) {
  JID nonAD = jid.ToNonAD();
  // Only phone-number JIDs have a LID to look up; a LID or any other server is its own key.
  if (nonAD.Server != DefaultUserServer) return nonAD;
  auto dev = cli.store();
  auto lids = dev ? dev->LIDs() : nullptr;
  if (!lids) return nonAD;
  auto lid = lids->GetLIDForPN(storeCtx(ctx, cli), nonAD);
  // A failed lookup is not passed on: the caller still gets a usable key, the phone-number JID.
  if (lid.err) {
    cli.log()->debugf("Failed to resolve LID for tctoken JID %s: %v", nonAD.String(), lid.err);
    return nonAD;
  }
  if (lid.value.IsEmpty()) return nonAD;
  return lid.value.ToNonAD();
}

int64_t getTCTokenSenderTS(Client& cli, const JID& jid) {
  std::lock_guard lk(cli.tcTokenSenderTSLock);
  // No LID is resolved here, so the caller must pass the JID the time was recorded under. The
  // result may be older than the cutoff, because old entries stay until the next sweep.
  auto it = cli.tcTokenSenderTS.find(jid.ToNonAD());
  return it == cli.tcTokenSenderTS.end() ? 0 : it->second;
}

bool validateAndSetTCTokenSenderTS(Client& cli, const JID& jid, int64_t tsMs) {
  int64_t now = cli.clock().nowMs();
  std::lock_guard lk(cli.tcTokenSenderTSLock);
  JID key = jid.ToNonAD();
  // Tested before the expiry check, so an existing entry wins over tsMs even when tsMs is newer.
  // To replace an entry, use setTCTokenSenderTS.
  if (cli.tcTokenSenderTS.count(key)) return true;
  if (tcTokenExpired(tsMs, now)) return false;
  cli.tcTokenSenderTS[key] = tsMs;
  unlockedCleanupTCTokenSenderTSMap(cli, now);
  return true;
}

void setTCTokenSenderTS(Client& cli, const JID& jid, int64_t tsMs) {
  int64_t now = cli.clock().nowMs();
  std::lock_guard lk(cli.tcTokenSenderTSLock);
  // Overwrites without any check, since the caller has just issued a token at this time.
  cli.tcTokenSenderTS[jid.ToNonAD()] = tsMs;
  unlockedCleanupTCTokenSenderTSMap(cli, now);
}

kvt::Result<std::optional<std::string>> ensureTCToken(const Context& ctx, Client& cli,
                                                       const JID& jid) {
  auto dev = cli.store();
  if (!dev || !dev->ID()) return Error(client::ErrNoDeviceJID);
  pruneExpiredTokens(cli);
  JID key = resolveTCTokenStorageLID(ctx, cli, jid);
  auto tokens = dev->PrivacyTokens();
  if (!tokens) return std::optional<std::string>();
  auto row = tokens->GetPrivacyToken(storeCtx(ctx, cli), key);
  if (row.err) return kvt::errorf("failed to get privacy token: %w", row.err);
  if (!row.value) return std::optional<std::string>();
  // Seeds the map from the stored row, for instance after a restart. The result is ignored:
  // whether our own token is recent has no bearing on whether the contact's token can be used.
  validateAndSetTCTokenSenderTS(cli, key, toMs(row.value->SenderTimestamp));
  // Timestamp belongs to the contact's token, SenderTimestamp above to the one we issued; only the
  // former decides here.
  if (!row.value->Token.empty() && !tcTokenExpired(toMs(row.value->Timestamp), cli.clock().nowMs()))
    return std::optional<std::string>(row.value->Token);
  return std::optional<std::string>();
}

kvt::Result<NodePtr> issuePrivacyToken(const Context& ctx, Client& cli, const JID& jid,
                                       int64_t tsMs) {
  client::InfoQuery q;
  q.Namespace = "privacy";
  q.Type = "set";
  q.To = ServerRootJID();
  // The server takes whole seconds, so tsMs 1700000000999 is sent as 1700000000.
  q.Content = binary::Nodes{binary::Node{
      "tokens",
      {},
      binary::Nodes{binary::Node{"token",
                                 {{"jid", jid.ToNonAD()},
                                  {"t", std::to_string(tsMs / 1000)},
                                  {"type", std::string(kTCTokenType)}},
                                 {}}}}};
  return cli.sendIQ(ctx, std::move(q));
}

void issuePrivacyTokenAndSave(const Context& bg, Client& cli, const JID& jid, int64_t tsMs) {
  JID key = jid.ToNonAD();
  auto answer = issuePrivacyToken(bg, cli, key, tsMs);
  if (answer.err) {
    cli.log()->errorf("Failed to issue privacy token for %s: %v", key.String(), answer.err);
    return;
  }
  // Recorded only after the request succeeded, so a failed issue leaves the earlier time in place.
  setTCTokenSenderTS(cli, key, tsMs);
  auto dev = cli.store();
  auto tokens = dev ? dev->PrivacyTokens() : nullptr;
  if (!tokens) return;
  auto row = tokens->GetPrivacyToken(storeCtx(bg, cli), key);
  if (row.err) {
    cli.log()->errorf("Failed to load tctoken while persisting sender timestamp for %s: %v", key.String(),
                      row.err);
    return;
  }
  if (!row.value || row.value->Token.empty()) return;  // the time lives in memory only
  // The whole row is copied and written back with one field changed, which keeps the contact's
  // token and its own timestamp.
  store::PrivacyToken updated = *row.value;
  updated.SenderTimestamp = TimeFromUnixMilli(tsMs);
  if (Error err = tokens->PutPrivacyTokens(storeCtx(bg, cli), {updated}))
    cli.log()->errorf("Failed to persist privacy token sender timestamp for %s: %v", key.String(), err);
}

void handlePrivacyTokenNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  auto dev = cli.store();
  if (!dev || store::GetJID(dev.get()).IsEmpty()) {
    cli.log()->debugf("Ignoring privacy token notification, session was deleted");
    return;
  }
  auto [tokens, found] = node.GetOptionalChildByTag("tokens");
  if (!found) {
    cli.log()->warnf("privacy_token notification didn't contain <tokens> tag");
    return;
  }
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  auto senderLID = ag.OptionalJID("sender_lid");
  // Checked after both reads, because the getter collects errors: a missing sender or a malformed
  // one ends up here.
  if (!ag.OK()) {
    cli.log()->warnf("privacy_token notification didn't have a sender (%v)", ag.Error());
    return;
  }
  // A LID in the notification saves the store lookup and gives the key that ensureTCToken arrives
  // at once the mapping is known.
  JID owner = senderLID ? senderLID->ToNonAD() : resolveTCTokenStorageLID(ctx, cli, from.ToNonAD());
  auto store = dev->PrivacyTokens();
  for (const auto& child : tokens.GetChildren()) {
    // A bad child is logged and skipped, so the other tokens in the notification are still stored.
    if (child.Tag != "token") {
      cli.log()->warnf("privacy_token notification contained unexpected <%s> tag", child.Tag);
      continue;
    }
    auto cag = child.AttrGetter();
    std::string type = cag.OptionalString("type");
    if (type != kTCTokenType) {
      cli.log()->warnf("privacy_token notification contained unexpected token type %s", type);
      continue;
    }
    const auto* bytes = child.Content.bytes();
    if (!bytes) {
      cli.log()->warnf("privacy_token notification contained non-binary token");
      continue;
    }
    auto t = cag.UnixTime("t");
    // A missing time is only logged; the token is stored all the same, with Timestamp left at its
    // default.
    if (!cag.OK()) cli.log()->warnf("privacy_token notification is missing some fields: %v", cag.Error());
    store::PrivacyToken tok;
    tok.User = owner;
    tok.Token = bytes->str();
    if (t) tok.Timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
    if (!store) continue;
    if (Error err = store->PutPrivacyTokens(store::Ctx(ctx.token(), cli.log()), {tok}))
      cli.log()->errorf("Failed to save privacy token from %s: %v", owner.String(), err);
    else
      cli.log()->debugf("Received privacy token from %s (ts: %v)", owner.String(), t ? (toMs(tok.Timestamp) / 1000) : 0);
  }
}

}  // namespace wa::users
