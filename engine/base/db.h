// The engine database: one SQLite connection shared by all SQL, the query helpers over it, and
// the log writer that writes to standard error and to the table `log`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "util/error.h"
#include "util/format.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kvt {

// One column value: null, 64-bit integer, 64-bit real or text (blobs arrive as text).
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A bound parameter; converts from the usual C++ values.
struct SqlParam {
  SqlValue v;
  SqlParam(std::nullptr_t) : v(nullptr) {}                                       // NOLINT
  SqlParam(const char* s) : v(s ? SqlValue(std::string(s)) : SqlValue(nullptr)) {}  // NOLINT
  SqlParam(std::string_view s) : v(std::string(s)) {}                             // NOLINT
  SqlParam(const std::string& s) : v(s) {}                                        // NOLINT
  SqlParam(std::string&& s) : v(std::move(s)) {}                                  // NOLINT
  SqlParam(bool b) : v(int64_t(b ? 1 : 0)) {}                                     // NOLINT
  SqlParam(double d) : v(d) {}                                                    // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  SqlParam(T i) : v(static_cast<int64_t>(i)) {}  // NOLINT
};
using SqlParams = std::vector<SqlParam>;

// One result row, columns in the query's order.
class Row {
 public:
  std::vector<std::pair<std::string, SqlValue>> cols;

  const SqlValue* get(std::string_view col) const;
  // An integer as is, a real truncated toward zero; text, null or a missing column give 0.
  int64_t Int(std::string_view col) const;
  // A text as is; null or missing give ""; numbers in their plain default form.
  std::string Str(std::string_view col) const;
  bool isNull(std::string_view col) const;
  json toJson() const;
};
json rowsToJson(const std::vector<Row>& rows);

// The row a statement stands on while Db::eachRow steps it: its columns by position.
class RowCursor {
 public:
  RowCursor(sqlite3_stmt* st, const std::vector<std::string>& names) : st_(st), names_(names) {}
  int size() const { return int(names_.size()); }
  const std::string& name(int i) const { return names_[size_t(i)]; }
  // The column as Row::toJson gives it: null, integer, real or text (blobs as text).
  json value(int i) const;
  // The column as a Row holds it.
  SqlValue column(int i) const;
  // Appends the column's value as encodeJson writes value(i), without building it.
  Error writeJson(int i, std::string& out) const;
  // The columns [from, to) by name, as an object of them encodes: in name order, a later column
  // of the same name in place of an earlier one.
  std::map<std::string, int> objectOrder(int from, int to) const;
  bool isNull(int i) const;
  bool isNumber(int i) const;
  int64_t integer(int i) const;
  // A text or blob column's bytes, valid while the statement stands on the row.
  std::string_view text(int i) const;

 private:
  sqlite3_stmt* st_;
  const std::vector<std::string>& names_;
};

struct RunResult {
  int64_t changes = 0;
  int64_t lastInsertRowid = 0;
  json toJson() const { return json{{"changes", changes}, {"lastInsertRowid", lastInsertRowid}}; }
};

// A SQLite connection. All use is serialised by one recursive lock, so a transaction holds the
// connection for its whole run and code inside it may call the same helpers.
//
// Every row change on the connection (any statement, foreign-key cascades included, committed or
// rolled back) counts up a version of its table, so values computed from a table can be kept in
// memory until the table changes (TableMemo below).
class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens the file with the connection options every database of this program uses: WAL
  // journal, foreign keys on, 5000 ms busy timeout.
  static Result<std::shared_ptr<Db>> open(const std::filesystem::path& file);

  Result<std::vector<Row>> query(std::string_view sql, const SqlParams& params = {});
  // The rows as a JSON array of objects, built straight from the statement: for a page's list,
  // where rows would only be turned into JSON.
  Result<json> queryJson(std::string_view sql, const SqlParams& params = {});
  // Steps the statement, handing each row to fn while it stands on it.
  Error eachRow(std::string_view sql, const SqlParams& params, const std::function<void(const RowCursor&)>& fn);
  Result<RunResult> run(std::string_view sql, const SqlParams& params = {});
  // Runs a script of several statements.
  Error exec(std::string_view sql);
  // Runs fn inside a transaction (a savepoint when nested); fn's error rolls it back.
  Error tx(const std::function<Error()>& fn);
  // Like tx, but the commit is not synced to disk: it survives a crash of the process at once
  // (the log is written before this returns), a power loss only once a later commit with
  // changes, or flushDeferred, has synced the log. For a write whose loss on power failure
  // matters only from some later step on, which flushes first. Sets *ticket to what
  // flushDeferred takes. Nested in another transaction it is part of that one (ticket 0).
  Error txDeferredSync(const std::function<Error()>& fn, uint64_t* ticket = nullptr);
  // Makes sure the deferred commit of the ticket is on disk: nothing to do when a synced commit
  // has followed it, else a checkpoint (which syncs the log first).
  Error flushDeferred(uint64_t ticket);
  // Runs fn's statements in one read transaction: one view of the database, and the locks taken
  // once instead of once per statement. Meant for reads; a write in it is committed at its end.
  // Holds the connection for fn's whole run, so fn must not wait on anything slow. Inside a
  // transaction fn simply runs as part of it.
  Error snapshot(const std::function<void()>& fn);
  // True while some deferred commit may not be on disk.
  bool deferredPending() {
    std::lock_guard lk(mu_);
    return syncedSeq_ < deferredSeq_;
  }

  // Puts the file `fresh` (a complete database, closed, on the same file system) in place of the
  // connection's file and reopens the connection on it, in one step under the lock: callers
  // never see a mix of both. On an error before the swap the old file stays and the connection
  // is usable again. Refused inside a transaction.
  Error replaceFile(const std::filesystem::path& fresh);
  // The connection's main file; empty for a database in memory.
  std::filesystem::path file();

  std::recursive_mutex& mutex() { return mu_; }
  // The connection itself; use it only while holding mutex().
  sqlite3* raw() { return db_; }

  // Unique per opened connection, never reused within the process.
  uint64_t serial() const { return serial_; }
  // Grows with every row change of any of the tables, and with invalidateAll. Call under mutex().
  uint64_t stamp(const std::vector<std::string>& tables) const;
  // Treats every table as changed: for writes the row counter cannot see.
  void invalidateAll();
  bool inTx() const { return txDepth_ > 0; }

  // Prepared statements kept for reuse, least recently used evicted beyond this many.
  static constexpr size_t kStatementCache = 256;
  size_t cachedStatements() const { return lru_.size(); }

 private:
  Db() = default;
  // Opens db_ on the file with the connection options.
  Error connect(const std::filesystem::path& file);
  Result<sqlite3_stmt*> prepare(std::string_view sql, bool& cached);
  Error txImpl(const std::function<Error()>& fn, uint64_t* deferredTicket);
  // After a statement outside any transaction: a commit with changes synced the whole log.
  void noteAutocommit(int64_t totalBefore);
  Error lastError();
  static void onRowChange(void* self, int op, const char* db, const char* table, long long rowid);
  void checkUnseenChanges(int64_t totalBefore, uint64_t seenBefore);

  struct Cached {
    std::string sql;
    sqlite3_stmt* st;
  };
  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> cache_;
  int txDepth_ = 0;
  int syncLevel_ = 2;     // the connection's own "synchronous" setting
  uint64_t deferredSeq_ = 0;  // deferred commits with changes, counted
  uint64_t syncedSeq_ = 0;    // the last of them known to be on disk
  uint64_t serial_ = 0;
  uint64_t epoch_ = 0;
  uint64_t rowChanges_ = 0;  // row changes the update hook saw
  std::unordered_map<std::string, uint64_t> versions_;
};

