// The developer HTTP mode's /api request body.
#include "app/devhttp.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = kvt::readApiBody(kvt::fuzz::text(data, size));
  if (call.ok()) {
    kvt::json args = call.value.args;
    (void)kvt::encodeJson(args);
  }
  return 0;
}
