#include "groups/changes.h"

#include "client/hooks.h"

namespace wa::groups {

kvt::Result<GroupNotification> parseGroupNotification(client::Client&, const binary::Node&) {
  return kvt::Error(client::ErrNotAvailable);
}

}  // namespace wa::groups
