// The plain records the client's layers, events, stores and the bridge share: message metadata,
// contacts and privacy, calls, groups, newsletters, GraphQL answers, sticker packs, orders and
// passkey pairing, with the JSON forms of those the service reads or writes as JSON.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/jid.h"
#include "util/error.h"

// Protobuf messages held by reference; their headers stay in the .cpp files that use them.
namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert
namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa {

// A point in time with microsecond precision. The zero time is the Unix epoch value Time{}.
using Time = std::chrono::sys_time<std::chrono::microseconds>;
inline bool IsZeroTime(Time t) { return t == Time{}; }
// Counts of Unit after the epoch that a Time holds: |n| up to this.
template <class Unit>
inline constexpr int64_t kTimeCountLimit = std::chrono::duration_cast<Unit>(Time::duration::max()).count();
template <class Unit, std::integral I>
constexpr bool TimeCountFits(I n) {
  return !std::cmp_greater(n, kTimeCountLimit<Unit>) && !std::cmp_less(n, -kTimeCountLimit<Unit>);
}
// The one conversion of a time count from outside (the service, the phone, stored rows), signed
// or unsigned: a count that Time cannot hold is clamped to the nearest end, never wrapped.
template <class Unit, std::integral I>
constexpr Time TimeFromCount(I n) {
  constexpr int64_t lim = kTimeCountLimit<Unit>;
  if (std::cmp_greater(n, lim)) return Time(Unit(lim));
  if (std::cmp_less(n, -lim)) return Time(Unit(-lim));
  return Time(Unit(static_cast<int64_t>(n)));
}
template <std::integral I>
constexpr Time TimeFromUnix(I sec) { return TimeFromCount<std::chrono::seconds>(sec); }
template <std::integral I>
constexpr Time TimeFromUnixMilli(I ms) { return TimeFromCount<std::chrono::milliseconds>(ms); }
template <std::integral I>
constexpr Time TimeFromUnixMicro(I us) { return TimeFromCount<std::chrono::microseconds>(us); }
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t UnixMilli(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Text enumerations: the values the system names; values from the service are kept as received.
using AddressingMode = std::string;
inline constexpr std::string_view AddressingModePN = "pn";
inline constexpr std::string_view AddressingModeLID = "lid";

using ReceiptType = std::string;
inline constexpr std::string_view ReceiptTypeDelivered = "";
inline constexpr std::string_view ReceiptTypeRead = "read";
inline constexpr std::string_view ReceiptTypeReadSelf = "read-self";
inline constexpr std::string_view ReceiptTypePlayed = "played";
inline constexpr std::string_view ReceiptTypeSender = "sender";
inline constexpr std::string_view ReceiptTypeInactive = "inactive";
inline constexpr std::string_view ReceiptTypePeerMsg = "peer_msg";
inline constexpr std::string_view ReceiptTypeHistorySync = "hist_sync";
inline constexpr std::string_view ReceiptTypeRetry = "retry";
inline constexpr std::string_view ReceiptTypeServerError = "server-error";
// The debug text: "types.ReceiptTypeRead", or types.ReceiptType("<value>") for others.
std::string ReceiptTypeGoString(std::string_view t);

using ChatPresence = std::string;
inline constexpr std::string_view ChatPresenceComposing = "composing";
inline constexpr std::string_view ChatPresencePaused = "paused";
using ChatPresenceMedia = std::string;
using Presence = std::string;
inline constexpr std::string_view PresenceAvailable = "available";
inline constexpr std::string_view PresenceUnavailable = "unavailable";
using EditAttribute = std::string;
using BotEditType = std::string;
using PrivacySetting = std::string;
using PrivacySettingType = std::string;
using StatusPrivacyType = std::string;
inline constexpr std::string_view StatusPrivacyTypeWhitelist = "whitelist";
inline constexpr std::string_view StatusPrivacyTypeBlacklist = "blacklist";
using GroupMemberAddMode = std::string;
inline constexpr std::string_view GroupMemberAddModeAdmin = "admin_add";
inline constexpr std::string_view GroupMemberAddModeAllMember = "all_member_add";
using GroupLinkChangeType = std::string;
using GroupUnlinkReason = std::string;
inline constexpr std::string_view GroupLinkChangeTypeSub = "sub_group";
using NewsletterRole = std::string;
using NewsletterMuteState = std::string;
using NewsletterState = std::string;
using NewsletterVerificationState = std::string;
using NewsletterReactionsMode = std::string;
using NewsletterKeyType = std::string;
inline constexpr std::string_view NewsletterKeyTypeJID = "JID";
inline constexpr std::string_view NewsletterKeyTypeInvite = "INVITE";
// The four newsletter enumerations read their text lower-cased; never fails.
std::string UnmarshalNewsletterEnum(std::string_view text);

// Message metadata.

struct BroadcastRecipient {
  JID LID;
  JID PN;
  bool operator==(const BroadcastRecipient&) const = default;
};

struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  wa::AddressingMode AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  bool IsIncomingBroadcast() const;
  // The chat alone when the sender is the chat, else "<sender> in <chat>".
  std::string SourceString() const;
};

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  Time EditSenderTimestampMS{};
  std::string ClientThreadID;
};

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
};

struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
};

struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
  std::string VerifiedLevel;
  int64_t Version = 0;
  int64_t HostStorage = 0;
  int64_t ActualActors = 0;
  Time PrivacyModeTS{};
};

struct MessageInfo : MessageSource {
  std::string ID;
  int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  Time Timestamp{};
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  wa::MsgBotInfo MsgBotInfo;
  wa::MsgMetaInfo MsgMetaInfo;
  bool IsNewsletterStatus = false;
  std::optional<wa::VerifiedName> VerifiedName;
  std::optional<wa::DeviceSentMeta> DeviceSentMeta;
};

// Contacts, privacy and users.

struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  bool operator==(const ContactInfo&) const = default;
};

struct LocalChatSettings {
  bool Found = false;
  Time MutedUntil{};
  bool Pinned = false;
  bool Archived = false;
  bool operator==(const LocalChatSettings&) const = default;
};

struct PrivacySettings {
  PrivacySetting GroupAdd, LastSeen, Status, Profile, ReadReceipts, CallAdd, Online, Messages,
      Defense, Stickers;
};

struct StatusPrivacy {
  StatusPrivacyType Type;
  std::vector<JID> List;
  bool IsDefault = false;
};

struct UserInfo {
  std::optional<wa::VerifiedName> VerifiedName;
  std::string Status;
  std::string PictureID;
  std::vector<JID> Devices;
  JID LID;
};

struct IsOnWhatsAppResponse {
  std::string Query;
  wa::JID JID;
  bool IsIn = false;
  wa::JID PhoneNumber;
  std::optional<wa::VerifiedName> VerifiedName;
};

struct ProfilePictureInfo {
  std::string URL;         // "url"
  std::string ID;          // "id"
  std::string Type;        // "type"
  std::string DirectPath;  // "direct_path"
  std::string Hash;        // "hash", bytes
  bool operator==(const ProfilePictureInfo&) const = default;
};

struct Category {
  std::string ID, Name;
};

struct BusinessHoursConfig {
  std::string DayOfWeek, Mode, OpenTime, CloseTime;
};

struct BusinessProfile {
  wa::JID JID;
  std::string Address, Email;
  std::vector<Category> Categories;
  std::map<std::string, std::string> ProfileOptions;
  std::string BusinessHoursTimeZone;
  std::vector<BusinessHoursConfig> BusinessHours;
};

struct BlocklistItem {
  JID LID;
  JID PN;
  bool Active = false;
};

struct Blocklist {
  wa::AddressingMode AddressingMode;
  std::string DHash;
  std::vector<BlocklistItem> Items;

  std::vector<JID> LIDs() const;
  // Some item's LID or PN equals the JID in every field.
  bool IsBlocked(const JID& jid) const;
};

struct BotListInfo {
  JID BotJID;
  std::string PersonaID;
};

struct BotProfileCommand {
  std::string Name, Description;
};

struct BotProfileInfo {
  wa::JID JID;
  std::string Name, Attributes, Description, Category;
  bool IsDefault = false;
  std::vector<std::string> Prompts;
  std::string PersonaID;
  std::vector<BotProfileCommand> Commands;
  std::string CommandsDescription;
};

struct BusinessMessageLinkTarget {
  wa::JID JID;
  std::string PushName, VerifiedName;
  bool IsSigned = false;
  std::string VerifiedLevel, Message;
};

