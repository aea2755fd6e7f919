// Noise transport encryption of one frame against raw AES-256-GCM of the same bytes; the
// "ratio" counter is the transport's time over the raw cipher's (goal: at most 1.3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "crypto/aes.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"

namespace {

void BM_NoiseFrameVsRawGcm(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  auto raw = wa::crypto::Gcm::prepare(key).value;
  auto noise = wa::crypto::Gcm::prepare(key).value;
  const std::string nonce(12, '\0');
  std::string out;
  out.reserve(plain.size() + 64);
  uint32_t counter = 0;
  using clock = std::chrono::steady_clock;
  clock::duration rawTime{}, noiseTime{};
  for (auto _ : state) {
    auto t0 = clock::now();
    for (int i = 0; i < 16; ++i) {
      out.clear();
      (void)raw.seal(nonce, plain, {}, out);
      benchmark::DoNotOptimize(out.data());
    }
    auto t1 = clock::now();
    for (int i = 0; i < 16; ++i) {
      auto frame = wa::socket::sealTransportFrame(noise, counter++, plain);
      benchmark::DoNotOptimize(frame.value.data());
    }
    auto t2 = clock::now();
    rawTime += t1 - t0;
    noiseTime += t2 - t1;
  }
  using ns = std::chrono::nanoseconds;
  double frames = 16.0 * static_cast<double>(state.iterations());
  state.counters["raw_ns"] = std::chrono::duration_cast<ns>(rawTime).count() / frames;
  state.counters["noise_ns"] = std::chrono::duration_cast<ns>(noiseTime).count() / frames;
  state.counters["ratio"] =
      static_cast<double>(noiseTime.count()) / static_cast<double>(std::max<int64_t>(rawTime.count(), 1));
  state.SetBytesProcessed(static_cast<int64_t>(frames) * state.range(0) * 2);
}
BENCHMARK(BM_NoiseFrameVsRawGcm)->Arg(64)->Arg(1024)->Arg(16384)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
