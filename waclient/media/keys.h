// Media kinds, the keys derived from a media key, and the encrypted media file: AES-256-CBC
// with PKCS#7 under the derived key and IV, followed by the first 10 bytes of
// HMAC-SHA256(MAC key, IV ‖ ciphertext).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace google::protobuf {
class Message;
}
namespace wa {
struct StickerPackItem;
}

namespace wa::media {

// The text is the HKDF info of the key derivation.
using MediaType = std::string_view;

inline constexpr MediaType MediaImage = "WhatsApp Image Keys";
inline constexpr MediaType MediaVideo = "WhatsApp Video Keys";
inline constexpr MediaType MediaAudio = "WhatsApp Audio Keys";
inline constexpr MediaType MediaDocument = "WhatsApp Document Keys";
inline constexpr MediaType MediaHistory = "WhatsApp History Keys";
inline constexpr MediaType MediaAppState = "WhatsApp App State Keys";
inline constexpr MediaType MediaStickerPack = "WhatsApp Sticker Pack Keys";
inline constexpr MediaType MediaLinkThumbnail = "WhatsApp Link Thumbnail Keys";

inline const kvt::Sentinel ErrNoURLPresent{"no url present"};
inline const kvt::Sentinel ErrFileTooShort{"file too short"};
inline const kvt::Sentinel ErrInvalidMediaHMAC{"invalid media hmac"};
inline const kvt::Sentinel ErrMediaCiphertextHashMismatch{"hash of media ciphertext doesn't match"};
inline const kvt::Sentinel ErrMediaPlaintextHashMismatch{"hash of media plaintext doesn't match"};
inline const kvt::Sentinel ErrUnencryptedMediaHashMismatch{"hash of unencrypted media doesn't match"};
inline const kvt::Sentinel ErrUnknownMediaType{"unknown media type"};
inline const kvt::Sentinel ErrNoAttachmentsFound{"didn't find any attachments in message"};

inline constexpr size_t kMediaMacSize = 10;

// Lookups in the fixed tables; a name or type that is not in them gives the empty value.
// By the protobuf message's short name (its descriptor name without the package).
MediaType mediaTypeByMessage(std::string_view shortName);
MediaType thumbnailMediaTypeByMessage(std::string_view shortName);
// The path word the media hosts expect for a type ("image", "md-app-state", ...).
std::string_view mmsTypeByMediaType(MediaType type);

// A value that is no protobuf message but knows its media type.
class MediaTypeable {
 public:
  virtual ~MediaTypeable() = default;
  virtual MediaType GetMediaType() const = 0;
};

// The media type of a media record, or the empty value when none is known (null included).
MediaType GetMediaType(const google::protobuf::Message* msg);
MediaType GetMediaType(const StickerPackItem& item);
MediaType GetMediaType(const MediaTypeable& value);

struct MediaKeys {
  std::string iv;         // 16 bytes
  std::string cipherKey;  // 32 bytes
  std::string macKey;     // 32 bytes
  std::string refKey;     // 32 bytes, unused
};
// Never fails, the empty key included.
MediaKeys getMediaKeys(std::string_view mediaKey, MediaType type);

// ErrInvalidMediaHMAC unless mac is exactly the 10-byte MAC of iv ‖ ciphertext.
kvt::Error validateMedia(std::string_view iv, std::string_view ciphertext, std::string_view macKey,
                         std::string_view mac);

// A file read from its start: the ciphertext without the MAC.
class MediaReadSeeker {
 public:
  virtual ~MediaReadSeeker() = default;
  virtual kvt::Error seekStart() = 0;
  // Up to n bytes; 0 only at the end.
  virtual kvt::Result<size_t> read(char* buf, size_t n) = 0;
};
// validateMedia over the whole file, streamed.
kvt::Error validateMediaFile(MediaReadSeeker& file, std::string_view iv, std::string_view macKey,
                             std::string_view mac);

// The writer side: the body to upload and what the message carries about it.
struct EncryptedMedia {
  std::string mediaKey;
  std::string body;  // ciphertext ‖ 10-byte MAC
  std::string fileSha256;
  std::string fileEncSha256;
  uint64_t fileLength = 0;
};
// A fresh media key from the secure random source.
EncryptedMedia encryptMedia(std::string_view plain, MediaType type);
EncryptedMedia encryptMediaWithKey(std::string_view plain, std::string_view mediaKey,
                                   MediaType type);

// The reader side over a whole downloaded body, in this order: the encrypted-file hash is 32
// bytes, the body is longer than the MAC, its SHA-256 matches, the MAC holds, the ciphertext
// decrypts with valid padding, the plain SHA-256 matches. Decrypts in place.
kvt::Result<std::string> decryptMedia(std::string body, std::string_view mediaKey, MediaType type,
                                      std::string_view fileEncSha256,
                                      std::string_view fileSha256);

}  // namespace wa::media
