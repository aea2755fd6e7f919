// The connection-level stanzas: login success (pre-key check, passive iq, Connected), login
// failure, stream errors and the offline-backlog notices, and the passive/active switch.
#pragma once

#include "client/errors.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::client {

class Client;

void handleConnectSuccess(const kvt::Context& ctx, Client& cli, const NodePtr& node);
void handleConnectFailure(const kvt::Context& ctx, Client& cli, const NodePtr& node);
void handleStreamError(const kvt::Context& ctx, Client& cli, const NodePtr& node);
void handleIB(const kvt::Context& ctx, Client& cli, const NodePtr& node);

// Sends the passive query; the answer is not examined.
kvt::Error SetPassive(const kvt::Context& ctx, Client& cli, bool passive);

// Installs the four handlers above for "success", "failure", "stream:error" and "ib"; called
// before the first connect.
void registerConnectionHandlers(Client& cli);

}  // namespace wa::client
