/*
 * Runs AES through OpenSSL contexts, with the PKCS#7 padding of CBC done by hand so that data can
 * be processed in place and in chunks. The CBC functions share one path: cbcInit checks sizes and
 * sets up the context, cbcRun transforms whole blocks while the context carries the chaining from
 * call to call, and pad or padLength deals with the end. A Gcm object keeps one keyed context per
 * direction and takes a fresh nonce on each call. Failures come back as errors, and in-place
 * buffers may by then be partly overwritten.
 */
#include "crypto/aes.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "crypto/mac.h"
#include "crypto/ossl_bytes.h"
#include "util/format.h"
#include "util/uuid.h"

namespace wa::crypto {

using detail::u8;

namespace {

kvt::Error keySizeError(size_t n) { return kvt::errorf("crypto/aes: invalid key size %d", n); }

// The key length in bytes picks the variant. Any other length gives nullptr, which callers must
// test before they use the key.
const EVP_CIPHER* cipherFor(size_t keyLen, const EVP_CIPHER* (*k128)(),
                            const EVP_CIPHER* (*k192)(), const EVP_CIPHER* (*k256)()) {
  switch (keyLen) {
    case 16: return k128();
    case 24: return k192();
    case 32: return k256();
    default: return nullptr;
  }
}

// Frees the context on every return path. Allocation can fail, so ctx is tested before use; pass
// the guard by reference, since a copy would free the same context twice.
struct CtxGuard {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CtxGuard() { EVP_CIPHER_CTX_free(ctx); }
};

// A CBC context without padding of its own; padding is handled here.
kvt::Error cbcInit(CtxGuard& g, std::string_view key, std::string_view iv, bool encrypt) {
  const EVP_CIPHER* c = cipherFor(key.size(), EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc);
  if (!c) return keySizeError(key.size());
  // OpenSSL receives bare pointers without lengths, so a shorter IV would be read past its end.
  if (iv.size() != 16) return kvt::errorf("cipher: IV length %d must equal block size", iv.size());
  if (!g.ctx || EVP_CipherInit_ex(g.ctx, c, nullptr, u8(key.data()), u8(iv.data()), encrypt) != 1) {
    // OpenSSL keeps errors in a per-thread queue; an entry left there could be taken for the
    // failure of a later call.
    ERR_clear_error();
    return kvt::Error("cipher: initialisation failed");
  }
  // With the library's padding on, decryption would hold back the last block and the length check
  // in cbcRun would fail.
  EVP_CIPHER_CTX_set_padding(g.ctx, 0);
  return {};
}

// Whole blocks in place.
bool cbcRun(EVP_CIPHER_CTX* ctx, char* data, size_t len) {
  // The step is a multiple of 16, so splitting a large buffer still leaves whole blocks in each
  // call.
  constexpr size_t kStep = size_t(1) << 30;  // the library counts in int
  for (size_t off = 0; off < len; off += kStep) {
    int n = static_cast<int>(std::min(kStep, len - off));
    int outl = 0;
    if (EVP_CipherUpdate(ctx, u8(data + off), &outl, u8(data + off), n) != 1 || outl != n)
      return false;
  }
  return true;
}

void pad(std::string& s) {
  // Data that already fills its blocks gets a full extra block, so there is always a pad to
  // remove: 20 bytes get 12 bytes of value 12, and 32 bytes get 16 of value 16.
  size_t p = 16 - s.size() % 16;
  s.append(p, static_cast<char>(p));
}

// PKCS#7 in full: the value is 1..16, no more than the data, and every pad byte carries it.
kvt::Result<size_t> padLength(std::string_view tail, size_t total) {
  // tail is the end of the data and total its full length. tail must not be empty, as back() needs
  // a byte; the callers rule that out first.
  auto p = static_cast<unsigned char>(tail.back());
  // A last byte of 200 gives this error for 16 bytes of data, but ErrInvalidPadding for 4096.
  if (p > total) return kvt::errorf("padding is greater then the length: %d / %d", p, total);
  if (p == 0 || p > 16 || p > tail.size()) return ErrInvalidPadding;
  // Differences are gathered over the whole pad instead of stopping at the first, so the loop's
  // length does not show where a mismatch lies. An ending of 3, 2, 3 gives p = 3 and diff = 1,
  // which is refused.
  unsigned char diff = 0;
  for (size_t i = tail.size() - p; i < tail.size(); ++i)
    diff |= static_cast<unsigned char>(tail[i]) ^ p;
  if (diff != 0) return ErrInvalidPadding;
  return static_cast<size_t>(p);
}

}  // namespace

// ---- GCM ----

Gcm::~Gcm() {
  // Freeing null does nothing, so default-built and moved-from objects need no special case.
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}
Gcm::Gcm(Gcm&& o) noexcept
    : enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}
