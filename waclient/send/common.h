// Small helpers every file of the send layer uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/core.h"
#include "store/interfaces.h"
#include "util/clock.h"
#include "util/context.h"

namespace wa::send {

using client::storeCtx;

// The time since startMs on the client's clock, for the send's debug timings.
inline kvt::Millis since(client::Client& cli, int64_t startMs) {
  return kvt::Millis(cli.clock().nowMs() - startMs);
}

// Releases the send lock when the send returns, whatever the outcome.
struct LockHold {
  kvt::WeightedSemaphore& sem;
  ~LockHold() { sem.release(); }
};

// Per-message retry bookkeeping is keyed by ids that peers choose; past the cap an arbitrary
// entry gives way, so a flood of distinct ids cannot grow it without end.
inline constexpr size_t kMaxRetryBookkeeping = 10'000;
template <class Map, class Key>
void makeRoomFor(Map& m, const Key& key, size_t cap = kMaxRetryBookkeeping) {
  if (m.size() >= cap && m.find(key) == m.end()) m.erase(m.begin());
}

}  // namespace wa::send
