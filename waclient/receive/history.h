// History sync: the queue of history-sync notifications from the own phone and the task that
// downloads, inflates, dispatches and stores each announced blob.
#pragma once

#include <memory>

#include "client/core.h"
#include "types/events.h"
#include "util/context.h"

namespace wa::receive {

// Puts the notification into the client's history queue (waiting while it is full, bounded by
// the context) and starts the history task when none runs.
void queueHistorySyncNotification(const kvt::Context& ctx, client::Client& cli,
                                  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif);

}  // namespace wa::receive
