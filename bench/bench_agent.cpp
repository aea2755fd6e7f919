// The engine's own time per customer message: from OnIncoming to the reply's SendText, with a
// model that answers at once and a clock whose waits are skipped, in a shop of 100 or 5,000
// products (two pictures each) and a chat with 10 or 10,000 past messages. Each case prints its
// ratio to one bare SQLite insert+select of the same message row (same schema, same journal and
// sync settings), run beside each message, and to the small shop measured in the same run, in
// wall time and in process CPU time (all threads).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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

// Fires timers at once, on one timer thread as the real clock does, and never waits. Each
// customer message comes an hour after the one before: a real chat does not get thousands of
// answers within one hour (the hourly reply limit stops it long before), which would make the
// limit's count grow with the benchmark's length.
class SkipClock final : public Clock {
 public:
  struct Done final : Stopper {
    bool stop() override { return false; }
  };
  int64_t nowMs() override { return kvt::nowMs() + offset_; }
  void nextHour() { offset_ += 3'600'000; }
  std::shared_ptr<Stopper> afterFunc(Millis, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      due_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return std::make_shared<Done>();
  }
  bool sleep(Millis, std::stop_token st) override { return !st.stop_requested(); }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (cv_.wait(lk, st, [&] { return !due_.empty(); })) {
      auto fn = std::move(due_.front());
      due_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::atomic<int64_t> offset_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> due_;
  std::jthread timer_{[this](std::stop_token st) { loop(st); }};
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

// Counts the syncs to disk of every SQLite file of the process: a VFS over the default one whose
// files pass every call through, counting xSync.
std::atomic<int64_t> gSyncs{0};

struct CountedFile {
  sqlite3_file base;  // must come first: SQLite sees this
  sqlite3_file* real;
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real; }

int cfClose(sqlite3_file* f) {
  int rc = realOf(f)->pMethods ? realOf(f)->pMethods->xClose(realOf(f)) : SQLITE_OK;
  sqlite3_free(realOf(f));
  return rc;
}
int cfRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xRead(realOf(f), b, n, o); }
int cfWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return realOf(f)->pMethods->xWrite(realOf(f), b, n, o); }
int cfTruncate(sqlite3_file* f, sqlite3_int64 n) { return realOf(f)->pMethods->xTruncate(realOf(f), n); }
int cfSync(sqlite3_file* f, int flags) {
  ++gSyncs;
  return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int cfFileSize(sqlite3_file* f, sqlite3_int64* n) { return realOf(f)->pMethods->xFileSize(realOf(f), n); }
int cfLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int cfUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int cfCheckLock(sqlite3_file* f, int* r) { return realOf(f)->pMethods->xCheckReservedLock(realOf(f), r); }
int cfControl(sqlite3_file* f, int op, void* a) { return realOf(f)->pMethods->xFileControl(realOf(f), op, a); }
int cfSector(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int cfDevice(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
int cfShmMap(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), i, sz, ext, p);
}
int cfShmLock(sqlite3_file* f, int o, int n, int fl) { return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl); }
void cfShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int cfShmUnmap(sqlite3_file* f, int del) { return realOf(f)->pMethods->xShmUnmap(realOf(f), del); }
int cfFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return realOf(f)->pMethods->xFetch(realOf(f), o, n, p); }
int cfUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return realOf(f)->pMethods->xUnfetch(realOf(f), o, p); }

const sqlite3_io_methods kCountedIo = {3,         cfClose,   cfRead,      cfWrite,  cfTruncate, cfSync,
                                       cfFileSize, cfLock,    cfUnlock,    cfCheckLock, cfControl, cfSector,
                                       cfDevice,  cfShmMap,  cfShmLock,   cfShmBarrier, cfShmUnmap, cfFetch,
                                       cfUnfetch};

sqlite3_vfs gCountingVfs;

int cvOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* under = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(under->szOsFile));
  if (!real) return SQLITE_NOMEM;
  std::memset(real, 0, size_t(under->szOsFile));
  auto* cf = reinterpret_cast<CountedFile*>(f);
  cf->real = real;
  int rc = under->xOpen(under, name, real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(real);
    cf->base.pMethods = nullptr;
    return rc;
  }
  cf->base.pMethods = &kCountedIo;
  return SQLITE_OK;
}

