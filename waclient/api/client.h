// The public WhatsApp client: builds the client core and its feature layers, installs their
// node handlers and hooks before the first connect, and forwards the layers' public operations
// (the forwarding itself is in client_ops.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/options.h"
#include "client/core.h"
#include "send/builders.h"
#include "send/road.h"
#include "store/device.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf
namespace WAMsgApplication {
class MessageApplication_Metadata;
}
namespace WAWebProtobufsE2E {
class EncReactionMessage;
class HistorySyncNotification;
class PollUpdateMessage;
class PollVoteMessage;
class ReactionMessage;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace wa::crypto {
class ByteReader;
}
namespace wa::pair {
class Pairing;
struct QRChannelItem;
}  // namespace wa::pair
namespace wa::media {
class File;
class MediaClient;
struct DownloadParams;
struct UploadResponse;
}  // namespace wa::media
namespace wa::appstate {
class AppStateSync;
struct PatchInfo;
}  // namespace wa::appstate
namespace wa::users {
class PushConfig;
struct GetProfilePictureParams;
}  // namespace wa::users
namespace wa::groups {
struct CreateNewsletterParams;
struct GetNewsletterMessagesParams;
struct GetNewsletterUpdatesParams;
struct ReqCreateGroup;
}  // namespace wa::groups

namespace wa::api {

// A download refused because the file is larger than the client takes in at all; callers
// outside the library tell it apart from a failed download through this name.
extern const kvt::Sentinel& ErrDownloadTooLarge;

class Client {
 public:
  // With injected dependencies (tests and embedders with their own connector).
  Client(std::shared_ptr<store::Device> device, kvt::LoggerPtr logger, ClientDeps deps,
         client::ClientOptions opts = {});
  // For production: the facts from the protocol file, the real dependencies. A protocol file
  // that is set but does not load is an error.
  static kvt::Result<std::unique_ptr<Client>> create(std::shared_ptr<store::Device> device,
                                                     kvt::LoggerPtr logger, Options options);
  // Closes the client (see Close()).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the client for good: no event handler is called from here on, the connection is
  // closed, and every task the client and its pairing started is cancelled and waited for
  // within a bound (client::kTaskEndWait on the client's clock; the log names any that did not
  // end). Called from one of the client's own threads, the waiting runs aside. Later calls do
  // nothing.
  void Close();

  // --- connection ---
  kvt::Error Connect();
  // With InitialAutoReconnect, a first connect that fails in a way a later attempt may
  // overcome reports success and goes on reconnecting in the background.
  kvt::Error ConnectContext(const kvt::Context& ctx);
  void Disconnect();
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // True once connected and logged in; false when the time (the client's clock) runs out, and
  // at once while the last close was asked for (Disconnect).
  bool WaitForConnection(kvt::Millis timeout);

  // --- events ---
  uint32_t AddEventHandler(client::EventHandler h);
  uint32_t AddEventHandlerWithSuccessStatus(client::EventHandlerWithSuccessStatus h);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();

  // --- proxies and HTTP (set before connecting) ---
  kvt::Error SetProxyAddress(const std::string& addr, client::SetProxyOptions opts = {});
  void SetProxy(std::optional<client::DialProxy> proxy, client::SetProxyOptions opts = {});
  void SetMediaHTTPClient(std::shared_ptr<client::HttpClient> c);

  // --- sending ---
  send::SendResult SendMessage(const kvt::Context& ctx, const JID& to, const WAWebProtobufsE2E::Message& msg,
                               const std::vector<send::SendRequestExtra>& extra = {});
  // A protocol message to the own primary device.
  send::SendResult SendPeerMessage(const kvt::Context& ctx, const WAWebProtobufsE2E::Message& msg);
  // A Messenger-mode message: a consumer or Armadillo application message (metadata may be null).
  send::SendResult SendFBMessage(const kvt::Context& ctx, const JID& to, const google::protobuf::MessageLite& msg,
                                 const WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
                                 const std::vector<send::SendRequestExtra>& extra = {});

