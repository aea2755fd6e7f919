// Proxies of the WebSocket dial: the proxy URL, and the SOCKS5 (RFC 1928, RFC 1929) and HTTP
// CONNECT exchanges that run on the raw TCP stream before TLS. This file only builds requests
// and checks replies; the I/O is in ws_beast.cpp. The proxy's credentials never appear in an
// error text: errors name the proxy by host and port.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::socket {

struct ProxyURL {
  enum class Kind { Socks5, Http, Https };
  Kind kind = Kind::Socks5;
  std::string host;  // without brackets
  std::string port;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool hasAuth = false;  // a user name was given

  // "host:port" ("[v6]:port"), the only form of the proxy in error texts.
  std::string where() const;
};

// "socks5://[user[:password]@]host[:port]", "http://…" or "https://…"; a path is ignored.
kvt::Result<ProxyURL> parseProxyURL(std::string_view url);

// --- SOCKS5 ---

// Offers "no authentication", and also user name and password when the URL has them.
std::string socks5Greeting(const ProxyURL& p);
// The server's 2-byte method choice; sets needAuth when it chose user name and password.
kvt::Error socks5CheckMethod(const ProxyURL& p, std::string_view reply, bool* needAuth);
kvt::Result<std::string> socks5AuthRequest(const ProxyURL& p);
kvt::Error socks5CheckAuth(const ProxyURL& p, std::string_view reply);
// CONNECT to host:port; an IP literal goes as an address, anything else as a domain name.
kvt::Result<std::string> socks5ConnectRequest(const ProxyURL& p, const std::string& host,
                                              const std::string& port);
// The first bytes of the CONNECT reply that are read before the rest's length is known.
inline constexpr size_t kSocks5ReplyHead = 5;
// Checks the reply's first kSocks5ReplyHead bytes; the number of bytes still to read.
kvt::Result<size_t> socks5CheckReplyHead(const ProxyURL& p, std::string_view head);

// --- HTTP CONNECT ---

// The largest CONNECT response head read.
inline constexpr size_t kConnectHeadMax = 16 * 1024;
// With Proxy-Authorization Basic when the URL has credentials.
std::string httpConnectRequest(const ProxyURL& p, const std::string& host, const std::string& port);
// The response head up to and including its blank line: a 2xx status opens the tunnel.
kvt::Error httpCheckConnectReply(const ProxyURL& p, std::string_view head);

}  // namespace wa::socket