struct ContactQRLinkTarget {
  wa::JID JID;
  std::string Type, PushName;
};

// Calls.

struct BasicCallMeta {
  JID From;
  Time Timestamp{};
  JID CallCreator;
  JID CallCreatorAlt;
  std::string CallID;
  JID GroupJID;
};

struct CallRemoteMeta {
  std::string RemotePlatform, RemoteVersion;
};

// Groups.

struct GroupName {
  std::string Name;
  Time NameSetAt{};
  JID NameSetBy;
  JID NameSetByPN;
};

struct GroupTopic {
  std::string Topic;
  std::string TopicID;
  Time TopicSetAt{};
  JID TopicSetBy;
  JID TopicSetByPN;
  bool TopicDeleted = false;
};

struct GroupLocked {
  bool IsLocked = false;
};
struct GroupAnnounce {
  bool IsAnnounce = false;
  std::string AnnounceVersionID;
};
struct GroupEphemeral {
  bool IsEphemeral = false;
  uint32_t DisappearingTimer = 0;  // seconds
};
struct GroupIncognito {
  bool IsIncognito = false;
};
struct GroupParent {
  bool IsParent = false;
  std::string DefaultMembershipApprovalMode;
};
struct GroupLinkedParent {
  JID LinkedParentJID;
};
struct GroupIsDefaultSub {
  bool IsDefaultSubGroup = false;
};
struct GroupMembershipApprovalMode {
  bool IsJoinApprovalRequired = false;
};
struct GroupDelete {
  bool Deleted = false;
  std::string DeleteReason;
};

struct GroupParticipantAddRequest {
  std::string Code;
  Time Expiration{};
};

struct GroupParticipant {
  wa::JID JID;
  wa::JID PhoneNumber;
  wa::JID LID;
  bool IsAdmin = false;
  bool IsSuperAdmin = false;
  std::string DisplayName;
  int Error = 0;
  std::optional<GroupParticipantAddRequest> AddRequest;
};

struct GroupInfo : GroupName,
                   GroupTopic,
                   GroupLocked,
                   GroupAnnounce,
                   GroupEphemeral,
                   GroupIncognito,
                   GroupParent,
                   GroupLinkedParent,
                   GroupIsDefaultSub,
                   GroupMembershipApprovalMode {
  wa::JID JID;
  wa::JID OwnerJID;
  wa::JID OwnerPN;
  wa::AddressingMode AddressingMode;
  Time GroupCreated{};
  std::string CreatorCountryCode;
  std::string ParticipantVersionID;
  std::vector<GroupParticipant> Participants;
  int ParticipantCount = 0;
  GroupMemberAddMode MemberAddMode;
  bool Suspended = false;
};

struct GroupParticipantRequest {
  wa::JID JID;
  Time RequestedAt{};
};

struct GroupLinkTarget : GroupName, GroupIsDefaultSub {
  wa::JID JID;
};

struct GroupLinkChange {
  GroupLinkChangeType Type;
  GroupUnlinkReason UnlinkReason;
  GroupLinkTarget Group;
};

// Newsletters (the service's JSON).

struct WrappedNewsletterState {
  NewsletterState Type;  // "type"
  bool operator==(const WrappedNewsletterState&) const = default;
};

struct NewsletterText {
  std::string Text;    // "text"
  std::string ID;      // "id"
  Time UpdateTime{};   // "update_time", Unix microseconds as a JSON string
  bool operator==(const NewsletterText&) const = default;
};

struct NewsletterReactionSettings {
  NewsletterReactionsMode Value;  // "value"
  bool operator==(const NewsletterReactionSettings&) const = default;
};

struct NewsletterSettings {
  NewsletterReactionSettings ReactionCodes;  // "reaction_codes"
  bool operator==(const NewsletterSettings&) const = default;
};

struct NewsletterThreadMetadata {
  Time CreationTime{};                        // "creation_time", Unix seconds as a JSON string
  std::string InviteCode;                     // "invite"
  NewsletterText Name;                        // "name"
  NewsletterText Description;                 // "description"
  int64_t SubscriberCount = 0;                // "subscribers_count", a JSON string
  NewsletterVerificationState VerificationState;  // "verification"
  std::optional<ProfilePictureInfo> Picture;  // "picture"
  ProfilePictureInfo Preview;                 // "preview"
  NewsletterSettings Settings;                // "settings"
  bool operator==(const NewsletterThreadMetadata&) const = default;
};

