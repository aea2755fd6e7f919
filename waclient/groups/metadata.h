// Group metadata: the w:g2 info query, the parsers of the server's group elements and the
// filling of the client's group cache, with the members' LID pairs and redacted phones stored.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "binary/attrs.h"
#include "binary/node.h"
#include "client/core.h"
#include "client/group_cache.h"
#include "store/interfaces.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::groups {

// The human errors of group operations (the same identities as the client's values).
inline const kvt::Sentinel& ErrNoInviteLinkPermission = client::ErrGroupInviteLinkForbidden;
inline const kvt::Sentinel& ErrNotParticipatingInGroup = client::ErrNotInGroup;
inline const kvt::Sentinel& ErrGroupDoesNotExist = client::ErrGroupNotFound;
inline const kvt::Sentinel& ErrInviteLinkNotValid = client::ErrInviteLinkInvalid;
inline const kvt::Sentinel& ErrInviteLinkHasBeenRevoked = client::ErrInviteLinkRevoked;
inline const kvt::Sentinel& ErrDataIsNotValidImage = client::ErrInvalidImage;
// A group answer that names another group than the one asked for.
inline const kvt::Sentinel ErrGroupAnswerMismatch{"group info answer is for another group"};

inline constexpr std::string_view groupInviteLinkPrefix = "https://chat.whatsapp.com/";

using client::NodePtr;

// One w:g2 info query of the given type ("get" or "set") to the target with one content node.
kvt::Result<NodePtr> sendGroupIQ(const kvt::Context& ctx, client::Client& cli, std::string_view type,
                                 const JID& to, binary::Node content);

// The group's metadata from the server; refreshes its cache entry.
kvt::Result<GroupInfo> GetGroupInfo(const kvt::Context& ctx, client::Client& cli, const JID& group);
// As GetGroupInfo; lockCache false only for a caller that holds groupCacheLock already.
kvt::Result<GroupInfo> getGroupInfo(const kvt::Context& ctx, client::Client& cli, const JID& group,
                                    bool lockCache);
// A copy of the cached record, fetching the group on a miss (holding groupCacheLock across the
// query). Error, never an empty record, when the group could not be cached under that JID.
kvt::Result<client::groupMetaCache> getCachedGroupData(const kvt::Context& ctx, client::Client& cli,
                                                       const JID& group);

struct GroupStoreEntries {
  std::vector<store::LIDMapping> lids;
  std::vector<store::RedactedPhoneEntry> redactedPhones;
};
// Builds and stores the cache record; lockCache false when groupCacheLock is held already. The
// pairs it returns are for the caller to store.
GroupStoreEntries cacheGroupInfo(const kvt::Context& ctx, client::Client& cli, const GroupInfo& info,
                                 bool lockCache);
// The cache record of a group.
client::groupMetaCache groupMetaCacheOf(const GroupInfo& info);

// The client core's hook into the group cache: drops a group's record so that the next send
// fetches the group again.
class CacheHooks final : public client::GroupCacheHooks {
 public:
  void invalidateGroup(client::Client& cli, const JID& group) override;
};

// Always returns the GroupInfo it could fill; the error is the group element's attribute
// errors. Problems in children are logged only.
kvt::Result<GroupInfo> parseGroupNode(kvt::Logger& log, const binary::Node& group);
GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node);
std::pair<std::vector<JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
kvt::Result<GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& node);

}  // namespace wa::groups
