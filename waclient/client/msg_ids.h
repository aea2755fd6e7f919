// Message ids and the participant-list hash that the server and the client compare to notice a
// stale device list.
#pragma once

#include <string>
#include <vector>

#include "types/jid.h"

namespace wa::client {

// "2:" and the unpadded standard Base64 of the first 6 bytes of SHA-256 over the devices'
// ADString texts, sorted byte-wise and joined without separator. The order given does not
// matter; an empty list hashes the empty text.
std::string participantListHashV2(const std::vector<JID>& devices);

}  // namespace wa::client
