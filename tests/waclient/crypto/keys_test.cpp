/*
 * Checks key generation, signatures and the crypto provider behind the Signal protocol library,
 * largely by holding this project's code against an independent answer. Signatures go through the
 * library's own verifier as well as XEdDSAVerify, so a mistake shared by our signer and verifier
 * would still show. The provider is reached from the other side: the test calls the library's
 * entry points, which pass the work to the callbacks of the given context. Library buffers and
 * objects received on the way are released by the test.
 */
#include <gtest/gtest.h>

#include <curve.h>
#include <hkdf.h>
#include <signal_protocol.h>

#include <cstdlib>
#include <string>

#include "crypto/keys.h"
#include "crypto/signal_context.h"
#include "crypto/xeddsa.h"
#include "wa/recording_logger.h"

// Exported by the library; they dispatch to the crypto provider the context was given.
extern "C" {
// C linkage carries no parameter types, so a prototype that differs from the library's would still
// link and then fail at run time. Keep these in step with the library.
int signal_encrypt(signal_context* context, signal_buffer** output, int cipher, const uint8_t* key,
                   size_t key_len, const uint8_t* iv, size_t iv_len, const uint8_t* plaintext,
                   size_t plaintext_len);
int signal_decrypt(signal_context* context, signal_buffer** output, int cipher, const uint8_t* key,
                   size_t key_len, const uint8_t* iv, size_t iv_len, const uint8_t* ciphertext,
                   size_t ciphertext_len);
int signal_sha512_digest_init(signal_context* context, void** digest_context);
int signal_sha512_digest_update(signal_context* context, void* digest_context, const uint8_t* data,
                                size_t data_len);
int signal_sha512_digest_final(signal_context* context, void* digest_context,
                               signal_buffer** output);
void signal_sha512_digest_cleanup(signal_context* context, void* digest_context);
}

