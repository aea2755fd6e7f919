// The engine's own time per customer message: from OnIncoming to the reply's SendText, with a
// model that answers at once and a clock whose waits are skipped. Reported with the ratio to one
// bare SQLite insert+select of the same message row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent.h"
#include "db.h"
#include "media.h"
#include "secrets.h"
#include "settings.h"

namespace fs = std::filesystem;
using namespace kvt;

namespace {

// Fires timers at once and never waits.
class SkipClock final : public Clock {
 public:
  struct Done final : Stopper {
    bool stop() override { return false; }
  };
  int64_t nowMs() override { return kvt::nowMs(); }
  std::shared_ptr<Stopper> afterFunc(Millis, std::function<void()> fn) override {
    std::thread(std::move(fn)).detach();
    return std::make_shared<Done>();
  }
  bool sleep(Millis, std::stop_token st) override { return !st.stop_requested(); }
};

class InstantModel final : public Model {
 public:
  Result<ChatResp> Chat(const CallCtx&, const Profile&, const std::string&, const ChatReq&) override {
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

fs::path benchDir() { return fs::temp_directory_path() / ("kvt-bench-agent-" + std::to_string(getpid())); }

double gBareNs = 0;

// One bare insert+select of a message row, straight on SQLite.
void BM_BareInsertSelect(benchmark::State& state) {
  // The same kind of file and journal as the engine's database.
  fs::path file = fs::temp_directory_path() / ("kvt-bench-bare-" + std::to_string(getpid()) + ".sqlite");
  fs::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, jid TEXT NOT NULL, wa_id TEXT, "
               "direction TEXT NOT NULL, author TEXT NOT NULL, kind TEXT DEFAULT 'text', text TEXT DEFAULT '', "
               "media TEXT DEFAULT '', processed INTEGER DEFAULT 0, ts INTEGER NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ins = nullptr, *sel = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages(jid, wa_id, direction, author, kind, text, ts) VALUES(?,?,'in','musteri','text',?,?)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM messages WHERE id=?", -1, &sel, nullptr);
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string wa = "W" + std::to_string(++n);
    sqlite3_bind_text(ins, 1, "905551112233@s.whatsapp.net", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, wa.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, "Merhaba, fiyat nedir?", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 4, n);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_bind_int64(sel, 1, sqlite3_last_insert_rowid(db));
    while (sqlite3_step(sel) == SQLITE_ROW) {
    }
    sqlite3_reset(sel);
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  gBareNs = state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(db);
  for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext);
}
BENCHMARK(BM_BareInsertSelect);

void BM_CustomerMessageToReply(benchmark::State& state) {
  fs::path dir = benchDir();
  fs::remove_all(dir);
  if (openDB(dir)) {
    state.SkipWithError("database");
    return;
  }
  fs::create_directories(dir / "medya");
  setMediaDir(dir / "medya");
  setSettings(json::parse(R"({"agent":{"first_delay_min":0,"first_delay_max":0,"batch_window":0},
    "reminders":{"quiet_start":0,"quiet_end":0},
    "ai":{"chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"T","model":"m","caps":{"text":true}}]}})"));
  auto secrets = std::make_shared<memSecrets>();
  secrets->Set("profile:p1", "k");
  SkipClock clock;
  CountingMessenger wa;
  Agent::Deps d;
  d.model = std::make_shared<InstantModel>();
  d.secrets = secrets;
  d.messenger = &wa;
  d.clock = &clock;
  d.emit = [](std::string_view, const json&) {};
  d.rand = [] { return 0.0; };
  auto agent = std::make_unique<Agent>(std::move(d));
  int64_t n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++n;
    InMsg m;
    m.Jid = "90555" + std::to_string(1000000 + n) + "@s.whatsapp.net";
    m.Phone = m.Jid.substr(0, m.Jid.find('@'));
    m.PushName = "Ayşe";
    m.WaID = "W" + std::to_string(n);
    m.Kind = "text";
    m.Text = "Merhaba, fiyat nedir?";
    m.Ts = kvt::nowMs();
    agent->OnIncoming(m);
    if (!wa.waitFor(n)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  double per = state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
  if (gBareNs > 0) state.counters["ratio_to_bare_insert_select"] = per / gBareNs;
  agent.reset();
  setEngineDb(nullptr);
  fs::remove_all(dir);
}
BENCHMARK(BM_CustomerMessageToReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
