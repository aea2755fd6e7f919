// The device store's SQLite connection: WAL journal, foreign keys on, a busy timeout, one
// recursive lock held for a whole transaction, and transactions that travel in the call
// context so that nested calls join the open one. Statements use $1, $2, ... placeholders.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/interfaces.h"
#include "types/jid.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace wa::store::sql {

using Value = DBValue;
using Params = std::vector<Value>;

inline Value Null() { return std::monostate{}; }
inline Value Text(std::string_view s) { return std::string(s); }
inline Value Blob(std::string_view b) { return DBBlob{std::string(b)}; }
inline Value Int(int64_t i) { return i; }
// NULL for the empty JID, else its text form.
inline Value JIDValue(const JID& j) { return j.Value(); }

struct Row {
  std::vector<Value> cols;

  bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(cols.at(i)); }
  // Text or bytes as bytes; "" for NULL.
  std::string bytes(size_t i) const;
  int64_t integer(size_t i) const;  // 0 for NULL or a non-number
};

// The open transaction of a call context; only the database touches it.
struct Txn {
  std::vector<std::function<void()>> afterCommit;
};

enum class Dialect { SQLite, Postgres };
// "sqlite3", "sqlite", "litestream*" -> SQLite; "postgres*", "pgx" -> Postgres.
kvt::Result<Dialect> ParseDialect(std::string_view name);

// $1 -> ?1: every '$' followed by a digit becomes '?' (SQLite binds by number).
std::string RewritePlaceholders(std::string_view sql);

// "$first,$first+1,..." for n parameters.
std::string NumberedPlaceholders(int first, size_t n);

// SQLite accepts up to 32766 parameters in one statement; bulk statements stay below this.
inline constexpr size_t MaxBulkParams = 32000;

// A lookup that must find its row and found none.
inline const kvt::Sentinel ErrNoRows{"sql: no rows in result set"};

inline constexpr std::string_view DatabaseFileName = "waclient.sqlite";

struct OpenOptions {
  bool foreignKeys = true;
  int busyTimeoutMs = 5000;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Opens (creating) the file with modes 0600 for it and its -wal and -shm files; a folder
  // that has to be made gets 0700. Deleted rows are overwritten with zeros (secure_delete).
  static kvt::Result<std::shared_ptr<DB>> Open(const std::filesystem::path& file,
                                               OpenOptions opts = {});
  // waclient.sqlite in the data folder.
  static kvt::Result<std::shared_ptr<DB>> OpenInFolder(const std::filesystem::path& dataDir);

  // One statement; the number of rows it changed.
  kvt::Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, const Params& params = {});
  // Several statements without parameters.
  kvt::Error ExecScript(const Ctx& ctx, std::string_view sql);
  kvt::Result<std::vector<Row>> Query(const Ctx& ctx, std::string_view sql,
                                      const Params& params = {});
  // Calls fn per row until it returns false or an error; the first error ends the iteration.
  kvt::Error QueryEach(const Ctx& ctx, std::string_view sql, const Params& params,
                       const std::function<kvt::Result<bool>(const Row&)>& fn);
  // The first row, or none.
  kvt::Result<std::optional<Row>> QueryRow(const Ctx& ctx, std::string_view sql,
                                           const Params& params = {});

  // Runs fn in a transaction carried by the context fn gets; when ctx already carries one, fn
  // joins it. Commits when fn succeeds, rolls back when it fails; returns fn's error.
  kvt::Error Transaction(const Ctx& ctx, const std::function<kvt::Error(const Ctx&)>& fn);
  // Runs fn once the transaction of ctx has committed (dropped on rollback); at once when ctx
  // carries none. It runs right after the commit, still under the connection's lock, so
  // changes made by later transactions come after it; fn may take only leaf locks (locks never
  // held while waiting for the connection).
  void AfterCommit(const Ctx& ctx, std::function<void()> fn);
  // Runs fn holding the connection's lock (for a read and a cache update that must not
  // interleave with another transaction).
  template <class F>
  auto Locked(F&& fn) {
    std::lock_guard lk(mu_);
    return fn();
  }

  // Copies the WAL into the database file and cuts it to nothing, so that no older copy of a
  // page (of rows just deleted) stays in it.
  kvt::Error CheckpointTruncate();

  // Statements run so far (for tests that count queries).
  uint64_t StatementCount() const { return statements_.load(); }
  // Steps of SQLite's virtual machine in the statements run so far: grows with the rows a
  // statement visits (for tests that check that a statement searches an index).
  uint64_t VMSteps() const { return vmSteps_.load(); }
  kvt::Error Close();

 private:
  DB() = default;
  kvt::Error run(std::string_view sql, const Params& params,
                 const std::function<kvt::Result<bool>(const Row&)>* each, int64_t* changes);
  kvt::Error lastError(std::string_view what);

  std::recursive_mutex mu_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::atomic<uint64_t> statements_{0};
  std::atomic<uint64_t> vmSteps_{0};
};

}  // namespace wa::store::sql
