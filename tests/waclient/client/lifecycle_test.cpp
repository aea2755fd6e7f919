// Connect, disconnect, reset, reconnect with back-off, WaitForConnection and logout on the
// fake clock, over the in-memory connector, and refused upgrades over a real WebSocket.
#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>

#include "client/lifecycle.h"
#include "client/login.h"
#include "client_fixture.h"
#include "conn_fixture.h"
#include "socket/frame_socket.h"
#include "wa/ws_server.h"

namespace wa::client::test {
namespace {

// Records when each connect was tried (clock ms) before handing it on.
class CountingConnector final : public Connector {
 public:
  CountingConnector(std::shared_ptr<Connector> inner, std::shared_ptr<kvt::Clock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  kvt::Result<std::shared_ptr<FrameLink>> connect(const kvt::Context& ctx, std::shared_ptr<socket::IoThread> io,
                                                  LinkEvents ev) override {
    {
      std::lock_guard lk(mu_);
      times_.push_back(clock_->nowMs());
      cv_.notify_all();
    }
    return inner_->connect(ctx, std::move(io), std::move(ev));
  }
  // The times of the first n attempts, once there are n (real-time cap).
  std::vector<int64_t> waitAttempts(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, kCap, [&] { return times_.size() >= n; });
    return times_;
  }

 private:
  std::shared_ptr<Connector> inner_;
  std::shared_ptr<kvt::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> times_;
};

kvt::Error refusedDial() {
  return kvt::errorf("%w: %w", kvt::Error(socket::ErrWebsocketDialFailed), kvt::Error("connect: connection refused"));
}

class LifecycleTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    counting = std::make_shared<CountingConnector>(connector, clock);
    remake();
  }
  // The event log goes before the client.
  void TearDown() override {
    if (cli) cli->RemoveEventHandlers();
  }
  void remake(bool paired = true) {
    device = newDevice(paired, container);
    ClientDeps deps;
    deps.device = device;
    deps.log = log;
    deps.clock = clock;
    deps.connector = counting;
    deps.facts = facts;
    deps.keepAlive = false;
    cli = Client::create(std::move(deps), opts);
    events.attach(*cli);
  }
  // Connected and logged in again soon (real-time cap); a Disconnect releases a stuck wait.
  bool upAgain() {
    auto w = async([&] { return cli->WaitForConnection(24h); });
    if (!ready(w)) cli->Disconnect();
    return w.get();
  }
  void advanceAfterTimer(kvt::Millis d) {
    ASSERT_TRUE(clock->waitForTimerIn(d));
    clock->advance(d);
  }

  std::shared_ptr<fakes::MemoryContainer> container = std::make_shared<fakes::MemoryContainer>();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<CountingConnector> counting;
  ClientOptions opts;
  EventLog events;
};

TEST_F(LifecycleTest, SecondConnectLeavesTheLiveConnectionAlone) {
  auto server = up();
  kvt::Error err = cli->ConnectContext({});
  EXPECT_TRUE(is(err, ErrAlreadyConnected));
  EXPECT_EQ(err.message(), "websocket is already connected");
  ASSERT_FALSE(cli->sendNode({}, Node{"presence", {{"type", "available"}}, {}}));
  EXPECT_TRUE(server->expect(fakes::stanza("presence")));
  EXPECT_FALSE(server->closed());
}

TEST_F(LifecycleTest, DeadSocketIsCleanedUpOnConnect) {
  // A link whose transport went away without a close report.
  struct DeadLink final : FrameLink {
    kvt::Error sendFrame(const kvt::Context&, std::string_view) override { return kvt::Error("gone"); }
    void close() override {}
    bool isConnected() const override { return false; }
  };
  struct OnceDead final : Connector {
    std::shared_ptr<Connector> inner;
    std::atomic<int> n{0};
    kvt::Result<std::shared_ptr<FrameLink>> connect(const kvt::Context& ctx, std::shared_ptr<socket::IoThread> io,
                                                    LinkEvents ev) override {
      if (n++ == 0) return std::shared_ptr<FrameLink>(std::make_shared<DeadLink>());
      return inner->connect(ctx, std::move(io), std::move(ev));
    }
  };
  auto once = std::make_shared<OnceDead>();
  once->inner = connector;
  ClientDeps deps;
  deps.device = device;
  deps.clock = clock;
  deps.connector = once;
  deps.facts = facts;
  deps.keepAlive = false;
  cli = Client::create(std::move(deps));
  ASSERT_FALSE(cli->connect({}));
  EXPECT_FALSE(cli->IsConnected()) << "its transport is gone";
  EXPECT_FALSE(cli->ConnectContext({})) << "the dead socket is replaced";
  EXPECT_TRUE(connector->next());
  EXPECT_TRUE(cli->isConnected());
}

