// The public client over the in-memory connector: it builds, connects, hands stanzas to the
// installed handlers and events to the registered ones; production creation loads the facts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/client.h"
#include "appstate/sync.h"
#include "media/retry.h"
#include "socket/frame_socket.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_conn.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;

struct ApiClient : ::testing::Test {
  std::shared_ptr<const protocol::Facts> facts = fake::testFacts();
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::MemConnector> connector = std::make_shared<fakes::MemConnector>(facts);
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  Client cli{device, log, ClientDeps{facts, clock, connector, nullptr}};
};

TEST_F(ApiClient, ConnectsHandlesStanzasAndDeliversEvents) {
  kvt::Channel<bool> connected(4);
  uint32_t id = cli.AddEventHandler([&](const Event& e) {
    if (e.is<events::Connected>()) connected.tryPush(true);
  });
  ASSERT_FALSE(cli.Connect());
  EXPECT_TRUE(cli.IsConnected());
  EXPECT_TRUE(is(cli.Connect(), client::ErrAlreadyConnected));
  auto server = connector->next();
  ASSERT_TRUE(server);

  // A notification reaches the handler installed before the connect, which answers it.
  ASSERT_FALSE(server->send(binary::Node{"notification", {{"id", "n1"}, {"type", "test"}}, {}}));
  auto ack = server->expect(fakes::stanza("ack"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack->Attrs.find("id")->text(), "n1");

  // A layer's event reaches the handler registered through the public client.
  EXPECT_FALSE(cli.core().dispatchEvent(events::Connected{}));
  auto [cap, cancelCap] = kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(30'000));
  EXPECT_TRUE(connected.pop(cap).value);
  EXPECT_TRUE(cli.RemoveEventHandler(id));

  // Waiting for a login ends with the client's clock, or with the login. The keep-alive has a
  // timer on the clock too: the clock moves once the wait's own timer is set. A wait that does
  // not end is ended by a Disconnect, so that the failure does not hang in the future's end.
  auto limited = std::async(std::launch::async, [&] { return cli.WaitForConnection(kvt::Millis(1000)); });
  const bool timerSet = clock->waitForTimerIn(kvt::Millis(1000));
  clock->advance(kvt::Millis(1000));
  const bool ended = limited.wait_for(30s) == std::future_status::ready;
  if (!ended) cli.Disconnect();
  ASSERT_TRUE(timerSet) << "WaitForConnection set no timer of 1 s";
  ASSERT_TRUE(ended) << "WaitForConnection did not end with the clock";
  EXPECT_FALSE(limited.get());
  auto waited = std::async(std::launch::async, [&] { return cli.WaitForConnection(kvt::Millis(10'000)); });
  ASSERT_TRUE(clock->waitForTimers(1));
  cli.core().setLoggedIn(true);
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(cli.IsLoggedIn());

  // After a Disconnect no reconnect is coming: the wait ends at once, the clock unmoved.
  cli.Disconnect();
  EXPECT_FALSE(cli.IsConnected());
  auto after = std::async(std::launch::async, [&] { return cli.WaitForConnection(kvt::Millis(1000)); });
  const bool atOnce = after.wait_for(30s) == std::future_status::ready;
  if (!atOnce) clock->advance(kvt::Millis(1000));
  EXPECT_TRUE(atOnce) << "WaitForConnection waited for the clock after a Disconnect";
  EXPECT_FALSE(after.get());
  cancelCap();
}

// The public connect takes the lifecycle's road: with InitialAutoReconnect a refused first dial
// reports success, a Disconnected event follows and the background loop dials again.
TEST(ApiConnect, InitialAutoReconnectThroughThePublicClient) {
  auto facts = fake::testFacts();
  auto clock = std::make_shared<kvt::FakeClock>();
  auto connector = std::make_shared<fakes::MemConnector>(facts);
  auto device = std::make_shared<store::Device>();
  device->SetID(JID("15550001", 0, 7, DefaultUserServer));
  client::ClientOptions opts;
  opts.InitialAutoReconnect = true;
  Client cli{device, std::make_shared<fakes::RecordingLogger>(), ClientDeps{facts, clock, connector, nullptr}, opts};
  kvt::Channel<bool> disconnected(4);
  cli.AddEventHandler([&](const Event& e) {
    if (e.is<events::Disconnected>()) disconnected.tryPush(true);
  });
  connector->failWith(kvt::errorf("%w: %w", kvt::Error(socket::ErrWebsocketDialFailed),
                                  kvt::Error("dial tcp: connection refused")));
  kvt::Error err = cli.ConnectContext(kvt::Context());
  EXPECT_FALSE(err) << err.message();
  auto [cap, cancelCap] = kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(30'000));
  EXPECT_TRUE(disconnected.pop(cap).value) << "no Disconnected event after the refused dial";
  // The loop's second attempt waits 2 s on the clock; it connects once the dial is allowed.
  ASSERT_TRUE(clock->waitForTimerIn(kvt::Millis(2000))) << "the reconnect loop is not waiting";
  connector->failWith({});
  clock->advance(kvt::Millis(2000));
  EXPECT_TRUE(connector->next()) << "the background loop did not connect";
  cli.Disconnect();
  cli.RemoveEventHandlers();
  cancelCap();
}

TEST(ApiCreate, LoadsTheProtocolFile) {
  Options withFile;
  withFile.protocolFile = "/nonexistent/wa-protocol.json";
  auto missing = Client::create(std::make_shared<store::Device>(), nullptr, withFile);
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message().find("loading the protocol file"), std::string::npos);

  auto built = Client::create(std::make_shared<store::Device>(), nullptr, Options{});
  ASSERT_FALSE(built.err) << built.err.message();
  EXPECT_FALSE(built.value->IsConnected());
}

}  // namespace
}  // namespace wa::api

namespace wa::api {
namespace {

// The media and app-state hooks are the real layers, and the core does not keep them (or what
// they hold) alive: the client and its core end together.
TEST(ApiClientHooks, RealLayersWiredWithoutKeepingTheCoreAlive) {
  auto facts = fake::testFacts();
  std::weak_ptr<client::Client> core;
  {
    Client cli{std::make_shared<store::Device>(), std::make_shared<fakes::RecordingLogger>(),
               ClientDeps{facts, std::make_shared<kvt::FakeClock>(),
                          std::make_shared<fakes::MemConnector>(facts), nullptr}};
    core = cli.core().weak_from_this();
    EXPECT_NE(dynamic_cast<appstate::SyncHooks*>(cli.core().hooks().appState.get()), nullptr);
    EXPECT_NE(dynamic_cast<media::ClientMediaHooks*>(cli.core().hooks().media.get()), nullptr);
    auto sealed = cli.core().hooks().media->encryptMediaRetryReceipt("ID1", std::string(32, 'k'));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed.value.iv.size(), 12u);
    EXPECT_EQ(sealed.value.ciphertext.size(), 5u + 16u);  // the receipt naming "ID1", plus the tag
  }
  EXPECT_TRUE(core.expired());
}

}  // namespace
}  // namespace wa::api
