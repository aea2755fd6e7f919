// Decrypting 1,000 normal messages from one peer: the client's Signal store bridge (one store
// transaction per message, as the receive path runs it) against the Signal library's own
// decrypt calls on in-memory stores. The counter bridge_over_library is the overhead ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "crypto/keys.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/sim_peer.h"

namespace {

using namespace wa;
constexpr int kMessages = 1000;

struct BridgeReceiver {
  std::shared_ptr<fakes::MemorySignalStore> st = std::make_shared<fakes::MemorySignalStore>();
  std::shared_ptr<store::Device> dev = std::make_shared<store::Device>();
  std::shared_ptr<store::SignalSuite> suite;
  crypto::PreKey preKey;
  BridgeReceiver() {
    dev->IdentityKey = crypto::NewKeyPair();
    dev->SignedPreKey = crypto::CreateSignedPreKey(dev->IdentityKey, 1);
    dev->RegistrationID = 42;
    dev->Initialize(st, std::make_shared<fakes::MemoryLIDStore>(), std::make_shared<fakes::MemoryContainer>());
    suite = store::SignalSuite::create(dev).value;
    preKey = st->AddPreKey(7);
  }
  fakes::PeerBundle bundle() const {
    auto b = store::BundleOf(*dev, 0, preKey);
    fakes::PeerBundle out;
    out.registrationID = b.RegistrationID;
    out.preKeyID = b.PreKeyID;
    out.preKeyPub = b.PreKeyPub;
    out.signedPreKeyID = b.SignedPreKeyID;
    out.signedPreKeyPub = b.SignedPreKeyPub;
    out.signature = b.SignedPreKeySignature;
    out.identity = b.IdentityKey;
    return out;
  }
  bool decrypt(const fakes::SimPeer::Sealed& m) {
    store::Ctx ctx;
    std::string plain;
    kvt::Error err = suite->DecryptionTxn(ctx, [&](const store::Ctx& tctx) -> kvt::Error {
      auto r = m.type == "pkmsg" ? suite->DecryptPreKeyMessage(tctx, {"sender", 1}, m.data)
                                 : suite->DecryptMessage(tctx, {"sender", 1}, m.data);
      plain = std::move(r.value);
      return r.err;
    });
    return !err && !plain.empty();
  }
};

// A first message both ways, then kMessages normal messages from the sender.
std::vector<fakes::SimPeer::Sealed> conversation(fakes::SimPeer& sender, const fakes::PeerBundle& to,
                                                 const std::function<bool(const fakes::SimPeer::Sealed&)>& receive,
                                                 const std::function<fakes::SimPeer::Sealed()>& reply) {
  if (sender.startSession("receiver", 0, to)) return {};
  auto first = sender.encrypt("receiver", 0, fakes::peerPad("hello"));
  if (first.err || !receive(first.value)) return {};
  if (sender.decrypt("receiver", 0, reply()).err) return {};
  std::vector<fakes::SimPeer::Sealed> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(sender.encrypt("receiver", 0, fakes::peerPad("message body")).value);
  return out;
}

void BM_DecryptThousand(benchmark::State& state) {
  double bridgeTotal = 0, libraryTotal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto senderA = fakes::SimPeer::create("sender", 1);
    auto senderB = fakes::SimPeer::create("sender", 1);
    BridgeReceiver bridge;
    auto library = fakes::SimPeer::create("receiver", 0);
    auto viaBridge = conversation(*senderA, bridge.bundle(), [&](const auto& m) { return bridge.decrypt(m); }, [&] {
      auto c = bridge.suite->Encrypt({}, {"sender", 1}, "reply").value;
      return fakes::SimPeer::Sealed{c.PreKey ? "pkmsg" : "msg", c.Data};
    });
    auto viaLibrary = conversation(
        *senderB, library->ownBundle(), [&](const auto& m) { return !library->decrypt("sender", 1, m).err; },
        [&] { return library->encrypt("sender", 1, "reply").value; });
    if (viaBridge.size() != kMessages || viaLibrary.size() != kMessages) {
      state.SkipWithError("session setup failed");
      break;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& m : viaBridge)
      if (!bridge.decrypt(m)) state.SkipWithError("bridge decrypt failed");
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& m : viaLibrary)
      if (library->decrypt("sender", 1, m).err) state.SkipWithError("library decrypt failed");
    auto t2 = std::chrono::steady_clock::now();
    bridgeTotal += std::chrono::duration<double>(t1 - t0).count();
    libraryTotal += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bridge_ms"] = benchmark::Counter(bridgeTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["library_ms"] = benchmark::Counter(libraryTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["bridge_over_library"] = libraryTotal > 0 ? bridgeTotal / libraryTotal : 0;
}
BENCHMARK(BM_DecryptThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
