/*
 * Holds groups by id and answers the client's group queries from them. A query read by answerNext
 * goes through answer, which finds the group and has groupNode turn it into a stanza, or builds an
 * error instead. One mutex guards the groups and the count of answers; it is not recursive, so no
 * method may call another locking one while holding it.
 */
#include "wa/groups.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

std::string iqErrorText(int code) {
  switch (code) {
    case 400: return "bad-request";
    case 401: return "not-authorized";
    case 403: return "forbidden";
    case 404: return "item-not-found";
    case 406: return "not-acceptable";
    case 410: return "gone";
    default: return "internal-server-error";
  }
}

void GroupRegistry::put(FakeGroup g) {
  std::lock_guard lk(mu_);
  // The key is copied out first, since g is moved from in the same call that needs its id.
  std::string id = g.id;
  groups_.insert_or_assign(std::move(id), std::move(g));
}

void GroupRegistry::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  groups_.erase(id);
}

// Takes no lock itself: answer calls it with the mutex held, and it reads only the group passed
// in. Empty strings, zero times and empty JIDs leave their attribute out, so a sparse group gives
// a sparse element.
Node GroupRegistry::groupNode(const FakeGroup& g) {
  Node n{"group", {{"id", g.answerAs.empty() ? g.id : g.answerAs}}, {}};
  if (!g.subject.empty()) n.Attrs.set("subject", g.subject);
  if (g.subjectTime) n.Attrs.set("s_t", std::to_string(g.subjectTime));
  if (!g.creator.IsEmpty()) {
    n.Attrs.set("creator", g.creator);
    n.Attrs.set("s_o", g.creator);
  }
  if (g.creation) n.Attrs.set("creation", std::to_string(g.creation));
  if (!g.addressingMode.empty()) n.Attrs.set("addressing_mode", g.addressingMode);
  n.Attrs.set("size", std::to_string(g.members.size()));
  Nodes kids;
  for (const auto& m : g.members) {
    Node p{"participant", {{"jid", m.jid}}, {}};
    if (!m.type.empty()) p.Attrs.set("type", m.type);
    if (!m.phoneNumber.IsEmpty()) p.Attrs.set("phone_number", m.phoneNumber);
    if (!m.lid.IsEmpty()) p.Attrs.set("lid", m.lid);
    if (!m.displayName.empty()) p.Attrs.set("display_name", m.displayName);
    kids.push_back(std::move(p));
  }
  if (!g.descriptionID.empty()) {
    Node body{"body", {}, binary::Bytes(g.description)};
    // The description has no time of its own and carries the subject's.
    kids.push_back(Node{"description", {{"id", g.descriptionID}, {"t", std::to_string(g.subjectTime)}},
                        Nodes{std::move(body)}});
  }
  if (g.announce) kids.push_back(Node{"announcement", {}, {}});
  if (g.locked) kids.push_back(Node{"locked", {}, {}});
  if (g.incognito) kids.push_back(Node{"incognito", {}, {}});
  if (g.defaultSubGroup) kids.push_back(Node{"default_sub_group", {}, {}});
  if (g.parent) kids.push_back(Node{"parent", {}, {}});
  if (g.suspended) kids.push_back(Node{"suspended", {}, {}});
  // Presence decides here, not the value: an ephemeral of 0 still sends the element, with
  // expiration "0".
  if (g.ephemeral) kids.push_back(Node{"ephemeral", {{"expiration", std::to_string(*g.ephemeral)}}, {}});
  if (g.joinApproval)
    kids.push_back(Node{"membership_approval_mode", {},
                        Nodes{Node{"group_join", {{"state", *g.joinApproval}}, {}}}});
  if (!g.memberAddMode.empty())
    kids.push_back(Node{"member_add_mode", {}, binary::Bytes(g.memberAddMode)});
  n.Content = std::move(kids);
  return n;
}

Node GroupRegistry::answer(const binary::Node& iq) const {
  const auto* idv = iq.Attrs.find("id");
  const auto* tov = iq.Attrs.find("to");
  const std::string id = idv && idv->text() ? *idv->text() : "";
  const JID to = tov && tov->jid() ? *tov->jid() : JID();
  // Echoing the query's id and answering from the address it was sent to lets the client match the
  // reply to its request.
  Node out{"iq", {{"id", id}, {"from", to}}, {}};
  auto refuse = [&](int code) {
    out.Attrs.set("type", "error");
    out.Content = Nodes{Node{"error", {{"code", std::to_string(code)}, {"text", iqErrorText(code)}}, {}}};
    return out;
  };
  std::lock_guard lk(mu_);
  // An address on another server counts as not found, even if its user part equals a group's id.
  auto it = to.Server == GroupServer ? groups_.find(to.User) : groups_.end();
  if (it == groups_.end()) return refuse(404);
  // A set refusal wins over the group, so a registered group can still answer with 403, for
  // example.
  if (it->second.refuse) return refuse(it->second.refuse);
  out.Attrs.set("type", "result");
  out.Content = Nodes{groupNode(it->second)};
  return out;
}

std::optional<binary::Node> GroupRegistry::answerNext(ServerConn& conn, std::chrono::milliseconds limit) {
  auto q = conn.expect(stanza("iq", "w:g2"), limit);
  if (!q) return std::nullopt;
  // The mutex is taken only after this: answer locks it by itself, and waiting or sending under it
  // would block put and remove. A failed send is not counted, but an error answer that went out
  // is.
  if (conn.send(answer(*q))) return std::nullopt;
  std::lock_guard lk(mu_);
  ++answered_;
  return q;
}

size_t GroupRegistry::answered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

}  // namespace wa::fakes
