// The engine's own time per customer message: from OnIncoming to the reply's SendText, with a
// model double that builds and serialises the real Gemini request (and reads it without
// parsing) and answers at once, and a clock whose waits are skipped, in a shop of 100 or 5,000
// products (two pictures each) and a chat with 10 or 10,000 past messages. Beside each message
// the same run times its floor: as many bare SQLite insert+selects of the message row (same
// schema, same journal and sync settings), each its own commit, as the message's road commits
// ("ratio_to_floor"); the single bare insert+select of earlier runs stays beside it
// ("ratio_to_bare"). "ratio_5000_to_100" sets the large shop beside the small one with the same
// chat, in wall time and ("cpu_ratio_5000_to_100") in processor time, which leaves out the
// syncs' drift. A test-chat turn (the owner's sandbox) is timed the same way at 100 and 5,000
// products.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "base/db.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "engine_floor.h"
#include "model/gemini.h"
#include "shop/media.h"

namespace fs = std::filesystem;
using namespace kvt;

namespace {

using namespace benchfloor;

// Answers at once, after the work a real call does before the network: the request body built
// and serialised as the adapter sends it, then read once as the transfer does (copied out, as
// into a socket's buffer).
class InstantModel final : public Model {
 public:
  Result<ChatResp> Chat(const CallCtx&, const Profile&, const std::string&, const ChatReq& req) override {
    std::string body = geminiRequestBody(req);
    thread_local std::string wire;
    wire.assign(body);
    benchmark::DoNotOptimize(wire.data());
    ChatResp r;
    r.Text = "Merhaba, nasıl yardımcı olabilirim?";
    r.Usage = {1200, 20, 0};
    return r;
  }
  Result<std::vector<std::string>> ListModels(const CallCtx&, const Profile&, const std::string&) override {
    return std::vector<std::string>{};
  }
};

class CountingMessenger final : public Messenger {
 public:
  void MarkRead(const std::string&, const std::vector<std::string>&) override {}
  std::string MeJid() override { return ""; }
  Result<std::string> SendImage(const std::string&, const std::string&, const std::string&) override { return std::string("I"); }
  Result<std::string> SendText(const std::string&, const std::string&) override {
    std::lock_guard lk(mu);
    ++texts;
    cv.notify_all();
    return "T" + std::to_string(texts);
  }
  std::string Status() override { return "bagli"; }
  void Typing(const std::string&, bool) override {}
  bool waitFor(int64_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return texts >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t texts = 0;
};

struct Floor {
  double wallNs = 0, cpuNs = 0;
};
Floor gBareAlone;

void BM_BareInsertSelect(benchmark::State& state) {
  Bare bare("alone");
  const int64_t syncs0 = gSyncs;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpuNow();
  for (auto _ : state) bare.once();
  double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  gBareAlone = {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / iters,
                (cpuNow() - cpu0) / iters};
  state.counters["cpu_us"] = gBareAlone.cpuNs / 1000;
  state.counters["syncs"] = double(gSyncs - syncs0) / iters;
}
BENCHMARK(BM_BareInsertSelect)->UseRealTime();

constexpr const char* kSmallChat = "905550000010@s.whatsapp.net";
constexpr const char* kBigChat = "905550010000@s.whatsapp.net";

// A shop with its catalogue and two chats, built once per process in one transaction.
struct Shop {
  fs::path dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  SkipClock clock;
  CountingMessenger wa;
  std::unique_ptr<Agent> agent;
  int64_t sent = 0, seq = 0;
  bool ok = false;

