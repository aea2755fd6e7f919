// Backup and restore of a busy shop's year: at full size (KVT_BENCH_YEAR=1) 1,000,000 messages in
// 2,000 chats and 5,000 products with two pictures each (incompressible bytes, as JPEG files
// are); the default is a hundredth of it, so that a smoke run takes seconds. Each run
// times its floor beside it and prints the ratio:
// - export: a copy of the database (VACUUM INTO) and a ZIP of it (deflated) with the pictures
//   (stored), written with libzip directly;
// - restore: that floor (the safety backup) plus the table copy at its cheapest: the archive's
//   database inflated, its rows copied into a fresh file of the same schema with a page cache
//   that holds the indexes, the indexes built after the rows.
// The restore also reports the longest wait of a message stored every 5 ms while it runs.
// Other sizes: KVT_BENCH_BACKUP_MESSAGES, KVT_BENCH_BACKUP_PRODUCTS, KVT_BENCH_BACKUP_PICTURE_BYTES.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/backup.h"
#include "base/db.h"
#include "util/clock.h"

namespace fs = std::filesystem;

namespace {

using BackupBenchClock = std::chrono::steady_clock;

// Unset and empty variables give def; a set one goes through atoll, so text without leading digits
// counts as 0, not as the default.
int64_t backupBenchEnv(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

// The same fraction of the year as the year's benchmark reads.
double backupBenchYear() {
  const char* v = std::getenv("KVT_BENCH_YEAR");
  // atof gives 0 for text that is not a number, so the range check below catches it together with
  // zero, negative and too large values and falls back to 0.01. That makes 10,000 messages, 50
  // products and 100 pictures.
  double s = v ? std::atof(v) : 0.01;
  return s > 0 && s <= 4 ? s : 0.01;
}

double secondsSince(BackupBenchClock::time_point t0) {
  return std::chrono::duration<double>(BackupBenchClock::now() - t0).count();
}

// Runs every statement in the string in turn and stops at the first that fails, so a false result
// may leave earlier ones applied.
bool sideExec(sqlite3* c, const std::string& sql) { return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

// The shop both benchmarks share. Every early return in the constructor leaves ok false, and the
// benchmarks check it before they touch app or archive.
struct ShopYear {
  fs::path dir;
  std::shared_ptr<kvt::App> app;
  fs::path archive;
  bool ok = false;

  ShopYear() {
    dir = fs::temp_directory_path() / ("kvt-bench-backup-" + std::to_string(getpid()));
    // A process with the same id may have left its directory behind; its rows and files would mix
    // with the new ones.
    fs::remove_all(dir);
    auto made = kvt::newApp(dir, nullptr, nullptr, nullptr, [](std::string_view, const kvt::json&) {},
                            &kvt::RealClock::instance());
    if (!made.ok()) return;
    app = made.value;
    int64_t messages = backupBenchEnv("KVT_BENCH_BACKUP_MESSAGES", int64_t(1000000 * backupBenchYear()));
    // A small fraction would round down to no products: 0.0001 of 5,000 is 0.5, cut to 0 and
    // raised to 1 here.
    int64_t products = backupBenchEnv("KVT_BENCH_BACKUP_PRODUCTS", std::max<int64_t>(1, int64_t(5000 * backupBenchYear())));
    int64_t pictureBytes = backupBenchEnv("KVT_BENCH_BACKUP_PICTURE_BYTES", 40000);
    auto db = kvt::engineDb();
    auto run = [&](const std::string& sql) { return db->run(sql).ok(); };
    std::string n = std::to_string(messages), p = std::to_string(products);
    // Recursive queries make the rows inside SQLite, one statement per table. Message i goes to
    // chat i % 2000 + 1, so message 1 lands in chat 2 and message 2000 in chat 1, always one of
    // the 2,000 chats inserted first. The picture names must match the files written below.
    if (!run("INSERT INTO conversations (jid, name, created_at) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
             "FROM c WHERE i < 2000) SELECT printf('90555%07d@s.whatsapp.net', i), printf('Müşteri %d', i), i FROM c") ||
        !run("INSERT INTO messages (jid, wa_id, direction, author, text, processed, ts) WITH RECURSIVE c(i) AS (SELECT 1 "
             "UNION ALL SELECT i + 1 FROM c WHERE i < " + n + ") SELECT printf('90555%07d@s.whatsapp.net', i % 2000 + 1), "
             "printf('W%d', i), CASE i % 2 WHEN 0 THEN 'in' ELSE 'out' END, CASE i % 2 WHEN 0 THEN 'musteri' ELSE "
             "'temsilci' END, printf('Merhaba, %d numaralı ürünün fiyatı ve kargo süresi nedir?', i), 1, i * 1000 FROM c") ||
        !run("INSERT INTO products (id, name) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
             p + ") SELECT i, printf('Ürün %d', i) FROM c") ||
        !run("INSERT INTO product_images (product_id, file) SELECT id, printf('p%d-1.jpg', id) FROM products UNION ALL "
             "SELECT id, printf('p%d-2.jpg', id) FROM products"))
      return;
    fs::path media = dir / "medya";
    fs::create_directories(media);
    // The fixed seed gives the same picture bytes on every run, so archive sizes can be compared
    // between runs.
    std::mt19937_64 rng(7);
    std::string bytes(static_cast<size_t>(pictureBytes), '\0');
    for (int64_t i = 1; i <= products; ++i)
      for (int k = 1; k <= 2; ++k) {
        for (auto& b : bytes) b = static_cast<char>(rng());
        std::ofstream(media / ("p" + std::to_string(i) + "-" + std::to_string(k) + ".jpg"), std::ios::binary) << bytes;
      }
    // The archive lies beside "medya", not in it, so the floor's walk over the pictures does not
    // pack it.
    archive = dir / "yil.zip";
    ok = kvt::exportBackup(*app, archive, "").ok();
  }
  ~ShopYear() {
    // The app goes first, then the engine's database handle, and only then the files they work on.
    // The error_code form keeps a failed removal from throwing out of the destructor.
    app.reset();
    kvt::setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

ShopYear& shopYear() {
  // Built on the first call, outside the timed parts, and destroyed at process exit.
  static ShopYear s;
  return s;
}

// A copy of the database and a ZIP of it with the media files, nothing else.
bool backupFloor(ShopYear& s, const fs::path& out) {
  fs::path copy = s.dir / "floor.sqlite";
  // VACUUM INTO fails when its target already exists and is not empty.
  fs::remove(copy);
  sqlite3* c = nullptr;
  sqlite3_open_v2((s.dir / "veri.sqlite").c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  bool ok = sideExec(c, "VACUUM INTO '" + copy.string() + "'");
  sqlite3_close(c);
  if (!ok) return false;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  if (!za) return false;
  auto add = [&](const std::string& name, const fs::path& file, zip_int32_t method) {
    // libzip only notes the path here (offset 0, length -1 for the whole file) and reads it in
    // zip_close, so the copy must stay on disk until then.
    zip_int64_t idx = zip_file_add(za, name.c_str(), zip_source_file(za, file.c_str(), 0, -1), ZIP_FL_OVERWRITE);
    return idx >= 0 && zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) == 0;
  };
  ok = add("veri.sqlite", copy, ZIP_CM_DEFLATE);
  for (const auto& e : fs::directory_iterator(s.dir / "medya"))
    if (e.is_regular_file()) ok = ok && add("medya/" + e.path().filename().string(), e.path(), ZIP_CM_STORE);
  // zip_close stands first so that it runs even after a failed add; packing and writing happen in
  // it.
  ok = zip_close(za) == 0 && ok;
  fs::remove(copy);
  return ok;
}

// The archive's database inflated and its rows copied into a fresh file of the live schema.
bool tableCopyFloor(ShopYear& s) {
  fs::path inflated = s.dir / "floor-in.sqlite", fresh = s.dir / "floor-out.sqlite";
  fs::remove(inflated);
  fs::remove(fresh);
  {
    zip_t* za = zip_open(s.archive.c_str(), ZIP_RDONLY, nullptr);
    zip_file_t* f = za ? zip_fopen(za, "veri.sqlite", 0) : nullptr;
    if (!f) return false;
    // The stream lives in this block so that it is flushed and closed before SQLite attaches the
    // file.
    std::ofstream out(inflated, std::ios::binary);
    std::vector<char> buf(1 << 16);
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) out.write(buf.data(), n);
    zip_fclose(f);
    zip_discard(za);
  }
  sqlite3* c = nullptr;
  sqlite3_open(fresh.c_str(), &c);
  // Without journal and syncs a crash would ruin the file, which is fine for one deleted at the
  // end. The negative cache size is in KiB: 131072 KiB is 128 MiB.
  bool ok = sideExec(c, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-131072;") &&
            sideExec(c, "ATTACH '" + inflated.string() + "' AS y");
  std::vector<std::pair<std::string, std::string>> schema;
  sqlite3_stmt* st = nullptr;
  // Indexes that SQLite makes for UNIQUE and PRIMARY KEY have no SQL and come back with their
  // table. Rowid order keeps the order of creation.
  sqlite3_prepare_v2(c, "SELECT type, sql, name FROM y.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    // Names starting with "sqlite_" are reserved, so their CREATE would be refused.
    if (name.rfind("sqlite_", 0) == 0 || name.rfind("doc_fts_", 0) == 0) continue;
    schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  ok = ok && sideExec(c, "BEGIN");
  for (const auto& [type, sql] : schema)
    if (type == "table") ok = ok && sideExec(c, sql);
  for (const char* t : {"settings", "products", "product_images", "conversations", "messages"})
    ok = ok && sideExec(c, std::string("INSERT INTO main.") + t + " SELECT * FROM y." + t);
  // Whatever is not a table comes after the rows, so triggers in the schema do not fire for the
  // copied rows.
  for (const auto& [type, sql] : schema)
    if (type != "table") ok = ok && sideExec(c, sql);
  ok = ok && sideExec(c, "COMMIT");
  sqlite3_close(c);
  fs::remove(inflated);
  fs::remove(fresh);
  return ok;
}

void BM_BackupExport(benchmark::State& state) {
  auto& s = shopYear();
  if (!s.ok) return state.SkipWithError("the shop's year could not be made");
  double floor = 0, took = 0;
  for (auto _ : state) {
    auto t0 = BackupBenchClock::now();
    if (!backupFloor(s, s.dir / "floor.zip")) return state.SkipWithError("floor failed");
    // Overwritten in each iteration, so the counters show the last one; with Iterations(1) it is
    // the only one.
    floor = secondsSince(t0);
    t0 = BackupBenchClock::now();
    if (!kvt::exportBackup(*s.app, s.dir / "out.zip", "").ok()) return state.SkipWithError("export failed");
    took = secondsSince(t0);
    state.SetIterationTime(took);
  }
  state.counters["floor_s"] = floor;
  // An export of 3 s beside a floor of 2 s prints 1.5.
  state.counters["x_floor"] = took / floor;
  state.counters["archive_MB"] = double(fs::file_size(s.dir / "out.zip")) / 1e6;
}

void BM_BackupRestore(benchmark::State& state) {
  auto& s = shopYear();
  if (!s.ok) return state.SkipWithError("the shop's year could not be made");
  double floor = 0, took = 0;
  int64_t worst = 0;
  for (auto _ : state) {
    auto t0 = BackupBenchClock::now();
    if (!backupFloor(s, s.dir / "floor.zip") || !tableCopyFloor(s)) return state.SkipWithError("floor failed");
    floor = secondsSince(t0);

    std::atomic<bool> done{false};
    std::atomic<int64_t> worstMs{0};
    // Stands in for customers writing during the restore. Only this thread writes worstMs, so the
    // separate load and store lose no maximum.
    std::thread customer([&] {
      auto db = kvt::engineDb();
      for (int64_t i = 0; !done.load(); ++i) {
        auto w0 = BackupBenchClock::now();
        (void)db->run("INSERT INTO messages (jid, direction, author, text, ts) VALUES ('b@s', 'in', 'musteri', 'selam', ?)",
                      {i});
        // Whole milliseconds, cut down: a wait of 4.9 ms counts as 4. The pause comes after the
        // measurement and is not part of it.
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(BackupBenchClock::now() - w0).count();
        if (ms > worstMs.load()) worstMs = ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    t0 = BackupBenchClock::now();
    auto res = kvt::importBackup(*s.app, s.archive, "");
    took = secondsSince(t0);
    // Set after the time is taken, so joining the thread does not count. The join must come before
    // the error return, since destroying a joinable std::thread ends the process.
    done = true;
    customer.join();
    if (!res.ok()) return state.SkipWithError(res.err.message().c_str());
    // The import leaves a safety backup behind; it is removed so that it does not pile up in the
    // shop's files.
    fs::remove(res.value.safety);
    worst = worstMs.load();
    state.SetIterationTime(took);
  }
  state.counters["floor_s"] = floor;
  state.counters["x_floor"] = took / floor;
  state.counters["worst_wait_ms"] = double(worst);
}

// Registration order is run order: the export measures the shop before the restore writes into it.
// Manual time reports only what SetIterationTime gets, which leaves the floors out.
BENCHMARK(BM_BackupExport)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BackupRestore)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
