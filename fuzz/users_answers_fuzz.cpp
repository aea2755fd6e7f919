// Server answers to user queries (device lists, profile pictures, verified names, business
// profiles), decoded from the wire: every parser returns values or errors, never crashes.
#include <cstdint>
#include <string>

#include "node_input.h"
#include "types/jid.h"
#include "users/profiles.h"
#include "users/usync.h"

namespace {

void readAll(const wa::binary::Node& n) {
  using namespace wa::users;
  const wa::JID user("4915550001", wa::DefaultUserServer);
  (void)parseDeviceList(user, n);
  (void)parseFBDeviceList(user, n);
  (void)parseProfilePictureAnswer(n, false, false);
  (void)parseProfilePictureAnswer(n, true, true);
  (void)parseVerifiedName(n);
  (void)parseVerifiedNameContent(n);
  (void)parseBusinessProfile(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto node = kvt::fuzz::node(data, size, false)) kvt::fuzz::walk(*node, 4, readAll);
  return 0;
}
