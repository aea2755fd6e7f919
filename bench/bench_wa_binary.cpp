// The node codec on the two shapes that dominate the connection: a message stanza with a few
// encrypted parts, and a device-list answer with 500 users. Each result carries vs_memcpy, its
// time per operation over that of a plain copy of the same encoded bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "binary/codec.h"
#include "wa/facts.h"

namespace {

using namespace wa::binary;
using wa::JID;

// Built on first use and shared. encode() and decode() call it once before their loops, so
// building it is never timed.
const Dictionary& dict() {
  static const Dictionary d(wa::fake::testFacts());
  return d;
}

// Three recipients' devices: device 0 gets a 420-byte "pkmsg" part, devices 3 and 17 a 160-byte
// "msg" part each. The payloads are fixed filler, since the codec only carries these bytes.
Node messageStanza() {
  Nodes parts;
  for (uint16_t dev : {0, 3, 17})
    parts.push_back(Node{"to", {{"jid", JID("905321234567", 0, dev, wa::DefaultUserServer)}},
                         Nodes{Node{"enc", {{"v", "2"}, {"type", dev ? "msg" : "pkmsg"}},
                                    Bytes(std::string(dev ? 160 : 420, '\x5a'))}}});
  return Node{"message",
              {{"to", JID("905329876543", wa::DefaultUserServer)},
               {"id", "3EB0C431E4A5F2B19D07"},
               {"type", "text"},
               {"t", 1718000000}},
              Nodes{Node{"participants", {}, std::move(parts)},
                    Node{"device-identity", {}, Bytes(std::string(140, '\x11'))},
                    Node{"reporting", {}, Nodes{Node{"reporting_token", {{"v", "2"}}, Bytes(std::string(16, 'r'))}}}}};
}

Node usyncAnswer() {
  Nodes users;
  // Every user gets a different phone and lid, from 905320000000 to 905320000499 and from
  // 180000000000000 upward, so no two user entries are equal. Each lists two devices, one with a
  // key index and one without.
  for (int i = 0; i < 500; ++i) {
    std::string phone = std::to_string(905320000000LL + i);
    users.push_back(Node{
        "user",
        {{"jid", JID(phone, wa::DefaultUserServer)}},
        Nodes{Node{"devices", {},
                   Nodes{Node{"device-list", {},
                              Nodes{Node{"device", {{"id", "0"}}, {}}, Node{"device", {{"id", "12"}, {"key-index", "3"}}, {}}}},
                         Node{"key-index-list", {{"ts", "1717000000"}}, Bytes(std::string(60, '\x07'))}}},
              Node{"contact", {{"type", "in"}}, Bytes("+" + phone)},
              Node{"lid", {{"val", JID(std::to_string(180000000000000LL + i), wa::HiddenUserServer)}}, {}}}});
  }
  return Node{"iq",
              {{"from", JID("", wa::DefaultUserServer)}, {"id", "4021.56-12"}, {"type", "result"}},
              Nodes{Node{"usync", {{"sid", "4021.56-11"}, {"mode", "query"}, {"last", "true"}, {"index", "0"}, {"context", "message"}},
                         Nodes{Node{"list", {}, std::move(users)}}}}};
}

// Nanoseconds of one memcpy of n bytes, cache-warm like the codec runs.
double memcpyNs(size_t n) {
  std::string src(n, 'x'), dst(n, '\0');
  using Clock = std::chrono::steady_clock;
  size_t reps = 1;
  // Doubles the number of copies until a round takes more than 20 ms, long enough for the clock's
  // own cost to vanish. A copy of 50 ns ends at 524,288 repetitions, about 26 ms, as 262,144 take
  // only 13 ms.
  while (true) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < reps; ++i) {
      std::memcpy(dst.data(), src.data(), n);
      // Without these two barriers the compiler could drop the copies, because nothing reads dst.
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (ns > 2e7) return ns / static_cast<double>(reps);
    reps *= 2;
  }
}

// Times the library's loop a second time with its own clock, because the ratio needs the time per
// operation here. bytes is the encoded size, used for both the throughput and the copy it is
// compared with.
template <class Fn>
void run(benchmark::State& state, size_t bytes, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) fn();
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  double per = ns / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  // The copy is measured after the loop, so it adds nothing to the benchmark's time.
  state.counters["vs_memcpy"] = per / memcpyNs(bytes);
}

// The first encoding is untimed: it gives the size and shows that the node can be encoded at all.
// The loop repeats it on the same input, so it does not test for errors. Each pass allocates and
// frees its output, and both are part of the time.
void encode(benchmark::State& state, const Node& n) {
  auto m = Marshal(dict(), n);
  if (!m.ok()) return state.SkipWithError(m.err.message().c_str());
  run(state, m.value.size(), [&] {
    auto r = Marshal(dict(), n);
    benchmark::DoNotOptimize(r.value.data());
  });
}

void decode(benchmark::State& state, const Node& n) {
  auto m = Marshal(dict(), n);
  if (!m.ok()) return state.SkipWithError(m.err.message().c_str());
  // Marshal puts one byte in front that Unmarshal does not take, so it is cut off. The size
  // reported for decoding is therefore one byte less than for encoding. The copy is made once,
  // outside the loop.
  const std::string enc = m.value.substr(1);
  run(state, enc.size(), [&] {
    auto r = Unmarshal(dict(), enc);
    // Touching the result keeps the compiler from removing the decoding.
    benchmark::DoNotOptimize(r.value.Tag.data());
  });
}

// The node is built before encode() starts and lives until it returns, so building it is not
// timed. The same holds for the three below.
void BM_EncodeMessage(benchmark::State& s) { encode(s, messageStanza()); }
void BM_DecodeMessage(benchmark::State& s) { decode(s, messageStanza()); }
void BM_EncodeUsync500(benchmark::State& s) { encode(s, usyncAnswer()); }
void BM_DecodeUsync500(benchmark::State& s) { decode(s, usyncAnswer()); }
BENCHMARK(BM_EncodeMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeUsync500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeUsync500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
