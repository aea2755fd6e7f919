/*
 * Cuts incoming transport messages into whole frames, puts length prefixes on outgoing payloads,
 * and manages the life of the connection. Incoming data runs from onMessage through the
 * reassembler to deliver, which calls the frame handler or queues the frame; outgoing data runs
 * from sendFrame through queueFrame to the transport. Local closes, transport ends and an overfull
 * early queue all meet in close(), which takes conn_ and so acts once. Where both locks are
 * needed, lock_ comes before connMu_.
 */
#include "socket/frame_socket.h"

#include <cstring>
#include <stop_token>

#include "util/format.h"

namespace wa::socket {

// ---- reassembly ----

bool FrameReassembler::feed(std::string& msg, const Emit& emit) {
  bool partial = false;
  std::string joined;
  char* p = msg.data();
  size_t n = msg.size();
  // The last message ended inside a prefix and left one or two bytes. Put in front of this one,
  // they parse as if never split: 00 00, then 05 and five bytes, gives one frame of length 5.
  if (!partialHeader_.empty()) {
    joined = partialHeader_;
    joined.append(msg);
    partialHeader_.clear();
    p = joined.data();
    n = joined.size();
  }
  while (n > 0) {
    if (inProgress_) {
      size_t need = incomingLength_ - receivedLength_;
      if (n >= need) {
        incoming_.append(p, need);
        p += need;
        n -= need;
        // The frame moves to a local and the state is reset before emit, so the next prefix can be
        // read whatever the callback does.
        std::string frame = std::move(incoming_);
        incoming_ = std::string();
        inProgress_ = false;
        incomingLength_ = receivedLength_ = 0;
        emit(std::span<char>(frame.data(), frame.size()));
        continue;
      }
      incoming_.append(p, n);
      receivedLength_ += n;
      break;
    }
    if (n < kFrameLengthSize) {
      partialHeader_.assign(p, n);
      partial = true;
      break;
    }
    auto* u = reinterpret_cast<unsigned char*>(p);
    // Big-endian: 00 01 02 is 258. Three bytes reach at most kFrameMaxSize - 1, so no limit check
    // is needed; length 0 emits an empty frame.
    size_t len = (size_t(u[0]) << 16) | (size_t(u[1]) << 8) | size_t(u[2]);
    p += kFrameLengthSize;
    n -= kFrameLengthSize;
    if (n >= len) {
      emit(std::span<char>(p, len));
      p += len;
      n -= len;
      continue;
    }
    // One allocation at the frame's length, filled as its bytes arrive.
    incoming_.clear();
    incoming_.reserve(len);
    incoming_.append(p, n);
    incomingLength_ = len;
    receivedLength_ = n;
    inProgress_ = true;
    break;
  }
  return partial;
}

// ---- socket ----

std::shared_ptr<FrameSocket> FrameSocket::create(std::shared_ptr<Dialer> dialer, Options opts) {
  // Shared ownership is required: connect() hands weak_from_this() to the dialer, so the transport
  // does not keep its own owner alive.
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(dialer), std::move(opts)));
}

FrameSocket::FrameSocket(std::shared_ptr<Dialer> dialer, Options opts)
    : dialer_(std::move(dialer)), opts_(std::move(opts)), log_(kvt::orNoop(opts_.log)),
      header_(opts_.header) {}

kvt::Error FrameSocket::connect(const kvt::Context& ctx) {
  // Held during the whole dial, so a close() from another thread waits and then finds the finished
  // connection.
  std::lock_guard lk(lock_);
  {
    std::lock_guard g(connMu_);
    if (conn_) return ErrFrameSocketAlreadyOpen;
  }
  parentCtx_ = ctx;
  auto [child, cancel] = ctx.withCancel();
  cancelCtx_ = child;
  cancel_ = cancel;
  log_->debugf("Dialing %s", opts_.url);
  kvt::Error err = ctx.err();
  std::shared_ptr<MessageTransport> conn;
  if (!err) {
    auto r = dialer_->dial(ctx, DialOptions{opts_.url, opts_.headers, opts_.caFile, opts_.proxy},
                           weak_from_this());
    err = r.err;
    conn = std::move(r.value);
  }
  // conn_ is still null here, so a failed dial leaves the socket free for another connect().
  if (err) {
    cancel_();
    return kvt::errorf("%w: %w", kvt::Error(ErrWebsocketDialFailed), err);
  }
  {
    std::lock_guard g(connMu_);
    conn_ = conn;
  }
  // The connection ends with the context it was opened with.
  std::weak_ptr<MessageTransport> weak = conn;
  // If ctx has already ended, the callback runs at once, inside this constructor. Destroying the
  // watch waits for a callback running on another thread, so the callback must not take lock_,
  // which close() holds while resetting it.
  auto watch = std::make_shared<std::stop_callback<std::function<void()>>>(
      ctx.token(), std::function<void()>([weak] {
        if (auto c = weak.lock()) c->close(std::nullopt);
      }));
  parentWatch_ = watch;
  log_->debugf("Frame websocket read pump starting %#x", reinterpret_cast<uintptr_t>(this));
  return {};
}

bool FrameSocket::isConnected() const {
  std::lock_guard g(connMu_);
  return conn_ != nullptr;
}

void FrameSocket::setReading(bool on) {
  std::shared_ptr<MessageTransport> c;
  {
    std::lock_guard g(connMu_);
    c = conn_;
  }
  if (c) c->setReading(on);
}

kvt::Context FrameSocket::context() const {
  std::lock_guard g(connMu_);
  return cancelCtx_;
}

