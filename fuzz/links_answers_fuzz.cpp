// Server answers and notifications about links, bots, the block list, status privacy and
// passkey linking, decoded from the wire: every reader returns values or errors, never crashes.
#include <cstdint>
#include <string>

#include "node_input.h"
#include "pair/passkey.h"
#include "receive/broadcast.h"
#include "users/links_bots_blocklist.h"

namespace {

void readAll(const wa::binary::Node& n) {
  (void)wa::users::parseBusinessMessageLink(n);
  (void)wa::users::parseContactQRLink(n);
  (void)wa::users::parseOwnContactQRLink(n);
  (void)wa::users::parseBotList(n);
  (void)wa::users::parseBotProfiles(n);
  (void)wa::users::parseBlocklist(n);
  (void)wa::receive::parseStatusPrivacy(n);
  (void)wa::pair::parsePasskeyNotification(n);
  (void)wa::pair::parsePasskeyContinuationNotification(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto node = kvt::fuzz::node(data, size, false)) kvt::fuzz::walk(*node, 4, readAll);
  return 0;
}
