// Retry receipts from other devices: a device that could not decrypt a message this client
// sent asks for it again, and the message is encrypted anew for that one device.
#pragma once

#include "client/core.h"
#include "client/hooks.h"
#include "types/events.h"
#include "util/context.h"

namespace wa::send {

// Handles one incoming retry receipt and acknowledges its stanza.
void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                           const client::HookNode& node);

}  // namespace wa::send
