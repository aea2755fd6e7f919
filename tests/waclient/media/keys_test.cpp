// Media types, key expansion and the encrypted file format, against vectors computed apart
// with Python's cryptography package (fixtures/make_media_vectors.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "crypto/aes.h"
#include "crypto/mac.h"
#include "media/keys.h"
#include "types/records.h"
#include "proto/names.h"
#include "vector_file.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace wa::media {
namespace {

using wa::testing::hex;
using wa::testing::readVectors;
using wa::testing::unhex;

// Byte i is (i * 7 + 3) mod 256, so the text starts 3, 10, 17 and repeats after 256 bytes. File
// vectors without a PLAIN field give only a length and rely on this formula: changing the 7 or the
// 3 makes their hashes wrong.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return s;
}

TEST(MediaTypes, Tables) {
  struct Case {
    std::unique_ptr<google::protobuf::Message> msg;
    MediaType want;
    std::string_view mms;
  };
  // The messages are of different generated classes, held through the protobuf base so that one
  // loop can look each up by its runtime type. The owning pointers make Case move-only, hence the
  // loop's reference.
  Case cases[] = {
      {std::make_unique<waE2E::ImageMessage>(), MediaImage, "image"},
      {std::make_unique<waE2E::StickerMessage>(), MediaImage, "image"},
      {std::make_unique<waHistorySync::StickerMetadata>(), MediaImage, "image"},
      {std::make_unique<waE2E::VideoMessage>(), MediaVideo, "video"},
      {std::make_unique<waE2E::AudioMessage>(), MediaAudio, "audio"},
      {std::make_unique<waE2E::DocumentMessage>(), MediaDocument, "document"},
      {std::make_unique<waE2E::HistorySyncNotification>(), MediaHistory, "md-msg-hist"},
      {std::make_unique<waServerSync::ExternalBlobReference>(), MediaAppState, "md-app-state"},
      {std::make_unique<waE2E::StickerPackMessage>(), MediaStickerPack, "sticker-pack"},
      // Outside the table: no type, and no path word for the empty type.
      {std::make_unique<waE2E::LocationMessage>(), "", ""},
      {std::make_unique<waE2E::ExtendedTextMessage>(), "", ""},
  };
  for (auto& c : cases) {
    const std::string name(c.msg->GetDescriptor()->name());
    EXPECT_EQ(GetMediaType(c.msg.get()), c.want) << name;
    // Chains both lookups: the path word is derived from the type just found, so a message outside
    // the table has to give an empty string twice.
    EXPECT_EQ(mmsTypeByMediaType(GetMediaType(c.msg.get())), c.mms) << name;
  }
  // The cast gives the null a message pointer type to select that overload. A null message has the
  // same empty type as an unlisted one.
  EXPECT_EQ(GetMediaType(static_cast<const google::protobuf::Message*>(nullptr)), "");
  // A sticker pack item gets its type by its C++ type, while an object derived from MediaTypeable,
  // like Own below, answers for itself.
  EXPECT_EQ(GetMediaType(StickerPackItem{}), MediaImage);
  struct Own : MediaTypeable {
    MediaType GetMediaType() const override { return MediaDocument; }
  };
  EXPECT_EQ(GetMediaType(Own{}), MediaDocument);
  // Thumbnails are looked up by message name, and a name without an entry gives the empty type,
  // even for ImageMessage, which does have a media type of its own.
  EXPECT_EQ(thumbnailMediaTypeByMessage("ExtendedTextMessage"), MediaLinkThumbnail);
  EXPECT_EQ(thumbnailMediaTypeByMessage("ImageMessage"), "");
  EXPECT_EQ(mmsTypeByMediaType(MediaLinkThumbnail), "thumbnail-link");
}

TEST(MediaKeysVectors, InfoStringsAndSplit) {
  auto cases = readVectors("media-keys.txt", "TYPE");
  // The fixed count keeps a truncated or empty vector file from passing with a loop that checks
  // too little.
  ASSERT_EQ(cases.size(), 9u);
  for (auto& c : cases) {
    MediaKeys k = getMediaKeys(unhex(c["MEDIAKEY"]), c["TYPE"]);
    EXPECT_EQ(hex(k.iv), c["IV"]) << c["TYPE"];
    EXPECT_EQ(hex(k.cipherKey), c["CIPHERKEY"]) << c["TYPE"];
    EXPECT_EQ(hex(k.macKey), c["MACKEY"]) << c["TYPE"];
    EXPECT_EQ(hex(k.refKey), c["REFKEY"]) << c["TYPE"];
  }
  // The info text is part of the derivation.
  std::string key(32, 'm');
  // Same key, different type: if the type were dropped from the derivation, both calls would
  // return equal parts.
  EXPECT_NE(getMediaKeys(key, MediaImage).iv, getMediaKeys(key, MediaVideo).iv);
  EXPECT_NE(getMediaKeys(key, MediaImage).cipherKey, getMediaKeys(key, MediaVideo).cipherKey);
}

