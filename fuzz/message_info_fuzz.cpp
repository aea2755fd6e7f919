// Incoming message stanzas: reading a message's info (source, bot and meta children, media
// type) and stripping the padding of each encrypted part never crashes, hangs or grows without
// bound, whatever the node holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node_input.h"
#include "crypto/padding.h"
#include "receive/intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::receive::OwnJIDs own{wa::JID("1111", 0, 5, wa::DefaultUserServer),
                                        wa::JID("9999", 0, 5, wa::HiddenUserServer)};
  auto node = kvt::fuzz::node(data, size, true);
  if (!node) return 0;
  auto info = wa::receive::parseMessageInfo(own, nullptr, *node);
  if (info.ok() && !info.value) std::abort();
  for (const auto& child : node->GetChildren()) {
    const auto* bytes = child.Content.bytes();
    if (!bytes) continue;
    for (int v : {2, 3}) {
      auto r = wa::crypto::unpadMessage(bytes->view(), v);
      if (r.ok() && r.value.size() > bytes->size()) std::abort();
    }
  }
  return 0;
}
