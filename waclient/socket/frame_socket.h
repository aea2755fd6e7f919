// The lowest layer of the connection: one WebSocket carrying frames with a 3-byte big-endian
// length, the connection header in front of the very first frame. Incoming messages may hold
// several frames and a frame may span messages; each whole frame goes to the frame handler on
// the transport's thread (or, before one is installed, to a small queue the handshake reads).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "socket/transport.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace wa::socket {

inline const kvt::Sentinel ErrFrameTooLarge{"frame too large"};
inline const kvt::Sentinel ErrFrameSocketClosed{"frame socket is closed"};
inline const kvt::Sentinel ErrFrameSocketAlreadyOpen{"frame socket is already open"};
inline const kvt::Sentinel ErrWebsocketDialFailed{"failed to dial whatsapp web websocket"};
inline const kvt::Sentinel ErrTooManyEarlyFrames{"too many frames before the handshake ended"};

// Frames must be strictly smaller.
inline constexpr size_t kFrameMaxSize = size_t(1) << 24;
inline constexpr size_t kFrameLengthSize = 3;
// The largest message read: the largest frame, its length and the connection header.
inline constexpr size_t kReadLimit = kFrameMaxSize - 1 + kFrameLengthSize + 4;
// "WA", 6, 3: in front of the first frame, and the Noise prologue.
inline constexpr std::string_view kConnHeader{"WA\x06\x03", 4};

// Cuts a byte stream of length-prefixed frames into frames. A frame that lies inside one
// message is handed on as a view into it; only frames that span messages are copied, into a
// buffer of the frame's exact length. Memory stays below one frame plus two bytes.
class FrameReassembler {
 public:
  using Emit = std::function<void(std::span<char> frame)>;
  // Feeds one message; emit sees each complete frame, valid during the call only. Returns
  // true when the message ended inside a length prefix.
  bool feed(std::string& msg, const Emit& emit);

 private:
  std::string incoming_;
  size_t incomingLength_ = 0;
  size_t receivedLength_ = 0;
  bool inProgress_ = false;
  std::string partialHeader_;
};

class FrameSocket final : public MessageSink, public std::enable_shared_from_this<FrameSocket> {
 public:
  using FrameHandler = std::function<void(std::span<char> frame)>;
  using DisconnectHandler = std::function<void(const kvt::Context& parent, bool remote)>;

  struct Options {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string caFile;
    std::string proxy;  // see DialOptions::proxy
    // Sent in front of the first frame only.
    std::string header{kConnHeader};
    kvt::LoggerPtr log;
  };

  static std::shared_ptr<FrameSocket> create(std::shared_ptr<Dialer> dialer, Options opts);

  // Dials; the connection lives until close() or until ctx ends.
  kvt::Error connect(const kvt::Context& ctx);
  // One frame as one message, in the order of the calls; callers serialise their sends.
  // ErrFrameSocketClosed, ErrFrameTooLarge (wrapped with the figures), or the write's error.
  kvt::Error sendFrame(const kvt::Context& ctx, std::string_view payload);
  // As sendFrame, without waiting for the write. buf holds kFrameLengthSize unused bytes and
  // then the payload, so that the frame needs no second buffer.
  kvt::Result<WriteDone> queueFrame(std::string buf);
  // code > 0: close handshake with it, reported as local; 0: dropped, reported as remote.
  // Only the first call acts; the disconnect handler runs once, on the caller's thread (the
  // transport's for a close from the other side) after the socket's locks are released; it
  // must not block.
  void close(int code);
  bool isConnected() const;
  // Stops or resumes reading from the transport.
  void setReading(bool on);
  // Done once the socket is closed.
  kvt::Context context() const;

  // Installs the handler of every later frame (on the transport's thread); frames that
  // arrived before go to it first, in order.
  void setFrameHandler(FrameHandler h);
  // A frame that arrived while no handler was installed.
  kvt::Result<std::string> nextFrame(const kvt::Context& ctx);
  void setDisconnectHandler(DisconnectHandler h);
  // Removes the handler; true if one was installed.
  bool clearDisconnectHandler();
  const kvt::LoggerPtr& log() const { return log_; }

  // MessageSink (transport thread).
  void onMessage(std::string msg) override;
  void onOtherMessage(int type) override;
  void onClosed(kvt::Error err) override;

 private:
  FrameSocket(std::shared_ptr<Dialer> dialer, Options opts);
  void deliver(std::span<char> frame);

  std::shared_ptr<Dialer> dialer_;
  Options opts_;
  kvt::LoggerPtr log_;
  std::mutex lock_;  // held by connect and close
  mutable std::mutex connMu_;
  std::shared_ptr<MessageTransport> conn_;
  DisconnectHandler onDisconnect_;
  kvt::Context parentCtx_;
  kvt::Context cancelCtx_;
  kvt::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::string header_;
  std::shared_ptr<void> parentWatch_;

  // Transport thread only.
  FrameReassembler reassembler_;
  std::mutex handlerMu_;
  FrameHandler handler_;
  kvt::Channel<std::string> early_{16};
};

}  // namespace wa::socket
