// Group change notifications from the wire: any decodable node gives an event or an error,
// never a crash or a hang, and the cache edits it makes stay consistent.
#include <cstdint>
#include <string>
#include <utility>

#include "binary/codec.h"
#include "groups/changes.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  static const auto cli = [] {
    wa::client::ClientDeps deps;
    deps.facts = wa::fake::testFacts();
    return wa::client::Client::create(std::move(deps));
  }();
  auto node = wa::binary::Unmarshal(dict, std::string(reinterpret_cast<const char*>(data), size));
  if (!node.ok()) return 0;
  (void)wa::groups::parseGroupChange(node.value);
  auto r = wa::groups::parseGroupNotification(*cli, node.value);
  if (!r.err && !r.value.event) __builtin_trap();  // a parsed notification always has its event
  return 0;
}
