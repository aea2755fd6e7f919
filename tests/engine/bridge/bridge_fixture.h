// The bridge over a real client on the scripted fake server: a temporary data folder with the
// engine database and the device store, a fake clock, the in-memory connector, and a recorder
// of the events the bridge emits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "api/client.h"
#include "base/db.h"
#include "store/sql/container.h"
#include "test_env.h"
#include "types/events.h"
#include "util/clock.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_conn.h"
#include "waAdv/WAAdv.pb.h"
#include "whatsapp/wa.h"

namespace kvt::bridgetest {

using namespace std::chrono_literals;
// Real-time cap for waits that should end at once. Only a failing wait runs into it, so it is
// generous: a phone-code pairing derives keys that take seconds under the sanitizers on a
// loaded two-core machine.
inline constexpr auto kCap = 30s;

// Everything the bridge emitted, with waits for what a test expects next.
struct Emitted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> got;
  EmitFn fn() {
    return [this](std::string_view n, const json& p) {
      std::lock_guard lk(mu);
      got.emplace_back(std::string(n), p);
      cv.notify_all();
    };
  }
  // Waits until some event satisfies pred; true when one did in time.
  bool waitFor(const std::function<bool(const std::string&, const json&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kCap, [&] {
      for (const auto& [n, p] : got)
        if (pred(n, p)) return true;
      return false;
    });
  }
  bool waitStatus(const std::string& code) {
    return waitFor([&](const std::string& n, const json& p) { return n == "wa" && p.value("status", "") == code; });
  }
  size_t count(const std::string& name) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& e : got) n += e.first == name;
    return n;
  }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lk(mu);
    return got;
  }
  void clear() {
    std::lock_guard lk(mu);
    got.clear();
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok);
    wa = std::make_unique<WA>(emitted.fn());
    ASSERT_FALSE(wa->Init(dir.path));
    wa->setClock(clock.get());
    wa->setClientFactory([this](std::shared_ptr<::wa::store::Device> device, LoggerPtr,
                                const ::wa::client::ClientOptions& opts) -> Result<std::shared_ptr<::wa::api::Client>> {
      ::wa::api::ClientDeps deps{facts, clock, mem, nullptr};
      deps.keepAlive = false;
      return std::make_shared<::wa::api::Client>(std::move(device), log, std::move(deps), opts);
    });
  }
  void TearDown() override { wa.reset(); }

  // A device paired before: it has its phone-number and LID addresses and a push name.
  void pairDevice() {
    auto dev = wa->container()->NewDevice();
    dev->SetID(::wa::JID("905550000000", 0, 3, ::wa::DefaultUserServer));
    dev->SetLID(::wa::JID("111111111", 0, 3, ::wa::HiddenUserServer));
    dev->SetPushName("Dükkan");
    auto acc = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    acc->set_details("details");
    acc->set_accountsignature(std::string(64, 'a'));
    acc->set_accountsignaturekey(std::string(32, 'k'));
    acc->set_devicesignature(std::string(64, 'd'));
    dev->SetAccount(acc);
    auto err = dev->Save(::wa::store::Ctx());
    ASSERT_FALSE(err) << err.message();
  }
  // Starts the paired device and lets the server report it connected.
  std::shared_ptr<::wa::fakes::ServerConn> connectPaired() {
    pairDevice();
    EXPECT_FALSE(wa->Start(""));
    auto server = mem->next();
    EXPECT_TRUE(server);
    dispatch(::wa::events::Connected{});
    EXPECT_TRUE(emitted.waitStatus("bagli"));
    return server;
  }
  void dispatch(const ::wa::Event& evt) {
    auto c = wa->currentClient();
    ASSERT_TRUE(c);
    c->core().dispatchEvent(evt);
  }

  testing::EngineDb dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<const ::wa::protocol::Facts> facts = ::wa::fake::testFacts();
  std::shared_ptr<::wa::fakes::MemConnector> mem = std::make_shared<::wa::fakes::MemConnector>(facts);
  std::shared_ptr<::wa::fakes::RecordingLogger> log = std::make_shared<::wa::fakes::RecordingLogger>();
  Emitted emitted;
  std::unique_ptr<WA> wa;
};

inline const std::string kCustomer = "905551112233@s.whatsapp.net";

// An agent on the bridge as the engine binds it, on the fake clock, sending through messenger.
inline std::unique_ptr<Agent> agentOn(WA& wa, testing::FakeMessenger& messenger, FakeClock& clock) {
  Agent::Deps d;
  d.messenger = &messenger;
  d.clock = &clock;
  d.rand = [] { return 0.5; };
  d.now = [&clock] { return clock.nowMs(); };
  auto agent = std::make_unique<Agent>(std::move(d));
  Agent* a = agent.get();
  wa.OnMessage = [a](const InMsg& m) { return a->OnIncoming(m); };
  wa.OnHuman = [a](const HumanMsg& m) { return a->OnHuman(m); };
  wa.OnMediaReady = [a](const std::string& jid) { a->mediaReady(jid); };
  return agent;
}

// The engine's log table and the client log hold no line with this text.
inline void expectNotLogged(const std::string& secret, const std::filesystem::path& dataDir) {
  ASSERT_FALSE(secret.empty());
  for (const auto& r : qAll("SELECT text FROM log")) EXPECT_EQ(r.Str("text").find(secret), std::string::npos);
  std::ifstream f(dataDir / "whatsapp.log");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all.find(secret), std::string::npos);
}

// A QR text shown to the owner holds the pairing secret: neither it nor its secret field is in a
// log line or in any event but the picture's.
inline void expectQRTextKept(const std::string& qr, const std::vector<std::pair<std::string, json>>& events,
                             const std::filesystem::path& dataDir) {
  ASSERT_FALSE(qr.empty());
  std::vector<std::string> fields;
  for (size_t at = 0, comma; at <= qr.size(); at = comma + 1) {
    comma = qr.find(',', at);
    if (comma == std::string::npos) comma = qr.size();
    fields.push_back(qr.substr(at, comma - at));
  }
  ASSERT_GE(fields.size(), 4u) << "ref, keys and the secret";
  for (const auto& secret : {qr, fields[3]}) {
    expectNotLogged(secret, dataDir);
    for (const auto& [n, p] : events)
      if (n != "wa-qr") {
        EXPECT_EQ(p.dump().find(secret), std::string::npos) << n << " " << p.dump();
      }
  }
}

// A JID from a test's text, which must parse.
inline ::wa::JID J(const std::string& text) {
  auto j = ::wa::ParseJID(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.value;
}

// The attribute's text, empty when the node has none.
inline std::string attr(const ::wa::binary::Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

}  // namespace kvt::bridgetest
