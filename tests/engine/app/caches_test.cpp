// What the engine keeps in memory (settings, catalogue text, catalogue picture hashes) is never
// served stale: after each kind of write, through a channel, plain SQL, a cascade, an import or a
// rolled-back transaction, the next read shows the rows as they are.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "agent/prompt.h"
#include "app/app.h"
#include "app/backup.h"
#include "base/db.h"
#include "base/settings.h"
#include "shop/catalog.h"
#include "test_env.h"

namespace kvt {
namespace {

struct Env {
  testing::TempDataDir dir;
  FakeClock clock;
  std::shared_ptr<App> app;
  Env() {
    app = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                 [](std::string_view, const json&) {}, &clock)
              .value;
  }
  json call(const std::string& ch, std::vector<json> args = {}) {
    auto r = app->Handle(ch, args);
    EXPECT_TRUE(r.ok()) << ch << ": " << r.err.message();
    return r.value;
  }
};

constexpr uint64_t kHash = 0x00ff00ff00ff00ffull;

// Product ids whose stored picture hash lies within 2 bits of kHash.
std::vector<int64_t> nearHash() {
  std::vector<int64_t> out;
  for (const auto& c : hashCandidates({kHash}, 2)) out.push_back(c.ProductID);
  return out;
}

bool inCatalog(const std::string& text) { return catalogText().find(text) != std::string::npos; }

TEST(Caches, EveryWriteIsSeenByTheNextRead) {
  Env env;
  ASSERT_TRUE(env.app);
  int64_t p = env.call("products:save", {json{{"name", "Çaydanlık"}}});
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, 'a.jpg', '00ff00ff00ff00ff,0')", {p});

  struct Case {
    const char* what;
    std::function<void()> write;
    std::function<bool()> seen;
  };
  std::vector<Case> cases = {
      {"settings:set", [&] { env.call("settings:set", {json{{"business", {{"name", "Kırtasiye"}}}}}); },
       [] { return getSettings().Business.Name == "Kırtasiye"; }},
      {"a settings row written by plain SQL",
       [] { mustRun("INSERT OR REPLACE INTO settings(key, value) VALUES('agent', '{\"mode\":\"siparis\"}')"); },
       [] { return getSettings().Agent.Mode == "siparis" && getSettingsMap()["agent"]["batch_window"] == 6; }},
      {"settings rows emptied by a DELETE without WHERE", [] { mustRun("DELETE FROM settings"); },
       [] { return getSettings().Business.Name.empty() && getSettings().Agent.Mode == "devir"; }},
      {"products:save renames", [&] { env.call("products:save", {json{{"id", p}, {"name", "Demlik"}}}); },
       [&] { return inCatalog("Demlik") && !inCatalog("Çaydanlık") && hashCandidates({kHash}, 2).at(0).Name == "Demlik"; }},
      {"a picture added by SQL", [&] { mustRun("INSERT INTO product_images(product_id, file) VALUES(?, 'b.jpg')", {p}); },
       [] { return inCatalog("| 2 görsel"); }},
      {"products:removeImage",
       [&] {
         auto id = qAll("SELECT id FROM product_images WHERE file='a.jpg'").at(0).Int("id");
         env.call("products:removeImage", {json(id)});
       },
       [] { return nearHash().empty() && inCatalog("| 1 görsel"); }},
      {"a hash written by the re-hash path",
       [] { mustRun("UPDATE product_images SET dhash='00ff00ff00ff00fe' WHERE file='b.jpg'"); },
       [&] { return nearHash() == std::vector<int64_t>{p}; }},
      {"products:delete cascades to its pictures", [&] { env.call("products:delete", {json(p)}); },
       [] { return nearHash().empty() && catalogText() == "(Katalog boş.)"; }},
  };
  for (const auto& c : cases) {
    // Each read twice: the first may fill the cache, the second must come from it unchanged.
    (void)getSettings(), (void)catalogText(), (void)nearHash();
    c.write();
    EXPECT_TRUE(c.seen()) << c.what;
    EXPECT_TRUE(c.seen()) << c.what << " (read again)";
  }
}

TEST(Caches, ImportedProductsAppearInTheCatalogue) {
  Env env;
  ASSERT_TRUE(env.app);
  EXPECT_EQ(catalogText(), "(Katalog boş.)");
  auto csv = env.dir.path / "urunler.csv";
  std::ofstream(csv) << "Kategori;Ürün adı;Fiyat\nMutfak;Cezve;120\n";
  env.call("products:importExcel", {csv.string()});
  EXPECT_TRUE(inCatalog("Cezve")) << catalogText();
}

