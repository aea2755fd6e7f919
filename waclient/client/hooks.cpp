#include "client/hooks.h"

#include "client/core.h"

namespace wa::client {

// The sender becomes the addressee: a "receipt" with id "7", type "retry" and from X yields an
// "ack" with class "receipt", id "7", type "retry" and to X. An attribute the stanza lacks is left
// out of the ack.
binary::Node stubAckFor(const binary::Node& node) {
  binary::Attrs attrs{{"class", node.Tag}};
  if (const auto* id = node.Attrs.find("id")) attrs.set("id", *id);
  if (const auto* from = node.Attrs.find("from")) attrs.set("to", *from);
  if (const auto* type = node.Attrs.find("type")) attrs.set("type", *type);
  return binary::Node{"ack", std::move(attrs), {}};
}

void StubRetryHooks::record(std::string call) {
  std::lock_guard lk(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> StubRetryHooks::calls() const {
  std::lock_guard lk(mu_);
  // The copy is made under the lock, so later calls cannot change what the reader holds.
  return calls_;
}

void StubRetryHooks::tryHandleRetryReceipt(const kvt::Context& ctx, Client& cli, const events::Receipt&,
                                           const HookNode& node) {
  // Recorded before the send, so the call is listed even if the ack fails.
  record("tryHandleRetryReceipt");
  if (auto err = cli.sendNode(ctx, stubAckFor(*node)))
    cli.log()->warnf("Failed to send acknowledgement for retry receipt: %v", err);
}

void StubRetryHooks::sendRetryReceipt(const kvt::Context&, Client&, const HookNode&, const MessageInfo&, bool) {
  record("sendRetryReceipt");
}

void StubRetryHooks::immediateRequestMessageFromPhone(const kvt::Context&, Client&, const MessageInfo&) {
  record("immediateRequestMessageFromPhone");
}

void StubRetryHooks::cancelDelayedRequestFromPhone(Client&, const std::string& msgID) {
  // The message id is part of the entry, after one space.
  record("cancelDelayedRequestFromPhone " + msgID);
}

void StubRetryHooks::clearDelayedMessageRequests(Client&) { record("clearDelayedMessageRequests"); }

void StubNotificationRouter::handleNotification(const kvt::Context& ctx, Client& cli, const HookNode& node) {
  if (auto err = cli.sendNode(ctx, stubAckFor(*node)))
    cli.log()->warnf("Failed to send acknowledgement for notification: %v", err);
}

void StubNotificationRouter::handleCallEvent(const kvt::Context& ctx, Client& cli, const HookNode& node) {
  if (auto err = cli.sendNode(ctx, stubAckFor(*node)))
    cli.log()->warnf("Failed to send acknowledgement for call: %v", err);
}

binary::Node recoveryHookNode(const JID& from, std::string serializedResponse) {
  return binary::Node{"peer_data_response", {{"from", from}}, binary::Bytes(std::move(serializedResponse))};
}

}  // namespace wa::client
