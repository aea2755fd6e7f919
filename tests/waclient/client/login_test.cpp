// The login over a real WebSocket on 127.0.0.1: the handshake against the fake's test root of
// trust, every way the server's answer or certificate chain can be wrong, and the TLS variant.
#include <gmock/gmock.h>

#include "client/lifecycle.h"
#include "client/login.h"
#include "client_fixture.h"
#include "conn_fixture.h"
#include "proto/codec.h"
#include "socket/frame_socket.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "wa/server_login.h"
#include "wa/test_ca.h"
#include "wa/trust.h"
#include "wa/ws_server.h"

namespace wa::client::test {
namespace {

using fakes::CertFault;
using fakes::ServerLogin;
using ::testing::HasSubstr;

// Runs the client and the fake server in one process. start() builds both, connectWith() plays the
// server's side of one handshake, and the tests look at the returned error or at finish. Client,
// connector and certificate dates share one fake clock, so time passes for them only when a test
// advances it. Members are destroyed in reverse order of declaration, so login, serverConn and cli
// still go before server when a test ends early.
class LoginTest : public ::testing::Test {
 protected:
  // May be called again within a test, for a new server and client each time. What a test puts in
  // cfg or opts has to be there before the call, because the connector and the client are built
  // from them here.
  void start(bool tls = false, bool paired = true, bool withRoot = true) {
    // The server's connections go before the server that runs them.
    login.reset();
    serverConn.reset();
    cli.reset();
    server.reset();
    server = std::make_unique<fakes::FakeWsServer>(fakes::FakeWsServer::Options{tls});
    auto base = fake::testFacts(server->url());
    facts = withRoot ? trust.facts(*base) : base;
    // The facts are held as const, so a copy is stripped of the root key and issuer serial. Server
    // and client then share every other value, and the lack of a root is the sole difference.
    if (!withRoot) {
      auto f = std::make_shared<protocol::Facts>(*base);
      f->rootKey.clear();
      f->issuerSerial.reset();
      facts = f;
    }
    device = newDevice(paired);
    cfg.device = device;
    cfg.facts = facts;
    cfg.clock = clock;
    cfg.log = log;
    // Set for TLS but not cleared otherwise: cfg lives as long as the fixture, so a later plain
    // start() in the same test would keep it.
    if (tls) cfg.caFile = fakes::TestCA::get().caFile;
    ClientDeps deps;
    deps.device = device;
    deps.log = log;
    deps.clock = clock;
    deps.facts = facts;
    deps.connector = newLoginConnector(cfg);
    deps.keepAlive = false;
    cli = Client::create(std::move(deps), opts);
  }
  // The server's end of the next accepted connection.
  std::shared_ptr<fakes::FakeWsServer::Conn> accept() {
    // This limit runs on the real clock. The fake one stands still while the test waits, so a
    // connection that never arrives would otherwise hang the test.
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    auto c = server->accepted.pop(ctx);
    cancel();
    return c.err ? nullptr : c.value;
  }
  int64_t nowSec() { return clock->nowMs() / 1000; }

  // Runs a handshake whose server answers with a chain carrying the fault; the connect result.
  kvt::Error connectWith(CertFault fault, ServerLogin::Hello how = ServerLogin::Hello::Normal) {
    // connect() blocks until the handshake ends, so it runs on its own thread while this one
    // answers as the server. On the early return below, the future's destructor still waits for
    // that thread, which keeps the captured references valid.
    auto done = std::async(std::launch::async, [&] { return cli->connect(fakes::boundedContext()); });
    serverConn = accept();
    if (!serverConn) return kvt::Error("no connection accepted");
    // The server's static key has to exist before the chain is made, since the leaf certificate
    // must carry that same key to be accepted.
    login = std::make_unique<ServerLogin>(serverConn->inbox, serverConn, facts);
    EXPECT_FALSE(login->answerHello(trust.chain(login->staticPublic(), nowSec(), fault), how));
    // A client finish is expected only after a good hello with a good chain. In the other cases
    // finish keeps its former value, and a test that cares reads the client's reaction itself.
    if (fault == CertFault::None && how == ServerLogin::Hello::Normal) {
      auto fin = login->readFinish();
      EXPECT_FALSE(fin.err);
      finish = fin.value;
    }
    // An EXPECT, because gtest's ASSERT macros need a void function. If the wait fails, get()
    // below goes on blocking until connect() returns.
    EXPECT_EQ(done.wait_for(kCap), std::future_status::ready);
    return done.get();
  }

