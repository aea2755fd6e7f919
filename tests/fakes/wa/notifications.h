// Builders of the server's notification and call stanzas, and of the order answer, as the
// server sends them; tests add or drop attributes to make the faulty ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"

namespace wa::fakes {

// notification (id, type, from, t) { children }; an empty type leaves "type" out.
binary::Node notification(const std::string& type, const JID& from, binary::Nodes children = {},
                          int64_t t = 1700000000, const std::string& id = "n1");

// "encrypt" from the server with the pre-key count; no value: the count child has no "value".
binary::Node preKeyCount(std::optional<int64_t> value);
// "encrypt" from a user announcing a changed identity.
binary::Node identityChange(const JID& from, int64_t t);

// One child of a "devices" notification.
struct DeviceChange {
  std::string tag;  // add, remove, update
  JID jid;
  std::string hash;
  std::optional<JID> lid = std::nullopt;
  std::string lidHash = {};
};
binary::Node deviceNotification(const JID& from, std::optional<JID> lid, const std::vector<DeviceChange>& changes);
// "fbid:devices" with one device per id text (the ids as the server would write them).
binary::Node fbidDevices(const JID& from, const std::string& dhash, const std::vector<std::string>& ids);
// The "devices" element of an account-sync notification.
binary::Node ownDevices(const std::string& dhash, const std::vector<JID>& devices);

// A "call" stanza with one child.
binary::Node call(const JID& from, const std::string& childTag, binary::Attrs childAttrs, int64_t t = 1700000000);

// An element whose content is the bytes of the text.
binary::Node text(const std::string& tag, const std::string& value);

}  // namespace wa::fakes
