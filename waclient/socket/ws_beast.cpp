// The only file that sees Boost.Beast: the real WebSocket behind MessageTransport and Dialer.
// Everything runs on the client's I/O thread; callers wait on one-shot results.
#include <utility>
// Asio needs <utility> first with GCC 12 in C++20.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "socket/beast_stream.h"
#include "socket/frame_socket.h"
#include "socket/io_thread.h"
#include "socket/proxy.h"
#include "socket/transport.h"
#include "util/format.h"

namespace wa::socket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The host is kept without brackets, as the resolver and the certificate check need it; upgrade
// puts them back for the Host header.
struct Url {
  bool tls = false;
  std::string host, port, target;
};

kvt::Result<Url> parseUrl(std::string_view u) {
  Url out;
  if (u.rfind("wss://", 0) == 0) {
    out.tls = true;
    u.remove_prefix(6);
  } else if (u.rfind("ws://", 0) == 0) {
    u.remove_prefix(5);
  } else {
    return kvt::Error("malformed ws or wss URL");
  }
  size_t slash = u.find('/');
  std::string_view hostport = u.substr(0, slash);
  // The target keeps its leading slash and any query after it; a URL without a slash asks for "/".
  out.target = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  size_t colon = hostport.rfind(':');
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return kvt::Error("malformed ws or wss URL");
    out.host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':')
      out.port = std::string(hostport.substr(close + 2));
  } else if (colon != std::string_view::npos) {
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
  } else {
    out.host = std::string(hostport);
  }
  if (out.host.empty()) return kvt::Error("malformed ws or wss URL");
  // Covers both a missing port and a bare trailing colon.
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  return out;
}

// An error of the connection itself (a system error number, name resolution, an end of stream
// or a timeout) carries NetworkError; the WebSocket's and TLS's own protocol errors do not.
int systemErrno(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() ? ec.value() : 0;
}

bool isNetworkFailure(const beast::error_code& ec) {
  const auto& cat = ec.category();
  // Resolver failures and end of stream have categories of their own and no system error number,
  // so they count as network failures with code 0.
  return systemErrno(ec) != 0 || cat == asio::error::get_netdb_category() ||
         cat == asio::error::get_addrinfo_category() || cat == asio::error::get_misc_category() ||
         ec == beast::error::timeout;
}

kvt::Error netError(const beast::error_code& ec, std::string_view what = {}) {
  std::string msg = what.empty() ? ec.message() : kvt::format("%s: %s", what, ec.message());
  if (!isNetworkFailure(ec)) return kvt::Error(std::move(msg));
  return kvt::Error::typed(std::move(msg), NetworkError{systemErrno(ec)});
}

// Given to sends that arrive after closing began or were still waiting in the queue at that
// moment.
kvt::Error closedConnError() { return kvt::Error::typed("use of closed network connection", NetworkError{}); }

// The SOCKS5 or CONNECT exchange on the raw TCP stream, before TLS and the upgrade. Each step
// reads exactly what the protocol announces, so nothing meant for the tunnel is consumed.
class ProxyExchange : public std::enable_shared_from_this<ProxyExchange> {
 public:
  using Done = std::function<void(kvt::Error)>;
  // sock is only a reference into the connection, so owner must be whatever keeps that connection
  // alive. done is called once, with an empty error when the tunnel is ready.
  ProxyExchange(tcp::socket& sock, std::shared_ptr<void> owner, ProxyURL proxy, std::string host,
                std::string port, Done done)
      : sock_(sock), owner_(std::move(owner)), p_(std::move(proxy)), host_(std::move(host)),
        port_(std::move(port)), done_(std::move(done)) {}

  void start() {
    if (p_.kind == ProxyURL::Kind::Socks5) socksGreet();
    else httpConnect();
  }

 private:
  void fail(const beast::error_code& ec) {
    // A proxy that hangs up in the middle of the exchange is reported in words of its own, since
    // the bare system text would not show which side gave up.
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      return done_(kvt::errorf("proxy %s: connection closed during the proxy handshake", p_.where()));
    done_(kvt::errorf("proxy %s: %s", p_.where(), ec.message()));
  }
  void write(std::string data, std::function<void()> next) {
    // The data moves into a member because async_write refers to the buffer until it completes.
    // One buffer is enough, as the steps run strictly one after another.
    out_ = std::move(data);
    asio::async_write(sock_, asio::buffer(out_),
                      [self = shared_from_this(), next = std::move(next)](beast::error_code ec, size_t) {
                        if (ec) return self->fail(ec);
                        next();
                      });
  }
  void read(size_t n, std::function<void()> next) {
    // Sized to exactly n, and async_read completes only when the buffer is full or an error
    // occurs, so the checks see a complete reply.
    in_.assign(n, '\0');
    asio::async_read(sock_, asio::buffer(in_),
                     [self = shared_from_this(), next = std::move(next)](beast::error_code ec, size_t) {
                       if (ec) return self->fail(ec);
                       next();
                     });
  }

