// Presence and chat state: the server's "presence" and "chatstate" stanzas become events; the
// client announces its own presence, subscribes to a contact's and sends typing indicators.
#pragma once

#include <functional>

#include "client/core.h"
#include "types/events.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::users {

using client::Client;

// Reads a stanza's chat and sender the way message stanzas are read (participant required in
// groups). The receive layer owns that parser; api/ hands it in.
using SourceParser =
    std::function<kvt::Result<MessageSource>(Client& cli, const binary::Node& node)>;

void handleChatState(const kvt::Context& ctx, Client& cli, const binary::Node& node,
                     const SourceParser& parseSource);
void handlePresence(const kvt::Context& ctx, Client& cli, const binary::Node& node);

struct PresenceOptions {
  bool messengerMode = false;                // no push name is sent or needed
  std::function<void()> startUnifiedSession;  // starts the announcement in a task of its own
};

kvt::Error SendPresence(const kvt::Context& ctx, Client& cli, const Presence& state,
                        const PresenceOptions& opts = {});
kvt::Error SubscribePresence(const kvt::Context& ctx, Client& cli, const JID& jid);
kvt::Error SendChatPresence(const kvt::Context& ctx, Client& cli, const JID& jid,
                            const ChatPresence& state, const ChatPresenceMedia& media);

}  // namespace wa::users

namespace wa::users {

// Installs the "presence" and "chatstate" node handlers; call before the first connect.
void registerUserHandlers(Client& cli, SourceParser parseSource);

}  // namespace wa::users
