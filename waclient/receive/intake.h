// The entry of every incoming chat message: the "message", "appdata" and "status" node
// handlers, the message info read from a node, and the move of a contact's Signal state from
// the phone-number address to its LID.
#pragma once

#include <memory>

#include "binary/node.h"
#include "client/core.h"
#include "receive/source.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::receive {

// A message whose sender is no user's address (a server alone, a user part with an "@", a
// server of no users) is unparsable: nobody sent it that could be answered or decrypted for.
inline const kvt::Sentinel ErrSenderNotAUser{"message sender is not a user's address"};

// The info of a message node; an unparsable node (no own ID, a required attribute missing or
// malformed, a sender that is no user) gives an error and no info.
kvt::Result<std::shared_ptr<MessageInfo>> parseMessageInfo(const client::Client& cli,
                                                           const binary::Node& node);
kvt::Result<std::shared_ptr<MessageInfo>> parseMessageInfo(const OwnJIDs& own, const kvt::LoggerPtr& log,
                                                           const binary::Node& node);
// The values read beside the attribute reader's ErrorList.
kvt::Result<MsgBotInfo> parseMsgBotInfo(const binary::Node& bot);
kvt::Result<MsgMetaInfo> parseMsgMetaInfo(const binary::Node& meta);

void handleEncryptedMessage(client::Client& cli, const kvt::Context& ctx, const client::NodePtr& node);
void handleUnencryptedMessage(client::Client& cli, const kvt::Context& ctx, const client::NodePtr& node);

// Logged, never returned: the store moves each address at most once per run.
void migrateSessionStore(client::Client& cli, const kvt::Context& ctx, const JID& pn, const JID& lid);

// Installs the "message", "appdata" and "status" handlers; before the first connect.
void registerMessageHandlers(client::Client& cli);

}  // namespace wa::receive
