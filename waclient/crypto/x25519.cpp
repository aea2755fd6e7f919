/*
 * Computes X25519 public keys and shared secrets on raw byte strings through OpenSSL. Sizes are
 * checked before any OpenSSL object is made, and those objects are freed before the result is
 * judged. A bad key gives an empty string from x25519PublicKey but an error from x25519.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/ossl_bytes.h"

namespace wa::crypto {

using detail::u8;

std::string x25519PublicKey(std::string_view priv) {
  if (priv.size() != 32) return {};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv.data()), 32);
  if (!key) {
    ERR_clear_error();
    return {};
  }
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_PKEY_free(key);
  if (!ok || len != 32) {
    ERR_clear_error();
    return {};
  }
  return out;
}

kvt::Result<std::string> x25519(std::string_view priv, std::string_view pub) {
  if (priv.size() != 32 || pub.size() != 32) return kvt::Error("x25519: keys must be 32 bytes");
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv.data()), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(pub.data()), 32);
  // Any of these three may be null. The && chain below then stops early, and the free functions
  // accept null, so one cleanup path serves success and failure.
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 &&
            len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  ERR_clear_error();
  // A low-order peer key gives all zeros; the derivation refuses it, and so do we.
  static const std::string kZero(32, '\0');
  // The all-zero test comes second because out also starts as zeros and means nothing when ok is
  // false. It runs in constant time since out holds a secret.
  if (!ok || CRYPTO_memcmp(out.data(), kZero.data(), 32) == 0)
    return kvt::Error("x25519: bad input point: low order point");
  return out;
}

}  // namespace wa::crypto
