// Applying an app-state snapshot of 1,000, 10,000 and 50,000 mutations on the SQLite device
// store: MACs checked, every record decrypted, the hash updated and the MAC rows stored. The
// work grows with the number of mutations, so "ratio_50k_to_10k" (this run's 50,000 over its
// 10,000, goal: at most 6) shows whether it grows faster than that. Each size is timed after one
// untimed decode of its own, in the steady state of the heap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "appstate/codec.h"
#include "device_store.h"
#include "util/log.h"
#include "wa/appstate_model.h"

namespace {

using namespace wa;

const std::string kKeyID("\x00\x01key", 5);
const std::string kKeyData(32, '\x42');
const std::string kName = "regular";

// One snapshot per size, built once by the independent model.
const WAWebProtobufsServerSync::SyncdSnapshot& snapshot(int n) {
  static std::map<int, WAWebProtobufsServerSync::SyncdSnapshot> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  fakes::AppStateModel model(kKeyID, kKeyData);
  std::vector<fakes::AppStateModel::Entry> entries(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    entries[size_t(i)].index = {"contact", std::to_string(905550000000LL + i) + "@s.whatsapp.net"};
    entries[size_t(i)].value.mutable_contactaction()->set_fullname("Müşteri " + std::to_string(i));
  }
  return made.emplace(n, model.snapshot(kName, 7, entries)).first->second;
}

// A fresh device store with the sync key.
struct Store : benchstore::DeviceStore {
  Store() : DeviceStore("appstate") {
    ok = ok && !device->AppStateKeys()->PutAppStateSyncKey(store::Ctx(), kKeyID, {kKeyData, "fp", 1});
  }
};

double gPer10k = 0;

void BM_ApplySnapshot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& snap = snapshot(n);
  appstate::PatchList list;
  list.Name = kName;
  list.Snapshot = std::make_shared<WAWebProtobufsServerSync::SyncdSnapshot>(snap);
  double seconds = 0;
  // One decode of the size first, untimed: the process's first decode of a size it has not held
  // before also pays for taking the memory from the system (page faults), a cost of the heap's
  // growth that a size measured after smaller ones would pay and the smaller ones not.
  {
    auto st = std::make_unique<Store>();
    if (!st->ok) return state.SkipWithError("store setup failed");
    auto proc = appstate::NewProcessor(st->device, kvt::NoopLogger::instance());
    auto r = proc->DecodePatches(store::Ctx(), list, appstate::HashState{});
    if (!r.ok()) return state.SkipWithError(r.err.message().c_str());
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto st = std::make_unique<Store>();
    if (!st->ok) return state.SkipWithError("store setup failed");
    auto proc = appstate::NewProcessor(st->device, kvt::NoopLogger::instance());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = proc->DecodePatches(store::Ctx(), list, appstate::HashState{});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) return state.SkipWithError(r.err.message().c_str());
    if (r.value.first.size() != size_t(n)) return state.SkipWithError("mutations missing");
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  const double per = seconds / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["us_per_mutation"] = per * 1e6 / n;
  if (n == 10000) gPer10k = per;
  if (n == 50000 && gPer10k > 0) state.counters["ratio_50k_to_10k"] = per / gPer10k;
}
BENCHMARK(BM_ApplySnapshot)->ArgName("mutations")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
