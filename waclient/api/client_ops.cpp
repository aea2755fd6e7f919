// The public client's forwarding of the layers' public operations to the layer that owns each.
#include "api/client.h"

#include "appstate/codec.h"
#include "appstate/sync.h"
#include "client/session.h"
#include "groups/metadata.h"
#include "groups/newsletters.h"
#include "groups/operations.h"
#include "media/conn.h"
#include "media/download.h"
#include "media/retry.h"
#include "media/upload.h"
#include "pair/pairing.h"
#include "receive/broadcast.h"
#include "receive/history.h"
#include "receive/msg_secrets.h"
#include "receive/protocol_msgs.h"
#include "receive/receipts.h"
#include "users/links_bots_blocklist.h"
#include "users/presence.h"
#include "users/privacy.h"
#include "users/profiles.h"
#include "users/usync.h"

namespace wa::api {

using kvt::Context;
using kvt::Error;
using kvt::Result;

// --- session ---

Error Client::Logout(const Context& ctx) { return core_->Logout(ctx); }
// Takes no context and returns nothing, so a caller cannot cancel the reset or learn from this
// call how it went.
void Client::ResetConnection() { core_->ResetConnection(); }
// The number goes to the core as given. No range check happens at this level, so zero and negative
// values reach the core too.
void Client::SetMaxParallelRetryReceiptHandling(int n) { core_->SetMaxParallelRetryReceiptHandling(n); }
// Pairing state belongs to pairing_, not to the core, and PairPhone goes through the same object.
// The channel comes back as a shared pointer, so the caller holds its own reference to it.
Result<std::shared_ptr<kvt::Channel<pair::QRChannelItem>>> Client::GetQRChannel(const Context& ctx) {
  return pairing_->GetQRChannel(ctx);
}
// The phone text is passed on exactly as typed, with no normalising here. The two trailing strings
// have the same type, so a swap of clientType and clientDisplayName would still compile.
Result<std::string> Client::PairPhone(const Context& ctx, std::string_view phone, bool showPushNotification,
                                      const std::string& clientType, const std::string& clientDisplayName) {
  return pairing_->PairPhone(ctx, phone, showPushNotification, clientType, clientDisplayName);
}
// Needs no context, unlike its neighbours. The message is shared and const, so parsing cannot
// alter the caller's copy through this pointer.
Result<std::shared_ptr<events::Message>> Client::ParseWebMessage(
    const JID& chat, std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg) {
  // The pointer came in by value and is moved on, which saves a reference count change. webMsg is
  // empty afterwards, so nothing may use it after this call. The namespace prefix matters as well:
  // inside a member function the bare name would find the method itself.
  return client::ParseWebMessage(*core_, chat, std::move(webMsg));
}

// --- presence and chat state ---

Error Client::SendPresence(const Context& ctx, const Presence& state) {
  // The users layer gets what it needs from the client through this options value, filled afresh
  // on each call and gone when the method returns.
  users::PresenceOptions opts;
  // Only the presence of a messenger configuration counts here, not its contents. It is read on
  // each call, so the flag follows the options as they stand at that moment.
  opts.messengerMode = core_->options().MessengerConfig.has_value();
  // The task holds the core until it ends.
  client::Client* core = core_.get();
  // The callback captures the core pointer by value instead of this, so running it does not touch
  // the Client object. It returns nothing, so the outcome of the session work does not reach
  // SendPresence through it.
  opts.startUnifiedSession = [core] {
    // The inner lambda makes its own copy of the pointer because the outer one dies with opts, and
    // a reference into it could dangle once the task runs. The task's own context is left unnamed
    // because sendUnifiedSession is not given one.
    core->spawn("unified session", [core](const Context&) { client::sendUnifiedSession(*core, false); });
  };
  // The callback is only handed over here. Whether and when it runs is up to the users layer, so
  // this method must not assume that a unified session was started.
  return users::SendPresence(ctx, *core_, state, opts);
}
Error Client::SubscribePresence(const Context& ctx, const JID& jid) {
  return users::SubscribePresence(ctx, *core_, jid);
}
Error Client::SendChatPresence(const Context& ctx, const JID& jid, const ChatPresence& state,
                               const ChatPresenceMedia& media) {
  return users::SendChatPresence(ctx, *core_, jid, state, media);
}

// --- privacy, the default disappearing timer and push ---

Result<std::shared_ptr<const PrivacySettings>> Client::TryFetchPrivacySettings(const Context& ctx,
                                                                               bool ignoreCache) {
  // Privacy and push functions take the core as a pointer and before the context, while most other
  // users functions take the context first and the core by reference. The result points to const
  // settings, so a caller that wants to change a field has to work on a copy.
  return users::TryFetchPrivacySettings(core_.get(), ctx, ignoreCache);
}
// Returns plain settings without a Result, so a caller cannot tell a failed fetch from a real
// answer. Code that must know the difference should call TryFetchPrivacySettings.
PrivacySettings Client::GetPrivacySettings(const Context& ctx) {
  return users::GetPrivacySettings(core_.get(), ctx);
}
// The setting's name and its value are separate arguments, and whether they fit together is not
// checked here. Success carries a whole PrivacySettings value, not just the one setting.
Result<PrivacySettings> Client::SetPrivacySetting(const Context& ctx, const PrivacySettingType& name,
                                                  const PrivacySetting& value) {
  return users::SetPrivacySetting(core_.get(), ctx, name, value);
}
// The timer is in milliseconds, so one day is 24 * 60 * 60 * 1000 = 86,400,000. A count of seconds
// passed by mistake would be a thousand times too short.
Error Client::SetDefaultDisappearingTimer(const Context& ctx, kvt::Millis timer) {
  return users::SetDefaultDisappearingTimer(core_.get(), ctx, timer);
}
// Hands back the node itself and not a parsed structure, so reading its contents is left to the
// caller.
Result<client::NodePtr> Client::GetServerPushNotificationConfig(const Context& ctx) {
  return users::GetServerPushNotificationConfig(core_.get(), ctx);
}
Error Client::RegisterForPushNotifications(const Context& ctx, const users::PushConfig& config) {
  return users::RegisterForPushNotifications(core_.get(), ctx, config);
}

// --- users ---

Result<std::vector<IsOnWhatsAppResponse>> Client::IsOnWhatsApp(const Context& ctx,
                                                               const std::vector<std::string>& phones) {
  return users::IsOnWhatsApp(ctx, *core_, phones);
}
// The answer is a map keyed by JID, so look entries up by JID and not by position. Asking for the
// same JID twice can give one entry at most, and the map may be smaller than the request.
Result<std::map<JID, UserInfo>> Client::GetUserInfo(const Context& ctx, const std::vector<JID>& jids) {
  return users::GetUserInfo(ctx, *core_, jids);
}
Result<std::vector<JID>> Client::GetUserDevices(const Context& ctx, const std::vector<JID>& jids) {
  return users::GetUserDevices(ctx, *core_, jids);
}
// Has the same signature as GetUserDevices but forwards to a separate function. Keep each method
// on its own namesake, since mixing them up would compile without a warning.
Result<std::vector<JID>> Client::GetUserDevicesContext(const Context& ctx, const std::vector<JID>& jids) {
  return users::GetUserDevicesContext(ctx, *core_, jids);
}
// There are three outcomes: an error, a success with an empty optional, and a success with a
// picture. Check the Result first and then the optional before reading the picture.
Result<std::optional<ProfilePictureInfo>> Client::GetProfilePictureInfo(const Context& ctx, const JID& jid) {
  return users::GetProfilePictureInfo(ctx, *core_, jid);
}
// An empty params is accepted and passed on as it is. Do not give params a default value: a call
// with only a context and a JID would then match both overloads and fail to compile as ambiguous.
Result<std::optional<ProfilePictureInfo>> Client::GetProfilePictureInfo(
    const Context& ctx, const JID& jid, const std::optional<users::GetProfilePictureParams>& params) {
  return users::GetProfilePictureInfo(ctx, *core_, jid, params);
}
Result<BusinessProfile> Client::GetBusinessProfile(const Context& ctx, const JID& jid) {
  return users::GetBusinessProfile(ctx, *core_, jid);
}
Error Client::SetStatusMessage(const Context& ctx, const SetStatusInput& input) {
  return users::SetStatusMessage(ctx, *core_, input);
}
// The code is a view and is not copied here, so the buffer behind it must stay alive at least
// until the call returns.
Result<BusinessMessageLinkTarget> Client::ResolveBusinessMessageLink(const Context& ctx, std::string_view code) {
  return users::ResolveBusinessMessageLink(ctx, *core_, code);
}
Result<ContactQRLinkTarget> Client::ResolveContactQRLink(const Context& ctx, std::string_view code) {
  return users::ResolveContactQRLink(ctx, *core_, code);
}
Result<std::string> Client::GetContactQRLink(const Context& ctx, bool revoke) {
  return users::GetContactQRLink(ctx, *core_, revoke);
}
Result<std::vector<BotListInfo>> Client::GetBotListV2(const Context& ctx) { return users::GetBotListV2(ctx, *core_); }
// Takes the same element type that GetBotListV2 returns, so the list from that call can be passed
// straight in to get the profiles.
Result<std::vector<BotProfileInfo>> Client::GetBotProfiles(const Context& ctx, const std::vector<BotListInfo>& bots) {
  return users::GetBotProfiles(ctx, *core_, bots);
}
Result<std::optional<Blocklist>> Client::GetBlocklist(const Context& ctx, std::string_view dhash) {
  return users::GetBlocklist(ctx, *core_, dhash);
}
// The action is free text and is not checked here. It sits next to dhash, which has the same type,
// so swapped arguments would go unnoticed by the compiler.
Result<std::optional<Blocklist>> Client::UpdateBlocklist(const Context& ctx, const JID& jid,
                                                        std::string_view action, std::string_view dhash) {
  return users::UpdateBlocklist(ctx, *core_, jid, action, dhash);
}

// --- groups ---

Result<GroupInfo> Client::GetGroupInfo(const Context& ctx, const JID& group) {
  return groups::GetGroupInfo(ctx, *core_, group);
}
Result<GroupInfo> Client::CreateGroup(const Context& ctx, const groups::ReqCreateGroup& req) {
  return groups::CreateGroup(ctx, *core_, req);
}
Error Client::LeaveGroup(const Context& ctx, const JID& group) { return groups::LeaveGroup(ctx, *core_, group); }
// The parent comes first and the child second, as in UnlinkGroup. Both are JIDs, so reversing them
// compiles and asks for the link the wrong way round.
Error Client::LinkGroup(const Context& ctx, const JID& parent, const JID& child) {
  return groups::LinkGroup(ctx, *core_, parent, child);
}
Error Client::UnlinkGroup(const Context& ctx, const JID& parent, const JID& child) {
  return groups::UnlinkGroup(ctx, *core_, parent, child);
}
Result<std::vector<GroupParticipant>> Client::UpdateGroupParticipants(const Context& ctx, const JID& group,
                                                                      const std::vector<JID>& participants,
                                                                      const std::string& change) {
  return groups::UpdateGroupParticipants(ctx, *core_, group, participants, change);
}
Result<std::vector<GroupParticipantRequest>> Client::GetGroupRequestParticipants(const Context& ctx,
                                                                                const JID& group) {
  return groups::GetGroupRequestParticipants(ctx, *core_, group);
}
Result<std::vector<GroupParticipant>> Client::UpdateGroupRequestParticipants(const Context& ctx, const JID& group,
                                                                             const std::vector<JID>& participants,
                                                                             const std::string& action) {
  return groups::UpdateGroupRequestParticipants(ctx, *core_, group, participants, action);
}
Error Client::SetGroupName(const Context& ctx, const JID& group, const std::string& name) {
  return groups::SetGroupName(ctx, *core_, group, name);
}
// Three strings of one type follow the group: the previous ID, the new ID and then the text. Their
// order is the only thing that tells them apart.
Error Client::SetGroupTopic(const Context& ctx, const JID& group, const std::string& previousID,
                            const std::string& newID, const std::string& topic) {
  return groups::SetGroupTopic(ctx, *core_, group, previousID, newID, topic);
}
Error Client::SetGroupDescription(const Context& ctx, const JID& group, const std::string& description) {
  return groups::SetGroupDescription(ctx, *core_, group, description);
}
Error Client::SetGroupLocked(const Context& ctx, const JID& group, bool locked) {
  return groups::SetGroupLocked(ctx, *core_, group, locked);
}
Error Client::SetGroupAnnounce(const Context& ctx, const JID& group, bool announce) {
  return groups::SetGroupAnnounce(ctx, *core_, group, announce);
}
Error Client::SetGroupJoinApprovalMode(const Context& ctx, const JID& group, bool on) {
  return groups::SetGroupJoinApprovalMode(ctx, *core_, group, on);
}
Error Client::SetGroupMemberAddMode(const Context& ctx, const JID& group, const GroupMemberAddMode& mode) {
  return groups::SetGroupMemberAddMode(ctx, *core_, group, mode);
}
// An empty optional and an optional holding an empty string are different inputs, and both reach
// the groups layer unchanged. Do not fold one into the other here.
Result<std::string> Client::SetGroupPhoto(const Context& ctx, const JID& group,
                                          const std::optional<std::string>& image) {
  return groups::SetGroupPhoto(ctx, *core_, group, image);
}
Result<std::string> Client::GetGroupInviteLink(const Context& ctx, const JID& group, bool reset) {
  return groups::GetGroupInviteLink(ctx, *core_, group, reset);
}
// Takes the same group, inviter, code and expiration as JoinGroupWithInvite, so one set of invite
// values serves both for looking at a group and for joining it. The expiration is a bare integer
// and is not converted on the way.
Result<GroupInfo> Client::GetGroupInfoFromInvite(const Context& ctx, const JID& group, const JID& inviter,
                                                 const std::string& code, int64_t expiration) {
  return groups::GetGroupInfoFromInvite(ctx, *core_, group, inviter, code, expiration);
}
Error Client::JoinGroupWithInvite(const Context& ctx, const JID& group, const JID& inviter, const std::string& code,
                                  int64_t expiration) {
  return groups::JoinGroupWithInvite(ctx, *core_, group, inviter, code, expiration);
}
Result<GroupInfo> Client::GetGroupInfoFromLink(const Context& ctx, const std::string& code) {
  return groups::GetGroupInfoFromLink(ctx, *core_, code);
}
// Success returns the JID because the caller starts with only a code. JoinGroupWithInvite is given
// the group's JID up front and so returns just an error value.
Result<JID> Client::JoinGroupWithLink(const Context& ctx, const std::string& code) {
  return groups::JoinGroupWithLink(ctx, *core_, code);
}
Result<std::vector<GroupInfo>> Client::GetJoinedGroups(const Context& ctx) {
  return groups::GetJoinedGroups(ctx, *core_);
}
Result<std::vector<GroupLinkTarget>> Client::GetSubGroups(const Context& ctx, const JID& community) {
  return groups::GetSubGroups(ctx, *core_, community);
}
Result<std::vector<JID>> Client::GetLinkedGroupsParticipants(const Context& ctx, const JID& community) {
  return groups::GetLinkedGroupsParticipants(ctx, *core_, community);
}

// --- newsletters ---

Result<kvt::Millis> Client::NewsletterSubscribeLiveUpdates(const Context& ctx, const JID& newsletter) {
  // The duration in a successful result goes straight to the caller. Nothing is stored or
  // scheduled here, so any timing based on it is the caller's job.
  return groups::NewsletterSubscribeLiveUpdates(ctx, *core_, newsletter);
}
// Newsletter messages are named by integer server IDs here, while MarkRead takes string IDs, so
// the two lists are not interchangeable.
Error Client::NewsletterMarkViewed(const Context& ctx, const JID& newsletter, const std::vector<int64_t>& serverIDs) {
  return groups::NewsletterMarkViewed(ctx, core_.get(), newsletter, serverIDs);
}
// Takes both an integer serverID and a string messageID. The reaction comes before messageID and
// both are strings, so keep that order.
Error Client::NewsletterSendReaction(const Context& ctx, const JID& newsletter, int64_t serverID,
                                     const std::string& reaction, const std::string& messageID) {
  return groups::NewsletterSendReaction(ctx, *core_, newsletter, serverID, reaction, messageID);
}
Result<std::optional<NewsletterMetadata>> Client::GetNewsletterInfo(const Context& ctx, const JID& newsletter) {
  return groups::GetNewsletterInfo(ctx, *core_, newsletter);
}
Result<std::optional<NewsletterMetadata>> Client::GetNewsletterInfoWithInvite(const Context& ctx,
                                                                              const std::string& key) {
  return groups::GetNewsletterInfoWithInvite(ctx, *core_, key);
}
Result<std::vector<NewsletterMetadata>> Client::GetSubscribedNewsletters(const Context& ctx) {
  return groups::GetSubscribedNewsletters(ctx, *core_);
}
Result<std::optional<NewsletterMetadata>> Client::CreateNewsletter(const Context& ctx,
                                                                   const groups::CreateNewsletterParams& params) {
  return groups::CreateNewsletter(ctx, *core_, params);
}
Error Client::AcceptTOSNotice(const Context& ctx, const std::string& noticeID, const std::string& stage) {
  return groups::AcceptTOSNotice(ctx, *core_, noticeID, stage);
}
// Despite the name, no current state is read or flipped here. The caller passes the mute value
// explicitly.
Error Client::NewsletterToggleMute(const Context& ctx, const JID& newsletter, bool mute) {
  return groups::NewsletterToggleMute(ctx, *core_, newsletter, mute);
}
Error Client::FollowNewsletter(const Context& ctx, const JID& newsletter) {
  return groups::FollowNewsletter(ctx, *core_, newsletter);
}
Error Client::UnfollowNewsletter(const Context& ctx, const JID& newsletter) {
  return groups::UnfollowNewsletter(ctx, *core_, newsletter);
}
Result<std::vector<NewsletterMessage>> Client::GetNewsletterMessages(
    const Context& ctx, const JID& newsletter, const std::optional<groups::GetNewsletterMessagesParams>& params) {
  return groups::GetNewsletterMessages(ctx, *core_, newsletter, params);
}
Result<std::vector<NewsletterMessage>> Client::GetNewsletterMessageUpdates(
    const Context& ctx, const JID& newsletter, const std::optional<groups::GetNewsletterUpdatesParams>& params) {
  return groups::GetNewsletterMessageUpdates(ctx, *core_, newsletter, params);
}

// --- receipts, status privacy and history sync ---

Error Client::MarkRead(const Context& ctx, const std::vector<std::string>& ids, Time timestamp, const JID& chat,
                       const JID& sender, const std::vector<ReceiptType>& types) {
  // One timestamp, one chat and one sender cover the whole list of IDs. Three messages from two
  // senders in a group therefore take two calls. The core goes before the context here, the
  // reverse of most calls in the receive layer.
  return receive::MarkRead(*core_, ctx, ids, timestamp, chat, sender, types);
}
void Client::SetForceActiveDeliveryReceipts(bool active) {
  receive::SetForceActiveDeliveryReceipts(core_.get(), active);
}
Error Client::SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const std::string& type) {
  return receive::SendProtocolMessageReceipt(ctx, *core_, id, type);
}
Result<std::vector<StatusPrivacy>> Client::GetStatusPrivacy(const Context& ctx) {
  return receive::GetStatusPrivacy(ctx, *core_);
}
// The notification pointer is forwarded without a null check. The downloaded history is shared and
// const, so its holders can read it but not edit it in place.
Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> Client::DownloadHistorySync(
    const Context& ctx, const std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>& notif,
    bool synchronousStorage) {
  return receive::DownloadHistorySync(ctx, *core_, notif, synchronousStorage);
}
Error Client::SendHistorySyncServerErrorReceipt(const Context& ctx, const std::string& msgID,
                                                const std::string& mediaKey) {
  return receive::SendHistorySyncServerErrorReceipt(ctx, *core_, msgID, mediaKey);
}