  explicit Shop(int products) {
    dir = fs::temp_directory_path() / ("kvt-bench-agent-" + std::to_string(getpid()) + "-" + std::to_string(products));
    fs::remove_all(dir);
    if (openDB(dir)) return;
    db = engineDb();
    fs::create_directories(dir / "medya");
    setMediaDir(dir / "medya");
    setSettings(json::parse(R"({"agent":{"first_delay_min":0,"first_delay_max":0,"batch_window":0,"max_replies_per_hour":1000000000},
      "reminders":{"quiet_start":0,"quiet_end":0},
      "ai":{"chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"T","model":"m","caps":{"text":true}}]}})"));
    secrets->Set("profile:p1", "k");
    int64_t old = kvt::nowMs() - 30LL * 86400000;
    Error err = db->tx([&]() -> Error {
      for (int i = 0; i < products; ++i) {
        auto id = db->run("INSERT INTO products(category, name, price, sizes, description, sort, created_at) "
                          "VALUES(?, ?, ?, ?, ?, ?, ?)",
                          {"Kategori " + std::to_string(i % 12), "Ürün " + std::to_string(i), "450 TL",
                           "S, M, L", "Pamuklu, yıkanabilir, iki renk seçeneği", i, old});
        if (!id.ok()) return id.err;
        for (int k = 0; k < 2; ++k)
          if (auto r = db->run("INSERT INTO product_images(product_id, file, dhash, sort) VALUES(?, ?, ?, ?)",
                               {id.value.lastInsertRowid, "p" + std::to_string(i) + "-" + std::to_string(k) + ".jpg",
                                "00ff00ff00ff00ff,ff00ff00ff00ff00", k});
              !r.ok())
            return r.err;
      }
      for (auto [jid, past] : {std::pair{kSmallChat, 10}, std::pair{kBigChat, 10000}}) {
        if (auto r = db->run("INSERT INTO conversations(jid, phone, name, created_at) VALUES(?, ?, 'Ayşe', ?)",
                             {jid, std::string(jid).substr(0, 12), old});
            !r.ok())
          return r.err;
        for (int m = 0; m < past; ++m) {
          bool in = m % 2 == 0;
          if (auto r = db->run("INSERT INTO messages(jid, direction, author, text, processed, ts) VALUES(?, ?, ?, ?, 1, ?)",
                               {jid, in ? "in" : "out", in ? "musteri" : "temsilci",
                                in ? "Bu ürünün bedenleri var mı?" : "Evet, S, M ve L bedenleri var.", old + m});
              !r.ok())
            return r.err;
        }
      }
      return {};
    });
    if (err) return;
    Agent::Deps d;
    d.model = std::make_shared<InstantModel>();
    d.secrets = secrets;
    d.messenger = &wa;
    d.clock = &clock;
    d.now = [this] { return clock.nowMs(); };
    // A turn ends with the event "conversation" (the intake sends one too): two per message.
    d.emit = [this](std::string_view name, const json&) {
      if (name != "conversation") return;
      std::lock_guard lk(mu);
      ++events;
      cv.notify_all();
    };
    d.rand = [] { return 0.0; };
    agent = std::make_unique<Agent>(std::move(d));
    ok = true;
  }
  ~Shop() {
    agent.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One customer message into the chat and the engine's reply to it.
  bool message(const char* jid) {
    InMsg m;
    m.Jid = jid;
    m.Phone = m.Jid.substr(0, m.Jid.find('@'));
    m.PushName = "Ayşe";
    m.WaID = "W" + std::to_string(++seq);
    m.Kind = "text";
    m.Text = "Merhaba, fiyat nedir?";
    clock.nextHour();
    m.Ts = clock.nowMs();
    agent->OnIncoming(m);
    if (!wa.waitFor(++sent)) return false;
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return events >= 2 * sent; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t events = 0;
};

Shop& shop(int products) {
  static Shop small(100), large(5000);
  return products == 100 ? small : large;
}

Floor gSmallShop;


// The message's own wall and processor time per (products, past), for the large shop's ratio to
// the small one. The processor time leaves out the disk's syncs, whose latency on a shared
// machine drifts far more than the work around them.
std::map<std::pair<int64_t, int64_t>, Floor> gMessage;

// Arguments: products, past messages in the chat. Each iteration runs the floor (as many bare
// insert+selects, each committed and synced on its own, as the message syncs) and then one customer
// message: the two share the disk's state of the moment, whose sync latency drifts a lot over a
// run, so their ratio holds better than two separate runs'. The reported time is the message's.
void BM_CustomerMessageToReply(benchmark::State& state) {
  auto& s = shop(int(state.range(0)));
  if (!s.ok) return state.SkipWithError("shop setup failed");
  setEngineDb(s.db);
  const char* jid = state.range(1) == 10 ? kSmallChat : kBigChat;
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), countCommit, nullptr);
  }
  // Warm: the caches are filled, and the road's syncs to disk counted for the floor (one of
  // its commits skips its own sync; a checkpoint now and then adds one).
  const int64_t warmSyncs = gSyncs;
  for (int k = 0; k < 3; ++k)
    if (!s.message(jid)) return state.SkipWithError("no reply");
  const int64_t roadCommits = std::max<int64_t>(1, (gSyncs - warmSyncs + 1) / 3);
  static Bare bare("beside");
  Floor msg, single, floor;
  int64_t commits = 0, syncs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuNow();
    bare.once();
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpuNow();
    for (int64_t k = 1; k < roadCommits; ++k) bare.once();
    auto t2 = std::chrono::steady_clock::now();
    double c2 = cpuNow();
    const int64_t commits0 = gCommits, syncs0 = gSyncs;
    if (!s.message(jid)) {
      state.SkipWithError("no reply");
      break;
    }
    auto t3 = std::chrono::steady_clock::now();
    double c3 = cpuNow();
    commits += gCommits - commits0;
    syncs += gSyncs - syncs0;
    single.wallNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    single.cpuNs += c1 - c0;
    floor.wallNs += std::chrono::duration<double, std::nano>(t2 - t0).count();
    floor.cpuNs += c2 - c0;
    double wall = std::chrono::duration<double, std::nano>(t3 - t2).count();
    msg.wallNs += wall;
    msg.cpuNs += c3 - c2;
    state.SetIterationTime(wall / 1e9);
  }
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), nullptr, nullptr);
  }
  double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  Floor per{msg.wallNs / iters, msg.cpuNs / iters};
  if (state.range(0) == 100 && state.range(1) == 10) gSmallShop = per;
  gMessage[{state.range(0), state.range(1)}] = per;
  state.counters["commits"] = double(commits) / iters;
  if (gCounting) state.counters["syncs"] = double(syncs) / iters;
  state.counters["floor_commits"] = double(roadCommits);
  state.counters["cpu_us"] = per.cpuNs / 1000;
  state.counters["bare_us"] = single.wallNs / iters / 1000;
  state.counters["floor_us"] = floor.wallNs / iters / 1000;
  if (floor.wallNs > 0) state.counters["ratio_to_floor"] = msg.wallNs / floor.wallNs;
  if (single.wallNs > 0) state.counters["ratio_to_bare"] = msg.wallNs / single.wallNs;
  if (single.cpuNs > 0) state.counters["cpu_ratio_to_bare"] = msg.cpuNs / single.cpuNs;
  // The same floor run on its own, before the shop's writes share the disk with it.
  if (gBareAlone.wallNs > 0) state.counters["ratio_to_bare_alone"] = per.wallNs / gBareAlone.wallNs;
  if (gSmallShop.wallNs > 0) state.counters["ratio_to_small_shop"] = per.wallNs / gSmallShop.wallNs;
  if (gSmallShop.cpuNs > 0) state.counters["cpu_ratio_to_small_shop"] = per.cpuNs / gSmallShop.cpuNs;
  if (state.range(0) == 5000)
    if (auto it = gMessage.find({100, state.range(1)}); it != gMessage.end() && it->second.wallNs > 0) {
      state.counters["ratio_5000_to_100"] = per.wallNs / it->second.wallNs;
      if (it->second.cpuNs > 0) state.counters["cpu_ratio_5000_to_100"] = per.cpuNs / it->second.cpuNs;
    }
  setEngineDb(nullptr);
}
BENCHMARK(BM_CustomerMessageToReply)
    ->ArgNames({"products", "past"})
    ->Args({100, 10})
    ->Args({5000, 10})
    ->Args({100, 10000})
    ->Args({5000, 10000})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

