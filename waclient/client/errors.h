// The client's error values and error types. Fixed-text errors are sentinels compared by
// identity; IQError, DisconnectedError and DownloadHTTPError are typed errors compared by
// value with matches(), through any depth of wrapping.
#pragma once

#include <memory>
#include <string>

#include "binary/node.h"
#include "util/error.h"

namespace wa::client {

using NodePtr = std::shared_ptr<const binary::Node>;

struct IQError {
  int Code = 0;
  std::string Text;
  NodePtr ErrorNode;
  NodePtr RawNode;

  std::string message() const;
  kvt::Error err() const;  // the error value carrying this record
  // The receiver matches the target by code and text when both codes are set, else by the
  // text form of both error nodes.
  bool matches(const IQError& target) const;
};

struct DisconnectedError {
  std::string Action;
  NodePtr Node;
  std::string message() const;
  kvt::Error err() const;
};

struct DownloadHTTPError {
  int StatusCode = 0;
  std::string message() const;
  kvt::Error err() const;
};

struct ElementMissingError {
  std::string Tag;
  std::string In;
  kvt::Error err() const;
};

// "%s: %v" over the wrapped error.
kvt::Error PairProtoError(const std::string& message, const kvt::Error& protoErr);
kvt::Error PairDatabaseError(const std::string& message, const kvt::Error& dbErr);

// The text of human, matching both human and the IQ error it wraps.
kvt::Error wrappedIQError(const kvt::Sentinel& human, const kvt::Error& iqErr);

// Does err or anything it wraps match the value?
bool matches(const kvt::Error& err, const IQError& target);
bool matches(const kvt::Error& err, const DisconnectedError& target);
bool matches(const kvt::Error& err, const DownloadHTTPError& target);

// The IQError of an answer of type "error": code and text of its "error" child.
kvt::Error parseIQError(const NodePtr& node);
// A stream error that ends the session: code 401, or a conflict "replaced" or "device_removed".
bool isAuthErrorDisconnect(const NodePtr& node);

inline const IQError ErrIQBadRequest{400, "bad-request", nullptr, nullptr};
inline const IQError ErrIQNotAuthorized{401, "not-authorized", nullptr, nullptr};
inline const IQError ErrIQForbidden{403, "forbidden", nullptr, nullptr};
inline const IQError ErrIQItemNotFound{404, "item-not-found", nullptr, nullptr};
inline const IQError ErrIQNotAcceptable{406, "not-acceptable", nullptr, nullptr};
inline const IQError ErrIQGone{410, "gone", nullptr, nullptr};

inline const DownloadHTTPError ErrMediaDownload403{403};
inline const DownloadHTTPError ErrMediaDownload404{404};
inline const DownloadHTTPError ErrMediaDownload410{410};

// Connection and requests.
inline const kvt::Sentinel ErrClientIsNil{"client is nil"};
inline const kvt::Sentinel ErrNoSignalSession{
    "can't encrypt message for device: no signal session established"};
inline const kvt::Sentinel ErrInfoQueryTimedOut{"info query timed out"};
inline const kvt::Sentinel ErrWebsocketNotConnected{"websocket not connected"};
inline const kvt::Sentinel ErrNoDeviceJID{"the store doesn't contain a device JID"};
// A Messenger-mode client has no companion device the server could remove.
inline const kvt::Sentinel ErrMessengerLogout{"can't logout with Messenger credentials"};
inline const kvt::Sentinel ErrMessageTimedOut{"timed out waiting for message send response"};
inline const kvt::Sentinel ErrAlreadyConnected{"websocket is already connected"};

// Pairing, presence and privacy.
inline const kvt::Sentinel ErrPhoneNumberTooShort{"phone number too short"};
inline const kvt::Sentinel ErrInternationalPhoneNumberRequired{
    "international phone number required (must not start with 0)"};
inline const kvt::Sentinel ErrQRChannelAfterConnect{"GetQRChannel must be called before connecting"};
inline const kvt::Sentinel ErrQRChannelWithStoredID{
    "GetQRChannel can only be called when there's no user ID in the client's Store"};
inline const kvt::Sentinel ErrNoPushName{"can't send presence without PushName set"};
inline const kvt::Sentinel ErrNoPrivacyToken{"no privacy token stored"};
inline const kvt::Sentinel ErrAppStateRateLimited{"app state fetch is rate limited by the server"};
inline const kvt::Sentinel ErrInvalidDeviceIdentityHMAC{
    "invalid device identity HMAC in pair success message"};
inline const kvt::Sentinel ErrInvalidDeviceSignature{"invalid device signature in pair success message"};
inline const kvt::Sentinel ErrPrePairCallbackRejected{"local PrePairCallback rejected pairing"};

// Profiles, links and groups.
inline const kvt::Sentinel ErrProfilePictureHidden{"the user has hidden their profile picture from you"};
inline const kvt::Sentinel ErrProfilePictureNotSet{"that user or group does not have a profile picture"};
inline const kvt::Sentinel ErrGroupInviteLinkForbidden{
    "you don't have the permission to get the group's invite link"};
inline const kvt::Sentinel ErrNotInGroup{"you're not participating in that group"};
inline const kvt::Sentinel ErrGroupNotFound{"that group does not exist"};
inline const kvt::Sentinel ErrInviteLinkInvalid{"that group invite link is not valid"};
inline const kvt::Sentinel ErrInviteLinkRevoked{"that group invite link has been revoked"};
inline const kvt::Sentinel ErrBusinessMessageLinkNotFound{
    "that business message link does not exist or has been revoked"};
inline const kvt::Sentinel ErrContactQRLinkNotFound{"that contact QR link does not exist or has been revoked"};
inline const kvt::Sentinel ErrInvalidImage{"the given data is not a valid image"};

// Sending.
inline const kvt::Sentinel ErrInvalidDisappearingTimer{"invalid disappearing timer provided"};
inline const kvt::Sentinel ErrBroadcastListUnsupported{
    "sending to non-status broadcast lists is not yet supported"};
inline const kvt::Sentinel ErrUnknownServer{"can't send message to unknown server"};
inline const kvt::Sentinel ErrRecipientHasDevicePart{"message recipient must be a user JID with no device part"};
inline const kvt::Sentinel ErrServerReturnedError{"server returned error"};
inline const kvt::Sentinel ErrInvalidInlineBotID{"invalid inline bot ID"};
inline const kvt::Sentinel ErrGroupSendForbidden{"no permission to send that message in the group"};
inline const kvt::Sentinel ErrRecipientNotOnWhatsApp{"recipient is not on WhatsApp"};

// Media download and message secrets.
inline const kvt::Sentinel ErrNoURLPresent{"no url present"};
inline const kvt::Sentinel ErrFileTooShort{"file too short"};
inline const kvt::Sentinel ErrInvalidMediaHMAC{"invalid media hmac"};
inline const kvt::Sentinel ErrMediaEncSHA256Mismatch{"hash of media ciphertext doesn't match"};
inline const kvt::Sentinel ErrMediaSHA256Mismatch{"hash of media plaintext doesn't match"};
inline const kvt::Sentinel ErrUnencryptedMediaSHA256Mismatch{"hash of unencrypted media doesn't match"};
inline const kvt::Sentinel ErrUnknownMediaType{"unknown media type"};
inline const kvt::Sentinel ErrNoAttachments{"didn't find any attachments in message"};
inline const kvt::Sentinel ErrOriginalMessageSecretNotFound{"original message secret key not found"};
inline const kvt::Sentinel ErrNotEncryptedReactionMessage{"given message isn't an encrypted reaction message"};
inline const kvt::Sentinel ErrNotEncryptedCommentMessage{"given message isn't an encrypted comment message"};
inline const kvt::Sentinel ErrNotSecretEncryptedMessage{"given message isn't a secret encrypted message"};
inline const kvt::Sentinel ErrNotPollUpdateMessage{"given message isn't a poll update message"};

}  // namespace wa::client
