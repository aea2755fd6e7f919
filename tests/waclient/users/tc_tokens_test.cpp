/*
 * Checks how trusted-contact tokens age, which chats take part, and under which JID rows and
 * sender times are kept. The rule tests and those of ensureTCToken and the notification handler
 * call the client code directly on the test thread, while the issuing test runs it on a second
 * thread and plays the server itself. Two states meet here: the stored rows, and the client's
 * in-memory sender times, which a row can seed.
 */
#include "users/tc_tokens.h"

#include "users_fixture.h"

namespace wa::users::test {
namespace {

// One week is 604800000 ms. The Unix epoch was a Thursday, so whole multiples of it fall on a
// Thursday and not on a Monday.
constexpr int64_t kWeekMs = 604800LL * 1000;

TEST_F(UsersTest, TokenBucketsKeepTheCurrentAndThreeBefore) {
  const int64_t now = clock->nowMs();
  // Integer division drops the part of the week gone by. With the fixture's clock at 1797422400000
  // the quotient is 2971, which puts the start at 1796860800000, six and a half days before now.
  const int64_t bucketStart = now / kWeekMs * kWeekMs;  // Thursday 00:00 UTC
  // The three weeks are taken from the bucket's start and not from now, so a token lasts between
  // 21 and 28 days, depending on where in its week it was stamped. Here the cutoff is
  // 1795046400000, 27.5 days before now.
  const int64_t cutoff = bucketStart - 3 * kWeekMs;
  EXPECT_EQ(tcTokenCutoffMs(now), cutoff);
  // The cutoff is inclusive: a token stamped exactly there still counts, one a second older does
  // not.
  EXPECT_FALSE(tcTokenExpired(cutoff, now));
  EXPECT_TRUE(tcTokenExpired(cutoff - 1000, now));
  EXPECT_TRUE(tcTokenExpired(0, now));
  EXPECT_EQ(std::chrono::weekday(std::chrono::sys_days(std::chrono::floor<std::chrono::days>(
                std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(bucketStart))))),
            std::chrono::Thursday);
}

TEST_F(UsersTest, WhichChatsTakePartInTokenIssuing) {
  struct Case {
    JID jid;
    bool want;
  };
  // Both address forms of a person qualify. User 8888 appears on two servers to show that the user
  // part alone does not decide.
  const Case cases[] = {
      {pn("4915550001"), true},
      {lid("8888"), true},
      {JID("1203630001", GroupServer), false},
      {pn("0"), false},
      {pn("13135550002"), false},  // a bot's phone-number user
      {JID("8888", BotServer), false},
  };
  for (const auto& c : cases) EXPECT_EQ(shouldSendTCTokenInChatAction(c.jid), c.want) << c.jid.String();
}

TEST_F(UsersTest, StorageFormIsTheLIDWhenKnownAndNeverHasADevice) {
  // Just this number gets a LID, so the three lookups take different paths: a mapped number, an
  // unmapped one, and a JID that is a LID already.
  lids->PutLIDMapping({}, lid("777"), pn("4915550001"));
  EXPECT_EQ(resolveTCTokenStorageLID({}, *cli, pn("4915550001", 3)), lid("777"));
  EXPECT_EQ(resolveTCTokenStorageLID({}, *cli, pn("4915550009", 3)), pn("4915550009"));
  EXPECT_EQ(resolveTCTokenStorageLID({}, *cli, lid("555", 2)), lid("555"));
}

TEST_F(UsersTest, SenderTimesKeepTheFirstAndRefuseExpiredOnes) {
  const int64_t now = clock->nowMs();
  // Zero is refused as a time, and the read after it shows that 0 is also the answer for an absent
  // entry.
  EXPECT_FALSE(validateAndSetTCTokenSenderTS(*cli, pn("1"), 0));
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("1")), 0);
  EXPECT_FALSE(validateAndSetTCTokenSenderTS(*cli, pn("1"), tcTokenCutoffMs(now) - 1));
  // Written through device 4, then read through device 7 and through no device: they share one
  // entry because the device is not part of the key.
  EXPECT_TRUE(validateAndSetTCTokenSenderTS(*cli, pn("1", 4), now - 1000));
  EXPECT_TRUE(validateAndSetTCTokenSenderTS(*cli, pn("1"), now)) << "a present key is accepted";
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("1", 7)), now - 1000) << "and keeps its time";
  // Unlike the validating call, this setter overwrites a present time.
  setTCTokenSenderTS(*cli, pn("1"), now);
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("1")), now);
}

