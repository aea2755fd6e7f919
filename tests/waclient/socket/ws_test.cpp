// The frame and Noise sockets over the real WebSocket transport against the fake server on
// 127.0.0.1, plain and with TLS.
#include <gtest/gtest.h>

#include <cerrno>

#include "crypto/x25519.h"
#include "socket/frame_socket.h"
#include "socket/io_thread.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"
#include "tcp_options.h"
#include "wa/recording_logger.h"
#include "wa/server_noise.h"
#include "wa/test_ca.h"
#include "wa/ws_server.h"

namespace wa::socket {
namespace {

// Builds one frame as it looks on the wire after the first. Only the first frame a client sends
// has kConnHeader in front of it, so tests add the header by hand where they expect it.
std::string wsFramed(std::string_view p) { return fakes::frame(p); }

// The bool parameter turns TLS on for the server and picks the CA file for the client, so each
// TEST_P body runs once plain and once encrypted. The channel and the log belong to the fixture
// and so outlive the locals of a test body, handlers included.
struct Ws : ::testing::TestWithParam<bool> {
  IoThread io;
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  kvt::Context bg;
  // A fail-fast cap for the whole test: only a failing wait runs into it.
  kvt::Context cap = bg.withTimeout(kvt::RealClock::instance(), kvt::Millis(30000)).first;
  kvt::Channel<bool> reports{4};

  // Only builds the socket. Connecting is left to the test, which can then check the error of the
  // dial itself.
  std::shared_ptr<FrameSocket> socket(const std::string& url, std::string caFile) {
    FrameSocket::Options o;
    o.url = url;
    o.headers = {{"Origin", "https://web.example"}};
    o.caFile = std::move(caFile);
    o.log = log;
    auto fs = FrameSocket::create(newWebSocketDialer(io), o);
    return fs;
  }
  // With TLS the client has to be given the CA behind the fake server's certificate, or the dial
  // ends as in UntrustedCertificateIsRefused.
  std::string ca() const { return GetParam() ? fakes::TestCA::get().caFile : ""; }
};

TEST_P(Ws, FramesHeadersAndLimits) {
  fakes::FakeWsServer server({.tls = GetParam()});
  auto fs = socket(server.url(), ca());
  // An error converts to true when it holds a failure, so ASSERT_FALSE demands success here and in
  // the calls below.
  ASSERT_FALSE(fs->connect(bg));
  auto conn = server.accepted.pop(cap).value;
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target, "/ws/chat");
  EXPECT_EQ(conn->header("Origin"), "https://web.example");
  EXPECT_EQ(conn->header("Sec-WebSocket-Extensions"), "permessage-deflate");
  // Both ends send each frame at once, without waiting for the peer's ACK of the one before.
  EXPECT_EQ(probe::tcpNoDelay(0, server.port()), true) << "the client's socket";
  EXPECT_EQ(probe::tcpNoDelay(server.port(), 0), true) << "the server's socket";

  // 200000 is above 65535, so the length of this frame does not fit in two bytes.
  std::string big(200000, 'q');
  ASSERT_FALSE(fs->sendFrame(bg, "first"));
  ASSERT_FALSE(fs->sendFrame(bg, big));
  // The header and the first frame arrive as one message. The second message is the bare frame,
  // which shows that the header is sent once per connection.
  EXPECT_EQ(conn->inbox.pop(cap).value, std::string(kConnHeader) + wsFramed("first"));
  EXPECT_EQ(conn->inbox.pop(cap).value, wsFramed(big));

  // Both handlers are in place before the server sends anything, so no frame can arrive ahead of
  // them. The handler copies the bytes into a string of the test's own.
  kvt::Channel<std::string> got(16);
  fs->setFrameHandler([&](std::span<char> f) { got.tryPush(std::string(f.data(), f.size())); });
  fs->setDisconnectHandler([&](const kvt::Context&, bool remote) { reports.tryPush(remote); });
  std::string b = wsFramed(big);
  // The big frame is cut after its bytes 2 and 1002, and the first and last messages also carry a
  // whole frame. The reader must keep a partial frame across three messages and also deliver
  // several frames from one.
  conn->send(wsFramed("a") + b.substr(0, 2));
  conn->send(b.substr(2, 1000));
  conn->send(b.substr(1002) + wsFramed(""));
  EXPECT_EQ(got.pop(cap).value, "a");
  EXPECT_EQ(got.pop(cap).value, big);
  EXPECT_EQ(got.pop(cap).value, "");

