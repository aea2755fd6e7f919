// Recording into and looking up in the recent-send ring after a growing number of earlier
// sends: the time per operation stays flat (a fixed array of 256 keys and a map of at most 256
// entries), and so does the memory.
#include <benchmark/benchmark.h>

#include <string>

#include "send/ring.h"

namespace {

const wa::JID kChat("123456789", wa::DefaultUserServer);

void BM_RecordAndLookUp(benchmark::State& state) {
  wa::send::RecentMessages ring;
  const int64_t before = state.range(0);
  for (int64_t i = 0; i < before; ++i) (void)ring.addRecentMessage({}, kChat, "old" + std::to_string(i), nullptr, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    std::string id = "3EB0" + std::to_string(n++);
    (void)ring.addRecentMessage({}, kChat, id, nullptr, nullptr);
    benchmark::DoNotOptimize(ring.getRecentMessage(kChat, id));
  }
}
BENCHMARK(BM_RecordAndLookUp)->Arg(0)->Arg(256)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
