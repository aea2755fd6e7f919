// Keep-alive pings on the fake clock: the events of missed and restored answers, and the reset
// after more than three minutes without an answer.
#include <gmock/gmock.h>

#include <atomic>

#include "client/keepalive.h"
#include "client_fixture.h"
#include "conn_fixture.h"

namespace wa::client::test {
namespace {

// Records into the test's log and holds the first thread that writes a line with the fragment
// until released (bounded), so that a test can act while that thread stands just there.
class HoldingLogger final : public kvt::Logger {
 public:
  HoldingLogger(std::shared_ptr<fakes::RecordingLogger> inner, std::string fragment)
      : inner_(std::move(inner)), fragment_(std::move(fragment)) {}
  bool enabled(kvt::LogLevel level) const override { return inner_->enabled(level); }
  void write(kvt::LogLevel level, std::string_view text) override {
    inner_->write(level, text);
    if (text.find(fragment_) == std::string_view::npos || taken_.exchange(true)) return;
    held_.set();
    (void)release_.wait(fakes::boundedContext());
  }
  kvt::LoggerPtr sub(std::string_view module) override { return inner_->sub(module); }
  bool waitHeld() { return !held_.wait(fakes::boundedContext()); }
  void release() { release_.set(); }

 private:
  std::shared_ptr<fakes::RecordingLogger> inner_;
  std::string fragment_;
  std::atomic<bool> taken_{false};
  kvt::SettableEvent held_;
  kvt::SettableEvent release_;
};

class KeepAliveTest : public ClientTest {
 protected:
  void start(bool autoReconnect, kvt::LoggerPtr logger = nullptr) {
    device = newDevice(true);
    ClientDeps deps;
    deps.device = device;
    deps.log = logger ? logger : log;
    deps.clock = clock;
    deps.connector = connector;
    deps.facts = facts;
    ClientOptions o;
    o.EnableAutoReconnect = autoReconnect;
    cli = Client::create(std::move(deps), o);
    events.attach(*cli);
    server = up();
    startMs = clock->nowMs();
  }
  // The event log goes before the client.
  void TearDown() override { cli->RemoveEventHandlers(); }
  // Runs the clock to the next ping and returns it.
  std::optional<Node> nextPing() {
    EXPECT_TRUE(clock->waitForSleepers(1));
    clock->advance(KeepAliveIntervalMax);
    return server->expect(fakes::stanza("iq", "w:p"));
  }
  // Lets the ping's answer deadline pass.
  void missDeadline() {
    ASSERT_TRUE(clock->waitForTimerIn(KeepAliveResponseDeadline));
    clock->advance(KeepAliveResponseDeadline);
  }
  static Time at(int64_t ms) { return Time{std::chrono::microseconds(ms * 1000)}; }

  std::shared_ptr<store::Device> device;
  std::shared_ptr<fakes::ServerConn> server;
  EventLog events;
  int64_t startMs = 0;
};

TEST_F(KeepAliveTest, TimeoutThenRestored) {
  start(true);
  auto first = nextPing();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Attrs.find("type")->toString(), "get");
  EXPECT_EQ(first->Attrs.find("to")->toString(), "s.whatsapp.net");
  EXPECT_TRUE(first->Content.isNone()) << "the ping has no content";
  missDeadline();
  auto timeout = events.waitFor<events::KeepAliveTimeout>(1);
  ASSERT_TRUE(timeout);
  EXPECT_EQ(timeout->ErrorCount, 1);
  EXPECT_EQ(timeout->LastSuccess, at(startMs));

  // An error answer counts as an answer.
  auto second = nextPing();
  ASSERT_TRUE(second);
  server->send(iqAnswer(idOf(*second), "error"));
  ASSERT_TRUE(events.waitFor<events::KeepAliveRestored>(1));
  const int64_t answeredAt = clock->nowMs();

  auto third = nextPing();
  ASSERT_TRUE(third);
  missDeadline();
  auto again = events.waitFor<events::KeepAliveTimeout>(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ErrorCount, 1) << "the count starts over after a success";
  EXPECT_EQ(again->LastSuccess, at(answeredAt));
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
}

TEST_F(KeepAliveTest, LongSilenceResetsOnlyWithAutoReconnect) {
  for (bool autoReconnect : {true, false}) {
    SCOPED_TRACE(autoReconnect ? "auto-reconnect on" : "auto-reconnect off");
    start(autoReconnect);
    // Each round takes at most 40 s; the fifth ends past three minutes.
    for (int round = 1; round <= 5; ++round) {
      ASSERT_TRUE(nextPing()) << round;
      missDeadline();
      auto t = events.waitFor<events::KeepAliveTimeout>(size_t(round));
      ASSERT_TRUE(t) << round;
      EXPECT_EQ(t->ErrorCount, round);
    }
    if (autoReconnect) {
      EXPECT_TRUE(log->waitFor("Forcing reconnect due to keepalive failure"));
      EXPECT_TRUE(events.waitFor<events::Disconnected>(1));
      EXPECT_TRUE(connector->next()) << "the reset leads to a new connection";
      EXPECT_TRUE(server->closed());
    } else {
      EXPECT_FALSE(server->closed());
      EXPECT_EQ(log->count("Forcing reconnect due to keepalive failure"), 0u);
    }
    cli->Disconnect();
    log->clear();
    events.clear();
  }
}

// A loop that decided to reset its connection while the server dropped it, and a reconnect
// built a newer one, leaves the newer one alone: each loop belongs to its own connection.
TEST_F(KeepAliveTest, AnOldLoopLeavesTheNewerConnectionAlone) {
  auto holding = std::make_shared<HoldingLogger>(log, "Forcing reconnect due to keepalive failure");
  start(true, holding);
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(nextPing()) << round;
    missDeadline();
    ASSERT_TRUE(events.waitFor<events::KeepAliveTimeout>(size_t(round))) << round;
  }
  ASSERT_TRUE(holding->waitHeld()) << "the loop never came to its reset";
  server->close();
  ASSERT_TRUE(events.waitFor<events::Disconnected>(1));
  auto newer = connector->next();
  ASSERT_TRUE(newer) << "no reconnect after the server's close";
  ASSERT_TRUE(eventually([&] { return cli->IsConnected(); }));
  holding->release();
  // What is left is the newer connection's keep-alive and handler queue.
  EXPECT_TRUE(eventually([&] { return cli->tasks().running() == 2; })) << cli->tasks().running();
  EXPECT_FALSE(newer->closed()) << "the old loop reset the newer connection";
  EXPECT_EQ(events.count<events::Disconnected>(), 1u);
  EXPECT_TRUE(cli->IsConnected());
}

TEST_F(KeepAliveTest, ClosedConnectionEndsTheTaskQuietly) {
  start(false);
  ASSERT_TRUE(clock->waitForSleepers(1));
  cli->Disconnect();
  clock->advance(5min);
  flushIo();
  EXPECT_EQ(events.count<events::KeepAliveTimeout>(), 0u);
  EXPECT_EQ(server->record().size(), 0u) << "no ping after the close";
}

}  // namespace
}  // namespace wa::client::test