TEST_F(LifecycleTest, InitialAutoReconnectBacksOffOnTheClock) {
  opts.InitialAutoReconnect = true;
  remake();
  connector->failWith(refusedDial());
  EXPECT_FALSE(cli->ConnectContext({})) << "a retryable first failure reports success";
  EXPECT_TRUE(events.waitFor<events::Disconnected>(1));
  const int64_t t0 = clock->nowMs();
  ASSERT_EQ(counting->waitAttempts(2).size(), 2u);
  advanceAfterTimer(2s);
  ASSERT_EQ(counting->waitAttempts(3).size(), 3u);
  advanceAfterTimer(4s);
  auto times = counting->waitAttempts(4);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_EQ(times, (std::vector<int64_t>{t0, t0, t0 + 2000, t0 + 6000}));

  // Disconnect stops the loop that now waits 6 s, and reports nothing.
  ASSERT_TRUE(clock->waitForTimerIn(6s));
  EXPECT_EQ(cli->AutoReconnectErrors.load(), 4);
  cli->Disconnect();
  ASSERT_TRUE(log->waitFor("Cancelling automatic reconnect due to expected disconnect"));
  connector->failWith({});
  clock->advance(6s);
  EXPECT_EQ(events.count<events::Disconnected>(), 1u);
  EXPECT_FALSE(cli->isConnected());
}

TEST_F(LifecycleTest, RemoteCloseReportsAndReconnectsAtOnce) {
  auto server = up();
  server->close();
  EXPECT_TRUE(events.waitFor<events::Disconnected>(1));
  EXPECT_TRUE(connector->next()) << "the first attempt after a login waits 0 s";
  EXPECT_TRUE(upAgain());
  EXPECT_EQ(cli->AutoReconnectErrors.load(), 1);
}

// The remote end closed, and the client has not yet been told (its io thread is busy): the
// socket is no longer connected all the same.
TEST_F(LifecycleTest, RemoteCloseIsSeenBeforeItIsReported) {
  auto server = up();
  kvt::SettableEvent release;
  std::promise<void> busy;
  cli->io().post([&] {
    busy.set_value();
    (void)release.wait(fakes::boundedContext());
  });
  ASSERT_EQ(busy.get_future().wait_for(kCap), std::future_status::ready);
  server->close();
  EXPECT_FALSE(cli->IsConnected());
  release.set();
  EXPECT_TRUE(events.waitFor<events::Disconnected>(1)) << "the close is still reported";
}

TEST_F(LifecycleTest, UnpairedDeviceDoesNotReconnect) {
  remake(false);
  auto server = up();
  server->close();
  EXPECT_TRUE(events.waitFor<events::Disconnected>(1));
  EXPECT_EQ(cli->AutoReconnectErrors.load(), 0) << "the loop never started counting";
}

TEST_F(LifecycleTest, DisconnectReportsNothing) {
  auto server = up();
  cli->Disconnect();
  EXPECT_TRUE(server->closed());
  flushIo();
  EXPECT_EQ(log->count("Emitting Disconnected event"), 0u);
  EXPECT_FALSE(cli->isConnected());
  EXPECT_EQ(counting->waitAttempts(1).size(), 1u);
}

TEST_F(LifecycleTest, ResetConnectionReportsAndReconnects) {
  auto server = up();
  cli->ResetConnection();
  EXPECT_TRUE(events.waitFor<events::Disconnected>(1));
  auto again = connector->next();
  ASSERT_TRUE(again) << "reconnected without the clock moving";
  EXPECT_TRUE(server->closed());
  EXPECT_TRUE(upAgain());
}

TEST_F(LifecycleTest, WaitForConnection) {
  auto waiting = async([&] { return cli->WaitForConnection(30s); });
  auto server = up();  // connected and logged in
  cli->closeSocketWaitChan();
  ASSERT_TRUE(ready(waiting));
  EXPECT_TRUE(waiting.get());

  cli->Disconnect();
  EXPECT_FALSE(cli->WaitForConnection(30s)) << "false at once after a Disconnect";

  // Not logged in after a new connect: the clock's limit ends the wait.
  cli->setLoggedIn(false);
  ASSERT_FALSE(cli->connect({}));
  auto limited = async([&] { return cli->WaitForConnection(10s); });
  advanceAfterTimer(10s);
  ASSERT_TRUE(ready(limited));
  EXPECT_FALSE(limited.get());
}

