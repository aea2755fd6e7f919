/*
 * Condenses a device list into a short text for comparison; a device listed twice changes the
 * result.
 */
#include "client/msg_ids.h"

#include <algorithm>

#include "crypto/mac.h"
#include "util/base64.h"

namespace wa::client {

std::string participantListHashV2(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  texts.reserve(devices.size());
  for (const auto& d : devices) texts.push_back(d.ADString());
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  std::string digest = crypto::sha256(joined);
  // Six bytes fill eight Base64 characters exactly, so the text is ten characters long.
  return "2:" + kvt::base64::encode(std::string_view(digest).substr(0, 6), kvt::base64::Form::StdRaw);
}

}  // namespace wa::client
