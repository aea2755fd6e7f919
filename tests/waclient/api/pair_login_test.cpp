// A fresh device links over a real WebSocket on 127.0.0.1 with the simulated phone; the server
// restarts the stream as it does after a pairing, and the client comes back with the login
// payload of the paired device. The SQL store keeps what the pairing stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "api/client.h"
#include "client/login.h"
#include "pair/pairing.h"
#include "pair/qr.h"
#include "proto/codec.h"
#include "protocol/facts.h"
#include "store/sql/container.h"
#include "store/sql/db.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_login.h"
#include "wa/sim_phone.h"
#include "wa/sql_store.h"
#include "wa/temp_dir.h"
#include "wa/trust.h"
#include "wa/ws_server.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;
using binary::Node;

constexpr auto kCap = 30s;

std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

struct PairThenLogin : ::testing::Test {
  void SetUp() override {
    server = std::make_unique<fakes::FakeWsServer>(fakes::FakeWsServer::Options{false});
    facts = trust.facts(*fake::testFacts(server->url()));
    container = fakes::openSqlContainer(dir.path / "waclient.sqlite", log, clock.get(), sctx);
    ASSERT_TRUE(container);
    device = container->NewDevice();

    client::LoginConfig cfg;
    cfg.device = device;
    cfg.facts = facts;
    cfg.clock = clock;
    cfg.log = log;
    ClientDeps deps{facts, clock, client::newLoginConnector(cfg), nullptr};
    cli = std::make_unique<Client>(device, log, std::move(deps));
  }
  void TearDown() override {
    cancelApp();
    if (cli) cli->Disconnect();
    // The server's connections go before the server that runs them.
    logins.clear();
    conns.clear();
    cli.reset();
    server.reset();
  }

  // Accepts the client's next connection and runs the server's side of the handshake; the
  // client payload it sent.
  std::optional<WAWebProtobufsWa6::ClientPayload> acceptLogin() {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    auto conn = server->accepted.pop(ctx);
    cancel();
    if (conn.err) return std::nullopt;
    conns.push_back(conn.value);
    auto login = std::make_unique<fakes::ServerLogin>(conn.value->inbox, conn.value, facts);
    if (login->answerHello(trust.chain(login->staticPublic(), clock->nowMs() / 1000))) return std::nullopt;
    auto fin = login->readFinish();
    if (!fin.ok()) return std::nullopt;
    WAWebProtobufsWa6::ClientPayload payload;
    if (waproto::Decode(fin.value.payload, &payload)) return std::nullopt;
    logins.push_back(std::move(login));
    return payload;
  }
  // The next stanza of the current connection that matches.
  std::optional<Node> expect(const std::function<bool(const Node&)>& pred) {
    auto until = std::chrono::steady_clock::now() + kCap;
    while (std::chrono::steady_clock::now() < until) {
      auto n = logins.back()->next(1s);
      if (n && pred(*n)) return n;
    }
    return std::nullopt;
  }

  fakes::TrustChain trust{fake::kTestIssuerSerial};
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::unique_ptr<fakes::FakeWsServer> server;
  std::shared_ptr<const protocol::Facts> facts;
  ::wa::test::TempDir dir{"wapairlogin"};
  store::Ctx sctx;
  std::shared_ptr<store::sql::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<Client> cli;
  std::vector<std::shared_ptr<fakes::FakeWsServer::Conn>> conns;
  std::vector<std::unique_ptr<fakes::ServerLogin>> logins;
  fakes::SimPhone phone;
  kvt::Context appCtx;
  kvt::CancelFunc cancelApp;

  PairThenLogin() { std::tie(appCtx, cancelApp) = kvt::Context().withCancel(); }
};

TEST_F(PairThenLogin, QRPairingThenStreamRestartLogsInAsThePairedDevice) {
  auto ch = cli->pairing().GetQRChannel(appCtx);
  ASSERT_TRUE(ch.ok()) << ch.err.message();
  auto connected = std::async(std::launch::async, [&] { return cli->Connect(); });
  auto first = acceptLogin();
  ASSERT_TRUE(first);
  ASSERT_EQ(connected.wait_for(kCap), std::future_status::ready);
  ASSERT_FALSE(connected.get());
  EXPECT_TRUE(first->has_devicepairingdata()) << "a fresh device registers";
  EXPECT_FALSE(first->has_username());

  // The server offers references, the phone scans the first code and sends pair-success.
  ASSERT_FALSE(logins.back()->send(fakes::SimPhone::pairDevice("pd-1", {"2@refAXyz==", "2@refBXyz=="})));
  auto item = ch.value->pop(appCtx);
  ASSERT_TRUE(item.ok());
  ASSERT_EQ(item.value.Event, "code");
  auto qr = fakes::SimPhone::parseQR(item.value.Code, protocol::kQRLinkPrefix);
  ASSERT_TRUE(qr);
  ASSERT_FALSE(logins.back()->send(phone.pairSuccess("ps-1", qr->advSecret, qr->identityPub)));
  auto signedAnswer = expect([](const Node& n) { return n.Tag == "iq" && attr(n, "id") == "ps-1"; });
  ASSERT_TRUE(signedAnswer);
  EXPECT_FALSE(phone.checkPairDeviceSign(*signedAnswer, qr->identityPub));

  // As after every pairing, the server asks for a new stream.
  ASSERT_FALSE(logins.back()->send(Node{"stream:error", {{"code", "515"}}, {}}));
  auto second = acceptLogin();
  ASSERT_TRUE(second) << "the client comes back after the restart";
  EXPECT_FALSE(second->has_devicepairingdata()) << "a paired device logs in";
  EXPECT_EQ(std::to_string(second->username()), phone.account().pnUser);
  EXPECT_EQ(second->device(), phone.account().companionDevice);

  // What the pairing stored is in the SQL store, with the LID pair.
  auto stored = container->GetFirstDevice(sctx);
  ASSERT_TRUE(stored.ok()) << stored.err.message();
  ASSERT_TRUE(stored.value);
  EXPECT_EQ(stored.value->GetJID().User, phone.account().pnUser);
  auto pn = stored.value->LIDs()->GetPNForLID(sctx, phone.companionLID().ToNonAD());
  ASSERT_TRUE(pn.ok()) << pn.err.message();
  EXPECT_EQ(pn.value.User, phone.account().pnUser);
}

}  // namespace
}  // namespace wa::api