struct NewsletterViewerMetadata {
  NewsletterMuteState Mute;  // "mute"
  NewsletterRole Role;       // "role"
  bool operator==(const NewsletterViewerMetadata&) const = default;
};

struct NewsletterMetadata {
  JID ID;                                            // "id"
  WrappedNewsletterState State;                      // "state"
  NewsletterThreadMetadata ThreadMeta;               // "thread_metadata"
  std::optional<NewsletterViewerMetadata> ViewerMeta;  // "viewer_metadata"
  bool operator==(const NewsletterMetadata&) const = default;
};

struct NewsletterMessage {
  int64_t MessageServerID = 0;
  std::string MessageID;
  std::string Type;
  Time Timestamp{};
  int64_t ViewsCount = 0;
  int64_t ForwardsCount = 0;
  std::map<std::string, int64_t> ReactionCounts;
  std::shared_ptr<const WAWebProtobufsE2E::Message> Message;
};

// GraphQL answers.

struct GraphQLErrorExtensions {
  int64_t ErrorCode = 0;   // "error_code"
  bool IsRetryable = false;  // "is_retryable"
  std::string Severity;    // "severity"
  bool operator==(const GraphQLErrorExtensions&) const = default;
};

struct GraphQLError {
  GraphQLErrorExtensions Extensions;  // "extensions"
  std::string Message;                // "message"
  std::vector<std::string> Path;      // "path"
  // "<code> <message> (<severity>)"
  std::string Error() const;
  bool operator==(const GraphQLError&) const = default;
};

struct GraphQLErrors : std::vector<GraphQLError> {
  using std::vector<GraphQLError>::vector;
  // "", the one error's text, or "<first> (and N other errors)".
  std::string Error() const;
  // Every element as an error value, in order.
  std::vector<kvt::Error> Unwrap() const;
  // One error value with the text above that keeps the elements as its causes.
  kvt::Error AsError() const;
};

struct GraphQLResponse {
  std::string Data;      // "data", raw JSON text ("" when absent)
  GraphQLErrors Errors;  // "errors"
  bool operator==(const GraphQLResponse&) const = default;
};

// Sticker packs.

struct StickerPackItem {
  std::string MediaKey;                // "media-key", bytes
  std::string EncFileHash;             // "enc-file-hash", bytes
  std::string FileHash;                // "file-hash", bytes
  std::string DirectPath;              // "direct-path"
  std::string URL;                     // "url"
  int64_t FileSize = 0;                // "file-size"
  std::string MimeType;                // "mimetype"
  int64_t Height = 0;                  // "height"
  int64_t Width = 0;                   // "width"
  std::vector<std::string> Emojis;     // "emojis"
  std::string AccessibilityText;       // "accessibility-text"
  std::string Handle;                  // "handle"
  std::string StickerHashWithoutMeta;  // "sticker-hash-without-meta", bytes
  std::string PreviewWebpID;           // "preview-webp-id"

  const std::string& GetDirectPath() const { return DirectPath; }
  const std::string& GetMediaKey() const { return MediaKey; }
  const std::string& GetFileSHA256() const { return FileHash; }
  const std::string& GetFileEncSHA256() const { return EncFileHash; }
  uint64_t GetFileSizeBytes() const { return static_cast<uint64_t>(FileSize); }
  bool operator==(const StickerPackItem&) const = default;
};

struct StickerPack {
  std::string StickerPackID;                 // "sticker-pack-id"
  std::string Name;                          // "name"
  std::string Publisher;                     // "publisher"
  std::string Description;                   // "description"
  std::string FileSize;                      // "file-size"
  std::string ImageDataHash;                 // "image-data-hash"
  std::vector<StickerPackItem> Stickers;     // "stickers"
  int64_t Animated = 0;                      // "animated"
  int64_t Lottie = 0;                        // "lottie"
  std::vector<std::string> PreviewImageIDs;  // "preview-image-ids"
  std::string TrayImageID;                   // "tray-image-id"
  std::string TrayImagePreview;              // "tray-image-preview"
  bool operator==(const StickerPack&) const = default;
};

// Orders.

