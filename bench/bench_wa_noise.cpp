// The Noise transport's work on one frame, sealing it as a send does and opening it in place as
// a receive does, beside raw AES-256-GCM sealing and opening the same bytes with a nonce of its
// own, in the same run. "ratio_to_raw" is the transport's time over the raw cipher's (goal: at
// most 1.3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "crypto/aes.h"
#include "socket/frame_socket.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

void BM_NoiseFrameVsRawGcm(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  // Each side has its own keys for both directions, as a connection does.
  auto rawSeal = wa::crypto::Gcm::prepare(key).value, rawOpen = wa::crypto::Gcm::prepare(key).value;
  auto seal = wa::crypto::Gcm::prepare(key).value, open = wa::crypto::Gcm::prepare(key).value;
  std::string nonce(12, '\0');
  std::string raw;
  raw.reserve(plain.size() + 64);
  uint32_t counter = 0;
  clock_type::duration rawTime{}, noiseTime{};
  constexpr int kBatch = 16;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) {
      nonce[11] = static_cast<char>(i);
      raw.clear();
      (void)rawSeal.seal(nonce, plain, {}, raw);
      auto n = rawOpen.openInPlace(nonce, raw.data(), raw.size(), {});
      benchmark::DoNotOptimize(n.value);
    }
    auto t1 = clock_type::now();
    for (int i = 0; i < kBatch; ++i) {
      auto frame = wa::socket::sealTransportFrame(seal, counter, plain);
      char* body = frame.value.data() + wa::socket::kFrameLengthSize;
      auto n = wa::socket::openTransportFrame(open, counter++, body,
                                              frame.value.size() - wa::socket::kFrameLengthSize);
      benchmark::DoNotOptimize(n.value);
    }
    auto t2 = clock_type::now();
    rawTime += t1 - t0;
    noiseTime += t2 - t1;
  }
  using ns = std::chrono::nanoseconds;
  double frames = kBatch * static_cast<double>(state.iterations());
  state.counters["raw_ns"] = std::chrono::duration_cast<ns>(rawTime).count() / frames;
  state.counters["noise_ns"] = std::chrono::duration_cast<ns>(noiseTime).count() / frames;
  state.counters["ratio_to_raw"] =
      static_cast<double>(noiseTime.count()) / static_cast<double>(std::max<int64_t>(rawTime.count(), 1));
  state.SetBytesProcessed(static_cast<int64_t>(frames) * state.range(0) * 2);
}
BENCHMARK(BM_NoiseFrameVsRawGcm)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
