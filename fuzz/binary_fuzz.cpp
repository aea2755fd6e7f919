// Frame payloads from the wire: unpacking and decoding never crash, hang or grow without bound,
// and every node that decodes can be rendered and encoded again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binary/codec.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  auto enc = wa::binary::Unpack(std::string(reinterpret_cast<const char*>(data), size));
  if (!enc.ok()) return 0;
  auto node = wa::binary::Unmarshal(dict, std::move(enc.value));
  if (!node.ok()) return 0;
  (void)node.value.String();
  (void)node.value.LogString();
  if (!wa::binary::Marshal(dict, node.value).ok()) std::abort();
  return 0;
}
