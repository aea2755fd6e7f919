/*
 * Derives key bytes with OpenSSL: HKDF through the EVP_KDF interface, PBKDF2 through its one-call
 * function. Both functions check their numeric arguments before calling OpenSSL and return an
 * empty string for a length of 0. When a derivation fails they clear OpenSSL's error queue, so a
 * later call on the same thread does not find stale entries, and report the failure as an error
 * result.
 */
#include "crypto/kdf.h"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "util/format.h"

namespace wa::crypto {

kvt::Result<std::string> hkdfSha256(std::string_view key, std::optional<std::string_view> salt,
                                    std::string_view info, size_t length) {
  if (length == 0) return std::string();
  if (length > kHkdfMaxLength)
    return kvt::errorf("hkdf: length %d above the maximum %d", length, kHkdfMaxLength);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return kvt::Error("hkdf: not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so the fetched one can be dropped here,
  // even when ctx is null.
  EVP_KDF_free(kdf);
  if (!ctx) return kvt::Error("hkdf: out of memory");

  static const unsigned char kEmpty = 0;
  // An empty view may carry a null pointer; the address of a static byte replaces it while the
  // size stays 0. The cast drops const because the parameter constructors take mutable pointers.
  auto ptr = [](std::string_view s) {
    return s.empty() ? const_cast<unsigned char*>(&kEmpty)
                     : reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
  };
  const std::string zeroSalt(32, '\0');
  std::string_view saltBytes = salt ? *salt : std::string_view(zeroSalt);
  char digest[] = "SHA256";
  // These entries hold pointers, not copies: digest, zeroSalt and the caller's views must live
  // until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(saltBytes), saltBytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    ERR_clear_error();
    return kvt::Error("hkdf: derivation failed");
  }
  return out;
}

kvt::Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                      uint32_t iterations, size_t length) {
  // The count is tested before the length, so zero iterations is an error even when no bytes are
  // wanted. Both bounds keep the int casts below from changing the value.
  if (iterations == 0 || iterations > uint32_t(INT_MAX))
    return kvt::errorf("pbkdf2: iteration count %d out of range", iterations);
  if (length > size_t(INT_MAX)) return kvt::errorf("pbkdf2: length %d out of range", length);
  if (length == 0) return std::string();
  static const char kNone = 0;
  const char* pass = password.empty() ? &kNone : password.data();
  const char* saltBytes = salt.empty() ? &kNone : salt.data();
  std::string out(length, '\0');
  int ok = PKCS5_PBKDF2_HMAC(pass, int(password.size()),
                             reinterpret_cast<const unsigned char*>(saltBytes), int(salt.size()),
                             int(iterations), EVP_sha256(), int(length),
                             reinterpret_cast<unsigned char*>(out.data()));
  if (ok != 1) {
    ERR_clear_error();
    return kvt::Error("pbkdf2: derivation failed");
  }
  return out;
}

}  // namespace wa::crypto
