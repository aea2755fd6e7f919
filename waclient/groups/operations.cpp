/*
 * Each operation builds one request element, sends it and reads the answer, mostly through the
 * same few helpers: query sends it, answerChild picks the expected child out of the answer, and
 * mapIQError turns selected server errors into ones a caller can act on. Requests about a known
 * group are mostly addressed to that group, while creating, leaving, listing and link lookups go
 * to the group root. Participants to be added need store and token lookups before sending, and a
 * failure there ends the operation with nothing sent. Mappings learned from an answer are stored
 * afterwards, and a failure at that point is only logged.
 */
#include "groups/operations.h"

#include <chrono>

#include "client/errors.h"
#include "client/msg_id_gen.h"
#include "groups/metadata.h"
#include "users/tc_tokens.h"
#include "util/format.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;

// Maps the listed IQ errors to their human errors; any other error is returned unchanged.
struct Mapping {
  // Both pointers are dereferenced without a null check, so each entry must name two existing
  // error objects.
  const client::IQError* iq;
  const kvt::Sentinel* human;
};
kvt::Error mapIQError(const kvt::Error& err, std::initializer_list<Mapping> map) {
  // The first matching entry wins, so the order of the list matters if one error could match two
  // entries. The original error is handed to wrappedIQError along with the human one.
  for (const auto& m : map)
    if (client::matches(err, *m.iq)) return client::wrappedIQError(*m.human, err);
  return err;
}

// The type is "get" for reads and "set" for changes. The content is moved into the request, so a
// caller's named node is spent after the call.
kvt::Result<NodePtr> query(const kvt::Context& ctx, client::Client& cli, std::string_view type, const JID& to,
                           Node content) {
  return sendGroupIQ(ctx, cli, type, to, std::move(content));
}

// The last argument only serves the error text: it says which answer lacked the child, so give
// each caller its own wording.
kvt::Result<const Node*> answerChild(const NodePtr& answer, std::string_view tag, std::string_view in) {
  auto [child, found] = answer->GetOptionalChildByTag(tag);
  if (!found) return client::ElementMissingError{std::string(tag), std::string(in)}.err();
  return &child;
}

// One "participant" element. With tokens: the phone number of a LID participant when the store
// knows it, and the contact's privacy token as the "privacy" child.
kvt::Result<Node> participantNode(const kvt::Context& ctx, client::Client& cli, const JID& jid, bool tokens,
                                  const char* pnFailText) {
  Node p{"participant", {{"jid", jid}}, {}};
  // Without tokens the bare element is enough, and neither the store nor the token code is
  // touched.
  if (!tokens) return p;
  // Only an address on the hidden user server is a LID that needs a phone number beside it; other
  // addresses go straight to the token step.
  if (jid.Server == HiddenUserServer) {
    const auto& device = cli.store();
    auto lids = device ? device->LIDs() : nullptr;
    // Having no device or no LID store is not an error here: the participant is then sent without
    // a phone number.
    if (lids) {
      auto pn = lids->GetPNForLID(store::Ctx(ctx.token()), jid);
      // A failed lookup stops the whole request, while an unknown number comes back empty and
      // merely leaves the attribute out. The caller's format text must take the address first and
      // the error second.
      if (pn.err) return kvt::errorf(pnFailText, jid.String(), pn.err);
      if (!pn.value.IsEmpty()) p.Attrs.set("phone_number", pn.value);
    }
  }
  // This runs for LID and phone number participants alike. An error ends the operation, but a
  // result without a token is accepted and leaves the element without content.
  auto token = users::ensureTCToken(ctx, cli, jid);
  if (token.err) return kvt::errorf("failed to get privacy token for participant %s: %v", jid.String(), token.err);
  if (token.value) p.Content = Nodes{Node{"privacy", {}, binary::Bytes(*token.value)}};
  return p;
}

// Nothing is returned, because by now the server has answered and the caller's result must not be
// lost over a local store failure. The warning text must have exactly one placeholder, for the
// error.
void storeLIDs(const kvt::Context& ctx, client::Client& cli, const std::vector<store::LIDMapping>& pairs,
               const char* warnText) {
  // Returning before the store is looked up means a missing store causes no warning when there is
  // nothing to write.
  if (pairs.empty()) return;
  const auto& device = cli.store();
  auto lids = device ? device->LIDs() : nullptr;
  // A missing device or LID store is treated as a failed write, so both cases end in the same
  // warning.
  kvt::Error err = lids ? lids->PutManyLIDMappings(store::Ctx(ctx.token()), pairs) : kvt::Error(store::ErrDeletedDevice);
  if (err) cli.log()->warnf(warnText, err);
}