  // A message above the read limit ends the connection as a remote close. Sent uncompressed, it
  // is refused from its frame's length, before its 16 MiB are read: inflating them under the
  // sanitizers took longer than the cap on a loaded machine.
  fakes::FakeWsServer plain({.tls = GetParam(), .deflate = false});
  auto whole = socket(plain.url(), ca());
  ASSERT_FALSE(whole->connect(bg));
  auto plainConn = plain.accepted.pop(cap).value;
  ASSERT_TRUE(plainConn);
  kvt::Channel<bool> closed(4);
  // This handler has its own channel, so a close reported for the first connection could not be
  // taken for this one.
  whole->setDisconnectHandler([&](const kvt::Context&, bool remote) { closed.tryPush(remote); });
  // One byte over the limit is the smallest message that has to be refused.
  plainConn->send(std::string(kReadLimit + 1, '\0'));
  EXPECT_TRUE(closed.pop(cap).value);
  EXPECT_FALSE(whole->isConnected());
  EXPECT_TRUE(fs->isConnected()) << "the first connection is untouched";
}

// Only binary messages carry frames; a text message is dropped with a warning and the
// connection goes on.
TEST_P(Ws, TextMessageIsDroppedWithAWarning) {
  fakes::FakeWsServer server({.tls = GetParam()});
  auto fs = socket(server.url(), ca());
  ASSERT_FALSE(fs->connect(bg));
  auto conn = server.accepted.pop(cap).value;
  ASSERT_TRUE(conn);
  // The text message holds a well-formed frame too. If it were read, "text" would come out of the
  // channel before "after", so the first pop proves the drop.
  kvt::Channel<std::string> got(4);
  fs->setFrameHandler([&](std::span<char> f) { got.tryPush(std::string(f.data(), f.size())); });
  conn->sendText(wsFramed("text"));
  conn->send(wsFramed("after"));
  EXPECT_EQ(got.pop(cap).value, "after");
  kvt::LogLevel warn = kvt::LogLevel::Warn;
  // Type 1 is the WebSocket opcode for text. Messages are handled in order, so the warning is
  // already logged once "after" has arrived, and no further wait is needed.
  EXPECT_EQ(log->count("Got unexpected websocket message type 1", &warn), 1u);
  EXPECT_TRUE(fs->isConnected());
}

// A dial that finds nobody listening fails as a network error.
TEST(WsDial, RefusedConnectionIsANetworkError) {
  IoThread io;
  uint16_t port;
  {
    // The server lives just long enough to be given a port. Leaving the block destroys it, and the
    // dial then meets a port without a listener.
    fakes::FakeWsServer gone;
    port = static_cast<uint16_t>(gone.port());
  }
  FrameSocket::Options o;
  o.url = "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat";
  auto err = FrameSocket::create(newWebSocketDialer(io), o)->connect(kvt::Context());
  // One error answers at two levels: is() matches the general dial failure, while as() finds the
  // typed cause inside it, here a NetworkError with the errno value.
  ASSERT_TRUE(is(err, ErrWebsocketDialFailed)) << err.message();
  EXPECT_FALSE(kvt::as<StatusCodeError>(err)) << "no server answered, so there is no status";
  const auto* net = kvt::as<NetworkError>(err);
  ASSERT_TRUE(net) << err.message();
  EXPECT_EQ(net->code, ECONNREFUSED);
}

TEST_P(Ws, RefusedUpgradeCarriesTheStatus) {
  fakes::FakeWsServer server({.tls = GetParam(), .refuseStatus = 503});
  auto err = socket(server.url(), ca())->connect(bg);
  EXPECT_TRUE(is(err, ErrWebsocketDialFailed)) << err.message();
  // The outer error is the same as for a refused connection. The StatusCodeError inside tells a
  // caller that a server did answer, and with what.
  ASSERT_NE(kvt::as<StatusCodeError>(err), nullptr) << err.message();
  EXPECT_EQ(kvt::as<StatusCodeError>(err)->statusCode, 503);
}

TEST_P(Ws, NoiseHandshakeAndTransport) {
  fakes::FakeWsServer server({.tls = GetParam()});
  auto fs = socket(server.url(), ca());
  ASSERT_FALSE(fs->connect(bg));
  auto conn = server.accepted.pop(cap).value;
  // The fixed 32-byte keys on both sides make each run use the same key material.
  fakes::ServerNoise srv(std::string(32, '\x09'));

  NoiseHandshake hs;
  // The header also goes into the handshake. Noise peers must agree on such data, or their
  // handshake hashes differ and decryption fails.
  hs.start(kNoiseProtocolName, kConnHeader);
  XXInitiator ini(hs, std::string(32, '\x03'), std::string(32, '\x04'));
  ASSERT_FALSE(fs->sendFrame(bg, ini.writeHello()));
  // The flag is true for the first message alone, since only that one starts with the connection
  // header.
  ASSERT_FALSE(srv.readHello(fakes::unframe(conn->inbox.pop(cap).value, true).value));
  conn->send(wsFramed(srv.writeHello("chain").joined()));
  // No frame handler is set during the handshake, so the reply is pulled with nextFrame. Later
  // frames go to the callback given to NoiseSocket.
  std::string sh = fs->nextFrame(cap).value;
  ASSERT_GE(sh.size(), 80u);
  // The reply is a 32-byte ephemeral key, then the encrypted static key of 32 bytes plus a 16-byte
  // tag, then the payload from byte 80 on. The size check above keeps substr(80) from throwing on
  // a short reply.
  auto hello = ini.readServerHello(sh.substr(0, 32), sh.substr(32, 48), sh.substr(80));
  ASSERT_TRUE(hello.ok()) << hello.err.message();
  EXPECT_EQ(hello.value.serverStatic, srv.staticPublic());
  auto fin = ini.writeFinish("login");
  // The finish goes out on the bare frame socket, before NoiseSocket exists, because it still
  // belongs to the handshake and not to the transport keys made by split().
  ASSERT_FALSE(fs->sendFrame(bg, fin.value.encryptedStatic + fin.value.encryptedPayload));
  auto keys = hs.split();
  kvt::Channel<std::string> got(16);
  auto ns = NoiseSocket::create(
      fs, std::move(keys.value.write), std::move(keys.value.read),
      [&](const kvt::Context&, std::string_view f) { got.tryPush(std::string(f)); },
      [&](const kvt::Context&, std::shared_ptr<NoiseSocket>, bool remote) { reports.tryPush(remote); });
  // The server has to read the finish before it can open or seal transport frames. The first 48
  // bytes are again a 32-byte key with its tag.
  auto f = fakes::unframe(conn->inbox.pop(cap).value, false).value;
  auto sf = srv.readFinish(f.substr(0, 48), f.substr(48));
  ASSERT_TRUE(sf.ok());
  EXPECT_EQ(sf.value.payload, "login");

  ASSERT_FALSE(ns->sendFrame(bg, "to server"));
  EXPECT_EQ(srv.open(fakes::unframe(conn->inbox.pop(cap).value, false).value).value, "to server");
  conn->send(wsFramed(srv.seal("to client")));
  EXPECT_EQ(got.pop(cap).value, "to client");

  std::string bad = wsFramed(srv.seal("flipped"));
  // The flip comes after sealing and framing and hits the last byte, so the frame length stays
  // right and only the decryption can fail.
  bad.back() ^= 1;
  conn->send(bad);
  // A frame that does not decrypt ends the connection and is reported as a remote close.
  EXPECT_TRUE(reports.pop(cap).value);
  EXPECT_FALSE(ns->isConnected());
  EXPECT_EQ(log->count("Failed to decrypt frame"), 1u);
  EXPECT_TRUE(is(conn->inbox.pop(cap).err, kvt::ErrChannelClosed)) << "the server sees the close";
}

// The name generator gives the two runs the endings "ws" and "wss" in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(WsAndWss, Ws, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

TEST(Wss, UntrustedCertificateIsRefused) {
  IoThread io;
  fakes::FakeWsServer server({.tls = true});
  FrameSocket::Options o;
  o.url = server.url();
  o.caFile = fakes::TestCA::get().otherCaFile;
  auto err = FrameSocket::create(newWebSocketDialer(io), o)->connect(kvt::Context());
  EXPECT_TRUE(is(err, ErrWebsocketDialFailed));
  // The text must name the certificate check, since any other dial failure would satisfy the line
  // above as well.
  EXPECT_NE(err.message().find("certificate verify failed"), std::string::npos) << err.message();

}

}  // namespace
}  // namespace wa::socket
