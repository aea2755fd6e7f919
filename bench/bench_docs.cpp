// The documents part of every customer message (the prompt section, which searches with the
// message) and the search_documents tool, over 1,000, 10,000 and 50,000 chunks, each against the
// bare FTS5 query that ranks the top rows, stepped directly on the connection (statement
// prepared once, query text built once). The ratio is printed with each result, in wall time and
// in the thread's CPU time.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/text.h"
#include "shop/docs.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMessage = "Merhaba, kargo ücreti ne kadar ve iade süresi kaç gün?";
constexpr const char* kRankedTop = "SELECT rowid FROM doc_fts WHERE doc_fts MATCH ? ORDER BY rank LIMIT 5";

// Documents of 100 chunks each, written as indexing writes them, in one transaction.
struct Corpus {
  fs::path dir;
  std::shared_ptr<kvt::Db> db;
  bool ok = false;
  // The size is part of the folder name because corpora of several sizes exist side by side in one
  // process.
  explicit Corpus(int chunks) {
    dir = fs::temp_directory_path() / ("kvt-bench-docs-" + std::to_string(getpid()) + "-" + std::to_string(chunks));
    fs::remove_all(dir);
    // A failed open leaves ok false, which each benchmark tests before it uses the corpus.
    if (kvt::openDB(dir)) return;
    db = kvt::engineDb();
    // The fixed seed gives the same text on every run, so results can be compared.
    std::mt19937 rng(7);
    // These 15 words must stay at the front: the word picker below treats indexes 0 to 14 as the
    // common ones and 15 to 3014 as filler.
    std::vector<std::string> vocab = {"kargo", "ücreti", "iade", "süresi", "gün", "teslimat", "şişe", "bardak",
                                      "fiyat", "indirim", "kampanya", "garanti", "değişim", "ödeme", "kapıda"};
    const char* syll[] = {"ka", "le", "mi", "ro", "su", "ta", "ne", "şe", "gü", "ba", "lı", "dö", "çi", "ya", "po"};
    // Three of 15 syllables allow 3,375 different words, so some of the 3,000 fillers repeat. That
    // only makes those words a little more frequent.
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int k = 0; k < 3; ++k) w += syll[rng() % 15];
      vocab.push_back(w);
    }
    kvt::Error err = db->tx([&]() -> kvt::Error {
      // Whole documents only: 1,000 chunks make 10 documents. The size has to be a multiple of
      // 100, because 1,050 would write 1,100 chunks and fail the count check at the end.
      for (int d = 0; d * 100 < chunks; ++d) {
        std::string name = "Belge " + std::to_string(d);
        auto doc = db->run("INSERT INTO documents(name, kind, size, chars, chunks, active, created_at) "
                           "VALUES(?, 'txt', 0, 30000, 100, 1, 0)",
                           {name});
        if (!doc.ok()) return doc.err;
        std::string prefix = kvt::trFold(name) + "\n";
        for (int c = 0; c < 100; ++c) {
          std::string text;
          // The size is counted in bytes, so Turkish letters weigh two, and the last word may
          // carry the text past 300.
          while (text.size() < 300) {
            // The common words are rare, so a query matches a few per cent of the chunks.
            size_t idx = rng() % 50 == 0 ? rng() % 15 : 15 + rng() % 3000;
            text += vocab[idx] + " ";
          }
          auto ch = db->run("INSERT INTO doc_chunks(doc_id, seq, text) VALUES(?, ?, ?)",
                            {doc.value.lastInsertRowid, c, text});
          if (!ch.ok()) return ch.err;
          // The index row takes the rowid of its chunk, which ties a match back to doc_chunks. Its
          // body also carries the folded document name, so a chunk can match by its document's
          // title.
          if (auto f = db->run("INSERT INTO doc_fts(rowid, body) VALUES(?, ?)", {ch.value.lastInsertRowid, prefix + text});
              !f.ok())
            return f.err;
        }
      }
      return {};
    });
    // The count runs only if the transaction succeeded, and it reads through the global handle,
    // which is this corpus's database at this point.
    ok = !err && kvt::qAll("SELECT COUNT(*) AS n FROM doc_chunks")[0].Int("n") == chunks;
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Each size is built once and kept until exit. The global handle is set on every call, not just
// after building, because the code under test works on the engine's database and another size may
// have been selected since.
Corpus& corpus(int chunks) {
  static std::map<int, std::unique_ptr<Corpus>> made;
  auto& c = made[chunks];
  if (!c) c = std::make_unique<Corpus>(chunks);
  kvt::setEngineDb(c->db);
  return *c;
}

