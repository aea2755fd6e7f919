// The server's end of the login over a WebSocket connection of the fake: the handshake with a
// scripted answer (a certificate chain, a broken hello, silence), then encrypted nodes both
// ways.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "binary/dictionary.h"
#include "binary/node.h"
#include "socket/transport.h"
#include "util/sync.h"
#include "wa/server_noise.h"

namespace wa::fakes {

class ServerLogin {
 public:
  enum class Hello {
    Normal,
    ShortEphemeral,  // a 31-byte ephemeral key
    NoPayload,       // no certificate payload
    Silent,          // never answers
    Close,           // drops the connection instead of answering
  };

  // inbox: the client's messages; out: the way back. Both belong to one connection.
  ServerLogin(kvt::Channel<std::string>& inbox, std::shared_ptr<socket::MessageTransport> out,
              std::shared_ptr<const protocol::Facts> facts);

  const std::string& staticPublic() const { return noise_.staticPublic(); }

  // Reads the client hello and answers it. Limits are real time (fail-fast caps).
  kvt::Error answerHello(const std::string& chain, Hello how = Hello::Normal,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads the client finish; the decrypted client static key and the encoded client payload.
  kvt::Result<ServerNoise::Finish> readFinish(std::chrono::milliseconds limit = std::chrono::seconds(30));

  kvt::Error send(const binary::Node& node);
  // The next node the client sent; none when the connection closed or the limit passed.
  std::optional<binary::Node> next(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  kvt::Result<std::string> read(std::chrono::milliseconds limit);

  kvt::Channel<std::string>& inbox_;
  std::shared_ptr<socket::MessageTransport> out_;
  binary::Dictionary dict_;
  ServerNoise noise_;
  bool first_ = true;
};

}  // namespace wa::fakes
