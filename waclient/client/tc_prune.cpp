/*
 * Sorts token times into week-long buckets and compares bucket numbers or bucket starts, so
 * validity changes at week boundaries and not at a token's exact age. The prune uses the same
 * cut-off and runs as a background task, with a running flag and a last-run time on the Client to
 * keep runs apart.
 */
#include "client/tc_prune.h"

#include "client/core.h"

namespace wa::client {

int64_t tcTokenBucket(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() /
         kTCTokenBucketSeconds;
}

Time currentTCTokenCutoffTimestamp(kvt::Clock& clock) {
  int64_t bucket = tcTokenBucket(TimeFromUnixMilli(clock.nowMs()));
  // On day 30 the bucket is 4, so the cut-off is the start of bucket 1, day 7. A token therefore
  // lasts between three and four weeks.
  return TimeFromUnix((bucket - (kTCTokenValidBuckets - 1)) * kTCTokenBucketSeconds);
}

bool isTCTokenExpired(kvt::Clock& clock, Time ts) {
  if (ts == Time{}) return true;
  return ts < currentTCTokenCutoffTimestamp(clock);
}

bool shouldSendNewTCToken(kvt::Clock& clock, Time senderTS) {
  if (senderTS == Time{}) return true;
  return tcTokenBucket(senderTS) < tcTokenBucket(TimeFromUnixMilli(clock.nowMs()));
}

void deleteExpiredPrivacyTokens(Client& cli) {
  // The exchange claims the run in one step, so two callers cannot both pass. Each path from here
  // on must clear the flag, or pruning stops for good.
  if (cli.tcTokenDBPruneRunning.exchange(true)) return;
  const int64_t now = cli.clock().nowMs();
  const int64_t last = cli.lastTCTokenDBPruneMs.load();
  // Zero means no prune has been started yet.
  if (last != 0 && now - last < kTCTokenPruneIntervalMs) {
    cli.tcTokenDBPruneRunning = false;
    return;
  }
  cli.lastTCTokenDBPruneMs = now;
  auto device = cli.store();
  auto log = cli.log();
  auto tokens = device ? device->PrivacyTokens() : nullptr;
  Time cutoff = currentTCTokenCutoffTimestamp(cli.clock());
  // The task keeps this raw pointer, so the Client must outlive it.
  Client* self = &cli;
  bool started = cli.spawn("tctoken prune", [self, tokens, log, cutoff](const kvt::Context& bg) {
    if (tokens) {
      auto removed = tokens->DeleteExpiredPrivacyTokens(store::Ctx(bg.token(), log), cutoff);
      if (removed.err) log->warnf("Failed to remove expired tctokens from DB: %v", removed.err);
      else if (removed.value > 0) log->debugf("Removed %d expired tctokens from DB", removed.value);
    }
    self->tcTokenDBPruneRunning = false;
  });
  // The task clears the flag itself when it ends; if it did not start, that falls to this line.
  if (!started) cli.tcTokenDBPruneRunning = false;
}

}  // namespace wa::client