TEST_F(UsersTest, SenderTimeCleanupRunsWeeklyAndDropsExpiredEntries) {
  setTCTokenSenderTS(*cli, pn("1"), clock->nowMs());  // first cleanup: nothing to drop
  setTCTokenSenderTS(*cli, pn("2"), clock->nowMs());
  // Five weeks are 35 days, while the new cutoff lies 27.5 days before the new time, so both older
  // entries are expired when the next write sets off the cleanup.
  clock->advance(std::chrono::milliseconds(5 * kWeekMs));
  setTCTokenSenderTS(*cli, pn("3"), clock->nowMs());
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("1")), 0);
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("2")), 0);
  EXPECT_NE(getTCTokenSenderTS(*cli, pn("3")), 0);
}

TEST_F(UsersTest, EnsureTokenReadsTheStoredValidToken) {
  const int64_t now = clock->nowMs();
  lids->PutLIDMapping({}, lid("777"), pn("4915550001"));
  // The row sits under the LID although the lookup uses the phone number with a device, so it is
  // found through the mapping. The two times differ to tell the token's own time from the sender
  // time.
  putToken(lid("777"), "tok-a", now - 1000, now - 2000);
  putToken(pn("4915550002"), "tok-old", tcTokenCutoffMs(now) - 1000);
  putToken(pn("4915550003"), "", now, now - 5000);

  auto a = ensureTCToken({}, *cli, pn("4915550001", 2));
  ASSERT_FALSE(a.err);
  ASSERT_TRUE(a.value);
  EXPECT_EQ(*a.value, "tok-a");
  EXPECT_EQ(getTCTokenSenderTS(*cli, lid("777")), now - 2000) << "the row seeds the sender time";

  auto old = ensureTCToken({}, *cli, pn("4915550002"));
  EXPECT_FALSE(old.err);
  EXPECT_FALSE(old.value) << "an expired token is not used";

  auto empty = ensureTCToken({}, *cli, pn("4915550003"));
  EXPECT_FALSE(empty.value);
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("4915550003")), now - 5000) << "empty token still seeds";

  EXPECT_FALSE(ensureTCToken({}, *cli, pn("4915550004")).value);

  // This user's token was found before, so an error now shows that the store is read again on a
  // later call.
  stores->failTokens = kvt::Error("disk gone");
  auto failed = ensureTCToken({}, *cli, pn("4915550001"));
  EXPECT_EQ(failed.err.message(), "failed to get privacy token: disk gone");

  // The store error is still set, yet the missing own ID is what gets reported, so that check has
  // to come ahead of the read.
  device->SetID(std::nullopt);
  EXPECT_TRUE(kvt::is(ensureTCToken({}, *cli, pn("1")).err, client::ErrNoDeviceJID));
}

TEST_F(UsersTest, IssuingSendsTheTokenQueryAndRecordsTheTime) {
  auto server = up();
  const int64_t now = clock->nowMs();
  putToken(pn("4915550001"), "theirs", now - 1000);

  auto done = async([&] { issuePrivacyTokenAndSave({}, *cli, pn("4915550001", 5), now); });
  auto req = fakes::answerPrivacyTokenIssue(*server);
  ASSERT_TRUE(req);
  ASSERT_TRUE(ready(done));
  EXPECT_EQ(attr(*req, "type"), "set");
  EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
  const Node& token = req->GetChildByTag("tokens", "token");
  ASSERT_EQ(token.Tag, "token");
  EXPECT_EQ(attr(token, "jid"), "4915550001@s.whatsapp.net");
  // The stanza carries whole seconds, here 1797422400, while the entry in memory and the stored
  // row take the time in milliseconds.
  EXPECT_EQ(attr(token, "t"), std::to_string(now / 1000));
  EXPECT_EQ(attr(token, "type"), "trusted_contact");
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("4915550001")), now);
  // A put replaces the whole row, so the new sender time must be written together with the token
  // the contact gave.
  EXPECT_EQ(stores->tokens[pn("4915550001")].SenderTimestamp, Time(std::chrono::milliseconds(now)));
  EXPECT_EQ(stores->tokens[pn("4915550001")].Token, "theirs");

  // No stored row: the time lives in memory only.
  auto second = async([&] { issuePrivacyTokenAndSave({}, *cli, pn("4915550002"), now); });
  ASSERT_TRUE(fakes::answerPrivacyTokenIssue(*server));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("4915550002")), now);
  // Indexing the map would insert the very row whose absence is checked, hence count.
  EXPECT_EQ(stores->tokens.count(pn("4915550002")), 0u);

  // A refused issue records nothing, so the next message tries again.
  auto third = async([&] { issuePrivacyTokenAndSave({}, *cli, pn("4915550003"), now); });
  auto r3 = server->expect(fakes::stanza("iq", "privacy"));
  ASSERT_TRUE(r3);
  server->send(fakes::iqError(*r3, 500, "internal-server-error"));
  ASSERT_TRUE(ready(third));
  EXPECT_EQ(getTCTokenSenderTS(*cli, pn("4915550003")), 0);
  EXPECT_EQ(log->count("Failed to issue privacy token for 4915550003@s.whatsapp.net"), 1u);
}

