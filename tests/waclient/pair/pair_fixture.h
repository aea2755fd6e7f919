// A fresh, unpaired device in a temporary SQL store, a client on a fake clock with the pairing
// installed, the scripted server end, and the simulated phone.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "client/core.h"
#include "pair/pairing.h"
#include "protocol/facts.h"
#include "store/sql/container.h"
#include "store/sql/db.h"
#include "util/base64.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_conn.h"
#include "wa/sim_phone.h"
#include "wa/sql_store.h"
#include "wa/temp_dir.h"

namespace wa::pair::test {

using namespace std::chrono_literals;
using binary::Node;

// Real-time cap for waits that should end at once. Only a failing wait runs into it, so it is
// generous: the end-to-end pairings derive keys that take seconds under the sanitizers on a
// loaded two-core machine.
inline constexpr auto kCap = 30s;

// A context that ends after the cap, released with the temporary.
struct Capped {
  kvt::Context ctx;
  kvt::CancelFunc cancel;
  Capped() { std::tie(ctx, cancel) = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap); }
  ~Capped() { cancel(); }
  operator const kvt::Context&() const { return ctx; }  // NOLINT
};

struct TempDir : ::wa::test::TempDir {
  TempDir() : ::wa::test::TempDir("wapair") {}
};

// Tells the test when the client ends a connection from its side.
class WatchedConnector final : public client::Connector {
 public:
  explicit WatchedConnector(std::shared_ptr<fakes::MemConnector> inner) : inner_(std::move(inner)) {}
  kvt::Result<std::shared_ptr<client::FrameLink>> connect(const kvt::Context& ctx,
                                                          std::shared_ptr<socket::IoThread> io,
                                                          client::LinkEvents events) override {
    auto link = inner_->connect(ctx, std::move(io), std::move(events));
    if (!link.ok()) return link;
    return std::shared_ptr<client::FrameLink>(std::make_shared<Link>(link.value, closedByClient));
  }
  std::shared_ptr<kvt::SettableEvent> closedByClient = std::make_shared<kvt::SettableEvent>();

 private:
  struct Link final : client::FrameLink {
    Link(std::shared_ptr<client::FrameLink> l, std::shared_ptr<kvt::SettableEvent> e)
        : inner(std::move(l)), closed(std::move(e)) {}
    kvt::Error sendFrame(const kvt::Context& ctx, std::string_view frame) override {
      return inner->sendFrame(ctx, frame);
    }
    void close() override {
      inner->close();
      closed->set();
    }
    std::shared_ptr<client::FrameLink> inner;
    std::shared_ptr<kvt::SettableEvent> closed;
  };
  std::shared_ptr<fakes::MemConnector> inner_;
};

// Every pairing outcome the client dispatched.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<events::PairSuccess> successes;
  std::vector<events::PairError> errors;
  void record(const Event& evt) {
    std::lock_guard lk(mu);
    if (auto* s = evt.as<events::PairSuccess>()) successes.push_back(*s);
    if (auto* e = evt.as<events::PairError>()) errors.push_back(*e);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kCap, [&] { return successes.size() + errors.size() >= n; });
  }
};

