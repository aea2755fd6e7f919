/*
 * Listens on a loopback port and gives each client a thread that either replies with configured
 * garbage or performs a SOCKS5 or HTTP CONNECT handshake, dials the requested target and copies
 * bytes both ways until one side ends. Open client and target sockets are kept in a set, so the
 * destructor can shut them down and wake threads blocked on them. Requested targets and failed
 * logins are noted under the same mutex for tests to read.
 */
#include "wa/proxies.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/base64.h"

namespace wa::fakes {

struct FakeProxy::Impl {
  Options opts;
  kvt::Channel<bool>* sent = nullptr;
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::set<int> fds;  // every open socket, shut down on stop
  std::vector<std::thread> threads;
  std::vector<std::string> targets;
  int authFailures = 0;
  std::thread acceptor;

  // The flag is tested under the lock: a socket added after the destructor's sweep is shut down
  // here, and one added before it is found by the sweep.
  void track(int fd) {
    std::lock_guard lk(mu);
    fds.insert(fd);
    if (stopping) ::shutdown(fd, SHUT_RDWR);
  }
  void untrack(int fd) {
    {
      // Removed before the close, since the system may hand the same number to a new socket as
      // soon as it is closed.
      std::lock_guard lk(mu);
      fds.erase(fd);
    }
    ::close(fd);
  }

