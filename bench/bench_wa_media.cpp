// The media reader's decrypt and verify of a 1 MiB and a 16 MiB file, beside raw OpenSSL
// AES-256-CBC decryption plus HMAC-SHA256 of the same bytes in the same run: "ratio_to_raw"
// (goal: at most 1.2). The reader also checks the SHA-256 of the encrypted file and of the
// plain result, which the raw figure does not do; "ratio_to_raw_checks" sets it beside raw
// OpenSSL doing all four (the reader's own overhead).
//
// A 16 MiB download from a fake HTTPS media host into memory: the peak of the heap that the
// downloading thread holds (the host's copies, on its own threads, are not counted), over the
// file's size ("peak_to_file", goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "client/core.h"
#include "crypto/aes.h"
#include "media/conn.h"
#include "media/download.h"
#include "media/http_curl.h"
#include "media/keys.h"
#include "util/log.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wa/facts.h"
#include "wa/media_host.h"
#include "wa/responders_media.h"
#include "wa/server_conn.h"
#include "wa/test_ca.h"

// ---- heap use of the thread that asks for it

namespace {

// A header in front of every block says whether it counts, so a block freed on another thread
// still comes off the count.
struct alignas(std::max_align_t) BlockHead {
  size_t size;
  bool counted;
};
thread_local bool tCounting = false;
std::atomic<int64_t> gHeld{0}, gPeak{0};

void* allocate(size_t n) {
  auto* h = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + n));
  if (!h) throw std::bad_alloc();
  h->size = n;
  h->counted = tCounting;
  if (h->counted) {
    int64_t now = gHeld += static_cast<int64_t>(n);
    for (int64_t p = gPeak.load(); now > p && !gPeak.compare_exchange_weak(p, now);) {
    }
  }
  return h + 1;
}

void release(void* p) {
  if (!p) return;
  auto* h = static_cast<BlockHead*>(p) - 1;
  if (h->counted) gHeld -= static_cast<int64_t>(h->size);
  std::free(h);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

using namespace wa::media;
using clock_type = std::chrono::steady_clock;

const EncryptedMedia& sample(size_t size) {
  static std::map<size_t, EncryptedMedia> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  std::string plain(size, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + (i >> 13));
  return made.emplace(size, encryptMediaWithKey(plain, std::string(32, 'k'), MediaVideo)).first->second;
}

void rawHmac(const MediaKeys& k, const char* data, size_t n, unsigned char* out) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mc = EVP_MAC_CTX_new(m);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(mc, reinterpret_cast<const unsigned char*>(k.macKey.data()), k.macKey.size(), params);
  EVP_MAC_update(mc, reinterpret_cast<const unsigned char*>(k.iv.data()), k.iv.size());
  EVP_MAC_update(mc, reinterpret_cast<const unsigned char*>(data), n);
  size_t got = 0;
  EVP_MAC_final(mc, out, &got, 32);
  EVP_MAC_CTX_free(mc);
  EVP_MAC_free(m);
}

void rawSha(const char* data, size_t n, unsigned char* out) {
  unsigned int len = 0;
  EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr);
}

void rawDecrypt(const MediaKeys& k, std::string& body, size_t ctLen) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.cipherKey.data()),
                     reinterpret_cast<const unsigned char*>(k.iv.data()));
  int n = 0, f = 0;
  auto* p = reinterpret_cast<unsigned char*>(body.data());
  EVP_DecryptUpdate(c, p, &n, p, static_cast<int>(ctLen));
  EVP_DecryptFinal_ex(c, p + n, &f);
  EVP_CIPHER_CTX_free(c);
  body.resize(static_cast<size_t>(n + f));
}

// OpenSSL alone: HMAC over IV ‖ ciphertext, then CBC decryption in place; with checks, also the
// SHA-256 of the whole body before and of the plain text after.
void raw(const MediaKeys& k, std::string& body, bool checks) {
  const size_t ctLen = body.size() - kMediaMacSize;
  unsigned char digest[32], mac[32];
  if (checks) rawSha(body.data(), body.size(), digest);
  rawHmac(k, body.data(), ctLen, mac);
  benchmark::DoNotOptimize(mac);
  rawDecrypt(k, body, ctLen);
  if (checks) rawSha(body.data(), body.size(), digest);
  benchmark::DoNotOptimize(digest);
}