Gcm& Gcm::operator=(Gcm&& o) noexcept {
  // The old contexts move into the other object and are freed with it.
  std::swap(enc_, o.enc_);
  std::swap(dec_, o.dec_);
  return *this;
}

kvt::Result<Gcm> Gcm::prepare(std::string_view key) {
  const EVP_CIPHER* c = cipherFor(key.size(), EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm);
  if (!c) return kvt::errorf("failed to initialize AES cipher: %w", keySizeError(key.size()));
  // g owns both contexts from here on, so the error return below frees whatever was allocated.
  Gcm g;
  g.enc_ = EVP_CIPHER_CTX_new();
  g.dec_ = EVP_CIPHER_CTX_new();
  // The key is set up once for each direction and the nonce is left out, to be given by each seal
  // or open. The 12-byte nonce is OpenSSL's default for GCM, so no length has to be set.
  if (!g.enc_ || !g.dec_ ||
      EVP_EncryptInit_ex(g.enc_, c, nullptr, u8(key.data()), nullptr) != 1 ||
      EVP_DecryptInit_ex(g.dec_, c, nullptr, u8(key.data()), nullptr) != 1) {
    ERR_clear_error();
    return kvt::errorf("failed to initialize GCM: %w", kvt::Error("cipher setup failed"));
  }
  return g;
}

