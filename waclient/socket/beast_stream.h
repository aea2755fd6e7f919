// One byte stream type for every WebSocket: plain TCP and TLS both hide behind AnyStream, so
// that websocket::stream and the HTTP parser are compiled once instead of once per stream
// type (they are by far the most expensive code of the build). Beast: include from .cpp
// files only (ws_beast.cpp and the fake WebSocket server).
#pragma once

#include <utility>
// Asio needs <utility> first with GCC 12 in C++20.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace wa::socket::beastio {

namespace net = boost::asio;
using error_code = boost::beast::error_code;

// A move-only completion handler of one transfer, type-erased.
class IoHandler {
 public:
  template <class H, class = std::enable_if_t<!std::is_same_v<std::decay_t<H>, IoHandler>>>
  explicit IoHandler(H&& h) : p_(new Held<std::decay_t<H>>(std::forward<H>(h))) {}
  IoHandler(IoHandler&&) noexcept = default;
  IoHandler& operator=(IoHandler&&) noexcept = default;

  void operator()(error_code ec, std::size_t n) {
    auto p = std::move(p_);  // the handler may start the next transfer with a new one
    p->call(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct Held final : Base {
    explicit Held(H&& x) : h(std::move(x)) {}
    explicit Held(const H& x) : h(x) {}
    void call(error_code ec, std::size_t n) override {
      if constexpr (std::is_invocable_v<H&, error_code, std::size_t>) h(ec, n);
      else h(ec);
    }
    H h;
  };
  std::unique_ptr<Base> p_;
};

// At most N buffers of a sequence; a transfer may move fewer bytes than asked, so the rest
// waits for the next call.
template <class Buffer, std::size_t N = 16>
struct BufferList {
  std::array<Buffer, N> b{};
  std::size_t n = 0;
  template <class Seq>
  explicit BufferList(const Seq& seq) {
    for (auto it = net::buffer_sequence_begin(seq); it != net::buffer_sequence_end(seq) && n < N; ++it) {
      Buffer one(*it);
      if (one.size() != 0) b[n++] = one;
    }
  }
  const Buffer* begin() const { return b.data(); }
  const Buffer* end() const { return b.data() + n; }
};
using ReadBuffers = BufferList<net::mutable_buffer>;
using WriteBuffers = BufferList<net::const_buffer>;

// What a concrete stream does for AnyStream.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void readSome(const ReadBuffers& b, IoHandler h) = 0;
  virtual void writeSome(const WriteBuffers& b, IoHandler h) = 0;
  // The end of the connection after a WebSocket close (TLS: close_notify first).
  virtual void teardown(boost::beast::role_type role, IoHandler h) = 0;
  virtual net::ip::tcp::socket& socket() = 0;
};

template <class Stream>
class LayerOf final : public Layer {
 public:
  template <class... A>
  explicit LayerOf(A&&... a) : s_(std::forward<A>(a)...) {}
  Stream& stream() { return s_; }

  void readSome(const ReadBuffers& b, IoHandler h) override { s_.async_read_some(b, std::move(h)); }
  void writeSome(const WriteBuffers& b, IoHandler h) override { s_.async_write_some(b, std::move(h)); }
  void teardown(boost::beast::role_type role, IoHandler h) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s_, [h = std::move(h)](error_code ec) mutable { h(ec, 0); });
  }
  net::ip::tcp::socket& socket() override { return boost::beast::get_lowest_layer(s_).socket(); }

 private:
  Stream s_;
};

// The stream websocket::stream runs on. Single-threaded use on the layer's executor, as the
// layers themselves.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  AnyStream(std::unique_ptr<Layer> layer, executor_type ex) : layer_(std::move(layer)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Layer& layer() { return *layer_; }
  net::ip::tcp::socket& socket() { return layer_->socket(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& b, Handler&& h) {
    layer_->readSome(ReadBuffers(b), IoHandler(std::forward<Handler>(h)));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& b, Handler&& h) {
    layer_->writeSome(WriteBuffers(b), IoHandler(std::forward<Handler>(h)));
  }

 private:
  std::unique_ptr<Layer> layer_;
  executor_type ex_;
};

// Beast's customization points, found by argument-dependent lookup.
inline void beast_close_socket(AnyStream& s) {
  error_code ignored;
  s.socket().close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& h) {
  s.layer().teardown(role, IoHandler(std::forward<Handler>(h)));
}

}  // namespace wa::socket::beastio
