// The primitives against published vectors (RFC 5869, 7748, 4231, 3686 and NIST CAVP) and
// PBKDF2 values computed with Python's hashlib.
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/x25519.h"
#include "vector_file.h"

namespace wa::crypto {
namespace {

using wa::testing::hex;
using wa::testing::readVectors;
using wa::testing::unhex;

TEST(Vectors, HkdfSha256) {
  auto cases = readVectors("hkdf-sha256.txt", "COUNT");
  // The exact count keeps a missing or shortened vector file from passing with an empty loop.
  ASSERT_EQ(cases.size(), 3u);
  for (auto& c : cases) {
    std::optional<std::string> salt;
    // A record with an empty salt is passed as no salt at all, so this path of the function is
    // covered too.
    if (!c["salt"].empty()) salt = unhex(c["salt"]);
    // An empty salt and an absent one agree (hash-length zeros).
    auto okm = hkdfSha256(unhex(c["IKM"]), salt, unhex(c["info"]), std::stoul(c["L"]));
    ASSERT_TRUE(okm.ok()) << okm.err.message();
    EXPECT_EQ(hex(okm.value), c["OKM"]) << "COUNT " << c["COUNT"];
  }
}

TEST(Vectors, Pbkdf2Sha256) {
  auto cases = readVectors("pbkdf2-sha256.txt", "COUNT");
  ASSERT_EQ(cases.size(), 7u);
  for (auto& c : cases) {
    auto dk = pbkdf2Sha256(unhex(c["P"]), unhex(c["S"]), uint32_t(std::stoul(c["c"])),
                           std::stoul(c["dkLen"]));
    ASSERT_TRUE(dk.ok()) << dk.err.message();
    EXPECT_EQ(hex(dk.value), c["DK"]) << "COUNT " << c["COUNT"];
  }
  EXPECT_FALSE(pbkdf2Sha256("p", "s", 0, 32).ok()) << "zero rounds";
  // 0x80000000 is 2147483648, one more than a signed 32-bit int can hold, and is refused rather
  // than wrapped.
  EXPECT_FALSE(pbkdf2Sha256("p", "s", 0x80000000u, 32).ok());
  // Asking for no bytes is not an error and gives an empty key.
  EXPECT_EQ(pbkdf2Sha256("p", "s", 1, 0).value, "");
}

TEST(Vectors, X25519) {
  auto cases = readVectors("x25519.txt", "COUNT");
  ASSERT_EQ(cases.size(), 3u);
  for (auto& c : cases) {
    auto out = x25519(unhex(c["INPUT_SCALAR"]), unhex(c["INPUT_U"]));
    ASSERT_TRUE(out.ok()) << out.err.message();
    EXPECT_EQ(hex(out.value), c["OUTPUT_U"]);
  }
  // RFC 7748 6.1: public keys from the private scalars.
  EXPECT_EQ(hex(x25519PublicKey(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Vectors, HmacSha256) {
  auto cases = readVectors("hmac-sha256.txt", "Len");
  ASSERT_EQ(cases.size(), 6u);
  for (auto& c : cases) {
    EXPECT_EQ(hex(hmacSha256(unhex(c["Key"]), unhex(c["Msg"]))), c["MD"]);
    // The same message fed in two halves must give the same MAC as in one piece, so the result may
    // not depend on how a caller splits its data.
    HmacSha256 h(unhex(c["Key"]));
    std::string msg = unhex(c["Msg"]);
    h.update(msg.substr(0, msg.size() / 2));
    h.update(msg.substr(msg.size() / 2));
    EXPECT_EQ(hex(h.finish()), c["MD"]);
  }
}

TEST(Vectors, AesCtr) {
  auto cases = readVectors("aes-ctr.txt", "COUNT");
  ASSERT_EQ(cases.size(), 6u);
  for (auto& c : cases) {
    auto out = ctrTransform(unhex(c["KEY"]), unhex(c["IV"]), unhex(c["PLAINTEXT"]));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value, unhex(c["CIPHERTEXT"]));
    // CTR mode XORs a key stream onto the data, so running the same call over the ciphertext gives
    // the plain text back. No padding is involved.
    auto back = ctrTransform(unhex(c["KEY"]), unhex(c["IV"]), out.value);
    EXPECT_EQ(back.value, unhex(c["PLAINTEXT"]));
  }
}

// The CAVP CBC cases have no padding; the padded encryption must start with their blocks,
// and decrypting them with a valid padding block appended gives the plaintext back.
TEST(Vectors, AesCbc) {
  auto cases = readVectors("aes-cbc.rsp", "COUNT");
  ASSERT_EQ(cases.size(), 40u);
  for (auto& c : cases) {
    std::string key = unhex(c["KEY"]), iv = unhex(c["IV"]);
    std::string pt = unhex(c["PLAINTEXT"]), ct = unhex(c["CIPHERTEXT"]);
    auto enc = cbcEncrypt(key, std::string_view(iv), pt);
    ASSERT_TRUE(enc.ok());
    // The texts are whole blocks, so the padding adds a full block: 16 bytes become 32.
    ASSERT_EQ(enc.value.size(), pt.size() + 16);
    // CBC works from front to back, so the added pad block cannot change the blocks before it.
    EXPECT_EQ(enc.value.substr(0, ct.size()), ct) << c["_section"] << " " << c["COUNT"];
    auto dec = cbcDecrypt(key, iv, enc.value);
    ASSERT_TRUE(dec.ok()) << dec.err.message();
    EXPECT_EQ(dec.value, pt);
  }
}

TEST(Vectors, AesGcmEncrypt) {
  auto cases = readVectors("aes-gcm-encrypt.rsp", "Count");
  ASSERT_GE(cases.size(), 30u);
  for (auto& c : cases) {
    auto out = gcmEncrypt(unhex(c["Key"]), unhex(c["IV"]), unhex(c["PT"]), unhex(c["AAD"]));
    ASSERT_TRUE(out.ok());
    // The tag follows directly after the ciphertext in one string. gcmDecrypt expects the same
    // layout, so the two have to change together.
    EXPECT_EQ(hex(out.value), c["CT"] + c["Tag"]);
  }
}

TEST(Vectors, AesGcmDecrypt) {
  auto cases = readVectors("aes-gcm-decrypt.rsp", "Count");
  // Counts the refused records, so that the check at the end proves the failure branch has run. It
  // also catches a file that could not be read, since the loop would then leave the count at 0.
  int fails = 0;
  for (auto& c : cases) {
    auto out = gcmDecrypt(unhex(c["Key"]), unhex(c["IV"]), unhex(c["CT"] + c["Tag"]),
                          unhex(c["AAD"]));
    // Records marked FAIL must be refused with the authentication error and not just any error.
    // The others must give back their plain text.
    if (c.count("FAIL")) {
      ++fails;
      EXPECT_TRUE(is(out.err, ErrGcmAuth));
    } else {
      ASSERT_TRUE(out.ok()) << out.err.message();
      EXPECT_EQ(hex(out.value), c["PT"]);
    }
  }
  EXPECT_GE(fails, 5);
}

}  // namespace
}  // namespace wa::crypto
