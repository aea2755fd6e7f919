// Encrypting one message for every device of a user with 1, 4 and 16 devices, against the
// Signal library's own encrypt call for one device: the cost per device stays a small multiple
// of that call (one session load and write-back for the whole send, not per device), so the
// total grows linearly. The counter "per_device_vs_library" is that multiple.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/core.h"
#include "client/prekeys.h"
#include "send/encrypt.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "util/clock.h"
#include "wa/facts.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/peer_rx.h"

namespace {

using namespace wa;

// Measures what sending one 120-byte message to n devices costs, in units of one bare library
// encrypt. A Rig holds a client on in-memory stores and n peers whose prekey bundles are already
// processed, so the loops time encryption and not session setup. libraryEncryptNs takes the unit
// from a Rig of its own; BM_EncryptForDevices clocks each whole send, checks that no device was
// left out, then divides by n and by that unit.
struct Rig {
  std::shared_ptr<fakes::MemorySignalStore> signal = std::make_shared<fakes::MemorySignalStore>();
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<client::Client> cli;
  std::vector<std::unique_ptr<fakes::PeerDevice>> peers;
  std::vector<JID> devices;

  explicit Rig(int n) {
    device->IdentityKey = crypto::NewKeyPair();
    device->SignedPreKey = crypto::CreateSignedPreKey(device->IdentityKey, 1);
    device->RegistrationID = 7;
    device->Initialize(signal, lids, std::make_shared<fakes::MemoryContainer>());
    device->SetID(JID("100", 0, 1, DefaultUserServer));
    device->SetLID(JID("9100", 0, 1, HiddenUserServer));
    client::ClientDeps deps;
    deps.device = device;
    deps.clock = std::make_shared<kvt::RealClock>();
    deps.facts = fake::testFacts();
    deps.keepAlive = false;
    cli = client::Client::create(std::move(deps));
    auto suite = send::signalSuite(*cli).value;
    for (int i = 0; i < n; ++i) {
      JID d("9200", 0, static_cast<uint16_t>(i), HiddenUserServer);
      peers.push_back(std::make_unique<fakes::PeerDevice>(d));
      // The peer's bundle node is parsed first, then handed to the suite under the same address
      // form that the encrypt calls use later.
      auto bundle = client::nodeToPreKeyBundle(d.Device, peers.back()->bundle());
      (void)suite->ProcessBundle({}, {d.SignalAddressUser(), d.Device}, bundle.value);
      devices.push_back(d);
    }
  }
};

const std::string kPlain(120, 'm');

double libraryEncryptNs() {
  // Measured on the first call and kept for the process, so the runs with 1, 4 and 16 devices are
  // divided by the same number.
  static double ns = [] {
    Rig rig(1);
    auto suite = send::signalSuite(*rig.cli).value;
    store::SignalAddress addr{rig.devices[0].SignalAddressUser(), rig.devices[0].Device};
    const int rounds = 400;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(suite->Encrypt({}, addr, kPlain));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
  }();
  return ns;
}

void BM_LibraryEncrypt(benchmark::State& state) {
  Rig rig(1);
  auto suite = send::signalSuite(*rig.cli).value;
  store::SignalAddress addr{rig.devices[0].SignalAddressUser(), rig.devices[0].Device};
  for (auto _ : state) benchmark::DoNotOptimize(suite->Encrypt({}, addr, kPlain));
}
BENCHMARK(BM_LibraryEncrypt);

void BM_EncryptForDevices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  // Taken before the loop, since the first call builds a Rig and runs 400 encrypts.
  double baseline = libraryEncryptNs();
  double total = 0;
  int64_t iters = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = send::encryptMessageForDevices({}, *rig.cli, rig.devices, "3EB0BENCH", kPlain, std::nullopt, {});
    total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ++iters;
    // A send that left out a device would look cheap, so a short result voids the run; the check
    // comes after the clock is read and adds nothing to the total.
    if (out.err || static_cast<int>(out.value.to.size()) != n) state.SkipWithError("a device was not encrypted for");
    benchmark::DoNotOptimize(out);
  }
  // With 80,000 ns per send, 4 devices and a baseline of 10,000 ns this gives 2: a device costs as
  // much as two library calls.
  if (iters) state.counters["per_device_vs_library"] = total / iters / n / baseline;
  state.SetComplexityN(n);
}
BENCHMARK(BM_EncryptForDevices)->Arg(1)->Arg(4)->Arg(16)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
