// The shell link: JSON lines on standard input (shell to engine) and standard output (engine to
// shell). Calls from the shell run each in a task of their own (at most kMaxRunning at once);
// the engine's requests to the shell wait for their reply by rid.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "util/clock.h"
#include "util/error.h"

namespace kvt {

// The start of the error of a request the shell did not answer in time.
inline constexpr const char* kShellSilentPrefix = "kabuk cevap vermedi: ";

// The call handler: (channel name, positional arguments) → value or error.
using Handler = std::function<Result<json>(const std::string& ch, const std::vector<json>& args)>;

// Reads up to n bytes; 0 at the end of input, negative on a read error.
using ByteReader = std::function<long(char* buf, size_t n)>;
// Takes one whole frame line in one call.
using LineWriter = std::function<void(std::string_view line)>;

ByteReader stdinReader();
// Writes frames to standard output; onBroken runs once when a write fails (the reader is gone).
LineWriter stdoutWriter(std::function<void()> onBroken = {});

struct LinkResp {
  bool Ok = false;
  json Out;
  std::string Error;
};

class Link {
 public:
  static constexpr size_t kInitialLine = 1 << 20;   // 1 MiB
  static constexpr size_t kMaxLine = 64u << 20;     // 64 MiB
  // Calls running at once; a call beyond them is answered with kBusy at once.
  static constexpr int kMaxRunning = 256;
  static constexpr const char* kBusy = "motor meşgul: aynı anda çok fazla çağrı var";

  explicit Link(LineWriter w);

  // Encodes one value as a frame; a value that cannot be encoded becomes a "log" event.
  // Returns the encoder's error when that happened.
  kvt::Error write(const json& v);
  void Emit(std::string_view name, const json& payload);

  // Sends a request and waits for its reply; the reply's `out` (null when absent).
  Result<json> Request(std::string_view name, json args) { return RequestWithin(name, std::move(args), state_->timeout); }
  // The same, waiting at most `wait` (no longer than the link's own timeout); a reply that comes
  // later is dropped.
  Result<json> RequestWithin(std::string_view name, json args, Millis wait);
  // The same, decoding a present, non-null `out` into dest.
  template <class T>
  kvt::Error Request(std::string_view name, json args, T& dest, std::optional<Millis> wait = std::nullopt) {
    auto r = RequestWithin(name, std::move(args), wait ? *wait : state_->timeout);
    if (!r.ok()) return r.err;
    if (r.value.is_null()) return {};
    try {
      dest = r.value.template get<T>();
    } catch (const std::exception& e) {
      return kvt::Error(e.what());
    }
    return {};
  }

  // Reads frames until the end of input (or a read error, or a line over 64 MiB).
  void Serve(const ByteReader& in, Handler handler);

  // Only for tests: how long a request waits for its reply (30 minutes by default).
  void setRequestTimeout(Millis d) { state_->timeout = d; }
  // Calls whose tasks are still running.
  int running() const { return state_->running.load(); }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<LinkResp> resp;
  };
  struct State {
    std::mutex wmu;
    LineWriter w;
    std::atomic<int64_t> nextRid{0};
    std::mutex pmu;
    std::map<int64_t, std::shared_ptr<Slot>> pending;
    Millis timeout{30 * 60 * 1000};
    std::atomic<int> running{0};
  };
  static kvt::Error writeTo(State& st, const json& v);
  void dispatch(std::string_view line, const Handler& handler);
  std::shared_ptr<State> state_;
};

// The text of a crash value: a text itself, an error's message, another value's JSON.
std::string crashText(std::exception_ptr ep);

// Runs fn; a crash inside it is stopped and logged as "<place>: <crash>".
void recoverLog(const std::string& place, const std::function<void()>& fn);

// Runs one handler with crash protection: a crash becomes "iç hata: " and the crash's text.
Result<json> safeCall(const Handler& handler, const std::string& ch, const std::vector<json>& args);

}  // namespace kvt
