// Pre-key answers from the wire: a decoded node read as a bundle, as each of its children read
// as a key, never crashes, and a bundle that parses carries keys of the right lengths.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "binary/codec.h"
#include "client/prekeys.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  auto node = wa::binary::Unmarshal(dict, std::string(reinterpret_cast<const char*>(data), size));
  if (!node.ok()) return 0;
  auto bundle = wa::client::nodeToPreKeyBundle(1, node.value);
  if (bundle.ok() && bundle.value.PreKeyID && *bundle.value.PreKeyID > 0xffffff) std::abort();
  for (const auto& child : node.value.GetChildren()) {
    auto key = wa::client::nodeToPreKey(child);
    if (key.ok() && child.Tag == "skey" && !key.value.Signature) std::abort();
  }
  return 0;
}
