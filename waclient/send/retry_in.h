// Retry receipts from other devices: a device that could not decrypt a message this client
// sent asks for it again, and the message is encrypted anew for that one device.
#pragma once

#include <string>

#include "client/core.h"
#include "client/hooks.h"
#include "send/ring.h"
#include "types/events.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::send {

// A device gets at most this many resends of one message.
inline constexpr int kMaxIncomingRetries = 9;
// A device that has a session gets fresh pre-keys for a retry at most this often.
inline constexpr int64_t kSessionRecreateIntervalMs = 3600 * 1000;

// A device asked for a message although its user is neither the own account, the direct
// chat's other party nor a member of the group: nothing is resent.
inline const kvt::Sentinel ErrRetryFromOutsider{"retry receipt from a device outside the chat"};

// Handles one incoming retry receipt and acknowledges its stanza.
void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                           const client::HookNode& node);

kvt::Error handleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                              const binary::Node& node);

// The sent message the receipt asks for; empty (without error) when it is not known.
kvt::Result<RecentMessage> getMessageForRetry(const kvt::Context& ctx, client::Client& cli,
                                              const events::Receipt& receipt, const std::string& id);

// A row of the persistent retry store: format "wa" (a Message) or "fb" (a MessageApplication).
kvt::Result<RecentMessage> parseRecentMessage(const std::string& format, const std::string& plaintext);

struct RecreateDecision {
  std::string reason;
  bool recreate = false;
};
// Whether a retry without a bundle should fetch fresh pre-keys for the device.
RecreateDecision shouldRecreateSession(const kvt::Context& ctx, client::Client& cli, int retryCount,
                                       const JID& device);

}  // namespace wa::send
