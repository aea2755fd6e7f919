// A busy shop's year of data: every page call through the developer HTTP mode on the real
// engine, beside its own SQL stepped straight on the file (the floor), and beside the same call
// on a tenth of the data (how it grows). Then the HTTP mode's resident memory after a burst of
// large calls.
//
// The year's size is a fraction read from KVT_BENCH_YEAR (1 = the full year: 20,000 chats of
// which 5,000 named customers, 1,000,000 messages, 5,000 products with two pictures each, 2,000
// orders, 3,000 appointments, 495,000 usage rows); the default is small so that a smoke run
// takes seconds. Each call is one benchmark function below: a new figure (a backup, a restore)
// is one more function on the same worlds.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/db.h"
#include "base/sysinfo.h"
#include "dev_engine.h"
#include "shop/customers.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Fills two data folders with generated shop data, one at the chosen scale and one at a tenth of
// it, and starts an engine process on each. The page benchmarks go through measurePage, which
// posts a call to the engine over loopback HTTP and compares it with the plain SQL and with the
// small world. The in-process benchmarks open the large world's folder here instead, and unset the
// engine database when done. Both worlds are built on first use, shared by all benchmarks and
// removed at exit, so no benchmark may change their rows.
constexpr const char* kYearToken = "bench-year-token";
constexpr int64_t kDayMs = 86'400'000;

// Unset, not a number, zero, negative or above 4 all fall back to 0.01, which gives 200 chats and
// 10,000 messages.
double yearScale() {
  const char* v = std::getenv("KVT_BENCH_YEAR");
  double s = v ? std::atof(v) : 0.01;
  return s > 0 && s <= 4 ? s : 0.01;
}

int64_t scaled(double full, double scale) { return std::max<int64_t>(1, static_cast<int64_t>(full * scale)); }

// ---- the data folder

struct YearCounts {
  // The named customers are part of the chats, not added to them.
  int64_t chats, named, messages, products, orders, appointments, usage;
};

YearCounts countsAt(double scale) {
  return {scaled(20000, scale), scaled(5000, scale), scaled(1000000, scale), scaled(5000, scale),
          scaled(2000, scale),  scaled(3000, scale), scaled(495000, scale)};
}

