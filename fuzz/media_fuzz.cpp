// Downloaded media bodies: any bytes give a plain result or an error value. The first byte picks
// how far the input may get: as a whole body (stops at the hash or MAC), as a ciphertext under a
// valid MAC (reaches decryption and the padding check), or as plain bytes for a round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/aes.h"
#include "crypto/mac.h"
#include "media/keys.h"

namespace {

using namespace wa::media;

struct MemFile : MediaReadSeeker {
  std::string_view data;
  size_t pos = 0;
  kvt::Error seekStart() override {
    pos = 0;
    return {};
  }
  kvt::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string mediaKey(32, 'k');
  const MediaType type = (data[0] & 0x80) ? MediaVideo : MediaImage;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string zeros(32, '\0');

  switch (data[0] & 0x03) {
    case 0: {  // a whole body
      auto d = decryptMedia(in, mediaKey, type, wa::crypto::sha256(in), zeros);
      if (d.ok()) std::abort();  // no plain text hashes to zeros
      break;
    }
    case 1: {  // a ciphertext under a valid MAC
      MediaKeys k = getMediaKeys(mediaKey, type);
      std::string mac = wa::crypto::hmacSha256(k.macKey, k.iv + in).substr(0, kMediaMacSize);
      MemFile f;
      f.data = in;
      if (validateMediaFile(f, k.iv, k.macKey, mac)) std::abort();
      std::string body = in + mac;
      auto plain = wa::crypto::cbcDecrypt(k.cipherKey, k.iv, in);
      std::string want = plain.ok() ? wa::crypto::sha256(plain.value) : zeros;
      auto d = decryptMedia(body, mediaKey, type, wa::crypto::sha256(body), want);
      if (d.ok() != plain.ok()) std::abort();
      if (d.ok() && d.value != plain.value) std::abort();
      break;
    }
    default: {  // plain bytes: encrypt, decrypt, and a cut body must fail
      EncryptedMedia e = encryptMediaWithKey(in, mediaKey, type);
      if (e.body.size() != (in.size() / 16 + 1) * 16 + kMediaMacSize) std::abort();
      auto d = decryptMedia(e.body, mediaKey, type, e.fileEncSha256, e.fileSha256);
      if (!d.ok() || d.value != in) std::abort();
      std::string cut = e.body.substr(0, e.body.size() - 1);
      if (decryptMedia(cut, mediaKey, type, wa::crypto::sha256(cut), e.fileSha256).ok())
        std::abort();
      break;
    }
  }
  return 0;
}