  // False on an error or when the peer ends early. A length of 0 succeeds without reading, as for
  // an empty password.
  static bool readFull(int fd, char* buf, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r <= 0) return false;
      buf += r;
      n -= size_t(r);
    }
    return true;
  }
  static bool readFull(int fd, std::string* out, size_t n) {
    out->assign(n, '\0');
    return readFull(fd, out->data(), n);
  }
  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(size_t(w));
    }
    return true;
  }

  int dialTarget(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
    int fd = -1;
    // Tries each resolved address until one connects, so a name with both IPv6 and IPv4 addresses
    // works when only one is listening.
    for (addrinfo* a = res; a; a = a->ai_next) {
      fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
      ::close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd >= 0) track(fd);
    return fd;
  }

  void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    while (!stopping) {
      // Waits without a time limit; a shutdown of either socket by the destructor makes it return.
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too, so that recv reports the end and the relay stops.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (r <= 0 || !writeAll(p[1 - i].fd, std::string_view(buf, size_t(r)))) return;
      }
    }
  }

  void record(const std::string& target) {
    std::lock_guard lk(mu);
    targets.push_back(target);
  }
  void refused() {
    std::lock_guard lk(mu);
    authFailures++;
  }

  // SOCKS5: the greeting, optional user name and password, then CONNECT; the target fd or -1.
  int socks(int fd) {
    std::string head, methods;
    // The second byte counts the methods that follow. The cast keeps a count of 200 from becoming
    // negative where char is signed.
    if (!readFull(fd, &head, 2) || head[0] != 5 || !readFull(fd, &methods, uint8_t(head[1]))) return -1;
    bool wantAuth = !opts.user.empty();
    // Method 2 is user name and password, 0 is no authentication.
    char want = wantAuth ? 2 : 0;
    if (methods.find(want) == std::string::npos) {
      writeAll(fd, std::string("\x05\xff", 2));
      return -1;
    }
    writeAll(fd, std::string{'\x05', want});
    if (wantAuth) {
      std::string ver, user, pass, len;
      if (!readFull(fd, &ver, 1) || ver[0] != 1 || !readFull(fd, &len, 1) ||
          !readFull(fd, &user, uint8_t(len[0])) || !readFull(fd, &len, 1) ||
          !readFull(fd, &pass, uint8_t(len[0])))
        return -1;
      if (user != opts.user || pass != opts.password) {
        refused();
        writeAll(fd, std::string("\x01\x01", 2));
        return -1;
      }
      // The explicit length keeps the zero status byte, which would otherwise end the string.
      writeAll(fd, std::string("\x01\x00", 2));
    }
    std::string req, addr, port;
    if (!readFull(fd, &req, 4) || req[0] != 5 || req[1] != 1) return -1;
    std::string host;
    // Address type 1 is four IPv4 bytes, 4 is sixteen IPv6 bytes, and 3 is a name after its length
    // byte.
    if (req[3] == 1) {
      if (!readFull(fd, &addr, 4)) return -1;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, addr.data(), text, sizeof text);
      host = text;
    } else if (req[3] == 4) {
      if (!readFull(fd, &addr, 16)) return -1;
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, addr.data(), text, sizeof text);
      host = text;
    } else if (req[3] == 3) {
      std::string len;
      if (!readFull(fd, &len, 1) || !readFull(fd, &host, uint8_t(len[0]))) return -1;
    } else {
      return -1;
    }
    if (!readFull(fd, &port, 2)) return -1;
    // High byte first: 1 and 187 give 1 * 256 + 187 = 443.
    std::string portText = std::to_string(uint8_t(port[0]) * 256 + uint8_t(port[1]));
    // Recorded before dialing, so targets that cannot be reached are listed too.
    record(host + ":" + portText);
    int target = dialTarget(host, portText);
    // Bound address 0.0.0.0:0.
    writeAll(fd, target >= 0 ? std::string("\x05\x00\x00\x01\0\0\0\0\0\0", 10)
                             : std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));
    return target;
  }

  int connect(int fd) {
    std::string head;
    char c;
    // Read byte by byte to stop exactly after the blank line; anything further belongs to the
    // tunnel and must be left for relay.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      if (!readFull(fd, &c, 1)) return -1;
      head.push_back(c);
    }
    if (head.rfind("CONNECT ", 0) != 0) return -1;
    // In "CONNECT a.test:443 HTTP/1.1" the next space is at 18, so 10 characters from 8 give
    // "a.test:443".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    if (!opts.user.empty()) {
      std::string want = "Proxy-Authorization: Basic " +
                         kvt::base64::encode(opts.user + ":" + opts.password) + "\r\n";
      if (head.find(want) == std::string::npos) {
        refused();
        writeAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
        return -1;
      }
    }
    record(target);
    // The last colon splits off the port, so "[::1]:443" gives "[::1]", which loses its brackets
    // before the lookup.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    int t = dialTarget(host, target.substr(colon + 1));
    writeAll(fd, t >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n" : "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    return t;
  }

  void serve(int fd) {
    if (!opts.garbage.empty()) {
      char buf[512];
      // Waits for the client's first bytes before replying, then keeps the connection open and
      // discards input until the client closes or the proxy stops.
      if (::recv(fd, buf, sizeof buf, 0) > 0 && writeAll(fd, opts.garbage)) sent->tryPush(true);
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      untrack(fd);
      return;
    }
    int target = opts.kind == Kind::Socks5 ? socks(fd) : connect(fd);
    // On a negative target the handshake has already sent whatever refusal it gives, so only the
    // client socket is left to close.
    if (target >= 0) {
      relay(fd, target);
      untrack(target);
    }
    untrack(fd);
  }

  void acceptLoop() {
    while (!stopping) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      track(fd);
      std::lock_guard lk(mu);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }
};

FakeProxy::FakeProxy(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->sent = &garbageSent;
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (impl_->listenFd < 0 || ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listenFd, 16) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake proxy: cannot listen");
  // Binding with port 0 lets the system choose a free one, which getsockname has written back into
  // the address.
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeProxy::~FakeProxy() {
  // Set before the shutdown, so the acceptor sees it when accept fails. With the acceptor joined,
  // no socket or thread can be added from there during the sweep.
  impl_->stopping = true;
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out so the joins run without the lock, which ending threads need in untrack.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

int FakeProxy::port() const { return impl_->port; }

std::string FakeProxy::url(const std::string& user, const std::string& password) const {
  std::string scheme = impl_->opts.kind == Kind::Socks5 ? "socks5://" : "http://";
  std::string auth = user.empty() ? "" : user + ":" + password + "@";
  return scheme + auth + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> FakeProxy::targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

int FakeProxy::authFailures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->authFailures;
}

}  // namespace wa::fakes
