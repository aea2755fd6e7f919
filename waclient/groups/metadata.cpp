/*
 * Asks the server for a group's metadata, parses the answer into a GroupInfo and keeps the
 * client's group cache filled from it. A lookup starts in getCachedGroupData, which takes the
 * cache lock and on a miss calls getGroupInfo with the lock still held; that sends the query,
 * parses it with parseGroupNode and passes the result to cacheGroupInfo. The lockCache flag
 * travels down this path so that the lock is not taken a second time. LID pairs and redacted
 * phones are gathered while caching and stored afterwards, where a failure is logged and the
 * lookup still succeeds.
 */
#include "groups/metadata.h"

#include <chrono>
#include <limits>

#include "util/format.h"

namespace wa::groups {
namespace {

// An integer attribute that must fit an int; a larger one is recorded as an error, not cut.
int intAttr(binary::AttrUtility& ag, std::string_view key) {
  int64_t v = ag.OptionalInt(key);
  // The range is checked while the value is still 64 bits wide. With a 32-bit int, 3000000000
  // would turn into -1294967296 in the cast; here it gives 0 and an error.
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    // Pushing into the accessor's own list lets the caller go on parsing and find the error later
    // through ag.Error().
    ag.Errors.push_back(kvt::errorf("failed to parse int in attribute '%s': %w", key,
                                    kvt::Error(binary::ErrRange)));
    return 0;
  }
  return static_cast<int>(v);
}

}  // namespace

kvt::Result<NodePtr> sendGroupIQ(const kvt::Context& ctx, client::Client& cli, std::string_view type,
                                 const JID& to, binary::Node content) {
  client::InfoQuery q;
  q.Namespace = "w:g2";
  q.Type = std::string(type);
  q.To = to;
  q.Content = binary::Nodes{std::move(content)};
  return cli.sendIQ(ctx, std::move(q));
}

// The accessor belongs to the caller, so attribute errors land in its list; parseGroupNode logs
// them and still keeps the participant.
GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node) {
  GroupParticipant p;
  const std::string type = ag.OptionalString("type");
  // A superadmin sets both flags, so a check for admin rights can look at IsAdmin alone.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = ag.JID("jid");
  p.DisplayName = ag.OptionalString("display_name");
  // The jid comes in either form, and its server part tells which one. It is copied to the
  // matching field, and the counterpart is read from the attribute for the other form. With any
  // other server both fields stay empty, and cacheGroupInfo gets no LID pair from this
  // participant.
  if (p.JID.Server == HiddenUserServer) {
    p.LID = p.JID;
    p.PhoneNumber = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == DefaultUserServer) {
    p.PhoneNumber = p.JID;
    p.LID = ag.OptionalJIDOrEmpty("lid");
  }
  p.Error = intAttr(ag, "error");
  // An add_request is read only next to a nonzero error; without one the child is ignored.
  if (p.Error != 0) {
    auto [req, found] = node.GetOptionalChildByTag("add_request");
    if (found) {
      binary::AttrUtility rag = req.AttrGetter();  // its errors are not reported
      GroupParticipantAddRequest ar;
      ar.Code = rag.String("code");
      ar.Expiration = binary::toTime(rag.UnixTime("expiration"));
      p.AddRequest = std::move(ar);
    }
  }
  return p;
}

kvt::Result<GroupInfo> parseGroupNode(kvt::Logger& log, const binary::Node& group) {
  GroupInfo g;
  binary::AttrUtility ag = group.AttrGetter();
  // The id attribute supplies just the user part. getGroupInfo compares the JID built here with
  // the one it asked for.
  g.JID = JID(ag.String("id"), GroupServer);
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = binary::toTime(ag.OptionalUnixTime("s_t"));
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = binary::toTime(ag.OptionalUnixTime("creation"));
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = intAttr(ag, "size");
  g.AddressingMode = ag.OptionalString("addressing_mode");

  for (const auto& child : group.GetChildren()) {
    // Every child gets an accessor of its own, so its errors stay apart from those in ag, which
    // are the ones returned to the caller.
    binary::AttrUtility cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      g.Participants.push_back(parseParticipant(cag, child));
    } else if (tag == "description") {
      // The topic fields are filled together or not at all: a description without a body leaves
      // even its id unread.
      auto [body, found] = child.GetOptionalChildByTag("body");
      if (found) {
        g.Topic = bytesText(body);
        g.TopicID = cag.String("id");
        g.TopicSetBy = cag.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = cag.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = binary::toTime(cag.UnixTime("t"));
      }
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "locked") {
      g.IsLocked = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      g.DisappearingTimer = static_cast<uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = bytesText(child);
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "membership_approval_mode") {
      const binary::Node& join = child.GetChildByTag("group_join");
      binary::AttrUtility jag = join.AttrGetter();
      // Only the exact text "off" switches approval off; any other state counts as approval
      // required.
      g.IsJoinApprovalRequired = jag.OptionalString("state") != "off";
      // The nested accessor's errors are moved to the child's, so that the single check at the end
      // of the loop logs them too.
      for (auto& e : jag.Errors) cag.Errors.push_back(std::move(e));
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else {
      log.debugf("Unknown element in group node %s: %s", g.JID.String(), child.LogString());
    }
    if (!cag.OK()) log.warnf("Possibly failed to parse %s element in group node: %+v", tag, cag.Error());
  }
  return {std::move(g), ag.Error()};
}

