// Call signalling as events (the client takes no part in calls but can refuse one), and the
// details of an order a customer placed from a business catalogue.
#pragma once

#include <string>

#include "binary/node.h"
#include "client/core.h"
#include "types/event.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::notify {

// The event of one "call" stanza: one of the call events, or UnknownCallEvent with the whole
// node. Missing attributes leave their fields empty.
Event parseCallEvent(const client::NodePtr& node);
// The "call" node handler: acknowledges the stanza and dispatches its event.
void handleCallEvent(const kvt::Context& ctx, client::Client& cli, const client::NodePtr& node);

binary::Node buildRejectCall(const JID& own, const JID& caller, const std::string& callID,
                             const std::string& id);
// Refuses an incoming call; ErrNoDeviceJID before pairing.
kvt::Error RejectCall(const kvt::Context& ctx, client::Client& cli, const JID& caller,
                      const std::string& callID);

// The content of the node's first child with that tag when it is bytes, else "".
std::string getStringChild(const binary::Node& node, std::string_view tag);
binary::Node buildOrderQuery(const std::string& orderID, const std::string& token);
kvt::Result<OrderDetails> parseOrderDetailsNode(const binary::Node& order);
kvt::Result<OrderDetails> GetOrderDetails(const kvt::Context& ctx, client::Client& cli,
                                          const std::string& orderID, const std::string& token);

}  // namespace wa::notify
