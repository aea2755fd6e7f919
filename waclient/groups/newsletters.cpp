#include "groups/newsletters.h"

namespace wa::groups {

void handleNewsletterNotification(const kvt::Context&, client::Client&, const binary::Node&) {}
void handleMexNotification(const kvt::Context&, client::Client&, const binary::Node&) {}

}  // namespace wa::groups
