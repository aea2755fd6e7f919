/*
 * Supplies the Signal protocol library with random bytes, HMAC-SHA256, SHA-512 and AES from
 * OpenSSL, as callbacks that return 0 or an SG_ERR code. SignalContext::create makes the library
 * context, wraps it in an owner and then registers the callbacks, the lock functions and the log
 * function. The library hands the Impl pointer back as user data, and the lock and log functions
 * work on it, so Impl has to outlive the library context. SharedSignalContext keeps one such
 * context for the whole process.
 */
#include "crypto/signal_context.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal_protocol.h>

#include <cstdlib>
#include <mutex>

namespace wa::crypto {

namespace {

// Fetched once; every operation gets its own context from them.
EVP_MAC* hmacImpl() {
  // The static is initialised once, also when threads race to it. A failed fetch stays null, and
  // hmacInit then answers SG_ERR_NOMEM.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_MD* sha512Impl() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}

int randomBytes(uint8_t* data, size_t len, void*) {
  // OpenSSL signals success with 1, the library expects 0; the other callbacks translate in the
  // same way.
  return RAND_bytes(data, static_cast<int>(len)) == 1 ? 0 : SG_ERR_UNKNOWN;
}

// On success the new context passes to the library through ctx and is released by hmacCleanup. On
// failure it is freed here and *ctx is left untouched.
int hmacInit(void** ctx, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC_CTX* c = hmacImpl() ? EVP_MAC_CTX_new(hmacImpl()) : nullptr;
  if (!c) return SG_ERR_NOMEM;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A zero-length key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const uint8_t empty = 0;
  if (EVP_MAC_init(c, keyLen ? key : &empty, keyLen, params) != 1) {
    EVP_MAC_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int hmacUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
// The code is written to a stack buffer first, then copied into a new signal_buffer that the
// caller receives; n is 32 for SHA-256.
int hmacFinal(void* ctx, signal_buffer** out, void*) {
  uint8_t md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx), md, &n, sizeof md) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}
void hmacCleanup(void* ctx, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx)); }

int shaInit(void** ctx, void*) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) return SG_ERR_NOMEM;
  if (!sha512Impl() || EVP_DigestInit_ex(c, sha512Impl(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    return SG_ERR_UNKNOWN;
  }
  *ctx = c;
  return 0;
}
int shaUpdate(void* ctx, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}
// The library reuses a digest context after its final: start it afresh.
int shaFinal(void* ctx, signal_buffer** out, void*) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx);
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestFinal_ex(c, md, &n) != 1) return SG_ERR_UNKNOWN;
  // The restart comes before the result buffer is made, so the context is ready for reuse even if
  // that allocation fails.
  if (EVP_DigestInit_ex(c, sha512Impl(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *out = signal_buffer_create(md, n);
  return *out ? 0 : SG_ERR_NOMEM;
}
void shaCleanup(void* ctx, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

// The key length picks the AES variant. A length other than 16, 24 or 32 leaves the switch and
// reaches the null return, which aes() reports as SG_ERR_INVAL.
const EVP_CIPHER* aesCipher(int cipher, size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) {
    switch (keyLen) {
      case 16: return EVP_aes_128_cbc();
      case 24: return EVP_aes_192_cbc();
      case 32: return EVP_aes_256_cbc();
    }
  } else if (cipher == SG_CIPHER_AES_CTR_NOPADDING) {
    switch (keyLen) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  }
  return nullptr;
}

int aes(bool enc, signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen,
        const uint8_t* iv, size_t ivLen, const uint8_t* in, size_t inLen) {
  const EVP_CIPHER* c = aesCipher(cipher, keyLen);
  if (!c || ivLen != 16) return SG_ERR_INVAL;
  // OpenSSL takes lengths as int; the margin of 32 keeps the output length in range as well.
  if (inLen > static_cast<size_t>(INT32_MAX) - 32) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return SG_ERR_NOMEM;
  int rc = SG_ERR_UNKNOWN;
  // CBC padding adds 1 to 16 bytes: 32 bytes of input encrypt to 48, and the buffer has 64.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[inLen + 32]);
  int n1 = 0, n2 = 0;
  // The final step writes behind the n1 bytes already produced. OpenSSL pads CBC by default, so
  // wrong padding on decryption fails there and rc keeps SG_ERR_UNKNOWN; CTR mode adds nothing.
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, iv, enc ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, buf.get(), &n1, in, static_cast<int>(inLen)) == 1 &&
      EVP_CipherFinal_ex(ctx, buf.get() + n1, &n2) == 1) {
    *out = signal_buffer_create(buf.get(), static_cast<size_t>(n1 + n2));
    rc = *out ? 0 : SG_ERR_NOMEM;
  }
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}
int encrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv,
            size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aes(true, out, cipher, key, keyLen, iv, ivLen, in, inLen);
}
int decrypt(signal_buffer** out, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv,
            size_t ivLen, const uint8_t* in, size_t inLen, void*) {
  return aes(false, out, cipher, key, keyLen, iv, ivLen, in, inLen);
}

}  // namespace