void BM_MediaDecryptVsRaw(benchmark::State& state) {
  const EncryptedMedia& e = sample(static_cast<size_t>(state.range(0)) << 20);
  MediaKeys k = getMediaKeys(e.mediaKey, MediaVideo);
  clock_type::duration rawTime{}, checksTime{}, mediaTime{};
  for (auto _ : state) {
    // Each side decrypts a fresh copy in place; the copies are not timed.
    state.PauseTiming();
    std::string a = e.body, b = e.body, mine = e.body;
    state.ResumeTiming();
    auto t0 = clock_type::now();
    raw(k, a, false);
    auto t1 = clock_type::now();
    raw(k, b, true);
    auto t2 = clock_type::now();
    auto d = decryptMedia(std::move(mine), e.mediaKey, MediaVideo, e.fileEncSha256, e.fileSha256);
    auto t3 = clock_type::now();
    if (!d.ok() || d.value != a || d.value != b) state.SkipWithError("results differ");
    rawTime += t1 - t0;
    checksTime += t2 - t1;
    mediaTime += t3 - t2;
  }
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = std::chrono::duration_cast<ms>(rawTime).count() / n;
  state.counters["raw_checks_ms"] = std::chrono::duration_cast<ms>(checksTime).count() / n;
  state.counters["media_ms"] = std::chrono::duration_cast<ms>(mediaTime).count() / n;
  auto ratio = [](clock_type::duration a, clock_type::duration b) {
    return static_cast<double>(a.count()) / static_cast<double>(std::max<int64_t>(b.count(), 1));
  };
  state.counters["ratio_to_raw"] = ratio(mediaTime, rawTime);
  state.counters["ratio_to_raw_checks"] = ratio(mediaTime, checksTime);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e.body.size()));
}
BENCHMARK(BM_MediaDecryptVsRaw)->ArgName("MiB")->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// A logged-in client on a scripted connection whose media_conn names one fake HTTPS host.
struct Downloader {
  std::shared_ptr<wa::fakes::MemConnector> connector;
  std::shared_ptr<wa::client::Client> cli;
  std::shared_ptr<wa::fakes::ServerConn> server;
  wa::fakes::MediaHost host;
  std::unique_ptr<wa::fakes::MediaConnResponder> responder;
  std::unique_ptr<MediaClient> mc;
  bool ok = false;

  Downloader() {
    auto facts = wa::fake::testFacts();
    connector = std::make_shared<wa::fakes::MemConnector>(facts);
    wa::client::ClientDeps deps;
    deps.log = kvt::NoopLogger::instance();
    deps.connector = connector;
    deps.facts = facts;
    deps.http = newCurlHttpClient({wa::fakes::TestCA::get().caFile});
    deps.keepAlive = false;
    deps.device = std::make_shared<wa::store::Device>();
    cli = wa::client::Client::create(std::move(deps), {});
    if (cli->connect({})) return;
    server = connector->next();
    if (!server) return;
    cli->setLoggedIn(true);
    wa::fakes::MediaConnAnswer a;
    a.hosts = {host.host()};
    responder = std::make_unique<wa::fakes::MediaConnResponder>(server, a);
    mc = std::make_unique<MediaClient>(cli);
    ok = true;
  }
  ~Downloader() {
    responder.reset();
    if (cli) cli->disconnect();
  }
};

void BM_Download16MiB(benchmark::State& state) {
  static Downloader dl;
  if (!dl.ok) return state.SkipWithError("no client");
  const EncryptedMedia& e = sample(16 << 20);
  dl.host.putFile("/v/video", e.body);
  WAWebProtobufsE2E::VideoMessage msg;
  msg.set_directpath("/v/video?ccb=11-4");
  msg.set_fileencsha256(e.fileEncSha256);
  msg.set_filesha256(e.fileSha256);
  msg.set_mediakey(e.mediaKey);
  msg.set_filelength(e.fileLength);
  int64_t peak = 0;
  for (auto _ : state) {
    gPeak = gHeld.load();
    const int64_t base = gHeld.load();
    tCounting = true;
    auto got = Download(kvt::Context(), dl.mc.get(), msg);
    tCounting = false;
    peak = std::max(peak, gPeak.load() - base);
    if (!got.ok()) return state.SkipWithError(got.err.message().c_str());
    benchmark::DoNotOptimize(got.value.data());
  }
  state.counters["file_mb"] = static_cast<double>(e.fileLength) / 1e6;
  state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_to_file"] = static_cast<double>(peak) / static_cast<double>(e.fileLength);
}
BENCHMARK(BM_Download16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
