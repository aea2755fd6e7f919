// Device-list notifications: the server's changes to one user's devices, a Messenger user's
// whole list and the account's own list keep the per-user device cache of the client in step.
// Each handler holds userDevicesCacheLock for its whole read-modify-write.
#pragma once

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "util/context.h"

namespace wa::notify {

// "devices": add, remove and update children checked against the announced hashes.
void handleDeviceNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
// "fbid:devices": replaces the user's entry without a hash check.
void handleFBDeviceNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
// The "devices" element of an account-sync notification, sent from the own JID or LID.
void handleOwnDevicesNotification(const kvt::Context& ctx, client::Client& cli,
                                  const binary::Node& devices, const JID& sender);

}  // namespace wa::notify
