// Linking a companion with a passkey: the server's request, the response, the continuation and
// the confirmation.
#pragma once

#include "binary/node.h"
#include "client/core.h"
#include "util/context.h"

namespace wa::pair {

// "passkey_prologue_request": acts only on a notification from the server.
void handlePasskeyNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
// "crsc_continuation": acts only on a notification from the server.
void tryHandlePasskeyContinuationNotification(const kvt::Context& ctx, client::Client& cli,
                                              const binary::Node& node);

}  // namespace wa::pair