// The engine-wide handle, set once by openDB.
std::shared_ptr<Db> engineDb();
// Only for tests: installs (or clears, with nullptr) the engine-wide handle.
void setEngineDb(std::shared_ptr<Db> db);

// A value computed from the rows of some tables of the engine database, kept in memory and
// computed again after any row of those tables changed. A value computed inside an open
// transaction is never kept, so a rollback cannot leave it behind.
template <class T>
class TableMemo {
 public:
  explicit TableMemo(std::vector<std::string> tables) : tables_(std::move(tables)) {}

  template <class Load>
  std::shared_ptr<const T> get(Load&& load) {
    auto db = engineDb();
    if (!db) return std::make_shared<const T>(load());
    // Held across the load, so no write can fall between the stamp and the rows read.
    std::lock_guard dl(db->mutex());
    uint64_t st = db->stamp(tables_);
    {
      std::lock_guard l(mu_);
      if (val_ && serial_ == db->serial() && stamp_ == st) return val_;
    }
    auto v = std::make_shared<const T>(load());
    if (!db->inTx() && db->stamp(tables_) == st) {
      std::lock_guard l(mu_);
      val_ = v;
      serial_ = db->serial();
      stamp_ = st;
    }
    return v;
  }

 private:
  std::vector<std::string> tables_;
  std::mutex mu_;
  std::shared_ptr<const T> val_;
  uint64_t serial_ = 0, stamp_ = 0;
};

// Creates the data folder, opens veri.sqlite, runs the schema and the column migrations.
Error openDB(const std::filesystem::path& dataDir);
// Sets every chat's msg_count, first_ts and last_ts (its messages' count, first and newest
// time) from its messages: for a file whose rows were written without the triggers that keep
// them.
Error refreshChatTimes(Db& db);
// The schema scripts in order; exposed for the tests that build older files.
const std::vector<std::string_view>& schemaScripts();

std::vector<Row> qAll(std::string_view sql, const SqlParams& params = {});
// qAll's rows as a JSON array of objects (see Db::queryJson); empty on failure, logged.
json qJson(std::string_view sql, const SqlParams& params = {});
// qJson's rows already encoded, written straight from the statement (see preEncodedJson): for a
// large list that is only sent on. The same text as encodeJson(qJson(...)); "[]" on failure,
// logged.
Result<json> qJsonText(std::string_view sql, const SqlParams& params = {});
// qAll that gives its failure to the caller instead of logging it.
Result<std::vector<Row>> qRows(std::string_view sql, const SqlParams& params = {});
// The failure of a write that would have stored a second row under a unique key.
bool isUniqueViolation(const Error& err);
// Db::snapshot on the engine database (fn alone when none is open); a failure is logged.
void readTogether(const std::function<void()>& fn);
Result<RunResult> qRun(std::string_view sql, const SqlParams& params = {});
RunResult mustRun(std::string_view sql, const SqlParams& params = {});
// A statement's outcome as a channel answer: its counts, or its error.
Result<json> runResult(const Result<RunResult>& r);

int64_t nowMs();
std::string firstLine(std::string_view sql);

void logLine(std::string_view level, const std::string& text);
template <class... A>
void logf(std::string_view level, std::string_view fmt, const A&... a) {
  logLine(level, format(fmt, a...));
}

}  // namespace kvt
