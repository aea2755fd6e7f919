// The events the client hands to its host program: one record per kind of happening, the
// numeric reasons of connection failures and bans with their texts, and the unwrapping of a
// received message. Protobuf messages are held by shared pointer to const; their generated
// headers stay in the .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/extra/markers.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/error.h"

namespace wa::binary {
struct Node;
}  // namespace wa::binary
namespace WAWebProtobufsE2E {
class Message;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}  // namespace WAWebProtobufsWeb
namespace WAWebProtobufsHistorySync {
class HistorySync;
}  // namespace WAWebProtobufsHistorySync
namespace WACompanionReg {
class ClientPairingProps;
}  // namespace WACompanionReg
namespace WAMsgTransport {
class MessageTransport;
}  // namespace WAMsgTransport
namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication
namespace InstamadilloTransportPayload {
class TransportPayload;
}  // namespace InstamadilloTransportPayload
namespace WAWebProtobufSyncAction {
class SyncActionValue;
class MuteAction;
class PinAction;
class ArchiveChatAction;
class ContactAction;
class MarkChatAsReadAction;
class UserStatusMuteAction;
class ClearChatAction;
class DeleteChatAction;
class StarAction;
class DeleteMessageForMeAction;
class PushNameSetting;
class UnarchiveChatsSetting;
class LabelEditAction;
class LabelAssociationAction;
}  // namespace WAWebProtobufSyncAction

namespace wa::events {

template <class T>
using Ptr = std::shared_ptr<const T>;
using NodePtr = Ptr<binary::Node>;
using MessagePtr = Ptr<WAWebProtobufsE2E::Message>;
using Duration = std::chrono::seconds;

// Connection failure reasons.

struct ConnectFailureReason {
  int Code = 0;
  bool IsLoggedOut() const;
  std::string NumberString() const;
  // "<code>: <text>", or "<code>: unknown error".
  std::string String() const;
  bool operator==(const ConnectFailureReason&) const = default;
};
inline constexpr ConnectFailureReason ConnectFailureLoggedOut{401};
inline constexpr ConnectFailureReason ConnectFailureTempBanned{402};
inline constexpr ConnectFailureReason ConnectFailureMainDeviceGone{403};
inline constexpr ConnectFailureReason ConnectFailureClientOutdated{405};
inline constexpr ConnectFailureReason ConnectFailureUnknownLogout{406};
inline constexpr ConnectFailureReason ConnectFailureBadUserAgent{409};
inline constexpr ConnectFailureReason ConnectFailureCATExpired{413};
inline constexpr ConnectFailureReason ConnectFailureCATInvalid{414};

struct TempBanReason {
  int Code = 0;
  std::string String() const;
  bool operator==(const TempBanReason&) const = default;
};
inline constexpr TempBanReason TempBanSentToTooManyPeople{101};
inline constexpr TempBanReason TempBanBlockedByUsers{102};
inline constexpr TempBanReason TempBanCreatedTooManyGroups{103};
inline constexpr TempBanReason TempBanSentTooManySameMessage{104};
inline constexpr TempBanReason TempBanBroadcastList{106};

// Text enumerations: the attribute texts as received.
using BlocklistAction = std::string;
using BlocklistChangeAction = std::string;
using UnavailableType = std::string;
using DecryptFailMode = std::string;

// Connection and session.

struct Connected {};
struct Disconnected {};
struct KeepAliveTimeout {
  int ErrorCount = 0;
  Time LastSuccess{};
};
struct KeepAliveRestored {};
struct LoggedOut {
  bool OnConnect = false;
  ConnectFailureReason Reason;
  std::string PermanentDisconnectDescription() const;
};
struct StreamReplaced {
  std::string PermanentDisconnectDescription() const;
};
struct ManualLoginReconnect {};
struct TemporaryBan {
  TempBanReason Code;
  Duration Expire{0};
  std::string String() const;
  std::string PermanentDisconnectDescription() const;
};
struct ConnectFailure {
  ConnectFailureReason Reason;
  std::string Message;
  NodePtr Raw;
  std::string PermanentDisconnectDescription() const;
};
struct ClientOutdated {
  std::string PermanentDisconnectDescription() const;
};
struct CATRefreshError {
  kvt::Error Error;
  std::string PermanentDisconnectDescription() const;
};
struct StreamError {
  std::string Code;
  NodePtr Raw;
};
struct OfflineSyncPreview {
  int Total = 0, AppDataChanges = 0, Messages = 0, Notifications = 0, Receipts = 0;
};
struct OfflineSyncCompleted {
  int Count = 0;
};

// Pairing.

struct QR {
  std::vector<std::string> Codes;
};
struct QRScannedWithoutMultidevice {};
struct PairSuccess {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  Ptr<WACompanionReg::ClientPairingProps> Props;
};
struct PairError {
  JID ID;
  JID LID;
  std::string BusinessName;
  std::string Platform;
  Ptr<WACompanionReg::ClientPairingProps> Props;
  kvt::Error Error;
};
struct PairPasskeyRequest {
  std::optional<WebAuthnPublicKey> PublicKey;
};
struct PairPasskeyConfirmation {
  std::string Code;
  bool SkipHandoffUX = false;
};
struct PairPasskeyError {
  kvt::Error Error;
  bool Continuation = false;
};
struct RotateADVSecret {
  std::string OldSecret, NewSecret;
};

// Messages and presence.

struct NewsletterMessageMeta {
  Time EditTS{};
  Time OriginalTS{};
};

// One received message. No constructors may be declared: the member shares the record's name.
struct Message {
  MessageInfo Info;
  MessagePtr Message;  // unwrapped
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsLottieSticker = false;
  bool IsBotInvoke = false;
  bool IsEdit = false;
  Ptr<WAWebProtobufsWeb::WebMessageInfo> SourceWebMsg;  // messages from history
  std::string UnavailableRequestID;
  int RetryCount = 0;
  std::optional<NewsletterMessageMeta> NewsletterMeta;
  MessagePtr RawMessage;  // as received