// A restore rewrites every table in one go: what was kept from the rows before it is dropped.
TEST(Caches, ARestoredBackupIsWhatTheNextReadShows) {
  Env env;
  ASSERT_TRUE(env.app);
  int64_t p = env.call("products:save", {json{{"name", "Yedekteki"}}});
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, 'a.jpg', '00ff00ff00ff00ff')", {p});
  env.call("settings:set", {json{{"business", {{"name", "Eski dükkân"}}}}});
  auto archive = env.dir.path / "yedek.zip";
  auto made = exportBackup(*env.app, archive, "gizli-parola");
  ASSERT_TRUE(made.ok()) << made.err.message();

  env.call("products:delete", {json(p)});
  env.call("products:save", {json{{"name", "Sonradan"}}});
  env.call("settings:set", {json{{"business", {{"name", "Yeni dükkân"}}}}});
  // Filled from the rows after the backup.
  ASSERT_TRUE(inCatalog("Sonradan"));
  ASSERT_TRUE(nearHash().empty());
  ASSERT_EQ(getSettings().Business.Name, "Yeni dükkân");

  env.call("backup:import", {"gizli-parola", archive.string()});
  EXPECT_TRUE(inCatalog("Yedekteki")) << catalogText();
  EXPECT_FALSE(inCatalog("Sonradan")) << catalogText();
  EXPECT_EQ(nearHash(), std::vector<int64_t>{p});
  EXPECT_EQ(getSettings().Business.Name, "Eski dükkân");
  EXPECT_EQ(getSettingsMap()["business"]["name"], "Eski dükkân");
}

TEST(Caches, WhatARolledBackTransactionShowedIsNotKept) {
  Env env;
  ASSERT_TRUE(env.app);
  auto db = engineDb();
  EXPECT_TRUE(db->tx([&]() -> Error {
    mustRun("INSERT INTO settings(key, value) VALUES('business', '{\"name\":\"Geçici\"}')");
    mustRun("INSERT INTO products(name) VALUES('Geçici ürün')");
    // Read inside the transaction: it sees its own rows ...
    EXPECT_EQ(getSettings().Business.Name, "Geçici");
    EXPECT_TRUE(inCatalog("Geçici ürün"));
    return Error("vazgeç");
  }));
  // ... and after the rollback nobody does.
  EXPECT_EQ(getSettings().Business.Name, "");
  EXPECT_FALSE(inCatalog("Geçici ürün"));
}

TEST(Caches, ASecondDatabaseNeverSeesTheFirstOnesValues) {
  {
    Env first;
    ASSERT_TRUE(first.app);
    first.call("settings:set", {json{{"business", {{"name", "Birinci"}}}}});
    EXPECT_EQ(getSettings().Business.Name, "Birinci");
  }
  Env second;
  ASSERT_TRUE(second.app);
  EXPECT_EQ(getSettings().Business.Name, "");
}

TEST(Caches, SettingsPatchIsAllOrNothing) {
  Env env;
  ASSERT_TRUE(env.app);
  // A refused write of one key: the keys written before it in the same patch are undone.
  mustRun("CREATE TRIGGER refuse_business BEFORE INSERT ON settings WHEN NEW.key = 'business' "
          "BEGIN SELECT RAISE(ABORT, 'yazılamaz'); END");
  auto r = setSettings(json{{"agent", {{"mode", "siparis"}}}, {"business", {{"name", "Yarım"}}}});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("ayarlar kaydedilemedi: "), std::string::npos) << r.err.message();
  EXPECT_EQ(r.value["agent"]["mode"], "devir");
  EXPECT_EQ(getSettings().Agent.Mode, "devir");
  EXPECT_TRUE(qAll("SELECT key FROM settings WHERE key IN ('agent', 'business')").empty());
  // The failure is logged once the patch is rolled back, so its log row stays.
  EXPECT_FALSE(qAll("SELECT id FROM log WHERE text LIKE 'sql: %yazılamaz%'").empty());
}

TEST(StatementCache, EvictsTheLeastRecentlyUsed) {
  testing::EngineDb env;
  ASSERT_TRUE(env.ok);
  auto db = engineDb();
  const std::string hot = "SELECT 1 AS hot";
  const int rounds = 3 * int(Db::kStatementCache);
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(db->query(hot).ok());
    ASSERT_TRUE(db->query("SELECT " + std::to_string(i) + " AS n").ok());
  }
  // Evicted statements are finalized: the connection holds no more than the cache keeps ...
  int live = 0, hotRuns = 0;
  std::lock_guard lk(db->mutex());
  for (sqlite3_stmt* st = sqlite3_next_stmt(db->raw(), nullptr); st; st = sqlite3_next_stmt(db->raw(), st)) {
    ++live;
    if (hot == sqlite3_sql(st)) hotRuns = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0);
  }
  EXPECT_EQ(db->cachedStatements(), Db::kStatementCache);
  EXPECT_EQ(size_t(live), Db::kStatementCache);
  // ... and the statement used all along was never evicted: one prepared copy ran every time.
  EXPECT_EQ(hotRuns, rounds);
}

}  // namespace
}  // namespace kvt
