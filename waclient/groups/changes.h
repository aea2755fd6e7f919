// Group change notifications ("w:gp2"): one notification becomes a JoinedGroup or GroupInfo
// event, with the LID pairs and redacted phones it reveals and the group cache edited.
#pragma once

#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "store/interfaces.h"
#include "types/event.h"
#include "types/events.h"
#include "util/error.h"

namespace wa::groups {

struct GroupNotification {
  Event event;  // JoinedGroup or GroupInfo
  std::vector<store::LIDMapping> lidPairs;
  std::vector<store::RedactedPhoneEntry> redactedPhones;
};

// A notification whose only child is "create" is a group the account joined; anything else is
// a change. A change that fails to parse gives an error and edits nothing; a parsed change is
// applied to the cached entry of its group, if there is one.
kvt::Result<GroupNotification> parseGroupNotification(client::Client& cli, const binary::Node& node);

struct GroupCreate {
  events::JoinedGroup event;
  std::vector<store::LIDMapping> lidPairs;
  std::vector<store::RedactedPhoneEntry> redactedPhones;
};
// Caches the new group (replacing any earlier entry).
kvt::Result<GroupCreate> parseGroupCreate(client::Client& cli, const binary::Node& node,
                                          const binary::Node& create);

struct GroupChange {
  events::GroupInfo event;
  std::vector<store::LIDMapping> lidPairs;  // of the last add, remove, promote or demote
};
kvt::Result<GroupChange> parseGroupChange(const binary::Node& node);

// Applies joins, leaves, promotions, demotions and the announcement flag to the group's cached
// entry; a group that is not cached stays uncached.
void updateGroupParticipantCache(client::Client& cli, const events::GroupInfo& evt);

}  // namespace wa::groups
