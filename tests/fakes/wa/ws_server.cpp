// The fakes' only Beast file.
#include "wa/ws_server.h"

#include <utility>
// Asio needs <utility> first with GCC 12 in C++20.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <strings.h>
#include <thread>

#include "socket/beast_stream.h"
#include "socket/frame_socket.h"
#include "wa/test_ca.h"

namespace wa::fakes {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace beastio = socket::beastio;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Plain and TLS connections share one websocket::stream type (see beast_stream.h).
class ConnImpl final : public FakeWsServer::Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  // The stream takes its executor from the server's io_context, which a single thread runs. Reads,
  // writes and their handlers happen there, so buf_ and q_ need no lock.
  ConnImpl(asio::io_context& io, std::unique_ptr<beastio::Layer> layer)
      : io_(io), ws_(std::move(layer), io.get_executor()) {}
  ws::stream<beastio::AnyStream>& stream() { return ws_; }

  socket::WriteDone send(std::string msg) override { return queue(std::move(msg), true); }
  socket::WriteDone sendText(std::string msg) override { return queue(std::move(msg), false); }
  // Callers sit on other threads, so the work is posted to the io thread. With a code the server
  // starts a close handshake; without one the socket is closed at once and the client sees the
  // connection drop with no close frame.
  void close(std::optional<int> code) override {
    asio::post(io_, [self = shared_from_this(), code] {
      beast::error_code e;
      if (code) self->ws_.async_close(ws::close_reason(static_cast<uint16_t>(*code)), [](beast::error_code) {});
      else self->ws_.next_layer().socket().close(e);
    });
  }
  std::optional<int> peerCloseCode() const override {
    std::lock_guard lk(mu_);
    return code_;
  }
  void readLoop() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        {
          // The code is stored before the inbox closes, so whoever wakes on the closed inbox can
          // already read it. Other errors, such as a cut connection, leave code_ empty.
          std::lock_guard lk(self->mu_);
          if (ec == ws::error::closed) self->code_ = self->ws_.reason().code;
        }
        beast::error_code e;
        self->ws_.next_layer().socket().close(e);
        self->inbox.close();
        return;
      }
      self->inbox.tryPush(beast::buffers_to_string(self->buf_.data()));
      // The flat_buffer keeps what it holds, so without this the next message would be appended to
      // the one just delivered.
      self->buf_.consume(self->buf_.size());
      self->readLoop();
    });
  }

 private:
  // Beast allows one async_write at a time on a stream, so messages wait in q_ and go out one
  // after another. The returned slot is set by the write's handler, with an empty error on
  // success.
  socket::WriteDone queue(std::string msg, bool binary) {
    auto done = std::make_shared<kvt::OneShot<kvt::Error>>();
    asio::post(io_, [self = shared_from_this(), msg = std::move(msg), done, binary]() mutable {
      self->q_.push_back({std::move(msg), done, binary});
      // A size of 1 means nothing was being written, so this call starts the chain; otherwise the
      // running write's handler goes on to this message.
      if (self->q_.size() == 1) self->writeNext();
    });
    return done;
  }
  void writeNext() {
    ws_.binary(q_.front().binary);
    // Each message as one frame (compressed ones are cut by the deflater whatever this says), so
    // the client learns an uncompressed message's whole length from its first header.
    ws_.auto_fragment(false);
    // The buffer only points into the front entry's string, so the entry must stay in q_ until the
    // handler runs. Pushing at the back of a deque does not move it.
    ws_.async_write(asio::buffer(q_.front().msg), [self = shared_from_this()](beast::error_code ec, size_t) {
      auto done = self->q_.front().done;
      self->q_.pop_front();
      done->set(ec ? kvt::Error(ec.message()) : kvt::Error());
      if (!self->q_.empty()) self->writeNext();
    });
  }
  asio::io_context& io_;
  ws::stream<beastio::AnyStream> ws_;
  beast::flat_buffer buf_;
  struct Outgoing {
    std::string msg;
    socket::WriteDone done;
    bool binary;
  };
  std::deque<Outgoing> q_;
  mutable std::mutex mu_;
  std::optional<int> code_;
};

}  // namespace

std::string FakeWsServer::Conn::header(std::string_view name) const {
  // The sizes are compared first because strncasecmp looks at k.size() characters only: a header
  // "Host" would otherwise match a search for "Hostname". The first match wins.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

struct FakeWsServer::Impl {
  Options opts;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  FakeWsServer* owner = nullptr;
  std::thread thread;

  void acceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      // As the real service: no Nagle delay on an answer that follows an unacknowledged one.
      beast::error_code nd;
      sock.set_option(tcp::no_delay(true), nd);
      if (opts.tls) {
        auto layer = std::make_unique<beastio::LayerOf<TlsStream>>(std::move(sock), tls);
        // Taken before the layer is moved away. The move hands over only the pointer, the stream
        // itself stays where it is, so the reference holds.
        auto& ssl = layer->stream();
        auto c = std::make_shared<ConnImpl>(io, std::move(layer));
        ssl.async_handshake(asio::ssl::stream_base::server, [this, c](beast::error_code ec) {
          if (!ec) upgrade(c);
        });
      } else {
        upgrade(std::make_shared<ConnImpl>(io, std::make_unique<beastio::LayerOf<beast::tcp_stream>>(std::move(sock))));
      }
      acceptNext();
    });
  }

  // The HTTP request is read here, below the WebSocket layer, so its target and headers can be
  // recorded and a refusal sent before any upgrade. The shared pointers keep buffer and request
  // alive until the handlers have run.
  void upgrade(std::shared_ptr<ConnImpl> c) {
    auto buf = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<http::request<http::string_body>>();
    http::async_read(c->stream().next_layer(), *buf, *req, [this, c, buf, req](beast::error_code ec, size_t) {
      if (ec) return;
      c->target = std::string(req->target());
      for (const auto& f : *req) c->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // A configured refusal wins over the path check, and 0 means go on: with refuseStatus 0 and
      // path "/ws/chat", a request for "/other" gets 404.
      int status = opts.refuseStatus ? opts.refuseStatus : (c->target != opts.path ? 404 : 0);
      if (status) {
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        res->body() = "refused";
        res->prepare_payload();
        http::async_write(c->stream().next_layer(), *res, [c, res](beast::error_code, size_t) {
          beast::error_code e;
          c->stream().next_layer().socket().shutdown(tcp::socket::shutdown_both, e);
        });
        return;
      }
      ws::permessage_deflate pmd;
      pmd.server_enable = opts.deflate;
      c->stream().set_option(pmd);
      c->stream().read_message_max(socket::kReadLimit);
      c->stream().async_accept(*req, [this, c](beast::error_code ec) {
        if (ec) return;
        owner->accepted.tryPush(c);
        c->readLoop();
      });
    });
  }
};

FakeWsServer::FakeWsServer(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->owner = this;
  if (impl_->opts.tls) {
    const auto& ca = TestCA::get();
    impl_->tls.use_certificate_chain(asio::buffer(ca.leafCertPem));
    impl_->tls.use_private_key(asio::buffer(ca.leafKeyPem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->acceptNext();
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeWsServer::~FakeWsServer() {
  // The thread must have left run() before Impl is destroyed, since the handlers use its members
  // through plain pointers.
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
}

int FakeWsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeWsServer::url() const {
  return std::string(impl_->opts.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) +
         impl_->opts.path;
}

}  // namespace wa::fakes
