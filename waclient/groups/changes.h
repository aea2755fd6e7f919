// Group change notifications ("w:gp2"): one notification becomes a JoinedGroup or GroupInfo
// event, with the LID pairs and redacted phones it reveals and the group cache edited.
#pragma once

#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "store/interfaces.h"
#include "types/event.h"
#include "util/error.h"

namespace wa::groups {

struct GroupNotification {
  Event event;  // JoinedGroup or GroupInfo
  std::vector<store::LIDMapping> lidPairs;
  std::vector<store::RedactedPhoneEntry> redactedPhones;
};

kvt::Result<GroupNotification> parseGroupNotification(client::Client& cli, const binary::Node& node);

}  // namespace wa::groups
