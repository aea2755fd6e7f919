// The whole road of a customer's message, end to end in one process: a simulated customer's
// device seals a text, the fake WhatsApp server delivers it over a real WebSocket (TLS, Noise)
// to the engine's bridge and client, the intake stores it, the agent's turn asks the model
// through the real Gemini adapter over loopback HTTP (a fake that answers at once), and the
// reply goes back through the client to the server, where its arrival ends the customer's
// latency. The agent's waits (its batching timer, the typing pause) are skipped; the client
// and the server run on real time.
//
// For 1, 10 and 100 customers writing at once: "msgs_per_s" (replies per second from the first
// message to the last reply), "p50_ms" and "p99_ms" of the customers' latencies. Beside each
// round the same run times its floor: as many bare synced commits as one message's road syncs
// to disk, one loopback HTTP call to the same fake model and one round trip of a frame over a
// WebSocket of the client's own transport; "ratio_p50_to_floor" sets the median latency beside
// the median floor (goal at one customer: at most 3). "ratio_rate_to_one" sets the rate beside
// the one-customer rate of the same run (goal at 100: at least 2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "api/bridge.h"
#include "api/client.h"
#include "base/db.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "binary/attrs.h"
#include "device_store.h"
#include "engine_floor.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "proto/codec.h"
#include "shop/media.h"
#include "socket/frame_socket.h"
#include "socket/io_thread.h"
#include "store/sql/container.h"
#include "types/jid.h"
#include "util/log.h"
#include "util/sync.h"
#include "wa/world.h"
#include "wa/ws_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "whatsapp/wa.h"

namespace {

namespace fs = std::filesystem;
using namespace kvt;
using namespace kvt::benchfloor;
using Clk = std::chrono::steady_clock;
using WAJID = ::wa::JID;

constexpr int kMaxCustomers = 100;
constexpr auto kCap = std::chrono::seconds(60);
const char* kReply = "Merhaba, kek 250 TL.";

std::string customerPN(int i) { return std::to_string(905550001000LL + i); }
std::string customerLID(int i) { return std::to_string(700000000LL + i); }

double ms(Clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  return v[at];
}

// A frame's round trip over the client's own WebSocket transport to an echoing fake server.
struct EchoSocket {
  std::shared_ptr<::wa::socket::IoThread> io = std::make_shared<::wa::socket::IoThread>();
  ::wa::fakes::FakeWsServer server;
  std::shared_ptr<::wa::socket::FrameSocket> fs;
  std::shared_ptr<::wa::fakes::FakeWsServer::Conn> conn;
  Channel<std::string> got{16};
  std::jthread echo;
  bool ok = false;

