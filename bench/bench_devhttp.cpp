// The developer HTTP mode under load: concurrent browser-like clients calling /api on the real
// engine over loopback while an /events stream stays open. Reports calls per second and the
// 50th and 99th percentile of the call time. Each batch is a fixed number of calls with a time cap.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dev_engine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kToken = "bench-token";
constexpr int kCallsPerBatch = 1000;
// Each client looks at the deadline only before a call, so a batch can overrun the cap by the call
// then in flight.
constexpr auto kBatchCap = std::chrono::seconds(20);

struct Engine {
  fs::path dir;
  std::unique_ptr<kvt::testing::DevEngine> eng;
  std::unique_ptr<httplib::Client> sse;
  std::thread sseThread;
  std::atomic<size_t> sseBytes{0};

  Engine() {
    dir = fs::temp_directory_path() / ("kvt-bench-http-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Port 0 lets the system choose a free port, so the clients must read it from eng->port. The
    // token goes in through the environment and has to equal the one the clients send.
    eng = std::make_unique<kvt::testing::DevEngine>(
        KVT_BACKEND_PATH, std::vector<std::string>{"-data", (dir / "data").string(), "-http", "127.0.0.1:0"},
        std::vector<std::string>{std::string("KVT_HTTP_TOKEN=") + kToken}, dir / "stderr.txt");
    // Leaving here keeps sse null and the thread unstarted; the destructor tests for both.
    if (!eng->waitReady()) return;
    sse = std::make_unique<httplib::Client>("127.0.0.1", eng->port);
    sse->set_read_timeout(120, 0);
    // Get blocks for as long as the stream lives, hence its own thread. Returning true from the
    // callback keeps the stream open.
    sseThread = std::thread([this] {
      sse->Get((std::string("/events?token=") + kToken).c_str(), [this](const char*, size_t n) {
        sseBytes += n;
        return true;
      });
    });
  }
  // The order matters: join() waits for Get to return, so the stream is stopped and the engine
  // ended first. The join also has to come before the members are destroyed, since the thread uses
  // sse and sseBytes.
  ~Engine() {
    if (sse) sse->stop();
    eng.reset();
    if (sseThread.joinable()) sseThread.join();
    fs::remove_all(dir);
  }
  bool ok() const { return eng && eng->port > 0; }
};

Engine& engine() {
  static Engine e;
  return e;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_ApiCalls(benchmark::State& state) {
  Engine& e = engine();
  if (!e.ok()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  const std::string body = R"({"ch":"app:info","args":[]})";
  std::vector<double> all;
  double seconds = 0;
  int64_t calls = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // One list per client, sized before the threads start, so each thread writes only its own and
    // no lock is needed.
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::thread> ts;
    auto deadline = Clock::now() + kBatchCap;
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      // The index c is captured by value because the loop changes it while threads start.
      // Everything else is by reference, which holds because all threads are joined before the
      // batch's variables go away.
      ts.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", e.eng->port);
        cli.set_keep_alive(true);
        cli.set_tcp_nodelay(true);
        cli.set_read_timeout(10, 0);
        httplib::Headers h = {{"X-Kvt-Token", kToken}};
        // Stepping by the number of clients splits the batch without a shared counter. With 16
        // clients, numbers 0 to 7 make 63 calls and the others 62, together 1,000.
        for (int i = c; i < kCallsPerBatch && Clock::now() < deadline; i += clients) {
          auto s = Clock::now();
          auto r = cli.Post("/api", h, body, "application/json");
          // The null test comes first, as a transport failure leaves no response to read a status
          // from. Only this client stops; the others finish, and the failure is reported after the
          // join.
          if (!r || r->status != 200) {
            ++failures;
            return;
          }
          lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      });
    }
    for (auto& t : ts) t.join();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // UseManualTime needs this in each iteration. The time covers the whole batch, with starting
    // the threads and connecting.
    state.SetIterationTime(took);
    seconds += took;
    for (auto& l : lat) {
      calls += static_cast<int64_t>(l.size());
      all.insert(all.end(), l.begin(), l.end());
    }
    if (failures) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(calls) / seconds : 0;
  state.counters["p50_us"] = percentile(all, 0.50);
  state.counters["p99_us"] = percentile(all, 0.99);
  state.counters["sse_open"] = e.sseThread.joinable() ? 1 : 0;
}
BENCHMARK(BM_ApiCalls)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
