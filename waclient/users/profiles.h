// What the client learns about other people's public profile: profile pictures, business
// profile cards, verified business names and push names, the latter two kept in the contact
// store and announced as events. The verified name is only a label the server relays: its
// certificate's signatures are not checked, so nothing here treats it as proof of identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/core.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsHistorySync {
class Pushname;
}  // namespace WAWebProtobufsHistorySync

namespace wa::users {

using client::Client;
using client::NodePtr;

struct GetProfilePictureParams {
  bool Preview = false;
  std::string ExistingID;
  bool IsCommunity = false;
  JID CommonGID;
  std::string InviteCode;
  std::string PersonaID;
};

// None with no error when the picture is unchanged. ErrProfilePictureHidden and
// ErrProfilePictureNotSet for the server's refusals.
kvt::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(
    const kvt::Context& ctx, Client& cli, const JID& jid,
    const std::optional<GetProfilePictureParams>& params = std::nullopt);
// Reads the answer of a picture query (the "picture" element searched in the answer, or in its
// "pictures" child for a community).
kvt::Result<std::optional<ProfilePictureInfo>> parseProfilePictureAnswer(
    const binary::Node& answer, bool community, bool haveExistingID);

kvt::Result<BusinessProfile> GetBusinessProfile(const kvt::Context& ctx, Client& cli, const JID& jid);
kvt::Result<BusinessProfile> parseBusinessProfile(const binary::Node& node);

kvt::Error SetStatusMessage(const kvt::Context& ctx, Client& cli, const SetStatusInput& input);

void handleHistoricalPushNames(const kvt::Context& ctx, Client& cli,
                               const std::vector<const WAWebProtobufsHistorySync::Pushname*>& names);
void updatePushName(const kvt::Context& ctx, Client& cli, const JID& user, const JID& alt,
                    const std::optional<MessageInfo>& info, const std::string& name);
void updateBusinessName(const kvt::Context& ctx, Client& cli, const JID& user, const JID& alt,
                        const std::optional<MessageInfo>& info, const std::string& name);

// A "business" element's verified name; none without one. Undecodable certificates are errors.
kvt::Result<std::optional<VerifiedName>> parseVerifiedName(const binary::Node& node);
kvt::Result<std::optional<VerifiedName>> parseVerifiedNameContent(const binary::Node& node);
// The certificate's verified name, empty when the details carry none.
std::string verifiedNameText(const VerifiedName& vn);

}  // namespace wa::users