  // --- ready-made messages for earlier messages and chats (no network), and two that send ---
  std::shared_ptr<WACommon::MessageKey> BuildMessageKey(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildRevoke(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                   const std::string& reaction);
  send::BuiltMessage BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int count);
  send::BuiltMessage BuildEdit(const JID& chat, const std::string& id, const WAWebProtobufsE2E::Message& newContent);
  send::SendResult RevokeMessage(const kvt::Context& ctx, const JID& chat, const std::string& id);
  kvt::Error SetDisappearingTimer(const kvt::Context& ctx, const JID& chat, kvt::Millis timer,
                                  Time settingTime = Time{});

  // --- calls and business orders ---
  kvt::Error RejectCall(const kvt::Context& ctx, const JID& caller, const std::string& callID);
  kvt::Result<OrderDetails> GetOrderDetails(const kvt::Context& ctx, const std::string& orderID,
                                            const std::string& token);

  // --- passkey linking: the application's assertion, then the owner's confirmation ---
  kvt::Error SendPasskeyResponse(const kvt::Context& ctx, const WebAuthnResponse& resp);
  kvt::Error SendPasskeyConfirmation(const kvt::Context& ctx);

  // --- session ---
  // Removes this companion at the server, disconnects and deletes the device data; refused in
  // Messenger mode.
  kvt::Error Logout(const kvt::Context& ctx);
  // Closes the socket so that the ordinary reconnect runs.
  void ResetConnection();
  void SetMaxParallelRetryReceiptHandling(int n);
  // Before connecting an unpaired device.
  kvt::Result<std::shared_ptr<kvt::Channel<pair::QRChannelItem>>> GetQRChannel(const kvt::Context& ctx);
  kvt::Result<std::string> PairPhone(const kvt::Context& ctx, std::string_view phone, bool showPushNotification,
                                     const std::string& clientType, const std::string& clientDisplayName);
  kvt::Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const JID& chat, std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg);

  // --- presence and chat state ---
  kvt::Error SendPresence(const kvt::Context& ctx, const Presence& state);
  kvt::Error SubscribePresence(const kvt::Context& ctx, const JID& jid);
  kvt::Error SendChatPresence(const kvt::Context& ctx, const JID& jid, const ChatPresence& state,
                              const ChatPresenceMedia& media = {});

  // --- privacy, the default disappearing timer and push ---
  kvt::Result<std::shared_ptr<const PrivacySettings>> TryFetchPrivacySettings(const kvt::Context& ctx,
                                                                              bool ignoreCache);
  // Empty settings when they cannot be had (and, without a query, in Messenger mode).
  PrivacySettings GetPrivacySettings(const kvt::Context& ctx);
  kvt::Result<PrivacySettings> SetPrivacySetting(const kvt::Context& ctx, const PrivacySettingType& name,
                                                 const PrivacySetting& value);
  kvt::Error SetDefaultDisappearingTimer(const kvt::Context& ctx, kvt::Millis timer);
  kvt::Result<client::NodePtr> GetServerPushNotificationConfig(const kvt::Context& ctx);
  kvt::Error RegisterForPushNotifications(const kvt::Context& ctx, const users::PushConfig& config);

  // --- users: accounts, devices, profiles, links, bots and the block list ---
  kvt::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const kvt::Context& ctx,
                                                              const std::vector<std::string>& phones);
  kvt::Result<std::map<JID, UserInfo>> GetUserInfo(const kvt::Context& ctx, const std::vector<JID>& jids);
  kvt::Result<std::vector<JID>> GetUserDevices(const kvt::Context& ctx, const std::vector<JID>& jids);
  kvt::Result<std::vector<JID>> GetUserDevicesContext(const kvt::Context& ctx, const std::vector<JID>& jids);
  // None with no error when the picture is unchanged.
  kvt::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(const kvt::Context& ctx, const JID& jid);
  kvt::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(
      const kvt::Context& ctx, const JID& jid, const std::optional<users::GetProfilePictureParams>& params);
  kvt::Result<BusinessProfile> GetBusinessProfile(const kvt::Context& ctx, const JID& jid);
  kvt::Error SetStatusMessage(const kvt::Context& ctx, const SetStatusInput& input);
  kvt::Result<BusinessMessageLinkTarget> ResolveBusinessMessageLink(const kvt::Context& ctx, std::string_view code);
  kvt::Result<ContactQRLinkTarget> ResolveContactQRLink(const kvt::Context& ctx, std::string_view code);
  kvt::Result<std::string> GetContactQRLink(const kvt::Context& ctx, bool revoke);
  kvt::Result<std::vector<BotListInfo>> GetBotListV2(const kvt::Context& ctx);
  kvt::Result<std::vector<BotProfileInfo>> GetBotProfiles(const kvt::Context& ctx,
                                                          const std::vector<BotListInfo>& bots);
  // None with no error when the given hash is current.
  kvt::Result<std::optional<Blocklist>> GetBlocklist(const kvt::Context& ctx, std::string_view dhash = {});
  // action "block" or "unblock".
  kvt::Result<std::optional<Blocklist>> UpdateBlocklist(const kvt::Context& ctx, const JID& jid,
                                                       std::string_view action, std::string_view dhash = {});

