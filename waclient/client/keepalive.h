// Keep-alive timings: a ping at a random gap, a deadline for its answer, and how long the
// server may stay silent before the connection is reset.
#pragma once

#include "util/clock.h"

namespace wa::client {

inline constexpr kvt::Millis KeepAliveIntervalMin{20'000};
inline constexpr kvt::Millis KeepAliveIntervalMax{30'000};  // exclusive
inline constexpr kvt::Millis KeepAliveResponseDeadline{10'000};
inline constexpr kvt::Millis KeepAliveMaxFailTime{180'000};

static_assert(KeepAliveIntervalMax > KeepAliveIntervalMin);

}  // namespace wa::client
