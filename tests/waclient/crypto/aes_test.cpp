// Behaviour of the helpers beyond the vectors: padding, IV handling, the stream and file
// forms, sizes and error texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/x25519.h"

namespace wa::crypto {
namespace {

// 32 bytes select AES-256; the IV is one 16-byte block.
const std::string kKey(32, 'k');
const std::string kIv(16, 'i');

// Hands out at most `step` bytes per read, so chunk assembly is exercised.
struct MemReader : ByteReader {
  std::string data;
  size_t pos = 0, step;
  explicit MemReader(std::string d, size_t s = 1000) : data(std::move(d)), step(s) {}
  kvt::Result<size_t> read(char* buf, size_t n) override {
    // At the end of the data the last term is 0, so the read returns 0 bytes without an error,
    // which is how the end of the stream is told.
    size_t k = std::min({n, step, data.size() - pos});
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
};
struct MemWriter : ByteWriter {
  std::string out;
  kvt::Error write(std::string_view d) override {
    out.append(d);
    return {};
  }
};
struct MemFile : CbcFile {
  std::string data;
  size_t pos = 0;
  kvt::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
  kvt::Result<int64_t> size() override { return static_cast<int64_t>(data.size()); }
  // Replaces n bytes at off without moving the read position, so decrypted blocks can overwrite
  // what was read earlier. The length stays the same as long as off + n lies within the data.
  kvt::Result<size_t> writeAt(const char* buf, size_t n, int64_t off) override {
    data.replace(static_cast<size_t>(off), n, buf, n);
    return n;
  }
  // The in-place decryption needs this to drop the padding, as the plain text is shorter than the
  // ciphertext it overwrites.
  kvt::Error truncate(int64_t size) override {
    data.resize(static_cast<size_t>(size));
    return {};
  }
};

// 16 bytes of text gain a whole pad block, hence 32. With no IV given, a fresh one is drawn and
// put in front, hence 48, and the caller has to split it off before decrypting.
TEST(Cbc, IvGivenOrDrawn) {
  std::string pt(16, 'p');
  auto withIv = cbcEncrypt(kKey, std::string_view(kIv), pt);
  auto drawn = cbcEncrypt(kKey, std::nullopt, pt);
  ASSERT_TRUE(withIv.ok() && drawn.ok());
  EXPECT_EQ(withIv.value.size(), 32u);
  ASSERT_EQ(drawn.value.size(), 48u);
  EXPECT_EQ(cbcDecrypt(kKey, kIv, withIv.value).value, pt);
  EXPECT_EQ(cbcDecrypt(kKey, drawn.value.substr(0, 16), drawn.value.substr(16)).value, pt);
  EXPECT_NE(cbcEncrypt(kKey, std::nullopt, pt).value.substr(0, 16), drawn.value.substr(0, 16));
}

// Raw CBC of a chosen last block, so the padding can be anything.
std::string encryptRaw(std::string block) {
  auto full = cbcEncrypt(kKey, std::string_view(kIv), block);  // block, then a pad block
  // A CBC block depends only on the blocks before it, so cutting off the pad block leaves a valid
  // encryption of the input. The input must be a multiple of 16 bytes for the cut to fall on that
  // boundary.
  return full.value.substr(0, block.size());
}

TEST(Cbc, DecryptRefusals) {
  struct Case {
    std::string cipher;
    const char* text;
  };
  std::string lastZero(16, 'a');
  lastZero[15] = 0;
  std::string mismatch(16, 'a');
  mismatch[15] = 3;  // "a a 3": two pad bytes are not 3
  std::string tooBig(16, 'a');
  tooBig[15] = 17;
  // A pad of 20 fits into the 32 bytes, so it passes the length check that stops 17 in a 16-byte
  // text. It is refused as padding instead, being longer than a block and preceded by bytes that
  // are not 20.
  std::string over16(32, 'a');
  over16[31] = 20;
  const Case cases[] = {
      {"", "ciphertext isn't a multiple of block size: 0 / 16"},
      {std::string(17, 'x'), "ciphertext isn't a multiple of block size: 17 / 16"},
      {encryptRaw(tooBig), "padding is greater then the length: 17 / 16"},
      {encryptRaw(lastZero), "invalid padding"},
      {encryptRaw(mismatch), "invalid padding"},
      {encryptRaw(over16), "invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = cbcDecrypt(kKey, kIv, c.cipher);
    EXPECT_EQ(r.err.message(), c.text);
  }
  // The ciphertext is one full block here, so the length check passes and the key error shows.
  EXPECT_EQ(cbcDecrypt(std::string(15, 'k'), kIv, std::string(16, 'x')).err.message(),
            "crypto/aes: invalid key size 15");
}

TEST(Cbc, StreamOfEmptyAndOfOneChunk) {
  std::string macKey(32, 'm');
  // Nothing at all, exactly one chunk, and a length with a remainder: 70001 is 4375 blocks and one
  // byte, so it is padded to 70016 and written as 70026 with the MAC.
  for (size_t len : {size_t(0), size_t(kCbcChunk), size_t(70001)}) {
    std::string pt(len, 'z');
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<char>(i * 7);
    // 777 is not a multiple of 16, so single reads end in the middle of a block.
    MemReader in(pt, 777);
    MemWriter out;
    auto d = cbcEncryptStream(kKey, kIv, macKey, in, out);
    ASSERT_TRUE(d.ok()) << d.err.message();
    size_t padded = len + 16 - len % 16;
    EXPECT_EQ(d.value.plainLength, len);
    EXPECT_EQ(d.value.writtenLength, padded + 10);
    ASSERT_EQ(out.out.size(), padded + 10);
    EXPECT_EQ(d.value.plainSha256, sha256(pt));
    EXPECT_EQ(d.value.writtenSha256, sha256(out.out));
    std::string ct = out.out.substr(0, padded);
    // The MAC covers the IV followed by the ciphertext and is cut to its first 10 bytes. The IV
    // itself is not written to the output, so the receiver has to know it already.
    EXPECT_EQ(out.out.substr(padded), hmacSha256(macKey, kIv + ct).substr(0, 10));
    EXPECT_EQ(ct, cbcEncrypt(kKey, std::string_view(kIv), pt).value);

    // The file form decrypts the same ciphertext in place.
    MemFile f;
    f.data = ct;
    ASSERT_FALSE(cbcDecryptFile(kKey, kIv, f));
    EXPECT_EQ(f.data, pt);
  }
}

// The chunked in-place decryption: the chunks it hands over are the plain text without its
// padding, whole chunks but the last; a bad pad is refused as by the whole-buffer form.
TEST(Cbc, InPlaceEachHandsOverThePlainTextByChunk) {
  // The lengths sit around the chunk border. kCbcChunk - 16 and kCbcChunk - 1 both encrypt to
  // exactly one chunk, with 16 and 1 pad bytes, while kCbcChunk puts its pad block alone into a
  // second chunk.
  for (size_t len : {size_t(0), size_t(15), kCbcChunk - 16, kCbcChunk - 1, kCbcChunk, 2 * kCbcChunk + 33}) {
    std::string pt(len, '\0');
    for (size_t i = 0; i < len; ++i) pt[i] = static_cast<char>(i * 13);
    std::string buf = cbcEncrypt(kKey, std::string_view(kIv), pt).value;
    std::string seen;
    std::vector<size_t> sizes;
    ASSERT_FALSE(cbcDecryptInPlaceEach(kKey, kIv, buf, [&](std::string_view p) {
      seen += p;
      sizes.push_back(p.size());
    })) << len;
    EXPECT_EQ(buf, pt) << len;
    EXPECT_EQ(seen, pt) << len;
    // Written as i + 1 < size so that an empty list does not wrap around below zero.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kCbcChunk) << len;
  }
  std::string bad(kCbcChunk + 16, 'a');
  bad.back() = 0;
  std::string buf = encryptRaw(bad);
  // The padding sits in the last block, so the first chunk has been handed over by the time the
  // error is found. A caller must not treat the chunks as final until the call has returned
  // without an error.
  size_t handed = 0;
  EXPECT_EQ(cbcDecryptInPlaceEach(kKey, kIv, buf, [&](std::string_view p) { handed += p.size(); }).message(),
            "invalid padding");
  EXPECT_EQ(handed, kCbcChunk);
  std::string odd(17, 'x');
  EXPECT_EQ(cbcDecryptInPlaceEach(kKey, kIv, odd, [](std::string_view) {}).message(),
            "ciphertext isn't a multiple of block size: 17 / 16");
}

TEST(Cbc, FileSizes) {
  MemFile f;
  f.data = std::string(40, 'x');
  EXPECT_EQ(cbcDecryptFile(kKey, kIv, f).message(),
            "file size is not a multiple of the block size: 40 / 16");
  // An empty file is accepted and left empty, unlike the empty string, which cbcDecrypt refuses.
  MemFile empty;
  EXPECT_FALSE(cbcDecryptFile(kKey, kIv, empty));
  EXPECT_TRUE(empty.data.empty());
}

TEST(Gcm, TagOnlyFlippedBitAndKeySize) {
  std::string nonce(12, 'n');
  auto empty = gcmEncrypt(kKey, nonce, "", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value.size(), 16u);

  auto ct = gcmEncrypt(kKey, nonce, "hello", "ad");
  ASSERT_TRUE(ct.ok());
  EXPECT_EQ(gcmDecrypt(kKey, nonce, ct.value, "ad").value, "hello");
  EXPECT_TRUE(is(gcmDecrypt(kKey, nonce, ct.value, "other").err, ErrGcmAuth));
  // Covers the 5 bytes of ciphertext and the 16 of the tag behind them, 21 in all.
  for (size_t i = 0; i < ct.value.size(); ++i) {
    std::string bad = ct.value;
    bad[i] ^= 0x01;
    EXPECT_TRUE(is(gcmDecrypt(kKey, nonce, bad, "ad").err, ErrGcmAuth)) << i;
  }
  // Input shorter than a tag gives the same error as a wrong tag.
  EXPECT_TRUE(is(gcmDecrypt(kKey, nonce, "short", "").err, ErrGcmAuth));
  auto bad = Gcm::prepare("short");
  EXPECT_EQ(bad.err.message(), "failed to initialize AES cipher: crypto/aes: invalid key size 5");
}

TEST(Gcm, PreparedCipherOpensInPlace) {
  auto g = Gcm::prepare(kKey);
  ASSERT_TRUE(g.ok());
  std::string nonce(12, '\0');
  std::string buf = "xyz";  // seal appends after what is there
  ASSERT_FALSE(g.value.seal(nonce, "payload", "", buf));
  ASSERT_EQ(buf.size(), 3u + 7 + 16);
  // Opening starts behind the 3 bytes already there and returns the plain length, 7. The buffer
  // keeps its 26 bytes, so the text has to be cut out with that length.
  auto n = g.value.openInPlace(nonce, buf.data() + 3, buf.size() - 3, "");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(buf.substr(3, n.value), "payload");
}

TEST(Kdf, Lengths) {
  EXPECT_EQ(hkdfSha256("key", std::nullopt, "info", 0).value, "");
  auto long_ = hkdfSha256("key", std::string_view("salt"), "info", 112);
  auto short_ = hkdfSha256("key", std::string_view("salt"), "info", 32);
  ASSERT_EQ(long_.value.size(), 112u);
  // HKDF builds its output block by block from the front, so a shorter request is a prefix of a
  // longer one.
  EXPECT_EQ(long_.value.substr(0, 32), short_.value);
  EXPECT_EQ(hkdfSha256("k", std::nullopt, "", kHkdfMaxLength).value.size(), kHkdfMaxLength);
  EXPECT_FALSE(hkdfSha256("k", std::nullopt, "", kHkdfMaxLength + 1).ok());
}

TEST(Mac, ConstantTimeEqualAndSha) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  Sha256 s;
  s.update("ab");
  s.update("c");
  EXPECT_EQ(s.finish(), sha256("abc"));
  EXPECT_EQ(s.finish(), sha256(""));  // starts over
}

TEST(X25519, RefusesBadInput) {
  std::string priv(32, '\x11');
  EXPECT_FALSE(x25519(priv, std::string(32, '\0')).ok());  // low order: all-zero result
  EXPECT_FALSE(x25519(priv, std::string(31, '\x09')).ok());
  // This function reports a bad key by an empty string, not by an error.
  EXPECT_TRUE(x25519PublicKey("short").empty());
  // Neither scalar is clamped (0x21 has its lowest bit set, 0x42 the one above it), yet both sides
  // agree, as clamping is part of X25519 itself.
  std::string a(32, '\x21'), b(32, '\x42');
  EXPECT_EQ(x25519(a, x25519PublicKey(b)).value, x25519(b, x25519PublicKey(a)).value);
}

}  // namespace
}  // namespace wa::crypto