TEST_F(LifecycleTest, Logout) {
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "request fails" : "request answered");
    auto server = up();
    auto out = async([&] { return cli->Logout({}); });
    auto req = server->expect(fakes::stanza("iq", "md"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Attrs.find("type")->toString(), "set");
    auto [child, found] = req->GetOptionalChildByTag("remove-companion-device");
    ASSERT_TRUE(found);
    EXPECT_EQ(child.Attrs.find("jid")->toString(), "15550001:7@s.whatsapp.net");
    EXPECT_EQ(child.Attrs.find("reason")->toString(), "user_initiated");
    server->send(iqAnswer(idOf(*req), fails ? "error" : "result"));
    ASSERT_TRUE(ready(out));
    kvt::Error err = out.get();
    size_t requests = 0;
    for (const auto& n : server->record()) {
      auto [c2, has] = n.GetOptionalChildByTag("remove-companion-device");
      requests += has;
    }
    EXPECT_EQ(requests, 1u);
    if (fails) {
      EXPECT_THAT(err.message(), ::testing::StartsWith("error sending logout request: "));
      EXPECT_EQ(container->deletes.load(), 0);
      EXPECT_TRUE(cli->isConnected());
      EXPECT_FALSE(device->Deleted());
      cli->Disconnect();
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(container->deletes.load(), 1);
      EXPECT_TRUE(device->Deleted());
      EXPECT_FALSE(cli->isConnected());
      EXPECT_TRUE(is(cli->connect({}), store::ErrDeletedDevice));
    }
  }
  EXPECT_EQ(events.count<events::Disconnected>(), 0u);
}

