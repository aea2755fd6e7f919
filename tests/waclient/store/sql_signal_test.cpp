/*
 * Drives one device's view of the SQL store, covering identities, sessions, sender keys, pre-keys
 * and the move from phone number to LID, against a real database in a temporary folder. Each test
 * builds its own StoreFixture, so no rows carry over between tests. Data goes in through the
 * store's methods, or through raw SQL where they could not produce the wanted state, and is
 * checked through the store and by direct queries. Several tests add a second device to the same
 * database to show that a call on one leaves the other's rows alone. Fixture queries see the rows
 * of all devices unless they filter on our_jid.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "sql_store_fixture.h"

namespace wa::store::sql {
namespace {

using namespace testing;

// Repeats one byte through the whole key, so two keys are equal exactly when their fill values
// are.
crypto::Key32 key(uint8_t fill) {
  crypto::Key32 k;
  k.fill(fill);
  return k;
}

TEST(SQLSignal, IdentitiesAreTrustedOnFirstUseThenByEqualKey) {
  StoreFixture f;
  auto& s = *f.store;
  EXPECT_TRUE(s.IsTrustedIdentity(f.ctx, "123:1", key(1)).value);
  ASSERT_TRUE(s.PutIdentity(f.ctx, "123:1", key(1)).ok());
  // "123:10" begins with "123:1" but is a separate address. Its key(2) must not count for "123:1",
  // whose stored key is still key(1), so the next check expects a refusal.
  ASSERT_TRUE(s.PutIdentity(f.ctx, "123:10", key(2)).ok());
  EXPECT_FALSE(s.IsTrustedIdentity(f.ctx, "123:1", key(2)).value);
  EXPECT_TRUE(s.IsTrustedIdentity(f.ctx, "123:1", key(1)).value);
  ASSERT_TRUE(s.PutIdentity(f.ctx, "123:1", key(2)).ok());  // replaced
  EXPECT_TRUE(s.IsTrustedIdentity(f.ctx, "123:1", key(2)).value);

  // Another device of the same database keeps its own identities.
  auto other = f.addDevice(pnJID("200", 2));
  // No device stored key(9). The answer is true because this device has no row for "123:1"; had
  // the lookup found the first device's key(2), it would be false.
  EXPECT_TRUE(other->IsTrustedIdentity(f.ctx, "123:1", key(9)).value);

  ASSERT_TRUE(s.DeleteIdentity(f.ctx, "123:1").ok());
  // The query has no device filter, so it also shows that the other device's trust check recorded
  // nothing: asking about an unknown identity does not store it.
  EXPECT_EQ(f.column("SELECT their_id FROM waclient_identity_keys"), "123:10");

  // A stored key of the wrong length is not an answer.
  ASSERT_TRUE(f.db->ExecScript(f.ctx, "PRAGMA ignore_check_constraints=ON").ok());
  ASSERT_TRUE(f.db->Exec(f.ctx,
                         "INSERT INTO waclient_identity_keys VALUES ($1, '7:0', x'0102')",
                         {Text(s.JID)})
                  .ok());
  auto bad = s.IsTrustedIdentity(f.ctx, "7:0", key(1));
  EXPECT_TRUE(is(bad.err, ErrIllegalByteLength));
  // The value is false beside the error, so a caller that looks at the value alone still sees an
  // untrusted identity.
  EXPECT_FALSE(bad.value);
}

// Deleting all devices of a user matches the user and the colon exactly: a LIKE pattern would
// take the '_' of a LID or hosted user as any character.
TEST(SQLSignal, DeletingAllDevicesOfAUserMatchesTheExactPrefix) {
  // The field left holds the surviving addresses in the form column() returns: sorted by byte and
  // joined by a comma without a space. For "456_1", a pattern '456_1:%' would also delete
  // "456a1:0"; for "1%", it would take "10:0" and "1:0" too.
  struct Case {
    const char* user;
    std::vector<std::string> stored;
    std::string left;
  } cases[] = {
      {"123", {"123:0", "123:5", "1234:0", "12:3"}, "1234:0,12:3"},
      {"456_1", {"456_1:0", "456_1:12", "456a1:0", "456_10:0", "4561:0"}, "4561:0,456_10:0,456a1:0"},
      {"1%", {"1%:0", "10:0", "1:0"}, "10:0,1:0"},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps the rows of one user out of the next case's expected
    // list.
    StoreFixture f;
    auto other = f.addDevice(pnJID("200", 2));
    for (const auto& a : c.stored) {
      ASSERT_TRUE(f.store->PutSession(f.ctx, a, "rec").ok());
      ASSERT_TRUE(f.store->PutIdentity(f.ctx, a, key(1)).ok());
      // The second device gets the same addresses, so a delete that forgot to filter by device
      // would lower the count checked at the end of the loop.
      ASSERT_TRUE(other->PutSession(f.ctx, a, "rec").ok());
    }
    ASSERT_TRUE(f.store->DeleteAllSessions(f.ctx, c.user).ok());
    ASSERT_TRUE(f.store->DeleteAllIdentities(f.ctx, c.user).ok());
    Params mine{Text(f.store->JID)};
    EXPECT_EQ(f.column("SELECT their_id FROM waclient_sessions WHERE our_jid=$1 ORDER BY 1", mine),
              c.left)
        << c.user;
    EXPECT_EQ(
        f.column("SELECT their_id FROM waclient_identity_keys WHERE our_jid=$1 ORDER BY 1", mine),
        c.left)
        << c.user;
    EXPECT_EQ(f.count("SELECT count(*) FROM waclient_sessions WHERE our_jid<>$1", mine),
              static_cast<int64_t>(c.stored.size()));
  }
}

TEST(SQLSignal, SessionsKeepTheRecordBytes) {
  StoreFixture f;
  auto& s = *f.store;
  // The explicit length, 3 + 7 + 1 = 11, is needed because the record starts with a zero byte.
  // Built from the literal alone, the string would be empty and look just like a missing session.
  const std::string record("\x00\x01\xffsession\x00", 11);
  // A missing session reads as an empty record without a value to tell it apart, so HasSession is
  // the call that answers whether one exists.
  EXPECT_EQ(s.GetSession(f.ctx, "111:1").value, "");
  EXPECT_FALSE(s.HasSession(f.ctx, "111:1").value);
  ASSERT_TRUE(s.PutSession(f.ctx, "111:1", record).ok());
  EXPECT_EQ(s.GetSession(f.ctx, "111:1").value, record);
  EXPECT_TRUE(s.HasSession(f.ctx, "111:1").value);

  auto many = s.GetManySessions(f.ctx, {"111:1", "222:2"});
  ASSERT_TRUE(many.ok());
  // An address without a session still gets an entry in the map, with an empty record, so callers
  // can look up each address they asked for.
  EXPECT_EQ(many.value, (std::map<std::string, std::string>{{"111:1", record}, {"222:2", ""}}));
  EXPECT_TRUE(s.GetManySessions(f.ctx, {}).value.empty());

  // One batch both replaces the record of "111:1" and adds "333:3".
  ASSERT_TRUE(s.PutManySessions(f.ctx, {{"111:1", "new"}, {"333:3", "three"}}).ok());
  EXPECT_EQ(s.GetSession(f.ctx, "111:1").value, "new");
  EXPECT_EQ(s.GetSession(f.ctx, "333:3").value, "three");
  ASSERT_TRUE(s.DeleteSession(f.ctx, "111:1").ok());
  EXPECT_FALSE(s.HasSession(f.ctx, "111:1").value);

  // A failing entry takes the whole batch back.
  ASSERT_TRUE(f.db->ExecScript(f.ctx,
                               "CREATE TRIGGER no_bad BEFORE INSERT ON waclient_sessions WHEN "
                               "NEW.their_id = 'bad:0' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // The trigger refuses "bad:0" alone, so the other two entries would be accepted by themselves.
  // SQLite's ABORT undoes just the failing statement; rows written by earlier statements disappear
  // only if the whole transaction is rolled back.
  EXPECT_FALSE(s.PutManySessions(f.ctx, {{"444:4", "x"}, {"bad:0", "x"}, {"555:5", "x"}}).ok());
  EXPECT_EQ(f.column("SELECT their_id FROM waclient_sessions ORDER BY 1"), "333:3");

  ASSERT_TRUE(s.PutSenderKey(f.ctx, "g1@g.us", "111:1", "sk1").ok());
  ASSERT_TRUE(s.PutSenderKey(f.ctx, "g1@g.us", "111:1", "sk2").ok());
  EXPECT_EQ(s.GetSenderKey(f.ctx, "g1@g.us", "111:1").value, "sk2");
  EXPECT_EQ(s.GetSenderKey(f.ctx, "g2@g.us", "111:1").value, "");
}

TEST(SQLSignal, MigrationMovesEveryTableToTheLIDOnce) {
  StoreFixture f;
  auto& s = *f.store;
  auto other = f.addDevice(pnJID("200", 2));
  ASSERT_TRUE(s.PutSession(f.ctx, "123:5", "pn-session").ok());
  ASSERT_TRUE(s.PutSession(f.ctx, "123:0", "pn-zero").ok());
  // The target address is already taken before the migration. "123:5" becomes "456_1:5", and the
  // moved record must win over this old one.
  ASSERT_TRUE(s.PutSession(f.ctx, "456_1:5", "old-lid-session").ok());
  // "1234:0" shares the digits of user 123 but not the colon after them, so it has to stay.
  ASSERT_TRUE(s.PutSession(f.ctx, "1234:0", "lookalike").ok());
  ASSERT_TRUE(s.PutIdentity(f.ctx, "123:5", key(7)).ok());
  ASSERT_TRUE(s.PutSenderKey(f.ctx, "g@g.us", "123:5", "sk").ok());
  ASSERT_TRUE(other->PutSession(f.ctx, "123:5", "other-device").ok());

  // Both JIDs name device 5, yet "123:0" moves too: the migration works on the user, and each row
  // keeps its own device number. The new prefix is "456_1" because a LID user's signal address
  // carries agent 1.
  ASSERT_TRUE(s.MigratePNToLID(f.ctx, pnJID("123", 5), lidJID("456", 5)).ok());
  Params mine{Text(s.JID)};
  EXPECT_EQ(f.column("SELECT their_id || '=' || session FROM waclient_sessions WHERE our_jid=$1 "
                     "ORDER BY 1",
                     mine),
            "1234:0=lookalike,456_1:0=pn-zero,456_1:5=pn-session");
  EXPECT_EQ(f.column("SELECT their_id FROM waclient_identity_keys"), "456_1:5");
  EXPECT_EQ(f.column("SELECT chat_id || '/' || sender_id FROM waclient_sender_keys"),
            "g@g.us/456_1:5");
  EXPECT_EQ(other->GetSession(f.ctx, "123:5").value, "other-device");
  // The session that replaced an existing row is counted as migrated, which makes 2 with "123:0".
  EXPECT_EQ(f.log->count("Migrated 2 sessions, 1 identity keys and 1 sender keys from 123 to 456_1"),
            1u);

  // Once per user: a later session under the phone number stays where it is.
  ASSERT_TRUE(s.PutSession(f.ctx, "123:7", "late").ok());
  // Read after the late session is stored, so the comparison covers the second migration alone. An
  // unchanged counter means the repeat was settled without a database statement, although the
  // device is now 7 instead of 5.
  uint64_t before = f.statements();
  ASSERT_TRUE(s.MigratePNToLID(f.ctx, pnJID("123", 7), lidJID("456", 7)).ok());
  EXPECT_EQ(f.statements(), before);
  EXPECT_TRUE(s.HasSession(f.ctx, "123:7").value);
}

// The six statements search the indexes: moving a user's rows takes the same steps whatever the
// number of other users, and moves exactly that user's rows, none of a neighbour that sorts
// next to its prefix.
TEST(SQLSignal, MigrationSearchesTheIndexes) {
  // The step count leaves through a reference because gtest's ASSERT macros need a function that
  // returns void.
  auto migrate = [](int others, uint64_t& steps) {
    StoreFixture f;
    auto& s = *f.store;
    // With 120 others the users are 100 to 219, with 900 they are 100 to 999. Both ranges hold 200
    // to 209, so the same expected lists fit both runs.
    for (int u = 100; u < 100 + others; ++u) {
      std::string addr = std::to_string(u) + ":1";
      ASSERT_TRUE(s.PutSession(f.ctx, addr, "s").ok());
      ASSERT_TRUE(s.PutIdentity(f.ctx, addr, key(3)).ok());
      // For user 200 the group is g4, since 200 % 7 = 4; the sender key check below relies on it.
      ASSERT_TRUE(s.PutSenderKey(f.ctx, "g" + std::to_string(u % 7) + "@g.us", addr, "k").ok());
    }
    // These sort right around the prefix "200:". The digits '0' and '9' come before ':' and ';' is
    // the byte directly after it, so a range with a wrong bound would pick up one of them.
    for (const char* near : {"2000:1", "200;1", "2009", "20:1"}) ASSERT_TRUE(s.PutSession(f.ctx, near, "n").ok());
    // Taken after all inserts, so the difference holds the work of the migration alone.
    const uint64_t before = f.db->VMSteps();
    ASSERT_TRUE(s.MigratePNToLID(f.ctx, pnJID("200", 1), lidJID("77", 1)).ok());
    steps = f.db->VMSteps() - before;
    EXPECT_EQ(f.log->count("Migrated 1 sessions, 1 identity keys and 1 sender keys from 200 to 77_1"), 1u);
    EXPECT_EQ(f.column("SELECT their_id FROM waclient_sessions WHERE their_id LIKE '20%' ORDER BY 1"),
              "2000:1,2009,200;1,201:1,202:1,203:1,204:1,205:1,206:1,207:1,208:1,209:1,20:1");
    EXPECT_EQ(f.column("SELECT their_id FROM waclient_sessions WHERE their_id = '77_1:1'"), "77_1:1");
    EXPECT_EQ(f.column("SELECT chat_id || '/' || sender_id FROM waclient_sender_keys WHERE sender_id = '77_1:1'"),
              "g4@g.us/77_1:1");
    EXPECT_EQ(f.column("SELECT their_id FROM waclient_identity_keys WHERE their_id = '77_1:1'"), "77_1:1");
  };
  uint64_t few = 0, many = 0;
  migrate(120, few);
  migrate(900, many);
  // The counts must be equal, not just close: a scan of even one table would cost more steps with
  // 900 users than with 120.
  EXPECT_EQ(many, few);
}

TEST(SQLSignal, MigrationRewritesOnlyThePrefix) {
  StoreFixture f;
  auto& s = *f.store;
  // The device number equals the user. Replacing each "5" in the address would give "77_1:77_1";
  // only the part before the colon may change.
  ASSERT_TRUE(s.PutSession(f.ctx, "5:5", "rec").ok());
  ASSERT_TRUE(s.MigratePNToLID(f.ctx, pnJID("5"), lidJID("77")).ok());
  EXPECT_EQ(f.column("SELECT their_id FROM waclient_sessions"), "77_1:5");

  // A user with nothing stored is a success, reported at debug level and not as a migration.
  ASSERT_TRUE(s.MigratePNToLID(f.ctx, pnJID("6"), lidJID("88")).ok());
  kvt::LogLevel debug = kvt::LogLevel::Debug;
  EXPECT_EQ(f.log->count("No sessions or sender keys found to migrate from 6 to 88_1", &debug), 1u);
}

TEST(SQLSignal, PreKeysAreHandedOutUpwardUntilUploaded) {
  StoreFixture f;
  auto& s = *f.store;
  auto first = s.GetOrGenPreKeys(f.ctx, 30);
  ASSERT_TRUE(first.ok()) << first.err.message();
  ASSERT_EQ(first.value.size(), 30u);
  EXPECT_EQ(first.value.front().KeyID, 1u);

  // The 30 keys from the first call are not uploaded yet, so they come back first and just 20 new
  // ones are made. Asking again for 50 then returns the same keys.
  auto fifty = s.GetOrGenPreKeys(f.ctx, 50);
  ASSERT_TRUE(fifty.ok());
  ASSERT_EQ(fifty.value.size(), 50u);
  for (size_t i = 0; i < 50; i++) EXPECT_EQ(fifty.value[i].KeyID, i + 1);
  EXPECT_TRUE(std::equal(first.value.begin(), first.value.end(), fifty.value.begin()));
  EXPECT_EQ(s.GetOrGenPreKeys(f.ctx, 50).value, fifty.value);

  // Loaded keys carry the public key derived from the stored private one.
  auto loaded = s.GetPreKey(f.ctx, 42);
  ASSERT_TRUE(loaded.ok() && loaded.value);
  // Ids start at 1 and positions at 0, so id 42 sits at index 41.
  EXPECT_EQ(*loaded.value, fifty.value[41]);
  EXPECT_FALSE(s.GetPreKey(f.ctx, 999).value);

  // Marks the ids up to and including 50, which leaves no key waiting, so the next request has to
  // make 51.
  ASSERT_TRUE(s.MarkPreKeysAsUploaded(f.ctx, 50).ok());
  EXPECT_EQ(s.UploadedPreKeyCount(f.ctx).value, 50);
  EXPECT_EQ(s.GetOrGenPreKeys(f.ctx, 1).value.at(0).KeyID, 51u);

  // The largest id freed is taken again; the single key counts as uploaded at once.
  ASSERT_TRUE(s.RemovePreKey(f.ctx, 51).ok());
  // With 51 removed the highest stored id is 50, and the next one is again 51. The uploaded count
  // becomes 50 + 1 = 51 without a call to MarkPreKeysAsUploaded.
  auto one = s.GenOnePreKey(f.ctx);
  ASSERT_TRUE(one.ok() && one.value);
  EXPECT_EQ(one.value->KeyID, 51u);
  EXPECT_EQ(s.UploadedPreKeyCount(f.ctx).value, 51);
}

TEST(SQLSignal, PreKeyIdsEndAtTheTablesRange) {
  StoreFixture f;
  auto& s = *f.store;
  ASSERT_TRUE(f.db->Exec(f.ctx,
                         "INSERT INTO waclient_pre_keys (jid, key_id, key, uploaded) VALUES "
                         "($1, 16777214, $2, true)",
                         {Text(s.JID), Blob(std::string(32, 'p'))})
                  .ok());
  // The row above is marked uploaded, so it is not handed out but still sets the starting point.
  // The first new id is 16777214 + 1 = 16777215, which fits; the second, 16777216, is refused.
  auto two = s.GetOrGenPreKeys(f.ctx, 2);
  EXPECT_EQ(two.err.message().rfind("failed to generate prekey: ", 0), 0u) << two.err.message();
  ASSERT_EQ(two.value.size(), 1u);  // the one made before the refusal stays
  EXPECT_EQ(two.value[0].KeyID, 16777215u);
  EXPECT_TRUE(s.GetPreKey(f.ctx, 16777215).value);
  EXPECT_FALSE(s.GenOnePreKey(f.ctx).ok());
  // The inserted row and 16777215 are the two; neither refused attempt left a row behind.
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_pre_keys"), 2);
}

TEST(SQLSignal, ConcurrentCallersNeverShareAnId) {
  StoreFixture f;
  auto& s = *f.store;
  constexpr int kThreads = 4, kEach = 25;
  // Sized before the threads start and indexed by thread number, so each thread appends to its own
  // vector and no lock is needed.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::atomic<int> failures{0};
  {
    // The inner scope matters: std::jthread joins in its destructor, so all threads have finished
    // before the results are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          auto k = s.GenOnePreKey(f.ctx);
          if (!k.ok() || !k.value) {
            failures++;
            continue;
          }
          got[t].push_back(k.value->KeyID);
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<uint32_t> ids;
  for (const auto& g : got) ids.insert(g.begin(), g.end());
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  // 100 distinct ids with 100 as the highest means, counting from 1, that no id was skipped
  // either.
  EXPECT_EQ(*ids.rbegin(), uint32_t{kThreads * kEach});
}

}  // namespace
}  // namespace wa::store::sql
