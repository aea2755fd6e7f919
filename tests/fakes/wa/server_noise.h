// The server's side of the Noise XX handshake and transport, written on OpenSSL apart from the
// client's code so that a fault there is not mirrored here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::fakes {

class ServerNoise {
 public:
  struct Options {
    std::string staticPriv;     // 32 bytes
    std::string ephemeralPriv;  // 32 bytes; random when empty
    std::string prologue{"WA\x06\x03", 4};
    // The framework's published vectors mix the first payload in; the service does not.
    bool hashFirstPayload = false;
  };
  explicit ServerNoise(Options opts);

  const std::string& staticPublic() const { return sPub_; }
  const std::string& ephemeralPublic() const { return ePub_; }

  // -> e [payload]
  kvt::Error readHello(std::string_view clientEphemeral, std::string_view payload = {});
  // <- e, ee, s, es, payload
  struct Hello {
    std::string ephemeral, encryptedStatic, encryptedPayload;
    std::string joined() const { return ephemeral + encryptedStatic + encryptedPayload; }
  };
  Hello writeHello(std::string_view payload);
  // -> s, se, payload; then the transport keys are set.
  struct Finish {
    std::string clientStatic, payload;
  };
  kvt::Result<Finish> readFinish(std::string_view encryptedStatic, std::string_view encryptedPayload);

  // Transport: server to client, and client to server.
  std::string seal(std::string_view plain);
  kvt::Result<std::string> open(std::string_view ciphertext);
  void setCounters(uint64_t send, uint64_t recv) {
    sendN_ = send;
    recvN_ = recv;
  }

 private:
  void mixHash(std::string_view d);
  void mixKey(std::string_view ikm);
  std::string encryptAndHash(std::string_view p);
  kvt::Result<std::string> decryptAndHash(std::string_view c);

  std::string sPriv_, sPub_, ePriv_, ePub_, re_, rs_;
  std::string h_, ck_, k_;
  uint64_t n_ = 0;
  bool hashFirst_;
  std::string sendKey_, recvKey_;
  uint64_t sendN_ = 0, recvN_ = 0;
};

// The client's frames as the server sees them: the 4-byte header in front of the first, then
// a 3-byte length. One frame per message, as the client sends them.
kvt::Result<std::string> unframe(std::string_view msg, bool first);
std::string frame(std::string_view payload);

}  // namespace wa::fakes
