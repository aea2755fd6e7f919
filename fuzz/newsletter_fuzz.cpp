// Newsletter answers from the wire. The first byte picks the reader: a MEX answer node, a
// newsletter message list node, the JSON data of an info or list answer, or the JSON of one
// MEX notification update. None may crash, hang or recurse without bound.
#include <cstdint>
#include <string>

#include "binary/codec.h"
#include "client/mex.h"
#include "groups/newsletters.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto& log = *kvt::NoopLogger::instance();
  switch (data[0] % 4) {
    case 0: {
      auto node = wa::binary::Unmarshal(dict, rest);
      if (node.ok()) (void)wa::client::decodeMexResult(node.value);
      break;
    }
    case 1: {
      auto node = wa::binary::Unmarshal(dict, rest);
      if (node.ok()) (void)wa::groups::parseNewsletterMessages(log, node.value);
      break;
    }
    case 2:
      (void)wa::groups::decodeNewsletterMember(rest, "xwa2_newsletter");
      (void)wa::groups::decodeNewsletterList(rest, "xwa2_newsletter_subscribed");
      break;
    default:
      (void)wa::groups::decodeMexUpdate(rest, wa::Time{}, "op");
      break;
  }
  return 0;
}
