#include "receive/source.h"

#include "binary/attrs.h"
#include "client/errors.h"

namespace wa::receive {

namespace {

// The own user on a server of its own kind (a phone number, also hosted, or a LID): the same
// digits on the other kind of server, or on any other server, are someone else. An empty user
// part names nobody.
bool isOwnUser(const OwnJIDs& own, const JID& j) {
  if (j.User.empty()) return false;
  if (j.Server == DefaultUserServer || j.Server == HostedServer) return j.User == own.pn.User;
  if (j.Server == HiddenUserServer || j.Server == HostedLIDServer) return j.User == own.lid.User;
  return false;
}

JID normaliseHosted(JID j) {
  if (j.Server == HostedServer) j.Server = DefaultUserServer;
  else if (j.Server == HostedLIDServer) j.Server = HiddenUserServer;
  return j;
}

void readBroadcastRecipients(const binary::Node& node, MessageSource& src) {
  auto [list, found] = node.GetOptionalChildByTag("participants");
  if (!found) return;
  for (const auto& child : list.GetChildren()) {
    if (child.Tag != "to") continue;
    // Errors of an entry do not fail the source: a missing jid is an empty JID.
    auto ag = child.AttrGetter();
    JID jid = ag.JID("jid");
    if (jid.Server == HiddenUserServer)
      src.BroadcastRecipients.push_back({jid, ag.OptionalJIDOrEmpty("peer_recipient_pn")});
    else
      src.BroadcastRecipients.push_back({ag.OptionalJIDOrEmpty("peer_recipient_lid"), jid});
  }
}

}  // namespace

OwnJIDs ownJIDs(const client::Client& cli) {
  const auto& dev = cli.store();
  if (!dev) return {};
  return {dev->GetJID(), dev->GetLID()};
}

kvt::Result<MessageSource> parseMessageSource(const client::Client& cli, const binary::Node& node,
                                              bool requireParticipant) {
  return parseMessageSource(ownJIDs(cli), node, requireParticipant);
}

kvt::Result<MessageSource> parseMessageSource(const OwnJIDs& own, const binary::Node& node,
                                              bool requireParticipant) {
  if (own.pn.IsEmpty()) return kvt::Error(client::ErrNoDeviceJID);
  MessageSource src;
  auto ag = node.AttrGetter();
  binary::AttrUtility* reader = &ag;
  JID from = ag.JID("from");
  src.AddressingMode = ag.OptionalString("addressing_mode");

  // A bot's chat is read by a reader of its own (on the "meta" child, or the node itself).
  std::optional<binary::AttrUtility> metaReader;

  if (from.Server == GroupServer || from.Server == BroadcastServer) {
    src.IsGroup = true;
    src.Chat = from;
    src.Sender = requireParticipant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    src.SenderAlt = ag.OptionalJIDOrEmpty("participant_pn");
    if (src.SenderAlt.IsEmpty() && src.AddressingMode != AddressingModeLID)
      src.SenderAlt = ag.OptionalJIDOrEmpty("participant_lid");
    src.IsFromMe = isOwnUser(own, src.Sender);
    if (from.Server == BroadcastServer) {
      src.BroadcastListOwner = ag.OptionalJIDOrEmpty("recipient");
      if (src.IsFromMe) readBroadcastRecipients(node, src);
    }
  } else if (from.Server == NewsletterServer) {
    src.Chat = from;
    src.Sender = from;
  } else if (isOwnUser(own, from)) {
    from = normaliseHosted(std::move(from));
    src.IsFromMe = true;
    src.Sender = from;
    if (auto recipient = ag.OptionalJID("recipient")) src.Chat = *recipient;
    else src.Chat = from.ToNonAD();
    if (src.Chat.Server == HiddenUserServer || src.Chat.Server == HostedLIDServer)
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_pn");
    else
      src.RecipientAlt = ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    src.Sender = from;
    const binary::Node& meta = node.GetChildByTag("meta");
    metaReader.emplace(meta.Attrs);
    reader = &*metaReader;
    if (auto target = metaReader->OptionalJID("target_chat_jid")) src.Chat = target->ToNonAD();
    else src.Chat = from;
  } else {
    from = normaliseHosted(std::move(from));
    src.Chat = from.ToNonAD();
    src.Sender = from;
    if (src.Sender.Server == HiddenUserServer)
      src.SenderAlt = ag.OptionalJIDOrEmpty("sender_pn");
    else
      src.SenderAlt = ag.OptionalJIDOrEmpty("sender_lid");
  }

  if (!src.SenderAlt.IsEmpty() && src.SenderAlt.Device == 0) src.SenderAlt.Device = src.Sender.Device;
  if (!reader->OK()) return {std::move(src), reader->Error()};
  return src;
}

}  // namespace wa::receive