// Works as storeLIDs does, for redacted phone numbers and the contact store: an empty list is
// skipped and failures are only logged.
void storeRedacted(const kvt::Context& ctx, client::Client& cli,
                   const std::vector<store::RedactedPhoneEntry>& entries, const char* warnText) {
  if (entries.empty()) return;
  const auto& device = cli.store();
  auto contacts = device ? device->Contacts() : nullptr;
  kvt::Error err = contacts ? contacts->PutManyRedactedPhones(store::Ctx(ctx.token()), entries)
                            : kvt::Error(store::ErrDeletedDevice);
  if (err) cli.log()->warnf(warnText, err);
}

// The "group" child of an answer, parsed; not cached.
kvt::Result<GroupInfo> parseAnswerGroup(client::Client& cli, const NodePtr& answer, std::string_view in) {
  auto group = answerChild(answer, "group", in);
  if (group.err) return group.err;
  // The parser's result is passed on whole, with its error if there is one.
  return parseGroupNode(*cli.log(), *group.value);
}

// Lets the link operations accept either form: a full link loses its prefix and query part, and a
// bare code passes through unchanged.
std::string inviteCode(std::string_view linkOrCode) {
  return stripURLPrefix(linkOrCode, {groupInviteLinkPrefix});
}

}  // namespace

std::string stripURLPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    // An empty prefix would match every text and hide the prefixes after it, so it is skipped.
    if (prefix.empty() || text.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = text.substr(prefix.size());
    size_t q = rest.find('?');
    // With the prefix "p/", the text "p/AbC?m=1" gives "AbC", since the "?" is at 3. The text
    // "p/?m=1" gives "?m=1", since a "?" at 0 is left alone rather than yielding an empty result.
    if (q != std::string_view::npos && q > 0) rest = rest.substr(0, q);
    return std::string(rest);
  }
  return std::string(text);
}

kvt::Result<GroupInfo> CreateGroup(const kvt::Context& ctx, client::Client& cli, const ReqCreateGroup& req) {
  Nodes children;
  children.reserve(req.Participants.size() + 5);
  for (const auto& jid : req.Participants) {
    // Everyone listed is being added, so tokens are always requested. The lookups run one after
    // another before the group exists, and the first failure returns without creating it.
    auto p = participantNode(ctx, cli, jid, true, "failed to get phone number for participant %s: %v");
    if (p.err) return p.err;
    children.push_back(std::move(p.value));
  }
  children.push_back(Node{"member_add_mode", {},
                          req.MemberAddMode.empty() ? std::string(GroupMemberAddModeAllMember) : req.MemberAddMode});
  // The two roles exclude each other, and being a community is tested first. An empty default
  // approval mode becomes "request_required".
  if (req.Parent.IsParent) {
    const std::string& mode = req.Parent.DefaultMembershipApprovalMode;
    children.push_back(Node{"parent", {{"default_membership_approval_mode", mode.empty() ? "request_required" : mode}}, {}});
  } else if (!req.LinkedParent.LinkedParentJID.IsEmpty()) {
    children.push_back(Node{"linked_parent", {{"jid", req.LinkedParent.LinkedParentJID}}, {}});
  }
  if (req.Locked.IsLocked) children.push_back(Node{"locked", {}, {}});
  if (req.Announce.IsAnnounce) children.push_back(Node{"announcement", {}, {}});
  // The element is sent in both cases, so "off" is stated and not left to a default. A timer of
  // 86400 gives expiration 86400 with trigger 1; without a timer the expiration is 0 and there is
  // no trigger.
  if (req.Ephemeral.IsEphemeral)
    children.push_back(Node{"ephemeral", {{"expiration", req.Ephemeral.DisappearingTimer}, {"trigger", "1"}}, {}});
  else
    children.push_back(Node{"ephemeral", {{"expiration", 0}}, {}});
  // Also sent in both states, with "off" spelled out when no approval is required.
  children.push_back(Node{"membership_approval_mode", {},
                          Nodes{Node{"group_join", {{"state", req.MembershipApprovalMode.IsJoinApprovalRequired ? "on" : "off"}}, {}}}});
  Node create{"create", {}, std::move(children)};
  // An empty name leaves the subject attribute out entirely.
  if (!req.Name.empty()) create.Attrs.set("subject", req.Name);
  auto answer = query(ctx, cli, "set", GroupRootJID(), std::move(create));
  if (answer.err) return answer.err;
  return parseAnswerGroup(cli, answer.value, "response to create group query");
}

