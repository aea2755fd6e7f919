/*
 * Reads incoming receipt stanzas and builds the outgoing ones: acks, delivery receipts and read
 * receipts. handleReceipt parses a stanza, dispatches one event, or one for each user of a grouped
 * receipt, and settles the ack through maybeDeferredAck. The SynchronousAck option decides the
 * order: without it the ack is spawned at once, with it the ack waits for the handlers and is
 * withheld if one failed. A function that takes an ack callback must therefore call it on each
 * path where the stanza is done.
 */
#include "receive/receipts.h"

#include <chrono>

#include "binary/attrs.h"
#include "client/errors.h"
#include "users/privacy.h"

namespace wa::receive {

using client::Client;
using client::NodePtr;
using kvt::Context;
using kvt::Error;

namespace {

// A missing attribute is left out of the target altogether instead of being set to an empty value.
void copyAttr(binary::Attrs& to, const binary::Node& from, std::string_view key, std::string_view as) {
  if (const auto* v = from.Attrs.find(key)) to.set(as, *v);
}

std::string idText(const binary::Node& node) {
  const auto* v = node.Attrs.find("id");
  return v ? v->toString() : std::string();
}

}  // namespace

// Understands two forms. A grouped receipt returns its "participants" nodes and no message IDs; a
// plain one returns the IDs and no participants. handleReceipt tells them apart by whether
// participants is empty.
kvt::Result<ParsedReceipt> parseReceipt(const OwnJIDs& own, const binary::Node& node) {
  auto source = parseMessageSource(own, node, false);
  if (source.err) return source.err;
  ParsedReceipt out;
  events::Receipt& r = out.receipt;
  // Assigns just the base part of the receipt. It has to come first, as the test for a grouped
  // receipt reads IsGroup and Sender from it.
  static_cast<MessageSource&>(r) = std::move(source.value);
  auto ag = node.AttrGetter();
  r.Timestamp = binary::toTime(ag.UnixTime("t"));
  r.Type = ag.OptionalString("type");
  r.MessageSender = ag.OptionalJIDOrEmpty("recipient");

  // Returns before the attribute check below, so a grouped receipt needs neither an id nor a valid
  // time of its own; each user node is checked for its time later.
  if (r.IsGroup && r.Sender.IsEmpty()) {
    out.participants = node.GetChildrenByTag("participants");
    if (out.participants.empty()) return client::ElementMissingError{"participants", "grouped receipt"}.err();
    return out;
  }

  std::string id = ag.String("id");
  // The reader collects errors, so this one check covers the time, recipient and id read above.
  if (!ag.OK()) {
    Error attrs = ag.Error();
    return Error::wrapping(kvt::format("failed to parse read receipt attrs: %+v", attrs), {attrs});
  }
  // The stanza's own ID comes first and list items follow: id "A" with items "B" and "C" gives A,
  // B, C. The list counts only if it is the single child, and items without a text ID are skipped.
  r.MessageIDs.push_back(id);
  const auto& children = node.GetChildren();
  if (children.size() == 1 && children[0].Tag == "list") {
    for (const auto& item : children[0].GetChildren()) {
      if (item.Tag != "item") continue;
      const auto* v = item.Attrs.find("id");
      if (v && v->text()) r.MessageIDs.push_back(*v->text());
    }
  }
  return out;
}

// One participants node stands for one message, and each user in it becomes a separate event.
// Returns true if a handler failed; the users after that one are still dispatched.
bool handleGroupedReceipt(Client& cli, const binary::Node& participants, const events::Receipt& base) {
  auto pag = participants.AttrGetter();
  std::string msgID = pag.OptionalString("key");
  if (msgID.empty()) msgID = pag.OptionalString("message_id");
  bool failed = false;
  for (const auto& child : participants.GetChildren()) {
    if (child.Tag != "user") {
      cli.log()->warnf("Unexpected node in grouped receipt participants: %s", child.String());
      continue;
    }
    // A fresh copy for each user, so that a type or time set for one does not carry over to the
    // next.
    events::Receipt r = base;
    r.MessageIDs = {msgID};
    auto ag = child.AttrGetter();
    std::string type = ag.OptionalString("type");
    // "delivery" or no type keeps the type of the enclosing receipt.
    if (!type.empty() && type != "delivery") r.Type = type;
    r.Timestamp = binary::toTime(ag.UnixTime("t"));
    r.Sender = ag.JID("jid");
    if (!ag.OK()) {
      cli.log()->warnf("Failed to parse user node %s in grouped receipt: %v", child.String(), ag.Error());
      // A malformed user node is skipped without counting as a failure, so it does not hold back
      // the ack.
      continue;
    }
    if (cli.dispatchEvent(Event(std::move(r)))) failed = true;
  }
  return failed;
}

void handleReceipt(Client& cli, const Context& ctx, const NodePtr& node) {
  auto parsed = parseReceipt(ownJIDs(cli), *node);
  // A stanza that cannot be parsed is still acknowledged, with an error code, and this ack is
  // spawned whatever SynchronousAck says.
  if (parsed.err) {
    cli.log()->warnf("Failed to parse receipt: %v", parsed.err);
    Client* c = &cli;
    (void)cli.spawn("receipt ack", [c, ctx, node](const Context&) { sendAck(*c, ctx, *node, kAckParseError); });
    return;
  }
  const events::Receipt& receipt = parsed.value.receipt;

  if (!parsed.value.participants.empty()) {
    // Obtained before the dispatch on purpose: without SynchronousAck this call already starts the
    // ack, so it does not wait for slow handlers.
    auto ack = maybeDeferredAck(cli, ctx, node);
    // One failed participants list withholds the ack, so the server delivers the stanza again.
    bool failed = false;
    for (const auto& p : parsed.value.participants)
      if (handleGroupedReceipt(cli, p, receipt)) failed = true;
    ack(&failed);
    return;
  }

  if (receipt.Type == "retry") {
    // The retry handling acknowledges the stanza itself.
    auto hooks = cli.hooks().retry;
    Client* c = &cli;
    // The lambda holds its own copies of the receipt and the node pointer, because it may run
    // after this function has returned and parsed is gone. The event's result is ignored, as the
    // ack is not decided here.
    backgroundIfAsyncAck(cli, [hooks, c, ctx, receipt, node] {
      hooks->tryHandleRetryReceipt(ctx, *c, receipt, node);
    });
    (void)cli.dispatchEvent(Event(receipt));
    return;
  }

  auto ack = maybeDeferredAck(cli, ctx, node);
  bool failed = cli.dispatchEvent(Event(receipt));
  ack(&failed);
}

// With SynchronousAck the work is finished when this returns; otherwise it may still be running,
// so fn must own what it uses.
void backgroundIfAsyncAck(Client& cli, std::function<void()> fn) {
  if (cli.options().SynchronousAck) {
    fn();
    return;
  }
  (void)cli.spawn("background ack", [fn = std::move(fn)](const Context&) { fn(); });
}

// Returns a callback to be called once with the outcome of the handlers. In the asynchronous mode
// the ack is already on its way and the callback does nothing, so a failure can no longer withhold
// it.
AckFunc maybeDeferredAck(Client& cli, const Context& ctx, const NodePtr& node) {
  Client* c = &cli;
  if (!cli.options().SynchronousAck) {
    (void)cli.spawn("ack", [c, ctx, node](const Context&) { sendAck(*c, ctx, *node, 0); });
    return [](const bool*) {};
  }
  return [c, ctx, node](const bool* failed) {
    // A null pointer means no failure was reported. A finished context withholds the ack just as a
    // failure does.
    bool cancelled = failed && *failed;
    if (ctx.done() || cancelled) {
      c->log()->debugf("Not sending ack for node (ctx_err=%v, cancelled=%t, node_tag=%s)", ctx.err(),
                       cancelled, node->Tag);
      return;
    }
    sendAck(*c, ctx, *node, 0);
  };
}

// The sender of the stanza becomes the target, so "from" is copied as "to"; id and participant
// keep their names.
binary::Node buildAck(const binary::Node& node, int code) {
  binary::Attrs attrs{{"class", node.Tag}};
  copyAttr(attrs, node, "id", "id");
  copyAttr(attrs, node, "from", "to");
  copyAttr(attrs, node, "participant", "participant");
  if (const auto* recipient = node.Attrs.find("recipient")) {
    binary::Value v = *recipient;
    // For a message, a recipient on the bot server is replaced by its phone JID. If there is no
    // mapping, the original recipient is kept.
    if (node.Tag == "message" && v.jid() && v.jid()->Server == BotServer) {
      JID mapped = BotPhoneJID(*v.jid());
      if (!mapped.IsEmpty()) v = mapped;
    }
    attrs.set("recipient", std::move(v));
  }
  // An ack for a message leaves out the type, while acks for other stanzas repeat it. Code 0 means
  // success and adds no error attribute.
  if (node.Tag != "message") copyAttr(attrs, node, "type", "type");
  if (code != 0) attrs.set("error", code);
  return binary::Node{"ack", std::move(attrs), {}};
}

void sendAck(Client& cli, const Context& ctx, const binary::Node& node, int code) {
  if (auto err = cli.sendNode(ctx, buildAck(node, code)))
    cli.log()->warnf("Failed to send acknowledgement for %s %s: %v", node.Tag, idText(node), err);
}

binary::Node buildMessageReceipt(const Client& cli, const MessageInfo& info, const binary::Node& node) {
  binary::Attrs attrs{{"id", info.ID}};
  copyAttr(attrs, node, "from", "to");
  copyAttr(attrs, node, "recipient", "recipient");
  copyAttr(attrs, node, "participant", "participant");
  // Own messages are marked "peer_msg" or "sender". For others the type is inactive while
  // sendActiveReceipts is 0, and is left out otherwise.
  if (info.IsFromMe)
    attrs.set("type", info.Type == "peer_msg" ? "peer_msg" : "sender");
  else if (cli.sendActiveReceipts.load() == 0)
    attrs.set("type", ReceiptTypeInactive);
  return binary::Node{"receipt", std::move(attrs), {}};
}

void sendMessageReceipt(Client& cli, const Context& ctx, const MessageInfo& info, const binary::Node& node) {
  if (auto err = cli.sendNode(ctx, buildMessageReceipt(cli, info, node)))
    cli.log()->warnf("Failed to send receipt for %s: %v", info.ID, err);
}

Error MarkRead(Client& cli, const Context& ctx, const std::vector<std::string>& ids, Time timestamp,
               const JID& chat, const JID& sender, const std::vector<ReceiptType>& types) {
  // Checked before anything else because ids[0] is read below. At most one type may be given, and
  // none means read.
  if (ids.empty()) return ErrNoMessageIDs;
  if (types.size() > 1) return ErrTooManyReceiptTypes;
  ReceiptType type = types.empty() ? ReceiptType(ReceiptTypeRead) : types[0];
  const bool newsletter = chat.Server == NewsletterServer;
  if (type == ReceiptTypeRead) {
    // A read receipt becomes read-self in a newsletter or when the privacy setting is "none", even
    // if the caller asked for read. The newsletter test comes first and saves the settings lookup.
    // Other types pass unchanged.
    if (newsletter || users::GetPrivacySettings(&cli, ctx).ReadReceipts == "none")
      type = ReceiptTypeReadSelf;
  }
  // Rounds down, so 1.9 seconds gives 1 and a time before the epoch such as -0.5 gives -1 instead
  // of 0.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(timestamp.time_since_epoch()).count();
  binary::Attrs attrs{{"id", ids[0]}, {"type", type}, {"to", chat}, {"t", seconds}};
  // One-to-one chats on the three servers named here carry no participant, since the chat already
  // identifies the sender. The JID is rebuilt from three fields so that the device is left out.
  if (!sender.IsEmpty() && chat.Server != DefaultUserServer && chat.Server != HiddenUserServer &&
      chat.Server != MessengerServer) {
    JID participant;
    participant.User = sender.User;
    participant.Integrator = sender.Integrator;
    participant.Server = sender.Server;
    attrs.set("participant", participant);
  }
  binary::Value content;
  // The first ID travels in the attribute and the rest in a list, the form parseReceipt reads: A,
  // B, C gives id A and items B and C. A single ID sends no content.
  if (ids.size() > 1) {
    binary::Nodes items;
    items.reserve(ids.size() - 1);
    for (size_t i = 1; i < ids.size(); ++i) items.push_back(binary::Node{"item", {{"id", ids[i]}}, {}});
    content = binary::Nodes{binary::Node{"list", {}, std::move(items)}};
  }
  return cli.sendNode(ctx, binary::Node{"receipt", std::move(attrs), std::move(content)});
}

void SetForceActiveDeliveryReceipts(Client* cli, bool active) {
  if (!cli) return;
  // buildMessageReceipt tests just for 0, so the 2 set here removes the inactive type, and false
  // brings it back.
  cli->sendActiveReceipts.store(active ? 2 : 0);
}

void registerReceiptHandlers(Client& cli) {
  // The handler keeps a plain pointer, so the client must outlive its registration.
  Client* c = &cli;
  cli.setNodeHandler("receipt", [c](const Context& ctx, NodePtr node) { handleReceipt(*c, ctx, node); });
}

}  // namespace wa::receive
