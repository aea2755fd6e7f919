// Weekly token buckets, the validity cut-off, and the pruning of expired stored tokens.
#include "client/tc_prune.h"

#include "prekey_fixture.h"

namespace wa::client::test {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

Time at(int64_t unixSeconds) { return Time(seconds(unixSeconds)); }

// 1 700 000 000 s lies in bucket 2810, which began on Thursday 2023-11-09 00:00 UTC.
constexpr int64_t kBucket2810 = 2810LL * 604800;

TEST(TCTokenBuckets, CutoffIsTheStartOfTheBucketThreeBefore) {
  kvt::FakeClock clock(1'700'000'000'000);
  // 1 700 000 000 / 604800 is about 2810.8, and the bucket number is the whole part.
  EXPECT_EQ(tcTokenBucket(at(1'700'000'000)), 2810);
  const int64_t cutoff = kBucket2810 - 3 * 604800;
  EXPECT_EQ(currentTCTokenCutoffTimestamp(clock), at(cutoff));
  struct Case {
    Time ts;
    bool expired;
  };
  // The cut-off itself still counts as valid, and the comparison keeps fractions of a second: one
  // microsecond earlier is already expired. A zero Time lies far before the cut-off and so reads
  // as expired.
  const Case cases[] = {{at(cutoff), false}, {at(cutoff) - std::chrono::microseconds(1), true},
                        {at(cutoff - 1), true}, {Time{}, true}, {at(1'700'000'000), false},
                        // stored times from outside, clamped at the ends a Time holds
                        {TimeFromUnix(UINT64_MAX), false}, {TimeFromUnixMilli(INT64_MIN), true}};
  for (const auto& c : cases)
    EXPECT_EQ(isTCTokenExpired(clock, c.ts), c.expired) << c.ts.time_since_epoch().count();
}

TEST(TCTokenBuckets, NewTokenOncePerBucket) {
  const int64_t wednesday = kBucket2810 + 6 * 86400 + 12 * 3600;  // 2023-11-15 12:00 UTC
  struct Case {
    int64_t nowSeconds;
    Time sender;
    bool send;
  };
  // Buckets are compared, not ages. A token sent on Wednesday noon is due again twelve hours
  // later, when the bucket changes, while one sent at the start of the bucket, six and a half days
  // before, is not. A sender time in the future gives no send.
  const Case cases[] = {
      {wednesday + 3600, at(wednesday), false},
      {kBucket2810 + 604800 - 1, at(wednesday), false},  // Thursday 23:59:59 is not yet past
      {kBucket2810 + 604800, at(wednesday), true},       // Thursday 00:00 of the next week
      {wednesday, at(kBucket2810), false},
      {wednesday, at(kBucket2810 - 1), true},
      {wednesday, Time{}, true},
      {wednesday, TimeFromUnix(UINT64_MAX), false},
      {wednesday, TimeFromUnixMilli(INT64_MIN), true},
  };
  for (const auto& c : cases) {
    kvt::FakeClock clock(c.nowSeconds * 1000);
    EXPECT_EQ(shouldSendNewTCToken(clock, c.sender), c.send) << c.nowSeconds;
  }
}

class PruneTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    paired();
    // Read once, so advancing the clock inside a test leaves this value where it was.
    cutoff = currentTCTokenCutoffTimestamp(*clock);
  }
  void put(const std::string& user, Time ts) {
    ASSERT_FALSE(device->PrivacyTokens()->PutPrivacyTokens(
        sctx, {store::PrivacyToken{JID(user, DefaultUserServer), "tok", ts, Time{}}}));
  }
  bool stored(const std::string& user) {
    auto r = device->PrivacyTokens()->GetPrivacyToken(sctx, JID(user, DefaultUserServer));
    EXPECT_FALSE(r.err);
    return r.value.has_value();
  }
  // Waits for the running flag to clear, because the stored tokens can be judged only once the
  // prune has ended. A call skipped by the daily limit leaves the flag false, and the wait ends at
  // once.
  void pruneAndWait() {
    deleteExpiredPrivacyTokens(*cli);
    ASSERT_TRUE(eventually([&] { return !cli->tcTokenDBPruneRunning; }));
  }
  Time cutoff;
};

TEST_F(PruneTest, RemovesTokensBeforeTheCutoffAtMostDaily) {
  put("1001", cutoff - seconds(1));
  put("1002", cutoff);
  pruneAndWait();
  EXPECT_FALSE(stored("1001"));
  EXPECT_TRUE(stored("1002"));
  EXPECT_TRUE(log->contains("Removed 1 expired tctokens from DB"));

  // This token is expired from the start, so its survival after 23 hours comes from the daily
  // limit and not from its age. At exactly 24 hours the next prune may run.
  put("1003", cutoff - seconds(1));
  clock->advance(hours(23));
  pruneAndWait();
  EXPECT_TRUE(stored("1003"));
  clock->advance(hours(1));
  pruneAndWait();
  EXPECT_FALSE(stored("1003"));
}

TEST_F(PruneTest, RunningPruneMakesTheNextCallSkip) {
  put("1001", cutoff - seconds(1));
  cli->tcTokenDBPruneRunning = true;
  deleteExpiredPrivacyTokens(*cli);
  // A skipped call leaves the stamp alone, so it does not use up the day's prune.
  EXPECT_EQ(cli->lastTCTokenDBPruneMs, 0);
  EXPECT_TRUE(cli->tcTokenDBPruneRunning);
  cli->tcTokenDBPruneRunning = false;
  EXPECT_TRUE(stored("1001"));
}

TEST_F(PruneTest, LoginSuccessPrunes) {
  put("1001", cutoff - seconds(1));
  keys->setCount(50);
  auto s = connectServer();
  ASSERT_FALSE(s->send(Node{"success", {}, {}}));
  Event e;
  ASSERT_TRUE(waitFor<events::Connected>(e));
  ASSERT_TRUE(eventually([&] { return !cli->tcTokenDBPruneRunning; }));
  // The exact match relies on the fake clock standing still since the prune took its stamp.
  EXPECT_EQ(cli->lastTCTokenDBPruneMs, clock->nowMs());
  EXPECT_FALSE(stored("1001"));
}

}  // namespace
}  // namespace wa::client::test
