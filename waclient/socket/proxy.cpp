/*
 * Parses a proxy URL, then builds and checks the byte strings of the SOCKS5 and HTTP CONNECT
 * dialogues. The parsed ProxyURL goes into each later step, which takes the credentials and the
 * address for error texts from it. For SOCKS5 the order is greeting, method check, an
 * authentication round if the server chose one, connect request and reply head, whose result tells
 * how many bytes are left to read. CONNECT needs one request and one check of the response head.
 * No state is kept between calls, so the caller is responsible for the order.
 */
#include "socket/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>

#include "util/base64.h"
#include "util/format.h"

namespace wa::socket {

namespace {

// The URL may carry a password, so no error here quotes any part of it.
kvt::Error badURL(const char* what) { return kvt::errorf("invalid proxy address: %s", std::string(what)); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must be present: "%4" fails here, while "%41" has size 3 and passes with i at 0.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%3A" gives 3 * 16 + 10 = 58, a colon.
    out->push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool validPort(std::string_view port) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The end check refuses trailing text such as "80x", and an empty or overflowing number already
  // sets ec.
  return ec == std::errc() && end == port.data() + port.size() && v > 0 && v <= 65535;
}

std::string hostPort(const std::string& host, const std::string& port) {
  // A colon can only come from an IPv6 literal here, and without brackets its last group would
  // read as the port.
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

kvt::Error proxyError(const ProxyURL& p, const std::string& what) {
  return kvt::errorf("proxy %s: %s", p.where(), what);
}

const char* socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown failure";
  }
}

}  // namespace

std::string ProxyURL::where() const { return hostPort(host, port); }

kvt::Result<ProxyURL> parseProxyURL(std::string_view url) {
  ProxyURL p;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return badURL("missing scheme");
  std::string scheme(url.substr(0, sep));
  // A misplaced "://" could put user info into the scheme, which the error below quotes.
  for (char& c : scheme) {
    if (!std::isalnum(uint8_t(c)) && c != '+' && c != '-' && c != '.') return badURL("bad scheme");
    c = char(std::tolower(uint8_t(c)));
  }
  if (scheme == "socks5") p.kind = ProxyURL::Kind::Socks5;
  else if (scheme == "http") p.kind = ProxyURL::Kind::Http;
  else if (scheme == "https") p.kind = ProxyURL::Kind::Https;
  else return kvt::errorf("unsupported proxy scheme %q", scheme);

  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these characters; with none of them, npos makes substr take
  // everything.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' separates user info from host, so an unescaped '@' in a password stays in the
  // password.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits the pair, so "u:a:b" gives user "u" and password "a:b". Splitting
    // comes before decoding, which lets an escaped "%3A" be part of the user name.
    auto colon = info.find(':');
    if (!percentDecode(info.substr(0, colon), &p.user)) return badURL("bad escape in user info");
    if (colon != std::string_view::npos && !percentDecode(info.substr(colon + 1), &p.password))
      return badURL("bad escape in user info");
    p.hasAuth = !p.user.empty();
    if (!p.hasAuth && !p.password.empty()) return badURL("password without a user name");
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return badURL("unclosed bracket in host");
    // For "[::1]:1080" close is 4, so the host is the 3 characters "::1" and after is ":1080".
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return badURL("bad host");
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    // Only the last colon was cut off, so another one left in the host means an IPv6 address
    // without brackets, whose port would be ambiguous.
    if (p.host.find(':') != std::string::npos) return badURL("bad host");
  }
  if (p.host.empty()) return badURL("missing host");
  for (char c : p.host)
    if (uint8_t(c) <= ' ' || c == '/' || c == '@' || uint8_t(c) >= 0x7f) return badURL("bad host");
  // Also reached by a trailing colon with nothing after it, as in "host:".
  if (portText.empty()) {
    p.port = p.kind == ProxyURL::Kind::Socks5 ? "1080" : p.kind == ProxyURL::Kind::Http ? "80" : "443";
  } else {
    if (!validPort(portText)) return badURL("bad port");
    p.port = std::string(portText);
  }
  return p;
}

// --- SOCKS5 ---

