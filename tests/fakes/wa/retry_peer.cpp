/*
 * Turns a simulated device's failure to decrypt into the retry receipt the client would get.
 * receive() finds the device's "enc", lets the device open it and, on failure, builds the receipt
 * through receipt(). The shared state is asked_, the highest retry count per device and message
 * id, which makes repeated failures count up.
 */
#include "retry_peer.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

Node RetryPeers::receipt(const Ask& ask) {
  // An unknown device returns before asked_ is touched, so it leaves no count behind.
  PeerDevice* d = peers_.find(ask.device);
  if (!d) return Node{"receipt", {}, {}};
  int& n = asked_[{ask.device, ask.id}];
  // Without an explicit count, two asks send 1 and 2. An explicit 5 then raises the stored value
  // to 5 and the next default ask sends 6, while a later explicit 2 is sent as 2 but does not
  // lower what is stored.
  int count = ask.count > 0 ? ask.count : n + 1;
  n = std::max(n, count);
  binary::Attrs attrs{{"id", ask.id}, {"type", "retry"}, {"t", std::to_string(ask.t)}};
  if (ask.group.IsEmpty()) {
    attrs.set("from", ask.device);
    if (!ask.recipient.IsEmpty()) attrs.set("recipient", ask.recipient);
  } else {
    attrs.set("from", ask.group);
    attrs.set("participant", ask.device);
  }
  Nodes children{Node{"retry",
                      {{"count", std::to_string(count)}, {"id", ask.id}, {"t", std::to_string(ask.t)}, {"v", "1"}},
                      {}}};
  // The bundle is held in a local because the loop walks its children. The registration is sent
  // even when keys are not wanted.
  Node bundle = d->bundle();
  for (const auto& c : bundle.GetChildren()) {
    if (c.Tag == "registration") children.push_back(c);
    if (ask.withKeys && c.Tag == "keys") children.push_back(c);
  }
  return Node{"receipt", std::move(attrs), std::move(children)};
}

void RetryPeers::loseSessions(const JID& device) {
  if (PeerDevice* d = peers_.find(device)) d->forgetSessions();
}

int RetryPeers::asked(const JID& device, const std::string& id) const {
  auto it = asked_.find({device, id});
  return it == asked_.end() ? 0 : it->second;
}

RetryPeers::Outcome RetryPeers::receive(const Node& message, const JID& device, const JID& sender, bool withKeys) {
  Outcome out;
  // In a fan-out each device has its own "enc" under "participants"; without an entry for this
  // device, the one directly under the message is used.
  const Node* enc = nullptr;
  for (const auto& to : message.GetChildByTag("participants").GetChildren())
    if (const auto* j = to.Attrs.find("jid"); j && j->jid() && *j->jid() == device) enc = &to.GetChildByTag("enc");
  if (!enc) enc = &message.GetChildByTag("enc");
  PeerDevice* d = peers_.find(device);
  if (!d) {
    out.err = kvt::Error("no such simulated device");
    return out;
  }
  const auto* v = enc->Attrs.find("v");
  // The last argument is true unless "v" is "3", and a missing "v" counts as not 3. It matches the
  // unpadding that version 3 plaintext does without.
  auto plain = d->open(*enc, sender, !(v && v->toString() == "3"));
  if (!plain.err) {
    out.plaintext = std::move(plain.value);
    return out;
  }
  out.err = plain.err;
  Ask ask;
  ask.device = device;
  if (const auto* id = message.Attrs.find("id")) ask.id = id->toString();
  // Only a group address is carried over, so that receipt() puts the group in "from" and the
  // device in "participant". For a direct message the group stays empty and the device itself is
  // the sender.
  if (const auto* to = message.Attrs.find("to"); to && to->jid() && to->jid()->Server == GroupServer)
    ask.group = *to->jid();
  ask.withKeys = withKeys;
  out.retry = receipt(ask);
  return out;
}

}  // namespace wa::fakes
