/*
 * Checks the SQLite layer: opening and migrating a file, the upkeep of derived columns, row
 * reading, JSON output, the log, and the different kinds of transaction. Apart from the migration
 * test, which builds an older file by hand, the tests open a fresh database through EngineDb and
 * use the global query helpers on it. Tests of commits and snapshots also take the Db object from
 * engineDb() and mix both, since the helpers write through the same connection and so join its
 * open transaction.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/db.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::EngineDb;

// Leaves out SQLite's own objects, such as automatic indexes, and the tables that full-text search
// creates behind doc_fts. Without the two filters the counts below would include them.
std::vector<std::string> names(const char* type) {
  std::vector<std::string> out;
  for (const auto& r : qAll("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%' "
                            "AND name NOT LIKE 'doc_fts_%' ORDER BY name",
                            {type}))
    out.push_back(r.Str("name"));
  return out;
}

TEST(Db, FreshSchemaAndReopenChangesNothing) {
  EngineDb env;
  ASSERT_TRUE(env.ok);
  auto tables = names("table");
  EXPECT_EQ(tables.size(), 19u);  // eighteen tables and doc_fts
  // five, the product pictures', the pending messages', the agent's replies' (by chat and by
  // time), the chats' by time, by status and by newest message, the orders' by chat and by
  // time, the usage rows' by time and the appointments' by length
  EXPECT_EQ(names("index").size(), 16u);
  // The per-message queries that would otherwise walk a table use their index.
  auto plan = [](const char* sql) {
    // EXPLAIN QUERY PLAN describes the query without running it. Only the first parameter gets a
    // value; SQLite treats the others as NULL, which is enough for planning.
    std::string out;
    for (const auto& r : qAll(std::string("EXPLAIN QUERY PLAN ") + sql, {"j"})) out += r.Str("detail") + ";";
    return out;
  };
  EXPECT_NE(plan("SELECT * FROM messages WHERE jid=? AND direction='in' AND processed=0 ORDER BY ts, id")
                .find("idx_messages_pending"),
            std::string::npos);
  // COVERING means the index alone answers the count, with no visit to the message rows.
  EXPECT_NE(plan("SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE jid=? AND author='temsilci' AND ts>? LIMIT ?)")
                .find("COVERING INDEX idx_messages_agent"),
            std::string::npos);
  EXPECT_NE(plan("SELECT p.*, (SELECT COUNT(*) FROM product_images i WHERE i.product_id=p.id) FROM products p "
                 "WHERE p.name=?")
                .find("idx_product_images_product"),
            std::string::npos);
  // The condition on the parameter is there only to use up the value that plan binds.
  EXPECT_NE(plan("SELECT jid FROM conversations c WHERE ? IS NOT NULL ORDER BY c.last_ts DESC LIMIT 500").find("idx_conversations_last_ts"),
            std::string::npos);
  auto pragma = qAll("PRAGMA journal_mode");
  EXPECT_EQ(pragma.at(0).Str("journal_mode"), "wal");
  // SQLite keeps this setting per connection and normally starts with it off, so opening the
  // database has to turn it on. The cascade checked further down depends on it.
  EXPECT_EQ(qAll("PRAGMA foreign_keys").at(0).Int("foreign_keys"), 1);
  // doc_fts folds case and diacritics.
  mustRun("INSERT INTO doc_fts(rowid, body) VALUES(1, 'Kargo ücreti ÇOK düşük')");
  EXPECT_EQ(qAll("SELECT rowid FROM doc_fts WHERE doc_fts MATCH 'ucreti cok'").size(), 1u);

  auto schema = qAll("SELECT sql FROM sqlite_master ORDER BY name");
  // An Error is true when something failed, so ASSERT_FALSE here means the open succeeded. The
  // second open runs over a finished schema and must leave its text unchanged.
  ASSERT_FALSE(openDB(env.path));
  EXPECT_EQ(rowsToJson(qAll("SELECT sql FROM sqlite_master ORDER BY name")), rowsToJson(schema));
}

TEST(Db, ColumnMigrationsOnAnOlderFile) {
  testing::TempDataDir dir;
  std::filesystem::create_directories(dir.path);
  {
    // The handle is confined to this block, so it is let go before openDB opens the same file.
    auto db = Db::open(dir.path / "veri.sqlite").value;
    ASSERT_FALSE(db->exec(
        "CREATE TABLE usage (id INTEGER PRIMARY KEY AUTOINCREMENT, profile_id TEXT, ts INTEGER NOT NULL);"
        "INSERT INTO usage(profile_id, ts) VALUES('a', 1);"
        "CREATE TABLE conversations (jid TEXT PRIMARY KEY, created_at INTEGER);"
        "INSERT INTO conversations VALUES('x', 1), ('sessiz', 1);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, jid TEXT NOT NULL, wa_id TEXT,"
        " direction TEXT NOT NULL, author TEXT NOT NULL, kind TEXT DEFAULT 'text', text TEXT DEFAULT '',"
        " media TEXT DEFAULT '', processed INTEGER DEFAULT 0, ts INTEGER NOT NULL);"
        "INSERT INTO messages(jid, direction, author, ts) VALUES('x', 'in', 'musteri', 30), ('x', 'in', 'musteri', 20);"
        "CREATE TABLE appointments (id INTEGER PRIMARY KEY AUTOINCREMENT, start_at INTEGER NOT NULL,"
        " end_at INTEGER NOT NULL, reminded INTEGER DEFAULT 0, jid TEXT DEFAULT '');"
        "INSERT INTO appointments(start_at, end_at, reminded) VALUES(1, 2, 1), (3, 4, 0);"));
  }
  ASSERT_FALSE(openDB(dir.path));
  EXPECT_EQ(qAll("SELECT cached_tokens FROM usage").at(0).Int("cached_tokens"), 0);
  EXPECT_EQ(qAll("SELECT followup_off FROM conversations").at(0).Int("followup_off"), 0);
  // The chats' message counts and times are filled in from their messages.
  auto chats = qAll("SELECT jid, msg_count, first_ts, last_ts FROM conversations ORDER BY jid");
  // "sessiz" sorts before "x", so the chat without messages is the first row. The messages of x
  // were inserted with 30 before 20, which shows that the times come from the smallest and largest
  // ts and not from insertion order.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].Int("msg_count"), 0);
  EXPECT_TRUE(chats[0].isNull("last_ts"));
  EXPECT_EQ(chats[1].Int("msg_count"), 2);
  EXPECT_EQ(chats[1].Int("first_ts"), 20);
  EXPECT_EQ(chats[1].Int("last_ts"), 30);
  auto appts = qAll("SELECT reminded, remind_sent FROM appointments ORDER BY id");
  ASSERT_EQ(appts.size(), 2u);
  EXPECT_EQ(appts[0].Int("remind_sent"), 1);
  EXPECT_EQ(appts[1].Int("remind_sent"), 0);
  // A second open leaves the rows as they are.
  mustRun("UPDATE appointments SET remind_sent=0");
  ASSERT_FALSE(openDB(dir.path));
  EXPECT_EQ(qAll("SELECT SUM(remind_sent) AS s FROM appointments").at(0).Int("s"), 0);
}

// A chat's message count and first and newest message times follow its messages through every
// way they are written.
TEST(Db, ChatsKeepTheirMessageCountAndTimes) {
  EngineDb env;
  ASSERT_TRUE(env.ok);
  struct Chat {
    const char* jid;
    int64_t count, first, last;  // 0: no time
  };
  // The steps run in order on one database, and each builds on the rows left by those before it.
  // The first message arrives before its chat exists, so there is nothing to check until the chat
  // is inserted and picks up the count. Moving the message with ts 60 from a to b empties a and
  // gives b 2, 10, 60. INSERT OR REPLACE swaps b's row for one that names no count or times, and
  // these must still come out as 1, 10, 10.
  struct Step {
    const char* sql;
    std::vector<Chat> want;
  } steps[] = {
      {"INSERT INTO messages(jid, direction, author, ts) VALUES('a', 'in', 'musteri', 50)", {}},
      {"INSERT INTO conversations(jid) VALUES('a'), ('b')", {{"a", 1, 50, 50}, {"b", 0, 0, 0}}},
      {"INSERT INTO messages(jid, direction, author, ts) VALUES('a', 'in', 'musteri', 70), ('a', 'out', 'temsilci', 60),"
       " ('b', 'in', 'musteri', 10)",
       {{"a", 3, 50, 70}, {"b", 1, 10, 10}}},
      {"DELETE FROM messages WHERE ts = 70", {{"a", 2, 50, 60}, {"b", 1, 10, 10}}},
      {"DELETE FROM messages WHERE ts = 50", {{"a", 1, 60, 60}, {"b", 1, 10, 10}}},
      {"UPDATE messages SET jid = 'b' WHERE jid = 'a'", {{"a", 0, 0, 0}, {"b", 2, 10, 60}}},
      {"UPDATE messages SET ts = 5 WHERE ts = 60", {{"a", 0, 0, 0}, {"b", 2, 5, 10}}},
      {"UPDATE conversations SET jid = 'c' WHERE jid = 'a'", {{"b", 2, 5, 10}, {"c", 0, 0, 0}}},
      {"UPDATE messages SET jid = 'c' WHERE ts = 5", {{"b", 1, 10, 10}, {"c", 1, 5, 5}}},
      {"INSERT OR REPLACE INTO conversations(jid, name) VALUES('b', 'Ad')", {{"b", 1, 10, 10}, {"c", 1, 5, 5}}},
      {"DELETE FROM messages", {{"b", 0, 0, 0}, {"c", 0, 0, 0}}},
  };
  for (const auto& st : steps) {
    mustRun(st.sql);
    for (const auto& want : st.want) {
      auto rows = qAll("SELECT msg_count, first_ts, last_ts FROM conversations WHERE jid = ?", {want.jid});
      ASSERT_EQ(rows.size(), 1u) << st.sql << " " << want.jid;
      // Turns a null time into the 0 used in the table; no message in the steps has ts 0, so the
      // two cannot be confused.
      auto time = [&](const char* col) { return rows[0].isNull(col) ? 0 : rows[0].Int(col); };
      EXPECT_EQ(rows[0].Int("msg_count"), want.count) << st.sql << " " << want.jid;
      EXPECT_EQ(time("first_ts"), want.first) << st.sql << " " << want.jid;
      EXPECT_EQ(time("last_ts"), want.last) << st.sql << " " << want.jid;
    }
  }
}

TEST(Db, RowReadersAndQueryHelpers) {
  EngineDb env;
  auto rows = qAll("SELECT 12 AS i, '12' AS t, 1.5 AS r, 1000000.0 AS big, NULL AS n, x'6869' AS b, -2.7 AS neg");
  ASSERT_EQ(rows.size(), 1u);
  const Row& r = rows[0];
  EXPECT_EQ(r.Int("i"), 12);
  EXPECT_EQ(r.Int("t"), 0);  // a numeric text is not parsed
  // A real is cut towards zero, not rounded: -2.7 gives -2. A text or an unknown column gives 0,
  // so a caller cannot tell those from a stored 0.
  EXPECT_EQ(r.Int("neg"), -2);
  EXPECT_EQ(r.Int("nosuch"), 0);
  EXPECT_EQ(r.Str("i"), "12");
  EXPECT_EQ(r.Str("r"), "1.5");
  // Large reals come out in exponent form, so a whole amount stored as a real does not read back
  // as plain digits.
  EXPECT_EQ(r.Str("big"), "1e+06");
  EXPECT_EQ(r.Str("n"), "");
  EXPECT_EQ(r.Str("b"), "hi");

  auto ins = qRun("INSERT INTO products(name, created_at) VALUES(?, ?)", {"Elbise", nowMs()});
  ASSERT_TRUE(ins.ok());
  EXPECT_EQ(ins.value.changes, 1);
  int64_t pid = ins.value.lastInsertRowid;
  mustRun("INSERT INTO product_images(product_id, file) VALUES(?, 'a.jpg')", {pid});
  mustRun("DELETE FROM products WHERE id=?", {pid});
  EXPECT_TRUE(qAll("SELECT * FROM product_images").empty()) << "foreign keys cascade";

  EXPECT_FALSE(qRun("INSERT INTO nosuch VALUES(1)").ok());
  // qRun hands the error back, while mustRun returns a result of zeros that looks like a statement
  // which changed nothing.
  auto bad = mustRun("INSERT INTO nosuch VALUES(1)");
  EXPECT_EQ(bad.changes, 0);
  EXPECT_EQ(bad.lastInsertRowid, 0);
}

// A list built straight from the statement is the rows as JSON: every type, nulls, a repeated
// column name, parameters, no rows, and an error.
TEST(Db, JsonRowsAreTheRowsAsJson) {
  EngineDb env;
  ASSERT_TRUE(env.ok);
  mustRun("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
  mustRun("INSERT INTO t VALUES(1, 2.5, 'şey', x'00ff41', NULL), (-7, 0, '', x'', 'x'), (NULL, NULL, NULL, NULL, 3)");
  for (const char* sql : {"SELECT * FROM t ORDER BY rowid", "SELECT i, s, r AS i FROM t WHERE i > ? OR i IS NULL",
                          "SELECT * FROM t WHERE i = 99"}) {
    SqlParams params;
    // -10 lies below both stored numbers, so together with the IS NULL branch the query returns
    // all three rows, and the name i appears twice in each.
    if (std::string(sql).find('?') != std::string::npos) params = {-10};
    EXPECT_EQ(qJson(sql, params), rowsToJson(qAll(sql, params))) << sql;
    EXPECT_EQ(encodeJson(qJsonText(sql, params).value).value, encodeJson(rowsToJson(qAll(sql, params))).value) << sql;
  }
  // A failed query gives the same empty list as one that finds no rows.
  EXPECT_EQ(qJson("SELECT * FROM nosuch"), json::array());
  EXPECT_EQ(encodeJson(qJsonText("SELECT * FROM nosuch").value).value, "[]");
}

TEST(Db, MalformedQueryLogsItsFirstLine) {
  EngineDb env;
  // Without its leading spaces the first line is 7 + 100 = 107 characters long, so the logged part
  // is cut to 80.
  std::string sql = "  SELEKT " + std::string(100, 'x') + "\nFROM nowhere";
  EXPECT_TRUE(qAll(sql).empty());
  auto logged = qAll("SELECT level, text FROM log ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Str("level"), "error");
  std::string text = logged[0].Str("text");
  ASSERT_EQ(text.rfind("sql: ", 0), 0u);
  // Searches from the end, because SQLite's own message comes earlier in the text and the
  // statement stands last in brackets. The 3 taken off below covers the space, the opening and the
  // closing bracket.
  auto open = text.rfind(" (");
  std::string part = text.substr(open + 2, text.size() - open - 3);
  EXPECT_EQ(part, firstLine(sql));
  EXPECT_EQ(part.size(), 80u);
  EXPECT_EQ(part.rfind("SELEKT", 0), 0u);
  EXPECT_EQ(firstLine("  a\nb  "), "a");
}

TEST(Db, LogKeepsTheNewest3001RowsAndCutsLongTexts) {
  EngineDb env;
  auto db = engineDb();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5000; ++i) logf("info", "satır %d", i);
  std::string longText(2500, 'x');
  // Two one-byte letters give way to one two-byte letter, so the text is still 2500 bytes long but
  // has 2499 letters.
  longText.replace(0, 2, "ğ");  // a two-byte letter counts once
  logf("warn", "%s", longText);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] satır 4999\n"), std::string::npos);
  // The cut applies only to the stored row; stderr gets the text in full.
  EXPECT_NE(err.find("[warn] " + longText + "\n"), std::string::npos);
  auto stats = qAll("SELECT COUNT(*) AS n, MIN(id) AS lo, MAX(id) AS hi FROM log");
  // 5000 info rows and one warning bring the ids up to 5001. With 2001 as the oldest left, 5001 -
  // 2001 + 1 = 3001 rows remain. The figures hold only if nothing else writes to the log in this
  // test.
  EXPECT_EQ(stats[0].Int("n"), 3001);
  EXPECT_EQ(stats[0].Int("lo"), 2001);
  EXPECT_EQ(stats[0].Int("hi"), 5001);
  auto last = qAll("SELECT text FROM log WHERE level='warn'");
  ASSERT_EQ(last.size(), 1u);
  std::string stored = last[0].Str("text");
  EXPECT_EQ(stored.size(), 2001u);  // 2000 code points, the first of two bytes

  ::testing::internal::CaptureStderr();
  // The level "error" is printed as [hata], whereas info and warn appear under their own names. %v
  // writes the message of the Error.
  logf("error", "bozuk: %v", Error("x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[hata] bozuk: x\n");
}

TEST(Db, TransactionsRollBackOnError) {
  EngineDb env;
  auto db = engineDb();
  Error err = db->tx([&]() -> Error {
    mustRun("INSERT INTO assets(key, file) VALUES('a', 'a.png')");
    // The inner failure undoes only the inner insert and is handed to the outer function. That
    // function decides what follows: by returning an empty Error it commits, so a stays and b is
    // gone.
    Error inner = db->tx([&]() -> Error {
      mustRun("INSERT INTO assets(key, file) VALUES('b', 'b.png')");
      return Error("iç adım bozuk");
    });
    EXPECT_TRUE(inner);
    return {};
  });
  EXPECT_FALSE(err);
  auto rows = qAll("SELECT key FROM assets ORDER BY key");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("key"), "a");
  EXPECT_TRUE(db->tx([] { return Error("hayır"); }));
}

// A deferred commit is written at once but waits for the next synced commit with changes, or
// a flush, to be on disk; the bookkeeping of which one that is.
TEST(Db, DeferredSyncCommitsAreFlushedByTheNextSyncedWrite) {
  EngineDb env;
  auto db = engineDb();
  // Commits one insert without waiting for the disk and returns its ticket; the ticket stays 0 if
  // no deferred commit of its own took place.
  auto deferred = [&](const char* key) {
    uint64_t ticket = 0;
    EXPECT_FALSE(db->txDeferredSync([&]() -> Error { return qRun("INSERT INTO assets(key, file) VALUES(?, 'x')", {key}).err; },
                                    &ticket));
    return ticket;
  };
  uint64_t t1 = deferred("a");
  EXPECT_GT(t1, 0u);
  EXPECT_TRUE(db->deferredPending());
  // 2 is SQLite's FULL level, at which a commit in WAL mode syncs the log. If a deferred commit
  // left a lower level behind, later ordinary commits would lose that guarantee.
  EXPECT_EQ(qAll("PRAGMA synchronous").at(0).Int("synchronous"), 2) << "the connection's level is back";
  // A statement that changes no row writes nothing to the log, so its commit causes no sync and
  // must not clear the pending state.
  mustRun("UPDATE assets SET file='y' WHERE key='nobody'");  // no change: nothing synced
  EXPECT_TRUE(db->deferredPending());
  mustRun("INSERT INTO assets(key, file) VALUES('b', 'x')");
  EXPECT_FALSE(db->deferredPending());
  uint64_t t2 = deferred("c");
  EXPECT_GT(t2, t1);
  // An explicit transaction counts like the single insert above: its synced commit also puts the
  // earlier commit of c on disk.
  EXPECT_FALSE(db->tx([&]() -> Error { return qRun("INSERT INTO assets(key, file) VALUES('d', 'x')").err; }));
  EXPECT_FALSE(db->deferredPending());
  EXPECT_FALSE(db->flushDeferred(t2)) << "already on disk: nothing to do";

  uint64_t t3 = deferred("e");
  EXPECT_TRUE(db->deferredPending());
  EXPECT_FALSE(db->flushDeferred(t3));
  EXPECT_FALSE(db->deferredPending());
  // Nested in a transaction it is part of that one; rolled back, nothing waits.
  EXPECT_FALSE(db->tx([&]() -> Error {
    // The outer transaction commits with a sync and carries this insert with it, so there is
    // nothing to wait for and the ticket is 0.
    EXPECT_EQ(deferred("f"), 0u);
    return {};
  }));
  EXPECT_FALSE(db->deferredPending());
  // Starts at 1 so that the check for 0 shows the failed call really resets the ticket.
  uint64_t none = 1;
  EXPECT_TRUE(db->txDeferredSync([&]() -> Error {
    mustRun("INSERT INTO assets(key, file) VALUES('g', 'x')");
    return Error("geri al");
  }, &none));
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(db->deferredPending());
  EXPECT_EQ(qAll("SELECT key FROM assets ORDER BY key").size(), 6u);  // a b c d e f
}

// Reads run together share one read transaction; what they compute may still be kept, and a
// write among them is committed (and synced) at the end, or rolled back with an outer transaction.
TEST(Db, SnapshotReadsShareOneTransaction) {
  EngineDb env;
  auto db = engineDb();
  mustRun("INSERT INTO assets(key, file) VALUES('a', 'x')");
  // Keeps the loaded value until the assets table changes; loads counts how often the query really
  // ran.
  TableMemo<int64_t> memo({"assets"});
  int loads = 0;
  auto count = [&] {
    return *memo.get([&] {
      ++loads;
      return qAll("SELECT COUNT(*) AS n FROM assets").at(0).Int("n");
    });
  };
  bool open = false;
  readTogether([&] {
    // SQLite reports autocommit as off while a transaction is open, hence the negation.
    open = !sqlite3_get_autocommit(db->raw());
    EXPECT_FALSE(db->inTx()) << "not a write transaction: values read here may be kept";
    EXPECT_EQ(count(), 1);
  });
  EXPECT_TRUE(open);
  EXPECT_TRUE(sqlite3_get_autocommit(db->raw())) << "closed at the end";
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(loads, 1) << "the value read inside was kept";

  uint64_t ticket = 0;
  ASSERT_FALSE(db->txDeferredSync([&]() -> Error { return qRun("INSERT INTO assets(key, file) VALUES('b', 'x')").err; },
                                  &ticket));
  EXPECT_TRUE(db->deferredPending());
  // A write inside the snapshot turns it into a real commit, which is synced like any other and so
  // also settles the deferred insert of b.
  EXPECT_FALSE(db->snapshot([&] { mustRun("INSERT INTO assets(key, file) VALUES('c', 'x')"); }));
  EXPECT_FALSE(db->deferredPending()) << "its commit synced the log";
  // The memo has noticed the two inserts and loads again: a, b and c.
  EXPECT_EQ(count(), 3);

  EXPECT_TRUE(db->tx([&]() -> Error {
    // Inside tx the snapshot opens no transaction of its own, so its success is provisional and
    // the error returned next removes d as well.
    EXPECT_FALSE(db->snapshot([&] { mustRun("INSERT INTO assets(key, file) VALUES('d', 'x')"); }));
    return Error("geri al");
  }));
  EXPECT_EQ(count(), 3) << "part of the outer transaction, rolled back with it";
}

}  // namespace
}  // namespace kvt
