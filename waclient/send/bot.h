// Messages that invoke a bot inline in a chat: the message as the chat sees it (wrapped as a bot
// invocation) and the bot's own copy, encrypted for the bot's device alone and carried in a
// "bot" child of the message node.
#pragma once

#include <string>

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::send {

// The personas a bot send names when the message carries no bot metadata of its own.
inline constexpr std::string_view kWASABotUser = "1807055946647697";
inline constexpr std::string_view kWASAPersona = "1807055946647697$1";
inline constexpr std::string_view kDefaultBotPersona = "867051314767696$760019659443059";

// The key the bot's copy carries, derived from the message secret.
kvt::Result<std::string> botMessageSecret(std::string_view messageSecret);

// msg must already carry its message secret and bot metadata. Rewrites msg into the bot
// invocation the chat receives and returns the "bot" node with the bot's copy; a bot device
// that cannot be encrypted for is left out of the node, as any device of a fan-out is.
kvt::Result<binary::Node> prepareInlineBotPayload(const kvt::Context& ctx, client::Client& cli,
                                                  WAWebProtobufsE2E::Message& msg, const JID& inlineBot,
                                                  const std::string& id);

}  // namespace wa::send