// Installs the counting VFS as the default, before any database is opened.
bool countSyncs() {
  sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
  gCountingVfs = *under;
  gCountingVfs.zName = "kvt-bench-counting";
  gCountingVfs.szOsFile = sizeof(CountedFile);
  gCountingVfs.pAppData = under;
  gCountingVfs.xOpen = cvOpen;
  gCountingVfs.pNext = nullptr;
  return sqlite3_vfs_register(&gCountingVfs, 1) == SQLITE_OK;
}
const bool gCounting = countSyncs();

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// One bare insert+select of a message row straight on SQLite, on a database of its own with the
// engine's schema and connection options, so the row lands in the same table and indexes.
class Bare {
 public:
  explicit Bare(const std::string& tag)
      : file_(fs::temp_directory_path() / ("kvt-bench-bare-" + std::to_string(getpid()) + "-" + tag + ".sqlite")) {
    fs::remove(file_);
    sqlite3_open(file_.c_str(), &db_);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;", nullptr, nullptr, nullptr);
    for (auto script : schemaScripts()) sqlite3_exec(db_, std::string(script).c_str(), nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO messages(jid, wa_id, direction, author, kind, text, ts) VALUES(?,?,'in','musteri','text',?,?)",
                       -1, &ins_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT * FROM messages WHERE id=?", -1, &sel_, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(ins_);
    sqlite3_finalize(sel_);
    sqlite3_close(db_);
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file_.string() + ext);
  }
  void once() {
    std::string wa = "W" + std::to_string(++n_);
    sqlite3_bind_text(ins_, 1, "905551112233@s.whatsapp.net", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins_, 2, wa.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins_, 3, "Merhaba, fiyat nedir?", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins_, 4, n_);
    sqlite3_step(ins_);
    sqlite3_reset(ins_);
    sqlite3_bind_int64(sel_, 1, sqlite3_last_insert_rowid(db_));
    while (sqlite3_step(sel_) == SQLITE_ROW) {
    }
    sqlite3_reset(sel_);
  }

 private:
  fs::path file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *ins_ = nullptr, *sel_ = nullptr;
  int64_t n_ = 0;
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

// Commits on the engine's connection; a commit at the connection's full level is one sync of
// the log to disk (counted beside it), the bulk of a message's wall time.
std::atomic<int64_t> gCommits{0};
int countCommit(void*) {
  ++gCommits;
  return 0;
}

// Arguments: products, past messages in the chat. Each iteration runs the floor (one bare
// insert+select) and then one customer message: the two share the disk's state of the moment,
// whose sync latency drifts a lot over a run, so their ratio holds better than two separate runs'.
// The reported time is the message's alone.
void BM_CustomerMessageToReply(benchmark::State& state) {
  auto& s = shop(int(state.range(0)));
  if (!s.ok) return state.SkipWithError("shop setup failed");
  setEngineDb(s.db);
  const char* jid = state.range(1) == 10 ? kSmallChat : kBigChat;
  if (!s.message(jid)) return state.SkipWithError("no reply");  // warm: the caches are filled
  static Bare bare("beside");
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), countCommit, nullptr);
  }
  Floor msg, floor;
  int64_t commits = 0, syncs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuNow();
    bare.once();
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpuNow();
    const int64_t commits0 = gCommits, syncs0 = gSyncs;
    if (!s.message(jid)) {
      state.SkipWithError("no reply");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    double c2 = cpuNow();
    commits += gCommits - commits0;
    syncs += gSyncs - syncs0;
    floor.wallNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    floor.cpuNs += c1 - c0;
    double wall = std::chrono::duration<double, std::nano>(t2 - t1).count();
    msg.wallNs += wall;
    msg.cpuNs += c2 - c1;
    state.SetIterationTime(wall / 1e9);
  }
  {
    std::lock_guard lk(s.db->mutex());
    sqlite3_commit_hook(s.db->raw(), nullptr, nullptr);
  }
  double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  Floor per{msg.wallNs / iters, msg.cpuNs / iters};
  if (state.range(0) == 100 && state.range(1) == 10) gSmallShop = per;
  state.counters["commits"] = double(commits) / iters;
  if (gCounting) state.counters["syncs"] = double(syncs) / iters;
  state.counters["cpu_us"] = per.cpuNs / 1000;
  state.counters["bare_us"] = floor.wallNs / iters / 1000;
  if (floor.wallNs > 0) state.counters["ratio_to_bare"] = msg.wallNs / floor.wallNs;
  if (floor.cpuNs > 0) state.counters["cpu_ratio_to_bare"] = msg.cpuNs / floor.cpuNs;
  // The same floor run on its own, before the shop's writes share the disk with it.
  if (gBareAlone.wallNs > 0) state.counters["ratio_to_bare_alone"] = per.wallNs / gBareAlone.wallNs;
  if (gSmallShop.wallNs > 0) state.counters["ratio_to_small_shop"] = per.wallNs / gSmallShop.wallNs;
  if (gSmallShop.cpuNs > 0) state.counters["cpu_ratio_to_small_shop"] = per.cpuNs / gSmallShop.cpuNs;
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

}  // namespace

BENCHMARK_MAIN();
