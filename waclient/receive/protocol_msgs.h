// What the client itself acts on in a decrypted message before the application sees it:
// message secrets, sender-key distributions and the own phone's protocol messages.
#pragma once

#include <string_view>

#include "client/core.h"
#include "types/events.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"

namespace wa::receive {

// Keeps the secret carried in the message's context, for later reactions, votes and edits.
void storeMessageSecret(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                        const WAWebProtobufsE2E::Message& msg);

// Processes one serialised sender-key distribution for the chat from the sender.
void handleSenderKeyDistributionMessage(const kvt::Context& ctx, client::Client& cli, const JID& chat,
                                        const JID& sender, std::string_view axolotlSKDM);

}  // namespace wa::receive
