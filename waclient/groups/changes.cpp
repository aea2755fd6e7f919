/*
 * Turns a group notification into an event, together with the LID pairs and redacted phones found
 * on the way. A notification whose sole child is "create" becomes a group creation; otherwise its
 * children are folded, one after another, into a single change event. Both paths also touch the
 * client's group cache: a creation passes its parsed info to cacheGroupInfo, while a change edits
 * an entry that is already cached. A change that fails to parse leaves the cache alone.
 */
#include "groups/changes.h"

#include <algorithm>
#include <chrono>

#include "client/errors.h"
#include "groups/metadata.h"
#include "util/format.h"

namespace wa::groups {
namespace {

// Takes out the first equal entry by moving the last one into its place.
void removeOne(std::vector<JID>& list, const JID& j) {
  // Order is not kept: taking A out of [A, B, C] leaves [C, B]. A list without j stays as it is.
  auto it = std::find(list.begin(), list.end(), j);
  if (it == list.end()) return;
  *it = std::move(list.back());
  list.pop_back();
}

void addOnce(std::vector<JID>& list, const JID& j) {
  // Skipping known entries matters because removeOne drops a single match; a second copy would
  // survive a later leave or demotion.
  if (std::find(list.begin(), list.end(), j) == list.end()) list.push_back(j);
}

bool isParticipantChange(const std::string& tag) {
  return tag == "add" || tag == "remove" || tag == "promote" || tag == "demote";
}

// The "link" and "unlink" children: the linked group element inside.
kvt::Result<GroupLinkTarget> linkTarget(const binary::Node& child, std::string_view in,
                                        std::string_view failText) {
  // A missing group element and one that cannot be parsed give different errors; in names the
  // enclosing element in the first, failText introduces the second.
  auto [group, found] = child.GetOptionalChildByTag("group");
  if (!found) return client::ElementMissingError{"group", std::string(in)}.err();
  auto t = parseGroupLinkTargetNode(group);
  if (t.err) return kvt::errorf("%s: %w", failText, t.err);
  return std::move(t.value);
}

}  // namespace

kvt::Result<GroupCreate> parseGroupCreate(client::Client& cli, const binary::Node& node,
                                          const binary::Node& create) {
  auto [group, found] = create.GetOptionalChildByTag("group");
  if (!found) return kvt::Error("group create notification didn't contain group info");
  GroupCreate out;
  auto& evt = out.event;
  binary::AttrUtility cag = create.AttrGetter();  // problems here are not reported
  evt.Reason = cag.OptionalString("reason");
  evt.CreateKey = cag.OptionalString("key");
  evt.Type = cag.OptionalString("type");
  // The details of the creation come from the create element, but who sent it stands on the
  // notification around it.
  binary::AttrUtility nag = node.AttrGetter();
  evt.Sender = nag.OptionalJID("participant");
  evt.SenderPN = nag.OptionalJID("participant_pn");
  evt.Notify = nag.OptionalString("notify");

  auto parsed = parseGroupNode(*cli.log(), group);
  if (parsed.err) return kvt::errorf("failed to parse group info in create notification: %w", parsed.err);
  // The group's own mode wins; the notification's attribute only fills a gap. This has to happen
  // before the info is copied to the event and passed to the cache.
  if (parsed.value.AddressingMode.empty()) parsed.value.AddressingMode = nag.OptionalString("addressing_mode");
  // Assigns just the GroupInfo base of the event, and by copy, because parsed.value is still
  // needed for the cache call.
  static_cast<GroupInfo&>(evt) = parsed.value;
  GroupStoreEntries entries = cacheGroupInfo(kvt::Context(), cli, parsed.value, true);
  out.lidPairs = std::move(entries.lids);
  out.redactedPhones = std::move(entries.redactedPhones);
  return out;
}

kvt::Result<GroupChange> parseGroupChange(const binary::Node& node) {
  GroupChange out;
  auto& evt = out.event;
  binary::AttrUtility ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = ag.OptionalJID("participant");
  evt.SenderPN = ag.OptionalJID("participant_pn");
  evt.Timestamp = binary::toTime(ag.UnixTime("t"));
  // Problems met by the getters above are collected in ag and checked once, before any child is
  // read.
  if (!ag.OK()) return kvt::errorf("group change doesn't contain required attributes: %w", ag.Error());

  for (const auto& child : node.GetChildren()) {
    binary::AttrUtility cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    // The four participant changes share one layout, so ids and list are read once and the tag
    // then decides which list of the event receives the people.
    if (isParticipantChange(tag)) {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
      auto [jids, pairs] = parseParticipantList(child);
      out.lidPairs = std::move(pairs);
      if (tag == "add") {
        evt.JoinReason = cag.OptionalString("reason");
        evt.Join = std::move(jids);
      } else if (tag == "remove") {
        evt.Leave = std::move(jids);
      } else if (tag == "promote") {
        evt.Promote = std::move(jids);
      } else {
        evt.Demote = std::move(jids);
      }
    } else if (tag == "locked" || tag == "unlocked") {
      // The two tags are the on and off form of one setting; the tag itself supplies the flag. The
      // announcement pair works the same way.
      evt.Locked = GroupLocked{tag == "locked"};
    } else if (tag == "delete") {
      evt.Delete = GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "subject") {
      GroupName n;
      n.Name = cag.String("subject");
      n.NameSetAt = binary::toTime(cag.UnixTime("s_t"));
      n.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      n.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(n);
    } else if (tag == "description") {
      GroupTopic t;
      t.TopicID = cag.String("id");
      // Time and setter come from the notification's attributes read above, with an empty JID when
      // no sender was given.
      t.TopicSetAt = evt.Timestamp;
      t.TopicSetBy = evt.Sender.value_or(JID());
      t.TopicDeleted = child.GetOptionalChildByTag("delete").second;
      // A removed description is marked by a "delete" child and has no body to read. Otherwise the
      // body must hold bytes, or the whole notification is refused.
      if (!t.TopicDeleted) {
        const binary::Node& body = child.GetChildByTag("body");
        const binary::Bytes* b = body.Content.bytes();
        if (!b) return kvt::errorf("group change description has unexpected body: %s", body.String());
        t.Topic = b->str();
      }
      evt.Topic = std::move(t);
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt.Announce = GroupAnnounce{tag == "announcement", cag.String("v_id")};
    } else if (tag == "invite") {
      evt.NewInviteLink = std::string(groupInviteLinkPrefix) + cag.String("code");
    } else if (tag == "ephemeral") {
      evt.Ephemeral = GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt.Ephemeral = GroupEphemeral{false, 0};
    } else if (tag == "link") {
      GroupLinkChange l;
      l.Type = cag.String("link_type");
      auto target = linkTarget(child, "group link", "failed to parse group link node in group change");
      // Returning here skips the attribute check at the end of the loop, so a missing group is
      // reported ahead of a missing link_type.
      if (target.err) return target.err;
      l.Group = std::move(target.value);
      evt.Link = std::move(l);
    } else if (tag == "unlink") {
      GroupLinkChange l;
      l.Type = cag.String("unlink_type");
      l.UnlinkReason = cag.String("unlink_reason");
      auto target = linkTarget(child, "group unlink", "failed to parse group unlink node in group change");
      if (target.err) return target.err;
      l.Group = std::move(target.value);
      evt.Unlink = std::move(l);
    } else if (tag == "membership_approval_mode") {
      binary::AttrUtility jag = child.GetChildByTag("group_join").AttrGetter();  // not reported
      // Anything but "off" counts as on, a missing state included. The separate jag keeps its
      // problems out of the check on cag below.
      evt.MembershipApprovalMode = GroupMembershipApprovalMode{jag.OptionalString("state") != "off"};
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // An unrecognised child is kept, not refused. The copy lets the event outlive the
      // notification node.
      evt.UnknownChanges.push_back(std::make_shared<const binary::Node>(child));
    }
    // One check covers the attributes read in whichever branch ran. A failure drops the whole
    // event, including changes already taken from earlier children.
    if (!cag.OK())
      return kvt::errorf("group change %s element doesn't contain required attributes: %w", tag, cag.Error());
  }
  return out;
}

void updateGroupParticipantCache(client::Client& cli, const events::GroupInfo& evt) {
  // Changes that affect neither people nor announcement mode leave before the lock is taken.
  if (evt.Join.empty() && evt.Leave.empty() && evt.Promote.empty() && evt.Demote.empty() && !evt.Announce)
    return;
  client::GroupCacheLock lock(cli.groupCache, kvt::Context());
  if (!lock.ok()) return;
  client::groupMetaCache* entry = cli.groupCache.findLocked(evt.JID);
  // A group that is not cached is not added here, since a change alone does not carry its full
  // member list. The entry is used only while lock is held.
  if (!entry) return;
  if (evt.Announce) entry->ReadOnly = evt.Announce->IsAnnounce;
  // The order decides overlaps: someone listed under both Join and Leave ends up outside, and
  // someone both promoted and demoted ends up without admin rights.
  for (const auto& j : evt.Join) addOnce(entry->Members, j);
  for (const auto& j : evt.Leave) {
    removeOne(entry->Members, j);
    // Leaving also ends the admin role; otherwise Admins would name someone who is no longer in
    // Members.
    removeOne(entry->Admins, j);
  }
  for (const auto& j : evt.Promote) addOnce(entry->Admins, j);
  for (const auto& j : evt.Demote) removeOne(entry->Admins, j);
}

kvt::Result<GroupNotification> parseGroupNotification(client::Client& cli, const binary::Node& node) {
  const auto& children = node.GetChildren();
  // "create" counts only as the sole child. Next to other children it goes to parseGroupChange,
  // which files it under UnknownChanges.
  if (children.size() == 1 && children[0].Tag == "create") {
    auto created = parseGroupCreate(cli, node, children[0]);
    if (created.err) return created.err;
    return GroupNotification{Event(std::move(created.value.event)), std::move(created.value.lidPairs),
                             std::move(created.value.redactedPhones)};
  }
  auto change = parseGroupChange(node);
  if (change.err) return change.err;
  // The cache is updated before the event is moved out in the return below, which would leave its
  // lists unusable.
  updateGroupParticipantCache(cli, change.value.event);
  return GroupNotification{Event(std::move(change.value.event)), std::move(change.value.lidPairs), {}};
}

}  // namespace wa::groups
