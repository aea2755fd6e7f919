// The picture decoder (PNG, JPEG, GIF, WebP by content) and the shrinking for the model.
#include "fuzz_input.h"
#include "shop/media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = kvt::fuzz::text(data, size);
  (void)kvt::decodeImageChecked(in);
  (void)kvt::shrinkForModel(in, 16);
  return 0;
}
