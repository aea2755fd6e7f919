// History-sync blobs from the own phone: inflating and decoding one never crashes, hangs or
// grows past its cap, whatever the bytes hold.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receive/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 1 << 20;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto raw = wa::receive::inflateHistorySync(in, kCap);
  if (raw.ok() && raw.value.size() > kCap) std::abort();
  (void)wa::receive::decodeHistorySyncBlob(in, kCap);
  return 0;
}
