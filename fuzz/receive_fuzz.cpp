// Message and receipt stanzas from the wire: reading their source, a receipt and the privacy
// categories of a node never crashes, hangs or grows without bound, whatever the node holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node_input.h"
#include "receive/receipts.h"
#include "receive/source.h"
#include "users/privacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::receive::OwnJIDs own{wa::JID("1111", 0, 5, wa::DefaultUserServer),
                                        wa::JID("9999", 0, 5, wa::HiddenUserServer)};
  auto node = kvt::fuzz::node(data, size, true);
  if (!node) return 0;
  for (bool require : {true, false}) {
    auto src = wa::receive::parseMessageSource(own, *node, require);
    (void)src.value.SourceString();
  }
  auto r = wa::receive::parseReceipt(own, *node);
  if (r.ok()) {
    // A grouped receipt always has its lists; any other always its ids.
    if (r.value.participants.empty() && r.value.receipt.MessageIDs.empty()) std::abort();
  }
  (void)wa::binary::Marshal(kvt::fuzz::testDictionary(), wa::receive::buildAck(*node, 487));
  wa::PrivacySettings settings;
  (void)wa::users::parsePrivacySettings(*node, settings);
  return 0;
}
