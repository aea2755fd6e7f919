/*
 * Computes SHA-256 digests and HMAC-SHA256 codes through OpenSSL, either in one call or piece by
 * piece with an object that owns an OpenSSL context. A streamed computation is constructed, fed by
 * update in message order and closed by finish. Moving from an object by construction leaves it
 * with a null context, fit only to be destroyed or assigned to. A failing library call aborts the
 * process, so callers get no error to check.
 */
#include "crypto/mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstdlib>
#include <utility>

namespace wa::crypto {

namespace {
// Allocation failures of the digest library leave nothing sensible to do.
[[noreturn]] void fatal() { std::abort(); }
}  // namespace

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  if (!EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
                  EVP_sha256(), nullptr))
    fatal();
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  static const unsigned char kEmpty = 0;
  // An empty key may come with a null pointer; a static byte's address keeps the pointer non-null
  // while the size passed stays 0.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &len))
    fatal();
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without handing their possibly null pointers to the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr)) fatal();
}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // The swap gives the old context to o, whose destructor frees it; assigning an object to itself
  // changes nothing.
  std::swap(ctx_, o.ctx_);
  return *this;
}
void Sha256::update(std::string_view data) {
  if (!EVP_DigestUpdate(ctx_, data.data(), data.size())) fatal();
}
std::string Sha256::finish() {
  std::string out(32, '\0');
  // Initialising again right after the final step is what lets the same object hash another
  // message.
  if (!EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), nullptr) ||
      !EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr))
    fatal();
  return out;
}

HmacSha256::HmacSha256(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fatal();
  ctx_ = EVP_MAC_CTX_new(mac);
  // The context keeps its own reference to the algorithm, so this one is released before ctx_ is
  // checked.
  EVP_MAC_free(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kEmpty = 0;
  // EVP_MAC_init reads a null key as no key given, so an empty key needs a real address.
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx_ || !EVP_MAC_init(ctx_, k, key.size(), params)) fatal();
}
HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }
HmacSha256::HmacSha256(HmacSha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
HmacSha256& HmacSha256::operator=(HmacSha256&& o) noexcept {
  std::swap(ctx_, o.ctx_);
  return *this;
}
void HmacSha256::update(std::string_view data) {
  if (!EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()))
    fatal();
}
std::string HmacSha256::finish() {
  std::string out(32, '\0');
  size_t len = 0;
  if (!EVP_MAC_final(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()))
    fatal();
  return out;
}

}  // namespace wa::crypto
