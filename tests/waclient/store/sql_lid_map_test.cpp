/*
 * Checks the cached two-way map between phone number JIDs (PN) and LIDs. Most tests compare the
 * statement counter before and after a call to tell whether the answer came from memory or from
 * the table. They cover misses, replaced pairs, bulk calls and transactions, where the cache may
 * follow a commit but not a rollback. The last test kills a child process during a bulk write and
 * inspects the database it leaves.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sql_test_util.h"
#include "store/sql/container.h"
#include "store/sql/schema.h"
#include "wa/recording_logger.h"

namespace wa::store::sql {
namespace {

using namespace testing;

JID pn(const char* u, uint16_t dev = 0) { return JID(u, 0, dev, DefaultUserServer); }
JID lid(const char* u, uint16_t dev = 0) { return JID(u, 0, dev, HiddenUserServer); }

// Builds the map directly on a migrated database, without a container. The schema has to be in
// place first, as the map's calls read and write its table.
struct Map {
  TempDir dir;
  std::shared_ptr<DB> db = openDB(dir.file());
  std::shared_ptr<CachedLIDMap> m;
  Ctx ctx;
  Map() {
    EXPECT_TRUE(Upgrade(ctx, *db, Dialect::SQLite, StoreUpgrades()).ok());
    m = std::make_shared<CachedLIDMap>(db);
  }
  uint64_t statements() const { return db->StatementCount(); }
  // Gives the table as "lid=pn;" pairs sorted by LID, bypassing the cache. It runs a statement
  // itself, so call it before taking a count to compare against, not between the two readings.
  std::string rows() {
    std::string out;
    for (const auto& r : db->Query(ctx, "SELECT lid, pn FROM waclient_lid_map ORDER BY lid").value)
      out += r.bytes(0) + "=" + r.bytes(1) + ";";
    return out;
  }
};

TEST(LIDMap, WrongServersAreRefused) {
  Map t;
  EXPECT_EQ(t.m->GetLIDForPN(t.ctx, lid("1")).err.message(),
            "invalid GetLIDForPN call with non-PN JID 1@lid");
  EXPECT_EQ(t.m->GetPNForLID(t.ctx, pn("1")).err.message(),
            "invalid GetPNForLID call with non-LID JID 1@s.whatsapp.net");
  // The arguments are the wrong way round: a phone number where the LID belongs and the reverse.
  // Nothing may be written for such a pair.
  EXPECT_EQ(t.m->PutLIDMapping(t.ctx, pn("1"), lid("2")).message(),
            "invalid PutLIDMapping call 1@s.whatsapp.net/2@lid");
  EXPECT_EQ(t.rows(), "");
}

TEST(LIDMap, LookupsCopyTheDeviceAndCacheMisses) {
  Map t;
  ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("9"), pn("5")).ok());
  // The pair is stored for the users alone. The device number is carried from the question to the
  // answer: 5:5 gives 9:5, and 9:7 gives 5:7.
  EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("5", 5)).value, lid("9", 5));
  EXPECT_EQ(t.m->GetPNForLID(t.ctx, lid("9", 7)).value, pn("5", 7));

  uint64_t before = t.statements();
  EXPECT_TRUE(t.m->GetLIDForPN(t.ctx, pn("404")).value.IsEmpty());
  EXPECT_TRUE(t.m->GetLIDForPN(t.ctx, pn("404")).value.IsEmpty());
  EXPECT_EQ(t.statements() - before, 1u);  // the second answer is the cached "no LID"

  // A fresh map reads the stored pair once, then answers both directions from memory.
  auto fresh = std::make_shared<CachedLIDMap>(t.db);
  before = t.statements();
  EXPECT_EQ(fresh->GetLIDForPN(t.ctx, pn("5")).value, lid("9"));
  EXPECT_EQ(fresh->GetPNForLID(t.ctx, lid("9")).value, pn("5"));
  EXPECT_EQ(t.statements() - before, 1u);
}

TEST(LIDMap, NewPairsEvictTheOldOnes) {
  {  // (L1, P) then (L2, P)
    Map t;
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("5")).ok());
    // Confirms that the old pair is known before it is replaced, so that the later lookup really
    // tests its eviction.
    EXPECT_EQ(t.m->GetPNForLID(t.ctx, lid("1")).value, pn("5"));
    // A phone number belongs to one LID, so the row 1=5 must go when 2=5 arrives, and the cached
    // entry from LID 1 to 5 with it.
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("2"), pn("5")).ok());
    EXPECT_EQ(t.rows(), "2=5;");
    EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("5")).value, lid("2"));
    EXPECT_EQ(t.m->GetPNForLID(t.ctx, lid("2")).value, pn("5"));
    uint64_t before = t.statements();
    EXPECT_TRUE(t.m->GetPNForLID(t.ctx, lid("1")).value.IsEmpty());
    EXPECT_EQ(t.statements() - before, 1u);  // asked the table, not the stale cache
  }
  {  // (L, P1) then (L, P2)
    Map t;
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("5")).ok());
    EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("5")).value, lid("1"));
    // The mirror case: LID 1 moves from number 5 to 6, and this time the entry keyed by the old
    // number must leave the cache.
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("6")).ok());
    EXPECT_EQ(t.rows(), "1=6;");
    EXPECT_EQ(t.m->GetPNForLID(t.ctx, lid("1")).value, pn("6"));
    uint64_t before = t.statements();
    EXPECT_TRUE(t.m->GetLIDForPN(t.ctx, pn("5")).value.IsEmpty());
    EXPECT_EQ(t.statements() - before, 1u);
  }
  {  // a pair the cache holds writes nothing
    Map t;
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("5")).ok());
    uint64_t before = t.statements();
    ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("5")).ok());
    ASSERT_TRUE(t.m->PutManyLIDMappings(t.ctx, {{lid("1"), pn("5")}}).ok());
    EXPECT_EQ(t.statements(), before);
  }
}

TEST(LIDMap, BulkLookups) {
  Map t;
  EXPECT_TRUE(t.m->GetManyLIDsForPNs(t.ctx, {}).value.empty());
  uint64_t before = t.statements();
  // The LID among the questions is passed over without an error; just the unknown number 404 goes
  // to the table, in one statement.
  auto none = t.m->GetManyLIDsForPNs(t.ctx, {lid("1"), pn("404")});
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  EXPECT_EQ(t.statements() - before, 1u);

  // Inserted behind the map's back, so these two pairs are in the table but not yet in its cache.
  ASSERT_TRUE(t.db->ExecScript(t.ctx, "INSERT INTO waclient_lid_map VALUES ('91', '51'), ('92', '52')")
                  .ok());
  ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("93"), pn("53")).ok());  // cached already
  before = t.statements();
  // Six questions mix the cases: 51 is asked for two devices and gets an answer for each, 52 comes
  // from the table, 53 from the cache. The unknown 404 and the LID are left out of the result. One
  // statement covers what the cache lacks.
  auto got = t.m->GetManyLIDsForPNs(t.ctx, {pn("51", 1), pn("51", 2), pn("52"), pn("53", 4),
                                            pn("404"), lid("91")});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(t.statements() - before, 1u);
  std::map<JID, JID> want{{pn("51", 1), lid("91", 1)},
                          {pn("51", 2), lid("91", 2)},
                          {pn("52"), lid("92")},
                          {pn("53", 4), lid("93", 4)}};
  EXPECT_EQ(got.value, want);
  // The rows read are cached in both directions.
  before = t.statements();
  EXPECT_EQ(t.m->GetPNForLID(t.ctx, lid("92")).value, pn("52"));
  EXPECT_EQ(t.statements(), before);
}

TEST(LIDMap, BulkPutsSkipInvalidAndKnownPairs) {
  Map t;
  auto log = std::make_shared<fakes::RecordingLogger>();
  Ctx logged(std::stop_token(), log);
  ASSERT_TRUE(t.m->PutLIDMapping(t.ctx, lid("1"), pn("5")).ok());
  uint64_t before = t.statements();
  // The first pair is swapped and gets skipped with a log entry, and the second is already cached.
  // With nothing left to write, no statement runs.
  ASSERT_TRUE(t.m->PutManyLIDMappings(logged, {{pn("1"), lid("2")}, {lid("1"), pn("5")}}).ok());
  EXPECT_EQ(t.statements(), before);
  EXPECT_EQ(log->count("Ignoring invalid entry in PutManyLIDMappings"), 1u);
  EXPECT_TRUE(log->contains("entry_lid=1@s.whatsapp.net"));

  // The pair 2=6 is listed twice and must neither fail the batch nor give a second row.
  ASSERT_TRUE(t.m->PutManyLIDMappings(t.ctx, {{lid("2"), pn("6")},
                                              {lid("2"), pn("6")},
                                              {lid("3"), pn("7")},
                                              {lid("8"), pn("9")}})
                  .ok());
  EXPECT_EQ(t.rows(), "1=5;2=6;3=7;8=9;");
  before = t.statements();
  EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("7")).value, lid("3"));
  EXPECT_EQ(t.statements(), before);
}

TEST(LIDMap, CacheFollowsOnlyCommittedTransactions) {
  Map t;
  // Both the single and the bulk put run inside a transaction that ends in an error. If they
  // filled the cache right away, the lookups below would return pairs that the table does not
  // hold.
  auto err = t.db->Transaction(t.ctx, [&](const Ctx& tx) -> kvt::Error {
    EXPECT_TRUE(t.m->PutLIDMapping(tx, lid("1"), pn("5")).ok());
    EXPECT_TRUE(t.m->PutManyLIDMappings(tx, {{lid("2"), pn("6")}}).ok());
    return kvt::Error("rolled back");
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(t.rows(), "");
  uint64_t before = t.statements();
  EXPECT_TRUE(t.m->GetLIDForPN(t.ctx, pn("5")).value.IsEmpty());
  EXPECT_TRUE(t.m->GetPNForLID(t.ctx, lid("2")).value.IsEmpty());
  // One statement for each lookup, since the two ask for different users in different directions.
  EXPECT_EQ(t.statements() - before, 2u);  // nothing was cached by the rolled-back puts

  ASSERT_TRUE(t.db->Transaction(t.ctx, [&](const Ctx& tx) {
                    return t.m->PutLIDMapping(tx, lid("1"), pn("7"));
                  }).ok());
  before = t.statements();
  EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("7")).value, lid("1"));
  EXPECT_EQ(t.statements(), before);
}

TEST(LIDMap, FilledCacheAnswersMisses) {
  Map t;
  ASSERT_TRUE(t.db->ExecScript(t.ctx, "INSERT INTO waclient_lid_map VALUES ('91', '51')").ok());
  // Once the whole table is in memory, a user missing from the cache is known to be missing from
  // the table too, so 404 and 405 are answered without a query.
  ASSERT_TRUE(t.m->FillCache(t.ctx).ok());
  uint64_t before = t.statements();
  EXPECT_EQ(t.m->GetLIDForPN(t.ctx, pn("51")).value, lid("91"));
  EXPECT_TRUE(t.m->GetLIDForPN(t.ctx, pn("404")).value.IsEmpty());
  EXPECT_TRUE(t.m->GetManyLIDsForPNs(t.ctx, {pn("405")}).value.empty());
  EXPECT_EQ(t.statements(), before);
}

// A process killed in the middle of a bulk write leaves a sound database holding all or none of
// the batch.
TEST(LIDMap, KilledBulkWriteIsAllOrNothing) {
  TempDir dir;
  {
    // This scope closes the connection before the fork, since an open SQLite connection must not
    // be carried into a child process.
    auto db = openDB(dir.file());
    ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  }
  constexpr int kPairs = 20000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child writes the batch while the parent watches and kills it. The child leaves through
  // _exit, so it does not run the test program's own cleanup or go on with further tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto db = DB::Open(dir.file());
    if (!db.ok()) ::_exit(2);
    // A small page cache spills the open transaction to the log early, so the parent sees it.
    if (db.value->ExecScript(Ctx(), "PRAGMA cache_size=8")) ::_exit(2);
    CachedLIDMap m(db.value);
    std::vector<LIDMapping> batch;
    // The numbers start at 1000000 and 9000000 and are unique on both sides, so no pair replaces
    // another and a complete write gives exactly kPairs rows.
    for (int i = 0; i < kPairs; i++)
      batch.push_back({JID(std::to_string(1000000 + i), HiddenUserServer),
                       JID(std::to_string(9000000 + i), DefaultUserServer)});
    // Tells the parent that the batch is built and the write comes next, so the preparation does
    // not eat into its time limit.
    char go = 'g';
    if (::write(fds[1], &go, 1) != 1) ::_exit(3);
    m.PutManyLIDMappings(Ctx(), batch);
    ::_exit(0);
  }
  ::close(fds[1]);
  char got = 0;
  // Blocks until the child is ready. The parent has closed its own write end, so if the child
  // quits early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(fds[0], &got, 1), 1);
  // Kill once the write-ahead log shows the batch under way (or when the child is done).
  auto wal = dir.file("waclient.sqlite-wal");
  // Bounds the wait at ten seconds; after that the child is killed however far it has come.
  auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < cap) {
    std::error_code ec;
    if (std::filesystem::file_size(wal, ec) > 64 * 1024) break;
    // WNOHANG makes this a poll. A child that has finished is reaped here, and the flag then keeps
    // the code below from signalling or waiting for a process ID that is no longer its own.
    if (::waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    sched_yield();
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    // Waits until the killed process is really gone, and its file locks with it, before the
    // database is opened again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ::close(fds[0]);

  // Opening the database recovers from the log, where frames without a commit are ignored.
  auto db = openDB(dir.file());
  EXPECT_EQ(db->QueryRow(Ctx(), "PRAGMA integrity_check").value->bytes(0), "ok");
  int64_t n = db->QueryRow(Ctx(), "SELECT count(*) FROM waclient_lid_map").value->integer(0);
  // A kill before the commit leaves 0 rows and one after it leaves 20000; a count in between would
  // mean that part of the batch got through.
  EXPECT_TRUE(n == 0 || n == kPairs) << n;
}

}  // namespace
}  // namespace wa::store::sql