// --- message secrets ---

Result<std::shared_ptr<WAWebProtobufsE2E::ReactionMessage>> Client::DecryptReaction(const Context& ctx,
                                                                                   const events::Message& reaction) {
  // The event is const, so the decrypted content comes back as a new message and is not written
  // into the event. The three decrypting methods below follow the same pattern.
  return receive::DecryptReaction(ctx, *core_, reaction);
}
Result<std::shared_ptr<WAWebProtobufsE2E::Message>> Client::DecryptComment(const Context& ctx,
                                                                          const events::Message& comment) {
  return receive::DecryptComment(ctx, *core_, comment);
}
Result<std::shared_ptr<WAWebProtobufsE2E::PollVoteMessage>> Client::DecryptPollVote(const Context& ctx,
                                                                                   const events::Message& vote) {
  return receive::DecryptPollVote(ctx, *core_, vote);
}
Result<std::shared_ptr<WAWebProtobufsE2E::Message>> Client::DecryptSecretEncryptedMessage(const Context& ctx,
                                                                                         const events::Message& evt) {
  return receive::DecryptSecretEncryptedMessage(ctx, *core_, evt);
}
std::vector<std::string> Client::HashPollOptions(const std::vector<std::string>& optionNames) {
  // The receive prefix is essential. The bare name would find this method, whose parameters match
  // exactly, and it would call itself without end.
  return receive::HashPollOptions(optionNames);
}
// Building a poll needs neither context nor core and has no way to report an error.
// selectableOptionCount is not compared with the number of options here.
std::shared_ptr<WAWebProtobufsE2E::Message> Client::BuildPollCreation(const std::string& name,
                                                                      const std::vector<std::string>& optionNames,
                                                                      int selectableOptionCount) {
  return receive::BuildPollCreation(name, optionNames, selectableOptionCount);
}
Result<std::shared_ptr<WAWebProtobufsE2E::Message>> Client::BuildPollVote(const Context& ctx,
                                                                         const MessageInfo& pollInfo,
                                                                         const std::vector<std::string>& optionNames) {
  return receive::BuildPollVote(ctx, *core_, pollInfo, optionNames);
}
// Works one level below BuildPollVote: it takes a finished vote message instead of option names,
// and returns the poll update part instead of a whole message.
Result<std::shared_ptr<WAWebProtobufsE2E::PollUpdateMessage>> Client::EncryptPollVote(
    const Context& ctx, const MessageInfo& pollInfo, const WAWebProtobufsE2E::PollVoteMessage& vote) {
  return receive::EncryptPollVote(ctx, *core_, pollInfo, vote);
}
Result<std::shared_ptr<WAWebProtobufsE2E::Message>> Client::EncryptComment(const Context& ctx,
                                                                          const MessageInfo& rootMsgInfo,
                                                                          const WAWebProtobufsE2E::Message& comment) {
  return receive::EncryptComment(ctx, *core_, rootMsgInfo, comment);
}
// The reaction is a non-const reference, unlike the vote and comment above, so the call may change
// the caller's message. Pass a copy if the original is still needed as it was.
Result<std::shared_ptr<WAWebProtobufsE2E::EncReactionMessage>> Client::EncryptReaction(
    const Context& ctx, const MessageInfo& rootMsgInfo, WAWebProtobufsE2E::ReactionMessage& reaction) {
  return receive::EncryptReaction(ctx, *core_, rootMsgInfo, reaction);
}