kvt::Error Gcm::seal(std::string_view nonce, std::string_view plain, std::string_view ad,
                     std::string& out) {
  if (!enc_) return kvt::Error("cipher: not prepared");
  if (nonce.size() != kGcmNonceSize) return kvt::Error("cipher: incorrect nonce length given to GCM");
  // Existing content of out is kept, and a failure cuts back to this length. plain and ad must not
  // point into out, because the resize may move its storage.
  size_t at = out.size();
  out.resize(at + plain.size() + kGcmTagSize);
  int outl = 0;
  // A null cipher and key keep the prepared key and change only the nonce, which must not repeat
  // under one key. The order is fixed: nonce, additional data (no output buffer), text, final,
  // then the tag, which exists only after the final step.
  bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, u8(nonce.data())) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(enc_, nullptr, &outl, u8(ad.data()),
                                             static_cast<int>(ad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(enc_, u8(out.data() + at), &outl,
                                                u8(plain.data()),
                                                static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(enc_, u8(out.data() + at), &outl) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                out.data() + at + plain.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    out.resize(at);
    return kvt::Error("cipher: encryption failed");
  }
  return {};
}

kvt::Result<size_t> Gcm::openInPlace(std::string_view nonce, char* data, size_t len,
                                     std::string_view ad) {
  if (!dec_) return kvt::Error("cipher: not prepared");
  if (nonce.size() != kGcmNonceSize) return kvt::Error("cipher: incorrect nonce length given to GCM");
  // Input too short to hold a tag fails like a wrong tag. Exactly 16 bytes is allowed and stands
  // for an empty plaintext.
  if (len < kGcmTagSize) return ErrGcmAuth;
  size_t n = len - kGcmTagSize;
  // The tag is copied out first: decryption in place must not overwrite it before it is set.
  char tag[kGcmTagSize];
  std::copy(data + n, data + len, tag);
  int outl = 0;
  // The text is decrypted into data before the final step compares the tag, so after ErrGcmAuth
  // the buffer holds unverified bytes that must not be used. The tag has to be set before that
  // final step.
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, u8(nonce.data())) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(dec_, nullptr, &outl, u8(ad.data()),
                                             static_cast<int>(ad.size())) == 1) &&
            (n == 0 || EVP_DecryptUpdate(dec_, u8(data), &outl, u8(data),
                                         static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(dec_, u8(data + n), &outl) == 1;
  if (!ok) {
    ERR_clear_error();
    return ErrGcmAuth;
  }
  return n;
}

kvt::Result<std::string> gcmEncrypt(std::string_view key, std::string_view nonce,
                                    std::string_view plain, std::string_view ad) {
  auto g = Gcm::prepare(key);
  if (g.err) return g.err;
  std::string out;
  if (auto err = g.value.seal(nonce, plain, ad, out)) return err;
  return out;
}

kvt::Result<std::string> gcmDecrypt(std::string_view key, std::string_view nonce,
                                    std::string_view ciphertext, std::string_view ad) {
  auto g = Gcm::prepare(key);
  if (g.err) return g.err;
  // Works on a copy, so the caller's ciphertext stays intact and unverified text is dropped on
  // failure.
  std::string buf(ciphertext);
  auto n = g.value.openInPlace(nonce, buf.data(), buf.size(), ad);
  if (n.err) return n.err;
  buf.resize(n.value);
  return buf;
}

// ---- CBC ----

kvt::Result<std::string> cbcEncrypt(std::string_view key, std::optional<std::string_view> iv,
                                    std::string_view plain) {
  std::string ivBytes = iv ? std::string(*iv) : kvt::randomBytes(16);
  // Checks the drawn IV only; the length of a given one is checked in cbcInit.
  if (!iv && ivBytes.size() != 16) return kvt::Error("failed to generate IV");
  CtxGuard g;
  if (auto err = cbcInit(g, key, ivBytes, true)) return err;
  std::string out;
  out.reserve((iv ? 0 : 16) + plain.size() + 16);
  if (!iv) out = ivBytes;
  // Encryption starts after the IV prefix. The prefix is one whole block, so padding the full
  // string gives the same pad as the text alone: 16 + 20 bytes are padded to 48, and the last 32
  // are encrypted.
  size_t at = out.size();
  out.append(plain);
  pad(out);
  if (!cbcRun(g.ctx, out.data() + at, out.size() - at)) return kvt::Error("cipher: encryption failed");
  return out;
}

kvt::Error cbcDecryptInPlace(std::string_view key, std::string_view iv, std::string& buf) {
  CtxGuard g;
  if (auto err = cbcInit(g, key, iv, false)) return err;
  // Padding adds at least one byte, so even an empty plaintext has a 16-byte ciphertext and an
  // empty buffer cannot be valid.
  if (buf.empty() || buf.size() % 16 != 0)
    return kvt::errorf("ciphertext isn't a multiple of block size: %d / %d", buf.size(), 16);
  if (!cbcRun(g.ctx, buf.data(), buf.size())) return kvt::Error("cipher: decryption failed");
  auto p = padLength(buf, buf.size());
  if (p.err) return p.err;
  buf.resize(buf.size() - p.value);
  return {};
}

kvt::Error cbcDecryptInPlaceEach(std::string_view key, std::string_view iv, std::string& buf,
                                 const std::function<void(std::string_view)>& plain) {
  CtxGuard g;
  if (auto err = cbcInit(g, key, iv, false)) return err;
  if (buf.empty() || buf.size() % 16 != 0)
    return kvt::errorf("ciphertext isn't a multiple of block size: %d / %d", buf.size(), 16);
  // kCbcChunk is a multiple of 16, so each chunk is whole blocks and the context chains them as
  // one message.
  for (size_t off = 0; off < buf.size(); off += kCbcChunk) {
    const size_t n = std::min(kCbcChunk, buf.size() - off);
    if (!cbcRun(g.ctx, buf.data() + off, n)) return kvt::Error("cipher: decryption failed");
    if (off + n < buf.size()) {
      plain(std::string_view(buf.data() + off, n));
      continue;
    }
    // The last chunk holds the whole padding: at most 16 bytes, and a chunk is whole blocks.
    auto p = padLength(std::string_view(buf.data() + off, n), buf.size());
    if (p.err) return p.err;
    // With 32,784 bytes and a pad of 5, plain() gets 32,768 and then 11 bytes, and buf ends at
    // 32,779.
    plain(std::string_view(buf.data() + off, n - p.value));
    buf.resize(buf.size() - p.value);
    break;
  }
  return {};
}

kvt::Result<std::string> cbcDecrypt(std::string_view key, std::string_view iv,
                                    std::string ciphertext) {
  // The parameter is the function's own string, so it serves as the work buffer and a failed
  // result is dropped with it.
  if (auto err = cbcDecryptInPlace(key, iv, ciphertext)) return err;
  return ciphertext;
}

kvt::Error cbcDecryptFile(std::string_view key, std::string_view iv, CbcFile& file) {
  CtxGuard g;
  if (auto err = cbcInit(g, key, iv, false)) return err;
  auto size = file.size();
  if (size.err) return kvt::errorf("failed to stat file: %w", size.err);
  const int64_t total = size.value;
  if (total % 16 != 0)
    return kvt::errorf("file size is not a multiple of the block size: %d / %d", total, 16);
  // An empty file succeeds untouched, unlike an empty buffer in the in-memory functions.
  if (total == 0) return {};
  // Both the file size and the chunk size are multiples of 16, so each round below handles whole
  // blocks.
  std::string buf(std::min<int64_t>(total, kCbcChunk), '\0');
  for (int64_t off = 0; off < total;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), total - off));
    size_t got = 0;
    // A read may return less than asked, so it is repeated until the chunk is full; an early end
    // is an error.
    while (got < want) {
      auto n = file.read(buf.data() + got, want - got);
      if (n.err) return kvt::errorf("failed to read file: %w", n.err);
      if (n.value == 0) break;
      got += n.value;
    }
    if (got != want) return kvt::errorf("failed to read full buffer: %d / %d", got, want);
    if (!cbcRun(g.ctx, buf.data(), want)) return kvt::Error("cipher: decryption failed");
    // Plaintext goes back to the offset its ciphertext came from. Reading starts at the current
    // position, so the file must stand at its beginning for the two to line up.
    auto w = file.writeAt(buf.data(), want, off);
    if (w.err) return kvt::errorf("failed to write file: %w", w.err);
    if (w.value != want) return kvt::errorf("failed to write full buffer: %d / %d", w.value, want);
    off += static_cast<int64_t>(want);
    if (off == total) {
      // The padding is judged after the last chunk is written, so an error here leaves the file
      // decrypted at its full length. A file of 40,000 bytes with a pad of 7 is cut to 39,993.
      auto p = padLength(std::string_view(buf.data(), want), static_cast<size_t>(total));
      if (p.err) return p.err;
      if (auto err = file.truncate(total - static_cast<int64_t>(p.value)))
        return kvt::errorf("failed to truncate file to remove padding: %w", err);
    }
  }
  return {};
}