  // Sets Message, the flags and Info.DeviceSentMeta from RawMessage, peeling the wrappers.
  events::Message& UnwrapRaw();
};

// The payload of a Messenger-mode message: one sub-protocol application, or nothing.
using FBApplicationPayload =
    std::variant<std::monostate, Ptr<WAConsumerApplication::ConsumerApplication>,
                 Ptr<WAArmadilloApplication::Armadillo>, Ptr<WAMultiDevice::MultiDevice>,
                 Ptr<InstamadilloAddMessage::AddMessagePayload>,
                 Ptr<InstamadilloDeleteMessage::DeleteMessagePayload>,
                 Ptr<InstamadilloSupplementMessage::SupplementMessagePayload>,
                 WAMsgApplication::Unsupported_BusinessApplication,
                 WAMsgApplication::Unsupported_PaymentApplication,
                 WAMsgApplication::Unsupported_Voip>;

struct FBMessage {
  MessageInfo Info;
  FBApplicationPayload Message;
  int RetryCount = 0;
  Ptr<WAMsgTransport::MessageTransport> Transport;
  Ptr<WAMsgApplication::MessageApplication> FBApplication;
  Ptr<InstamadilloTransportPayload::TransportPayload> IGTransport;

  // The payload when it is of that kind, else null.
  Ptr<WAConsumerApplication::ConsumerApplication> GetConsumerApplication() const;
  Ptr<WAArmadilloApplication::Armadillo> GetArmadillo() const;
};

struct UndecryptableMessage {
  MessageInfo Info;
  bool IsUnavailable = false;
  events::UnavailableType UnavailableType;
  events::DecryptFailMode DecryptFailMode;
};
struct Receipt : MessageSource {
  std::vector<std::string> MessageIDs;
  Time Timestamp{};
  ReceiptType Type;
  JID MessageSender;
};
struct ChatPresence : MessageSource {
  ::wa::ChatPresence State;
  ChatPresenceMedia Media;
};
struct Presence {
  JID From;
  bool Unavailable = false;
  Time LastSeen{};
};
struct HistorySync {
  Ptr<WAWebProtobufsHistorySync::HistorySync> Data;
  Ptr<WAWebProtobufsE2E::HistorySyncNotification> Notification;
};
struct MediaRetryError {
  int Code = 0;
};
struct MediaRetry {
  std::string Ciphertext;
  std::string IV;
  std::optional<MediaRetryError> Error;
  Time Timestamp{};
  std::string MessageID;
  JID ChatID;
  JID SenderID;
  bool FromMe = false;
};

// Contacts, identity and account.

struct IdentityChange {
  wa::JID JID;
  Time Timestamp{};
  bool Implicit = false;
};
struct PushName {
  wa::JID JID;
  wa::JID JIDAlt;
  std::optional<MessageInfo> Message;
  std::string OldPushName, NewPushName;
};
struct BusinessName {
  wa::JID JID;
  std::optional<MessageInfo> Message;
  std::string OldBusinessName, NewBusinessName;
};
struct Picture {
  wa::JID JID;
  wa::JID Author;
  Time Timestamp{};
  bool Remove = false;
  std::string PictureID;
};
struct UserAbout {
  wa::JID JID;
  std::string Status;
  Time Timestamp{};
};
struct PrivacySettings {
  ::wa::PrivacySettings NewSettings;
  bool GroupAddChanged = false, LastSeenChanged = false, StatusChanged = false,
       ProfileChanged = false, ReadReceiptsChanged = false, OnlineChanged = false,
       CallAddChanged = false, MessagesChanged = false, DefenseChanged = false,
       StickersChanged = false;
};
struct BlocklistChange {
  wa::JID JID;
  BlocklistChangeAction Action;
};
struct Blocklist {
  BlocklistAction Action;
  std::string DHash, PrevDHash;
  std::vector<BlocklistChange> Changes;
};

// App-state changes.

namespace sa = ::WAWebProtobufSyncAction;

struct AppState {
  std::vector<std::string> Index;
  Ptr<sa::SyncActionValue> SyncActionValue;
};
struct AppStateSyncComplete {
  std::string Name;
  uint64_t Version = 0;
  bool Recovery = false;
};
struct AppStateSyncError {
  std::string Name;
  kvt::Error Error;
  bool FullSync = false;
};

template <class A>
struct ChatSettingChange {
  wa::JID JID;
  Time Timestamp{};
  Ptr<A> Action;
  bool FromFullSync = false;
};
struct Mute : ChatSettingChange<sa::MuteAction> {};
struct Pin : ChatSettingChange<sa::PinAction> {};
struct Archive : ChatSettingChange<sa::ArchiveChatAction> {};
struct Contact : ChatSettingChange<sa::ContactAction> {};
struct MarkChatAsRead : ChatSettingChange<sa::MarkChatAsReadAction> {};
struct UserStatusMute : ChatSettingChange<sa::UserStatusMuteAction> {};
struct ClearChat : ChatSettingChange<sa::ClearChatAction> {
  bool DeleteMedia = false;
};
struct DeleteChat : ChatSettingChange<sa::DeleteChatAction> {
  bool DeleteMedia = false;
};

template <class A>
struct MessageSettingChange {
  JID ChatJID;
  JID SenderJID;
  bool IsFromMe = false;
  std::string MessageID;
  Time Timestamp{};
  Ptr<A> Action;
  bool FromFullSync = false;
};
struct Star : MessageSettingChange<sa::StarAction> {};
struct DeleteForMe : MessageSettingChange<sa::DeleteMessageForMeAction> {};

template <class A>
struct AccountSettingChange {
  Time Timestamp{};
  Ptr<A> Action;
  bool FromFullSync = false;
};
struct PushNameSetting : AccountSettingChange<sa::PushNameSetting> {};
struct UnarchiveChatsSetting : AccountSettingChange<sa::UnarchiveChatsSetting> {};

struct LabelEdit {
  Time Timestamp{};
  std::string LabelID;
  Ptr<sa::LabelEditAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationChat {
  wa::JID JID;
  Time Timestamp{};
  std::string LabelID;
  Ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};
struct LabelAssociationMessage {
  wa::JID JID;
  Time Timestamp{};
  std::string LabelID;
  std::string MessageID;
  Ptr<sa::LabelAssociationAction> Action;
  bool FromFullSync = false;
};

// Groups. Absent parts did not change.

struct GroupInfo {
  wa::JID JID;
  std::string Notify;
  std::optional<wa::JID> Sender;
  std::optional<wa::JID> SenderPN;
  Time Timestamp{};
  std::optional<GroupName> Name;
  std::optional<GroupTopic> Topic;
  std::optional<GroupLocked> Locked;
  std::optional<GroupAnnounce> Announce;
  std::optional<GroupEphemeral> Ephemeral;
  std::optional<GroupMembershipApprovalMode> MembershipApprovalMode;
  std::optional<GroupDelete> Delete;
  std::optional<GroupLinkChange> Link;
  std::optional<GroupLinkChange> Unlink;
  std::optional<std::string> NewInviteLink;
  std::string PrevParticipantVersionID, ParticipantVersionID, JoinReason;
  std::vector<wa::JID> Join, Leave, Promote, Demote;
  bool Suspended = false, Unsuspended = false;
  std::vector<NodePtr> UnknownChanges;
};
struct JoinedGroup : ::wa::GroupInfo {
  std::string Reason, Type, CreateKey;
  std::optional<wa::JID> Sender;
  std::optional<wa::JID> SenderPN;
  std::string Notify;
};

// Newsletters, filled from the service's JSON notifications. Mex never travels in JSON.

struct MexNotificationData {
  Time Timestamp{};
  std::string OpName;
};
struct NewsletterJoin : NewsletterMetadata {
  MexNotificationData Mex;
};
struct NewsletterLeave {
  MexNotificationData Mex;
  wa::JID ID;             // "id"
  NewsletterRole Role;    // "role"
};
struct NewsletterMuteChange {
  MexNotificationData Mex;
  wa::JID ID;                // "id"
  NewsletterMuteState Mute;  // "mute"
};
struct NewsletterMilestone {
  MexNotificationData Mex;
  wa::JID ID;                    // "newsletter_id"
  int64_t MessageServerID = 0;   // "message_server_id", a number in a JSON string
  std::string Type;              // "type"
  int64_t Value = 0;             // "value"
  std::string ReactionCode;      // "reaction_code"
};
struct NotifyAccountReachoutTimelock {
  MexNotificationData Mex;
  std::string EnforcementType;  // "enforcement_type", omitted when empty
  bool IsActive = false;        // "is_active", omitted when false
  Time TimeEnforcementEnds{};   // "time_enforcement_ends", Unix seconds in a JSON string
};
struct NewsletterLiveUpdate {
  wa::JID JID;
  std::chrono::sys_time<std::chrono::microseconds> Time{};  // a wa::Time
  std::vector<NewsletterMessage> Messages;
};

kvt::Error FromJSON(std::string_view json, NewsletterJoin& out);
kvt::Error FromJSON(std::string_view json, NewsletterLeave& out);
kvt::Error FromJSON(std::string_view json, NewsletterMuteChange& out);
kvt::Error FromJSON(std::string_view json, NewsletterMilestone& out);
kvt::Error FromJSON(std::string_view json, NotifyAccountReachoutTimelock& out);
std::string ToJSON(const NewsletterMilestone& v);
std::string ToJSON(const NotifyAccountReachoutTimelock& v);

// Calls: each begins with the basic call data and ends with the call node.

struct CallOffer : BasicCallMeta, CallRemoteMeta {
  NodePtr Data;
};
struct CallPreAccept : BasicCallMeta, CallRemoteMeta {
  NodePtr Data;
};
struct CallAccept : BasicCallMeta, CallRemoteMeta {
  NodePtr Data;
};
struct CallTransport : BasicCallMeta, CallRemoteMeta {
  NodePtr Data;
};
struct CallOfferNotice : BasicCallMeta {
  std::string Media, Type;
  NodePtr Data;
};
struct CallReject : BasicCallMeta {
  NodePtr Data;
};
struct CallRelayLatency : BasicCallMeta {
  NodePtr Data;
};
struct CallTerminate : BasicCallMeta {
  std::string Reason;
  NodePtr Data;
};
struct UnknownCallEvent {
  NodePtr Node;
};

// Hours, minutes and seconds with unit letters, e.g. 24h0m0s.
std::string FormatDuration(Duration d);

}  // namespace wa::events
