// JID text from the wire: parsing never crashes, and what parses prints back to the same JID.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/jid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = wa::ParseJID(text);
  if (r.ok() && !r.value.Server.empty()) {
    auto again = wa::ParseJID(r.value.String());
    if (!again.ok() || !(again.value == r.value)) std::abort();
  }
  (void)r.value.SignalAddressUser();
  (void)r.value.IsBot();
  return 0;
}
