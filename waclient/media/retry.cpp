#include "media/retry.h"

namespace wa::media {

void handleMediaRetryNotification(const kvt::Context&, client::Client&, const binary::Node&) {}

}  // namespace wa::media
