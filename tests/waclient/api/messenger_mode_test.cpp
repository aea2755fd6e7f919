// A public client given a Messenger configuration: it dials the Messenger endpoint with that
// configuration's origin and user agent, and refuses to log out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/client.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/responders_users.h"
#include "wa/server_conn.h"
#include "wa/ws_server.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;

// Both tests use the same options helper but reach a server in different ways. The dialling test
// needs a real WebSocket server, because it checks the path and headers of the request that opens
// the connection, and it never lets the handshake finish. The logout test needs a connected
// session instead, so it runs over the in-memory connector and then reads what the server
// recorded.
constexpr auto kMsgrCap = 10s;

// The two user agents differ on purpose, so the header check can tell which of them was sent.
Options messengerOptions(const std::string& websocketURL) {
  Options o;
  o.client.UserAgent = "web-ua/1";
  o.client.MessengerConfig = client::MessengerConfig{"msgr-ua/2", "https://www.messenger.test", websocketURL};
  return o;
}

TEST(ApiMessengerMode, DialsTheMessengerEndpointWithItsOriginAndAgent) {
  fakes::FakeWsServer server(fakes::FakeWsServer::Options{.path = "/msgr/chat"});
  // The service facts name another chat URL: the Messenger one must win.
  auto facts = fake::testFacts();
  auto options = messengerOptions(server.url());
  auto device = std::make_shared<store::Device>();
  auto log = std::make_shared<fakes::RecordingLogger>();
  // The connector takes the full options, while the client below gets just their client part.
  auto connector = productionConnector(device, log, facts, options, {});
  ClientDeps deps{facts, std::make_shared<kvt::FakeClock>(), connector, nullptr};
  deps.keepAlive = false;
  Client cli{device, log, std::move(deps), options.client};

  // Connect waits for a handshake that this thread never answers, so it runs on its own thread.
  auto done = std::async(std::launch::async, [&] { return cli.Connect(); });
  // The deadline uses the real clock, since the fake one in the deps stands still here.
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(10'000));
  auto conn = server.accepted.pop(ctx);
  cancel();
  ASSERT_TRUE(conn.ok()) << "nothing dialled the Messenger endpoint";
  EXPECT_EQ(conn.value->target, "/msgr/chat");
  EXPECT_EQ(conn.value->header("Origin"), "https://www.messenger.test");
  EXPECT_EQ(conn.value->header("User-Agent"), "msgr-ua/2");
  // Closing is what ends the pending Connect; its result is an error, so true below means it
  // failed.
  conn.value->close(std::nullopt);
  ASSERT_EQ(done.wait_for(kMsgrCap), std::future_status::ready);
  EXPECT_TRUE(done.get()) << "the handshake cannot finish on a closed connection";
}

TEST(ApiMessengerMode, LogoutRefusesWithoutAsking) {
  auto facts = fake::testFacts();
  auto connector = std::make_shared<fakes::MemConnector>(facts);
  auto device = std::make_shared<store::Device>();
  device->SetID(JID("15550001", 0, 7, DefaultUserServer));
  ClientDeps deps{facts, std::make_shared<kvt::FakeClock>(), connector, nullptr};
  deps.keepAlive = false;
  Client cli{device, std::make_shared<fakes::RecordingLogger>(), std::move(deps),
             messengerOptions("wss://msgr.test/chat").client};
  ASSERT_FALSE(cli.Connect());
  auto server = connector->next();
  ASSERT_TRUE(server);
  // No login exchange is played here, so the state is set by hand.
  cli.core().setLoggedIn(true);
  // A request that went out anyway is refused at once instead of waiting for its time-out.
  server->addResponder([](fakes::ServerConn& conn, const binary::Node& n) {
    if (n.Tag != "iq") return false;
    (void)conn.send(fakes::iqError(n, 500, "internal-server-error"));
    return true;
  });

  auto err = cli.Logout({});
  EXPECT_TRUE(kvt::is(err, client::ErrMessengerLogout)) << err.message();
  EXPECT_EQ(err.message(), "can't logout with Messenger credentials");
  // The whole record must be empty, which also proves that connecting left no stanza in it.
  EXPECT_TRUE(server->record().empty()) << "no remove-companion-device request";
  EXPECT_TRUE(cli.IsConnected());
  EXPECT_TRUE(device->ID().has_value());
  cli.Disconnect();
}

}  // namespace
}  // namespace wa::api
