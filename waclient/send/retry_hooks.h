// The client's retry hooks: the receive road calls them, the send layer answers them.
#pragma once

#include "client/hooks.h"

namespace wa::send {

// Keeps no state of its own; each call names the client it works on, so per-client data has to
// live with that client.
class SendRetryHooks final : public client::RetryHooks {
 public:
  // Returns nothing: the implementation logs a failure and settles the acknowledgement of the node
  // itself, so the caller has no error to handle.
  void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                             const client::HookNode& node) override;
  void sendRetryReceipt(const kvt::Context& ctx, client::Client& cli, const client::HookNode& node,
                        const MessageInfo& info, bool forceIncludeIdentity) override;
  void immediateRequestMessageFromPhone(const kvt::Context& ctx, client::Client& cli,
                                        const MessageInfo& info) override;
  void cancelDelayedRequestFromPhone(client::Client& cli, const std::string& msgID) override;
  void clearDelayedMessageRequests(client::Client& cli) override;
};

}  // namespace wa::send
