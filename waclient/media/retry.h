// Media retry: asking the sender's phone to upload a media file again, and its answer.
#pragma once

#include "binary/node.h"
#include "client/core.h"
#include "util/context.h"

namespace wa::media {

// A "mediaretry" notification: a MediaRetry event, or a logged failure.
void handleMediaRetryNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);

}  // namespace wa::media
