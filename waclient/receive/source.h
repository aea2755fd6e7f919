// Who sent a message stanza and in which chat: the source attributes shared by messages,
// receipts and chat states, read into a MessageSource.
#pragma once

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/error.h"

namespace wa::receive {

// The account's own addresses; an empty phone-number JID means the device is not paired.
struct OwnJIDs {
  JID pn;
  JID lid;
};
OwnJIDs ownJIDs(const client::Client& cli);

// The source read from the node's attributes. ErrNoDeviceJID without an own phone-number JID;
// a missing or malformed required attribute gives the source read so far together with the
// reader's ErrorList. "participant" is required in groups and broadcasts only when asked.
kvt::Result<MessageSource> parseMessageSource(const OwnJIDs& own, const binary::Node& node,
                                              bool requireParticipant);
kvt::Result<MessageSource> parseMessageSource(const client::Client& cli, const binary::Node& node,
                                              bool requireParticipant);

}  // namespace wa::receive
