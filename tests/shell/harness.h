// Test doubles for the shell's engine-facing core: a fake clock, recording hooks, an in-memory
// secret store, scripted dialogs, and a harness that runs the supervisor against the fake
// engine program in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/requests.h"
#include "core/supervisor.h"

namespace shell::testing {

using namespace std::chrono_literals;

// Waits for a condition that another thread makes true; fails the test after the bound.
template <class Pred>
bool eventually(std::mutex& mu, std::condition_variable& cv, Pred pred,
                std::chrono::milliseconds bound = 15s) {
  std::unique_lock lock(mu);
  // The predicate runs with mu held, so it must not lock mu itself. The result is false when the
  // bound passes first, and the caller has to check it.
  return cv.wait_for(lock, bound, pred);
}

// Time moves only through sleep_for and advance, so waits of minutes cost a test nothing and their
// lengths can be checked afterwards.
class FakeClock : public Clock {
 public:
  Instant now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Adds the duration to the clock and returns without really sleeping. The hook is copied under
  // the lock but called after it is released, so it may use the clock, for instance advance,
  // without deadlock.
  void sleep_for(std::chrono::milliseconds d) override {
    std::function<void(size_t)> hook;
    size_t count;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      // Kept in whole seconds, rounded down: a sleep of 1500 ms is recorded as 1, one of 200 ms as
      // 0.
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      count = sleeps_.size();
      hook = on_sleep_;
    }
    cv_.notify_all();
    if (hook) hook(count);
  }
  // Moves time without recording a sleep, so wait_sleeps and the hook don't notice it.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Runs on the sleeping thread, with the number of sleeps so far.
  void on_sleep(std::function<void(size_t)> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  std::vector<long> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // n counts all sleeps since the clock was made, not those after this call.
  bool wait_sleeps(size_t n) {
    return eventually(mu_, cv_, [&] { return sleeps_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starting an hour in keeps a default-constructed Instant in the past.
  Instant now_ = Instant() + std::chrono::hours(1);
  std::vector<long> sleeps_;
  std::function<void(size_t)> on_sleep_;
};

// Each hook stores its argument under mu and signals cv, which lets a test thread wait for what
// the supervisor's side delivers. The data is public; lock mu to read it while other threads may
// still call hooks.
class RecordingHooks : public ShellHooks {
 public:
  void forward_engine_event(const json& evt) override { add(forwarded, evt); }
  void set_wa_status(const json& p) override { add(wa, p); }
  void apply_system_settings(const json& s) override { add(system, s); }
  void show_main_window() override {
    std::lock_guard lock(mu);
    ++shown;
    // Lets a test check order: if two events were forwarded before the window was shown, this is
    // 2, whatever follows.
    forwarded_when_shown = forwarded.size();
    cv.notify_all();
  }
  size_t count_events(const std::string& name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // The comparison adds 0 or 1. Recorded events need an "ev" key, because a lookup on a const
    // object can't insert a missing one.
    for (const auto& e : forwarded) n += e["ev"] == name;
    return n;
  }
  bool wait_event(const std::string& name, size_t n = 1) {
    return eventually(mu, cv, [&] {
      size_t k = 0;
      for (const auto& e : forwarded) k += e["ev"] == name;
      return k >= n;
    });
  }
  std::vector<json> events() {
    std::lock_guard lock(mu);
    return forwarded;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> forwarded, wa, system;
  int shown = 0;
  size_t forwarded_when_shown = 0;  // events forwarded before the last show

 private:
  void add(std::vector<json>& to, const json& v) {
    std::lock_guard lock(mu);
    to.push_back(v);
    cv.notify_all();
  }
};

// A set failure wins over the stored items and leaves them unchanged, so a test can compare the
// map before and after a failed request.
class MemorySecrets : public SecretBackend {
 public:
  std::optional<std::string> entry_error(const std::string&) override { return entry_failure; }
  SecretOutcome read(const std::string& name) override {
    // Called before locking, so a read blocked in the hook doesn't hold up other threads that use
    // the store.
    if (on_read) on_read();
    std::lock_guard lock(mu);
    if (read_failure) return {SecretStatus::failed, *read_failure};
    auto it = items.find(name);
    if (it == items.end()) return {SecretStatus::not_found, {}};
    return {SecretStatus::ok, it->second};
  }
  SecretOutcome store(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu);
    if (store_failure) return {SecretStatus::failed, *store_failure};
    items[name] = value;
    return {};
  }
  SecretOutcome remove(const std::string& name) override {
    std::lock_guard lock(mu);
    if (remove_failure) return {SecretStatus::failed, *remove_failure};
    // erase gives the number of removed entries, 0 or 1, so removing an unknown name reports
    // not_found.
    return {items.erase(name) ? SecretStatus::ok : SecretStatus::not_found, {}};
  }

  std::mutex mu;
  std::map<std::string, std::string> items;
  std::optional<std::string> entry_failure, read_failure, store_failure, remove_failure;
  std::function<void()> on_read;  // runs before each read, outside the lock (may block)
};

// Records what each dialog was asked for and returns the prepared answer. An answer left unset is
// nullopt, which stands for a cancelled dialog.
class FakeDialogs : public DialogBackend {
 public:
  struct Seen {
    bool save;
    bool multiple;
    std::optional<std::string> suggested;
    std::vector<FileFilter> filters;
  };
  std::optional<std::vector<std::string>> open(bool multiple,
                                               const std::vector<FileFilter>& filters) override {
    {
      std::lock_guard lock(mu);
      seen.push_back({false, multiple, std::nullopt, filters});
    }
    // The request is recorded before the hook and the answer is read after it, so a blocked dialog
    // is already visible in seen and the hook can still set open_answer.
    if (on_show) on_show();
    std::lock_guard lock(mu);
    return open_answer;
  }
  std::optional<std::string> save(const std::optional<std::string>& suggested,
                                  const std::vector<FileFilter>& filters) override {
    std::lock_guard lock(mu);
    seen.push_back({true, false, suggested, filters});
    return save_answer;
  }

  std::mutex mu;
  std::vector<Seen> seen;
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  std::function<void()> on_show;  // runs while an open dialog is shown, outside the lock (may block)
};

// Holds threads until opened, counting how many wait at once.
class TestGate {
 public:
  // The wait releases the lock, so several threads can be inside together. With three waiting,
  // most_ becomes 3 and stays 3 after they leave. Once the gate is open, later callers pass
  // straight through.
  void pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    most_ = std::max(most_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_inside(size_t n) {
    return eventually(mu_, cv_, [&] { return inside_ >= n; });
  }
  size_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t inside_ = 0, most_ = 0;
  bool open_ = false;
};

inline std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvt-shell-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so tmpl holds the real path
  // afterwards.
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

inline void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // function returns.
  std::ofstream(path) << text;
}

inline std::string read_file(const std::string& path) {
  // A file that can't be opened reads as empty text.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settles an `api` call synchronously (bounded).
inline CallResult call(std::shared_ptr<EngineLink> link, const std::string& ch, json args) {
  // Shared with the callback, which may still fire after this function has given up waiting. A
  // plain promise on the stack would be gone by then.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  api(std::move(link), ch, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "call " << ch << " not settled";
    return CallResult::failure("timeout");
  }
  return future.get();
}

// The app wired to fakes, and the supervisor running against the fake engine.
class Harness {
 public:
  Harness() : dir(make_temp_dir()) {
    // The fake engine finds its folder through this variable, so it is set before start. It
    // applies to the whole process: a second Harness alive at the same time would redirect the
    // first one's later runs.
    setenv("FAKE_ENGINE_DIR", dir.c_str(), 1);
    app = std::make_shared<ShellApp>();
    app->engine = std::make_shared<EngineLink>(clock->now());
    app->hooks = hooks;
    app->secrets = secrets;
    app->dialogs = dialogs;
    app->clock = clock;
    app->engine_path = FAKE_ENGINE_PATH;
    // Holds a bare this, so nothing may log through app once the Harness is gone. The lock is
    // needed because lines also come from the supervisor thread.
    app->log = [this](const std::string& line) {
      std::lock_guard lock(log_mu);
      logs.push_back(line);
    };
  }
  ~Harness() {
    // The supervisor is joined before the folder is removed and before the members its log
    // callback uses are destroyed.
    stop();
    std::filesystem::remove_all(dir);
  }

  // script for every run (run 0) or for run n.
  void script(const std::string& text, int run = 0) {
    // script("serve", 2) writes script.2, which only run 2 reads; runs without a file of their own
    // fall back to script.
    write_file(dir + (run ? "/script." + std::to_string(run) : "/script"), text);
  }
  void start() {
    // The thread gets its own shared pointer to the app. Call stop before starting again, since
    // assigning to a joinable std::thread terminates the program.
    thread = std::thread([app = app] { run_engine_supervisor(app); });
  }
  // Quits the way the shell does: no restart, the engine's input closed.
  void stop() {
    // Makes stop harmless before start and when repeated, as when a test stops by itself and the
    // destructor follows.
    if (!thread.joinable()) return;
    // Set before the input is closed, so the flag is already up when the engine's end is noticed.
    app->engine->quitting = true;
    app->engine->close_stdin();
    thread.join();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_mu);
    return logs;
  }
  std::string read_lines(int run) { return read_file(dir + "/read." + std::to_string(run)); }
  // Gives 0 before the first run, because the missing file reads as empty.
  int runs() { return std::atoi(read_file(dir + "/runs").c_str()); }

  std::string dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
  std::shared_ptr<ShellApp> app;
  std::thread thread;
  std::mutex log_mu;
  std::vector<std::string> logs;
};

}  // namespace shell::testing