class PairTest : public ::testing::Test {
 public:
  void SetUp() override {
    facts = fake::testFacts();
    mem = std::make_shared<fakes::MemConnector>(facts);
    connector = std::make_shared<WatchedConnector>(mem);
    openStore();
    device = container->NewDevice();
    makeClient();
  }
  void TearDown() override {
    appCancel();  // ends an emitter a test left running
    dropClient();
  }
  // A pairing task that still runs would drop the last reference on its own thread, detach,
  // and outlive the test (its thread-local crypto state then shows as a leak at exit); let it
  // finish first (real time: a fail-fast cap).
  void dropClient() {
    pairingTasksEnded();
    pairing.reset();
    cli.reset();
  }
  bool pairingTasksEnded() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pairing && pairing->tasks().running() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    return !pairing || pairing->tasks().running() == 0;
  }
  // The device as the next start loads it: the client goes, the store is opened again.
  std::shared_ptr<store::Device> reopened() {
    dropClient();
    device.reset();
    container.reset();
    openStore();
    if (!container) return nullptr;
    auto loaded = container->GetFirstDevice(sctx);
    EXPECT_TRUE(loaded.ok()) << loaded.err.message();
    return loaded.value;
  }
  // Nothing of a pairing is left, in memory or on disk.
  void expectNothingPaired() {
    EXPECT_FALSE(device->ID());
    EXPECT_TRUE(device->LID().IsEmpty());
    EXPECT_FALSE(device->Account());
    EXPECT_EQ(device->BusinessName(), "");
    EXPECT_FALSE(cli->pairedFlag());
    auto rows = container->GetAllDevices(sctx);
    EXPECT_TRUE(rows.value.empty());
  }

  void openStore() {
    container = fakes::openSqlContainer(dir.path / "waclient.sqlite", log, clock.get(), sctx);
    ASSERT_TRUE(container);
  }
  void makeClient(PairingOptions opts = {}) {
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, device);
    cli = client::Client::create(std::move(deps));
    pairing = Pairing::create(cli, std::move(opts));
    registerPairingHandlers(*cli, pairing);
    auto rec = outcomes;
    cli->AddEventHandler([rec](const Event& evt) { rec->record(evt); });
  }
  // A QR channel, a connection, and the first code as the phone reads it.
  struct Scanned {
    std::shared_ptr<QRChannel> ch;
    std::shared_ptr<fakes::ServerConn> server;
    fakes::SimPhone::QRText qr;
    std::string text;
  };
  Scanned scanFirstCode() {
    Scanned s;
    s.ch = qrChannel();
    s.server = up();
    s.server->send(fakes::SimPhone::pairDevice("pd-1", refs(6)));
    auto item = next(s.ch);
    EXPECT_EQ(item.Event, "code");
    auto qr = fakes::SimPhone::parseQR(item.Code, protocol::kQRLinkPrefix);
    EXPECT_TRUE(qr);
    if (qr) s.qr = *qr;
    s.text = item.Code;
    return s;
  }
  // The client's answer to the request with this id.
  static std::optional<Node> answerTo(fakes::ServerConn& server, const std::string& id) {
    return server.expect([id](const Node& n) { return n.Tag == "iq" && attr(n, "id") == id; });
  }
  static std::pair<std::string, std::string> errorOf(const Node& answer) {
    auto [e, found] = answer.GetOptionalChildByTag("error");
    if (!found || attr(answer, "type") != "error") return {};
    return {attr(e, "code"), attr(e, "text")};
  }
  std::shared_ptr<QRChannel> qrChannel() {
    auto ch = pairing->GetQRChannel(appCtx);
    EXPECT_TRUE(ch.ok()) << ch.err.message();
    return ch.value;
  }
  std::shared_ptr<fakes::ServerConn> up() {
    EXPECT_FALSE(cli->connect({}));
    auto s = mem->next();
    EXPECT_TRUE(s);
    return s;
  }
  // The next item of the channel; an item with Event "none" when nothing came in time.
  static QRChannelItem next(const std::shared_ptr<QRChannel>& ch) {
    auto item = ch->pop(Capped());
    if (item.ok()) return item.value;
    QRChannelItem none;
    none.Event = kvt::is(item.err, kvt::ErrChannelClosed) ? "closed" : "none";
    return none;
  }
  bool clientClosedLink() { return !connector->closedByClient->wait(Capped()); }
  void idle() { ASSERT_FALSE(cli->waitIdle(Capped())); }
  // The first stanza with this tag whose child has that tag.
  static fakes::ServerConn::Pred answerWith(std::string tag, std::string childTag) {
    return [tag, childTag](const Node& n) {
      return n.Tag == tag && (childTag.empty() ? n.GetChildren().empty()
                                               : n.GetOptionalChildByTag(childTag).second);
    };
  }
  size_t warningsOf(std::string_view text) const {
    kvt::LogLevel w = kvt::LogLevel::Warn;
    return log->count(text, &w);
  }
  static std::string attr(const Node& n, std::string_view key) {
    const auto* v = n.Attrs.find(key);
    return v ? v->toString() : std::string();
  }
  // The server's six usual references.
  static std::vector<std::string> refs(size_t n, const std::string& tag = "ref") {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("2@" + tag + std::to_string(i) + "Xyz==");
    return out;
  }
  std::string adv64() const { return kvt::base64::encode(device->AdvSecretKey(), kvt::base64::Form::Std); }
  // No secret of the linking reached any log line.
  void expectNothingSecretLogged(const std::vector<std::string>& secrets) {
    for (const auto& line : log->lines())
      for (const auto& s : secrets)
        if (!s.empty()) {
          EXPECT_EQ(line.text.find(s), std::string::npos) << line.text;
        }
  }

  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> mem;
  std::shared_ptr<WatchedConnector> connector;
  TempDir dir;
  store::Ctx sctx;
  std::shared_ptr<store::sql::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<Pairing> pairing;
  fakes::SimPhone phone;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
  kvt::Context appCtx;
  kvt::CancelFunc appCancel;

 public:
  PairTest() { std::tie(appCtx, appCancel) = kvt::Context().withCancel(); }
};

}  // namespace wa::pair::test
