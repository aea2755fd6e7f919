// Whether an address names a user at all, for input that claims to come from one.
#pragma once

#include "types/jid.h"

namespace wa {

// A user's address: a user part without "@" on a server of users (phone numbers, LIDs, hosted
// accounts, bots, Messenger and interop users); never a server alone, a group or a feed.
bool IsUserAddress(const JID& j);

}  // namespace wa
