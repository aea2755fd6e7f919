// Group elements from the wire: the group, participant-list and link-target parsers never
// crash or hang on any decodable node, and the cache record can always be built.
#include <cstdint>
#include <string>

#include "binary/codec.h"
#include "groups/metadata.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  auto node = wa::binary::Unmarshal(dict, std::string(reinterpret_cast<const char*>(data), size));
  if (!node.ok()) return 0;
  auto& log = *kvt::NoopLogger::instance();
  auto info = wa::groups::parseGroupNode(log, node.value);
  (void)wa::groups::groupMetaCacheOf(info.value);
  (void)wa::groups::parseParticipantList(node.value);
  (void)wa::groups::parseGroupLinkTargetNode(node.value);
  for (const auto& child : node.value.GetChildren()) {
    auto ag = child.AttrGetter();
    (void)wa::groups::parseParticipant(ag, child);
    (void)wa::groups::parseGroupNode(log, child);
  }
  return 0;
}
