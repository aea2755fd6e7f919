// Decrypting a 16 MiB media file against raw OpenSSL AES-256-CBC decryption plus HMAC-SHA256
// of the same bytes. "ratio" is the media code's time over the raw time (goal: at most 1.2).
// The MAC-and-decrypt step does the raw work; the full reader also hashes the body and the plain
// result, two passes that the raw figure does not have.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>

#include "crypto/aes.h"
#include "media/keys.h"

namespace {

using namespace wa::media;
using clock_type = std::chrono::steady_clock;

constexpr size_t kSize = 16 << 20;

const EncryptedMedia& sample() {
  static const EncryptedMedia e = [] {
    std::string plain(kSize, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131);
    return encryptMediaWithKey(plain, std::string(32, 'k'), MediaVideo);
  }();
  return e;
}

// OpenSSL alone: HMAC over IV ‖ ciphertext, then CBC decryption in place.
void rawMacAndDecrypt(const MediaKeys& k, std::string& body) {
  const size_t ctLen = body.size() - kMediaMacSize;
  unsigned char mac[32];
  unsigned int macLen = 0;
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mc = EVP_MAC_CTX_new(m);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(mc, reinterpret_cast<const unsigned char*>(k.macKey.data()), k.macKey.size(), params);
  EVP_MAC_update(mc, reinterpret_cast<const unsigned char*>(k.iv.data()), k.iv.size());
  EVP_MAC_update(mc, reinterpret_cast<const unsigned char*>(body.data()), ctLen);
  size_t got = 0;
  EVP_MAC_final(mc, mac, &got, sizeof mac);
  macLen = static_cast<unsigned int>(got);
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(m);
  benchmark::DoNotOptimize(macLen);

  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(k.cipherKey.data()),
                     reinterpret_cast<const unsigned char*>(k.iv.data()));
  int n = 0, f = 0;
  auto* p = reinterpret_cast<unsigned char*>(body.data());
  EVP_DecryptUpdate(c, p, &n, p, static_cast<int>(ctLen));
  EVP_DecryptFinal_ex(c, p + n, &f);
  EVP_CIPHER_CTX_free(c);
  body.resize(static_cast<size_t>(n + f));
}

// The media code's MAC check and in-place decryption with the full padding check.
std::string mediaMacAndDecrypt(std::string body) {
  MediaKeys k = getMediaKeys(sample().mediaKey, MediaVideo);
  const size_t ctLen = body.size() - kMediaMacSize;
  if (validateMedia(k.iv, std::string_view(body.data(), ctLen), k.macKey,
                    std::string_view(body).substr(ctLen)))
    std::abort();
  body.resize(ctLen);
  if (wa::crypto::cbcDecryptInPlace(k.cipherKey, k.iv, body)) std::abort();
  return body;
}

template <class F>
void compare(benchmark::State& state, F media) {
  const EncryptedMedia& e = sample();
  MediaKeys k = getMediaKeys(e.mediaKey, MediaVideo);
  clock_type::duration rawTime{}, mediaTime{};
  for (auto _ : state) {
    // Both sides decrypt a fresh, already touched copy in place; the copies are not timed.
    state.PauseTiming();
    std::string raw = e.body, mine = e.body;
    state.ResumeTiming();
    auto t0 = clock_type::now();
    rawMacAndDecrypt(k, raw);
    benchmark::DoNotOptimize(raw.data());
    auto t1 = clock_type::now();
    std::string plain = media(std::move(mine));
    benchmark::DoNotOptimize(plain.data());
    auto t2 = clock_type::now();
    if (plain != raw) state.SkipWithError("results differ");
    rawTime += t1 - t0;
    mediaTime += t2 - t1;
  }
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = std::chrono::duration_cast<ms>(rawTime).count() / n;
  state.counters["media_ms"] = std::chrono::duration_cast<ms>(mediaTime).count() / n;
  state.counters["ratio"] = static_cast<double>(mediaTime.count()) /
                            static_cast<double>(std::max<int64_t>(rawTime.count(), 1));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_MediaMacAndDecryptVsRaw(benchmark::State& state) { compare(state, mediaMacAndDecrypt); }
BENCHMARK(BM_MediaMacAndDecryptVsRaw)->Unit(benchmark::kMillisecond);

void BM_MediaFullReaderVsRaw(benchmark::State& state) {
  const EncryptedMedia& e = sample();
  compare(state, [&e](std::string body) {
    auto d = decryptMedia(std::move(body), e.mediaKey, MediaVideo, e.fileEncSha256, e.fileSha256);
    if (!d.ok()) std::abort();
    return std::move(d.value);
  });
}
BENCHMARK(BM_MediaFullReaderVsRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
