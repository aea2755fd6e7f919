// What the engine-facing code of the shell needs of the application around it. The desktop
// program fills it with the window, the keyring and the GTK dialogs; tests with fakes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_link.h"
#include "worker_pool.h"

namespace shell {

struct Clock {
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

struct SteadyClock : Clock {
  Instant now() override;
  void sleep_for(std::chrono::milliseconds d) override;
};

enum class SecretStatus { ok, not_found, failed };

// ok: text is the value (read) or empty; not_found: no such entry; failed: text is the store's
// error text.
struct SecretOutcome {
  SecretStatus status = SecretStatus::ok;
  std::string text;
};

// The credential store: one entry per secret name.
struct SecretBackend {
  virtual ~SecretBackend() = default;
  // The store's error when no entry can be addressed for the name; nullopt when it can.
  virtual std::optional<std::string> entry_error(const std::string& name) = 0;
  virtual SecretOutcome read(const std::string& name) = 0;
  virtual SecretOutcome store(const std::string& name, const std::string& value) = 0;
  virtual SecretOutcome remove(const std::string& name) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

// Native file dialogs. Both block the calling thread (never the UI thread) until the user is
// done. Paths are the system's bytes; nullopt means cancelled.
struct DialogBackend {
  virtual ~DialogBackend() = default;
  // A chosen item that is not a local path is left out.
  virtual std::optional<std::vector<std::string>> open(bool multiple,
                                                       const std::vector<FileFilter>& filters) = 0;
  // nullopt also when the choice is not a local path.
  virtual std::optional<std::string> save(const std::optional<std::string>& suggested_name,
                                          const std::vector<FileFilter>& filters) = 0;
};

// The window-side operations the supervisor triggers.
struct ShellHooks {
  virtual ~ShellHooks() = default;
  virtual void forward_engine_event(const json& evt) = 0;
  virtual void set_wa_status(const json& payload) = 0;
  virtual void apply_system_settings(const json& system) = 0;
  virtual void show_main_window() = 0;
};

// The engine's requests run on a few threads; more than this many waiting are dropped unanswered
// (the engine's own wait ends them).
inline constexpr size_t kRequestWorkers = 4;
inline constexpr size_t kMaxWaitingRequests = 256;

// The application handle of the engine-facing code.
struct ShellApp {
  bool hidden = false;
  bool smoke = false;
  std::shared_ptr<EngineLink> engine;
  std::shared_ptr<ShellHooks> hooks;
  std::shared_ptr<SecretBackend> secrets;  // null: no store installed
  std::shared_ptr<DialogBackend> dialogs;
  std::shared_ptr<Clock> clock;
  // The engine program; empty: "kvt-backend" beside the shell's own program file.
  std::string engine_path;
  // The page's language for the shell's own texts; empty: the Turkish texts as they are.
  std::function<std::string()> page_lang;
  // One log line without its line break; default: standard error.
  std::function<void(const std::string&)> log;

  std::shared_ptr<WorkerPool> requests = std::make_shared<WorkerPool>(kRequestWorkers, kMaxWaitingRequests);
  // A file dialog is on the screen: the next one is refused until it is closed.
  std::atomic<bool> dialog_open{false};
  // Requests are being dropped: logged once until one is taken again.
  std::atomic<bool> requests_overflowing{false};

  void write_log(const std::string& line) const;
};

}  // namespace shell
