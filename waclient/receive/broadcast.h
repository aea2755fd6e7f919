// Who a broadcast goes to: for the status broadcast, every person the account's status privacy
// rule admits (asked of the server) among the stored contacts, plus the account itself so that
// its other devices get the post. Other broadcast lists are refused.
#pragma once

#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::receive {

// The users a message to the broadcast destination is encrypted for. ErrBroadcastListUnsupported
// for anything but the status broadcast; ErrNoDeviceJID on an unpaired device.
kvt::Result<std::vector<JID>> getBroadcastListParticipants(const kvt::Context& ctx, client::Client& cli,
                                                           const JID& destination);
// The users the first status privacy rule admits; their order is not defined.
kvt::Result<std::vector<JID>> getStatusBroadcastRecipients(const kvt::Context& ctx, client::Client& cli);
// The account's status privacy rules, the default rule first; the default rule set when the
// server has none.
kvt::Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const kvt::Context& ctx, client::Client& cli);

// The rules of a privacy answer. A malformed "list" fails the whole answer with its attribute
// errors.
kvt::Result<std::vector<StatusPrivacy>> parseStatusPrivacy(const binary::Node& answer);
// One "contacts" rule marked as the default.
std::vector<StatusPrivacy> defaultStatusPrivacy();

}  // namespace wa::receive