  fakes::TrustChain trust{fake::kTestIssuerSerial};
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::unique_ptr<fakes::FakeWsServer> server;
  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<store::Device> device;
  LoginConfig cfg;
  ClientOptions opts;
  std::shared_ptr<Client> cli;
  std::shared_ptr<fakes::FakeWsServer::Conn> serverConn;
  std::unique_ptr<ServerLogin> login;
  fakes::ServerNoise::Finish finish;
};

TEST_F(LoginTest, HandshakeLogsInAndCarriesNodesBothWays) {
  cfg.userAgent = "kvt-test/1";
  cfg.headers = {{"pragma", {"x-test"}}};
  start();
  ASSERT_FALSE(connectWith(CertFault::None));
  EXPECT_TRUE(cli->isConnected());
  // The client's static key arrives encrypted inside the finish, so finding the device's own
  // public key here also shows that both sides derived the same handshake keys.
  EXPECT_EQ(finish.clientStatic, std::string(crypto::AsBytes(device->NoiseKey.Pub)));
  WAWebProtobufsWa6::ClientPayload payload;
  ASSERT_FALSE(waproto::Decode(finish.payload, &payload));
  EXPECT_EQ(payload.username(), 15550001u) << "a paired device logs in";
  EXPECT_EQ(payload.device(), 7u);
  EXPECT_FALSE(payload.has_devicepairingdata());

  // One request out, its answer back, through both directions' keys.
  auto answer = std::async(std::launch::async, [&] { return cli->sendIQ(fakes::boundedContext(), ping()); });
  auto iq = login->next();
  ASSERT_TRUE(iq);
  EXPECT_EQ(iq->Tag, "iq");
  // The answer must carry the id of the request just read, as that is how the waiting sendIQ finds
  // it.
  ASSERT_FALSE(login->send(iqAnswer(idOf(*iq), "result")));
  ASSERT_EQ(answer.wait_for(kCap), std::future_status::ready);
  EXPECT_FALSE(answer.get().err);
}

TEST_F(LoginTest, UpgradeHeaders) {
  cfg.userAgent = "kvt-test/1";
  cfg.headers = {{"pragma", {"x-test"}}};
  start();
  auto done = std::async(std::launch::async, [&] { return cli->connect(fakes::boundedContext()); });
  auto conn = accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/ws/chat");
  EXPECT_EQ(conn->header("Origin"), facts->origin);
  EXPECT_EQ(conn->header("Cache-Control"), "no-cache");
  EXPECT_EQ(conn->header("User-Agent"), "kvt-test/1");
  EXPECT_EQ(conn->header("Pragma"), "x-test") << "an extra header replaces the built-in one";
  // No handshake is answered in this test. Dropping the connection is what lets connect() return,
  // and it must then return an error.
  conn->close(std::nullopt);
  ASSERT_EQ(done.wait_for(kCap), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST_F(LoginTest, PayloadSource) {
  struct Case {
    const char* name;
    bool paired;
    bool option;
  };
  // The case that sets the option comes last because cfg outlives start(): a getClientPayload set
  // earlier would also replace the payload of the unpaired case.
  for (const Case& c : {Case{"unpaired registers", false, false}, Case{"option replaces the device's", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.option) {
      // The payload has no username although the device is paired. Its absence on the server's
      // side shows that the option's payload is sent in place of the device's, not merged with it.
      cfg.getClientPayload = [] {
        auto p = std::make_shared<WAWebProtobufsWa6::ClientPayload>();
        p->set_pushname("from-option");
        p->set_passive(true);
        return std::shared_ptr<const WAWebProtobufsWa6::ClientPayload>(p);
      };
    }
    start(false, c.paired);
    ASSERT_FALSE(connectWith(CertFault::None));
    WAWebProtobufsWa6::ClientPayload payload;
    ASSERT_FALSE(waproto::Decode(finish.payload, &payload));
    if (c.option) {
      EXPECT_EQ(payload.pushname(), "from-option");
      EXPECT_FALSE(payload.has_username());
    } else {
      EXPECT_TRUE(payload.has_devicepairingdata());
      EXPECT_FALSE(payload.has_username());
    }
    cli->Disconnect();
  }
}

TEST_F(LoginTest, CertificateFaults) {
  // The texts are matched as substrings, since some messages contain the current time. Each names
  // the check that should fail, so a chain refused for another reason does not pass. With
  // NoNotAfter, for example, the missing date reads as 0 and prints as 1970-01-01, which the clock
  // is already past.
  struct Case {
    CertFault fault;
    const char* text;
  };
  const Case cases[] = {
      {CertFault::WrongRoot, "failed to verify server cert: failed to verify intermediate cert signature"},
      {CertFault::LeafNotStatic, "failed to verify server cert: cert key doesn't match decrypted static"},
      {CertFault::Expired, "failed to verify server cert: leaf cert cert certificate expired (current time "},
      {CertFault::NoNotAfter, "is after 1970-01-01 00:00:00 +0000 UTC)"},
      {CertFault::NotYetValid, "failed to verify server cert: intermediate cert certificate not valid yet"},
      {CertFault::IssuerMismatch, "unexpected intermediate issuer serial 8 (expected 7)"},
      {CertFault::LeafIssuerMismatch, "unexpected leaf issuer serial 4243 (expected 4242)"},
      {CertFault::ShortSignature, "unexpected length of intermediate cert signature 63 (expected 64)"},
      {CertFault::ShortLeafSignature, "unexpected length of leaf cert signature 63 (expected 64)"},
      {CertFault::BadLeafSignature, "failed to verify leaf cert signature"},
      {CertFault::MissingParts, "failed to verify server cert: missing parts of noise certificate"},
      {CertFault::Garbage, "failed to verify server cert: failed to unmarshal noise certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    start();
    kvt::Error err = connectWith(c.fault);
    EXPECT_THAT(err.message(), HasSubstr("noise handshake failed: "));
    EXPECT_THAT(err.message(), HasSubstr(c.text));
    EXPECT_FALSE(isRetryableConnectError(err));
    EXPECT_FALSE(cli->isConnected());
    // Reading must end in an error here: the client gives up before sending its static key and
    // payload to a server it could not verify.
    EXPECT_FALSE(login->readFinish().err.message().empty()) << "no client finish follows a bad chain";
  }
}

// The chain is valid, so only the missing root can refuse it. InitialAutoReconnect is on because
// ConnectContext would then turn a retryable failure into success and retry in the background;
// getting the error back shows that this one counts as final.
TEST_F(LoginTest, NoRootKeyFailsClosedWithoutRetry) {
  opts.InitialAutoReconnect = true;
  start(false, true, false);
  auto done = std::async(std::launch::async, [&] { return cli->ConnectContext(fakes::boundedContext()); });
  auto conn = accept();
  ASSERT_TRUE(conn);
  ServerLogin server(conn->inbox, conn, facts);
  ASSERT_FALSE(server.answerHello(trust.chain(server.staticPublic(), nowSec())));
  ASSERT_EQ(done.wait_for(kCap), std::future_status::ready);
  kvt::Error err = done.get();
  EXPECT_TRUE(is(err, ErrNoRootKey)) << err.message();
  EXPECT_EQ(err.message(), "noise handshake failed: failed to verify server cert: no server root key configured");
  EXPECT_EQ(log->count("Initial connection failed but reconnecting in background"), 0u);
}

// The certificate chain is good in each case, leaving the hello as the only fault. A malformed
// hello is final, while a connection closed during the wait counts as a network failure and may be
// retried.
TEST_F(LoginTest, BrokenServerHello) {
  struct Case {
    ServerLogin::Hello how;
    const char* text;
    bool retryable;
  };
  const Case cases[] = {
      {ServerLogin::Hello::ShortEphemeral, "noise handshake failed: missing parts of handshake response", false},
      {ServerLogin::Hello::NoPayload, "noise handshake failed: missing parts of handshake response", false},
      {ServerLogin::Hello::Close,
       "noise handshake failed: frame socket is closed while waiting for handshake response", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    start();
    kvt::Error err = connectWith(CertFault::None, c.how);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(isRetryableConnectError(err), c.retryable);
    if (c.retryable) {
      EXPECT_TRUE(is(err, socket::ErrFrameSocketClosed));
    }
  }
}

TEST_F(LoginTest, SilentServerTimesOutOnTheClock) {
  start();
  auto done = std::async(std::launch::async, [&] { return cli->connect(fakes::boundedContext()); });
  auto conn = accept();
  ASSERT_TRUE(conn);
  ServerLogin server(conn->inbox, conn, facts);
  ASSERT_FALSE(server.answerHello("", ServerLogin::Hello::Silent));
  // Wait until the client has set its timer before moving the clock; advancing earlier would push
  // the deadline back. After 19 s the same timer must be due in 1 s, so the timeout falls at
  // exactly 20 s.
  ASSERT_TRUE(clock->waitForTimerIn(20s));
  clock->advance(19s);
  ASSERT_TRUE(clock->waitForTimerIn(1s)) << "still waiting after 19 s";
  clock->advance(1s);
  ASSERT_EQ(done.wait_for(kCap), std::future_status::ready);
  kvt::Error err = done.get();
  EXPECT_TRUE(is(err, ErrHandshakeTimedOut));
  EXPECT_TRUE(isRetryableConnectError(err));
}

TEST_F(LoginTest, AbruptCloseAfterLoginReportsAndLogsInAgain) {
  start();
  EventLog seen;
  seen.attach(*cli);
  ASSERT_FALSE(connectWith(CertFault::None));
  serverConn->close(std::nullopt);
  EXPECT_TRUE(seen.waitFor<events::Disconnected>(1));
  // The fake clock has not moved since the close, so a reconnect with any delay would never arrive
  // here.
  auto again = accept();
  ASSERT_TRUE(again) << "the reconnect dials at once";
  // Handshake state and keys belong to one connection, so the second login needs its own
  // ServerLogin.
  ServerLogin second(again->inbox, again, facts);
  ASSERT_FALSE(second.answerHello(trust.chain(second.staticPublic(), nowSec())));
  EXPECT_FALSE(second.readFinish().err);
  // A requested disconnect reports no event, so the count below stays at the one from the abrupt
  // close. The handlers are then removed before seen goes out of scope, as the client outlives it.
  cli->Disconnect();
  cli->RemoveEventHandlers();
  EXPECT_EQ(seen.count<events::Disconnected>(), 1u);
}

// Two separate checks have to pass: the TLS certificate against the test CA in cfg.caFile, then
// the noise chain inside the tunnel against the root in facts.
TEST_F(LoginTest, HandshakeOverTls) {
  start(true);
  ASSERT_FALSE(connectWith(CertFault::None));
  EXPECT_TRUE(cli->isConnected());
  cli->Disconnect();
  EXPECT_FALSE(cli->isConnected());
}

}  // namespace
}  // namespace wa::client::test
