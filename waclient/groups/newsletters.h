// Newsletters (channels): MEX requests, message lists, and the live-update and MEX
// notifications.
#pragma once

#include "binary/node.h"
#include "client/core.h"
#include "util/context.h"

namespace wa::groups {

void handleNewsletterNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
void handleMexNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);

}  // namespace wa::groups
