// The WebSocket dial through SOCKS5 and HTTP CONNECT proxies on 127.0.0.1, and the proxy
// exchange's request bytes and reply checks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "socket/frame_socket.h"
#include "socket/io_thread.h"
#include "socket/proxy.h"
#include "tcp_options.h"
#include "wa/proxies.h"
#include "wa/recording_logger.h"
#include "wa/server_noise.h"
#include "wa/test_ca.h"
#include "wa/ws_server.h"

namespace wa::socket {
namespace {

using Kind = fakes::FakeProxy::Kind;
const char* kSecret = "s3cr3t-pw";

fakes::FakeProxy::Options proxyOpts(Kind kind, std::string user = "", std::string password = "",
                                    std::string garbage = "") {
  fakes::FakeProxy::Options o;
  o.kind = kind;
  o.user = std::move(user);
  o.password = std::move(password);
  o.garbage = std::move(garbage);
  return o;
}

struct ProxyDial : ::testing::Test {
  IoThread io;
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  // A fail-fast cap for the whole test, all its cases and TLS handshakes: only a failing wait
  // runs into it.
  kvt::Context cap = kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(30000)).first;

  std::shared_ptr<FrameSocket> socket(const std::string& url, const std::string& proxy, bool tls) {
    FrameSocket::Options o;
    o.url = url;
    o.proxy = proxy;
    o.caFile = tls ? fakes::TestCA::get().caFile : "";
    o.log = log;
    return FrameSocket::create(newWebSocketDialer(io), o);
  }
};

TEST_F(ProxyDial, ReachesTheServerThroughEachProxy) {
  struct Case {
    const char* name;
    Kind kind;
    bool auth;
    bool tls;
    bool byName;  // the target as a host name, so SOCKS5 sends a domain address
  };
  const Case cases[] = {
      {"socks5", Kind::Socks5, false, false, false},
      {"socks5 auth by name", Kind::Socks5, true, false, true},
      {"socks5 auth wss", Kind::Socks5, true, true, false},
      {"connect auth", Kind::HttpConnect, true, false, false},
      {"connect wss by name", Kind::HttpConnect, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeWsServer server({.tls = c.tls});
    fakes::FakeProxy proxy(proxyOpts(c.kind, c.auth ? "alice" : "", c.auth ? kSecret : ""));
    std::string host = c.byName ? "localhost" : "127.0.0.1";
    std::string port = std::to_string(server.port());
    std::string url = (c.tls ? "wss://" : "ws://") + host + ":" + port + "/ws/chat";
    auto fs = socket(url, c.auth ? proxy.url("alice", kSecret) : proxy.url(), c.tls);
    ASSERT_FALSE(fs->connect(cap));
    auto conn = server.accepted.pop(cap).value;
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->target, "/ws/chat");
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{host + ":" + port});
    EXPECT_EQ(probe::tcpNoDelay(0, proxy.port()), true) << "the tunnel's socket";

    kvt::Channel<std::string> got(4);
    fs->setFrameHandler([&](std::span<char> f) { got.tryPush(std::string(f.data(), f.size())); });
    ASSERT_FALSE(fs->sendFrame(cap, "up"));
    EXPECT_EQ(conn->inbox.pop(cap).value, std::string(kConnHeader) + fakes::frame("up"));
    conn->send(fakes::frame("down"));
    EXPECT_EQ(got.pop(cap).value, "down");
    fs->close(1000);
  }
  EXPECT_FALSE(log->contains(kSecret));
}

TEST_F(ProxyDial, FailuresAreErrorsThatHideCredentials) {
  struct Case {
    const char* name;
    fakes::FakeProxy::Options opts;
    bool sendAuth;
    const char* want;
  };
  const Case cases[] = {
      {"socks5 wrong password", proxyOpts(Kind::Socks5, "alice", "right"), true,
       "SOCKS5 user name or password rejected"},
      {"socks5 needs credentials", proxyOpts(Kind::Socks5, "alice", "right"), false,
       "SOCKS5 authentication required"},
      {"connect wrong password", proxyOpts(Kind::HttpConnect, "alice", "right"), true,
       "proxy authentication required (407)"},
      {"socks5 answers http", proxyOpts(Kind::Socks5, "", "", "HTTP/1.1 400 Bad Request\r\n\r\n"), true,
       "not a SOCKS5 server"},
      {"socks5 bad address type", proxyOpts(Kind::Socks5, "", "", std::string("\x05\x00\x05\x00\x00\x09\x00", 7)),
       false, "malformed SOCKS5 reply"},
      {"socks5 refused", proxyOpts(Kind::Socks5, "", "", std::string("\x05\x00\x05\x05\x00\x01\x00", 7)), false,
       "SOCKS5 connect failed: connection refused"},
      {"connect endless header", proxyOpts(Kind::HttpConnect, "", "", std::string(40000, 'x')), true,
       "CONNECT response header too large"},
      {"connect not http", proxyOpts(Kind::HttpConnect, "", "", "SSH-2.0-x\r\n\r\n"), true,
       "malformed CONNECT response"},
      {"connect early bytes", proxyOpts(Kind::HttpConnect, "", "", "HTTP/1.1 200 OK\r\n\r\nextra"), false,
       "data before the tunnel was used"},
  };
  fakes::FakeWsServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeProxy proxy(c.opts);
    auto err = socket(server.url(), c.sendAuth ? proxy.url("alice", kSecret) : proxy.url(), false)->connect(cap);
    ASSERT_TRUE(err);
    EXPECT_TRUE(is(err, ErrWebsocketDialFailed));
    EXPECT_FALSE(cap.err()) << "answered before the cap";
    EXPECT_NE(err.message().find("proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": " + c.want),
              std::string::npos)
        << err.message();
    EXPECT_EQ(err.message().find(kSecret), std::string::npos);
    EXPECT_EQ(err.message().find("alice"), std::string::npos);
  }
  EXPECT_FALSE(log->contains(kSecret));
}