// Writes the year with the engine's schema, through one connection of its own, in one
// transaction: chats whose messages spread over the year (some of them today), products and
// their pictures, orders with a few items, appointments through the year and the weeks ahead,
// the model's usage rows.
bool writeYear(const fs::path& dataDir, const YearCounts& n) {
  fs::remove_all(dataDir);
  // openDB is called for the schema alone and returns an error on failure, hence true means stop.
  // The engine's database is then unset, as the rows go in through the plain connection below.
  if (kvt::openDB(dataDir)) return false;
  kvt::setEngineDb(nullptr);
  sqlite3* db = nullptr;
  if (sqlite3_open((dataDir / "veri.sqlite").c_str(), &db) != SQLITE_OK) return false;
  // Declared before the statements, so it is destroyed after them: sqlite3_close refuses a
  // connection that still has unfinalized statements. On an early return the close also rolls the
  // open transaction back.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> hold(db, sqlite3_close);
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  if (!exec("PRAGMA journal_mode=WAL; BEGIN")) return false;
  // A fixed seed repeats the same draws in each run of the same size; the timestamps still move,
  // since they are counted from now.
  std::mt19937_64 rng(2026);
  const int64_t now = kvt::nowMs(), yearAgo = now - 365 * kDayMs;
  // Both ends are included, and hi must not be below lo. uniform(1, 6) gives 1 to 6, uniform(0, 0)
  // gives 0.
  auto uniform = [&](int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng() % uint64_t(hi - lo + 1)); };
  struct Stmt {
    sqlite3_stmt* st = nullptr;
    ~Stmt() { sqlite3_finalize(st); }
  };
  auto prep = [&](Stmt& s, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &s.st, nullptr) == SQLITE_OK; };
  auto step = [](Stmt& s) {
    // An insert that worked ends in SQLITE_DONE. The reset must follow even then, because SQLite
    // rejects new bindings on a statement that was stepped and not reset.
    bool ok = sqlite3_step(s.st) == SQLITE_DONE;
    sqlite3_reset(s.st);
    return ok;
  };
  // SQLITE_TRANSIENT makes SQLite copy the bytes; many callers pass a temporary string that is
  // gone before the step.
  auto text = [](Stmt& s, int i, const std::string& v) { sqlite3_bind_text(s.st, i, v.c_str(), -1, SQLITE_TRANSIENT); };
  auto num = [](Stmt& s, int i, int64_t v) { sqlite3_bind_int64(s.st, i, v); };

  Stmt conv, msg, prod, img, ord, appt, use;
  if (!prep(conv, "INSERT INTO conversations(jid, phone, name, is_saved_contact, status, last_in_at, last_out_at, "
                  "created_at) VALUES(?,?,?,?,?,?,?,?)") ||
      !prep(msg, "INSERT INTO messages(jid, wa_id, direction, author, kind, text, processed, ts) VALUES(?,?,?,?,'text',?,1,?)") ||
      !prep(prod, "INSERT INTO products(category, name, sizes, price, description, sort, created_at) VALUES(?,?,?,?,?,?,?)") ||
      !prep(img, "INSERT INTO product_images(product_id, file, sort) VALUES(?,?,?)") ||
      !prep(ord, "INSERT INTO orders(jid, customer_name, phone, address, items, payment, total, status, created_at) "
                 "VALUES(?,?,?,?,?,?,?,?,?)") ||
      !prep(appt, "INSERT INTO appointments(jid, customer_name, phone, service_name, start_at, end_at, status, "
                  "created_at, updated_at) VALUES(?,?,?,'Kesim',?,?,?,?,?)") ||
      !prep(use, "INSERT INTO usage(profile_id, provider, model, input_tokens, cached_tokens, output_tokens, ms, "
                 "cost_usd, purpose, ts) VALUES(?, 'gemini', ?, ?, ?, ?, ?, ?, 'cevap', ?)"))
    return false;

  std::vector<std::string> jids;
  int64_t msgLeft = n.messages, waId = 0;
  for (int64_t c = 0; c < n.chats; ++c) {
    std::string phone = "90555" + std::to_string(1000000 + c);
    std::string jid = phone + "@s.whatsapp.net";
    jids.push_back(jid);
    // The average of what is left over the chats that are left, so a chat that drew much or little
    // is evened out by the later ones.
    const int64_t share = msgLeft / (n.chats - c);
    // With 10,000 messages for 200 chats the first share is 50 and the draw lies between 25 and
    // 75. The last chat takes the whole rest, and a chat gets at least one message even when none
    // are left, so very small scales can exceed the asked total.
    const int64_t count = std::max<int64_t>(1, c + 1 == n.chats ? msgLeft : uniform(share / 2, share * 3 / 2));
    msgLeft = std::max<int64_t>(0, msgLeft - count);
    // Chats began through the year; every fiftieth is of today.
    int64_t t = c % 50 == 0 ? now - uniform(1, 6) * 3'600'000 : uniform(yearAgo, now - kDayMs);
    // Kept before t moves on, as it becomes the chat's created_at.
    const int64_t first = t;
    int64_t lastIn = 0, lastOut = 0;
    for (int64_t m = 0; m < count; ++m) {
      // Messages alternate and begin with the customer's, so a chat of one message keeps lastOut
      // at 0.
      const bool in = m % 2 == 0;
      // Ten seconds to ten minutes after the one before, so ids and times rise together within a
      // chat.
      t += uniform(10'000, 600'000);
      text(msg, 1, jid);
      text(msg, 2, "W" + std::to_string(++waId));
      text(msg, 3, in ? "in" : "out");
      // Of the outgoing messages 1, 3, 5, 7 and 9 in each ten, the last is by "insan" and the
      // other four by "temsilci", the author that the stats floor counts.
      text(msg, 4, in ? "musteri" : (m % 10 == 9 ? "insan" : "temsilci"));
      text(msg, 5, in ? "Merhaba, bu ürünün fiyatı nedir, kargo kaç günde gelir?"
                      : "Merhaba! Fiyatı 450 TL, kargo 2-3 iş gününde elinizde olur.");
      num(msg, 6, t);
      if (!step(msg)) return false;
      (in ? lastIn : lastOut) = t;
    }
    // The chat's row comes after its messages because the last times in both directions are known
    // only now.
    text(conv, 1, jid);
    text(conv, 2, phone);
    // The first n.named chats carry a name. The others get an empty one, which sends the customers
    // query on to the orders and appointments to look for it.
    text(conv, 3, c < n.named ? "Müşteri " + std::to_string(c) : "");
    num(conv, 4, c < n.named ? 1 : 0);
    // About one chat in a hundred has the status that the home page's floor counts.
    text(conv, 5, c % 97 == 0 ? "devredildi" : "acik");
    num(conv, 6, lastIn);
    num(conv, 7, lastOut);
    num(conv, 8, first);
    if (!step(conv)) return false;
  }
  for (int64_t p = 0; p < n.products; ++p) {
    text(prod, 1, "Kategori " + std::to_string(p % 40));
    text(prod, 2, "Ürün " + std::to_string(p));
    text(prod, 3, "S, M, L, XL");
    text(prod, 4, std::to_string(100 + p % 900) + " TL");
    text(prod, 5, "Pamuklu, makinede yıkanabilir, dört renk seçeneği ile.");
    num(prod, 6, p);
    num(prod, 7, yearAgo);
    if (!step(prod)) return false;
    // Must be read before the pictures are inserted, since those inserts change the connection's
    // last row id.
    const int64_t id = sqlite3_last_insert_rowid(db);
    for (int i = 0; i < 2; ++i) {
      num(img, 1, id);
      // Just a name in the table; no picture is written to disk.
      text(img, 2, "urun-" + std::to_string(id) + "-" + std::to_string(i) + ".jpg");
      num(img, 3, i);
      if (!step(img)) return false;
    }
  }
  for (int64_t o = 0; o < n.orders; ++o) {
    // Drawn with repeats, so one customer can have several orders and another none.
    const std::string& jid = jids[size_t(uniform(0, int64_t(jids.size()) - 1))];
    text(ord, 1, jid);
    // A third of the orders have no name, so the customers query has empty names to skip.
    text(ord, 2, o % 3 == 0 ? "" : "Alıcı " + std::to_string(o));
    text(ord, 3, jid.substr(0, jid.find('@')));
    text(ord, 4, "Atatürk Cad. No " + std::to_string(o % 200) + " Kadıköy İstanbul");
    text(ord, 5, R"([{"product":"Ürün 12","size":"M","qty":1,"price":"450 TL"},)"
                 R"({"product":"Ürün 40","size":"L","qty":2,"price":"300 TL"}])");
    text(ord, 6, "kapıda");
    text(ord, 7, "1050 TL");
    // One order in ten is cancelled, which the customers query leaves out of its order count.
    text(ord, 8, o % 10 == 0 ? "iptal" : "teslim");
    // Evenly spaced from a year ago up to just before now: 2,000 orders lie 15,768,000 ms apart,
    // about 4.4 hours.
    num(ord, 9, yearAgo + o * (365 * kDayMs / n.orders));
    if (!step(ord)) return false;
  }
  for (int64_t a = 0; a < n.appointments; ++a) {
    const std::string& jid = jids[size_t(uniform(0, int64_t(jids.size()) - 1))];
    // Through the year and the three weeks ahead.
    const int64_t start = yearAgo + a * ((365 + 21) * kDayMs / n.appointments);
    text(appt, 1, jid);
    text(appt, 2, "Randevu " + std::to_string(a));
    text(appt, 3, jid.substr(0, jid.find('@')));
    num(appt, 4, start);
    // Lasts 15 to 60 minutes in quarter hours; the calendar query's lower bound relies on no
    // appointment being longer than an hour.
    num(appt, 5, start + uniform(1, 4) * 15 * 60'000);
    // Past appointments are "geldi" and coming ones "onayli", so both kinds of count on the home
    // page find rows.
    text(appt, 6, start < now ? "geldi" : "onayli");
    num(appt, 7, start - kDayMs);
    num(appt, 8, start - kDayMs);
    if (!step(appt)) return false;
  }
  for (int64_t u = 0; u < n.usage; ++u) {
    text(use, 1, u % 5 == 0 ? "p2" : "p1");
    text(use, 2, u % 5 == 0 ? "gemini-flash-lite" : "gemini-flash");
    num(use, 3, 4000 + u % 3000);
    num(use, 4, u % 2 ? 2000 : 0);
    num(use, 5, 120 + u % 300);
    num(use, 6, 900 + u % 2000);
    sqlite3_bind_double(use.st, 7, 0.0004 + double(u % 7) * 0.0001);
    // At 495,000 rows this is one about every 64 seconds, so the summary's windows of a day, a
    // week and a month cover clearly different numbers of rows.
    num(use, 8, yearAgo + u * (365 * kDayMs / n.usage));
    if (!step(use)) return false;
  }
  // The checkpoint moves the rows from the log into the main file and empties the log, so the
  // engine and the floors do not start by reading through a year-sized WAL.
  return exec("COMMIT") && exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// One data folder with the engine running on it in developer HTTP mode, and a connection of
// its own on the same file for the floors.
struct YearWorld {
  double scale;
  fs::path dir;
  std::unique_ptr<kvt::testing::DevEngine> eng;
  sqlite3* raw = nullptr;
  // Turns true at the last step of the constructor; any earlier failure leaves it false, and the
  // benchmarks must test it before they use eng or raw.
  bool ok = false;

  explicit YearWorld(double s) : scale(s) {
    // The process id keeps parallel runs apart and the scale keeps the two worlds of one run
    // apart.
    dir = fs::temp_directory_path() / ("kvt-bench-year-" + std::to_string(getpid()) + "-" + std::to_string(s));
    if (!writeYear(dir / "data", countsAt(s))) return;
    eng = std::make_unique<kvt::testing::DevEngine>(
        KVT_BACKEND_PATH, std::vector<std::string>{"-data", (dir / "data").string(), "-http", "127.0.0.1:0"},
        std::vector<std::string>{std::string("KVT_HTTP_TOKEN=") + kYearToken}, dir / "stderr.txt");
    if (!eng->waitReady(std::chrono::seconds(120))) return;
    ok = sqlite3_open_v2((dir / "data" / "veri.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  }
  ~YearWorld() {
    // Connection first, then the engine, then the folder, so the files are not deleted under an
    // open database. Closing a null handle does nothing, which covers a world that failed early.
    sqlite3_close(raw);
    eng.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One call; false when it failed.
  bool call(const std::string& ch, const std::string& args = "[]", size_t* bytes = nullptr) const {
    // A new client for each call, so the time includes connecting and concurrent callers share
    // nothing.
    httplib::Client cli("127.0.0.1", eng->port);
    cli.set_read_timeout(300, 0);
    cli.set_tcp_nodelay(true);  // as a browser sends: no wait for an acknowledgement between writes
    httplib::Headers h = {{"X-Kvt-Token", kYearToken}, {"Accept-Encoding", "gzip, deflate, br"}};
    // Both parts are pasted in as they are: args must already be a JSON array, and ch must need no
    // escaping.
    auto r = cli.Post("/api", h, R"({"ch":")" + ch + R"(","args":)" + args + "}", "application/json");
    if (bytes && r) *bytes = r->body.size();
    return r && r->status == 200;
  }

  // Steps a query to its end reading every column, as the engine reads its rows.
  bool floor(const std::string& sql, const std::vector<int64_t>& params = {}) const {
    sqlite3_stmt* st = nullptr;
    // Preparing is inside the measured time, so the floor includes SQLite's planning of the query.
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(st, int(i) + 1, params[i]);
    int rc;
    size_t sink = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // Text is counted by its length and other values are read as integers, NULL as 0. The sum
        // has no meaning; it keeps the reads from being optimized away.
        if (sqlite3_column_type(st, c) == SQLITE_TEXT) sink += size_t(sqlite3_column_bytes(st, c));
        else sink += size_t(sqlite3_column_int64(st, c));
      }
    benchmark::DoNotOptimize(sink);
    sqlite3_finalize(st);
    // The loop also ends on an error, and only SQLITE_DONE means that all rows were read.
    return rc == SQLITE_DONE;
  }
};

YearWorld& yearWorld(bool tenth) {
  // Both worlds are built on the first call, whichever one is asked for, so that cost falls on the
  // first benchmark that runs, outside its timed part.
  static YearWorld full(yearScale());
  static YearWorld small(yearScale() / 10);
  return tenth ? small : full;
}

double secondsOf(const std::function<bool()>& fn, bool* ok) {
  auto t0 = SteadyClock::now();
  // The flag is cleared on failure and never set, so one flag can collect the result of many runs.
  // The time is returned in both cases.
  if (!fn()) *ok = false;
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

// The middle of three runs drops a single slow one: 9, 4 and 5 give 5.
double median3(const std::function<bool()>& fn, bool* ok) {
  double t[3];
  for (double& x : t) x = secondsOf(fn, ok);
  std::sort(t, t + 3);
  return t[1];
}

// A page call at the year's size: its time per call, beside its floor at the same size and the
// same call at a tenth (medians of three), as counters in milliseconds and ratios.
struct PageCall {
  // The channel's name and its arguments as the text of a JSON array.
  std::string ch, args;
  // The floor: the SQL of what the page shows, with its parameters for a world.
  std::function<bool(const YearWorld&)> floor;
};

void measurePage(benchmark::State& state, const PageCall& page) {
  YearWorld& w = yearWorld(false);
  YearWorld& tenth = yearWorld(true);
  if (!w.ok || !tenth.ok) {
    state.SkipWithError("the year's data folder or its engine is not ready");
    return;
  }
  bool ok = true;
  size_t bytes = 0;
  // Just the call counts as the iteration's time. The medians below are separate runs, made after
  // these have warmed the caches.
  for (auto _ : state) state.SetIterationTime(secondsOf([&] { return w.call(page.ch, page.args, &bytes); }, &ok));
  const double call = median3([&] { return w.call(page.ch, page.args); }, &ok);
  const double sql = median3([&] { return page.floor(w); }, &ok);
  const double small = median3([&] { return tenth.call(page.ch, page.args); }, &ok);
  if (!ok) {
    state.SkipWithError("a call or its floor failed");
    return;
  }
  state.counters["call_ms"] = call * 1e3;
  state.counters["sql_ms"] = sql * 1e3;
  state.counters["x_sql"] = sql > 0 ? call / sql : 0;
  state.counters["tenth_ms"] = small * 1e3;
  // Near 10 means that the call grows with the data, near 1 that it hardly depends on it: 120 ms
  // against 15 ms gives 8.
  state.counters["x_tenth"] = small > 0 ? call / small : 0;
  state.counters["answer_kb"] = double(bytes) / 1024;
}

// ---- the calls measured

constexpr const char* kCustomersFloor = R"SQL(
SELECT c.jid, c.phone, c.is_saved_contact, c.status, c.created_at,
  COALESCE(NULLIF(c.name, ''),
    (SELECT o.customer_name FROM orders o WHERE o.jid = c.jid AND COALESCE(o.customer_name, '') <> ''
      ORDER BY o.id DESC LIMIT 1),
    (SELECT a.customer_name FROM appointments a WHERE a.jid = c.jid AND COALESCE(a.customer_name, '') <> ''
      ORDER BY a.id DESC LIMIT 1), '') AS name,
  c.msg_count, c.first_ts, c.last_ts,
  (SELECT COUNT(*) FROM orders o WHERE o.jid = c.jid AND o.status IS NOT 'iptal') AS order_count,
  (SELECT COUNT(*) FROM appointments a WHERE a.jid = c.jid AND a.status IS NOT 'iptal') AS appt_count,
  COALESCE((SELECT o.address FROM orders o WHERE o.jid = c.jid AND COALESCE(o.address, '') <> ''
    ORDER BY o.id DESC LIMIT 1), '') AS address
FROM conversations c ORDER BY c.last_ts IS NULL, c.last_ts DESC
)SQL";

void BM_CustomersList(benchmark::State& state) {
  measurePage(state, {"customers:list", "[]", [](const YearWorld& w) { return w.floor(kCustomersFloor); }});
}

void BM_StatsHome(benchmark::State& state) {
  measurePage(state, {"stats:home", "[]", [](const YearWorld& w) {
                        // Taken when the floor runs, so both bounds follow the current day; the
                        // chain of queries stops at the first that fails.
                        const int64_t t = kvt::localMidnightMs(kvt::nowMs()), n = kvt::nowMs();
                        return w.floor("SELECT COUNT(*) FROM conversations WHERE last_in_at > ?", {t}) &&
                               w.floor("SELECT COUNT(*) FROM messages WHERE author='temsilci' AND ts > ?", {t}) &&
                               w.floor("SELECT COUNT(*) FROM orders WHERE created_at > ?", {t}) &&
                               w.floor("SELECT COUNT(*) FROM conversations WHERE status='devredildi'") &&
                               w.floor("SELECT COUNT(*) FROM products") && w.floor("SELECT COUNT(*) FROM knowledge") &&
                               w.floor("SELECT COUNT(*) FROM appointments WHERE status IN ('onayli','geldi') AND "
                                       "start_at >= ? AND start_at < ?",
                                       {t, t + kDayMs}) &&
                               w.floor("SELECT COUNT(*) FROM appointments WHERE status='onayli' AND start_at > ?", {n}) &&
                               w.floor("SELECT COUNT(*) FROM documents WHERE active=1");
                      }});
}

void BM_UsageSummary(benchmark::State& state) {
  measurePage(state, {"usage:summary", "[]", [](const YearWorld& w) {
                        const int64_t n = kvt::nowMs();
                        bool ok = true;
                        // One grouped query per window: since local midnight, the last 7 days and
                        // the last 30.
                        for (int64_t since : {kvt::localMidnightMs(n), n - 7 * kDayMs, n - 30 * kDayMs})
                          ok = ok && w.floor("SELECT profile_id, MAX(provider), model, COUNT(*), SUM(input_tokens), "
                                             "SUM(cached_tokens), SUM(output_tokens), SUM(cost_usd) AS usd, AVG(ms) "
                                             "FROM usage WHERE ts > ? GROUP BY profile_id, model ORDER BY usd DESC",
                                             {since});
                        return ok;
                      }});
}

void BM_OrdersList(benchmark::State& state) {
  measurePage(state, {"orders:list", "[]", [](const YearWorld& w) { return w.floor("SELECT * FROM orders ORDER BY id DESC"); }});
}

void BM_ProductsList(benchmark::State& state) {
  measurePage(state, {"products:list", "[]", [](const YearWorld& w) {
                        return w.floor("SELECT p.*, i.* FROM products p LEFT JOIN product_images i ON i.product_id = "
                                       "p.id ORDER BY p.category, p.sort, p.id, i.sort, i.id");
                      }});
}

// The calendar's week around today.
std::pair<int64_t, int64_t> thisWeek() {
  // Three days back from today's midnight and seven days long: on a Thursday it runs from Monday
  // 00:00 to the next Monday 00:00.
  const int64_t from = kvt::localMidnightMs(kvt::nowMs()) - 3 * kDayMs;
  return {from, from + 7 * kDayMs};
}

void BM_CalendarWeek(benchmark::State& state) {
  auto [from, to] = thisWeek();
  measurePage(state, {"appt:list", "[" + std::to_string(from) + "," + std::to_string(to) + "]",
                      [from = from, to = to](const YearWorld& w) {
                        // An appointment counts if it overlaps the week, not just if it starts in
                        // it. The bound of one hour before the start limits how far back the query
                        // looks, and loses nothing here because no generated appointment is
                        // longer.
                        return w.floor("SELECT a.*, COALESCE(s.name, '') AS staff_name, COALESCE(s.color, '') AS "
                                       "staff_color FROM appointments a LEFT JOIN staff s ON s.id = a.staff_id "
                                       "WHERE a.start_at < ? AND a.end_at > ? AND a.start_at >= ? - 3600000 "
                                       "ORDER BY a.start_at",
                                       {to, from, from});
                      }});
}

void BM_ConversationsList(benchmark::State& state) {
  measurePage(state, {"conv:list", "[]", [](const YearWorld& w) {
                        // The limit of 500 caps the rows, so growth levels off once a world has
                        // more chats than that: at a scale of 0.025 for the large world and 0.25
                        // for the tenth.
                        return w.floor(
                            "SELECT c.*, (SELECT m.text FROM messages m WHERE m.jid=c.jid ORDER BY m.ts DESC, m.id DESC "
                            "LIMIT 1) AS last_text FROM conversations c ORDER BY c.last_ts DESC LIMIT 500");
                      }});
}

// The customers' sheet, written by the engine's own export in this process (the HTTP mode has
// no file dialog), beside the list's floor.
void BM_CustomersExport(benchmark::State& state) {
  YearWorld& w = yearWorld(false);
  if (!w.ok || kvt::openDB(w.dir / "data")) {
    state.SkipWithError("the year's data folder is not ready");
    return;
  }
  const fs::path out = w.dir / "musteriler.xlsx";
  bool ok = true;
  // exportCustomers returns an error, so its result is negated. The same file is written again in
  // each iteration.
  for (auto _ : state) state.SetIterationTime(secondsOf([&] { return !kvt::exportCustomers(out); }, &ok));
  const double sql = median3([&] { return w.floor(kCustomersFloor); }, &ok);
  // Unset before the check of ok, so that both ways out leave no engine database behind for the
  // next benchmark.
  kvt::setEngineDb(nullptr);
  if (!ok) {
    state.SkipWithError("the export failed");
    return;
  }
  state.counters["sql_ms"] = sql * 1e3;
  std::error_code ec;
  state.counters["file_kb"] = double(fs::file_size(out, ec)) / 1024;
}

// The orders' and the catalogue's answers built in this process, and their encoding, beside
// their floors: where a call's time goes besides the loopback.
void inProcess(benchmark::State& state, const std::function<kvt::json()>& build, const std::string& floorSql) {
  YearWorld& w = yearWorld(false);
  if (!w.ok || kvt::openDB(w.dir / "data")) {
    state.SkipWithError("the year's data folder is not ready");
    return;
  }
  bool ok = true;
  double encode = 0;
  for (auto _ : state) {
    // Declared outside the timed function, so freeing the answer is not part of the iteration's
    // time.
    kvt::json out;
    state.SetIterationTime(secondsOf([&] {
      out = build();
      return true;
    }, &ok));
    // Summed apart from the iteration's time and divided by the number of iterations below.
    encode += secondsOf([&] { return kvt::encodeJson(out).ok(); }, &ok);
  }
  const double sql = median3([&] { return w.floor(floorSql); }, &ok);
  // The same SQL through the engine's row reader. What it takes above sql_ms is the price of
  // turning rows into JSON, and what the build takes above it is the engine's own shaping. An
  // empty result counts as a failure.
  const double rows = median3([&] { return kvt::qJson(floorSql).size() > 0; }, &ok);
  kvt::setEngineDb(nullptr);
  if (!ok) {
    state.SkipWithError("a step failed");
    return;
  }
  state.counters["rows_ms"] = rows * 1e3;  // the floor's rows as JSON, nothing else
  state.counters["encode_ms"] = encode / double(state.iterations()) * 1e3;
  state.counters["sql_ms"] = sql * 1e3;
}

void BM_OrdersInProcess(benchmark::State& state) {
  inProcess(state, [] { return kvt::listOrders().value; }, "SELECT * FROM orders ORDER BY id DESC");
}

void BM_ProductsInProcess(benchmark::State& state) {
  inProcess(state, [] { return kvt::listProducts().value; },
            "SELECT p.*, i.* FROM products p LEFT JOIN product_images i ON i.product_id = p.id "
            "ORDER BY p.category, p.sort, p.id, i.sort, i.id");
}

// The HTTP mode's resident memory after a burst of 48 large calls from 8 browser connections at
// once (the chats' page, the catalogue, the orders), and its peak.
void BM_HttpMemoryAfterBurst(benchmark::State& state) {
  YearWorld& w = yearWorld(false);
  if (!w.ok) {
    state.SkipWithError("the year's data folder or its engine is not ready");
    return;
  }
  const char* calls[] = {"customers:list", "products:list", "orders:list"};
  bool ok = true;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int c = 0; c < 8; ++c)
      ts.emplace_back([&, c] {
        // Each thread starts one call further along the list, so different kinds overlap; with six
        // calls a thread makes each kind twice, 16 of each in all.
        for (int i = 0; i < 6; ++i)
          if (!w.call(calls[(c + i) % 3])) ++failed;
      });
    // Joined before failed is read and the time is taken, so the burst counts until its last call
    // has ended.
    for (auto& t : ts) t.join();
    if (failed) ok = false;
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - t0).count());
  }
  if (!ok) {
    state.SkipWithError("a call failed");
    return;
  }
  // Stays -1, shown as about 0 MB, when the status file cannot be read, as on a system without
  // /proc.
  long long rss = -1;
  std::ifstream in("/proc/" + std::to_string(w.eng->pid()) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stoll(line.substr(6)) * 1024;
  // The status line is in kB, turned into bytes above: "VmRSS: 51200 kB" ends up as 50 here.
  state.counters["rss_mb"] = double(rss) / (1 << 20);
  state.counters["peak_mb"] = double(w.eng->peakMemory()) / (1 << 20);
}

// Three fixed iterations keep a full-year run short, and manual time makes the report use what
// SetIterationTime was given instead of the whole loop body.
BENCHMARK(BM_CustomersList)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CustomersExport)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatsHome)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageSummary)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdersList)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdersInProcess)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductsList)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductsInProcess)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarWeek)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationsList)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
// One iteration, so the memory is read after a single burst. In a full run the same engine has
// already served the page calls above, so its figures include what those left; filter to this
// benchmark alone for a fresh engine.
BENCHMARK(BM_HttpMemoryAfterBurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // An unknown flag ends the program here, before any world is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
