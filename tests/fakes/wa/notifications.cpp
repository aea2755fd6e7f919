/*
 * Builds the stanzas as plain Node trees with no state and no checks, so odd values pass through
 * as given. The notification builders all go through notification(), which sets id, from and t and
 * decides whether type and content appear, so a change there reaches each of them. call() and
 * ownDevices() assemble their nodes on their own.
 */
#include "wa/notifications.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

Node notification(const std::string& type, const JID& from, Nodes children, int64_t t, const std::string& id) {
  binary::Attrs attrs{{"id", id}, {"from", from}, {"t", std::to_string(t)}};
  if (!type.empty()) attrs.set("type", type);
  binary::Value content;
  // With no children the content stays unset instead of becoming an empty node list.
  if (!children.empty()) content = std::move(children);
  return Node{"notification", std::move(attrs), std::move(content)};
}

Node preKeyCount(std::optional<int64_t> value) {
  binary::Attrs attrs;
  // A count of 0 is still written, as "0"; only nullopt drops the attribute.
  if (value) attrs.set("value", std::to_string(*value));
  return notification("encrypt", JID("", DefaultUserServer), Nodes{Node{"count", std::move(attrs), {}}});
}

Node identityChange(const JID& from, int64_t t) {
  return notification("encrypt", from, Nodes{Node{"identity", {}, {}}}, t);
}

Node deviceNotification(const JID& from, std::optional<JID> lid, const std::vector<DeviceChange>& changes) {
  Nodes children;
  for (const auto& c : changes) {
    binary::Attrs dev{{"jid", c.jid}};
    if (c.lid) dev.set("lid", *c.lid);
    // An empty hash is still written, whereas an empty lidHash drops its attribute.
    binary::Attrs attrs{{"device_hash", c.hash}};
    if (!c.lidHash.empty()) attrs.set("device_lid_hash", c.lidHash);
    children.push_back(Node{c.tag, std::move(attrs), Nodes{Node{"device", std::move(dev), {}}}});
  }
  // Time and id are the defaults here, so two of these notifications share the id "n1" unless the
  // caller changes it.
  Node n = notification("devices", from, std::move(children));
  if (lid) n.Attrs.set("lid", *lid);
  return n;
}

Node fbidDevices(const JID& from, const std::string& dhash, const std::vector<std::string>& ids) {
  Nodes devs;
  for (const auto& id : ids) devs.push_back(Node{"device", {{"id", id}}, {}});
  return notification("fbid:devices", from, Nodes{Node{"devices", {{"dhash", dhash}}, std::move(devs)}});
}

Node ownDevices(const std::string& dhash, const std::vector<JID>& devices) {
  Nodes devs;
  for (const auto& d : devices) devs.push_back(Node{"device", {{"jid", d}}, {}});
  return Node{"devices", {{"dhash", dhash}}, std::move(devs)};
}

Node call(const JID& from, const std::string& childTag, binary::Attrs childAttrs, int64_t t) {
  return Node{"call",
              {{"id", "c1"}, {"from", from}, {"t", std::to_string(t)}},
              Nodes{Node{childTag, std::move(childAttrs), {}}}};
}

Node text(const std::string& tag, const std::string& value) { return Node{tag, {}, binary::Bytes(value)}; }

}  // namespace wa::fakes