  // --- groups ---
  kvt::Result<GroupInfo> GetGroupInfo(const kvt::Context& ctx, const JID& group);
  kvt::Result<GroupInfo> CreateGroup(const kvt::Context& ctx, const groups::ReqCreateGroup& req);
  kvt::Error LeaveGroup(const kvt::Context& ctx, const JID& group);
  kvt::Error LinkGroup(const kvt::Context& ctx, const JID& parent, const JID& child);
  kvt::Error UnlinkGroup(const kvt::Context& ctx, const JID& parent, const JID& child);
  // change: "add", "remove", "promote" or "demote".
  kvt::Result<std::vector<GroupParticipant>> UpdateGroupParticipants(const kvt::Context& ctx, const JID& group,
                                                                     const std::vector<JID>& participants,
                                                                     const std::string& change);
  kvt::Result<std::vector<GroupParticipantRequest>> GetGroupRequestParticipants(const kvt::Context& ctx,
                                                                               const JID& group);
  // action: "approve" or "reject".
  kvt::Result<std::vector<GroupParticipant>> UpdateGroupRequestParticipants(const kvt::Context& ctx,
                                                                            const JID& group,
                                                                            const std::vector<JID>& participants,
                                                                            const std::string& action);
  kvt::Error SetGroupName(const kvt::Context& ctx, const JID& group, const std::string& name);
  kvt::Error SetGroupTopic(const kvt::Context& ctx, const JID& group, const std::string& previousID,
                           const std::string& newID, const std::string& topic);
  kvt::Error SetGroupDescription(const kvt::Context& ctx, const JID& group, const std::string& description);
  kvt::Error SetGroupLocked(const kvt::Context& ctx, const JID& group, bool locked);
  kvt::Error SetGroupAnnounce(const kvt::Context& ctx, const JID& group, bool announce);
  kvt::Error SetGroupJoinApprovalMode(const kvt::Context& ctx, const JID& group, bool on);
  kvt::Error SetGroupMemberAddMode(const kvt::Context& ctx, const JID& group, const GroupMemberAddMode& mode);
  kvt::Result<std::string> SetGroupPhoto(const kvt::Context& ctx, const JID& group,
                                         const std::optional<std::string>& image);
  kvt::Result<std::string> GetGroupInviteLink(const kvt::Context& ctx, const JID& group, bool reset);
  kvt::Result<GroupInfo> GetGroupInfoFromInvite(const kvt::Context& ctx, const JID& group, const JID& inviter,
                                                const std::string& code, int64_t expiration);
  kvt::Error JoinGroupWithInvite(const kvt::Context& ctx, const JID& group, const JID& inviter,
                                 const std::string& code, int64_t expiration);
  kvt::Result<GroupInfo> GetGroupInfoFromLink(const kvt::Context& ctx, const std::string& code);
  kvt::Result<JID> JoinGroupWithLink(const kvt::Context& ctx, const std::string& code);
  kvt::Result<std::vector<GroupInfo>> GetJoinedGroups(const kvt::Context& ctx);
  kvt::Result<std::vector<GroupLinkTarget>> GetSubGroups(const kvt::Context& ctx, const JID& community);
  kvt::Result<std::vector<JID>> GetLinkedGroupsParticipants(const kvt::Context& ctx, const JID& community);