std::string socks5Greeting(const ProxyURL& p) {
  // The lengths are explicit because the strings contain zero bytes, where a plain C string would
  // end. The second byte counts the methods that follow.
  return p.hasAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

kvt::Error socks5CheckMethod(const ProxyURL& p, std::string_view reply, bool* needAuth) {
  *needAuth = false;
  if (reply.size() != 2 || reply[0] != 0x05) return proxyError(p, "not a SOCKS5 server");
  uint8_t method = uint8_t(reply[1]);
  if (method == 0x00) return {};
  // Method 2 counts only if the greeting offered it; chosen without credentials, it falls to the
  // authentication error below.
  if (method == 0x02 && p.hasAuth) {
    *needAuth = true;
    return {};
  }
  if (method == 0xff || method == 0x02) return proxyError(p, "SOCKS5 authentication required");
  return proxyError(p, "SOCKS5 server chose an unsupported method");
}

kvt::Result<std::string> socks5AuthRequest(const ProxyURL& p) {
  // Each length travels in a single byte, hence 255. The password may be empty, the user name may
  // not.
  if (p.user.empty() || p.user.size() > 255 || p.password.size() > 255)
    return proxyError(p, "SOCKS5 user name or password longer than 255 bytes");
  std::string out;
  // User "ab" with password "c" becomes the bytes 01 02 61 62 01 63.
  out.push_back(0x01);
  out.push_back(char(p.user.size()));
  out += p.user;
  out.push_back(char(p.password.size()));
  out += p.password;
  return out;
}

kvt::Error socks5CheckAuth(const ProxyURL& p, std::string_view reply) {
  if (reply.size() != 2 || reply[0] != 0x01) return proxyError(p, "malformed SOCKS5 authentication reply");
  if (reply[1] != 0x00) return proxyError(p, "SOCKS5 user name or password rejected");
  return {};
}

kvt::Result<std::string> socks5ConnectRequest(const ProxyURL& p, const std::string& host,
                                              const std::string& port) {
  unsigned portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || end != port.data() + port.size() || portNum == 0 || portNum > 65535)
    return proxyError(p, "bad target port");
  std::string out("\x05\x01\x00", 3);
  unsigned char addr[16];
  // Tried as IPv4, then IPv6, then sent as a name for the proxy to resolve. inet_pton writes
  // network byte order, which is what goes on the wire.
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) {
    out.push_back(0x01);
    out.append(reinterpret_cast<char*>(addr), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    out.push_back(0x04);
    out.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.empty() || host.size() > 255) return proxyError(p, "target host name too long for SOCKS5");
    out.push_back(0x03);
    out.push_back(char(host.size()));
    out += host;
  }
  // The port goes high byte first: 443 is sent as 01 BB.
  out.push_back(char(portNum >> 8));
  out.push_back(char(portNum & 0xff));
  return out;
}

kvt::Result<size_t> socks5CheckReplyHead(const ProxyURL& p, std::string_view head) {
  if (head.size() != kSocks5ReplyHead || head[0] != 0x05 || head[2] != 0x00)
    return proxyError(p, "malformed SOCKS5 reply");
  if (head[1] != 0x00)
    return proxyError(p, std::string("SOCKS5 connect failed: ") + socks5ReplyText(uint8_t(head[1])));
  // The bound address follows the type byte; the port closes the reply.
  switch (head[3]) {
    // Four address bytes and two port bytes remain, less the one address byte already read as
    // head[4], so 5.
    case 0x01: return size_t(4 + 2 - 1);
    case 0x04: return size_t(16 + 2 - 1);
    // Here head[4] is the name's length and not part of the name: a 9-byte name leaves 9 + 2 = 11
    // bytes.
    case 0x03: return size_t(uint8_t(head[4])) + 2;
    default: return proxyError(p, "malformed SOCKS5 reply");
  }
}

// --- HTTP CONNECT ---

std::string httpConnectRequest(const ProxyURL& p, const std::string& host, const std::string& port) {
  std::string target = hostPort(host, port);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (p.hasAuth)
    out += "Proxy-Authorization: Basic " +
           kvt::base64::encode(p.user + ":" + p.password, kvt::base64::Form::Std) + "\r\n";
  return out + "\r\n";
}

kvt::Error httpCheckConnectReply(const ProxyURL& p, std::string_view head) {
  if (head.size() > kConnectHeadMax) return proxyError(p, "CONNECT response header too large");
  // "HTTP/1.x NNN" then a space or the line's end.
  std::string_view line = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 200 OK" the minor version is at 7, a space at 8, the status at 9 to 11 and the
  // next space at 12. A line of exactly 12 characters has no reason phrase and is accepted.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
    return proxyError(p, "malformed CONNECT response");
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return proxyError(p, "malformed CONNECT response");
    status = status * 10 + (line[i] - '0');
  }
  if (status == 407) return proxyError(p, "proxy authentication required (407)");
  if (status < 200 || status > 299) return proxyError(p, kvt::format("CONNECT refused with status %d", status));
  return {};
}

}  // namespace wa::socket
