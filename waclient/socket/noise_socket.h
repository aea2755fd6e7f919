// The connection after the handshake: every frame encrypted with its direction's key and a
// counter nonce. Incoming frames are opened in place on the transport's thread, in counter
// order; one that fails to open ends the connection (the reconnect logic takes over), and so
// does a counter that would wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "crypto/aes.h"
#include "socket/frame_socket.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::socket {

inline const kvt::Sentinel ErrNoiseCounterExhausted{"noise counter exhausted"};

// One outgoing transport frame: kFrameLengthSize bytes of room for the length, then the
// payload sealed with the counter's nonce (the frame socket fills the length).
kvt::Result<std::string> sealTransportFrame(crypto::Gcm& key, uint32_t counter,
                                            std::string_view plaintext);
// One incoming transport frame opened in place with the counter's nonce: the plain length, or
// crypto::ErrGcmAuth.
kvt::Result<size_t> openTransportFrame(crypto::Gcm& key, uint32_t counter, char* frame, size_t len);

// The first counter of each direction (tests start near the end).
struct NoiseCounters {
  uint64_t write = 0;
  uint64_t read = 0;
};

class NoiseSocket : public std::enable_shared_from_this<NoiseSocket> {
 public:
  // Runs on the transport's thread with the socket's context and one decrypted frame.
  using FrameHandler = std::function<void(const kvt::Context& ctx, std::string_view plaintext)>;
  using DisconnectHandler = std::function<void(const kvt::Context& parent,
                                               std::shared_ptr<NoiseSocket> socket, bool remote)>;

  static std::shared_ptr<NoiseSocket> create(std::shared_ptr<FrameSocket> fs, crypto::Gcm writeKey,
                                             crypto::Gcm readKey, FrameHandler onFrame,
                                             DisconnectHandler onDisconnect, NoiseCounters start = {});

  // Encrypts and sends one frame; frames leave in counter order. The context's error when it
  // ends first (the frame, once encrypted, still goes out), else the frame socket's result.
  kvt::Error sendFrame(const kvt::Context& ctx, std::string_view plaintext);
  // Only the first call acts. destroy closes the frame socket with 1000; without keepCallback
  // the frame socket's close reports nothing.
  void stop(bool destroy, bool keepCallback);
  bool isConnected() const { return fs_->isConnected(); }
  const std::shared_ptr<FrameSocket>& frameSocket() const { return fs_; }

 private:
  NoiseSocket(std::shared_ptr<FrameSocket> fs, crypto::Gcm w, crypto::Gcm r, FrameHandler f,
              NoiseCounters start);
  void receive(std::span<char> frame);

  std::shared_ptr<FrameSocket> fs_;
  FrameHandler onFrame_;
  std::mutex writeMu_;
  crypto::Gcm writeKey_;
  uint64_t writeCounter_;
  crypto::Gcm readKey_;     // transport thread only
  uint64_t readCounter_;    // transport thread only
  std::atomic<bool> destroyed_{false};
  std::atomic<bool> failed_{false};
  kvt::Context ctx_;
};

}  // namespace wa::socket