  // Each step is nested in the completion of the one before. A failed check calls done_ and
  // returns without starting another operation, which ends the chain and releases the object.
  void socksGreet() {
    write(socks5Greeting(p_), [this] {
      read(2, [this] {
        bool needAuth = false;
        if (auto err = socks5CheckMethod(p_, in_, &needAuth)) return done_(err);
        if (!needAuth) return socksConnect();
        auto req = socks5AuthRequest(p_);
        if (req.err) return done_(req.err);
        write(std::move(req.value), [this] {
          read(2, [this] {
            if (auto err = socks5CheckAuth(p_, in_)) return done_(err);
            socksConnect();
          });
        });
      });
    });
  }
  void socksConnect() {
    auto req = socks5ConnectRequest(p_, host_, port_);
    if (req.err) return done_(req.err);
    write(std::move(req.value), [this] {
      read(kSocks5ReplyHead, [this] {
        auto rest = socks5CheckReplyHead(p_, in_);
        if (rest.err) return done_(rest.err);
        // The rest is the bound address and port, which nobody uses. It must still be read, or its
        // bytes would be taken for the start of the TLS or WebSocket answer.
        read(rest.value, [this] { done_({}); });
      });
    });
  }

  void httpConnect() {
    write(httpConnectRequest(p_, host_, port_), [this] {
      in_.clear();
      // Reads until the blank line, with the buffer's limit bounding a head that never ends;
      // reaching the limit gives not_found. n counts the bytes through the blank line, while in_
      // may hold more than that from the same read.
      asio::async_read_until(
          sock_, asio::dynamic_buffer(in_, kConnectHeadMax), "\r\n\r\n",
          [self = shared_from_this()](beast::error_code ec, size_t n) {
            if (ec == asio::error::not_found)
              return self->done_(kvt::errorf("proxy %s: CONNECT response header too large", self->p_.where()));
            if (ec) return self->fail(ec);
            if (auto err = httpCheckConnectReply(self->p_, std::string_view(self->in_).substr(0, n)))
              return self->done_(err);
            // The tunnel's first bytes belong to the next layer, which has not spoken yet.
            if (self->in_.size() > n)
              return self->done_(kvt::errorf("proxy %s: data before the tunnel was used", self->p_.where()));
            self->done_({});
          });
    });
  }

