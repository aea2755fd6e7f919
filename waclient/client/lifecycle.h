// The connection lifecycle's rules that callers outside the client object need: which connect
// failures a later attempt may overcome, and the reconnect back-off step.
#pragma once

#include "util/clock.h"
#include "util/error.h"

namespace wa::client {

// The n-th reconnect attempt since the last login waits n steps.
inline constexpr kvt::Millis kReconnectStep{2'000};

// Network failures (socket::NetworkError, however deeply wrapped), a refused upgrade with status 408 or 500 to 504, a failed dial, a handshake
// that timed out and a frame socket that closed. Any other refused upgrade is final.
bool isRetryableConnectError(const kvt::Error& err);

}  // namespace wa::client