kvt::Error LeaveGroup(const kvt::Context& ctx, client::Client& cli, const JID& group) {
  // The request goes to the group root, so the group to leave is named by the inner element. Only
  // the error matters to the caller; the answer's content is dropped.
  return query(ctx, cli, "set", GroupRootJID(), Node{"leave", {}, Nodes{Node{"group", {{"id", group}}, {}}}}).err;
}

kvt::Error LinkGroup(const kvt::Context& ctx, client::Client& cli, const JID& parent, const JID& child) {
  // The link type sits on a middle element: "links" holds "link", which holds the child group. The
  // parent is given only by the address of the request.
  Node links{"links", {},
             Nodes{Node{"link", {{"link_type", std::string(GroupLinkChangeTypeSub)}},
                        Nodes{Node{"group", {{"jid", child}}, {}}}}}};
  return query(ctx, cli, "set", parent, std::move(links)).err;
}

kvt::Error UnlinkGroup(const kvt::Context& ctx, client::Client& cli, const JID& parent, const JID& child) {
  // Flatter than the request in LinkGroup: the type is an attribute of the outer element, and the
  // child group lies directly inside it.
  Node unlink{"unlink", {{"unlink_type", std::string(GroupLinkChangeTypeSub)}}, Nodes{Node{"group", {{"jid", child}}, {}}}};
  return query(ctx, cli, "set", parent, std::move(unlink)).err;
}

kvt::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const kvt::Context& ctx, client::Client& cli,
                                                                    const JID& group,
                                                                    const std::vector<JID>& participants,
                                                                    const ParticipantChange& change) {
  // Phone numbers and privacy tokens are gathered only for "add". Any other change sends bare
  // addresses and so needs no lookups.
  const bool add = change == ParticipantChangeAdd;
  Nodes children;
  children.reserve(participants.size());
  for (const auto& jid : participants) {
    auto p = participantNode(ctx, cli, jid, add, "failed to get phone number for LID %s: %v");
    // One failed lookup ends the call before the query, so no participant is changed.
    if (p.err) return p.err;
    children.push_back(std::move(p.value));
  }
  auto answer = query(ctx, cli, "set", group, Node{change, {}, std::move(children)});
  if (answer.err) return answer.err;
  // The answer repeats the change as a tag, so the same string builds the request and finds the
  // result: "promote" is sent and a "promote" child is expected back.
  auto changed = answerChild(answer.value, change, "response to group participants update");
  if (changed.err) return changed.err;
  std::vector<GroupParticipant> out;
  for (const auto& child : changed.value->GetChildren()) {
    if (child.Tag != "participant") continue;
    binary::AttrUtility ag = child.AttrGetter();  // its errors are not reported
    out.push_back(parseParticipant(ag, child));
  }
  return out;
}

kvt::Result<std::vector<GroupParticipantRequest>> GetGroupRequestParticipants(const kvt::Context& ctx,
                                                                              client::Client& cli,
                                                                              const JID& group) {
  auto answer = query(ctx, cli, "get", group, Node{"membership_approval_requests", {}, {}});
  if (answer.err) return answer.err;
  auto list = answerChild(answer.value, "membership_approval_requests", "response to group request participants query");
  if (list.err) return list.err;
  std::vector<GroupParticipantRequest> out;
  for (const auto& child : list.value->GetChildren()) {
    if (child.Tag != "membership_approval_request") continue;
    // Attribute errors are not checked, so a request with a missing address or time still gets an
    // entry in the list.
    binary::AttrUtility ag = child.AttrGetter();
    GroupParticipantRequest r;
    r.JID = ag.OptionalJIDOrEmpty("jid");
    r.RequestedAt = binary::toTime(ag.OptionalUnixTime("request_time"));
    out.push_back(std::move(r));
  }
  return out;
}