  EchoSocket() {
    ::wa::socket::FrameSocket::Options o;
    o.url = server.url();
    fs = ::wa::socket::FrameSocket::create(::wa::socket::newWebSocketDialer(*io), o);
    if (fs->connect(Context())) return;
    auto c = server.accepted.pop(Context());
    if (c.err) return;
    conn = c.value;
    fs->setFrameHandler([this](std::span<char> f) { got.tryPush(std::string(f.data(), f.size())); });
    echo = std::jthread([this](std::stop_token) {
      for (;;) {
        auto m = conn->inbox.pop(Context());
        if (m.err) return;
        // The first message carries the connection header in front of its frame.
        std::string frame = m.value;
        if (frame.size() >= ::wa::socket::kConnHeader.size() &&
            frame.compare(0, ::wa::socket::kConnHeader.size(), ::wa::socket::kConnHeader) == 0)
          frame.erase(0, ::wa::socket::kConnHeader.size());
        conn->send(frame);
      }
    });
    ok = roundTrip().has_value();
  }
  ~EchoSocket() {
    if (fs) fs->close(1000);
    if (conn) conn->inbox.close();
  }
  std::optional<Clk::duration> roundTrip() {
    auto t0 = Clk::now();
    if (fs->sendFrame(Context(), std::string(120, 'f'))) return std::nullopt;
    auto r = got.pop(Context().withTimeout(RealClock::instance(), Millis(10000)).first);
    if (r.err) return std::nullopt;
    return Clk::now() - t0;
  }
};

// The shop, its bridge on a paired device, the agent and the fake world, made once.
struct Road {
  fs::path dir;
  std::unique_ptr<fakes::FakeGemini> gemini;
  std::unique_ptr<::wa::fakes::World> world;
  LoggerPtr log = NoopLogger::instance();
  std::unique_ptr<WA> wa;
  SkipClock agentClock;
  std::unique_ptr<Agent> agent;
  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  geminiModel bareModel;  // the floor's HTTP call
  std::unique_ptr<EchoSocket> echo;
  std::mutex mu;
  std::condition_variable cv;
  bool bagli = false;
  std::string error;
  int64_t roadSyncs = 1;
  int64_t seq = 0;
  std::map<std::string, int> byUser;  // PN and LID user -> customer

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool start() {
    dir = fs::temp_directory_path() / ("kvt-bench-e2e-" + std::to_string(getpid()));
    fs::remove_all(dir);
    if (openDB(dir)) return fail("engine database");
    fs::create_directories(dir / "medya");
    setMediaDir(dir / "medya");
    gemini = std::make_unique<fakes::FakeGemini>();
    gemini->setChatHandler([](const fakes::Request&) { return fakes::textReply(kReply, fakes::usageMeta(900, 12)); });
    setenv("KVT_GEMINI_BASE_URL", gemini->baseURL().c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    auto set = setSettings(json::parse(R"({"agent":{"first_delay_min":0,"first_delay_max":0,"batch_window":0,
        "max_replies_per_hour":1000000000},"reminders":{"quiet_start":0,"quiet_end":0},
        "business":{"name":"Vexa Pastane","about":"Kek, pasta ve kurabiye."},
        "ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"T",
        "model":"gemini-test","caps":{"text":true}}]}})"));
    if (!set.ok()) return fail("settings");
    (void)secrets->Set("profile:p1", "bench-key");
    for (int i = 0; i < 20; ++i)
      mustRun("INSERT INTO products(category, name, price, description, created_at) VALUES('Kek', ?, '250 TL', "
              "'Günlük, tereyağlı', 0)",
              {"Kek " + std::to_string(i)});

    world = std::make_unique<::wa::fakes::World>();
    wa = std::make_unique<WA>([this](std::string_view name, const json& p) {
      if (name != "wa" || p.value("status", "") != "bagli") return;
      std::lock_guard lk(mu);
      bagli = true;
      cv.notify_all();
    });
    if (wa->Init(dir)) return fail("bridge init");
    wa->setClientFactory([this](std::shared_ptr<::wa::store::Device> device, LoggerPtr,
                                const ::wa::client::ClientOptions& opts) -> Result<std::shared_ptr<::wa::api::Client>> {
      ::wa::api::ClientDeps deps{world->facts(), nullptr, world->connector(device, nullptr, log),
                                 ::wa::api::newMediaHTTPClient(world->caFile())};
      return std::make_shared<::wa::api::Client>(std::move(device), log, std::move(deps), opts);
    });
    for (int i = 0; i < kMaxCustomers; ++i) {
      world->addContact(customerPN(i), customerLID(i), "Müşteri " + std::to_string(i));
      byUser[customerPN(i)] = i;
      byUser[customerLID(i)] = i;
    }
    world->keys().setCount(10);
    const auto& acc = world->phone().account();
    auto dev = wa->container()->NewDevice();
    dev->SetID(WAJID(acc.pnUser, 0, acc.companionDevice, ::wa::DefaultUserServer));
    dev->SetLID(WAJID(acc.lidUser, 0, acc.companionDevice, ::wa::HiddenUserServer));
    dev->SetPushName("Vexa Pastane");
    dev->SetAccount(::wa::benchstore::linkedIdentity());
    if (dev->Save(::wa::store::Ctx())) return fail("device");
    if (wa->Start("")) return fail("bridge start");
    if (!world->login(1, kCap)) return fail("login");
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, kCap, [&] { return bagli; })) return fail("not connected");
    }
    if (!world->upload(kCap)) return fail("pre-key upload");

    Agent::Deps d;
    d.model = std::make_shared<geminiModel>();
    d.secrets = secrets;
    d.messenger = wa.get();
    d.clock = &agentClock;
    d.emit = [](std::string_view, const json&) {};
    d.rand = [] { return 0.0; };
    d.now = [this] { return agentClock.nowMs(); };
    agent = std::make_unique<Agent>(std::move(d));
    wa->OnMessage = [this](const InMsg& m) { return agent->OnIncoming(m); };

    echo = std::make_unique<EchoSocket>();
    if (!echo->ok) return fail("echo socket");

    // Every customer's first message opens the Signal sessions both ways and the chat; the
    // reply is read by the customer's device. One message's syncs to disk size the floor.
    for (int i = 0; i < kMaxCustomers; ++i) {
      const int64_t syncs0 = gSyncs;
      auto r = round({i}, true);
      if (!r) return false;
      if (i == 0) roadSyncs = std::max<int64_t>(1, gSyncs - syncs0);
    }
    return true;
  }

  void stop() {
    if (wa) wa->OnMessage = [](const InMsg&) { return Error(); };
    agent.reset();
    echo.reset();
    wa.reset();
    world.reset();
    gemini.reset();
    unsetenv("KVT_GEMINI_BASE_URL");
    setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One message from each customer at once; the latencies in milliseconds, in arrival order.
  std::optional<std::vector<double>> round(const std::vector<int>& customers, bool read = false) {
    std::map<int, Clk::time_point> sentAt;
    for (int c : customers) {
      WAWebProtobufsE2E::Message m;
      m.set_conversation("Kek kaç lira?");
      ::wa::binary::Attrs a;
      a.set("notify", "Müşteri " + std::to_string(c));
      sentAt[c] = Clk::now();
      if (auto err = world->deliver(WAJID(customerPN(c), ::wa::DefaultUserServer), "E2E" + std::to_string(++seq),
                                    m.SerializeAsString(), a)) {
        fail("deliver: " + err.message());
        return std::nullopt;
      }
    }
    std::vector<double> out;
    while (out.size() < customers.size()) {
      std::optional<::wa::binary::Node> stanza;
      if (read) {
        auto got = world->nextSent(kCap);
        if (got.err) {
          fail("reply: " + got.err.message());
          return std::nullopt;
        }
        bool seen = false;
        for (const auto& [jid, plain] : got.value.plain) {
          WAWebProtobufsE2E::Message msg;
          if (!waproto::Decode(plain, &msg) && msg.conversation() == kReply) seen = true;
        }
        if (!seen) {
          fail("a reply the customer could not read");
          return std::nullopt;
        }
        stanza = got.value.stanza;
      } else {
        stanza = world->acks().next(kCap);
        if (!stanza) {
          fail("a reply did not arrive");
          return std::nullopt;
        }
      }
      const auto arrived = Clk::now();
      const auto* to = stanza->Attrs.find("to");
      auto it = to && to->jid() ? byUser.find(to->jid()->User) : byUser.end();
      if (it == byUser.end() || !sentAt.count(it->second)) continue;  // not a customer's reply
      out.push_back(ms(arrived - sentAt[it->second]));
      sentAt.erase(it->second);
    }
    return out;
  }

  // The floor of one message: the road's syncs as bare commits, one loopback HTTP call, one
  // WebSocket round trip.
  std::optional<double> floorMs(Bare& bare) {
    auto t0 = Clk::now();
    for (int64_t k = 0; k < roadSyncs; ++k) bare.once();
    ChatReq req;
    req.System = "s";
    Msg user;
    user.Role = "user";
    user.Text = "Kek kaç lira?";
    req.Messages = {user};
    Profile p;
    p.ID = "floor";
    p.Type = "gemini";
    p.Model = "gemini-test";
    if (!bareModel.Chat(CallCtx::withTimeout(std::chrono::seconds(30)), p, "bench-key", req).ok()) return std::nullopt;
    auto rt = echo->roundTrip();
    if (!rt) return std::nullopt;
    return ms(Clk::now() - t0);
  }
};

