/*
 * Derives the keys of a media file from its media key and uses them to build, check and open the
 * encrypted body. Constant tables lead from a message name to a media type and from the type to
 * the word for the hosts; the type also enters the key derivation, so a wrong type gives other
 * keys and the MAC check fails. encryptMedia and decryptMedia work on whole buffers, while
 * validateMediaFile streams a file through the MAC and leaves decryption to its caller. The
 * functions share no mutable state.
 */
#include "media/keys.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <utility>

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "types/records.h"
#include "util/format.h"
#include "util/uuid.h"

namespace wa::media {
namespace {

using Row = std::pair<std::string_view, MediaType>;

// Constant tables: readable from any thread without a lock.
constexpr std::array<Row, 9> kByMessage{{
    {"ImageMessage", MediaImage},
    {"StickerMessage", MediaImage},
    {"StickerMetadata", MediaImage},
    {"VideoMessage", MediaVideo},
    {"AudioMessage", MediaAudio},
    {"DocumentMessage", MediaDocument},
    {"HistorySyncNotification", MediaHistory},
    {"ExternalBlobReference", MediaAppState},
    {"StickerPackMessage", MediaStickerPack},
}};

constexpr std::array<Row, 1> kThumbnailByMessage{{
    {"ExtendedTextMessage", MediaLinkThumbnail},
}};

// Keys are compared by their text, so a type built from a runtime string finds its row too.
// StickerMessage maps to MediaImage above and so ends at "image".
constexpr std::array<Row, 8> kMmsType{{
    {MediaImage, "image"},
    {MediaVideo, "video"},
    {MediaAudio, "audio"},
    {MediaDocument, "document"},
    {MediaHistory, "md-msg-hist"},
    {MediaAppState, "md-app-state"},
    {MediaStickerPack, "sticker-pack"},
    {MediaLinkThumbnail, "thumbnail-link"},
}};

// The views returned point at string literals and stay valid for the whole run.
template <size_t N>
std::string_view lookup(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

// The IV is not stored in the body, but it goes into the MAC ahead of the ciphertext. All checks
// must feed the two in this order.
std::string mac10(std::string_view macKey, std::string_view iv, std::string_view ciphertext) {
  crypto::HmacSha256 h(macKey);
  h.update(iv);
  h.update(ciphertext);
  return h.finish().substr(0, kMediaMacSize);
}

// Only an exact 10-byte MAC can match; the comparison itself runs in constant time.
kvt::Error compareMac(std::string full, std::string_view mac) {
  full.resize(kMediaMacSize);
  if (!crypto::constantTimeEqual(full, mac)) return ErrInvalidMediaHMAC;
  return {};
}

}  // namespace

MediaType mediaTypeByMessage(std::string_view shortName) { return lookup(kByMessage, shortName); }

MediaType thumbnailMediaTypeByMessage(std::string_view shortName) {
  return lookup(kThumbnailByMessage, shortName);
}

std::string_view mmsTypeByMediaType(MediaType type) { return lookup(kMmsType, type); }

MediaType GetMediaType(const google::protobuf::Message* msg) {
  if (msg == nullptr) return {};
  return mediaTypeByMessage(msg->GetDescriptor()->name());
}

MediaType GetMediaType(const StickerPackItem&) { return MediaImage; }

MediaType GetMediaType(const MediaTypeable& value) { return value.GetMediaType(); }

MediaKeys getMediaKeys(std::string_view mediaKey, MediaType type) {
  // 112 is far below the HKDF limit, so this cannot fail.
  auto okm = crypto::hkdfSha256(mediaKey, std::nullopt, type, 112);
  // The cut is 16 + 32 + 32 + 32 = 112 bytes, with the IV at 0, the cipher key at 16, the MAC key
  // at 48 and the last key at 80. Moving an offset breaks every file written with the old cut.
  const std::string& b = okm.value;
  return MediaKeys{b.substr(0, 16), b.substr(16, 32), b.substr(48, 32), b.substr(80, 32)};
}

kvt::Error validateMedia(std::string_view iv, std::string_view ciphertext, std::string_view macKey,
                         std::string_view mac) {
  crypto::HmacSha256 h(macKey);
  h.update(iv);
  h.update(ciphertext);
  return compareMac(h.finish(), mac);
}

// Hashes everything up to the end of the file, so the trailing MAC must not be visible through it.
// The position is left at the end, and a caller that reads on must seek first.
kvt::Error validateMediaFile(MediaReadSeeker& file, std::string_view iv, std::string_view macKey,
                             std::string_view mac) {
  crypto::HmacSha256 h(macKey);
  h.update(iv);
  if (auto err = file.seekStart()) return kvt::errorf("failed to seek to start of file: %w", err);
  std::string buf(crypto::kCbcChunk, '\0');
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (n.err) return kvt::errorf("failed to hash file: %w", n.err);
    // Only a zero count ends the loop; a short read just hashes fewer bytes.
    if (n.value == 0) break;
    h.update(std::string_view(buf.data(), n.value));
  }
  return compareMac(h.finish(), mac);
}

EncryptedMedia encryptMedia(std::string_view plain, MediaType type) {
  return encryptMediaWithKey(plain, kvt::randomBytes(32), type);
}

// The IV comes from the media key as well, so the same key and type always give the same IV: a
// media key should serve one file only. For 100 plain bytes, padding gives 112, the body is 122
// bytes with its MAC, and fileLength stays 100.
EncryptedMedia encryptMediaWithKey(std::string_view plain, std::string_view mediaKey,
                                   MediaType type) {
  MediaKeys keys = getMediaKeys(mediaKey, type);
  EncryptedMedia out;
  out.mediaKey = std::string(mediaKey);
  out.fileSha256 = crypto::sha256(plain);
  out.fileLength = plain.size();
  // Key and IV have the sizes CBC needs, so encryption cannot fail.
  out.body = std::move(crypto::cbcEncrypt(keys.cipherKey, std::string_view(keys.iv), plain).value);
  // The MAC covers the IV and the ciphertext, whereas fileEncSha256 below is taken after the
  // append and covers the MAC too.
  out.body += mac10(keys.macKey, keys.iv, out.body);
  out.fileEncSha256 = crypto::sha256(out.body);
  return out;
}

kvt::Result<std::string> decryptMedia(std::string body, std::string_view mediaKey, MediaType type,
                                      std::string_view fileEncSha256,
                                      std::string_view fileSha256) {
  if (fileEncSha256.size() != 32)
    return kvt::errorf("invalid checksum length: expected 32, got %d", fileEncSha256.size());
  // Exactly 10 bytes would be a MAC with no ciphertext. Past this check the subtraction for ctLen
  // cannot wrap.
  if (body.size() <= kMediaMacSize) return ErrFileTooShort;
  MediaKeys keys = getMediaKeys(mediaKey, type);
  const size_t ctLen = body.size() - kMediaMacSize;
  // One pass over the encrypted file: each chunk goes into the file's digest and the MAC while
  // it is in the cache. The results are checked in their order, the digest first.
  crypto::Sha256 fileDigest;
  crypto::HmacSha256 mac(keys.macKey);
  mac.update(keys.iv);
  for (size_t off = 0; off < body.size(); off += crypto::kCbcChunk) {
    const std::string_view chunk(body.data() + off, std::min(crypto::kCbcChunk, body.size() - off));
    fileDigest.update(chunk);
    // The digest takes the whole body, the MAC only the part before ctLen. If the last chunk holds
    // 26 bytes, 16 of ciphertext and 10 of MAC, substr passes on the 16. A chunk that starts
    // inside the trailing MAC is skipped, as ctLen - off would wrap there.
    if (off < ctLen) mac.update(chunk.substr(0, ctLen - off));
  }
  if (!crypto::constantTimeEqual(fileDigest.finish(), fileEncSha256))
    return ErrMediaCiphertextHashMismatch;
  // Has to run before the resize below, which drops the MAC bytes this view points at. It also
  // keeps altered ciphertext from reaching decryption.
  if (auto err = compareMac(mac.finish(), std::string_view(body).substr(ctLen))) return err;
  // And one over the plain text: each chunk is decrypted in place and hashed.
  body.resize(ctLen);
  crypto::Sha256 plainDigest;
  if (auto err = crypto::cbcDecryptInPlaceEach(keys.cipherKey, keys.iv, body,
                                               [&](std::string_view p) { plainDigest.update(p); }))
    return kvt::errorf("failed to decrypt file: %w", err);
  // Unlike the encrypted hash, a plain hash of the wrong length, an empty one included, is
  // reported as a mismatch, and only after decryption.
  if (fileSha256.size() != 32 || !crypto::constantTimeEqual(plainDigest.finish(), fileSha256))
    return ErrMediaPlaintextHashMismatch;
  return body;
}

}  // namespace wa::media
