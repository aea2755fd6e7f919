/*
 * Turns a frame socket and two AES-GCM keys into an encrypted channel. create builds the object
 * first and then installs its handlers on the frame socket, so incoming frames reach receive,
 * which opens them in place and hands on the plaintext. sendFrame seals, counts and queues under
 * one mutex, then waits for the write after releasing it. Each direction has its own key and
 * counter, which must stay in step with the peer because the nonce is derived from the counter and
 * not sent.
 */
#include "socket/noise_socket.h"

#include "socket/noise_handshake.h"
#include "util/format.h"

namespace wa::socket {

namespace {
// The nonce takes a 32-bit counter, so values 0 through this one are usable; one more would repeat
// the nonce of counter 0 under the same key.
constexpr uint64_t kLastCounter = 0xFFFFFFFFull;
}

kvt::Result<std::string> sealTransportFrame(crypto::Gcm& key, uint32_t counter,
                                            std::string_view plaintext) {
  std::string buf;
  // Room for the connection header too, so a first frame needs no second buffer either.
  buf.reserve(kFrameLengthSize + plaintext.size() + crypto::kGcmTagSize + kConnHeader.size());
  buf.resize(kFrameLengthSize);
  if (auto err = key.seal(noiseNonce(counter), plaintext, {}, buf)) return err;
  return buf;
}

kvt::Result<size_t> openTransportFrame(crypto::Gcm& key, uint32_t counter, char* frame, size_t len) {
  return key.openInPlace(noiseNonce(counter), frame, len, {});
}

std::shared_ptr<NoiseSocket> NoiseSocket::create(std::shared_ptr<FrameSocket> fs,
                                                 crypto::Gcm writeKey, crypto::Gcm readKey,
                                                 FrameHandler onFrame,
                                                 DisconnectHandler onDisconnect, NoiseCounters start) {
  auto ns = std::shared_ptr<NoiseSocket>(new NoiseSocket(
      std::move(fs), std::move(writeKey), std::move(readKey), std::move(onFrame), start));
  // This object owns the frame socket, which stores both handlers, so a strong pointer in them
  // would form a cycle and keep both alive.
  std::weak_ptr<NoiseSocket> weak = ns;
  ns->fs_->setDisconnectHandler(
      [weak, cb = std::move(onDisconnect)](const kvt::Context& parent, bool remote) {
        // The socket passed on is null when the NoiseSocket is already gone, so the callback has
        // to allow for that.
        if (cb) cb(parent, weak.lock(), remote);
      });
  ns->fs_->setFrameHandler([weak](std::span<char> frame) {
    if (auto self = weak.lock()) self->receive(frame);
  });
  return ns;
}

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, crypto::Gcm w, crypto::Gcm r,
                         FrameHandler f, NoiseCounters start)
    : fs_(std::move(fs)), onFrame_(std::move(f)), writeKey_(std::move(w)),
      writeCounter_(start.write), readKey_(std::move(r)), readCounter_(start.read),
      ctx_(fs_->context()) {}

kvt::Error NoiseSocket::sendFrame(const kvt::Context& ctx, std::string_view plaintext) {
  WriteDone done;
  {
    std::lock_guard lk(writeMu_);
    if (auto err = ctx.err()) return err;
    if (!fs_->isConnected()) return ErrFrameSocketClosed;
    if (plaintext.size() + crypto::kGcmTagSize >= kFrameMaxSize)
      return kvt::errorf("%w (got %d bytes, max %d bytes)", kvt::Error(ErrFrameTooLarge),
                         plaintext.size() + crypto::kGcmTagSize, kFrameMaxSize);
    // Tested before the cast below: 0xFFFFFFFF is still sent, while 0x100000000 would be cut to 0.
    if (writeCounter_ > kLastCounter) {
      fs_->log()->errorf("Closing the connection: %v", kvt::Error(ErrNoiseCounterExhausted));
      fs_->close(0);
      return ErrNoiseCounterExhausted;
    }
    auto buf = sealTransportFrame(writeKey_, static_cast<uint32_t>(writeCounter_), plaintext);
    if (buf.err) return buf.err;
    ++writeCounter_;
    // Queued under the lock, so wire order is counter order; the wait happens outside it.
    auto q = fs_->queueFrame(std::move(buf.value));
    if (q.err) return q.err;
    done = std::move(q.value);
  }
  return waitWritten(done, ctx);
}

void NoiseSocket::receive(std::span<char> frame) {
  if (failed_ || destroyed_) return;
  if (readCounter_ > kLastCounter) {
    failed_ = true;
    fs_->log()->errorf("Closing the connection: %v", kvt::Error(ErrNoiseCounterExhausted));
    fs_->close(0);
    return;
  }
  auto n = openTransportFrame(readKey_, static_cast<uint32_t>(readCounter_), frame.data(), frame.size());
  // Steps on whether or not the frame opened, so a counter is tried for one frame only.
  ++readCounter_;
  if (n.err) {
    // Later frames use later counters and would be read out of step: end the connection.
    failed_ = true;
    fs_->log()->errorf("Failed to decrypt frame, closing the connection: %v", n.err);
    fs_->close(0);
    return;
  }
  try {
    onFrame_(ctx_, std::string_view(frame.data(), n.value));
  } catch (...) {
    fs_->log()->errorf("Frame handler crashed");
  }
}

void NoiseSocket::stop(bool destroy, bool keepCallback) {
  bool was = false;
  // The exchange lets one caller through even when several threads stop at once; from then on
  // receive drops frames too.
  if (!destroyed_.compare_exchange_strong(was, true)) return;
  // Cleared before the close below, which would otherwise still report through the handler.
  if (!keepCallback) fs_->clearDisconnectHandler();
  if (destroy) fs_->close(1000);
}

}  // namespace wa::socket
