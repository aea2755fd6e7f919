// A backup archive's manifest and its sealed-keys document.
#include "app/backup.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = kvt::fuzz::text(data, size);
  (void)kvt::readManifest(in);
  if (auto doc = kvt::decodeJson(in); doc.ok()) {
    kvt::EncKeys keys;
    (void)kvt::decodeEncKeys(doc.value, keys);
  }
  return 0;
}
