/*
 * Hands each retry hook of the client to the free function of the same name in the send layer,
 * passing the arguments through unchanged. The hooks add no logic, state or locking, so error
 * handling and acknowledgement are up to the functions they call.
 */
#include "send/retry_hooks.h"

#include "send/retry_in.h"
#include "send/retry_out.h"

namespace wa::send {

void SendRetryHooks::tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli,
                                           const events::Receipt& receipt, const client::HookNode& node) {
  // The send:: qualifier is needed: unqualified, the name would find this member first, and the
  // call would recurse without end.
  send::tryHandleRetryReceipt(ctx, cli, receipt, node);
}
void SendRetryHooks::sendRetryReceipt(const kvt::Context& ctx, client::Client& cli, const client::HookNode& node,
                                      const MessageInfo& info, bool forceIncludeIdentity) {
  send::sendRetryReceipt(ctx, cli, node, info, forceIncludeIdentity);
}
void SendRetryHooks::immediateRequestMessageFromPhone(const kvt::Context& ctx, client::Client& cli,
                                                      const MessageInfo& info) {
  send::immediateRequestMessageFromPhone(ctx, cli, info);
}
void SendRetryHooks::cancelDelayedRequestFromPhone(client::Client& cli, const std::string& msgID) {
  send::cancelDelayedRequestFromPhone(cli, msgID);
}
void SendRetryHooks::clearDelayedMessageRequests(client::Client& cli) { send::clearDelayedMessageRequests(cli); }

}  // namespace wa::send