TEST(MediaFileVectors, EncryptAndDecrypt) {
  auto cases = readVectors("media-files.txt", "FILE");
  ASSERT_EQ(cases.size(), 4u);
  for (auto& c : cases) {
    const size_t len = std::stoul(c["PLAINLEN"]);
    // Short vectors spell out their plaintext; the others give only PLAINLEN and are rebuilt by
    // pattern.
    const std::string plain = c.count("PLAIN") ? unhex(c["PLAIN"]) : pattern(len);
    ASSERT_EQ(plain.size(), len);
    // FILE both starts a record and holds the media type that selects the derived keys.
    EncryptedMedia e = encryptMediaWithKey(plain, unhex(c["MEDIAKEY"]), c["FILE"]);
    EXPECT_EQ(e.body.size(), std::stoul(c["ENCLEN"])) << c["FILE"];
    // The body is the ciphertext with the truncated MAC appended, so ENCLEN counts both parts and
    // the MAC is the last kMediaMacSize bytes.
    EXPECT_EQ(hex(e.body.substr(e.body.size() - kMediaMacSize)), c["MAC"]) << c["FILE"];
    if (c.count("BODY")) {
      EXPECT_EQ(hex(e.body), c["BODY"]);
    }
    EXPECT_EQ(hex(e.fileSha256), c["FILESHA256"]);
    EXPECT_EQ(hex(e.fileEncSha256), c["FILEENCSHA256"]);
    // The length is that of the plaintext, without padding or MAC.
    EXPECT_EQ(e.fileLength, len);

    // The hashes come from the vector and not from e, which ties the reader to the outside values
    // as well as to our own writer.
    auto d = decryptMedia(e.body, e.mediaKey, c["FILE"], unhex(c["FILEENCSHA256"]),
                          unhex(c["FILESHA256"]));
    ASSERT_TRUE(d.ok()) << d.err.message();
    EXPECT_EQ(d.value, plain);
  }
}

TEST(MediaFile, FreshKeysRoundTrip) {
  EncryptedMedia a = encryptMedia("picture", MediaImage);
  EncryptedMedia b = encryptMedia("picture", MediaImage);
  ASSERT_EQ(a.mediaKey.size(), 32u);
  // Equal input must still give different keys, since the caller supplies none and each call has
  // to draw its own.
  EXPECT_NE(a.mediaKey, b.mediaKey);
  auto d = decryptMedia(a.body, a.mediaKey, MediaImage, a.fileEncSha256, a.fileSha256);
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value, "picture");
}

// A MAC that is right but cut short or padded out never validates.
TEST(MediaMac, OnlyExactTenBytes) {
  MediaKeys k = getMediaKeys(std::string(32, 'x'), MediaAudio);
  std::string ct(32, 'c');
  // The MAC is HMAC-SHA256 over the IV followed by the ciphertext, and a file carries only its
  // first ten bytes. The cases below cut it to 9, extend it to 11 or the full 32, empty it, or
  // flip one bit in its last or first byte.
  std::string full = crypto::hmacSha256(k.macKey, k.iv + ct);
  struct Case {
    std::string mac;
    bool ok;
  } cases[] = {
      {full.substr(0, 10), true},  {full.substr(0, 9), false}, {full.substr(0, 11), false},
      {full, false},               {"", false},
      {full.substr(0, 9) + static_cast<char>(full[9] ^ 1), false},
      {static_cast<char>(full[0] ^ 0x80) + full.substr(1, 9), false},
  };
  for (auto& c : cases) {
    kvt::Error err = validateMedia(k.iv, ct, k.macKey, c.mac);
    EXPECT_EQ(err.ok(), c.ok) << c.mac.size();
    if (!c.ok) {
      EXPECT_EQ(err.sentinel(), &ErrInvalidMediaHMAC);
    }
  }
  // The IV is covered.
  EXPECT_TRUE(validateMedia(std::string(16, 'j'), ct, k.macKey, full.substr(0, 10)));
}