  // --- newsletters ---
  kvt::Result<kvt::Millis> NewsletterSubscribeLiveUpdates(const kvt::Context& ctx, const JID& newsletter);
  kvt::Error NewsletterMarkViewed(const kvt::Context& ctx, const JID& newsletter,
                                  const std::vector<int64_t>& serverIDs);
  kvt::Error NewsletterSendReaction(const kvt::Context& ctx, const JID& newsletter, int64_t serverID,
                                    const std::string& reaction, const std::string& messageID);
  kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfo(const kvt::Context& ctx, const JID& newsletter);
  kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfoWithInvite(const kvt::Context& ctx,
                                                                             const std::string& key);
  kvt::Result<std::vector<NewsletterMetadata>> GetSubscribedNewsletters(const kvt::Context& ctx);
  kvt::Result<std::optional<NewsletterMetadata>> CreateNewsletter(const kvt::Context& ctx,
                                                                  const groups::CreateNewsletterParams& params);
  kvt::Error AcceptTOSNotice(const kvt::Context& ctx, const std::string& noticeID, const std::string& stage);
  kvt::Error NewsletterToggleMute(const kvt::Context& ctx, const JID& newsletter, bool mute);
  kvt::Error FollowNewsletter(const kvt::Context& ctx, const JID& newsletter);
  kvt::Error UnfollowNewsletter(const kvt::Context& ctx, const JID& newsletter);
  kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessages(
      const kvt::Context& ctx, const JID& newsletter,
      const std::optional<groups::GetNewsletterMessagesParams>& params);
  kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessageUpdates(
      const kvt::Context& ctx, const JID& newsletter, const std::optional<groups::GetNewsletterUpdatesParams>& params);