struct OrderPrice {
  int64_t Subtotal = 0;     // "subtotal"
  int64_t Total = 0;        // "total"
  std::string Currency;     // "currency"
  std::string PriceStatus;  // "price_status", omitted when empty
  bool operator==(const OrderPrice&) const = default;
};

struct VariantInfo {
  std::string Properties;  // "properties", omitted when empty
  bool operator==(const VariantInfo&) const = default;
};

struct OrderProduct {
  std::string ID;        // "id"
  std::string ImageID;   // "image_id", omitted when empty
  std::string ImageURL;  // "image_url", omitted when empty
  int64_t Price = 0;     // "price"
  std::string Currency;  // "currency"
  std::string Name;      // "name"
  int64_t Quantity = 0;  // "quantity"
  wa::VariantInfo VariantInfo;  // "variant_info"
  bool operator==(const OrderProduct&) const = default;
};

struct OrderDetails {
  std::string ID;                     // "id"
  Time CreatedAt{};                   // "created_at", Unix seconds as a JSON string
  std::string CatalogID;              // "catalog_id", omitted when empty
  OrderPrice Price;                   // "price"
  std::vector<OrderProduct> Products;  // "products"
  bool operator==(const OrderDetails&) const = default;
};

// Passkey pairing and status.

struct AllowedCredential {
  std::string ID;                       // "id", unpadded URL-safe Base64
  std::string Type;                     // "type"
  std::vector<std::string> Transports;  // "transports"
  bool operator==(const AllowedCredential&) const = default;
};

struct WebAuthnPublicKey {
  std::string Challenge;  // "challenge", unpadded URL-safe Base64
  int64_t Timeout = 0;    // "timeout"
  std::string RelyingPartID;  // "rpId"
  std::vector<AllowedCredential> AllowCredentials;  // "allowCredentials"
  std::string UserVerification;  // "userVerification"
  std::map<std::string, std::string> Extensions;  // "extensions": key -> raw JSON value
  bool operator==(const WebAuthnPublicKey&) const = default;
};

struct WebAuthnResponseData {
  std::string ClientDataJSON;             // "clientDataJSON"
  std::string AuthenticatorData;          // "authenticatorData"
  std::string Signature;                  // "signature"
  std::optional<std::string> UserHandle;  // "userHandle"; all four unpadded URL-safe Base64
  bool operator==(const WebAuthnResponseData&) const = default;
};

struct WebAuthnResponse {
  std::string ID;                 // "id"
  std::string RawID;              // "rawId", unpadded URL-safe Base64
  std::string Type;               // "type"
  WebAuthnResponseData Response;  // "response"
  bool operator==(const WebAuthnResponse&) const = default;
};

struct SetStatusEmoji {
  std::string Content;  // "content"
  bool operator==(const SetStatusEmoji&) const = default;
};

struct SetStatusInput {
  std::optional<std::string> Text;     // "text", null when absent
  std::optional<SetStatusEmoji> Emoji;  // "emoji", omitted when absent
  std::chrono::milliseconds Duration{};  // "ephemeral_duration_sec", whole seconds
  bool operator==(const SetStatusInput&) const = default;
};

// JSON forms. Parsing checks the types of the keys it knows and ignores others; a document
// that is not JSON, or too deep, is an error.
std::string ToJSON(const ProfilePictureInfo& v);
std::string ToJSON(const NewsletterMetadata& v);
std::string ToJSON(const GraphQLResponse& v);
std::string ToJSON(const StickerPack& v);
std::string ToJSON(const OrderDetails& v);
std::string ToJSON(const WebAuthnPublicKey& v);
std::string ToJSON(const WebAuthnResponse& v);
std::string ToJSON(const SetStatusInput& v);
kvt::Error FromJSON(std::string_view json, ProfilePictureInfo& out);
kvt::Error FromJSON(std::string_view json, NewsletterMetadata& out);
kvt::Error FromJSON(std::string_view json, GraphQLResponse& out);
kvt::Error FromJSON(std::string_view json, StickerPack& out);
kvt::Error FromJSON(std::string_view json, OrderDetails& out);
kvt::Error FromJSON(std::string_view json, WebAuthnPublicKey& out);
kvt::Error FromJSON(std::string_view json, WebAuthnResponse& out);
kvt::Error FromJSON(std::string_view json, SetStatusInput& out);

}  // namespace wa
