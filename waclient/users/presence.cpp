/*
 * Stanzas move both ways here. Incoming ones arrive through the node handlers that
 * registerUserHandlers installs, are parsed into an event and go to dispatchEvent; one that cannot
 * be parsed is logged and dropped. Outgoing ones are built as a single node whose sendNode error
 * goes back to the caller. SendPresence also switches the client's sendActiveReceipts state.
 */
#include "users/presence.h"

#include "binary/attrs.h"
#include "users/tc_tokens.h"
#include "util/format.h"

namespace wa::users {

using kvt::Context;
using kvt::Error;

void handleChatState(const Context&, Client& cli, const binary::Node& node,
                     const SourceParser& parseSource) {
  // Calling an empty std::function would throw, so a missing parser is handled like a failed
  // parse.
  if (!parseSource) {
    cli.log()->warnf("Failed to parse chat state update: %v", Error("no message source parser"));
    return;
  }
  auto source = parseSource(cli, node);
  if (source.err) {
    cli.log()->warnf("Failed to parse chat state update: %v", source.err);
    return;
  }
  const auto& children = node.GetChildren();
  if (children.size() != 1) {
    cli.log()->warnf("Failed to parse chat state update: unexpected number of children in element (%d)",
                     children.size());
    return;
  }
  const auto& child = children[0];
  // An unknown tag is only logged: the event still goes out, with the raw tag as its State.
  if (child.Tag != ChatPresenceComposing && child.Tag != ChatPresencePaused)
    cli.log()->warnf("Unrecognized chat presence state %s", child.Tag);
  events::ChatPresence evt;
  static_cast<MessageSource&>(evt) = std::move(source.value);
  evt.State = child.Tag;
  evt.Media = child.AttrGetter().OptionalString("media");
  cli.dispatchEvent(Event(std::move(evt)));
}

void handlePresence(const Context&, Client& cli, const binary::Node& node) {
  auto ag = node.AttrGetter();
  events::Presence evt;
  evt.From = ag.JID("from");
  std::string type = ag.OptionalString("type");
  // A type that is empty or unknown leaves Unavailable at its default, and the event is still
  // dispatched.
  if (type == PresenceUnavailable) evt.Unavailable = true;
  else if (!type.empty())
    cli.log()->debugf("Unrecognized presence type '%s' in presence event from %s", type,
                      evt.From.String());
  std::string last = ag.OptionalString("last");
  // "deny" stands in place of a time, so it is not parsed and LastSeen stays unset.
  if (!last.empty() && last != "deny") {
    auto t = ag.UnixTime("last");
    if (t) evt.LastSeen = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
  }
  // Checked once after the last read, because the getter collects errors; a bad "from" or "last"
  // drops the whole event.
  if (!ag.OK()) {
    cli.log()->warnf("Error parsing presence event: %+v", ag.Error());
    return;
  }
  cli.dispatchEvent(Event(std::move(evt)));
}

Error SendPresence(const Context& ctx, Client& cli, const Presence& state,
                   const PresenceOptions& opts) {
  // Without a store the name counts as empty, which is an error unless messengerMode is set.
  std::string pushName = cli.store() ? cli.store()->PushName() : "";
  if (pushName.empty() && !opts.messengerMode) return client::ErrNoPushName;
  if (state == PresenceAvailable) {
    if (opts.startUnifiedSession) opts.startUnifiedSession();
    uint32_t inactive = 0;
    // Moves 0 to 1 and nothing else: a value such as 2 survives both branches. This happens before
    // sending, so a failed send does not undo it.
    cli.sendActiveReceipts.compare_exchange_strong(inactive, 1);
  } else {
    uint32_t active = 1;
    cli.sendActiveReceipts.compare_exchange_strong(active, 0);
  }
  binary::Attrs attrs{{"type", state}};
  if (!opts.messengerMode) attrs.set("name", pushName);
  return cli.sendNode(ctx, binary::Node{"presence", std::move(attrs), {}});
}

Error SubscribePresence(const Context& ctx, Client& cli, const JID& jid) {
  // A failed token lookup ends the call, while a lookup that yields no token may go on, depending
  // on ErrorOnSubscribePresenceWithoutToken.
  auto token = ensureTCToken(ctx, cli, jid);
  if (token.err) return kvt::errorf("failed to get privacy token: %w", token.err);
  binary::Node node{"presence", {{"type", "subscribe"}, {"to", jid}}, {}};
  if (!token.value) {
    if (cli.options().ErrorOnSubscribePresenceWithoutToken)
      return kvt::errorf("%w for %v", Error(client::ErrNoPrivacyToken), jid.ToNonAD().String());
    cli.log()->debugf("Trying to subscribe to presence of %s without privacy token", jid.String());
  } else {
    node.Content = binary::Nodes{binary::Node{"tctoken", {}, binary::Bytes(*token.value)}};
  }
  return cli.sendNode(ctx, node);
}

Error SendChatPresence(const Context& ctx, Client& cli, const JID& jid, const ChatPresence& state,
                       const ChatPresenceMedia& media) {
  binary::Node child{state, {}, {}};
  // Media given with any other state is silently left out.
  if (state == ChatPresenceComposing && !media.empty()) child.Attrs.set("media", media);
  return cli.sendNode(ctx, binary::Node{"chatstate", {{"to", jid}}, binary::Nodes{std::move(child)}});
}

}  // namespace wa::users

namespace wa::users {

void registerUserHandlers(Client& cli, SourceParser parseSource) {
  Client* c = &cli;  // the client owns its handler table, so it outlives the handlers
  cli.setNodeHandler("presence", [c](const kvt::Context& ctx, client::NodePtr node) {
    handlePresence(ctx, *c, *node);
  });
  // The parser moves into the handler, which keeps it for later stanzas.
  cli.setNodeHandler("chatstate", [c, parse = std::move(parseSource)](const kvt::Context& ctx,
                                                                       client::NodePtr node) {
    handleChatState(ctx, *c, *node, parse);
  });
}

}  // namespace wa::users
