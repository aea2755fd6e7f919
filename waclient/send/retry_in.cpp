#include "send/retry_in.h"

namespace wa::send {

void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt&,
                           const client::HookNode& node) {
  if (auto err = cli.sendNode(ctx, client::stubAckFor(*node)))
    cli.log()->warnf("Failed to send acknowledgement for retry receipt: %v", err);
}

}  // namespace wa::send
