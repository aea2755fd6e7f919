// The shell link as the shell sees it: the round trip of a trivial call to the real engine, and
// the time from starting the engine to its "ready" frame on a fresh data folder, beside the same
// start of a trivial program that prints one frame and of the engine listing its channels (its
// libraries loaded, no database), all measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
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

double gTrivialNs = 0;

// Starts the program, reads its first frame, lets it end; the time to the frame only.
template <class Start>
void startRuns(benchmark::State& state, Start&& start) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!start()) {
      state.SkipWithError("no first frame");
      break;
    }
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  double per = total / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  if (gTrivialNs == 0) gTrivialNs = per;
  else state.counters["ratio_to_trivial"] = per / gTrivialNs;
}

bool firstFrameOf(FakeShell& e, benchmark::State& state) {
  auto f = e.readFrame();
  state.PauseTiming();
  e.closeInput();
  e.wait();
  state.ResumeTiming();
  return f.has_value();
}

void BM_StartTrivialProgram(benchmark::State& state) {
  startRuns(state, [&] {
    FakeShell e("/bin/echo", {R"({"ev":"ready"})"});
    return firstFrameOf(e, state);
  });
}
BENCHMARK(BM_StartTrivialProgram)->Unit(benchmark::kMillisecond)->Iterations(10);

// The engine's libraries loaded and its channel table built; nothing opened.
void BM_StartChannelList(benchmark::State& state) {
  startRuns(state, [&] {
    FakeShell e(KVT_BACKEND_PATH, {"-channels"});
    auto line = e.readLine();
    state.PauseTiming();
    e.wait();
    state.ResumeTiming();
    return line.has_value();
  });
}
BENCHMARK(BM_StartChannelList)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StartToReadyFreshFolder(benchmark::State& state) {
  int n = 0;
  startRuns(state, [&] {
    fs::path d = benchDir() / ("fresh-" + std::to_string(n++));
    FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
    auto ready = e.readFrame();
    state.PauseTiming();
    e.closeInput();
    e.wait();
    std::error_code ec;
    fs::remove_all(d, ec);
    state.ResumeTiming();
    return ready && (*ready)["ev"] == "ready";
  });
}
BENCHMARK(BM_StartToReadyFreshFolder)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
