// The MIME sniffer over arbitrary bytes.
#include "fuzz_input.h"
#include "shop/mime_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kvt::sniffMime(kvt::fuzz::text(data, size));
  return 0;
}
