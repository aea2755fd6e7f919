// Local proxies on 127.0.0.1 (port 0) for the WebSocket dial: SOCKS5 (no authentication, or
// user name and password) and HTTP CONNECT (optionally with Basic credentials). Each tunnel
// relays bytes to its target on a thread of its own. A proxy can instead answer garbage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/sync.h"

namespace wa::fakes {

class FakeProxy {
 public:
  enum class Kind { Socks5, HttpConnect };
  struct Options {
    Kind kind = Kind::Socks5;
    std::string user;  // empty: no credentials required
    std::string password;
    // When set: read the client's first bytes, answer this, and keep the connection open.
    std::string garbage;
  };

  explicit FakeProxy(Options opts);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  int port() const;
  // "socks5://[user:password@]127.0.0.1:<port>" or "http://…".
  std::string url(const std::string& user = "", const std::string& password = "") const;
  // "host:port" of every tunnel opened, as the client named it.
  std::vector<std::string> targets() const;
  // Connections refused for their credentials.
  int authFailures() const;
  // One entry each time the garbage has been written.
  kvt::Channel<bool> garbageSent{16};

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace wa::fakes