kvt::Result<StreamDigests> cbcEncryptStream(std::string_view key, std::string_view iv,
                                            std::string_view macKey, ByteReader& in,
                                            ByteWriter& out) {
  CtxGuard g;
  if (auto err = cbcInit(g, key, iv, true)) return kvt::errorf("failed to create cipher: %w", err);
  Sha256 plainHash, outHash;
  HmacSha256 mac(macKey);
  // The MAC covers the IV first, then the ciphertext. The IV is not written to out, so the
  // receiver must get it another way.
  mac.update(iv);
  StreamDigests d;
  std::string buf;
  // The extra 16 bytes leave room for the final padding.
  buf.reserve(kCbcChunk + 16);
  for (bool last = false; !last;) {
    buf.resize(kCbcChunk);
    size_t got = 0;
    while (got < kCbcChunk) {
      auto n = in.read(buf.data() + got, kCbcChunk - got);
      if (n.err) return kvt::errorf("failed to read file: %w", n.err);
      // Only a read of 0 ends the stream. Input that exactly fills a chunk therefore takes one
      // more round, with no data and a full block of padding.
      if (n.value == 0) {
        last = true;
        break;
      }
      got += n.value;
    }
    buf.resize(got);
    // Must come before the padding and the encryption, which both change buf.
    plainHash.update(buf);
    d.plainLength += got;
    if (last) {
      // Earlier chunks are multiples of 16, so the total length gives the same pad as the last
      // chunk. An input of 32,768 bytes becomes 32,784 of ciphertext, and 32,794 are written with
      // the tag.
      size_t p = 16 - d.plainLength % 16;
      buf.append(p, static_cast<char>(p));
    }
    if (!cbcRun(g.ctx, buf.data(), buf.size())) return kvt::Error("cipher: encryption failed");
    mac.update(buf);
    outHash.update(buf);
    // Output goes out chunk by chunk, so a later error leaves a partial result in out.
    if (auto err = out.write(buf)) return kvt::errorf("failed to write file: %w", err);
    d.writtenLength += buf.size();
  }
  // The tag counts towards the written digest and length, so both describe the complete output.
  std::string tag = mac.finish().substr(0, 10);
  outHash.update(tag);
  if (auto err = out.write(tag)) return kvt::errorf("failed to write checksum to file: %w", err);
  d.writtenLength += tag.size();
  d.plainSha256 = plainHash.finish();
  d.writtenSha256 = outHash.finish();
  return d;
}

// ---- CTR ----

kvt::Result<std::string> ctrTransform(std::string_view key, std::string_view iv,
                                      std::string_view data) {
  const EVP_CIPHER* c = cipherFor(key.size(), EVP_aes_128_ctr, EVP_aes_192_ctr, EVP_aes_256_ctr);
  if (!c) return keySizeError(key.size());
  if (iv.size() != 16) return kvt::errorf("cipher: IV length %d must equal block size", iv.size());
  CtxGuard g;
  // The output has the length of the input, as CTR needs no padding.
  std::string out(data);
  int outl = 0;
  // CTR combines the data with a key stream by XOR, so the encrypt calls also decrypt. A key and
  // IV pair should therefore serve one message only.
  bool ok = g.ctx && EVP_EncryptInit_ex(g.ctx, c, nullptr, u8(key.data()), u8(iv.data())) == 1 &&
            (out.empty() || EVP_EncryptUpdate(g.ctx, u8(out.data()), &outl, u8(out.data()),
                                              static_cast<int>(out.size())) == 1);
  if (!ok) {
    ERR_clear_error();
    return kvt::Error("cipher: CTR failed");
  }
  return out;
}

}  // namespace wa::crypto