// The library stores this object's address as user data, so it lives on the heap, where moving the
// unique_ptr does not change the address.
struct SignalContext::Impl {
  signal_context* ctx = nullptr;
  std::recursive_mutex mu;
  kvt::LoggerPtr log;

  static void lockFn(void* ud) { static_cast<Impl*>(ud)->mu.lock(); }
  static void unlockFn(void* ud) { static_cast<Impl*>(ud)->mu.unlock(); }
  // The library reports expected events ("Bad MAC", "old counter") as errors: keep them at
  // debug. No exception may leave this callback.
  static void logFn(int level, const char* msg, size_t len, void* ud) {
    try {
      static_cast<Impl*>(ud)->log->debugf("libsignal [%d] %s", level, std::string_view(msg, len));
    } catch (...) {
    }
  }
};

SignalContext::SignalContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalContext::~SignalContext() {
  // The library context is destroyed in the body, while the mutex and logger in Impl still exist;
  // impl_ itself goes afterwards. A null ctx, as after a failed creation, is skipped.
  if (impl_ && impl_->ctx) signal_context_destroy(impl_->ctx);
}

kvt::Result<std::shared_ptr<SignalContext>> SignalContext::create(kvt::LoggerPtr log) {
  auto impl = std::make_unique<Impl>();
  impl->log = kvt::orNoop(std::move(log));
  // Taken before impl is moved from below; the pointer stays valid because only ownership moves.
  Impl* ud = impl.get();
  int rc = signal_context_create(&impl->ctx, ud);
  if (rc != 0) return kvt::errorf("failed to create signal context: %d", rc);
  // Ownership is settled before the setup calls, so an error return further down destroys the
  // library context through the destructor.
  std::shared_ptr<SignalContext> out(new SignalContext(std::move(impl)));
  signal_crypto_provider p{};
  p.random_func = randomBytes;
  p.hmac_sha256_init_func = hmacInit;
  p.hmac_sha256_update_func = hmacUpdate;
  p.hmac_sha256_final_func = hmacFinal;
  p.hmac_sha256_cleanup_func = hmacCleanup;
  p.sha512_digest_init_func = shaInit;
  p.sha512_digest_update_func = shaUpdate;
  p.sha512_digest_final_func = shaFinal;
  p.sha512_digest_cleanup_func = shaCleanup;
  p.encrypt_func = encrypt;
  p.decrypt_func = decrypt;
  p.user_data = ud;
  // The chain stops at the first failing call, leaving its code in rc for the message.
  if ((rc = signal_context_set_crypto_provider(out->raw(), &p)) != 0 ||
      (rc = signal_context_set_locking_functions(out->raw(), Impl::lockFn, Impl::unlockFn)) != 0 ||
      (rc = signal_context_set_log_function(out->raw(), Impl::logFn)) != 0)
    return kvt::errorf("failed to set up signal context: %d", rc);
  return out;
}

signal_context* SignalContext::raw() const { return impl_->ctx; }
void SignalContext::lock() { impl_->mu.lock(); }
void SignalContext::unlock() { impl_->mu.unlock(); }

SignalContext& SharedSignalContext() {
  // The lambda runs once, on first use, and concurrent first callers wait for it. No logger is
  // given, so create falls back to kvt::orNoop.
  static std::shared_ptr<SignalContext> shared = [] {
    auto r = SignalContext::create();
    if (!r.ok()) std::abort();  // no OpenSSL: nothing of the client can work
    return r.value;
  }();
  return *shared;
}

}  // namespace wa::crypto