kvt::Result<WriteDone> FrameSocket::queueFrame(std::string buf) {
  std::shared_ptr<MessageTransport> c;
  std::string header;
  {
    std::lock_guard g(connMu_);
    c = conn_;
    if (!c) return ErrFrameSocketClosed;
    size_t n = buf.size() - kFrameLengthSize;
    if (buf.size() < kFrameLengthSize || n >= kFrameMaxSize)
      return kvt::errorf("%w (got %d bytes, max %d bytes)", kvt::Error(ErrFrameTooLarge), n, kFrameMaxSize);
    // Reached after the checks, so a refused frame leaves the header for the next one.
    header.swap(header_);  // only the first frame carries it, whatever the write's outcome
  }
  size_t n = buf.size() - kFrameLengthSize;
  // The length counts the payload alone, without prefix or header: 300 is written as 00 01 2C.
  buf[0] = static_cast<char>(n >> 16);
  buf[1] = static_cast<char>(n >> 8);
  buf[2] = static_cast<char>(n);
  if (!header.empty()) buf.insert(0, header);
  // Sent outside connMu_; the local pointer keeps the transport alive if close() runs meanwhile.
  // Unserialised callers could overtake each other here and put a frame ahead of the one with the
  // header.
  return c->send(std::move(buf));
}

kvt::Error FrameSocket::sendFrame(const kvt::Context& ctx, std::string_view payload) {
  if (!isConnected()) return ErrFrameSocketClosed;
  if (payload.size() >= kFrameMaxSize)
    return kvt::errorf("%w (got %d bytes, max %d bytes)", kvt::Error(ErrFrameTooLarge), payload.size(),
                       kFrameMaxSize);
  std::string buf;
  // Leaves room for the default header, so inserting it in queueFrame needs no new allocation.
  buf.reserve(kFrameLengthSize + payload.size() + kConnHeader.size());
  buf.resize(kFrameLengthSize);
  buf.append(payload);
  auto done = queueFrame(std::move(buf));
  if (done.err) return done.err;
  return waitWritten(done.value, ctx);
}

void FrameSocket::close(int code) {
  DisconnectHandler cb;
  kvt::Context parent;
  {
    std::lock_guard lk(lock_);
    std::shared_ptr<MessageTransport> c;
    {
      std::lock_guard g(connMu_);
      // Whoever takes conn_ does the teardown; later calls find null and return.
      c = std::move(conn_);
      conn_ = nullptr;
      if (!c) return;
      cb = std::move(onDisconnect_);
      onDisconnect_ = nullptr;
    }
    // Set before the transport closes, so that onClosed does not log the expected read error.
    closed_ = true;
    // A negative code also drops the connection without a handshake, but is reported as local,
    // since only 0 counts as remote.
    c->close(code > 0 ? std::optional<int>(code) : std::nullopt);
    cancel_();
    early_.close();
    parentWatch_.reset();
    // Copied under lock_, because a new connect() overwrites parentCtx_.
    parent = parentCtx_;
  }
  if (!cb) return;
  // Outside the socket's locks, so that the handler may connect again.
  try {
    cb(parent, code == 0);
  } catch (...) {
    log_->errorf("Disconnect handler crashed");
  }
}

void FrameSocket::setDisconnectHandler(DisconnectHandler h) {
  std::lock_guard g(connMu_);
  onDisconnect_ = std::move(h);
}

// False can also mean that close() has already taken the handler and is running it or about to.
bool FrameSocket::clearDisconnectHandler() {
  std::lock_guard g(connMu_);
  bool had = onDisconnect_ != nullptr;
  onDisconnect_ = nullptr;
  return had;
}

void FrameSocket::setFrameHandler(FrameHandler h) {
  // Held while the queue drains on the caller's thread, so a newly arriving frame waits in deliver
  // and cannot overtake the queued ones.
  std::lock_guard g(handlerMu_);
  while (auto f = early_.tryPop()) h(std::span<char>(f->data(), f->size()));
  handler_ = std::move(h);
}

kvt::Result<std::string> FrameSocket::nextFrame(const kvt::Context& ctx) {
  auto r = early_.pop(ctx);
  if (kvt::is(r.err, kvt::ErrChannelClosed)) return ErrFrameSocketClosed;
  return r;
}

void FrameSocket::deliver(std::span<char> frame) {
  // The handler runs under handlerMu_, so it must not call setFrameHandler. Without a handler the
  // frame is copied, as the span ends with this call.
  std::unique_lock g(handlerMu_);
  if (handler_) {
    handler_(frame);
    return;
  }
  if (early_.tryPush(std::string(frame.data(), frame.size())) == kvt::Channel<std::string>::Push::Full) {
    // Released first, because close() runs the disconnect handler, which may itself need this
    // mutex.
    g.unlock();
    log_->errorf("%v", kvt::Error(ErrTooManyEarlyFrames));
    close(0);
  }
}

void FrameSocket::onMessage(std::string msg) {
  if (reassembler_.feed(msg, [this](std::span<char> f) { deliver(f); }))
    log_->warnf("Received partial header (report if this happens often)");
}

void FrameSocket::onOtherMessage(int type) { log_->warnf("Got unexpected websocket message type %d", type); }

void FrameSocket::onClosed(kvt::Error err) {
  if (err && !closed_ && !parentCtx_.done()) log_->errorf("Error reading from websocket: %v", err);
  log_->debugf("Frame websocket read pump exiting %#x", reinterpret_cast<uintptr_t>(this));
  // After a local close conn_ is already null and this does nothing; otherwise it reports the end
  // as remote.
  close(0);
}

}  // namespace wa::socket
