// What the client itself acts on in a decrypted message before the application sees it:
// message secrets, sender-key distributions and the own phone's protocol messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/core.h"
#include "types/events.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage;
}  // namespace WAWebProtobufsE2E

namespace wa::receive {

// Keeps the secret carried in the message's context, for later reactions, votes and edits.
void storeMessageSecret(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                        const WAWebProtobufsE2E::Message& msg);

// Processes one serialised sender-key distribution for the chat from the sender.
void handleSenderKeyDistributionMessage(const kvt::Context& ctx, client::Client& cli, const JID& chat,
                                        const JID& sender, std::string_view axolotlSKDM);

// Acts on the protocol parts, then dispatches the Message event. True when a protocol part
// could not be handled or an event handler failed.
bool handleDecryptedMessage(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                            std::shared_ptr<const WAWebProtobufsE2E::Message> msg, int retryCount);
// False when a protocol part could not be handled.
bool processProtocolParts(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg);
bool handleProtocolMessage(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                           const WAWebProtobufsE2E::Message& msg);
void handleAppStateSyncKeyShare(const kvt::Context& ctx, client::Client& cli,
                                const WAWebProtobufsE2E::AppStateSyncKeyShare& share);
// False when a handler of one of the answered messages failed.
bool handlePlaceholderResendResponse(client::Client& cli,
                                     const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp);
void storeLIDSyncMessage(const kvt::Context& ctx, client::Client& cli, std::string_view payload);
// A "receipt" of the given type for one of the own phone's protocol messages; nothing for an
// empty id.
kvt::Error SendProtocolMessageReceipt(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                      const std::string& type);

}  // namespace wa::receive
