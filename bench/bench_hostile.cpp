// Hostile and heavy input: how long the refusal of an expansion bomb takes and how much memory
// it costs (a PPTX of about 0.6 MB whose slides inflate to 60 MB of text each, 600 MB in all),
// and the speed of a 60,000-row CSV product import.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/db.h"
#include "shop/docs.h"
#include "shop/products_excel.h"

namespace fs = std::filesystem;

namespace {

// The peak resident memory since the last reset, in bytes.
long long peakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel gives this value in kilobytes, hence the 1024. stoll skips the blanks after the
  // colon and stops at the unit. Without such a line the result is -1.
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}
// On Linux, writing 5 here sets the peak back to the current resident size.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Bomb {
  fs::path file;
  uintmax_t bytes = 0;
  bool ok = false;
  Bomb() {
    file = fs::temp_directory_path() / ("kvt-bench-bomb-" + std::to_string(getpid()) + ".pptx");
    // One repeated letter, 60 * 1,048,576 bytes of it, compresses to almost nothing, which keeps
    // the file small.
    std::string slide = "<p:sld><a:p><a:t>" + std::string(60u << 20, 'A') + "</a:t></a:p></p:sld>";
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    if (!z) return;
    for (int i = 1; i <= 10; ++i) {
      // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so slide
      // has to live until then; all ten entries share it.
      zip_source_t* src = zip_source_buffer(z, slide.data(), slide.size(), 0);
      std::string name = "ppt/slides/slide" + std::to_string(i) + ".xml";
      if (!src || zip_file_add(z, name.c_str(), src, 0) < 0) {
        zip_discard(z);
        return;
      }
    }
    // Compression and writing happen in this call, so only its result tells whether the file
    // exists.
    ok = zip_close(z) == 0;
    bytes = fs::file_size(file);
  }
  ~Bomb() {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

void BM_PptxBombRefused(benchmark::State& state) {
  static Bomb bomb;
  if (!bomb.ok) return state.SkipWithError("bomb not built");
  // Building the bomb freed a large buffer. Handing it back to the system first keeps it out of
  // the baseline, where it would hide growth.
  malloc_trim(0);
  resetPeakRss();
  long long before = peakRss();
  bool refused = true;
  for (auto _ : state) {
    auto r = kvt::extractText(bomb.file.string());
    // One accepted file in any iteration makes this false for good.
    refused = refused && !r.ok();
    benchmark::DoNotOptimize(r);
  }
  if (!refused) state.SkipWithError("the bomb was not refused");
  state.counters["file_kb"] = static_cast<double>(bomb.bytes) / 1024;
  state.counters["peak_rss_mb"] = static_cast<double>(peakRss()) / (1 << 20);
  // The peak is not reset between iterations, so this is the highest growth over all three.
  state.counters["peak_growth_mb"] = static_cast<double>(peakRss() - before) / (1 << 20);
}
BENCHMARK(BM_PptxBombRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvImport60k(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("kvt-bench-import-" + std::to_string(getpid()));
  fs::remove_all(dir);
  if (kvt::openDB(dir)) return state.SkipWithError("no database");
  fs::path csv = dir / "urunler.csv";
  {
    // The inner scope closes the stream, so the whole file is on disk before the import reads it.
    std::ofstream out(csv, std::ios::binary);
    out << "Kategori;Ürün adı;Fiyat;Açıklama\n";
    // Every row has its own name, and prices run from 100 to 999: row 899 costs 999 and row 900 is
    // back at 100.
    for (int i = 1; i <= 60000; ++i) out << "Nevresim;Ürün " << i << ";" << 100 + i % 900 << " TL;pamuklu, çift kişilik\n";
  }
  int64_t added = 0;
  for (auto _ : state) {
    auto r = kvt::importProducts(csv, nullptr);
    if (!r.ok()) return state.SkipWithError(r.err.message().c_str());
    added = r.value.added;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(added), benchmark::Counter::kIsRate);
  kvt::setEngineDb(nullptr);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// A single iteration, because a second would import the same names into a database that already
// holds them.
BENCHMARK(BM_CsvImport60k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
