// Small helpers every file of the send layer uses.
#pragma once

#include <cstdint>

#include "client/core.h"
#include "store/interfaces.h"
#include "util/clock.h"
#include "util/context.h"

namespace wa::send {

inline store::Ctx storeCtx(const kvt::Context& ctx, client::Client& cli) {
  return store::Ctx(ctx.token(), cli.log());
}

// The time since startMs on the client's clock, for the send's debug timings.
inline kvt::Millis since(client::Client& cli, int64_t startMs) {
  return kvt::Millis(cli.clock().nowMs() - startMs);
}

}  // namespace wa::send