  tcp::socket& sock_;
  std::shared_ptr<void> owner_;  // keeps the stream that holds sock_
  ProxyURL p_;
  std::string host_, port_;
  Done done_;
  std::string out_, in_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection over a plain or a TLS stream.
class Conn final : public MessageTransport, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, std::unique_ptr<beastio::Layer> layer, TlsStream* tls)
      : tls(tls), io_(io), ws_(std::move(layer), io.get_executor()) {}

  ws::stream<beastio::AnyStream>& stream() { return ws_; }
  // Declared before ws_, so it is destroyed after the stream that uses it.
  std::shared_ptr<void> keepAlive;  // the TLS context the stream refers to
  TlsStream* const tls;             // within the stream; null for a plain connection
  tcp::socket& lowest() { return ws_.next_layer().socket(); }

  // Called once the upgrade has succeeded; no message is read before this, so the sink hears
  // nothing of a failed dial.
  void start(std::weak_ptr<MessageSink> sink) {
    sink_ = std::move(sink);
    readLoop();
  }

  WriteDone send(std::string msg) override {
    auto done = std::make_shared<kvt::OneShot<kvt::Error>>();
    // Posting moves the work to the I/O thread, the only one that touches the queue and the flags,
    // so they need no lock. The result object is returned at once and set later from that thread.
    asio::post(io_, [self = shared_from_this(), msg = std::move(msg), done]() mutable {
      if (self->closing_) {
        done->set(closedConnError());
        return;
      }
      self->queue_.emplace_back(std::move(msg), done);
      // A size of 1 means nothing was being written, so the chain has to be started. With 2 or
      // more, the completion of the current write picks up the next one; starting here as well
      // would put two writes on the stream at once.
      if (self->queue_.size() == 1) self->writeNext();
    });
    return done;
  }

  void setReading(bool on) override {
    asio::post(io_, [self = shared_from_this(), on] {
      self->paused_ = !on;
      // Resuming starts a read only if none is in flight, because the stream allows one at a time.
      // If the pause was lifted before the current read ended, that read's completion continues
      // the loop.
      if (on && !self->reading_ && !self->closing_) self->readLoop();
    });
  }

  void close(std::optional<int> code) override {
    asio::post(io_, [self = shared_from_this(), code] {
      if (self->closing_) return;
      // Set before anything else, so sends posted later fail at once and a second close does
      // nothing.
      self->closing_ = true;
      self->failQueued();
      beast::error_code ignored;
      if (code && self->ws_.is_open()) {
        // The TCP socket is closed when the close handshake ends, whether it worked or not.
        self->ws_.async_close(ws::close_reason(static_cast<uint16_t>(*code)),
                              [self](beast::error_code) {
                                beast::error_code e;
                                self->lowest().close(e);
                              });
      } else {
        // Closing the socket aborts the pending read, and its handler then tells the sink.
        self->lowest().close(ignored);
      }
    });
  }

 private:
  void readLoop() {
    reading_ = true;
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        // A failed read ends the connection for writing too: waiting messages fail now, and later
        // sends are refused.
        self->closing_ = true;
        self->failQueued();
        beast::error_code ignored;
        self->lowest().close(ignored);
        kvt::Error err;
        // A close frame from the peer is reported with its code and other failures go through
        // netError. An aborted read, as after closing the socket locally, leaves err empty.
        if (ec == ws::error::closed)
          err = kvt::errorf("websocket: close %d", static_cast<int>(self->ws_.reason().code));
        else if (ec != asio::error::operation_aborted)
          err = netError(ec);
        if (auto s = self->sink_.lock()) s->onClosed(err);
        return;
      }
      if (self->ws_.got_binary()) {
        std::string msg = beast::buffers_to_string(self->buf_.data());
        // The message has been copied out by now, so the buffer is emptied before the sink runs
        // and the next read starts fresh.
        self->buf_.consume(self->buf_.size());
        if (auto s = self->sink_.lock()) s->onMessage(std::move(msg));
      } else {
        self->buf_.consume(self->buf_.size());  // only binary messages carry frames
        if (auto s = self->sink_.lock()) s->onOtherMessage(1);
      }
      // setReading only posts its change, so a pause requested inside the sink call above takes
      // effect after this test, and one more message may still be delivered.
      if (!self->paused_) self->readLoop();
    });
  }

  void writeNext() {
    // The message stays at the front of the queue while it is written, since async_write only
    // refers to its bytes. Appending to a deque, or removing from its back, leaves this reference
    // valid.
    auto& front = queue_.front();
    ws_.async_write(asio::buffer(front.first),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      if (self->queue_.empty()) return;
                      // Copied out first, because pop_front destroys the pair that holds it.
                      auto done = self->queue_.front().second;
                      self->queue_.pop_front();
                      done->set(ec ? netError(ec) : kvt::Error());
                      if (!self->queue_.empty()) self->writeNext();
                    });
  }

  void failQueued() {
    // The message being written completes with its own result.
    while (queue_.size() > 1) {
      queue_.back().second->set(closedConnError());
      queue_.pop_back();
    }
  }

  asio::io_context& io_;
  ws::stream<beastio::AnyStream> ws_;
  beast::flat_buffer buf_;
  // The front entry is the one being written; the rest wait in sending order.
  std::deque<std::pair<std::string, WriteDone>> queue_;
  bool closing_ = false;
  bool reading_ = false;  // a read is in flight
  bool paused_ = false;   // no next read until resumed
  std::weak_ptr<MessageSink> sink_;
};


class WsDialer final : public Dialer {
 public:
  explicit WsDialer(IoThread& io) : io_(io) {}

