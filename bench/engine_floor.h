// What the engine benchmarks time a message's road against, shared by them: a clock that skips
// every wait, a count of the syncs to disk of every SQLite file of the process, the bare
// insert+select of one message row on a database of its own, and a count of the engine
// connection's commits.
#pragma once

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/db.h"
#include "util/clock.h"

namespace kvt::benchfloor {

namespace fs = std::filesystem;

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

// Commits on the engine's connection; a commit at the connection's full level is one sync of
// the log to disk (counted beside it), the bulk of a message's wall time.
std::atomic<int64_t> gCommits{0};
int countCommit(void*) {
  ++gCommits;
  return 0;
}

}  // namespace kvt::benchfloor
