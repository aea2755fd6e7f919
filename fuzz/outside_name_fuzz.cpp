// Names from outside (push names, contact cards) are any bytes: the cleaned name is valid UTF-8
// of at most 100 code points, without control, bidi or format characters or edge spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = kvt::cleanOutsideName(in);
  auto rs = kvt::runes(out);
  if (rs.size() > kvt::kOutsideNameMax) std::abort();
  if (kvt::fromRunes(rs) != out) std::abort();  // decodes and re-encodes to itself: valid UTF-8
  for (uint32_t r : rs) {
    bool bidi = (r >= 0x200E && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) ||
                r == 0x061C;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || bidi || r == 0xFEFF || r == 0x200B || r == 0x00AD) std::abort();
  }
  if (!rs.empty() && (kvt::isSpaceRune(rs.front()) || kvt::isSpaceRune(rs.back()))) std::abort();
  return 0;
}