Floor gTestTurn100;

// One turn of the owner's test chat (a sandbox: nothing is sent, only the usage row is written),
// as the "test chat" channel runs it, beside its floor of as many bare commits.
void BM_TestChatTurn(benchmark::State& state) {
  auto& s = shop(int(state.range(0)));
  if (!s.ok) return state.SkipWithError("shop setup failed");
  setEngineDb(s.db);
  Settings settings = getSettings();
  const Profile profile = settings.AI.Profiles.at(0);
  TurnCtx ctx;
  ctx.Jid = "deneme:bench";
  ctx.Sandbox = true;
  ctx.Purpose = "deneme";
  int replies = 0;
  ctx.Send = [&](const std::string&) -> Error {
    ++replies;
    return {};
  };
  ctx.SendImage = [](const std::string&, const std::string&) -> Error { return {}; };
  ctx.Handover = [](const std::string&) -> Error { return {}; };
  ctx.SaveOrder = [](const json&) -> Result<int64_t> { return int64_t(0); };
  auto turn = [&]() -> bool {
    auto prepared = s.agent->prepareTurn({TurnItem{"text", "Merhaba, fiyat nedir?", "", 0}}, "deneme", profile);
    if (!prepared.ok()) return false;
    return s.agent->runTurn({}, profile, prepared.value.User, ctx, settings).ok();
  };
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), countCommit, nullptr);
  }
  const int64_t warm = gCommits;
  if (!turn()) return state.SkipWithError("turn failed");
  const int64_t turnCommits = gCommits - warm;
  static Bare bare("test-chat");
  double turnNs = 0, turnCpuNs = 0, floorNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t k = 0; k < turnCommits; ++k) bare.once();
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuNow();
    if (!turn()) {
      state.SkipWithError("turn failed");
      break;
    }
    const double c2 = cpuNow();
    auto t2 = std::chrono::steady_clock::now();
    floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    double wall = std::chrono::duration<double, std::nano>(t2 - t1).count();
    turnNs += wall;
    turnCpuNs += c2 - c1;
    state.SetIterationTime(wall / 1e9);
  }
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), nullptr, nullptr);
  }
  const double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["commits"] = double(turnCommits);
  state.counters["floor_us"] = floorNs / iters / 1000;
  if (floorNs > 0) state.counters["ratio_to_floor"] = turnNs / floorNs;
  const Floor per{turnNs / iters, turnCpuNs / iters};
  state.counters["cpu_us"] = per.cpuNs / 1000;
  if (state.range(0) == 100) gTestTurn100 = per;
  if (state.range(0) == 5000 && gTestTurn100.wallNs > 0) {
    state.counters["ratio_5000_to_100"] = per.wallNs / gTestTurn100.wallNs;
    if (gTestTurn100.cpuNs > 0) state.counters["cpu_ratio_5000_to_100"] = per.cpuNs / gTestTurn100.cpuNs;
  }
  benchmark::DoNotOptimize(replies);
  setEngineDb(nullptr);
}
BENCHMARK(BM_TestChatTurn)->ArgName("products")->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
