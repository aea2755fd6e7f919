/*
 * Reads an incoming node's attributes and children into one shared MessageInfo and then decides
 * how its content is processed. The encrypted path stores address pairs and spawns name updates
 * first, then hands newsletter content to the plaintext handler and the rest to decryption. The
 * status path parses in the same way, but processes only newsletter content and merely
 * acknowledges the rest. In both paths a node that fails to parse is logged and answered with an
 * error acknowledgement, so later steps run only once the required attributes have been read.
 */
#include "receive/intake.h"

#include <chrono>
#include <optional>

#include "binary/attrs.h"
#include "client/session.h"
#include "receive/decrypt.h"
#include "receive/plaintext.h"
#include "receive/receipts.h"
#include "receive/source.h"
#include "types/user_address.h"
#include "users/profiles.h"

namespace wa::receive {

using client::Client;
using client::NodePtr;
using kvt::Context;
using kvt::Error;

namespace {

// The plaintext road of channel messages: the ack callback is taken before the handler runs.
void handleNewsletter(Client& cli, const Context& ctx, const NodePtr& node,
                      const std::shared_ptr<MessageInfo>& info) {
  auto ack = maybeDeferredAck(cli, ctx, node);
  bool failed = handlePlaintextMessage(ctx, cli, *info, *node);
  // The flag goes in by address and has its final value only now that the handler has returned.
  ack(&failed);
}

}  // namespace

kvt::Result<MsgBotInfo> parseMsgBotInfo(const binary::Node& bot) {
  MsgBotInfo out;
  auto ag = bot.AttrGetter();
  out.EditType = ag.OptionalString("edit");
  // Target ID and timestamp are read for these three edit types alone. With any other value, or
  // none, both keep their defaults even if the node has the attributes.
  if (out.EditType == "inner" || out.EditType == "last" || out.EditType == "full") {
    out.EditTargetID = ag.OptionalString("edit_target_id");
    out.EditSenderTimestampMS = binary::toTime(ag.UnixMilli("sender_timestamp_ms"));
  }
  out.ClientThreadID = ag.OptionalString("client_thread_id");
  return {std::move(out), ag.Error()};
}

kvt::Result<MsgMetaInfo> parseMsgMetaInfo(const binary::Node& meta) {
  MsgMetaInfo out;
  auto ag = meta.AttrGetter();
  out.TargetID = ag.OptionalString("target_id");
  out.TargetSender = ag.OptionalJIDOrEmpty("target_sender_jid");
  out.TargetChat = ag.OptionalJIDOrEmpty("target_chat_jid");
  auto [lidSession, present] = ag.GetBool("deprecated_lid_session", false);
  // An absent attribute leaves the field untouched, so it can be told from an explicit false.
  if (present) out.DeprecatedLIDSession = lidSession;
  out.ThreadMessageID = ag.OptionalString("thread_msg_id");
  out.ThreadMessageSenderJID = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return {std::move(out), ag.Error()};
}

kvt::Result<std::shared_ptr<MessageInfo>> parseMessageInfo(const Client& cli, const binary::Node& node) {
  return parseMessageInfo(ownJIDs(cli), cli.log(), node);
}

kvt::Result<std::shared_ptr<MessageInfo>> parseMessageInfo(const OwnJIDs& own, const kvt::LoggerPtr& logger,
                                                           const binary::Node& node) {
  const kvt::LoggerPtr log = kvt::orNoop(logger);
  auto source = parseMessageSource(own, node, true);
  if (source.err) return source.err;
  // This refers into source.value, so the sender check must come before the move below takes the
  // source away.
  const JID& sender = source.value.Sender;
  // Newsletter addresses are exempt from the user check; both handlers later route on this same
  // server value.
  if (sender.Server != NewsletterServer && !IsUserAddress(sender))
    return kvt::errorf("%w: %s", Error(ErrSenderNotAUser), sender.String());
  auto info = std::make_shared<MessageInfo>();
  static_cast<MessageSource&>(*info) = std::move(source.value);
  auto ag = node.AttrGetter();
  // Errors gather in the reader and are tested once after the last attribute, so a bad id does not
  // stop the reads that follow it.
  info->ID = ag.String("id");
  info->ServerID = ag.OptionalInt("server_id");
  info->Timestamp = binary::toTime(ag.UnixTime("t"));
  info->PushName = ag.OptionalString("notify");
  info->Category = ag.OptionalString("category");
  info->Type = ag.OptionalString("type");
  info->Edit = ag.OptionalString("edit");
  if (!ag.OK()) return ag.Error();

  // A faulty known child costs only a warning: what could be read is kept and the message still
  // goes on. If a tag occurs twice, the later child overwrites the earlier one.
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "bot") {
      auto r = parseMsgBotInfo(child);
      info->MsgBotInfo = std::move(r.value);
      if (r.err) log->warnf("Failed to parse <bot> node in %s: %v", info->ID, r.err);
    } else if (child.Tag == "meta") {
      auto r = parseMsgMetaInfo(child);
      info->MsgMetaInfo = std::move(r.value);
      if (r.err) log->warnf("Failed to parse <meta> node in %s: %v", info->ID, r.err);
    } else if (child.Tag == "trace" || child.Tag == "franking") {
      // Named here so that a mediatype attribute on these children cannot reach the last branch.
      continue;
    } else if (child.Tag == "multicast") {
      info->Multicast = true;
    } else if (child.Tag == "verified_name") {
      auto r = users::parseVerifiedNameContent(child);
      info->VerifiedName = std::move(r.value);
      if (r.err) log->warnf("Failed to parse verified_name node in %s: %v", info->ID, r.err);
    } else if (const auto* mt = child.Attrs.find("mediatype")) {
      // The last child with the attribute wins: "image" followed by "video" leaves "video".
      info->MediaType = mt->toString();
    }
  }
  return info;
}

