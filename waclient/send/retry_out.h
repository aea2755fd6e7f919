// Retry receipts to other devices for messages this client could not decrypt, and requests
// to the own phone to resend such a message.
#pragma once

#include <string>

#include "client/core.h"
#include "client/hooks.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"

namespace wa::send {

// How long a delayed request to the own phone waits for the message to decrypt after all.
inline constexpr kvt::Millis phoneRerequestDelay{5000};

// Asks the sender to resend an undecryptable message: at most four receipts per message id,
// the own keys from the second on (or at once when forced). The first one may also ask the own
// phone for the message, at once with SynchronousAck, else after a delay when that is enabled.
void sendRetryReceipt(const kvt::Context& ctx, client::Client& cli, const client::HookNode& node,
                      const MessageInfo& info, bool forceIncludeIdentity);
void immediateRequestMessageFromPhone(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info);
// The message decrypted after all: its waiting phone request is dropped.
void cancelDelayedRequestFromPhone(client::Client& cli, const std::string& msgID);
// Drops every waiting phone request (on disconnect).
void clearDelayedMessageRequests(client::Client& cli);

}  // namespace wa::send
