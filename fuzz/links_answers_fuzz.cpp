// Server answers and notifications about links, bots, the block list, status privacy and
// passkey linking, decoded from the wire: every reader returns values or errors, never crashes.
#include <cstdint>
#include <string>

#include "binary/codec.h"
#include "pair/passkey.h"
#include "receive/broadcast.h"
#include "users/links_bots_blocklist.h"
#include "wa/facts.h"

namespace {

void walk(const wa::binary::Node& n, int depth) {
  (void)wa::users::parseBusinessMessageLink(n);
  (void)wa::users::parseContactQRLink(n);
  (void)wa::users::parseOwnContactQRLink(n);
  (void)wa::users::parseBotList(n);
  (void)wa::users::parseBotProfiles(n);
  (void)wa::users::parseBlocklist(n);
  (void)wa::receive::parseStatusPrivacy(n);
  (void)wa::pair::parsePasskeyNotification(n);
  (void)wa::pair::parsePasskeyContinuationNotification(n);
  if (depth >= 4) return;
  for (const auto& c : n.GetChildren()) walk(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  auto node = wa::binary::Unmarshal(dict, std::string(reinterpret_cast<const char*>(data), size));
  if (!node.ok()) return 0;
  walk(node.value, 0);
  return 0;
}