  kvt::Result<std::shared_ptr<MessageTransport>> dial(const kvt::Context& ctx,
                                                      const DialOptions& opts,
                                                      std::weak_ptr<MessageSink> sink) override {
    auto url = parseUrl(opts.url);
    if (url.err) return url.err;
    std::optional<ProxyURL> proxy;
    if (!opts.proxy.empty()) {
      // Parsed before any network work, so a bad proxy setting fails at once and never falls back
      // to a direct connection.
      auto p = parseProxyURL(opts.proxy);
      if (p.err) return p.err;
      // TLS to the proxy itself would need a second TLS layer under the tunnel's.
      if (p.value.kind == ProxyURL::Kind::Https)
        return kvt::errorf("proxy %s: https proxies are not supported for the WebSocket", p.value.where());
      proxy = std::move(p.value);
    }
    if (url.value.tls) {
      auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      beast::error_code ec;
      // A given CA file replaces the system store, it does not add to it.
      if (opts.caFile.empty()) tls->set_default_verify_paths(ec);
      else tls->load_verify_file(opts.caFile, ec);
      if (ec) return kvt::errorf("loading trusted certificates: %s", ec.message());
      tls->set_verify_mode(asio::ssl::verify_peer);
      auto layer = std::make_unique<beastio::LayerOf<TlsStream>>(io_.context(), *tls);
      // Taken before the layer is moved into the connection. Moving the unique_ptr leaves the
      // stream at the same address, so the pointer stays good.
      auto* stream = &layer->stream();
      auto c = std::make_shared<Conn>(io_.context(), std::move(layer), stream);
      c->keepAlive = tls;
      return run(ctx, opts, url.value, proxy, std::move(sink), c);
    }
    auto c = std::make_shared<Conn>(io_.context(),
                                    std::make_unique<beastio::LayerOf<beast::tcp_stream>>(io_.context()), nullptr);
    return run(ctx, opts, url.value, proxy, std::move(sink), c);
  }

 private:
  // Runs resolve, connect, the optional proxy exchange, TLS and the upgrade as a chain of
  // callbacks on the I/O thread, while the caller blocks on result. It must therefore not be
  // called on the I/O thread, which would wait for itself. Every path through the chain has to set
  // result, or the caller is never released.
  kvt::Result<std::shared_ptr<MessageTransport>> run(const kvt::Context& ctx,
                                                     const DialOptions& opts, const Url& url,
                                                     const std::optional<ProxyURL>& proxy,
                                                     std::weak_ptr<MessageSink> sink,
                                                     std::shared_ptr<Conn> c) {
    auto result = std::make_shared<kvt::OneShot<kvt::Error>>();
    auto resolver = std::make_shared<tcp::resolver>(io_.context());
    auto res = std::make_shared<ws::response_type>();
    res->result(0);  // no answer yet: a failure before the upgrade carries no status
    // Ending ctx mid-dial aborts whichever step is running.
    std::stop_callback onStop(ctx.token(), [this, c, resolver] {
      // The stop callback runs on whichever thread ends ctx, while the resolver and the socket
      // belong to the I/O thread, so the abort is posted there.
      asio::post(io_.context(), [c, resolver] {
        resolver->cancel();
        beast::error_code ignored;
        c->lowest().close(ignored);
      });
    });
    // Through a proxy the TCP connection goes to it, and it reaches url's host.
    std::string dialHost = proxy ? proxy->host : url.host;
    std::string dialPort = proxy ? proxy->port : url.port;
    // Prefix of the resolve and connect errors, such as "dial tcp example.com:443", so they show
    // whether the proxy or the host itself was being dialled.
    std::string what = proxy ? "proxy " + proxy->where() + ": dial tcp" : "dial tcp " + url.host + ":" + url.port;
    // Capturing by value gives the callbacks their own copies of the URL, the options and the
    // proxy, although run received them by reference.
    asio::post(io_.context(), [=] {
      resolver->async_resolve(dialHost, dialPort, [=](beast::error_code ec,
                                                       tcp::resolver::results_type hosts) {
        if (ec) return (void)result->set(netError(ec, what));
        asio::async_connect(c->lowest(), hosts, [=](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return (void)result->set(netError(ec, what));
          // Frames are small and each waits for its answer: without this a frame that follows
          // an unacknowledged one sits in the kernel for a delayed ACK (tens of milliseconds).
          // The same socket carries the proxy exchange and then the tunnel.
          beast::error_code nd;
          c->lowest().set_option(tcp::no_delay(true), nd);
          // With a proxy, the same handshake runs after the exchange, still with the target's URL,
          // so TLS and the upgrade are with the host behind the tunnel.
          if (!proxy) return handshake(c, url, opts, res, result);
          std::make_shared<ProxyExchange>(c->lowest(), c, *proxy, url.host, url.port,
                                          [=](kvt::Error err) {
                                            if (err) return (void)result->set(err);
                                            handshake(c, url, opts, res, result);
                                          })
              ->start();
        });
      });
    });
    kvt::Error dialErr;
    if (auto err = result->wait(ctx, &dialErr)) {
      // ctx has already ended, so this second wait uses a context without an end. Returning only
      // after the chain has stopped means no step of this dial is still running when the caller
      // gets its error.
      result->wait(kvt::Context(), &dialErr);  // the aborted steps finish promptly
      return err;
    }
    if (dialErr) {
      // A step that failed because ctx closed the socket reports ctx's end, not the abort.
      if (auto cerr = ctx.err()) return cerr;
      // Nonzero only when the server answered the upgrade with a status other than 101: a 403
      // becomes a StatusCodeError with 403, while a refused TCP connection keeps its NetworkError.
      if (res->result_int() != 0)
        return kvt::Error::typed(dialErr.message(), StatusCodeError{static_cast<int>(res->result_int())});
      return dialErr;
    }
    // Reading starts on the I/O thread, as every later read does.
    asio::post(io_.context(), [c, sink] { c->start(sink); });
    return std::shared_ptr<MessageTransport>(c);
  }

