// What a media host sends back in text: the upload answer's JSON and a Retry-After value. Any
// bytes give fields or an error value, and a wait that is never negative.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/download.h"
#include "media/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  wa::media::UploadResponse resp;
  (void)wa::media::parseUploadAnswer(in, resp);
  if (auto w = wa::media::parseRetryAfter(in, 1'700'000'000'000); w && w->count() < 0) std::abort();
  return 0;
}
