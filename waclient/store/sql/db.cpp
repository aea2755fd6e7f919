/*
 * Runs SQL on one SQLite connection guarded by a recursive mutex. Exec and QueryEach end in run,
 * which caches prepared statements, binds parameters and converts rows; Query and QueryRow are
 * built on QueryEach. Transaction holds the mutex from BEGIN to COMMIT and passes its function a
 * context carrying the Txn, which nested Transaction calls join and AfterCommit queues on. After
 * Close, statements and transactions fail with "database is closed".
 */
#include "store/sql/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "util/format.h"

namespace wa::store::sql {

namespace {

// Only s is folded, so the prefix must be given in lower case: "PGX" matches "pgx", but not the
// other way round.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Nothing is evicted: once the cache is full, a new text is prepared and finalized on each run.
// Lists from NumberedPlaceholders make a separate text for each length.
constexpr size_t kMaxCachedStatements = 256;

kvt::Error canceled() { return kvt::Error("context canceled"); }

// A missing file counts as success because the -wal and -shm files need not exist.
kvt::Error chmodIfExists(const std::filesystem::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0 && errno != ENOENT)
    return kvt::errorf("failed to set the mode of %s: %s", p.string(),
                       std::error_code(errno, std::generic_category()).message());
  return {};
}

}  // namespace

// A number gives "" too. An index out of range throws, as cols.at does.
std::string Row::bytes(size_t i) const {
  const Value& v = cols.at(i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<DBBlob>(&v)) return b->bytes;
  return {};
}

int64_t Row::integer(size_t i) const {
  const Value& v = cols.at(i);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  // A fraction is cut toward zero: 2.9 gives 2.
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

kvt::Result<Dialect> ParseDialect(std::string_view name) {
  // "pgx" must match in full, so "pgxpool" is refused, while "postgresql" passes by its prefix.
  if (startsWithFold(name, "postgres") || (name.size() == 3 && startsWithFold(name, "pgx")))
    return Dialect::Postgres;
  if (startsWithFold(name, "sqlite") || startsWithFold(name, "litestream")) return Dialect::SQLite;
  return kvt::errorf("unknown dialect '%s'", name);
}

// SQLite takes $2 as a name and numbers names by first appearance, so "$2 ... $1" would bind in
// the wrong order; ?2 keeps its number. "$12" becomes "?12". String literals are not skipped, so a
// '$5' inside one changes as well.
std::string RewritePlaceholders(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); i++)
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  return out;
}

// For first 3 and n 2 this gives "$3,$4"; for n 0 it gives an empty string.
std::string NumberedPlaceholders(int first, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    out += '$';
    out += std::to_string(first + static_cast<int>(i));
  }
  return out;
}

DB::~DB() { Close(); }

kvt::Result<std::shared_ptr<DB>> DB::Open(const std::filesystem::path& file, OpenOptions opts) {
  std::error_code ec;
  auto dir = file.parent_path();
  // Only a folder made here is set to 0700; an existing one keeps its mode.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return kvt::errorf("failed to create %s: %s", dir.string(), ec.message());
    if (auto err = chmodIfExists(dir, 0700)) return err;
  }
  // Create the file with its final mode before SQLite opens it; its -wal and -shm files take
  // the database file's mode.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return kvt::errorf("failed to open %s: %s", file.string(),
                       std::error_code(errno, std::generic_category()).message());
  ::close(fd);
  // The mode given to open applies only to a file it creates, so an existing file is set here.
  if (auto err = chmodIfExists(file, 0600)) return err;

  // Owned before the open call because SQLite can return a handle even when opening fails; the
  // destructor then closes it.
  std::shared_ptr<DB> db(new DB());
  int rc = sqlite3_open_v2(file.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK)
    return kvt::errorf("failed to open %s: %s", file.string(),
                       db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(db->db_, 1);
  // secure_delete: the store deletes keys (used pre-keys, old sessions, a logged-out device),
  // and their bytes must not stay behind in a page's free space.
  std::string pragmas = kvt::format(
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=%s; PRAGMA busy_timeout=%d; "
      "PRAGMA secure_delete=ON;",
      opts.foreignKeys ? "ON" : "OFF", opts.busyTimeoutMs);
  // Goes through ExecScript because run prepares only the first statement of a text.
  if (auto err = db->ExecScript(Ctx(), pragmas)) return err;
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = file;
    side += suffix;
    if (auto err = chmodIfExists(side, 0600)) return err;
  }
  return db;
}

