// Weekly validity buckets of trusted-contact tokens and the pruning of expired stored tokens.
#pragma once

#include <cstdint>

#include "types/records.h"
#include "util/clock.h"

namespace wa::client {

class Client;

inline constexpr int64_t kTCTokenBucketSeconds = 7 * 24 * 3600;
inline constexpr int64_t kTCTokenValidBuckets = 4;  // the current one and the three before
inline constexpr int64_t kTCTokenPruneIntervalMs = 24 * 3600 * 1000;

// Buckets count whole weeks from the Unix epoch.
int64_t tcTokenBucket(Time t);
// The oldest time at which a token is still valid: the start of the bucket three before now's.
Time currentTCTokenCutoffTimestamp(kvt::Clock& clock);
// The zero time is always expired.
bool isTCTokenExpired(kvt::Clock& clock, Time ts);
// Once per bucket: true for the zero time and for a time in an earlier bucket.
bool shouldSendNewTCToken(kvt::Clock& clock, Time senderTS);

// Starts a prune of the stored tokens older than the cut-off when none ran in the last 24 hours
// and none is running; never waits for it.
void deleteExpiredPrivacyTokens(Client& cli);

}  // namespace wa::client
