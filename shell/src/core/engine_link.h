// The shell's end of the engine link: the shared record, the one writer of lines to the engine
// and the table of page calls waiting for their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process.h"

namespace shell {

using json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr const char* kEngineNotRunning = "Arka plan motoru çalışmıyor (yeniden başlatılıyor)";
inline constexpr const char* kEngineRestarting = "Arka plan motoru yeniden başlatılıyor, tekrar deneyin";
inline constexpr const char* kEngineNoAnswer = "motor cevap vermedi";
inline constexpr const char* kWriteFailedPrefix = "motora yazılamadı: ";
inline constexpr const char* kUnknownError = "bilinmeyen hata";

// A page call's outcome: a JSON value, or an error text.
struct CallResult {
  bool ok = false;
  json out;
  std::string error;
  static CallResult value(json v) { return {true, std::move(v), {}}; }
  static CallResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// The sending side of a one-shot reply slot. The receiving side is the callback; dropping the
// sender without a value tells the receiver that no answer will come.
class ReplySender {
 public:
  explicit ReplySender(std::function<void(CallResult)> deliver) : deliver_(std::move(deliver)) {}
  ~ReplySender();
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(CallResult result);

 private:
  std::function<void(CallResult)> deliver_;
};

struct EngineLink {
  explicit EngineLink(Instant start) : started(start) {}
  ~EngineLink();
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  const Instant started;

  std::mutex stdin_mu;
  int stdin_fd = -1;  // -1: no engine input (starting, restarting or gone)

  std::mutex child_mu;
  std::optional<ChildProcess> child;

  std::mutex pending_mu;
  std::map<uint64_t, std::unique_ptr<ReplySender>> pending;

  std::atomic<uint64_t> next_id{1};

  std::mutex media_mu;
  std::optional<std::string> media_dir;

  std::atomic<bool> quitting{false};
  std::atomic<bool> ready_seen{false};
  // Set when the window was shown because no engine got ready: it is shown once for that.
  std::atomic<bool> failure_shown{false};

  // Puts a new engine input in place, closing one that is still there.
  void set_stdin(int fd);
  // Takes the engine input out and closes it; false when there was none.
  bool close_stdin();
  std::optional<std::string> media_folder();
  void set_media_folder(std::string dir);
};

// The only writer of lines to the engine. nullopt on success, else the error text.
std::optional<std::string> write_engine_line(EngineLink& link, const json& value);

// Hands an engine answer to the call waiting under id; false when none waits.
bool deliver_answer(EngineLink& link, uint64_t id, CallResult result);

// Fails every waiting call with the text and leaves the table empty.
void fail_all_pending(EngineLink& link, const std::string& text);

// The page command `api`: sends one channel call and calls done exactly once with the answer.
// Waiting occupies no thread: done runs on whichever thread settles the call.
void api(std::shared_ptr<EngineLink> link, std::string ch, json args,
         std::function<void(CallResult)> done);

}  // namespace shell
