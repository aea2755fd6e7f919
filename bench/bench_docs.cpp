// Document search over 10,000 chunks: searchDocs against the same FTS5 statement stepped
// directly on the connection (query text built once, statement prepared once).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "docs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMessage = "Merhaba, kargo ücreti ne kadar ve iade süresi kaç gün?";
constexpr const char* kSql =
    "SELECT c.text AS text, d.name AS name FROM doc_fts"
    " JOIN doc_chunks c ON c.id = doc_fts.rowid"
    " JOIN documents d ON d.id = c.doc_id"
    " WHERE doc_fts MATCH ? AND d.active = 1"
    " ORDER BY bm25(doc_fts) LIMIT ?";

// 100 documents of 100 chunks: every line is longer than half a chunk, so each line is a chunk.
struct Corpus {
  fs::path dir;
  bool ok = false;
  Corpus() {
    dir = fs::temp_directory_path() / ("kvt-bench-docs-" + std::to_string(getpid()));
    fs::remove_all(dir);
    if (kvt::openDB(dir)) return;
    std::mt19937 rng(7);
    std::vector<std::string> vocab = {"kargo", "ücreti", "iade", "süresi", "gün", "teslimat", "şişe", "bardak",
                                      "fiyat", "indirim", "kampanya", "garanti", "değişim", "ödeme", "kapıda"};
    const char* syll[] = {"ka", "le", "mi", "ro", "su", "ta", "ne", "şe", "gü", "ba", "lı", "dö", "çi", "ya", "po"};
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int k = 0; k < 3; ++k) w += syll[rng() % 15];
      vocab.push_back(w);
    }
    for (int d = 0; d < 100; ++d) {
      std::string text;
      for (int c = 0; c < 100; ++c) {
        std::string line;
        while (line.size() < 560) {
          // The common words are rare enough that a query matches a few hundred chunks.
          size_t idx = rng() % 50 == 0 ? rng() % 15 : 15 + rng() % 3000;
          line += vocab[idx] + " ";
        }
        text += line + ".\n";
      }
      auto id = kvt::indexDocument("Belge " + std::to_string(d), "txt", static_cast<int64_t>(text.size()), text);
      if (!id.ok()) return;
    }
    ok = kvt::qAll("SELECT COUNT(*) AS n FROM doc_chunks")[0].Int("n") >= 10000;
  }
  ~Corpus() {
    kvt::setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// One run of the bare statement; returns the number of rows.
int directSearch(sqlite3_stmt* st, const std::string& q) {
  sqlite3_reset(st);
  sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, 5);
  int n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    ++n;
  }
  return n;
}

void BM_FtsDirect(benchmark::State& state) {
  if (!corpus().ok) return state.SkipWithError("corpus not built");
  auto db = kvt::engineDb();
  std::lock_guard lk(db->mutex());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db->raw(), kSql, -1, &st, nullptr) != SQLITE_OK) return state.SkipWithError("prepare");
  std::string q = kvt::ftsQuery(kMessage);
  for (auto _ : state) benchmark::DoNotOptimize(directSearch(st, q));
  sqlite3_finalize(st);
}
BENCHMARK(BM_FtsDirect)->Unit(benchmark::kMicrosecond);

void BM_SearchDocs(benchmark::State& state) {
  if (!corpus().ok) return state.SkipWithError("corpus not built");
  size_t hits = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = kvt::searchDocs(kMessage, 5);
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  auto n = std::max<benchmark::IterationCount>(state.iterations(), 1);
  double oursNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                  static_cast<double>(n);
  // The bare statement, the same number of times, so the ratio comes with this result.
  double directNs = 0;
  {
    auto db = kvt::engineDb();
    std::lock_guard lk(db->mutex());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db->raw(), kSql, -1, &st, nullptr);
    std::string q = kvt::ftsQuery(kMessage);
    auto t1 = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < n; ++i) benchmark::DoNotOptimize(directSearch(st, q));
    directNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() /
               static_cast<double>(n);
    sqlite3_finalize(st);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["direct_us"] = directNs / 1000;
  state.counters["ratio_to_direct"] = directNs > 0 ? oursNs / directNs : 0;
}
BENCHMARK(BM_SearchDocs)->Unit(benchmark::kMicrosecond);

void BM_PromptSection(benchmark::State& state) {
  if (!corpus().ok) return state.SkipWithError("corpus not built");
  for (auto _ : state) benchmark::DoNotOptimize(kvt::docsPromptSection(kMessage));
}
BENCHMARK(BM_PromptSection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