// The two lists are not parallel. Three participants of which one names its other address give
// three JIDs and one pair, so an index into one list means nothing in the other. Attributes are
// looked up directly instead of through an accessor, so a participant without a usable jid is
// skipped and no error is recorded.
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node) {
  std::pair<std::vector<JID>, std::vector<store::LIDMapping>> out;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    const binary::Value* v = child.Attrs.find("jid");
    const JID* jid = v ? v->jid() : nullptr;
    if (!jid) continue;
    out.first.push_back(*jid);
    // Yields null for an absent attribute, one that is not a JID and an empty JID alike, so no
    // half-filled pair is added.
    auto other = [&](std::string_view key) -> const JID* {
      const binary::Value* a = child.Attrs.find(key);
      const JID* j = a ? a->jid() : nullptr;
      return j && !j->IsEmpty() ? j : nullptr;
    };
    if (jid->Server == HiddenUserServer) {
      // A pair is written LID first, whichever form the participant's own jid has.
      if (const JID* pn = other("phone_number")) out.second.push_back({*jid, *pn});
    } else if (jid->Server == DefaultUserServer) {
      if (const JID* lid = other("lid")) out.second.push_back({*lid, *jid});
    }
  }
  return out;
}

kvt::Result<GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node) {
  GroupLinkTarget t;
  binary::AttrUtility ag = node.AttrGetter();
  t.JID = ag.OptionalJIDOrEmpty("jid");
  // The id is read just as a fallback, so a node that has a jid is not asked for an id as well.
  if (t.JID.IsEmpty()) t.JID = JID(ag.String("id"), GroupServer);
  t.Name = ag.OptionalString("subject");
  t.NameSetAt = binary::toTime(ag.OptionalUnixTime("s_t"));
  t.IsDefaultSubGroup = node.GetOptionalChildByTag("default_sub_group").second;
  return {std::move(t), ag.Error()};
}

client::groupMetaCache groupMetaCacheOf(const GroupInfo& info) {
  client::groupMetaCache c;
  c.AddressingMode = info.AddressingMode;
  c.CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  c.ReadOnly = info.IsAnnounce;
  c.Members.reserve(info.Participants.size());
  for (const auto& p : info.Participants) {
    // Members and Admins hold the jid as the server gave it, LID or phone number, so a lookup in
    // them must use that same form.
    c.Members.push_back(p.JID);
    if (p.IsAdmin || p.IsSuperAdmin) c.Admins.push_back(p.JID);
  }
  return c;
}

GroupStoreEntries cacheGroupInfo(const kvt::Context& ctx, client::Client& cli, const GroupInfo& info,
                                 bool lockCache) {
  GroupStoreEntries out;
  for (const auto& p : info.Participants) {
    // A pair needs both addresses, while a redacted phone is keyed by LID and so is dropped for a
    // participant whose LID is unknown.
    if (!p.PhoneNumber.IsEmpty() && !p.LID.IsEmpty()) out.lids.push_back({p.LID, p.PhoneNumber});
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) out.redactedPhones.push_back({p.LID, p.DisplayName});
  }
  // The record is built before the lock is taken, which keeps the locked section down to the
  // insertion.
  client::groupMetaCache record = groupMetaCacheOf(info);
  if (lockCache) {
    client::GroupCacheLock lock(cli.groupCache, ctx);
    if (!lock.ok()) {
      cli.log()->debugf("Not caching group info of %s: %v", info.JID.String(), lock.err());
      // Failing to get the lock costs only the cache entry; the pairs still go back to be stored.
      return out;
    }
    cli.groupCache.putLocked(info.JID, std::move(record));
  } else {
    cli.groupCache.putLocked(info.JID, std::move(record));
  }
  return out;
}

