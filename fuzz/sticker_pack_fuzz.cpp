// Answers of the sticker-pack endpoint: any text gives a pack or an error value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = wa::media::parseStickerPackAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