TEST_F(LifecycleTest, RetryableConnectErrors) {
  struct Case {
    kvt::Error err;
    bool retryable;
  };
  auto status = [](int code) {
    return kvt::errorf("%w: %w", kvt::Error(socket::ErrWebsocketDialFailed),
                       kvt::Error::typed("websocket: bad handshake", socket::StatusCodeError{code}));
  };
  const Case cases[] = {
      {status(403), false}, {status(401), false}, {status(408), true}, {status(500), true},
      {status(504), true},  {status(505), false}, {refusedDial(), true},
      {kvt::errorf("noise handshake failed: %w", kvt::Error(ErrHandshakeTimedOut)), true},
      {kvt::errorf("noise handshake failed: %w", kvt::Error(ErrNoRootKey)), false},
      {kvt::Error(socket::ErrFrameSocketClosed), true},
      // The network failing under the handshake, however deeply the cause is wrapped.
      {kvt::errorf("noise handshake failed: %w",
                   kvt::errorf("failed to send handshake message: %w",
                               kvt::Error::typed("connection reset by peer", socket::NetworkError{ECONNRESET}))),
       true},
      {kvt::Error::typed("use of closed network connection", socket::NetworkError{}), true},
      {kvt::Error("something else"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRetryableConnectError(c.err), c.retryable) << c.err.message();
}

// Refused upgrades from a real WebSocket server, with InitialAutoReconnect on.
// The client's end: from there on no event handler is called and no task starts; the tasks are
// cancelled and waited for, one that ignores the cancel only up to the bound on the clock, and
// it is named. The object itself goes with the last task that holds it.
TEST_F(LifecycleTest, CloseStopsEventsAndEndsTheTasksWithinTheBound) {
  auto server = up();
  // What the tasks touch is theirs: they outlive the test's checks, and an expired weak
  // pointer orders nothing after their last step.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<kvt::SettableEvent>();
  struct ReleaseOnExit {
    std::shared_ptr<kvt::SettableEvent> ev;
    ~ReleaseOnExit() { ev->set(); }
  } releaseOnExit{release};
  ASSERT_TRUE(cli->spawn("obeys", [cancelled](const kvt::Context& ctx) {
    kvt::SettableEvent never;
    *cancelled = is(never.wait(ctx), kvt::ErrCanceled);
  }));
  ASSERT_TRUE(cli->spawn("stubborn", [release](const kvt::Context&) { (void)release->wait(kvt::Context()); }));
  auto closing = async([&] { cli->Close(); });
  ASSERT_TRUE(clock->waitForTimerIn(kTaskEndWait)) << "the bound is on the client's clock";
  EXPECT_TRUE(eventually([&] { return cancelled->load(); }));
  // The bound passes once every task but the stubborn one has ended (the client's own, like its
  // handler queue, end on the cancel too): one seen cancelled may not have returned yet.
  EXPECT_TRUE(eventually([&] { return cli->tasks().running() == 1; }));
  EXPECT_FALSE(ready(closing, 0ms));
  clock->advance(kTaskEndWait);
  ASSERT_TRUE(ready(closing));
  EXPECT_EQ(warnings("Tasks still running 10s after the client was closed: stubborn"), 1u);
  EXPECT_EQ(cli->tasks().running(), 1u) << "the stubborn task runs on";
  EXPECT_TRUE(cli->closed());
  EXPECT_FALSE(cli->IsConnected());
  const size_t before = events.count<events::Connected>();
  EXPECT_FALSE(cli->dispatchEvent(events::Connected{}));
  EXPECT_EQ(events.count<events::Connected>(), before) << "a handler was called after the end";
  EXPECT_FALSE(cli->spawn("late", [](const kvt::Context&) {}));
  cli->Close();  // again: nothing

  std::weak_ptr<Client> core = cli->weak_from_this();
  cli.reset();
  EXPECT_FALSE(core.expired()) << "the stubborn task still holds the client";
  release->set();
  EXPECT_TRUE(eventually([&] { return core.expired(); }));
}

// The owners letting go of the client ends it as Close() does, though its tasks hold it; a
// handler that ends the client does not wait for itself.
TEST_F(LifecycleTest, LastOwnerGoneClosesTheClientEvenWhileItsTasksHoldIt) {
  up();
  // As above, the tasks and the handler own what they touch.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(cli->spawn("waits", [cancelled](const kvt::Context& ctx) {
    kvt::SettableEvent never;
    *cancelled = is(never.wait(ctx), kvt::ErrCanceled);
  }));
  std::weak_ptr<Client> core = cli->weak_from_this();
  cli.reset();
  EXPECT_TRUE(*cancelled);
  EXPECT_TRUE(core.expired());

  remake();
  up();
  auto inHandler = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  cli->AddEventHandler([inHandler, calls, raw = cli.get()](const Event&) {
    ++*calls;
    raw->Close();
    inHandler->set_value();
  });
  auto done = inHandler->get_future();
  ASSERT_TRUE(cli->spawn("dispatch", [raw = cli.get()](const kvt::Context&) { raw->dispatchEvent(events::Connected{}); }));
  ASSERT_EQ(done.wait_for(kCap), std::future_status::ready) << "the handler's Close returned";
  EXPECT_TRUE(eventually([&] { return !cli->IsConnected(); })) << "the closing went on aside";
  EXPECT_FALSE(cli->dispatchEvent(events::Connected{}));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(LifecycleTest, RefusedUpgradeStatus) {
  struct Case {
    int status;
    bool retried;
  };
  for (const Case& c : {Case{403, false}, Case{502, true}, Case{503, true}}) {
    SCOPED_TRACE(c.status);
    fakes::FakeWsServer server(fakes::FakeWsServer::Options{false, true, c.status});
    auto wsFacts = fake::testFacts(server.url());
    LoginConfig cfg;
    cfg.device = device;
    cfg.facts = wsFacts;
    cfg.clock = clock;
    auto login = std::make_shared<CountingConnector>(newLoginConnector(cfg), clock);
    ClientDeps deps;
    deps.device = device;
    deps.log = log;
    deps.clock = clock;
    deps.connector = login;
    deps.facts = wsFacts;
    deps.keepAlive = false;
    ClientOptions o;
    o.InitialAutoReconnect = true;
    auto client = Client::create(std::move(deps), o);
    EventLog seen;
    seen.attach(*client);
    kvt::Error err = client->ConnectContext({});
    if (c.retried) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(seen.waitFor<events::Disconnected>(1));
      EXPECT_EQ(login->waitAttempts(2).size(), 2u) << "the background loop dialled again";
    } else {
      const auto* sc = kvt::as<socket::StatusCodeError>(err);
      ASSERT_TRUE(sc) << err.message();
      EXPECT_EQ(sc->statusCode, 403);
      EXPECT_EQ(seen.count<events::Disconnected>(), 0u);
    }
    client->Disconnect();
    client->RemoveEventHandlers();
  }
}

}  // namespace
}  // namespace wa::client::test