kvt::Result<std::vector<GroupParticipant>> UpdateGroupRequestParticipants(
    const kvt::Context& ctx, client::Client& cli, const JID& group, const std::vector<JID>& participants,
    const ParticipantRequestChange& action) {
  Nodes items;
  items.reserve(participants.size());
  // Bare addresses suffice for approving as well as rejecting; unlike an "add", no phone number or
  // token is attached.
  for (const auto& jid : participants) items.push_back(Node{"participant", {{"jid", jid}}, {}});
  auto answer = query(ctx, cli, "set", group,
                      Node{"membership_requests_action", {}, Nodes{Node{action, {}, std::move(items)}}});
  if (answer.err) return answer.err;
  constexpr std::string_view in = "response to group request participants update";
  // The answer is nested like the request, so it is unwrapped in two steps: first the outer action
  // element, then the child tagged "approve" or "reject", which holds the participants.
  auto outer = answerChild(answer.value, "membership_requests_action", in);
  if (outer.err) return outer.err;
  // Looked up directly because answerChild works on a whole answer, and this search starts from an
  // element inside it. A missing child gives the same kind of error.
  auto [inner, found] = outer.value->GetOptionalChildByTag(action);
  if (!found) return client::ElementMissingError{action, std::string(in)}.err();
  std::vector<GroupParticipant> out;
  for (const auto& child : inner.GetChildren()) {
    if (child.Tag != "participant") continue;
    binary::AttrUtility ag = child.AttrGetter();
    out.push_back(parseParticipant(ag, child));
  }
  return out;
}

kvt::Error SetGroupName(const kvt::Context& ctx, client::Client& cli, const JID& group, const std::string& name) {
  // Here the name is the element's content, whereas CreateGroup sends it as an attribute of the
  // "create" element.
  return query(ctx, cli, "set", group, Node{"subject", {}, binary::Bytes(name)}).err;
}

kvt::Error SetGroupTopic(const kvt::Context& ctx, client::Client& cli, const JID& group,
                         const std::string& previousID, const std::string& newID, const std::string& topic) {
  std::string prev = previousID;
  // A caller that already knows the current description id can pass it and avoid this lookup. If
  // the lookup fails, the description is left as it was, because nothing has been sent yet.
  if (prev.empty()) {
    auto old = getGroupInfo(ctx, cli, group, true);
    if (old.err) return kvt::errorf("failed to get old group info to update topic: %v", old.err);
    prev = old.value.TopicID;
  }
  Node desc{"description", {{"id", newID.empty() ? client::GenerateMessageID(&cli) : newID}}, {}};
  // The id can still be empty after the lookup, and then the attribute is left out instead of
  // being sent empty.
  if (!prev.empty()) desc.Attrs.set("prev", prev);
  // A text travels in a "body" child. An empty topic is instead sent as delete="true" with no
  // body, under the same new and previous ids.
  if (!topic.empty()) {
    desc.Content = Nodes{Node{"body", {}, binary::Bytes(topic)}};
  } else {
    desc.Attrs.set("delete", "true");
    desc.Content = Nodes{};
  }
  return query(ctx, cli, "set", group, std::move(desc)).err;
}

kvt::Error SetGroupDescription(const kvt::Context& ctx, client::Client& cli, const JID& group,
                               const std::string& description) {
  // Two empty ids make SetGroupTopic look up the current description id and generate a new one on
  // each call.
  return SetGroupTopic(ctx, cli, group, "", "", description);
}

kvt::Error SetGroupLocked(const kvt::Context& ctx, client::Client& cli, const JID& group, bool locked) {
  // The two states are separate tags and not one tag with a value; SetGroupAnnounce follows the
  // same pattern.
  return query(ctx, cli, "set", group, Node{locked ? "locked" : "unlocked", {}, {}}).err;
}

kvt::Error SetGroupAnnounce(const kvt::Context& ctx, client::Client& cli, const JID& group, bool announce) {
  return query(ctx, cli, "set", group, Node{announce ? "announcement" : "not_announcement", {}, {}}).err;
}