  static void upgrade(std::shared_ptr<Conn> c, const Url& url, const DialOptions& opts,
                      std::shared_ptr<ws::response_type> res,
                      std::shared_ptr<kvt::OneShot<kvt::Error>> result) {
    auto& s = c->stream();
    s.read_message_max(kReadLimit);
    ws::permessage_deflate pmd;
    pmd.client_enable = true;
    s.set_option(pmd);
    auto headers = opts.headers;
    s.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      // set replaces a field of the same name, so of two equal names in the options the later
      // wins, and the extension line set below wins over one given there.
      for (const auto& [k, v] : headers) req.set(k, v);
      // Offered without parameters; whatever the server answers within RFC 7692 is taken.
      req.set(http::field::sec_websocket_extensions, "permessage-deflate");
    }));
    s.binary(true);
    // The Host header leaves out the scheme's default port: port 443 under wss gives just the
    // host, 8443 gives "host:8443".
    bool defaultPort = url.port == (url.tls ? "443" : "80");
    std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!defaultPort) hostHeader += ":" + url.port;
    s.async_handshake(*res, hostHeader, url.target, [result, res](beast::error_code ec) {
      if (!ec) return (void)result->set(kvt::Error());
      // res keeps the status of a refused upgrade for run to read. If there was no answer, or a
      // 101 that failed the handshake's checks, the status is reset to 0 below so that run does
      // not report it as a refusal.
      if (res->result_int() != 0 && res->result_int() != 101)
        return (void)result->set(kvt::Error("websocket: bad handshake"));
      res->result(0);
      result->set(netError(ec));
    });
  }

  static void handshake(std::shared_ptr<Conn> c, const Url& url, const DialOptions& opts,
                        std::shared_ptr<ws::response_type> res,
                        std::shared_ptr<kvt::OneShot<kvt::Error>> result) {
    if (c->tls) {
      auto& ssl = *c->tls;
      beast::error_code ec;
      // Used only as a test: an error means the host is a name and not an IP literal.
      asio::ip::make_address(url.host, ec);
      bool isIp = !ec;
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl.native_handle());
      if (isIp) {
        // An IP literal is matched against the addresses in the certificate, and no SNI is sent
        // because SNI carries only host names.
        X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
      } else {
        // SNI tells the server which certificate to present, and the next call makes verification
        // demand that name. Both must be set before the handshake starts; verify_peer alone would
        // accept a valid certificate issued for a different host.
        SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str());
        X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
      }
      ssl.async_handshake(asio::ssl::stream_base::client, [=](beast::error_code ec) {
        if (ec) return (void)result->set(kvt::errorf("tls: %s", ec.message()));
        upgrade(c, url, opts, res, result);
      });
    } else {
      upgrade(c, url, opts, res, result);
    }
  }

  // Held by reference, and each connection refers to its context, so the I/O thread object must
  // outlive the dialer and its connections.
  IoThread& io_;
};

}  // namespace

std::shared_ptr<Dialer> newWebSocketDialer(IoThread& io) { return std::make_shared<WsDialer>(io); }

}  // namespace wa::socket
