// Proxy addresses and proxy replies from outside: any bytes give a value or an error, and no
// error text repeats the address's password.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socket/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string secret = "Zq9-secret";
  if (in.find(secret) != std::string_view::npos) return 0;  // only the password must not show
  auto parsed = wa::socket::parseProxyURL(std::string(in) + "://u:" + secret + "@h:1");
  if (parsed.err && parsed.err.message().find(secret) != std::string::npos) std::abort();
  auto p = wa::socket::parseProxyURL(in);
  if (!p.ok()) p = wa::socket::parseProxyURL("socks5://u:" + secret + "@127.0.0.1:1080");
  auto check = [&](const kvt::Error& err) {
    if (err && err.message().find(secret) != std::string::npos) std::abort();
  };
  bool needAuth = false;
  check(wa::socket::socks5CheckMethod(p.value, in.substr(0, 2), &needAuth));
  check(wa::socket::socks5CheckAuth(p.value, in.substr(0, 2)));
  auto rest = wa::socket::socks5CheckReplyHead(p.value, in.substr(0, wa::socket::kSocks5ReplyHead));
  check(rest.err);
  if (rest.ok() && rest.value > 257) std::abort();
  check(wa::socket::httpCheckConnectReply(p.value, in));
  auto req = wa::socket::socks5ConnectRequest(p.value, std::string(in), "443");
  if (req.ok() && req.value.size() > 3 + 1 + 1 + 255 + 2) std::abort();
  return 0;
}