// --- media ---

const kvt::Sentinel& ErrDownloadTooLarge = media::ErrMediaTooLarge;

// Media calls go through media_ and not the core, apart from SendMediaRetryReceipt. This form
// returns the content as one string in memory, so DownloadToFile suits large media better.
Result<std::string> Client::Download(const Context& ctx, const google::protobuf::Message& msg) {
  return media::Download(ctx, media_.get(), msg);
}
Error Client::DownloadToFile(const Context& ctx, const google::protobuf::Message& msg, media::File& file) {
  return media::DownloadToFile(ctx, media_.get(), msg, file);
}
// Takes a pointer where Download takes a reference, so null is a possible input. It is passed on
// without a check.
Result<std::string> Client::DownloadAny(const Context& ctx, const google::protobuf::Message* msg) {
  return media::DownloadAny(ctx, media_.get(), msg);
}
Result<std::string> Client::DownloadThumbnail(const Context& ctx, const google::protobuf::Message& msg) {
  return media::DownloadThumbnail(ctx, media_.get(), msg);
}
Result<std::string> Client::DownloadFB(const Context& ctx, const google::protobuf::Message& integral,
                                       std::string_view type) {
  return media::DownloadFB(ctx, media_.get(), integral, type);
}
Error Client::DownloadFBToFile(const Context& ctx, const google::protobuf::Message& integral, std::string_view type,
                               media::File& file) {
  return media::DownloadFBToFile(ctx, media_.get(), integral, type, file);
}
Result<std::string> Client::DownloadMediaWithPath(const Context& ctx, const media::DownloadParams& p) {
  return media::DownloadMediaWithPath(ctx, media_.get(), p);
}
Error Client::DownloadMediaWithPathToFile(const Context& ctx, const media::DownloadParams& p, media::File& file) {
  return media::DownloadMediaWithPathToFile(ctx, media_.get(), p, file);
}
// Only the path goes in, so the caller has no way to supply a key or hash through this call. Use
// DownloadMediaWithPath when there are further parameters to give.
Result<std::string> Client::DownloadMediaWithOnlyPath(const Context& ctx, const std::string& directPath) {
  return media::DownloadMediaWithOnlyPath(ctx, media_.get(), directPath);
}
Error Client::DownloadMediaWithOnlyPathToFile(const Context& ctx, const std::string& directPath, media::File& file) {
  return media::DownloadMediaWithOnlyPathToFile(ctx, media_.get(), directPath, file);
}
Result<StickerPack> Client::FetchStickerPack(const Context& ctx, const std::string& packID) {
  return media::FetchStickerPack(ctx, media_.get(), packID);
}
// The result is written to resp, which the caller owns, and the return value carries only the
// error. Check the error before relying on any field of resp.
Error Client::Upload(const Context& ctx, std::string_view plain, std::string_view type, media::UploadResponse& resp) {
  return media::Upload(ctx, media_.get(), plain, type, resp);
}
// The reader is non-const, so an upload may move its position, and a second attempt should not
// assume it is still at the start. scratch is a plain pointer, forwarded without a null check and
// without taking ownership.
Error Client::UploadReader(const Context& ctx, crypto::ByteReader& plain, media::File* scratch,
                           std::string_view type, media::UploadResponse& resp) {
  return media::UploadReader(ctx, media_.get(), plain, scratch, type, resp);
}
Error Client::UploadNewsletter(const Context& ctx, std::string_view plain, std::string_view type,
                               media::UploadResponse& resp) {
  return media::UploadNewsletter(ctx, media_.get(), plain, type, resp);
}
// Reads from a file and has no scratch parameter, unlike UploadReader.
Error Client::UploadNewsletterReader(const Context& ctx, media::File& data, std::string_view type,
                                     media::UploadResponse& resp) {
  return media::UploadNewsletterReader(ctx, media_.get(), data, type, resp);
}
// The path, handle and hash are three strings in a row, so only their order tells them apart.
Error Client::DeleteMedia(const Context& ctx, std::string_view type, const std::string& directPath,
                          const std::string& encHandle, const std::string& fileEncSha256) {
  return media::DeleteMedia(ctx, media_.get(), type, directPath, encHandle, fileEncSha256);
}
Error Client::SendMediaRetryReceipt(const Context& ctx, const MessageInfo& info, const std::string& mediaKey) {
  return media::SendMediaRetryReceipt(ctx, core_.get(), info, mediaKey);
}

// --- app state ---

Error Client::FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced) {
  // The two flags sit side by side and a swap would compile. In a call ending in false, true the
  // first leaves fullSync off and the second turns onlyIfNotSynced on.
  return appState_->FetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}
Error Client::SendAppState(const Context& ctx, const appstate::PatchInfo& patch) {
  return appState_->SendAppState(ctx, patch);
}
// The timestamp is the caller's and is not replaced by the current time here.
Error Client::MarkNotDirty(const Context& ctx, const std::string& cleanType, Time ts) {
  return appState_->MarkNotDirty(ctx, cleanType, ts);
}

}  // namespace wa::api