kvt::Error SetGroupJoinApprovalMode(const kvt::Context& ctx, client::Client& cli, const JID& group, bool on) {
  // The same element that CreateGroup includes, here sent alone to an existing group.
  Node mode{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", on ? "on" : "off"}}, {}}}};
  return query(ctx, cli, "set", group, std::move(mode)).err;
}

kvt::Error SetGroupMemberAddMode(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                 const GroupMemberAddMode& mode) {
  // Checked before sending, so a wrong mode costs no request. An empty mode is refused here,
  // although CreateGroup replaces it with a default.
  if (mode != GroupMemberAddModeAdmin && mode != GroupMemberAddModeAllMember)
    return kvt::Error("invalid mode, must be 'admin_add' or 'all_member_add'");
  return query(ctx, cli, "set", group, Node{"member_add_mode", {}, binary::Bytes(mode)}).err;
}

kvt::Result<std::string> SetGroupPhoto(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                       const std::optional<std::string>& image) {
  client::InfoQuery q;
  q.Namespace = "w:profile:picture";
  q.Type = "set";
  // The request is addressed to the server, and the group whose picture changes goes into the
  // separate target field.
  q.To = ServerRootJID();
  q.Target = group;
  // No image means a query without content, which is how the picture is removed. An image that is
  // present but empty still sends a "picture" element.
  if (image) q.Content = Nodes{Node{"picture", {{"type", "image"}}, binary::Bytes(*image)}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return mapIQError(answer.err, {{&client::ErrIQNotAcceptable, &ErrDataIsNotValidImage}});
  // After a removal there is no new id to read, so the answer is not examined and a fixed word is
  // returned.
  if (!image) return std::string("remove");
  auto [picture, found] = answer.value->GetOptionalChildByTag("picture");
  const binary::Value* id = found ? picture.Attrs.find("id") : nullptr;
  // A missing picture element, a missing id and an id that is not text all end in this one error,
  // even though the server accepted the change.
  if (!id || !id->text()) return kvt::Error("didn't find picture ID in response");
  return *id->text();
}

kvt::Result<std::string> GetGroupInviteLink(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                            bool reset) {
  // The same empty element serves both uses: "get" reads the current code, and "set" asks for a
  // new one.
  auto answer = query(ctx, cli, reset ? "set" : "get", group, Node{"invite", {}, {}});
  if (answer.err)
    return mapIQError(answer.err, {{&client::ErrIQNotAuthorized, &ErrNoInviteLinkPermission},
                                   {&client::ErrIQForbidden, &ErrNotParticipatingInGroup},
                                   {&client::ErrIQItemNotFound, &ErrGroupDoesNotExist}});
  const binary::Value* code = answer.value->GetChildByTag("invite").Attrs.find("code");
  if (!code || !code->text()) return kvt::Error("didn't find invite code in response");
  // The result is a full link, which GetGroupInfoFromLink and JoinGroupWithLink accept as it is
  // because inviteCode strips this same prefix.
  return std::string(groupInviteLinkPrefix) + *code->text();
}

kvt::Result<GroupInfo> GetGroupInfoFromInvite(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                              const JID& inviter, const std::string& code, int64_t expiration) {
  // A personal invite is described by its code, expiration and inviter together, and the request
  // goes to the group itself. JoinGroupWithInvite sends the same three values, so keep them as
  // received for a later join.
  Node q{"query", {},
         Nodes{Node{"add_request", {{"code", code}, {"expiration", expiration}, {"admin", inviter}}, {}}}};
  auto answer = query(ctx, cli, "get", group, std::move(q));
  if (answer.err) return answer.err;
  return parseAnswerGroup(cli, answer.value, "response to invite group info query");
}

kvt::Error JoinGroupWithInvite(const kvt::Context& ctx, client::Client& cli, const JID& group,
                               const JID& inviter, const std::string& code, int64_t expiration) {
  Node accept{"accept", {{"code", code}, {"expiration", expiration}, {"admin", inviter}}, {}};
  // Only success or failure is reported, unlike JoinGroupWithLink, because the caller already
  // knows the group's address.
  return query(ctx, cli, "set", group, std::move(accept)).err;
}

kvt::Result<GroupInfo> GetGroupInfoFromLink(const kvt::Context& ctx, client::Client& cli, const std::string& code) {
  // A link does not tell the caller which group it belongs to, so the request goes to the group
  // root. As a "get" it only looks the group up; JoinGroupWithLink sends the same element as a
  // "set" to join.
  auto answer = query(ctx, cli, "get", GroupRootJID(), Node{"invite", {{"code", inviteCode(code)}}, {}});
  if (answer.err)
    return mapIQError(answer.err, {{&client::ErrIQNotAcceptable, &ErrInviteLinkNotValid},
                                   {&client::ErrIQGone, &ErrInviteLinkHasBeenRevoked}});
  return parseAnswerGroup(cli, answer.value, "response to group link info query");
}

kvt::Result<JID> JoinGroupWithLink(const kvt::Context& ctx, client::Client& cli, const std::string& code) {
  auto answer = query(ctx, cli, "set", GroupRootJID(), Node{"invite", {{"code", inviteCode(code)}}, {}});
  if (answer.err)
    return mapIQError(answer.err, {{&client::ErrIQNotAcceptable, &ErrInviteLinkNotValid},
                                   {&client::ErrIQGone, &ErrInviteLinkHasBeenRevoked}});
  // Tested before the "group" child, since a join awaiting approval is also a success and would
  // otherwise fail as a missing element. Both paths return just an address, so the result alone
  // does not tell the caller whether the join is complete.
  if (auto [pending, found] = answer.value->GetOptionalChildByTag("membership_approval_request"); found)
    return pending.AttrGetter().OptionalJIDOrEmpty("jid");
  auto group = answerChild(answer.value, "group", "response to group link join query");
  if (group.err) return group.err;
  return group.value->AttrGetter().OptionalJIDOrEmpty("jid");
}

kvt::Result<std::vector<GroupInfo>> GetJoinedGroups(const kvt::Context& ctx, client::Client& cli) {
  Node participating{"participating", {}, Nodes{Node{"participants", {}, {}}, Node{"description", {}, {}}}};
  auto answer = query(ctx, cli, "get", GroupRootJID(), std::move(participating));
  if (answer.err) return answer.err;
  auto groups = answerChild(answer.value, "groups", "response to group list query");
  if (groups.err) return groups.err;
  std::vector<GroupInfo> out;
  // Entries from all groups are collected here, so each store is written at most once after the
  // loop and not once per group.
  std::vector<store::LIDMapping> lids;
  std::vector<store::RedactedPhoneEntry> redacted;
  for (const auto& child : groups.value->GetChildren()) {
    if (child.Tag != "group") {
      cli.log()->debugf("Unexpected child in group list response: %s", child.LogString());
      continue;
    }
    auto parsed = parseGroupNode(*cli.log(), child);
    // One group that fails to parse does not spoil the list: the error is logged, and whatever was
    // parsed is still cached and returned.
    if (parsed.err) cli.log()->warnf("Error parsing group %s: %v", parsed.value.JID.String(), parsed.err);
    // This must come before the group is moved into the result, as it reads the parsed value.
    GroupStoreEntries entries = cacheGroupInfo(ctx, cli, parsed.value, true);
    lids.insert(lids.end(), entries.lids.begin(), entries.lids.end());
    redacted.insert(redacted.end(), entries.redactedPhones.begin(), entries.redactedPhones.end());
    out.push_back(std::move(parsed.value));
  }
  storeLIDs(ctx, cli, lids, "Failed to store LID mappings from joined groups: %v");
  storeRedacted(ctx, cli, redacted, "Failed to store redacted phones from joined groups: %v");
  return out;
}

kvt::Result<std::vector<GroupLinkTarget>> GetSubGroups(const kvt::Context& ctx, client::Client& cli,
                                                       const JID& community) {
  auto answer = query(ctx, cli, "get", community, Node{"sub_groups", {}, {}});
  if (answer.err) return answer.err;
  auto list = answerChild(answer.value, "sub_groups", "response to subgroups query");
  if (list.err) return list.err;
  std::vector<GroupLinkTarget> out;
  for (const auto& child : list.value->GetChildren()) {
    if (child.Tag != "group") continue;
    auto t = parseGroupLinkTargetNode(child);
    // Parsing stops at the first bad entry, and the targets read so far are returned together with
    // the error. A caller must therefore check the error even when the list has entries.
    // GetJoinedGroups, in contrast, logs and carries on.
    if (t.err) return {std::move(out), kvt::errorf("failed to parse group in subgroups list: %w", t.err)};
    out.push_back(std::move(t.value));
  }
  return out;
}

kvt::Result<std::vector<JID>> GetLinkedGroupsParticipants(const kvt::Context& ctx, client::Client& cli,
                                                          const JID& community) {
  auto answer = query(ctx, cli, "get", community, Node{"linked_groups_participants", {}, {}});
  if (answer.err) return answer.err;
  auto list = answerChild(answer.value, "linked_groups_participants", "response to community participants query");
  if (list.err) return list.err;
  // One pass yields both the addresses to return and the LID pairs to store; the pairs do not
  // reach the caller.
  auto [jids, pairs] = parseParticipantList(*list.value);
  storeLIDs(ctx, cli, pairs, "Failed to store LID mappings for community participants: %v");
  // The move is written out because a name from a structured binding is not moved automatically on
  // return, and the list would be copied.
  return std::move(jids);
}

}  // namespace wa::groups
