// The public group operations: create, leave, (un)link sub-groups, participants and join
// requests, name, description, locks and modes, picture, invite links and joins, and the lists
// of joined groups, sub-groups and community participants. All but the picture go out as one
// w:g2 info query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::groups {

struct ReqCreateGroup {
  std::string Name;
  std::vector<JID> Participants;
  GroupEphemeral Ephemeral;
  GroupAnnounce Announce;  // AnnounceVersionID is not sent
  GroupLocked Locked;
  GroupMembershipApprovalMode MembershipApprovalMode;
  GroupMemberAddMode MemberAddMode;  // empty: "all_member_add"
  GroupParent Parent;                // a community
  GroupLinkedParent LinkedParent;    // a sub-group of that community (ignored for a community)
};

// The change is sent as the tag of the change element: "add", "remove", "promote", "demote".
using ParticipantChange = std::string;
inline constexpr std::string_view ParticipantChangeAdd = "add";
inline constexpr std::string_view ParticipantChangeRemove = "remove";
inline constexpr std::string_view ParticipantChangePromote = "promote";
inline constexpr std::string_view ParticipantChangeDemote = "demote";
// What to do with pending join requests, the tag inside "membership_requests_action".
using ParticipantRequestChange = std::string;
inline constexpr std::string_view ParticipantRequestChangeApprove = "approve";
inline constexpr std::string_view ParticipantRequestChangeReject = "reject";

kvt::Result<GroupInfo> CreateGroup(const kvt::Context& ctx, client::Client& cli, const ReqCreateGroup& req);
kvt::Error LeaveGroup(const kvt::Context& ctx, client::Client& cli, const JID& group);
kvt::Error LinkGroup(const kvt::Context& ctx, client::Client& cli, const JID& parent, const JID& child);
kvt::Error UnlinkGroup(const kvt::Context& ctx, client::Client& cli, const JID& parent, const JID& child);

kvt::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const kvt::Context& ctx,
                                                                    client::Client& cli, const JID& group,
                                                                    const std::vector<JID>& participants,
                                                                    const ParticipantChange& change);
kvt::Result<std::vector<GroupParticipantRequest>> GetGroupRequestParticipants(const kvt::Context& ctx,
                                                                              client::Client& cli,
                                                                              const JID& group);
kvt::Result<std::vector<GroupParticipant>> UpdateGroupRequestParticipants(
    const kvt::Context& ctx, client::Client& cli, const JID& group, const std::vector<JID>& participants,
    const ParticipantRequestChange& action);

kvt::Error SetGroupName(const kvt::Context& ctx, client::Client& cli, const JID& group, const std::string& name);
// An empty previous id is read from the group first; an empty new id is made fresh; an empty
// topic deletes the description.
kvt::Error SetGroupTopic(const kvt::Context& ctx, client::Client& cli, const JID& group,
                         const std::string& previousID, const std::string& newID, const std::string& topic);
kvt::Error SetGroupDescription(const kvt::Context& ctx, client::Client& cli, const JID& group,
                               const std::string& description);
kvt::Error SetGroupLocked(const kvt::Context& ctx, client::Client& cli, const JID& group, bool locked);
kvt::Error SetGroupAnnounce(const kvt::Context& ctx, client::Client& cli, const JID& group, bool announce);
kvt::Error SetGroupJoinApprovalMode(const kvt::Context& ctx, client::Client& cli, const JID& group, bool on);
kvt::Error SetGroupMemberAddMode(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                 const GroupMemberAddMode& mode);
// The new picture's id, or "remove" when no image was given.
kvt::Result<std::string> SetGroupPhoto(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                       const std::optional<std::string>& image);

kvt::Result<std::string> GetGroupInviteLink(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                            bool reset);
kvt::Result<GroupInfo> GetGroupInfoFromInvite(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                              const JID& inviter, const std::string& code, int64_t expiration);
kvt::Error JoinGroupWithInvite(const kvt::Context& ctx, client::Client& cli, const JID& group,
                               const JID& inviter, const std::string& code, int64_t expiration);
// Both take a full invite link or a bare code.
kvt::Result<GroupInfo> GetGroupInfoFromLink(const kvt::Context& ctx, client::Client& cli, const std::string& code);
// The joined group, or the group whose admins must still approve the join.
kvt::Result<JID> JoinGroupWithLink(const kvt::Context& ctx, client::Client& cli, const std::string& code);

kvt::Result<std::vector<GroupInfo>> GetJoinedGroups(const kvt::Context& ctx, client::Client& cli);
kvt::Result<std::vector<GroupLinkTarget>> GetSubGroups(const kvt::Context& ctx, client::Client& cli,
                                                       const JID& community);
kvt::Result<std::vector<JID>> GetLinkedGroupsParticipants(const kvt::Context& ctx, client::Client& cli,
                                                          const JID& community);

// The text after the first prefix it begins with, cut at the first "?" unless that is its first
// character; the text unchanged when no prefix matches.
std::string stripURLPrefix(std::string_view text, std::initializer_list<std::string_view> prefixes);

}  // namespace wa::groups