namespace wa::crypto {
namespace {

std::string fromHexStr(std::string_view h) {
  std::string out;
  // Takes two digits at a time; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would give a negative
  // index into the digit table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}
// Only borrows the bytes, so the string has to outlive the call the pointer is passed to.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Copies the bytes and frees the buffer, so the pointer must not be used again until the library
// has filled it anew.
std::string take(signal_buffer* b) {
  std::string s(reinterpret_cast<const char*>(signal_buffer_data(b)), signal_buffer_len(b));
  signal_buffer_free(b);
  return s;
}

// Verifies with the library's own verifier, not ours.
bool libraryVerifies(const Key32& pub, const std::string& msg, const Signature64& sig) {
  std::string ser = SerializedPublicKey(pub);
  ec_public_key* key = nullptr;
  EXPECT_EQ(curve_decode_point(&key, u8(ser), ser.size(), SharedSignalContext().raw()), 0);
  // The library returns 1 for a valid signature, 0 for an invalid one and a negative number on
  // failure. Comparing with 1 keeps a failure from counting as valid.
  int rc = curve_verify_signature(key, u8(msg), msg.size(), sig.data(), sig.size());
  SIGNAL_UNREF(key);
  return rc == 1;
}

TEST(Keys, NewKeyPairIsClampedAndMatchesItsPublicKey) {
  // A single random key could have the five fixed bits right by luck, one time in 32. Over 32 keys
  // that chance is negligible.
  for (int i = 0; i < 32; i++) {
    KeyPair kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] & 7, 0);
    EXPECT_EQ(kp.Priv[31] & 128, 0);
    EXPECT_EQ(kp.Priv[31] & 64, 64);
    EXPECT_EQ(kp.Pub, PublicKeyOf(kp.Priv));
  }
  EXPECT_NE(NewKeyPair().Priv, NewKeyPair().Priv);
}

TEST(Keys, PublicKeyFromPrivateKeyMatchesTheX25519Vector) {
  // RFC 7748, section 6.1 (Alice). The private key is not clamped and is kept as given.
  auto priv = ToKey32(fromHexStr("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(priv);
  KeyPair kp = NewKeyPairFromPrivateKey(*priv);
  EXPECT_EQ(kp.Priv, *priv);
  EXPECT_EQ(hex(AsBytes(kp.Pub)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The converters want the exact size, so one byte too few or too many gives nothing.
  EXPECT_FALSE(ToKey32(std::string(31, 'x')));
  EXPECT_FALSE(ToSignature64(std::string(65, 'x')));
}

TEST(Keys, SignedPreKeyVerifiesWithTheLibraryAndFailsWithAFlippedBit) {
  KeyPair identity = NewKeyPair();
  PreKey spk = CreateSignedPreKey(identity, 7);
  EXPECT_EQ(spk.KeyID, 7u);
  ASSERT_TRUE(spk.Signature);
  // The signature covers the serialized key, a type byte 0x05 and then the 32 key bytes, and not
  // the bare key.
  std::string msg = SerializedPublicKey(spk.Pair.Pub);
  ASSERT_EQ(msg.size(), 33u);
  EXPECT_EQ(msg[0], '\x05');
  EXPECT_TRUE(libraryVerifies(identity.Pub, msg, *spk.Signature));
  EXPECT_TRUE(XEdDSAVerify(identity.Pub, msg, AsBytes(*spk.Signature)));

  // Bits 0 and 100 lie in the first half of the signature and 511 is its very last. Bit 100 is bit
  // 4 of byte 12.
  for (size_t bit : {0, 100, 511}) {
    Signature64 bad = *spk.Signature;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(libraryVerifies(identity.Pub, msg, bad)) << bit;
    EXPECT_FALSE(XEdDSAVerify(identity.Pub, msg, AsBytes(bad))) << bit;
  }
  std::string otherMsg = msg;
  otherMsg[5] ^= 1;
  EXPECT_FALSE(libraryVerifies(identity.Pub, otherMsg, *spk.Signature));
  EXPECT_FALSE(XEdDSAVerify(identity.Pub, msg, std::string(63, 'x')));
}

TEST(Keys, UnclampedPrivateKeySignsForItsDerivedPublicKey) {
  Key32 raw{};
  // Runs from 0xff down to 0xe0, so the low three bits of the first byte and the top bit of the
  // last are set, which clamping would clear.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(0xff - i);  // no clamp
  KeyPair kp = NewKeyPairFromPrivateKey(raw);
  auto sig = XEdDSASign(kp.Priv, "message");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(libraryVerifies(kp.Pub, "message", sig.value));
}

TEST(SignalContext, ProviderMatchesPublishedVectors) {
  auto made = SignalContext::create(std::make_shared<fakes::RecordingLogger>());
  ASSERT_TRUE(made.ok()) << made.err.message();
  signal_context* ctx = made.value->raw();

  // HMAC-SHA256 through the library's HKDF: RFC 5869, test case 1.
  hkdf_context* hk = nullptr;
  // Version 3 starts the HKDF block counter at 1 as the RFC does; version 2 starts at 0 and would
  // not match.
  ASSERT_EQ(hkdf_create(&hk, 3, ctx), 0);
  std::string ikm(22, '\x0b'), salt = fromHexStr("000102030405060708090a0b0c"),
                       info = fromHexStr("f0f1f2f3f4f5f6f7f8f9");
  uint8_t* okm = nullptr;
  ssize_t n = hkdf_derive_secrets(hk, &okm, u8(ikm), ikm.size(), u8(salt), salt.size(), u8(info),
                                  info.size(), 42);
  ASSERT_EQ(n, 42);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(okm), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The library allocated the output with malloc and leaves it to the caller to free.
  free(okm);
  SIGNAL_UNREF(hk);

  // SHA-512 of "abc" twice on one context: the final resets it for reuse.
  void* dig = nullptr;
  ASSERT_EQ(signal_sha512_digest_init(ctx, &dig), 0);
  for (int round = 0; round < 2; round++) {
    signal_buffer* out = nullptr;
    ASSERT_EQ(signal_sha512_digest_update(ctx, dig, u8(std::string("abc")), 3), 0);
    ASSERT_EQ(signal_sha512_digest_final(ctx, dig, &out), 0);
    // Compares the first 16 of the 64 digest bytes.
    EXPECT_EQ(hex(take(out)).substr(0, 32), "ddaf35a193617abacc417349ae204131") << round;
  }
  signal_sha512_digest_cleanup(ctx, dig);

  // AES-128, NIST SP 800-38A F.2.1 (CBC, plus one block of PKCS#5 padding) and F.5.1 (CTR).
  std::string key = fromHexStr("2b7e151628aed2a6abf7158809cf4f3c"),
              pt = fromHexStr("6bc1bee22e409f96e93d7e117393172a");
  struct Case {
    int cipher;
    std::string iv, ctPrefix;
    size_t ctLen;
  } cases[] = {
      {SG_CIPHER_AES_CBC_PKCS5, fromHexStr("000102030405060708090a0b0c0d0e0f"),
       "7649abac8119b246cee98e9b12e9197d", 32},
      {SG_CIPHER_AES_CTR_NOPADDING, fromHexStr("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       "874d6191b620e3261bef6864990db6ce", 16},
  };
  for (const auto& c : cases) {
    signal_buffer* out = nullptr;
    ASSERT_EQ(signal_encrypt(ctx, &out, c.cipher, u8(key), key.size(), u8(c.iv), c.iv.size(),
                             u8(pt), pt.size()),
              0);
    std::string ct = take(out);
    EXPECT_EQ(ct.size(), c.ctLen);
    // The published vector has no padding, so only the first block can be compared; the CBC pad
    // block behind it shows in the length alone.
    EXPECT_EQ(hex(ct.substr(0, 16)), c.ctPrefix);
    ASSERT_EQ(signal_decrypt(ctx, &out, c.cipher, u8(key), key.size(), u8(c.iv), c.iv.size(),
                             u8(ct), ct.size()),
              0);
    EXPECT_EQ(take(out), pt);
  }
  // A damaged CBC padding is an error, not garbage.
  signal_buffer* out = nullptr;
  // Key, IV and junk are fixed, so the block decrypts to the same bytes on each run and the
  // refusal does not depend on chance.
  std::string iv = cases[0].iv, junk(16, '\x01');
  EXPECT_NE(signal_decrypt(ctx, &out, SG_CIPHER_AES_CBC_PKCS5, u8(key), key.size(), u8(iv),
                           iv.size(), u8(junk), junk.size()),
            0);

  // The lock is recursive: a store callback may take it again under the library's lock.
  made.value->lock();
  // With a plain mutex this second call on the same thread would hang. Each lock needs its own
  // unlock.
  made.value->lock();
  made.value->unlock();
  made.value->unlock();
}

}  // namespace
}  // namespace wa::crypto
