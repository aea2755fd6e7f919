// The Noise building blocks against the framework's XX vectors, and the Noise socket against
// the fake server's separately written responder over an in-memory link.
#include <gtest/gtest.h>

#include "crypto/mac.h"
#include "crypto/x25519.h"
#include "socket/io_thread.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"
#include "vector_file.h"
#include "wa/mem_link.h"
#include "wa/recording_logger.h"
#include "wa/server_noise.h"

namespace wa::socket {
namespace {

using wa::testing::hex;
using wa::testing::readVectors;
using wa::testing::unhex;

TEST(NoiseVectors, XXMessagesByteForByte) {
  auto cases = readVectors("noise-xx.txt", "handshake");
  ASSERT_EQ(cases.size(), 2u);
  for (auto& v : cases) {
    std::string prologue = unhex(v["prologue"]);
    NoiseHandshake hs;
    hs.start(kNoiseProtocolName, prologue);
    XXInitiator ini(hs, unhex(v["init_static"]), unhex(v["gen_init_ephemeral"]), {true});
    fakes::ServerNoise srv({unhex(v["resp_static"]), unhex(v["gen_resp_ephemeral"]), prologue, true});

    std::string m0 = ini.writeHello(unhex(v["msg_0_payload"]));
    EXPECT_EQ(hex(m0), v["msg_0_ciphertext"]);
    ASSERT_FALSE(srv.readHello(m0.substr(0, 32), m0.substr(32)));

    auto hello = srv.writeHello(unhex(v["msg_1_payload"]));
    EXPECT_EQ(hex(hello.joined()), v["msg_1_ciphertext"]) << "the fake responder";
    std::string m1 = unhex(v["msg_1_ciphertext"]);
    auto sh = ini.readServerHello(m1.substr(0, 32), m1.substr(32, 48), m1.substr(80));
    ASSERT_TRUE(sh.ok()) << sh.err.message();
    EXPECT_EQ(sh.value.payload, unhex(v["msg_1_payload"]));
    EXPECT_EQ(sh.value.serverStatic, crypto::x25519PublicKey(unhex(v["resp_static"])));

    auto fin = ini.writeFinish(unhex(v["msg_2_payload"]));
    ASSERT_TRUE(fin.ok());
    EXPECT_EQ(hex(fin.value.encryptedStatic + fin.value.encryptedPayload), v["msg_2_ciphertext"]);
    auto sf = srv.readFinish(fin.value.encryptedStatic, fin.value.encryptedPayload);
    ASSERT_TRUE(sf.ok());
    EXPECT_EQ(sf.value.payload, unhex(v["msg_2_payload"]));

    auto keys = hs.split();
    ASSERT_TRUE(keys.ok());
    std::string m3;
    ASSERT_FALSE(keys.value.write.seal(noiseNonce(0), unhex(v["msg_3_payload"]), {}, m3));
    EXPECT_EQ(hex(m3), v["msg_3_ciphertext"]);
    EXPECT_EQ(srv.open(m3).value, unhex(v["msg_3_payload"]));
    std::string m4 = srv.seal(unhex(v["msg_4_payload"]));
    EXPECT_EQ(hex(m4), v["msg_4_ciphertext"]);
    auto n = keys.value.read.openInPlace(noiseNonce(0), m4.data(), m4.size(), {});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(m4.substr(0, n.value), unhex(v["msg_4_payload"]));

    // Without the framework's first-payload hash the responder's message no longer opens.
    NoiseHandshake svc;
    svc.start(kNoiseProtocolName, prologue);
    XXInitiator plain(svc, unhex(v["init_static"]), unhex(v["gen_init_ephemeral"]));
    plain.writeHello();
    EXPECT_FALSE(plain.readServerHello(m1.substr(0, 32), m1.substr(32, 48), m1.substr(80)).ok());
  }
}

TEST(NoiseHandshake, StartCountersAndFailedDecrypt) {
  const std::string prologue(kConnHeader);
  NoiseHandshake a, b;
  a.start(kNoiseProtocolName, prologue);
  EXPECT_EQ(a.hash(), crypto::sha256(std::string(kNoiseProtocolName) + prologue));
  b.start(kNoiseProtocolName.substr(0, 28), prologue);
  EXPECT_EQ(b.hash(), crypto::sha256(crypto::sha256(kNoiseProtocolName.substr(0, 28)) + prologue));

  EXPECT_EQ(hex(noiseNonce(0)), std::string(24, '0'));
  EXPECT_EQ(hex(noiseNonce(0x01020304)), "000000000000000001020304");

  NoiseHandshake x, y;
  x.start(kNoiseProtocolName, prologue);
  y.start(kNoiseProtocolName, prologue);
  ASSERT_FALSE(x.mixIntoKey("secret"));
  ASSERT_FALSE(y.mixIntoKey("secret"));
  EXPECT_EQ(x.counter(), 0u);
  auto c0 = x.encrypt("first");
  auto c1 = x.encrypt("second");
  EXPECT_EQ(x.counter(), 2u);
  std::string hashBefore = y.hash();
  std::string bad = c0.value;
  bad[0] ^= 1;
  EXPECT_TRUE(is(y.decrypt(bad).err, crypto::ErrGcmAuth));
  EXPECT_EQ(y.hash(), hashBefore) << "a failed decrypt leaves the hash";
  EXPECT_EQ(y.counter(), 1u) << "but uses up the counter";
  // y is now one counter ahead of a fresh state at the same hash: c1 (counter 1) opens only
  // because the hash did not move (c0 was mixed into x's hash, so it does not here).
  EXPECT_FALSE(y.decrypt(c1.value).ok());

  EXPECT_EQ(x.mixSharedSecretIntoKey(std::string(32, '\x11'), std::string(32, '\0')).message(),
            "failed to do x25519 scalar multiplication: x25519: bad input point: low order point");
}

// A client and the fake's responder over an in-memory link, handshake done.
struct Link : ::testing::Test {
  IoThread io;
  std::shared_ptr<fakes::MemDialer> dialer = std::make_shared<fakes::MemDialer>(io);
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  kvt::Context bg;
  // A fail-fast cap for the whole test: only a failing wait runs into it.
  kvt::Context cap = bg.withTimeout(kvt::RealClock::instance(), kvt::Millis(30000)).first;
  std::shared_ptr<FrameSocket> fs;
  std::shared_ptr<fakes::MemEnd> server;
  std::unique_ptr<fakes::ServerNoise> srv;
  std::shared_ptr<NoiseSocket> ns;
  kvt::Channel<std::string> frames{64};
  kvt::Channel<bool> reports{4};

