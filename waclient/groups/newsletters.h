// Newsletters (channels): MEX requests, message lists, and the live-update and MEX
// notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "types/event.h"
#include "types/events.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::groups {

// The link prefix of channel invites, removed before an invite lookup.
inline constexpr std::string_view newsletterLinkPrefix = "https://whatsapp.com/channel/";

// Persisted query ids of the newsletter operations.
inline constexpr std::string_view kQueryNewsletterInfo = "6563316087068696";
inline constexpr std::string_view kQuerySubscribedNewsletters = "6388546374527196";
inline constexpr std::string_view kQueryCreateNewsletter = "6234210096708695";
inline constexpr std::string_view kQueryNewsletterMute = "6274038279359549";
inline constexpr std::string_view kQueryNewsletterUnmute = "6068417879924485";
inline constexpr std::string_view kQueryFollowNewsletter = "9926858900719341";
inline constexpr std::string_view kQueryUnfollowNewsletter = "6392786840836363";

struct CreateNewsletterParams {
  std::string Name;         // "name"
  std::string Description;  // "description", left out when empty
  std::string Picture;      // "picture" (standard Base64), left out when empty
};

struct GetNewsletterMessagesParams {
  int64_t Count = 0;
  int64_t Before = 0;  // a message server id
};

struct GetNewsletterUpdatesParams {
  int64_t Count = 0;
  Time Since{};       // the zero time: not sent
  int64_t After = 0;  // a message server id
};

// How long the server will send live updates (whole seconds of the answer).
kvt::Result<kvt::Millis> NewsletterSubscribeLiveUpdates(const kvt::Context& ctx, client::Client& cli,
                                                        const JID& newsletter);
// Waits for the server's answer to the view receipt, at most the default request time.
kvt::Error NewsletterMarkViewed(const kvt::Context& ctx, client::Client* cli, const JID& newsletter,
                                const std::vector<int64_t>& serverIDs);
// An empty reaction withdraws an earlier one; an empty message id is made fresh.
kvt::Error NewsletterSendReaction(const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
                                  int64_t serverID, const std::string& reaction, const std::string& messageID);

// None when the service knows no such newsletter. Partial data comes with a GraphQL error.
kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfo(const kvt::Context& ctx, client::Client& cli,
                                                                 const JID& newsletter);
kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfoWithInvite(const kvt::Context& ctx,
                                                                           client::Client& cli,
                                                                           const std::string& key);
kvt::Result<std::vector<NewsletterMetadata>> GetSubscribedNewsletters(const kvt::Context& ctx, client::Client& cli);
kvt::Result<std::optional<NewsletterMetadata>> CreateNewsletter(const kvt::Context& ctx, client::Client& cli,
                                                                const CreateNewsletterParams& params);
kvt::Error AcceptTOSNotice(const kvt::Context& ctx, client::Client& cli, const std::string& noticeID,
                           const std::string& stage);
kvt::Error NewsletterToggleMute(const kvt::Context& ctx, client::Client& cli, const JID& newsletter, bool mute);
kvt::Error FollowNewsletter(const kvt::Context& ctx, client::Client& cli, const JID& newsletter);
kvt::Error UnfollowNewsletter(const kvt::Context& ctx, client::Client& cli, const JID& newsletter);

kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessages(
    const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
    const std::optional<GetNewsletterMessagesParams>& params);
kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessageUpdates(
    const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
    const std::optional<GetNewsletterUpdatesParams>& params);

// The "message" children, in order; missing attributes leave zero values.
std::vector<NewsletterMessage> parseNewsletterMessages(kvt::Logger& log, const binary::Node& node);

// The decoded member of a MEX answer's data: none when the data or the member is null or absent.
kvt::Result<std::optional<NewsletterMetadata>> decodeNewsletterMember(std::string_view data, std::string_view key);
kvt::Result<std::vector<NewsletterMetadata>> decodeNewsletterList(std::string_view data, std::string_view key);
// The event of one "update" of a "mex" notification; none when it names no known member.
kvt::Result<Event> decodeMexUpdate(std::string_view json, Time timestamp, const std::string& opName);

void handleNewsletterNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
void handleMexNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);

}  // namespace wa::groups