kvt::Result<std::shared_ptr<DB>> DB::OpenInFolder(const std::filesystem::path& dataDir) {
  return Open(dataDir / std::string(DatabaseFileName));
}

// Call it right after the failing SQLite call and under the lock, since the next call on the
// connection can replace the message.
kvt::Error DB::lastError(std::string_view what) {
  return kvt::errorf("%s: %s", what, sqlite3_errmsg(db_));
}

kvt::Error DB::run(std::string_view sqlText, const Params& params,
                   const std::function<kvt::Result<bool>(const Row&)>* each, int64_t* changes) {
  // Held for the whole row loop, so other threads wait. Being recursive, it lets a row callback
  // run further statements on the same thread.
  std::lock_guard lk(mu_);
  if (!db_) return kvt::Error("database is closed");
  statements_++;
  std::string text = RewritePlaceholders(sqlText);
  // Prepared statements are kept per text; one still running (a nested use of the same text
  // from a row callback) gets a private copy.
  sqlite3_stmt* st = nullptr;
  bool cached = false;
  if (auto it = cache_.find(text); it != cache_.end() && !sqlite3_stmt_busy(it->second)) {
    st = it->second;
    cached = true;
  } else {
    if (sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &st, nullptr) !=
        SQLITE_OK)
      return lastError("failed to prepare statement");
    // A busy statement's text is already in the cache, so its second copy stays uncached and is
    // finalized after use.
    if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
      cache_.emplace(text, st);
      cached = true;
    }
  }
  // A reset ends the statement's read and makes it ready for reuse. Clearing the bindings keeps
  // this run's values out of a later run that passes fewer parameters, and frees SQLite's copies
  // of them.
  auto release = [cached](sqlite3_stmt* s) {
    if (cached) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    } else {
      sqlite3_finalize(s);
    }
  };
  std::unique_ptr<sqlite3_stmt, decltype(release)> guard(st, release);
  // This is the highest placeholder number, not the count of placeholders: a text with only ?2
  // gives 2.
  int want = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= want; i++) {
    // Unbound numbers stay NULL; parameters beyond the statement's are ignored.
    if (static_cast<size_t>(i) > params.size()) break;
    // SQLite numbers parameters from 1, the vector from 0. Text and blobs are copied by
    // SQLITE_TRANSIENT. An empty blob is bound as a zero-length blob, not NULL, because data() of
    // an empty string is not null.
    const Value& v = params[i - 1];
    int rc = SQLITE_OK;
    if (auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(st, i, *n);
    else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(st, i, *d);
    else if (auto* s = std::get_if<std::string>(&v))
      rc = sqlite3_bind_text64(st, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto* b = std::get_if<DBBlob>(&v))
      rc = sqlite3_bind_blob64(st, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    else rc = sqlite3_bind_null(st, i);
    if (rc != SQLITE_OK) return lastError("failed to bind parameter");
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return lastError("failed to run statement");
    // Without a callback, rows are stepped over so that the statement still runs to its end.
    if (!each) continue;
    Row row;
    int n = sqlite3_column_count(st);
    row.cols.reserve(n);
    for (int c = 0; c < n; c++) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: row.cols.emplace_back(int64_t{sqlite3_column_int64(st, c)}); break;
        case SQLITE_FLOAT: row.cols.emplace_back(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT: {
          // The text is fetched before its length, because fetching can convert the encoding and
          // change the byte count.
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          row.cols.emplace_back(std::string(p, sqlite3_column_bytes(st, c)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
          int len = sqlite3_column_bytes(st, c);
          // SQLite returns a null pointer for a zero-length blob, which must not reach the string
          // constructor.
          row.cols.emplace_back(DBBlob{p ? std::string(p, len) : std::string()});
          break;
        }
        default: row.cols.emplace_back(std::monostate{});
      }
    }
    auto more = (*each)(row);
    if (more.err) return more.err;
    if (!more.value) break;
  }
  // Read under the lock, before another statement can change it. SQLite updates the count only for
  // INSERT, UPDATE and DELETE; after other statements it is still that of an earlier one.
  if (changes) *changes = sqlite3_changes64(db_);
  // The last argument resets the counter, so a cached statement adds only the steps of this run.
  vmSteps_ += static_cast<uint64_t>(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1));
  return {};
}

kvt::Result<int64_t> DB::Exec(const Ctx& ctx, std::string_view sql, const Params& params) {
  // A stop request is seen only before the start; a statement already running is not interrupted.
  if (ctx.stop.stop_requested()) return canceled();
  int64_t changes = 0;
  if (auto err = run(sql, params, nullptr, &changes)) return err;
  return changes;
}

// Stops at the first failing statement; outside a transaction, those before it stay in effect.
// Placeholders are not rewritten, and the whole script counts as one statement.
kvt::Error DB::ExecScript(const Ctx& ctx, std::string_view sql) {
  if (ctx.stop.stop_requested()) return canceled();
  std::lock_guard lk(mu_);
  if (!db_) return kvt::Error("database is closed");
  statements_++;
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    kvt::Error err(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return err;
  }
  return {};
}

kvt::Result<std::vector<Row>> DB::Query(const Ctx& ctx, std::string_view sql,
                                        const Params& params) {
  std::vector<Row> rows;
  auto err = QueryEach(ctx, sql, params, [&](const Row& r) -> kvt::Result<bool> {
    rows.push_back(r);
    return true;
  });
  // On failure the rows read so far are returned along with the error.
  if (err) return {std::move(rows), err};
  return rows;
}

kvt::Error DB::QueryEach(const Ctx& ctx, std::string_view sql, const Params& params,
                         const std::function<kvt::Result<bool>(const Row&)>& fn) {
  if (ctx.stop.stop_requested()) return canceled();
  return run(sql, params, &fn, nullptr);
}

kvt::Result<std::optional<Row>> DB::QueryRow(const Ctx& ctx, std::string_view sql,
                                             const Params& params) {
  std::optional<Row> first;
  auto err = QueryEach(ctx, sql, params, [&](const Row& r) -> kvt::Result<bool> {
    first = r;
    // Ends the iteration after one row. With no row, the result is an empty optional and no error.
    return false;
  });
  if (err) return err;
  return first;
}

kvt::Error DB::Transaction(const Ctx& ctx, const std::function<kvt::Error(const Ctx&)>& fn) {
  // There is no savepoint: a failure in a joined call undoes nothing by itself. If the outer
  // function swallows that error, the partial changes are committed.
  if (ctx.txn) return fn(ctx);
  if (ctx.stop.stop_requested()) return canceled();
  std::unique_lock lk(mu_);
  if (!db_) return kvt::Error("database is closed");
  // IMMEDIATE takes the write lock now, so a conflict with another connection shows here and not
  // halfway through fn. Starting a transaction inside fn with the outer context also fails here,
  // as SQLite does not nest BEGIN.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return lastError("failed to start transaction");
  // Lives on this stack frame, so the inner context must not be kept after fn returns.
  Txn txn;
  Ctx inner = ctx;
  inner.txn = &txn;
  kvt::Error err;
  // An exception must become an error here, or it would leave the transaction open on the
  // connection.
  try {
    err = fn(inner);
  } catch (const std::exception& e) {
    err = kvt::errorf("transaction function failed: %s", e.what());
  } catch (...) {
    err = kvt::Error("transaction function failed");
  }
  if (err) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed COMMIT can leave the transaction open, so it is rolled back; the message is taken
    // first because ROLLBACK would replace it.
    kvt::Error commitErr = lastError("failed to commit transaction");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return commitErr;
  }
  for (auto& f : txn.afterCommit) f();
  return {};
}

void DB::AfterCommit(const Ctx& ctx, std::function<void()> fn) {
  if (ctx.txn) ctx.txn->afterCommit.push_back(std::move(fn));
  else fn();
}

// Must run outside a write transaction. Readers on other connections can block it, which is
// reported as an error once the busy timeout runs out.
kvt::Error DB::CheckpointTruncate() {
  std::lock_guard lk(mu_);
  if (!db_) return kvt::Error("database is closed");
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK)
    return lastError("failed to checkpoint");
  return {};
}

// A second call, such as the destructor's after an explicit Close, does nothing. Cached statements
// are finalized first, since they would keep the connection alive after sqlite3_close_v2.
kvt::Error DB::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return {};
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return kvt::errorf("failed to close database: %s", sqlite3_errstr(rc));
  return {};
}

}  // namespace wa::store::sql
