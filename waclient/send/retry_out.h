// Retry receipts to other devices for messages this client could not decrypt, and requests
// to the own phone to resend such a message.
#pragma once

#include <string>

#include "client/core.h"
#include "client/hooks.h"
#include "types/records.h"
#include "util/context.h"

namespace wa::send {

void sendRetryReceipt(const kvt::Context& ctx, client::Client& cli, const client::HookNode& node,
                      const MessageInfo& info, bool forceIncludeIdentity);
void immediateRequestMessageFromPhone(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info);
void cancelDelayedRequestFromPhone(client::Client& cli, const std::string& msgID);
void clearDelayedMessageRequests(client::Client& cli);

}  // namespace wa::send
