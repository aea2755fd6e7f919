// The shell link as the shell sees it: the round trip of a trivial call to the real engine, and
// the time from starting the engine to its "ready" frame.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fake_shell.h"

namespace fs = std::filesystem;
using kvt::testing::FakeShell;
using nlohmann::json;

namespace {

fs::path benchDir() {
  fs::path d = fs::temp_directory_path() / ("kvt-bench-" + std::to_string(getpid()));
  return d;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  FakeShell e(KVT_BACKEND_PATH, {"-data", benchDir().string()});
  if (!e.readFrame()) {
    state.SkipWithError("engine did not start");
    return;
  }
  int64_t id = 0;
  for (auto _ : state) {
    e.send(json{{"id", ++id}, {"ch", "wa:status"}, {"args", json::array()}});
    auto a = e.readFrame();
    if (!a || (*a)["id"] != id) {
      state.SkipWithError("no answer");
      break;
    }
  }
  e.closeInput();
  e.wait();
}
BENCHMARK(BM_LinkRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_StartToReady(benchmark::State& state) {
  fs::path d = benchDir();
  for (auto _ : state) {
    FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
    auto ready = e.readFrame();
    if (!ready || (*ready)["ev"] != "ready") {
      state.SkipWithError("no ready frame");
      break;
    }
    state.PauseTiming();
    e.closeInput();
    e.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
