// Ready-made messages for actions on earlier messages and chats (revoke, reaction, edit, the
// two requests to the own phone), and the two operations that also send: revoking a message
// and setting a chat's disappearing-message timer. The builders never fail and never touch
// the network.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/core.h"
#include "send/road.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace WACommon {
class MessageKey;
}  // namespace WACommon
namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::send {

using BuiltMessage = std::shared_ptr<WAWebProtobufsE2E::Message>;

// The key of a message in a chat. A sender other than the own account (by phone number or
// LID) makes the key not from-me, and names the sender as participant outside direct chats.
std::shared_ptr<WACommon::MessageKey> BuildMessageKey(client::Client& cli, const JID& chat, const JID& sender,
                                                      const std::string& id);
BuiltMessage BuildRevoke(client::Client& cli, const JID& chat, const JID& sender, const std::string& id);
// An empty reaction removes the earlier one.
BuiltMessage BuildReaction(client::Client& cli, const JID& chat, const JID& sender, const std::string& id,
                         const std::string& reaction);
// Asks the own phone to resend a message this device could not decrypt.
BuiltMessage BuildUnavailableMessageRequest(client::Client& cli, const JID& chat, const JID& sender,
                                          const std::string& id);
// Asks the own phone for count messages older than the one described.
BuiltMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int count);
BuiltMessage BuildEdit(client::Client& cli, const JID& chat, const std::string& id,
                     const WAWebProtobufsE2E::Message& newContent);

// Sends the revoke of the own message id to the chat.
SendResult RevokeMessage(const kvt::Context& ctx, client::Client& cli, const JID& chat, const std::string& id);

// Sets (or with a zero timer turns off) the chat's disappearing-message timer, in whole
// seconds; settingTime Time{} means now.
kvt::Error SetDisappearingTimer(const kvt::Context& ctx, client::Client& cli, const JID& chat, kvt::Millis timer,
                                Time settingTime = Time{});

}  // namespace wa::send
