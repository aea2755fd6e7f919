/*
 * Makes two versions of a message that invokes a bot inline: the chat's version, written back into
 * the caller's message, and the bot's, encrypted for the bot alone and returned as a node. Both
 * wrap the same inner copy of the text.
 */
#include "send/bot.h"

#include "crypto/kdf.h"
#include "send/encrypt.h"
#include "util/format.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send {

using binary::Node;
using waE2E = WAWebProtobufsE2E::Message;

kvt::Result<std::string> botMessageSecret(std::string_view messageSecret) {
  return crypto::hkdfSha256(messageSecret, std::nullopt, "Bot Message", 32);
}

kvt::Result<Node> prepareInlineBotPayload(const kvt::Context& ctx, client::Client& cli, waE2E& msg,
                                          const JID& inlineBot, const std::string& id) {
  // A reference into msg, so everything needed from it must be read before msg is replaced below.
  const auto& given = msg.messagecontextinfo();
  auto secret = botMessageSecret(given.messagesecret());
  if (secret.err) return secret.err;

  // Only the extended text and the bot metadata are carried over; other content of msg is dropped.
  waE2E invoked;
  *invoked.mutable_extendedtextmessage() = msg.extendedtextmessage();
  *invoked.mutable_messagecontextinfo()->mutable_botmetadata() = given.botmetadata();

  waE2E forBot;
  *forBot.mutable_botinvokemessage()->mutable_message() = invoked;
  *forBot.mutable_messagecontextinfo()->mutable_botmetadata() = given.botmetadata();
  // The bot gets the derived key; the message secret itself stays in the chat's version.
  forBot.mutable_messagecontextinfo()->set_botmessagesecret(std::move(secret.value));

  waE2E wrapped;
  *wrapped.mutable_botinvokemessage()->mutable_message() = std::move(invoked);
  *wrapped.mutable_messagecontextinfo() = given;
  msg = std::move(wrapped);

  auto plain = marshalMessage(inlineBot, &forBot);
  if (plain.err) return plain.err;
  auto enc = encryptMessageForDevices(ctx, cli, {inlineBot}, id, plain.value.plaintext, std::nullopt, {});
  if (enc.err) return enc.err;
  return Node{"bot", {}, std::move(enc.value.to)};
}

}  // namespace wa::send
