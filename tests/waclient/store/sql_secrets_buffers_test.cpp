/*
 * Tests what the store keeps about single messages and users: secrets, privacy tokens, the NCT
 * salt and the event buffers, also when written inside a decryption transaction. Each test makes
 * its own StoreFixture, whose store acts for one device; addDevice gives a second store where rows
 * of two devices must be told apart. Rows age by moving the fixture's clock. A LID and a phone
 * address count as one user once the LID map holds the pair, or when the caller passes both.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "sql_store_fixture.h"

namespace wa::store::sql {
namespace {

using namespace testing;

using std::chrono::hours;

// Gives every byte the same value, so different fills make different keys.
Hash32 bufferHashOf(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

constexpr auto kDay = hours(24);

TEST(SQLSecrets, MessageSecretsKeepTheFirstAndAreFoundUnderEitherAddress) {
  StoreFixture f;
  auto& s = *f.store;
  const JID group("120363", GroupServer);
  const JID senderPN = pnJID("905551112233", 4), senderLID = lidJID("777", 2);

  ASSERT_TRUE(s.PutMessageSecret(f.ctx, group, senderPN, "M1", "first").ok());
  ASSERT_TRUE(s.PutMessageSecret(f.ctx, group, senderPN, "M1", "second").ok());
  // Incomplete entries are skipped without an error and do not stop the batch: of these four, only
  // M4 is written.
  ASSERT_TRUE(s.PutMessageSecrets(f.ctx, {{group, senderPN, "M2", ""},
                                          {group, JID(), "M3", "no sender"},
                                          {group, senderPN, "", "no id"},
                                          {group, senderPN, "M4", "fourth"}})
                  .ok());
  EXPECT_EQ(f.column("SELECT message_id || '=' || key FROM waclient_message_secrets ORDER BY 1"),
            "M1=first,M4=fourth");

  // Asked by LID before the map knows the pair: not found, no error.
  auto missing = s.GetMessageSecret(f.ctx, group, senderLID, "M1");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value.Secret, "");
  EXPECT_TRUE(missing.value.Sender.IsEmpty());

  ASSERT_TRUE(f.c->LIDMap->PutLIDMapping(f.ctx, lidJID("777"), pnJID("905551112233")).ok());
  for (const JID& asked : {senderPN, senderLID}) {
    // The secret was stored for device 4 and is asked for with device 4 and device 2. The sender
    // comes back without a device, so the match is by user.
    auto got = s.GetMessageSecret(f.ctx, group, asked, "M1");
    ASSERT_TRUE(got.ok()) << asked.String();
    EXPECT_EQ(got.value.Secret, "first");
    EXPECT_EQ(got.value.Sender, pnJID("905551112233"));  // as stored
  }
  // A one-to-one chat is matched through its other address as well.
  ASSERT_TRUE(s.PutMessageSecret(f.ctx, senderLID, senderLID, "D1", "direct").ok());
  EXPECT_EQ(s.GetMessageSecret(f.ctx, senderPN, senderPN, "D1").value.Secret, "direct");
}

TEST(SQLSecrets, PrivacyTokensIgnoreOlderOnesAndKeepTheSenderTime) {
  StoreFixture f;
  auto& s = *f.store;
  const JID user = pnJID("905551112233", 3);
  ASSERT_TRUE(s.PutPrivacyTokens(f.ctx, {{user, "t1", TimeFromUnix(200), TimeFromUnix(150)},
                                         {pnJID("1"), "x", TimeFromUnix(50), Time{}}})
                  .ok());
  // Time 100 is before the stored 200, so the call succeeds but the row keeps t1.
  ASSERT_TRUE(s.PutPrivacyTokens(f.ctx, {{user, "old", TimeFromUnix(100), TimeFromUnix(90)}}).ok());
  auto got = s.GetPrivacyToken(f.ctx, user);
  ASSERT_TRUE(got.ok() && got.value);
  EXPECT_EQ(*got.value, (PrivacyToken{pnJID("905551112233"), "t1", TimeFromUnix(200),
                                      TimeFromUnix(150)}));

  // A put without a sender time replaces the token but leaves the known 150 in place. User 1 never
  // had one, so its row is the one NULL counted below.
  ASSERT_TRUE(s.PutPrivacyTokens(f.ctx, {{user, "t2", TimeFromUnix(300), Time{}}}).ok());
  EXPECT_EQ(s.GetPrivacyToken(f.ctx, user).value->Token, "t2");
  EXPECT_EQ(s.GetPrivacyToken(f.ctx, user).value->SenderTimestamp, TimeFromUnix(150));
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_privacy_tokens WHERE sender_timestamp IS NULL"),
            1);

  // Rows under both addresses of a user: the newer one answers for either.
  ASSERT_TRUE(f.c->LIDMap->PutLIDMapping(f.ctx, lidJID("777"), pnJID("905551112233")).ok());
  ASSERT_TRUE(s.PutPrivacyTokens(f.ctx, {{lidJID("777"), "lid", TimeFromUnix(400), Time{}}}).ok());
  EXPECT_EQ(s.GetPrivacyToken(f.ctx, user).value->Token, "lid");
  auto byLID = s.GetPrivacyToken(f.ctx, lidJID("777", 1)).value;
  EXPECT_EQ(byLID->Token, "lid");
  EXPECT_EQ(byLID->User, lidJID("777"));
  EXPECT_FALSE(s.GetPrivacyToken(f.ctx, pnJID("404")).value);

  // The rows stand at 50, 300 and 400. A cutoff of 10 is below them all; 350 removes the first
  // two, and the phone address is then answered by the LID row.
  EXPECT_EQ(s.DeleteExpiredPrivacyTokens(f.ctx, TimeFromUnix(10)).value, 0);
  EXPECT_EQ(s.DeleteExpiredPrivacyTokens(f.ctx, TimeFromUnix(350)).value, 2);
  EXPECT_EQ(s.GetPrivacyToken(f.ctx, user).value->Token, "lid");
}

// There is one salt per device, and a later put replaces it, where a message secret keeps the
// first. After the delete the store answers as it did before any put.
TEST(SQLSecrets, NCTSalt) {
  StoreFixture f;
  auto& s = *f.store;
  EXPECT_EQ(s.GetNCTSalt(f.ctx).value, "");
  ASSERT_TRUE(s.PutNCTSalt(f.ctx, "salt1").ok());
  ASSERT_TRUE(s.PutNCTSalt(f.ctx, "salt2").ok());
  EXPECT_EQ(s.GetNCTSalt(f.ctx).value, "salt2");
  ASSERT_TRUE(s.DeleteNCTSalt(f.ctx).ok());
  EXPECT_EQ(s.GetNCTSalt(f.ctx).value, "");
}

TEST(SQLBuffers, BufferedEventsAreKeptByHashAndExpireAfterTwoWeeks) {
  StoreFixture f;
  auto& s = *f.store;
  auto other = f.addDevice(pnJID("200", 2));
  const int64_t start = f.clock.nowMs();
  ASSERT_TRUE(s.PutBufferedEvent(f.ctx, bufferHashOf(1), "plain", TimeFromUnix(1'600'000'000)).ok());
  // The key is device and hash together, so the same hash from another device neither fails nor
  // replaces the first row.
  ASSERT_TRUE(other->PutBufferedEvent(f.ctx, bufferHashOf(1), "theirs", TimeFromUnix(1)).ok());
  auto got = s.GetBufferedEvent(f.ctx, bufferHashOf(1));
  ASSERT_TRUE(got.ok() && got.value);
  EXPECT_EQ(got.value->Plaintext, "plain");
  EXPECT_EQ(got.value->ServerTime, TimeFromUnix(1'600'000'000));
  EXPECT_EQ(got.value->InsertTime, TimeFromUnixMilli(start));
  EXPECT_FALSE(s.GetBufferedEvent(f.ctx, bufferHashOf(2)).value);

  // Clearing drops the text but keeps the row, so the hash still marks the event as seen and a
  // second put of it fails.
  ASSERT_TRUE(s.ClearBufferedEventPlaintext(f.ctx, bufferHashOf(1)).ok());
  got = s.GetBufferedEvent(f.ctx, bufferHashOf(1));
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->Plaintext, "");
  EXPECT_FALSE(s.PutBufferedEvent(f.ctx, bufferHashOf(1), "again", Time{}).ok());

  // Rows of 15 and 13 days: the older ones go, of every device.
  f.clock.advance(2 * kDay);
  ASSERT_TRUE(s.PutBufferedEvent(f.ctx, bufferHashOf(3), "young", Time{}).ok());
  // Hash 1 is now 15 days old for both devices and hash 3 is 13. One call on s removes the old
  // rows of both.
  f.clock.advance(13 * kDay);
  ASSERT_TRUE(s.DeleteOldBufferedHashes(f.ctx).ok());
  EXPECT_FALSE(s.GetBufferedEvent(f.ctx, bufferHashOf(1)).value);
  EXPECT_FALSE(other->GetBufferedEvent(f.ctx, bufferHashOf(1)).value);
  EXPECT_TRUE(s.GetBufferedEvent(f.ctx, bufferHashOf(3)).value);
}

TEST(SQLBuffers, OutgoingEventsAreFoundUnderEitherChatAndExpireAfterAWeek) {
  StoreFixture f;
  auto& s = *f.store;
  auto other = f.addDevice(pnJID("200", 2));
  const JID chatPN = pnJID("905551112233"), chatLID = lidJID("777");
  ASSERT_TRUE(s.AddOutgoingEvent(f.ctx, chatLID, "M1", "wa", "first").ok());
  ASSERT_TRUE(s.AddOutgoingEvent(f.ctx, chatLID, "M1", "fb", "second").ok());
  for (const auto& [chat, alt] : {std::pair{chatLID, chatPN}, std::pair{chatPN, chatLID}}) {
    auto got = s.GetOutgoingEvent(f.ctx, chat, alt, "M1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value.Format, "fb");
    EXPECT_EQ(got.value.Plaintext, "second");
  }
  // The LID map has no entry in this test, so the other address must come from the caller. A miss
  // is ErrNoRows here, while a missing message secret is no error.
  EXPECT_TRUE(is(s.GetOutgoingEvent(f.ctx, chatPN, JID(), "M1").err, ErrNoRows));
  EXPECT_TRUE(is(s.GetOutgoingEvent(f.ctx, chatLID, chatPN, "M2").err, ErrNoRows));

  ASSERT_TRUE(other->AddOutgoingEvent(f.ctx, chatLID, "M1", "wa", "theirs").ok());
  f.clock.advance(2 * kDay);
  ASSERT_TRUE(s.AddOutgoingEvent(f.ctx, chatLID, "M2", "wa", "young").ok());
  f.clock.advance(6 * kDay);  // M1 is 8 days old, M2 6
  ASSERT_TRUE(s.DeleteOldOutgoingEvents(f.ctx).ok());
  EXPECT_FALSE(s.GetOutgoingEvent(f.ctx, chatLID, chatPN, "M1").ok());
  EXPECT_TRUE(s.GetOutgoingEvent(f.ctx, chatLID, chatPN, "M2").ok());
  EXPECT_TRUE(other->GetOutgoingEvent(f.ctx, chatLID, chatPN, "M1").ok());  // per device
}

TEST(SQLBuffers, AFailingDecryptionLeavesNothingBehind) {
  StoreFixture f;
  auto& s = *f.store;
  // The calls in the body take tx, which carries the open transaction, and not f.ctx. The failure
  // comes after all three writes, so there is something to undo.
  auto run = [&](bool fail) {
    return s.DoDecryptionTxn(f.ctx, [&](const Ctx& tx) -> kvt::Error {
      if (auto err = s.PutSession(tx, "123:1", "ratchet")) return err;
      if (auto err = s.PutBufferedEvent(tx, bufferHashOf(5), "plain", Time{})) return err;
      // A nested use joins the open transaction.
      if (auto err = s.PutMessageSecrets(tx, {{pnJID("1"), pnJID("1"), "M", "k"}})) return err;
      if (fail) return kvt::Error("failed to decrypt");
      return {};
    });
  };
  EXPECT_EQ(run(true).message(), "failed to decrypt");
  EXPECT_FALSE(s.HasSession(f.ctx, "123:1").value);
  EXPECT_FALSE(s.GetBufferedEvent(f.ctx, bufferHashOf(5)).value);
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_message_secrets"), 0);

  // Hash 5 can be put again only because the rollback removed it.
  ASSERT_TRUE(run(false).ok());
  EXPECT_TRUE(s.HasSession(f.ctx, "123:1").value);
  EXPECT_TRUE(s.GetBufferedEvent(f.ctx, bufferHashOf(5)).value);
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_message_secrets"), 1);
}


// Pre-key and contact calls made inside a decryption transaction, while other callers make the
// same calls outside one, never wait on each other in opposite orders.
TEST(SQLBuffers, TransactionsAndOtherCallersTakeTheLocksInOneOrder) {
  StoreFixture f;
  auto& s = *f.store;
  constexpr int kThreads = 4, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < kThreads; t++)
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Given either the transaction's context or the plain one, the body uses pre-keys first
        // and contacts second. If one kind of caller took a store lock before the database and the
        // other after it, two threads could wait for each other for good.
        auto work = [&](const Ctx& c) -> kvt::Error {
          if (auto k = s.GenOnePreKey(c); !k.ok()) return k.err;
          if (auto n = s.PutPushName(c, pnJID(std::to_string(t).c_str()), std::to_string(i));
              !n.ok())
            return n.err;
          return s.GetContact(c, pnJID("0")).err;
        };
        // Threads 1 and 3 work inside a transaction while 0 and 2 work outside one.
        auto err = t % 2 ? s.DoDecryptionTxn(f.ctx, work) : work(f.ctx);
        if (err) failures++;
      }
    }));
  // A future from std::async waits for its thread when destroyed, so after a deadlock a plain
  // failed check would hang. Hence the time limit.
  for (auto& w : workers)
    if (w.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "store calls deadlocked\n");
      std::abort();  // the stuck threads cannot be joined
    }
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 15 rounds make 60 keys. The key id is part of the primary key, so two callers
  // given the same id could not both add a row.
  EXPECT_EQ(s.UploadedPreKeyCount(f.ctx).value, kThreads * kRounds);
}

}  // namespace
}  // namespace wa::store::sql