TEST_F(ProxyDial, CancelEndsAStalledProxyExchange) {
  fakes::FakeWsServer server;
  for (Kind kind : {Kind::Socks5, Kind::HttpConnect}) {
    // Half an answer, then silence.
    fakes::FakeProxy proxy(proxyOpts(kind, "", "", kind == Kind::Socks5 ? std::string("\x05\x00\x05", 3)
                                                                        : std::string("HTTP/1.1 200 OK\r\n")));
    auto [ctx, cancel] = kvt::Context().withCancel();
    auto fs = socket(server.url(), proxy.url(), false);
    auto dial = std::async(std::launch::async, [&, ctx = ctx] { return fs->connect(ctx); });
    ASSERT_TRUE(proxy.garbageSent.pop(cap).value);
    cancel();
    ASSERT_EQ(dial.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto err = dial.get();
    EXPECT_TRUE(is(err, kvt::ErrCanceled)) << err.message();
  }
}

TEST_F(ProxyDial, UnusableProxyAddresses) {
  fakes::FakeWsServer server;
  struct Case {
    const char* proxy;
    const char* want;
  };
  const Case cases[] = {
      {"https://alice:s3cr3t-pw@127.0.0.1:1", "proxy 127.0.0.1:1: https proxies are not supported"},
      {"ftp://alice:s3cr3t-pw@127.0.0.1:1", "unsupported proxy scheme \"ftp\""},
      {"socks5://alice:s3cr3t-pw@127.0.0.1:99999", "invalid proxy address: bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto err = socket(server.url(), c.proxy, false)->connect(cap);
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kSecret), std::string::npos);
  }
}

TEST(ProxyCodec, ParsesProxyURLs) {
  struct Case {
    const char* url;
    const char* where;  // empty: an error
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"socks5://127.0.0.1", "127.0.0.1:1080", "", ""},
      {"SOCKS5://u%40x:p%3Aw@h:9/ignored", "h:9", "u@x", "p:w"},
      {"http://u:@[::1]:3128", "[::1]:3128", "u", ""},
      {"https://proxy.example", "proxy.example:443", "", ""},
      {"http://a:b@", "", "", ""},
      {"http://:pw@h:1", "", "", ""},
      {"http://u:p%zz@h:1", "", "", ""},
      {"http://h:0", "", "", ""},
      {"http://h:1x", "", "", ""},
      {"http://[::1:80", "", "", ""},
      {"http://a:b:c", "", "", ""},
      {"//h:1", "", "", ""},
      {"u:pw@h://x", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parseProxyURL(c.url);
    if (!*c.where) {
      ASSERT_TRUE(p.err);
      EXPECT_EQ(p.err.message().find("pw"), std::string::npos) << p.err.message();
      continue;
    }
    ASSERT_FALSE(p.err) << p.err.message();
    EXPECT_EQ(p.value.where(), c.where);
    EXPECT_EQ(p.value.user, c.user);
    EXPECT_EQ(p.value.password, c.password);
    EXPECT_EQ(p.value.hasAuth, *c.user != 0);
  }
}

TEST(ProxyCodec, RequestsAndReplies) {
  ProxyURL p = parseProxyURL("socks5://bob:pw@10.0.0.1:1080").value;
  EXPECT_EQ(socks5Greeting(p), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(socks5AuthRequest(p).value, std::string("\x01\x03" "bob\x02" "pw", 8));
  EXPECT_EQ(socks5ConnectRequest(p, "127.0.0.1", "443").value,
            std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10));
  EXPECT_EQ(socks5ConnectRequest(p, "web.example", "80").value,
            std::string("\x05\x01\x00\x03\x0bweb.example\x00\x50", 18));
  EXPECT_EQ(socks5ConnectRequest(p, "::1", "80").value.substr(3, 1), "\x04");
  EXPECT_TRUE(socks5ConnectRequest(p, std::string(256, 'h'), "80").err);
  p.user = std::string(256, 'u');
  EXPECT_TRUE(socks5AuthRequest(p).err);

  // Bytes still to read after the head: the bound address's rest and the port.
  EXPECT_EQ(socks5CheckReplyHead(p, std::string("\x05\x00\x00\x01\x00", 5)).value, 5u);
  EXPECT_EQ(socks5CheckReplyHead(p, std::string("\x05\x00\x00\x04\x00", 5)).value, 17u);
  EXPECT_EQ(socks5CheckReplyHead(p, std::string("\x05\x00\x00\x03\xff", 5)).value, 257u);
  EXPECT_TRUE(socks5CheckReplyHead(p, std::string("\x05\x00\x01\x01\x00", 5)).err);

  ProxyURL h = parseProxyURL("http://bob:pw@proxy:3128").value;
  EXPECT_EQ(httpConnectRequest(h, "::1", "443"),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n");
  struct Reply {
    const char* head;
    bool ok;
  };
  const Reply replies[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"HTTP/1.0 204\r\n\r\n", true},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"HTTP/1.1 302 Found\r\n\r\n", false},
      {"HTTP/2 200\r\n\r\n", false},
      {"HTTP/1.1 2a0 OK\r\n\r\n", false},
      {"", false},
  };
  for (const auto& r : replies) EXPECT_EQ(!httpCheckConnectReply(h, r.head), r.ok) << r.head;
  EXPECT_TRUE(httpCheckConnectReply(h, "HTTP/1.1 200 OK\r\n" + std::string(kConnectHeadMax, 'x')));
}

}  // namespace
}  // namespace wa::socket
