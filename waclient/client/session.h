// Stored web messages turned into message events, the LID and phone-number pair bookkeeping,
// and the weekly unified-session telemetry stanza.
#pragma once

#include <memory>
#include <string>

#include "types/events.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsWeb {
class WebMessageInfo;
}  // namespace WAWebProtobufsWeb

namespace wa::client {

class Client;

// The chat may be empty: it is then read from the message key.
kvt::Result<std::shared_ptr<events::Message>> ParseWebMessage(
    Client& cli, const JID& chat, std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg);

// Records that a LID and a phone-number JID, in either order, are the same user; any other pair
// is ignored. Failures are logged.
void StoreLIDPNMapping(Client& cli, const kvt::Context& ctx, const JID& first, const JID& second);

// Milliseconds since the last Monday 00:00 UTC on the server's clock, as decimal digits.
std::string getUnifiedSessionID(Client& cli);
// With the interval check, nothing is sent within UnifiedSessionInterval of the last attempt.
void sendUnifiedSession(Client& cli, bool intervalCheck);

}  // namespace wa::client