  void connect(NoiseCounters start = {}) {
    FrameSocket::Options o;
    o.url = "ws://mem/ws/chat";
    o.log = log;
    fs = FrameSocket::create(dialer, o);
    ASSERT_FALSE(fs->connect(bg));
    server = dialer->accepted.pop(cap).value;
    srv = std::make_unique<fakes::ServerNoise>(std::string(32, '\x07'));

    NoiseHandshake hs;
    hs.start(kNoiseProtocolName, kConnHeader);
    XXInitiator ini(hs, std::string(32, '\x05'), std::string(32, '\x06'));
    ASSERT_FALSE(fs->sendFrame(bg, ini.writeHello()));
    auto hello = fakes::unframe(server->inbox.pop(cap).value, true);
    ASSERT_TRUE(hello.ok()) << hello.err.message();
    ASSERT_FALSE(srv->readHello(hello.value));
    server->send(fakes::frame(srv->writeHello("certificates").joined()));

    std::string sh = fs->nextFrame(cap).value;
    ASSERT_GE(sh.size(), 80u);
    auto got = ini.readServerHello(sh.substr(0, 32), sh.substr(32, 48), sh.substr(80));
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value.payload, "certificates");
    auto fin = ini.writeFinish("client payload");
    ASSERT_TRUE(fin.ok());
    ASSERT_FALSE(fs->sendFrame(bg, fin.value.encryptedStatic + fin.value.encryptedPayload));
    auto keys = hs.split();
    ASSERT_TRUE(keys.ok());
    ns = NoiseSocket::create(
        fs, std::move(keys.value.write), std::move(keys.value.read),
        [this](const kvt::Context&, std::string_view f) { frames.tryPush(std::string(f)); },
        [this](const kvt::Context&, std::shared_ptr<NoiseSocket>, bool remote) {
          reports.tryPush(remote);
        },
        start);