void handleEncryptedMessage(Client& cli, const Context& ctx, const NodePtr& node) {
  auto parsed = parseMessageInfo(cli, *node);
  if (parsed.err) {
    cli.log()->warnf("Failed to parse message: %v", parsed.err);
    sendAck(cli, ctx, *node, kAckParseError);
    return;
  }
  std::shared_ptr<MessageInfo> info = parsed.value;
  // One pair at most is stored per message. The sender's alternate address comes first, and the
  // recipient's is looked at only when that is empty, paired with the chat instead of the sender.
  if (!info->SenderAlt.IsEmpty())
    client::StoreLIDPNMapping(cli, ctx, info->SenderAlt, info->Sender);
  else if (!info->RecipientAlt.IsEmpty())
    client::StoreLIDPNMapping(cli, ctx, info->RecipientAlt, info->Chat);

  // The name tasks get copies of the info made here: decryption goes on filling SenderAlt of
  // the shared one while they run.
  Client* c = &cli;
  if (info->VerifiedName) {
    std::string name = users::verifiedNameText(*info->VerifiedName);
    if (!name.empty()) {
      JID sender = info->Sender, alt = info->SenderAlt;
      std::optional<MessageInfo> copy = *info;
      (void)cli.spawn("business name", [c, ctx, sender, alt, copy = std::move(copy), name](const Context&) {
        users::updateBusinessName(ctx, *c, sender, alt, copy, name);
      });
    }
  }
  const std::string& push = info->PushName;
  // Some names stand for no name: "-" is skipped for everyone, "username" only under
  // MessengerConfig, so without that option "username" is stored like any other name.
  if (!push.empty() && push != "-" && !(cli.options().MessengerConfig && push == "username")) {
    JID sender = info->Sender, alt = info->SenderAlt;
    // push refers into the shared info, so the task needs a string of its own.
    std::string name = push;
    std::optional<MessageInfo> copy = *info;
    (void)cli.spawn("push name", [c, ctx, sender, alt, copy = std::move(copy), name](const Context&) {
      users::updatePushName(ctx, *c, sender, alt, copy, name);
    });
  }

  if (info->Sender.Server == NewsletterServer) {
    handleNewsletter(cli, ctx, node, info);
    return;
  }
  decryptMessages(cli, ctx, info, node);
}

void handleUnencryptedMessage(Client& cli, const Context& ctx, const NodePtr& node) {
  auto parsed = parseMessageInfo(cli, *node);
  if (parsed.err) {
    cli.log()->warnf("Failed to parse message: %v", parsed.err);
    sendAck(cli, ctx, *node, kAckParseError);
    return;
  }
  if (parsed.value->Sender.Server == NewsletterServer) {
    // Must be set before the handler runs, since the handler receives this same info.
    parsed.value->IsNewsletterStatus = true;
    handleNewsletter(cli, ctx, node, parsed.value);
    return;
  }
  // Other senders' status nodes get a plain acknowledgement with code 0; their content is not
  // looked at.
  sendAck(cli, ctx, *node, 0);
}

void migrateSessionStore(Client& cli, const Context& ctx, const JID& pn, const JID& lid) {
  auto sessions = cli.store() ? cli.store()->Sessions() : nullptr;
  if (!sessions) return;
  if (Error err = sessions->MigratePNToLID(store::Ctx(ctx.token(), cli.log()), pn, lid))
    cli.log()->errorf("Failed to migrate signal store from %s to %s: %v", pn.String(), lid.String(), err);
}

void registerMessageHandlers(Client& cli) {
  // The handlers keep this raw pointer, so the client must stay at its address for as long as they
  // can be called.
  Client* c = &cli;
  auto enc = [c](const Context& ctx, NodePtr node) { handleEncryptedMessage(*c, ctx, node); };
  cli.setNodeHandler("message", enc);
  cli.setNodeHandler("appdata", enc);
  cli.setNodeHandler("status", [c](const Context& ctx, NodePtr node) { handleUnencryptedMessage(*c, ctx, node); });
}

}  // namespace wa::receive
