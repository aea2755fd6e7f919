// Node helpers the pairing files share.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "binary/node.h"
#include "types/jid.h"

namespace wa::pair {

// The server's JID, the peer of every pairing query.
inline JID serverJID() { return JID("", DefaultUserServer); }

// A node whose content is the given bytes.
inline binary::Node bytesNode(std::string tag, std::string_view data) {
  return binary::Node{std::move(tag), {}, binary::Bytes(std::string(data))};
}

}  // namespace wa::pair
