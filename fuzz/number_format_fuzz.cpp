// Spreadsheet number format codes come from outside workbooks: any code and value give a text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "shop/excel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double v = 1234.5;
  if (size >= sizeof v) {
    std::memcpy(&v, data, sizeof v);
    data += sizeof v;
    size -= sizeof v;
  }
  (void)kvt::formatNumberCode(v, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
