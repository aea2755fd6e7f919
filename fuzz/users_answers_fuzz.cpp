// Server answers to user queries (device lists, profile pictures, verified names, business
// profiles), decoded from the wire: every parser returns values or errors, never crashes.
#include <cstdint>
#include <string>

#include "binary/codec.h"
#include "types/jid.h"
#include "users/profiles.h"
#include "users/usync.h"
#include "wa/facts.h"

namespace {

void walk(const wa::binary::Node& n, int depth) {
  using namespace wa::users;
  const wa::JID user("4915550001", wa::DefaultUserServer);
  (void)parseDeviceList(user, n);
  (void)parseFBDeviceList(user, n);
  (void)parseProfilePictureAnswer(n, false, false);
  (void)parseProfilePictureAnswer(n, true, true);
  (void)parseVerifiedName(n);
  (void)parseVerifiedNameContent(n);
  (void)parseBusinessProfile(n);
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
