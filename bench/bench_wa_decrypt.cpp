// Decrypting 1,000 normal messages from one peer: the client's Signal store bridge on the SQLite
// device store (one store transaction per message, as the receive path runs it) beside the Signal
// library's own decrypt calls on in-memory stores, in the same run. "ratio_sql_to_bare" is the
// client's time over the bare library's.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <vector>

#include "crypto/keys.h"
#include "device_store.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "wa/sim_peer.h"

namespace {

using namespace wa;
// Each iteration builds two separate conversations with the same script, one received through the
// store bridge and one through a simulated peer, then times only the decryption of the sealed
// messages. The handshake and the sealing happen beforehand, while the timer is paused. Both
// receivers sit behind the same pair of callbacks, so conversation() sets up either one. Wall and
// processor time are summed over the iterations and turned into counters at the end.
constexpr int kMessages = 1000;

struct BridgeReceiver {
  benchstore::DeviceStore st{"decrypt"};
  // A reference into st, so st must be declared before it and outlive its users.
  std::shared_ptr<store::Device>& dev = st.device;
  std::shared_ptr<store::SignalSuite> suite;
  crypto::PreKey preKey;
  // Stays false when any setup step returns early; the benchmark checks it before using suite or
  // preKey.
  bool ok = false;
  BridgeReceiver() {
    if (!st.ok) return;
    auto s = store::SignalSuite::create(dev);
    if (!s.ok()) return;
    suite = s.value;
    auto keys = dev->PreKeys()->GetOrGenPreKeys(store::Ctx(), 1);
    if (!keys.ok() || keys.value.empty()) return;
    preKey = keys.value.front();
    ok = true;
  }
  // Drops this reference to the suite while the device store still exists.
  ~BridgeReceiver() { suite.reset(); }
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
  // The callback returns the decrypt error to DecryptionTxn, so a failed message reaches the
  // transaction and not just the caller. An empty plain text also counts as failure.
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
  // reply() can encrypt only because receive() has just set up the receiver's session. Once the
  // sender has read the reply, its session is acknowledged and later messages go out as normal
  // ones instead of pre-key messages.
  if (sender.decrypt("receiver", 0, reply()).err) return {};
  std::vector<fakes::SimPeer::Sealed> out;
  for (int i = 0; i < kMessages; ++i) out.push_back(sender.encrypt("receiver", 0, fakes::peerPad("message body")).value);
  return out;
}

void BM_DecryptThousand(benchmark::State& state) {
  double bridgeTotal = 0, libraryTotal = 0, bridgeCpu = 0, libraryCpu = 0;
  // Processor time of the whole process, all threads included, in seconds: 2 s and 500,000,000 ns
  // give 2.5.
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  };
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from new sessions, since a ratchet message decrypts only once. Two
    // senders keep the two ratchets apart, as both address "receiver", 0.
    auto senderA = fakes::SimPeer::create("sender", 1);
    auto senderB = fakes::SimPeer::create("sender", 1);
    BridgeReceiver bridge;
    if (!bridge.ok) {
      state.SkipWithError("device store setup failed");
      break;
    }
    auto library = fakes::SimPeer::create("receiver", 0);
    auto viaBridge = conversation(*senderA, bridge.bundle(), [&](const auto& m) { return bridge.decrypt(m); }, [&] {
      auto c = bridge.suite->Encrypt({}, {"sender", 1}, "reply").value;
      return fakes::SimPeer::Sealed{c.PreKey ? "pkmsg" : "msg", c.Data};
    });
    auto viaLibrary = conversation(
        *senderB, library->ownBundle(), [&](const auto& m) { return !library->decrypt("sender", 1, m).err; },
        [&] { return library->encrypt("sender", 1, "reply").value; });
    // A failed handshake returns an empty list, so its size of 0 is caught here.
    if (viaBridge.size() != kMessages || viaLibrary.size() != kMessages) {
      state.SkipWithError("session setup failed");
      break;
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu();
    for (const auto& m : viaBridge)
      if (!bridge.decrypt(m)) state.SkipWithError("bridge decrypt failed");
    auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu();
    for (const auto& m : viaLibrary)
      if (library->decrypt("sender", 1, m).err) state.SkipWithError("library decrypt failed");
    auto t2 = std::chrono::steady_clock::now();
    const double c2 = cpu();
    bridgeCpu += c1 - c0;
    libraryCpu += c2 - c1;
    bridgeTotal += std::chrono::duration<double>(t1 - t0).count();
    libraryTotal += std::chrono::duration<double>(t2 - t1).count();
  }
  // The average per iteration: totals of 1.5 s over 3 iterations give 500 ms per thousand
  // messages, or 0.5 ms each.
  state.counters["sql_ms"] = benchmark::Counter(bridgeTotal * 1000, benchmark::Counter::kAvgIterations);
  state.counters["bare_ms"] = benchmark::Counter(libraryTotal * 1000, benchmark::Counter::kAvgIterations);
  // A ratio of the sums, not a mean of per-iteration ratios; 0 means nothing was measured.
  state.counters["ratio_sql_to_bare"] = libraryTotal > 0 ? bridgeTotal / libraryTotal : 0;
  // Most of the wall time is the store's sync to disk at each message's commit; the processor
  // time alone shows the rest.
  state.counters["cpu_ratio_sql_to_bare"] = libraryCpu > 0 ? bridgeCpu / libraryCpu : 0;
}
// The benchmark's own time column covers both decrypt loops together; the counters separate them.
BENCHMARK(BM_DecryptThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
