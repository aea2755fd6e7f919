// Catalogue image matching against 5,000 catalogue pictures: a customer photo that is a
// re-encoded copy of one of them (hash scan, then one candidate decoded and colour-checked), and
// a photo that matches none (the scan alone). The floor is a bare popcount scan over the same
// hashes held in a plain array; the part of matching that grows with the catalogue (the scan of
// the stored hashes) prints its ratio to it, and so does the whole match of a photo, whose
// decoding and hashing do not depend on the catalogue (shown on its own as well).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "base/db.h"
#include "shop/catalog.h"
#include "shop/media.h"
#include "util/format.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPictures = 5000;

kvt::Image blocks(unsigned seed) {
  std::mt19937 rng(seed);
  kvt::Image img;
  img.w = 320;
  img.h = 240;
  img.px.resize(size_t(img.w) * size_t(img.h) * 4);
  uint8_t cell[6][8][3];
  for (auto& row : cell)
    for (auto& c : row)
      for (auto& v : c) v = uint8_t(30 + rng() % 151);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      uint8_t* p = img.px.data() + (size_t(y) * size_t(img.w) + size_t(x)) * 4;
      const uint8_t* c = cell[y * 6 / img.h][x * 8 / img.w];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return img;
}

// 5,000 pictures: 4,999 rows with synthetic hashes (their files are never opened) and one real
// picture somewhere in the middle.
struct Catalogue {
  fs::path dir;
  std::string copy, stranger;
  std::vector<uint64_t> stored;  // the same hashes as the table holds, for the bare scan
  std::vector<std::optional<uint64_t>> strangerHashes;
  bool ok = false;
  Catalogue() {
    dir = fs::temp_directory_path() / ("kvt-bench-catalog-" + std::to_string(getpid()));
    fs::remove_all(dir);
    if (kvt::openDB(dir)) return;
    fs::create_directories(dir / "medya");
    kvt::setMediaDir(dir / "medya");
    kvt::Image target = blocks(1);
    std::string targetJpeg = kvt::encodeJpeg(target, 90);
    auto file = kvt::saveMedia(targetJpeg, "jpg");
    if (!file.ok()) return;
    auto hashes = kvt::dhashVariants(targetJpeg);
    if (hashes.size() != 2) return;
    std::mt19937_64 rng(42);
    kvt::engineDb()->tx([&]() -> kvt::Error {
      for (int i = 0; i < kPictures; ++i) {
        int64_t id = kvt::mustRun("INSERT INTO products(name) VALUES(?)", {"Ürün " + std::to_string(i)}).lastInsertRowid;
        if (i == kPictures / 2) {
          kvt::mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, ?, ?)",
                       {id, file.value, hashes[0] + "," + hashes[1]});
          for (const auto& h : hashes) stored.push_back(*kvt::parseHash(h));
          continue;
        }
        uint64_t a = rng(), b = rng();
        stored.push_back(a);
        stored.push_back(b);
        std::string h = kvt::format("%016x,%016x", a, b);
        kvt::mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, ?, ?)",
                     {id, "sentetik-" + std::to_string(i) + ".jpg", h});
      }
      return {};
    });
    copy = kvt::encodeJpeg(kvt::scaleTo(target, 200, 150), 80);
    stranger = kvt::encodeJpeg(blocks(2), 80);
    for (const auto& h : kvt::dhashVariants(stranger)) strangerHashes.push_back(kvt::parseHash(h));
    ok = kvt::matchCatalog(copy, 12, 35).has_value() && !kvt::matchCatalog(stranger, 12, 35).has_value();
  }
  ~Catalogue() {
    kvt::setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

// Wall and CPU time per run. Everything runs on the calling thread, so its CPU time is the
// thread's: steadier than wall time on a loaded machine.
struct PerRun {
  double wallNs = 0, cpuNs = 0;
};

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

template <class Fn>
PerRun perRun(benchmark::State& state, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCpuNs();
  for (auto _ : state) fn();
  double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  return {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters,
          (threadCpuNs() - c0) / iters};
}

PerRun gScan;

void ratio(benchmark::State& state, const PerRun& r) {
  if (gScan.wallNs > 0) state.counters["ratio_to_popcount_scan"] = r.wallNs / gScan.wallNs;
  if (gScan.cpuNs > 0) state.counters["cpu_ratio_to_popcount_scan"] = r.cpuNs / gScan.cpuNs;
}

// The floor: both photo hashes against every stored hash in a plain array.
void BM_PopcountScan(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.ok) return state.SkipWithError("catalogue setup failed");
  size_t near = 0;
  gScan = perRun(state, [&] {
    near = 0;
    for (uint64_t h : c.stored)
      for (const auto& q : c.strangerHashes)
        if (q && std::popcount(*q ^ h) <= 12) ++near;
    benchmark::DoNotOptimize(near);
  });
  state.counters["hashes"] = double(c.stored.size());
}
BENCHMARK(BM_PopcountScan)->Unit(benchmark::kMicrosecond);

// The engine's scan of its stored hashes for the same photo hashes.
void BM_HashCandidates(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.ok) return state.SkipWithError("catalogue setup failed");
  ratio(state, perRun(state, [&] { benchmark::DoNotOptimize(kvt::hashCandidates(c.strangerHashes, 12)); }));
}
BENCHMARK(BM_HashCandidates)->Unit(benchmark::kMicrosecond);

// Decoding and hashing the customer photo: the same whatever the catalogue's size.
void BM_PhotoHashes(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.ok) return state.SkipWithError("catalogue setup failed");
  ratio(state, perRun(state, [&] { benchmark::DoNotOptimize(kvt::dhashVariants(c.stranger)); }));
}
BENCHMARK(BM_PhotoHashes)->Unit(benchmark::kMicrosecond);

void BM_MatchStranger(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.ok) return state.SkipWithError("catalogue setup failed");
  ratio(state, perRun(state, [&] { benchmark::DoNotOptimize(kvt::matchCatalog(c.stranger, 12, 35)); }));
}
BENCHMARK(BM_MatchStranger)->Unit(benchmark::kMicrosecond);

void BM_MatchCopy(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.ok) return state.SkipWithError("catalogue setup failed");
  ratio(state, perRun(state, [&] { benchmark::DoNotOptimize(kvt::matchCatalog(c.copy, 12, 35)); }));
}
BENCHMARK(BM_MatchCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
