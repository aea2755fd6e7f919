// The owner's protocol file: any text gives facts that keep every rule, or an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = wa::protocol::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && wa::protocol::validate(*r.value)) std::abort();
  return 0;
}