    auto finMsg = fakes::unframe(server->inbox.pop(cap).value, false);
    auto sf = srv->readFinish(finMsg.value.substr(0, 48), finMsg.value.substr(48));
    ASSERT_TRUE(sf.ok()) << sf.err.message();
    EXPECT_EQ(sf.value.payload, "client payload");
    EXPECT_EQ(sf.value.clientStatic, crypto::x25519PublicKey(std::string(32, '\x05')));
  }
  std::string serverReads() {
    auto f = fakes::unframe(server->inbox.pop(cap).value, false);
    auto p = srv->open(f.value);
    EXPECT_TRUE(p.ok()) << p.err.message();
    return p.value;
  }
};

using NoiseSocketTest = Link;

TEST_F(NoiseSocketTest, FramesBothWays) {
  connect();
  ASSERT_FALSE(ns->sendFrame(bg, "ping 1"));
  ASSERT_FALSE(ns->sendFrame(bg, ""));
  EXPECT_EQ(serverReads(), "ping 1");
  EXPECT_EQ(serverReads(), "");
  std::string a = fakes::frame(srv->seal("pong 1")), b = fakes::frame(srv->seal("pong 2"));
  server->send(a + b.substr(0, 5));
  server->send(b.substr(5));
  EXPECT_EQ(frames.pop(cap).value, "pong 1");
  EXPECT_EQ(frames.pop(cap).value, "pong 2");
}

TEST_F(NoiseSocketTest, FlippedByteClosesTheConnection) {
  connect();
  std::string good = fakes::frame(srv->seal("one"));  // sealed in counter order
  std::string bad = fakes::frame(srv->seal("two"));
  bad[5] ^= 0x20;
  std::string after = fakes::frame(srv->seal("three"));
  server->send(good + bad + after);
  EXPECT_EQ(frames.pop(cap).value, "one");
  EXPECT_TRUE(reports.pop(cap).value) << "reported like a dropped connection, so it reconnects";
  EXPECT_FALSE(ns->isConnected());
  EXPECT_FALSE(frames.tryPop().has_value()) << "nothing after the bad frame is handed on";
  EXPECT_EQ(log->count("Failed to decrypt frame, closing the connection: cipher: message "
                       "authentication failed"),
            1u);
  EXPECT_TRUE(is(ns->sendFrame(bg, "x"), ErrFrameSocketClosed));
}

TEST_F(NoiseSocketTest, CancelledSendUsesNoCounter) {
  connect();
  auto [ctx, cancel] = bg.withCancel();
  cancel();
  EXPECT_TRUE(is(ns->sendFrame(ctx, "never"), kvt::ErrCanceled));
  ASSERT_FALSE(ns->sendFrame(bg, "first"));
  EXPECT_EQ(serverReads(), "first") << "the server expects counter 0";
}

TEST_F(NoiseSocketTest, StopActsOnce) {
  connect();
  ns->stop(true, false);
  ns->stop(true, true);
  EXPECT_TRUE(is(server->inbox.pop(cap).err, kvt::ErrChannelClosed));
  EXPECT_EQ(server->peerCloseCode(), 1000);
  EXPECT_FALSE(ns->isConnected());
  EXPECT_FALSE(reports.tryPop().has_value()) << "an explicit stop reports no disconnect";

  connect();
  ns->stop(true, true);  // a forced reset keeps the handler: the client reconnects
  EXPECT_FALSE(reports.pop(cap).value);
}

TEST_F(NoiseSocketTest, CounterNeverWraps) {
  connect({0xFFFFFFFFull, 0xFFFFFFFFull});
  srv->setCounters(0xFFFFFFFFull, 0xFFFFFFFFull);
  ASSERT_FALSE(ns->sendFrame(bg, "last"));
  EXPECT_EQ(serverReads(), "last");
  EXPECT_TRUE(is(ns->sendFrame(bg, "wraps"), ErrNoiseCounterExhausted));
  EXPECT_TRUE(reports.pop(cap).value);

  connect({0, 0xFFFFFFFFull});
  srv->setCounters(0xFFFFFFFFull, 0);
  std::string last = fakes::frame(srv->seal("last in"));
  server->send(last + fakes::frame(srv->seal("wraps")));
  EXPECT_EQ(frames.pop(cap).value, "last in");
  EXPECT_TRUE(reports.pop(cap).value);
  EXPECT_FALSE(frames.tryPop().has_value());
}

}  // namespace
}  // namespace wa::socket