Road* gRoad = nullptr;
// A road that failed (a reply that never came or could not be read) fails the program, so that
// the benchmarks' smoke run reports it instead of a row marked as an error.
bool gRoadFailed = false;

void roadFailed(benchmark::State& state, const std::string& why) {
  gRoadFailed = true;
  state.SkipWithError(why.c_str());
}
double gOneRate = 0;

void BM_CustomersAtOnce(benchmark::State& state) {
  if (!gRoad) {
    static Road road;
    gRoad = &road;
    if (!road.start()) {
      roadFailed(state, "setup: " + road.error);
      return;
    }
  }
  Road& r = *gRoad;
  if (!r.error.empty()) return roadFailed(state, r.error);
  static Bare bare("e2e");
  const int n = int(state.range(0));
  std::vector<int> customers(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) customers[size_t(i)] = i;
  std::vector<double> latencies, floors;
  double seconds = 0;
  for (auto _ : state) {
    auto floor = r.floorMs(bare);
    if (!floor) {
      roadFailed(state, "floor failed");
      break;
    }
    floors.push_back(*floor);
    auto t0 = Clk::now();
    auto got = r.round(customers);
    auto wall = std::chrono::duration<double>(Clk::now() - t0).count();
    if (!got) {
      roadFailed(state, r.error);
      break;
    }
    latencies.insert(latencies.end(), got->begin(), got->end());
    seconds += wall;
    state.SetIterationTime(wall);
  }
  const double rate = seconds > 0 ? double(latencies.size()) / seconds : 0;
  if (n == 1) gOneRate = rate;
  const double p50 = percentile(latencies, 0.5), floorMedian = percentile(floors, 0.5);
  state.counters["msgs_per_s"] = rate;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["floor_ms"] = floorMedian;
  state.counters["syncs_per_msg"] = double(r.roadSyncs);
  if (floorMedian > 0) state.counters["ratio_p50_to_floor"] = p50 / floorMedian;
  if (n > 1 && gOneRate > 0) state.counters["ratio_rate_to_one"] = rate / gOneRate;
}
BENCHMARK(BM_CustomersAtOnce)->ArgName("customers")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The road ends before the process does: its threads must not outlive the statics they use.
  if (gRoad) gRoad->stop();
  benchmark::Shutdown();
  if (gRoadFailed) std::fputs("bench_wa_e2e: the road failed\n", stderr);
  return gRoadFailed ? 1 : 0;
}