kvt::Result<GroupInfo> getGroupInfo(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                    bool lockCache) {
  auto res = sendGroupIQ(ctx, cli, "get", group, binary::Node{"query", {{"request", "interactive"}}, {}});
  if (res.err) {
    if (client::matches(res.err, client::ErrIQItemNotFound))
      return client::wrappedIQError(ErrGroupDoesNotExist, res.err);
    if (client::matches(res.err, client::ErrIQForbidden))
      return client::wrappedIQError(ErrNotParticipatingInGroup, res.err);
    return res.err;
  }
  auto [groupNode, found] = res.value->GetOptionalChildByTag("group");
  if (!found) return client::ElementMissingError{"group", "response to group info query"}.err();
  auto parsed = parseGroupNode(*cli.log(), groupNode);
  // Any attribute error on the group element ends the lookup here, so a partly filled record never
  // reaches the cache or the stores.
  if (parsed.err) return parsed;
  // Without this check an answer about another group would be cached under that group's JID. The
  // mismatching record is returned beside the error, but nothing is cached or stored.
  if (parsed.value.JID != group) {
    kvt::Error err = kvt::errorf("%w: asked %s, got %s", kvt::Error(ErrGroupAnswerMismatch),
                                 group.String(), parsed.value.JID.String());
    return {std::move(parsed.value), std::move(err)};
  }
  GroupStoreEntries entries = cacheGroupInfo(ctx, cli, parsed.value, lockCache);
  const auto& device = cli.store();
  const store::Ctx sctx(ctx.token());
  if (!entries.lids.empty()) {
    // A null device or store is turned into ErrDeletedDevice, which takes the same logging path as
    // a failed write.
    auto lids = device ? device->LIDs() : nullptr;
    kvt::Error err = lids ? lids->PutManyLIDMappings(sctx, entries.lids) : kvt::Error(store::ErrDeletedDevice);
    if (err) cli.log()->warnf("Failed to store LID mappings for members of %s: %v", group.String(), err);
  }
  if (!entries.redactedPhones.empty()) {
    auto contacts = device ? device->Contacts() : nullptr;
    kvt::Error err = contacts ? contacts->PutManyRedactedPhones(sctx, entries.redactedPhones)
                              : kvt::Error(store::ErrDeletedDevice);
    if (err) cli.log()->warnf("Failed to store redacted phones for members of %s: %v", group.String(), err);
  }
  return std::move(parsed.value);
}

kvt::Result<GroupInfo> GetGroupInfo(const kvt::Context& ctx, client::Client& cli, const JID& group) {
  return getGroupInfo(ctx, cli, group, true);
}

kvt::Result<client::groupMetaCache> getCachedGroupData(const kvt::Context& ctx, client::Client& cli,
                                                       const JID& group) {
  // The lock stays held until return, query included. A second caller that misses the same group
  // waits here and then finds the entry, so one query serves both; callers for other groups wait
  // as well.
  client::GroupCacheLock lock(cli.groupCache, ctx);
  if (!lock.ok()) return lock.err();
  // Returned by value, because the pointer refers into the cache, which others may change once the
  // lock is released.
  if (const auto* hit = cli.groupCache.findLocked(group)) return *hit;
  auto info = getGroupInfo(ctx, cli, group, false);
  if (info.err) return info.err;
  // getGroupInfo returns a GroupInfo and not the cache record, so the entry it has just put there
  // is looked up again.
  if (const auto* fetched = cli.groupCache.findLocked(group)) return *fetched;
  return kvt::errorf("%w: %s was not cached", kvt::Error(ErrGroupAnswerMismatch), group.String());
}

void CacheHooks::invalidateGroup(client::Client& cli, const JID& group) {
  // The wait for the lock is not tied to any caller's context. If the lock is not obtained, the
  // entry stays as it was.
  client::GroupCacheLock lk(cli.groupCache, kvt::Context());
  if (lk.ok()) cli.groupCache.eraseLocked(group);
}

}  // namespace wa::groups
