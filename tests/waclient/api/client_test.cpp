// The public client over the in-memory connector: it builds, connects, hands stanzas to the
// installed handlers and events to the registered ones; production creation loads the facts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/client.h"
#include "appstate/sync.h"
#include "media/retry.h"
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

  // Waiting for a login ends with the login, or with the client's clock.
  auto waited = std::async(std::launch::async, [&] { return cli.WaitForConnection(kvt::Millis(10'000)); });
  ASSERT_TRUE(clock->waitForTimers(1));
  cli.core().setLoggedIn(true);
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(cli.IsLoggedIn());

  cli.Disconnect();
  EXPECT_FALSE(cli.IsConnected());
  auto timedOut = std::async(std::launch::async, [&] { return cli.WaitForConnection(kvt::Millis(1000)); });
  ASSERT_TRUE(clock->waitForTimers(1));
  clock->advance(kvt::Millis(1000));
  ASSERT_EQ(timedOut.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(timedOut.get());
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
