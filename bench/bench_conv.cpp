// The conversation channels the interface calls on a shop's year of data: 20,000 chats of 15
// messages and one of 7,729. The list of the 500 newest, one old chat by its jid, a search by
// name and one that finds nothing (every message read), the unread count, and the longest
// chat whole against its newest window of 200 and the window before.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/db.h"
#include "base/secrets.h"
#include "util/clock.h"

namespace fs = std::filesystem;

namespace {

constexpr int kChats = 20000;
constexpr int kPerChat = 15;
constexpr int kLongest = 7729;

struct ConvShop {
  fs::path dir;
  kvt::RealClock clock;
  std::shared_ptr<kvt::App> app;
  int64_t windowStart = 0;
  ConvShop() {
    // The process id keeps two runs at once out of each other's folder. Clearing it first matters
    // because a killed run leaves its data behind and ids are reused.
    dir = fs::temp_directory_path() / ("kvt-bench-conv-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto made = kvt::newApp(dir, std::make_shared<kvt::memSecrets>(), std::make_shared<kvt::noDialogs>(), nullptr,
                            [](std::string_view, const kvt::json&) {}, &clock);
    // On failure app stays null, and run() then skips the benchmark instead of calling through it.
    if (!made.ok()) return;
    app = made.value;
    kvt::mustRun("BEGIN");
    // Numbers 1 to 20,000 give the jids 905000000001 to 905000020000. The comparison i % 40 = 0
    // stores 0 or 1, so every fortieth chat is unread, 500 in all.
    kvt::mustRun(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO conversations(jid, phone, name, unread) SELECT (905000000000 + i) || '@s.whatsapp.net', "
        "905000000000 + i, 'Müşteri ' || i, i % 40 = 0 FROM n",
        {int64_t(kChats)});
    // Here i runs from 0 to 299,999, and the integer division i / 15 hands out chats in blocks:
    // rows 0 to 14 go to 905000000001, row 15 starts 905000000002, and the last row lands in
    // 905000020000. These must stay the jids inserted above. Messages are one minute apart, so a
    // higher chat number also means a newer chat.
    kvt::mustRun(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<?1 * ?2 - 1) "
        "INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
        "SELECT (905000000001 + i / ?2) || '@s.whatsapp.net', 'in', 'musteri', 'text', "
        "'Merhaba, bu ürünün fiyatı nedir? ' || i, 1, 1700000000000 + i * 60000 FROM n",
        {int64_t(kChats), int64_t(kPerChat)});
    kvt::mustRun("INSERT INTO conversations(jid, name) VALUES('905320000000@s.whatsapp.net', 'Büyük Müşteri')");
    // The times start at 1800000000000, later than the last ordinary message at 1717999940000, so
    // this chat is the newest of all.
    kvt::mustRun(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
        "SELECT '905320000000@s.whatsapp.net', 'in', 'musteri', 'text', 'Mesaj ' || i, 1, 1800000000000 + i * 60000 "
        "FROM n",
        {int64_t(kLongest)});
    kvt::mustRun("COMMIT");
    // The id of the first message in the newest window is kept as the "before" mark for the older
    // window. It is fetched here, after the commit, so that the lookup is not timed.
    auto newest = call("conv:messages", {kvt::json(kBig), kvt::json{{"limit", 200}}});
    if (newest.is_array() && !newest.empty()) windowStart = newest[0]["id"].get<int64_t>();
  }
  // The engine goes first, then the global database handle, and the folder last, when nothing here
  // uses it any more. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  ~ConvShop() {
    app.reset();
    kvt::setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // An error becomes a null value, which run() counts as 0 rows.
  kvt::json call(const std::string& ch, std::vector<kvt::json> args) {
    auto r = app->Handle(ch, args);
    return r.ok() ? r.value : kvt::json();
  }
  static constexpr const char* kBig = "905320000000@s.whatsapp.net";
};

// Built on first use and shared by all the benchmarks, so the data is written once. They must only
// read, or one would change the counts another expects.
ConvShop& shop() {
  static ConvShop s;
  return s;
}

void run(benchmark::State& state, const std::string& ch, std::vector<kvt::json> args, size_t want) {
  auto& s = shop();
  if (!s.app) return state.SkipWithError("the engine did not start");
  size_t got = 0;
  for (auto _ : state) {
    kvt::json out = s.call(ch, args);
    // An array counts as its length and a plain number as 1, which is why the unread count is
    // expected to give 1.
    got = out.is_array() ? out.size() : size_t(out.is_number());
    benchmark::DoNotOptimize(out);
  }
  if (got != want) state.SkipWithError(("answered " + std::to_string(got) + " rows").c_str());
}

void BM_ConvList(benchmark::State& st) { run(st, "conv:list", {}, 500); }
void BM_ConvListOneOldChat(benchmark::State& st) {
  run(st, "conv:list", {kvt::json{{"jid", "905000000001@s.whatsapp.net"}}}, 1);
}
// The capitals test case folding against the stored "Müşteri". The 11 hits are number 1999 and the
// ten from 19990 to 19999; 11999 does not match, because the digits must follow the name directly.
void BM_ConvSearchName(benchmark::State& st) { run(st, "conv:list", {kvt::json{{"q", "MÜŞTERİ 1999"}}}, 11); }
void BM_ConvSearchNothing(benchmark::State& st) { run(st, "conv:list", {kvt::json{{"q", "kargom nerede"}}}, 0); }
void BM_ConvUnread(benchmark::State& st) { run(st, "conv:unread", {}, 1); }
void BM_LongestChatWhole(benchmark::State& st) { run(st, "conv:messages", {kvt::json(ConvShop::kBig)}, kLongest); }
void BM_LongestChatNewest200(benchmark::State& st) {
  run(st, "conv:messages", {kvt::json(ConvShop::kBig), kvt::json{{"limit", 200}}}, 200);
}
void BM_LongestChatOlder200(benchmark::State& st) {
  run(st, "conv:messages", {kvt::json(ConvShop::kBig), kvt::json{{"limit", 200}, {"before", shop().windowStart}}}, 200);
}

BENCHMARK(BM_ConvList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvListOneOldChat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvSearchName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvSearchNothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvUnread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestChatWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestChatNewest200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongestChatOlder200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
