// JID text from the wire: parsing never crashes, and what parses prints back to the same JID
// (except a user that kept a colon before its agent, "1:2.3@s", which prints differently).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = wa::ParseJID(text);
  if (r.ok() && !r.value.Server.empty() && r.value.User.find(':') == std::string::npos) {
    auto again = wa::ParseJID(r.value.String());
    if (!again.ok() || !(again.value == r.value)) std::abort();
  }
  (void)r.value.SignalAddressUser();
  (void)r.value.IsBot();
  return 0;
}
