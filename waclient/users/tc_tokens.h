// Trusted-contact tokens: the token a contact issued to this account (read, validated, stored
// from notifications) and the record of when this client last issued its own token to whom.
// Times are Unix milliseconds; 0 is the zero time.
#pragma once

#include <optional>
#include <string>

#include "client/core.h"
#include "store/interfaces.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::users {

using client::Client;
using client::NodePtr;

inline constexpr int64_t kTCTokenBucketSeconds = 604800;  // 7 days from the epoch (Thursdays)
inline constexpr int64_t kTCTokenBucketCount = 4;          // current bucket and the 3 before
inline constexpr std::string_view kTCTokenType = "trusted_contact";

// The bucket rules, kept local here; the connection layer's prune uses the same arithmetic.
int64_t tcTokenCutoffMs(int64_t nowMs);
bool tcTokenExpired(int64_t tsMs, int64_t nowMs);

// Chats on the phone-number or "lid" server, not the service user "0", not bots.
bool shouldSendTCTokenInChatAction(const JID& jid);

// The contact's key for tokens: its LID when known, else the JID as given; never with agent
// or device.
JID resolveTCTokenStorageLID(const kvt::Context& ctx, Client& cli, const JID& jid);

int64_t getTCTokenSenderTS(Client& cli, const JID& jid);
// Keeps a time already recorded (true); refuses an expired one (false); else records it.
bool validateAndSetTCTokenSenderTS(Client& cli, const JID& jid, int64_t tsMs);
void setTCTokenSenderTS(Client& cli, const JID& jid, int64_t tsMs);

// The still-valid token the contact issued to this account; none without one. ErrNoDeviceJID
// before pairing.
kvt::Result<std::optional<std::string>> ensureTCToken(const kvt::Context& ctx, Client& cli,
                                                       const JID& jid);

// Issues this account's token to the contact with the given issue time (Unix seconds in "t").
kvt::Result<NodePtr> issuePrivacyToken(const kvt::Context& ctx, Client& cli, const JID& jid,
                                       int64_t tsMs);
// Issues and records the sender time; only logs. Meant for a task of its own, given the
// client's background context.
void issuePrivacyTokenAndSave(const kvt::Context& bg, Client& cli, const JID& jid, int64_t tsMs);

// A "privacy_token" notification: stores the trusted-contact tokens it carries.
void handlePrivacyTokenNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);

}  // namespace wa::users