  // --- receipts, status privacy and history sync ---
  kvt::Error MarkRead(const kvt::Context& ctx, const std::vector<std::string>& ids, Time timestamp,
                      const JID& chat, const JID& sender, const std::vector<ReceiptType>& types = {});
  void SetForceActiveDeliveryReceipts(bool active);
  kvt::Error SendProtocolMessageReceipt(const kvt::Context& ctx, const std::string& id, const std::string& type);
  kvt::Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const kvt::Context& ctx);
  kvt::Result<std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const kvt::Context& ctx, const std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>& notif,
      bool synchronousStorage);
  kvt::Error SendHistorySyncServerErrorReceipt(const kvt::Context& ctx, const std::string& msgID,
                                               const std::string& mediaKey);

  // --- message secrets: reactions, comments, polls and edits sealed with them ---
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::ReactionMessage>> DecryptReaction(const kvt::Context& ctx,
                                                                                  const events::Message& reaction);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptComment(const kvt::Context& ctx,
                                                                         const events::Message& comment);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::PollVoteMessage>> DecryptPollVote(const kvt::Context& ctx,
                                                                                  const events::Message& vote);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptSecretEncryptedMessage(
      const kvt::Context& ctx, const events::Message& evt);
  static std::vector<std::string> HashPollOptions(const std::vector<std::string>& optionNames);
  static std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                       const std::vector<std::string>& optionNames,
                                                                       int selectableOptionCount);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> BuildPollVote(const kvt::Context& ctx,
                                                                        const MessageInfo& pollInfo,
                                                                        const std::vector<std::string>& optionNames);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::PollUpdateMessage>> EncryptPollVote(
      const kvt::Context& ctx, const MessageInfo& pollInfo, const WAWebProtobufsE2E::PollVoteMessage& vote);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> EncryptComment(const kvt::Context& ctx,
                                                                         const MessageInfo& rootMsgInfo,
                                                                         const WAWebProtobufsE2E::Message& comment);
  kvt::Result<std::shared_ptr<WAWebProtobufsE2E::EncReactionMessage>> EncryptReaction(
      const kvt::Context& ctx, const MessageInfo& rootMsgInfo, WAWebProtobufsE2E::ReactionMessage& reaction);

  // --- media, through the client's one media connection (type: a media key info such as
  // "WhatsApp Image Keys") ---
  kvt::Result<std::string> Download(const kvt::Context& ctx, const google::protobuf::Message& msg);
  kvt::Error DownloadToFile(const kvt::Context& ctx, const google::protobuf::Message& msg, media::File& file);
  kvt::Result<std::string> DownloadAny(const kvt::Context& ctx, const google::protobuf::Message* msg);
  kvt::Result<std::string> DownloadThumbnail(const kvt::Context& ctx, const google::protobuf::Message& msg);
  kvt::Result<std::string> DownloadFB(const kvt::Context& ctx, const google::protobuf::Message& integral,
                                      std::string_view type);
  kvt::Error DownloadFBToFile(const kvt::Context& ctx, const google::protobuf::Message& integral,
                              std::string_view type, media::File& file);
  kvt::Result<std::string> DownloadMediaWithPath(const kvt::Context& ctx, const media::DownloadParams& p);
  kvt::Error DownloadMediaWithPathToFile(const kvt::Context& ctx, const media::DownloadParams& p, media::File& file);
  kvt::Result<std::string> DownloadMediaWithOnlyPath(const kvt::Context& ctx, const std::string& directPath);
  kvt::Error DownloadMediaWithOnlyPathToFile(const kvt::Context& ctx, const std::string& directPath,
                                             media::File& file);
  kvt::Result<StickerPack> FetchStickerPack(const kvt::Context& ctx, const std::string& packID);
  kvt::Error Upload(const kvt::Context& ctx, std::string_view plain, std::string_view type,
                    media::UploadResponse& resp);
  // The stream is encrypted into scratch (null: a temporary file, removed at the end).
  kvt::Error UploadReader(const kvt::Context& ctx, crypto::ByteReader& plain, media::File* scratch,
                          std::string_view type, media::UploadResponse& resp);
  kvt::Error UploadNewsletter(const kvt::Context& ctx, std::string_view plain, std::string_view type,
                              media::UploadResponse& resp);
  kvt::Error UploadNewsletterReader(const kvt::Context& ctx, media::File& data, std::string_view type,
                                    media::UploadResponse& resp);
  kvt::Error DeleteMedia(const kvt::Context& ctx, std::string_view type, const std::string& directPath,
                         const std::string& encHandle, const std::string& fileEncSha256);
  kvt::Error SendMediaRetryReceipt(const kvt::Context& ctx, const MessageInfo& info, const std::string& mediaKey);

  // --- app state ---
  kvt::Error FetchAppState(const kvt::Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced);
  kvt::Error SendAppState(const kvt::Context& ctx, const appstate::PatchInfo& patch);
  kvt::Error MarkNotDirty(const kvt::Context& ctx, const std::string& cleanType, Time ts);

  // The core, for the layers wired in here and for tests.
  client::Client& core() { return *core_; }
  // QR channel and phone-code pairing.
  pair::Pairing& pairing() { return *pairing_; }
  // Media transfers (the media connection cache is shared by every media operation).
  media::MediaClient& mediaClient() { return *media_; }
  const std::shared_ptr<media::MediaClient>& sharedMediaClient() const { return media_; }
  // App-state sync: fetch, send, dirty flags, recoveries.
  appstate::AppStateSync& appState() { return *appState_; }

 private:
  // The layers' node handlers and hooks; runs once, before any connect.
  void install();

  std::shared_ptr<client::Client> core_;
  std::shared_ptr<pair::Pairing> pairing_;
  std::shared_ptr<media::MediaClient> media_;
  std::shared_ptr<appstate::AppStateSync> appState_;
};

// The production connector: dial (through proxy() when it names one), frame socket, login with
// the server's certificate chain, and Noise.
std::shared_ptr<client::Connector> productionConnector(const std::shared_ptr<store::Device>& device,
                                                       const kvt::LoggerPtr& logger,
                                                       const std::shared_ptr<const protocol::Facts>& facts,
                                                       const Options& options,
                                                       std::function<std::string()> proxy);

}  // namespace wa::api