// A file in memory that hands out at most 1000 bytes a call and returns 0 at its end, so a reader
// that takes one short read for the whole file fails. Setting seekErr or readErr makes that step
// fail instead.
struct MemFile : MediaReadSeeker {
  std::string data;
  size_t pos = 7;  // not at the start: the check must seek
  kvt::Error seekErr, readErr;
  kvt::Error seekStart() override {
    if (seekErr) return seekErr;
    pos = 0;
    return {};
  }
  kvt::Result<size_t> read(char* buf, size_t n) override {
    if (readErr) return readErr;
    // The subtraction is unsigned, so pos must not pass the end of data. With data shorter than
    // the initial pos, seekStart has to run before the first read.
    size_t k = std::min({n, size_t{1000}, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
};

TEST(MediaMac, FileStreamedAndFailures) {
  EncryptedMedia e = encryptMediaWithKey(pattern(100000), std::string(32, 'f'), MediaVideo);
  MediaKeys k = getMediaKeys(e.mediaKey, MediaVideo);
  // 100000 bytes are exactly 6250 AES blocks, so padding adds a full block and the ciphertext is
  // 100016 bytes: at least 101 reads from MemFile.
  const size_t ctLen = e.body.size() - kMediaMacSize;
  const std::string mac = e.body.substr(ctLen);
  MemFile f;
  f.data = e.body.substr(0, ctLen);
  EXPECT_TRUE(validateMediaFile(f, k.iv, k.macKey, mac).ok());
  f.data[50000] ^= 1;
  // The first check left f at its end, so this one also proves that each call seeks back by
  // itself. The changed byte lies far beyond the first read.
  EXPECT_EQ(validateMediaFile(f, k.iv, k.macKey, mac).sentinel(), &ErrInvalidMediaHMAC);

  const kvt::Sentinel cause{"disk gone"};
  MemFile s;
  s.seekErr = cause;
  // The failing step puts its own text in front of the cause, and kvt::is still finds the cause
  // behind that prefix.
  kvt::Error err = validateMediaFile(s, k.iv, k.macKey, mac);
  EXPECT_EQ(err.message(), "failed to seek to start of file: disk gone");
  EXPECT_TRUE(kvt::is(err, cause));
  MemFile r;
  r.readErr = cause;
  err = validateMediaFile(r, k.iv, k.macKey, mac);
  EXPECT_EQ(err.message(), "failed to hash file: disk gone");
  EXPECT_TRUE(kvt::is(err, cause));
}

// Every check of the reader, in its order: each case breaks one thing and expects the error of
// the first check that sees it.
TEST(MediaFile, DecryptChecksInOrder) {
  const std::string plain = "0123456789abcdef0123456789abcdef";
  EncryptedMedia e = encryptMediaWithKey(plain, std::string(32, 'q'), MediaImage);
  // Takes the string by value, so e stays intact for the other cases.
  auto flipped = [](std::string s, size_t i) {
    s[i] ^= 1;
    return s;
  };
  // When want is null the error is compared by its text, otherwise by its sentinel. Cases that
  // damage the body but aim at a later check pass a freshly computed encHash; with the old hash
  // they would stop at the ciphertext hash, as "enc hash" does.
  struct Case {
    const char* name;
    std::string body, encHash, plainHash;
    const kvt::Sentinel* want;
    std::string text;
  } cases[] = {
      {"short enc hash", e.body, e.fileEncSha256.substr(0, 31), e.fileSha256, nullptr,
       "invalid checksum length: expected 32, got 31"},
      {"ten bytes", e.body.substr(0, 10), crypto::sha256(e.body.substr(0, 10)), e.fileSha256,
       &ErrFileTooShort, ""},
      {"empty", "", crypto::sha256(""), e.fileSha256, &ErrFileTooShort, ""},
      {"enc hash", flipped(e.body, 3), e.fileEncSha256, e.fileSha256,
       &ErrMediaCiphertextHashMismatch, ""},
      {"mac", flipped(e.body, e.body.size() - 1), crypto::sha256(flipped(e.body, e.body.size() - 1)),
       e.fileSha256, &ErrInvalidMediaHMAC, ""},
      {"ciphertext", flipped(e.body, 0), crypto::sha256(flipped(e.body, 0)), e.fileSha256,
       &ErrInvalidMediaHMAC, ""},
      {"plain hash", e.body, e.fileEncSha256, flipped(e.fileSha256, 0),
       &ErrMediaPlaintextHashMismatch, ""},
      {"missing plain hash", e.body, e.fileEncSha256, "", &ErrMediaPlaintextHashMismatch, ""},
  };
  for (auto& c : cases) {
    auto d = decryptMedia(c.body, e.mediaKey, MediaImage, c.encHash, c.plainHash);
    ASSERT_FALSE(d.ok()) << c.name;
    if (c.want) EXPECT_EQ(d.err.sentinel(), c.want) << c.name << ": " << d.err.message();
    else EXPECT_EQ(d.err.message(), c.text) << c.name;
  }
  // The wrong media type derives other keys: the MAC fails.
  auto d = decryptMedia(e.body, e.mediaKey, MediaVideo, e.fileEncSha256, e.fileSha256);
  EXPECT_EQ(d.err.sentinel(), &ErrInvalidMediaHMAC);
}

// Files spanning several chunks of the streaming passes, whole and with one byte changed in a
// later chunk: the same answers as for a small file, in the same order.
TEST(MediaFile, LargeFilesAcrossChunks) {
  const size_t k = crypto::kCbcChunk;
  // With a chunk of whole 16-byte blocks, k - 16, k - 11 and k - 1 all pad to k bytes of
  // ciphertext, while k and k + 1 pad to k + 16. The lengths thus put the padding and the MAC on
  // either side of a chunk border.
  for (size_t len : {k - 16, k - 11, k - 1, k, k + 1, 3 * k + 100}) {
    std::string plain(len, '\0');
    // The shifted term moves on every 2048 bytes. Without it the text would repeat every 256
    // bytes, and a chunk that was swapped or read twice could go unnoticed.
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>(i * 31 + (i >> 11));
    EncryptedMedia e = encryptMediaWithKey(plain, std::string(32, 'w'), MediaVideo);
    auto whole = decryptMedia(e.body, e.mediaKey, MediaVideo, e.fileEncSha256, e.fileSha256);
    ASSERT_TRUE(whole.ok()) << len << ": " << whole.err.message();
    // Compared as a bool so that a mismatch does not print both large strings.
    EXPECT_TRUE(whole.value == plain) << len;
    // The last ciphertext byte, the last MAC byte, and one in the middle.
    for (size_t at : {e.body.size() - 11, e.body.size() - 1, e.body.size() / 2}) {
      std::string b = e.body;
      b[at] ^= 4;
      // The same damaged body is read twice: with the original hash it stops at the hash check,
      // with a recomputed one it gets as far as the MAC.
      EXPECT_EQ(decryptMedia(b, e.mediaKey, MediaVideo, e.fileEncSha256, e.fileSha256).err.sentinel(),
                &ErrMediaCiphertextHashMismatch)
          << len << " at " << at;
      EXPECT_EQ(decryptMedia(b, e.mediaKey, MediaVideo, crypto::sha256(b), e.fileSha256).err.sentinel(),
                &ErrInvalidMediaHMAC)
          << len << " at " << at;
    }
    std::string wrong = e.fileSha256;
    wrong[31] ^= 1;
    EXPECT_EQ(decryptMedia(e.body, e.mediaKey, MediaVideo, e.fileEncSha256, wrong).err.sentinel(),
              &ErrMediaPlaintextHashMismatch)
        << len;
  }
}

// Bodies whose MAC is valid but whose last block is not PKCS#7: every pad byte is checked.
TEST(MediaFileVectors, BadPaddingRefused) {
  auto cases = readVectors("media-badpad.txt", "BADPAD");
  ASSERT_EQ(cases.size(), 4u);
  for (auto& c : cases) {
    // The padding error has to win over the plaintext hash, which could not match either. The
    // encrypted hash must be right, or the reader would stop before decrypting.
    auto d = decryptMedia(unhex(c["BODY"]), unhex(c["MEDIAKEY"]), MediaImage,
                          unhex(c["FILEENCSHA256"]), std::string(32, '\0'));
    ASSERT_FALSE(d.ok()) << c["BADPAD"];
    EXPECT_TRUE(kvt::is(d.err, crypto::ErrInvalidPadding)) << c["BADPAD"] << ": " << d.err.message();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(d.err.message().rfind("failed to decrypt file: ", 0), 0u) << d.err.message();
  }
}

}  // namespace
}  // namespace wa::media