// Builds a notification whose tokens element is present even when the list is empty. A test for a
// missing element therefore has to build the node by hand.
Node tokenNotification(binary::Attrs attrs, Nodes tokens) {
  attrs.set("type", "privacy_token");
  return Node{"notification", std::move(attrs), Nodes{Node{"tokens", {}, std::move(tokens)}}};
}

TEST_F(UsersTest, TokenNotificationsStoreTrustedContactTokens) {
  lids->PutLIDMapping({}, lid("777"), pn("4915550001"));
  const int64_t t = clock->nowMs() / 1000;
  // One good token and three children that fail in different ways: tag, type and content. All
  // three leave a log line, so a bad child does not end the loop.
  Nodes tokens{
      Node{"token", {{"type", "trusted_contact"}, {"t", std::to_string(t)}}, binary::Bytes("tok-1")},
      Node{"other", {}, {}},
      Node{"token", {{"type", "something_else"}, {"t", "1"}}, binary::Bytes("x")},
      Node{"token", {{"type", "trusted_contact"}, {"t", "1"}}, "not bytes"},
  };
  handlePrivacyTokenNotification({}, *cli, tokenNotification({{"from", pn("4915550001", 2)}}, tokens));
  ASSERT_EQ(stores->tokens.size(), 1u);
  const auto& row = stores->tokens.at(lid("777"));
  EXPECT_EQ(row.Token, "tok-1");
  EXPECT_EQ(row.Timestamp, Time(std::chrono::seconds(t)));
  // A received token says nothing about when ours was issued, so the sender time stays zero.
  EXPECT_EQ(row.SenderTimestamp, Time{});
  EXPECT_EQ(log->count("privacy_token notification contained unexpected <other> tag"), 1u);
  EXPECT_EQ(log->count("privacy_token notification contained unexpected token type something_else"), 1u);
  EXPECT_EQ(log->count("privacy_token notification contained non-binary token"), 1u);

  // sender_lid names the owner; a token without "t" is stored with the zero time.
  handlePrivacyTokenNotification(
      {}, *cli,
      tokenNotification({{"from", pn("4915550009")}, {"sender_lid", lid("999", 3)}},
                        {Node{"token", {{"type", "trusted_contact"}}, binary::Bytes("tok-2")}}));
  EXPECT_EQ(stores->tokens.at(lid("999")).Timestamp, Time{});
  EXPECT_EQ(log->count("privacy_token notification is missing some fields"), 1u);

  // A time the clock cannot hold is refused like a missing one, not wrapped.
  for (const char* huge : {"9223372036854775807", "-9223372036854775808", "18446744073709551615"}) {
    // The first two values fit in 64 signed bits but overflow once seconds are scaled to a finer
    // unit; the third is 2^64 - 1, which would wrap to -1.
    handlePrivacyTokenNotification(
        {}, *cli,
        tokenNotification({{"from", pn("4915550009")}, {"sender_lid", lid("999", 3)}},
                          {Node{"token", {{"type", "trusted_contact"}, {"t", huge}}, binary::Bytes("tok-3")}}));
    EXPECT_EQ(stores->tokens.at(lid("999")).Token, "tok-3");
    EXPECT_EQ(stores->tokens.at(lid("999")).Timestamp, Time{}) << huge;
  }
  // One from the token without a time, three from the loop.
  EXPECT_EQ(log->count("privacy_token notification is missing some fields"), 4u);

  // Without a sender or a tokens element nothing is stored.
  handlePrivacyTokenNotification({}, *cli, tokenNotification({}, {}));
  handlePrivacyTokenNotification({}, *cli, Node{"notification", {{"from", pn("1")}}, {}});
  EXPECT_EQ(log->count("privacy_token notification didn't have a sender"), 1u);
  EXPECT_EQ(log->count("privacy_token notification didn't contain <tokens> tag"), 1u);
  // The rows are 777 and 999. The number 4915550009 got none, since sender_lid took its place.
  EXPECT_EQ(stores->tokens.size(), 2u);
}

}  // namespace
}  // namespace wa::users::test
