// The real connector: dials the chat WebSocket, runs the Noise XX handshake with the device's
// login or registration payload, checks the server's certificate chain against the root of
// trust in the service facts, and hands the client an encrypted link. There is no way to skip
// the chain check: without a root key and issuer serial every login fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core.h"
#include "protocol/facts.h"
#include "socket/transport.h"
#include "store/device.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}  // namespace WAWebProtobufsWa6

namespace wa::client {

inline const kvt::Sentinel ErrHandshakeTimedOut{"timed out waiting for handshake response"};
inline const kvt::Sentinel ErrNoRootKey{"no server root key configured"};

inline constexpr kvt::Millis kServerHelloWait{20'000};

using ClientPayloadFn = std::function<std::shared_ptr<const WAWebProtobufsWa6::ClientPayload>()>;

struct LoginConfig {
  std::shared_ptr<store::Device> device;
  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<kvt::Clock> clock;  // certificate validity; null: real time
  kvt::LoggerPtr log;
  // Null: the WebSocket dialer on the client's io thread.
  std::shared_ptr<socket::Dialer> dialer;
  std::string userAgent;
  // Messenger mode: its WebsocketURL is dialled, its BaseURL is the Origin and its UserAgent
  // replaces userAgent.
  std::optional<MessengerConfig> messenger;
  // Extra upgrade headers; each replaces a built-in one of the same name.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  std::string caFile;  // tests: trust this CA instead of the system store
  // The proxy URL for each dial; empty (or unset): direct.
  std::function<std::string()> proxy;
  // Replaces the device's own payload when set.
  ClientPayloadFn getClientPayload;
};

std::shared_ptr<Connector> newLoginConnector(LoginConfig cfg);

// The URL the connector dials.
std::string websocketURL(const LoginConfig& cfg);
// The upgrade headers in the order they apply; a later one replaces an earlier one of the same
// name (case-insensitive).
std::vector<std::pair<std::string, std::string>> websocketHeaders(const LoginConfig& cfg);

// Checks the chain bytes as received against the root of trust, at nowMs (Unix ms).
kvt::Error verifyServerCert(std::string_view chain, std::string_view serverStatic,
                            const protocol::Facts& facts, int64_t nowMs);

}  // namespace wa::client