// Wall and CPU time per run. The query runs on the calling thread, so its CPU time is the
// thread's: steadier than wall time on a loaded machine.
struct PerRun {
  double wallNs = 0, cpuNs = 0;
};
// Filled by BM_RankedFtsQuery and keyed by number of chunks. The library may call a benchmark
// several times while it settles the iteration count; the last call's figures stay.
std::map<int, PerRun> gRanked;

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Runs the benchmark's own loop and averages over it, so setup before the call is left out. The
// maximum with 1 avoids a division by zero.
template <class Fn>
PerRun perRun(benchmark::State& state, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCpuNs();
  for (auto _ : state) fn();
  double iters = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  return {std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters,
          (threadCpuNs() - c0) / iters};
}

void BM_RankedFtsQuery(benchmark::State& state) {
  int n = int(state.range(0));
  auto& c = corpus(n);
  if (!c.ok) return state.SkipWithError("corpus not built");
  // The statement is stepped on the raw connection, so its mutex is held here for the whole
  // benchmark.
  std::lock_guard lk(c.db->mutex());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db->raw(), kRankedTop, -1, &st, nullptr) != SQLITE_OK) return state.SkipWithError("prepare");
  std::string q = kvt::ftsQuery(kMessage);
  int rows = 0;
  gRanked[n] = perRun(state, [&] {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes first. On the first pass it does nothing.
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      ++rows;
    }
  });
  sqlite3_finalize(st);
  state.counters["rows"] = rows;
  // Counted outside the timing. The ranked query returns at most 5 rows but has to rank all the
  // matches, so this number explains its cost.
  auto matches = kvt::qAll("SELECT COUNT(*) AS n FROM doc_fts WHERE doc_fts MATCH ?", {q});
  state.counters["matching_chunks"] = double(matches.empty() ? 0 : matches[0].Int("n"));
}

void ratio(benchmark::State& state, const PerRun& r) {
  // If the ranked query did not run for this size, for instance because of a filter, the lookup
  // yields zeros and the ratios are left out.
  const PerRun& floor = gRanked[int(state.range(0))];
  if (floor.wallNs > 0) state.counters["ratio_to_ranked_fts"] = r.wallNs / floor.wallNs;
  if (floor.cpuNs > 0) state.counters["cpu_ratio_to_ranked_fts"] = r.cpuNs / floor.cpuNs;
}

void BM_PromptSection(benchmark::State& state) {
  auto& c = corpus(int(state.range(0)));
  if (!c.ok) return state.SkipWithError("corpus not built");
  bool search = false;
  PerRun ns = perRun(state, [&] {
    auto s = kvt::docsPromptSection(kMessage);
    search = s.search;
    benchmark::DoNotOptimize(s);
  });
  // A section made without searching would be fast for the wrong reason, so its time is not
  // reported as a result.
  if (!search) return state.SkipWithError("the section did not search");
  ratio(state, ns);
}

void BM_SearchDocumentsTool(benchmark::State& state) {
  auto& c = corpus(int(state.range(0)));
  if (!c.ok) return state.SkipWithError("corpus not built");
  size_t hits = 0;
  PerRun ns = perRun(state, [&] {
    auto r = kvt::searchDocumentsTool(kMessage);
    hits = r["results"].size();
    benchmark::DoNotOptimize(r);
  });
  state.counters["hits"] = double(hits);
  ratio(state, ns);
}

// The ranked query must stay registered first: benchmarks run in this order, and the two below
// divide by its figures.
BENCHMARK(BM_RankedFtsQuery)->ArgName("chunks")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptSection)->ArgName("chunks")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchDocumentsTool)->ArgName("chunks")->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Releases the global handle before the static corpora are destroyed at exit; each corpus still
  // holds its own.
  kvt::setEngineDb(nullptr);
  benchmark::Shutdown();
  return 0;
}
