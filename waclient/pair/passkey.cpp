#include "pair/passkey.h"

namespace wa::pair {

void handlePasskeyNotification(const kvt::Context&, client::Client&, const binary::Node&) {}
void tryHandlePasskeyContinuationNotification(const kvt::Context&, client::Client&, const binary::Node&) {}

}  // namespace wa::pair
