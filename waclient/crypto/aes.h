// AES in the modes the client uses: GCM (prepared once, reused per nonce), CBC with PKCS#7
// padding (in memory, over a file in place, and as an encrypting stream with the digests and
// the truncated MAC of a media upload) and CTR. Keys of 16, 24 or 32 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

struct evp_cipher_ctx_st;

namespace wa::crypto {

inline const kvt::Sentinel ErrGcmAuth{"cipher: message authentication failed"};
inline const kvt::Sentinel ErrInvalidPadding{"invalid padding"};

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// An AES-GCM key ready for any number of seal/open calls, by one thread at a time.
class Gcm {
 public:
  Gcm() = default;
  ~Gcm();
  Gcm(Gcm&&) noexcept;
  Gcm& operator=(Gcm&&) noexcept;
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;

  // "failed to initialize AES cipher: %w" for a key of another size.
  static kvt::Result<Gcm> prepare(std::string_view key);
  bool valid() const { return enc_ != nullptr; }

  // Appends ciphertext followed by the 16-byte tag to out.
  kvt::Error seal(std::string_view nonce, std::string_view plain, std::string_view ad,
                  std::string& out);
  // Opens data (ciphertext and tag) in place; the plaintext is the first n bytes. ErrGcmAuth
  // when the tag does not match.
  kvt::Result<size_t> openInPlace(std::string_view nonce, char* data, size_t len,
                                  std::string_view ad);

 private:
  evp_cipher_ctx_st* enc_ = nullptr;
  evp_cipher_ctx_st* dec_ = nullptr;
};

kvt::Result<std::string> gcmEncrypt(std::string_view key, std::string_view nonce,
                                    std::string_view plain, std::string_view ad);
kvt::Result<std::string> gcmDecrypt(std::string_view key, std::string_view nonce,
                                    std::string_view ciphertext, std::string_view ad);

// CBC. With no IV a random one is drawn and put in front of the ciphertext.
kvt::Result<std::string> cbcEncrypt(std::string_view key, std::optional<std::string_view> iv,
                                    std::string_view plain);
// Decrypts buf in place and cuts the padding off; on failure buf holds garbage. The padding is
// checked in full, but callers check a MAC before they decrypt.
kvt::Error cbcDecryptInPlace(std::string_view key, std::string_view iv, std::string& buf);
kvt::Result<std::string> cbcDecrypt(std::string_view key, std::string_view iv,
                                    std::string ciphertext);
// cbcDecryptInPlace that hands the plain text to plain() chunk by chunk (kCbcChunk bytes, the
// last one without its padding) right after decrypting each, while it is still in the cache: a
// digest of the plain text costs no pass of its own. On a padding error plain() has seen all
// but the last chunk.
kvt::Error cbcDecryptInPlaceEach(std::string_view key, std::string_view iv, std::string& buf,
                                 const std::function<void(std::string_view)>& plain);

// The file that cbcDecryptFile works on: read from the current position, size, positional
// write, truncate.
class CbcFile {
 public:
  virtual ~CbcFile() = default;
  // Up to n bytes; 0 only at the end.
  virtual kvt::Result<size_t> read(char* buf, size_t n) = 0;
  virtual kvt::Result<int64_t> size() = 0;
  virtual kvt::Result<size_t> writeAt(const char* buf, size_t n, int64_t offset) = 0;
  virtual kvt::Error truncate(int64_t size) = 0;
};
kvt::Error cbcDecryptFile(std::string_view key, std::string_view iv, CbcFile& file);

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes; 0 at the end.
  virtual kvt::Result<size_t> read(char* buf, size_t n) = 0;
};
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual kvt::Error write(std::string_view data) = 0;
};
struct StreamDigests {
  std::string plainSha256;
  std::string writtenSha256;
  uint64_t plainLength = 0;
  uint64_t writtenLength = 0;
};
// Encrypts the stream with CBC, then appends the first 10 bytes of HMAC-SHA256(macKey, iv ‖
// ciphertext). Works in chunks of 32,768 bytes.
kvt::Result<StreamDigests> cbcEncryptStream(std::string_view key, std::string_view iv,
                                            std::string_view macKey, ByteReader& in,
                                            ByteWriter& out);

inline constexpr size_t kCbcChunk = 32768;

// CTR with a 16-byte initial counter block; encryption and decryption are the same.
kvt::Result<std::string> ctrTransform(std::string_view key, std::string_view iv,
                                      std::string_view data);

}  // namespace wa::crypto
