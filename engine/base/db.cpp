/*
 * Wraps one SQLite connection in Db and gives the engine a shared handle to it. The q helpers
 * fetch the handle, and Db then prepares or reuses a statement, binds, steps and resets it while
 * holding mu_. Db's methods call each other under that lock, so it has to be one the same thread
 * can take again. Two sets of counters run alongside: table versions and an epoch tell whether
 * values computed earlier are outdated, and deferred and synced sequence numbers tell which
 * commits have reached the disk. openDB has to succeed before the helpers find a database.
 */
#include "base/db.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/sysinfo.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

// Guards the handle alone, not the database. Callers copy the shared_ptr, so a Db that setEngineDb
// replaces lives on until its last user lets go.
std::mutex gDbMu;
std::shared_ptr<Db> gDb;
// Keeps the log lines of several threads from mixing on stderr.
std::mutex gStderrMu;

// Runs at each openDB, so every statement has to tolerate what already exists. A column added to a
// CREATE TABLE here does not reach existing files; those need an ALTER TABLE in openDB too. Some
// columns, such as conversations.last_ts, come from there even on a fresh file.
constexpr std::string_view kSchemaCore = R"SQL(
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category TEXT DEFAULT '',
  name TEXT NOT NULL,
  sizes TEXT DEFAULT '',
  price TEXT DEFAULT '',
  description TEXT DEFAULT '',
  visual_notes TEXT DEFAULT '',
  out_of_stock INTEGER DEFAULT 0,
  sort INTEGER DEFAULT 0,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS product_images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  product_id INTEGER NOT NULL REFERENCES products(id) ON DELETE CASCADE,
  file TEXT NOT NULL,
  dhash TEXT DEFAULT '',
  sort INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_product_images_product ON product_images(product_id, sort);
CREATE TABLE IF NOT EXISTS assets (key TEXT PRIMARY KEY, file TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS knowledge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL DEFAULT 'bilgi',
  title TEXT DEFAULT '',
  content TEXT NOT NULL,
  active INTEGER DEFAULT 1,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS conversations (
  jid TEXT PRIMARY KEY,
  phone TEXT DEFAULT '',
  name TEXT DEFAULT '',
  is_saved_contact INTEGER DEFAULT 0,
  ai_enabled INTEGER DEFAULT 1,
  paused_until INTEGER DEFAULT 0,
  paused_reason TEXT DEFAULT '',
  status TEXT DEFAULT 'acik',
  last_in_at INTEGER DEFAULT 0,
  last_out_at INTEGER DEFAULT 0,
  last_human_at INTEGER DEFAULT 0,
  reminder_stage INTEGER DEFAULT 0,
  unread INTEGER DEFAULT 0,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  jid TEXT NOT NULL,
  wa_id TEXT,
  direction TEXT NOT NULL,
  author TEXT NOT NULL,
  kind TEXT DEFAULT 'text',
  text TEXT DEFAULT '',
  media TEXT DEFAULT '',
  processed INTEGER DEFAULT 0,
  ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_jid ON messages(jid, ts);
CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_waid ON messages(wa_id) WHERE wa_id IS NOT NULL;
-- The unanswered messages of a chat, found without walking its whole history.
CREATE INDEX IF NOT EXISTS idx_messages_pending ON messages(jid, ts) WHERE direction = 'in' AND processed = 0;
-- The agent's recent replies of a chat (the hourly reply limit), counted from the index alone.
CREATE INDEX IF NOT EXISTS idx_messages_agent ON messages(jid, ts, author) WHERE author = 'temsilci';
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  jid TEXT,
  customer_name TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  address TEXT DEFAULT '',
  items TEXT DEFAULT '[]',
  payment TEXT DEFAULT '',
  total TEXT DEFAULT '',
  note TEXT DEFAULT '',
  status TEXT DEFAULT 'yeni',
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  profile_id TEXT,
  provider TEXT,
  model TEXT,
  input_tokens INTEGER DEFAULT 0,
  cached_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  ms INTEGER DEFAULT 0,
  cost_usd REAL DEFAULT 0,
  purpose TEXT DEFAULT 'cevap',
  ts INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sent_ids (wa_id TEXT PRIMARY KEY, ts INTEGER);
CREATE TABLE IF NOT EXISTS jid_alias (alias TEXT PRIMARY KEY, jid TEXT NOT NULL);
-- The media of stored customer messages still to be fetched (the message content it comes
-- from); a row leaves when its media is in or given up.
CREATE TABLE IF NOT EXISTS media_pending (
  msg_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  jid TEXT NOT NULL,
  kind TEXT NOT NULL,
  content BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY AUTOINCREMENT, level TEXT, text TEXT, ts INTEGER);
)SQL";

// service_name is stored beside service_id and no foreign key ties an appointment to its service
// or staff row, so it outlives both. `reminded` is the position reached in the list of reminders,
// `remind_sent` the number of messages sent.
constexpr std::string_view kSchemaAppointments = R"SQL(
CREATE TABLE IF NOT EXISTS services (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  duration INTEGER DEFAULT 30,
  price TEXT DEFAULT '',
  description TEXT DEFAULT '',
  active INTEGER DEFAULT 1,
  sort INTEGER DEFAULT 0,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS staff (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  service_ids TEXT DEFAULT '[]',
  color TEXT DEFAULT '',
  active INTEGER DEFAULT 1,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS appointments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  jid TEXT DEFAULT '',
  customer_name TEXT DEFAULT '',
  phone TEXT DEFAULT '',
  service_id INTEGER DEFAULT 0,
  service_name TEXT DEFAULT '',
  staff_id INTEGER DEFAULT 0,
  start_at INTEGER NOT NULL,
  end_at INTEGER NOT NULL,
  status TEXT DEFAULT 'onayli',
  source TEXT DEFAULT 'musteri',
  note TEXT DEFAULT '',
  reminded INTEGER DEFAULT 0,
  remind_sent INTEGER DEFAULT 0,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_appt_start ON appointments(start_at);
CREATE INDEX IF NOT EXISTS idx_appt_jid ON appointments(jid, start_at);
)SQL";

// doc_fts holds its own text, and nothing in this script links it to doc_chunks: deleting a
// document removes its chunks by cascade but leaves doc_fts alone, so code that changes chunks has
// to change both. The tokenizer drops diacritics, so "ş" and "s" match.
constexpr std::string_view kSchemaDocuments = R"SQL(
CREATE TABLE IF NOT EXISTS documents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT DEFAULT '',
  size INTEGER DEFAULT 0,
  chars INTEGER DEFAULT 0,
  chunks INTEGER DEFAULT 0,
  active INTEGER DEFAULT 1,
  created_at INTEGER
);
CREATE TABLE IF NOT EXISTS doc_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  seq INTEGER DEFAULT 0,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_doc ON doc_chunks(doc_id, seq);
CREATE VIRTUAL TABLE IF NOT EXISTS doc_fts USING fts5(body, tokenize="unicode61 remove_diacritics 2");
)SQL";

// Indexes for the pages' calls, each made on its own after the column migrations: a file of an
// older version may lack a column one of them needs, which must not keep the others away.
constexpr std::string_view kPageIndexes[] = {
    // The agent's replies of a day over all chats (the home page), without walking older days.
    "CREATE INDEX IF NOT EXISTS idx_messages_agent_ts ON messages(ts) WHERE author = 'temsilci'",
    // The home page's counts of today's chats and of open handovers.
    "CREATE INDEX IF NOT EXISTS idx_conversations_last_in ON conversations(last_in_at)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_status ON conversations(status)",
    // A customer's orders (the customers page looks them up per chat) and a day's orders.
    "CREATE INDEX IF NOT EXISTS idx_orders_jid ON orders(jid)",
    "CREATE INDEX IF NOT EXISTS idx_orders_created ON orders(created_at)",
    // The usage page's day, week and month, without reading older months.
    "CREATE INDEX IF NOT EXISTS idx_usage_ts ON usage(ts)",
    // The longest appointment, read from the index's end: an appointment that overlaps a range
    // starts at most that long before it, so a range reads from there instead of from the first.
    "CREATE INDEX IF NOT EXISTS idx_appt_length ON appointments(end_at - start_at)",
    // The chats' list, newest first, read from the index's end.
    "CREATE INDEX IF NOT EXISTS idx_conversations_last_ts ON conversations(last_ts)",
    // A chat's message count and first and last message times follow its messages however they
    // are written, moved or removed; each step is a few index lookups, so a chat's whole history
    // moved at once stays linear. Recursive triggers are off: a chat's own update does not run
    // its trigger again.
    "CREATE TRIGGER IF NOT EXISTS trg_messages_chat_insert AFTER INSERT ON messages BEGIN "
    "UPDATE conversations SET msg_count = msg_count + 1,"
    " first_ts = CASE WHEN first_ts IS NULL OR first_ts > NEW.ts THEN NEW.ts ELSE first_ts END,"
    " last_ts = CASE WHEN last_ts IS NULL OR last_ts < NEW.ts THEN NEW.ts ELSE last_ts END WHERE jid = NEW.jid; END",
    "CREATE TRIGGER IF NOT EXISTS trg_messages_chat_delete AFTER DELETE ON messages BEGIN "
    "UPDATE conversations SET msg_count = msg_count - 1,"
    " first_ts = CASE WHEN first_ts >= OLD.ts THEN (SELECT MIN(ts) FROM messages WHERE jid = OLD.jid) ELSE first_ts END,"
    " last_ts = CASE WHEN last_ts <= OLD.ts THEN (SELECT MAX(ts) FROM messages WHERE jid = OLD.jid) ELSE last_ts END"
    " WHERE jid = OLD.jid; END",
    "CREATE TRIGGER IF NOT EXISTS trg_messages_chat_update AFTER UPDATE OF jid, ts ON messages BEGIN "
    "UPDATE conversations SET msg_count = msg_count - 1,"
    " first_ts = CASE WHEN first_ts >= OLD.ts THEN (SELECT MIN(ts) FROM messages WHERE jid = OLD.jid) ELSE first_ts END,"
    " last_ts = CASE WHEN last_ts <= OLD.ts THEN (SELECT MAX(ts) FROM messages WHERE jid = OLD.jid) ELSE last_ts END"
    " WHERE jid = OLD.jid; "
    "UPDATE conversations SET msg_count = msg_count + 1,"
    " first_ts = CASE WHEN first_ts IS NULL OR first_ts > NEW.ts THEN NEW.ts ELSE first_ts END,"
    " last_ts = CASE WHEN last_ts IS NULL OR last_ts < NEW.ts THEN NEW.ts ELSE last_ts END WHERE jid = NEW.jid; END",
    "CREATE TRIGGER IF NOT EXISTS trg_conversations_chat_insert AFTER INSERT ON conversations BEGIN "
    "UPDATE conversations SET msg_count = (SELECT COUNT(*) FROM messages WHERE jid = NEW.jid),"
    " first_ts = (SELECT MIN(ts) FROM messages WHERE jid = NEW.jid),"
    " last_ts = (SELECT MAX(ts) FROM messages WHERE jid = NEW.jid) WHERE jid = NEW.jid; END",
    "CREATE TRIGGER IF NOT EXISTS trg_conversations_chat_jid AFTER UPDATE OF jid ON conversations BEGIN "
    "UPDATE conversations SET msg_count = (SELECT COUNT(*) FROM messages WHERE jid = NEW.jid),"
    " first_ts = (SELECT MIN(ts) FROM messages WHERE jid = NEW.jid),"
    " last_ts = (SELECT MAX(ts) FROM messages WHERE jid = NEW.jid) WHERE jid = NEW.jid; END",
};

// Copies the value out, since SQLite's pointer ends with the next step.
SqlValue columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st, i);
    case SQLITE_NULL: return nullptr;
    default: {
      // Text and blobs are both taken as raw bytes with their length, so embedded zero bytes
      // survive. SQLite gives a null pointer for an empty blob, hence the "" below.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return std::string(p ? p : "", static_cast<size_t>(n));
    }
  }
}

// Binds in order to the placeholders, whose numbers start at 1. An empty Error means success.
Error bindAll(sqlite3_stmt* st, const SqlParams& params) {
  int i = 1;
  for (const auto& p : params) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          // Each type goes to its own bind call. SQLITE_TRANSIENT makes SQLite copy a text, so the
          // parameters need not outlive this call.
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(st, i);
          else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(st, i, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, i, v);
          else return sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        p.v);
    if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
    ++i;
  }
  return {};
}

// Cuts a text to its first n code points.
std::string cutRunes(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a lead byte. For "aşk" and n = 2 it returns the three bytes of "aş".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace

// ---- Row

const SqlValue* Row::get(std::string_view col) const {
  // The first column of a name wins here, whereas toJson keeps the last, so a join should give its
  // columns distinct names.
  for (const auto& [k, v] : cols)
    if (k == col) return &v;
  return nullptr;
}

// A missing column, a null and a text all read as 0, even the text "12"; a floating-point value
// loses its fraction.
int64_t Row::Int(std::string_view col) const {
  const SqlValue* v = get(col);
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  if (auto* d = std::get_if<double>(v)) return static_cast<int64_t>(*d);
  return 0;
}

std::string Row::Str(std::string_view col) const {
  const SqlValue* v = get(col);
  if (!v) return "";
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(v)) return formatFloatV(*d);
  return "";
}

bool Row::isNull(std::string_view col) const {
  const SqlValue* v = get(col);
  // An absent column counts as null, so a misspelt name does not show up here.
  return !v || std::holds_alternative<std::nullptr_t>(*v);
}

json Row::toJson() const {
  json o = json::object();
  for (const auto& col : cols) {
    json& slot = o[col.first];  // lambdas cannot capture structured bindings in clang 14
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) slot = nullptr;
          else slot = x;
        },
        col.second);
  }
  return o;
}

json rowsToJson(const std::vector<Row>& rows) {
  json a = json::array();
  for (const auto& r : rows) a.push_back(r.toJson());
  return a;
}

// ---- Db

Db::~Db() {
  // Statements go before the connection they belong to.
  for (auto& c : lru_) sqlite3_finalize(c.st);
  if (db_) sqlite3_close_v2(db_);
}

// SQLite calls this during a step for each inserted, updated or deleted row of an ordinary table,
// so mu_ is already held. The hook must not use the connection itself.
void Db::onRowChange(void* self, int, const char*, const char* table, long long) {
  auto* db = static_cast<Db*>(self);
  ++db->versions_[table];
  ++db->rowChanges_;
}

void Db::checkUnseenChanges(int64_t totalBefore, uint64_t seenBefore) {
  // A DELETE without WHERE empties a table without visiting its rows, and virtual tables report
  // no rows either: rows changed that the counter did not see make every table count as changed.
  auto changed = static_cast<uint64_t>(sqlite3_total_changes64(db_) - totalBefore);
  // If the total rose by 500 and the hook saw 0 rows, nobody knows which table it was, so the
  // epoch rises and with it every stamp.
  if (changed > rowChanges_ - seenBefore) ++epoch_;
}

// The parts of the sum only grow, so an equal stamp means that none of the tables changed. With
// epoch 1, messages at 4 and orders at 2 the stamp is 7; a table without recorded changes adds
// nothing.
uint64_t Db::stamp(const std::vector<std::string>& tables) const {
  uint64_t s = epoch_;
  for (const auto& t : tables)
    if (auto it = versions_.find(t); it != versions_.end()) s += it->second;
  return s;
}

void Db::invalidateAll() {
  std::lock_guard lk(mu_);
  ++epoch_;
}

namespace {

// Numbers the connections opened in this process, starting at 1, so two Db objects do not share a
// serial.
std::atomic<uint64_t> gDbSerial{0};

}  // namespace

// The message belongs to the latest SQLite call on the connection, so it has to be fetched before
// any other call.
Error Db::lastError() { return Error(db_ ? sqlite3_errmsg(db_) : "database is closed"); }

Error Db::connect(const fs::path& file) {
  // No lock of SQLite's own on the connection: every use already holds mu_, and SQLite's would
  // be taken again for each column of each row read.
  int rc = sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the message and must
    // still be closed; clearing db_ keeps the destructor from closing it twice.
    Error err(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return err;
  }
  sqlite3_extended_result_codes(db_, 0);
  // The hook belongs to the connection, so replaceFile gets it anew by going through here.
  sqlite3_update_hook(db_, &Db::onRowChange, this);
  // The options every connection of this program uses.
  if (auto err = exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;")) return err;
  // The level is read back because transactions lower and restore it; 1 is NORMAL and 2 is FULL.
  if (auto sync = query("PRAGMA synchronous"); sync.ok() && !sync.value.empty())
    syncLevel_ = int(sync.value[0].Int("synchronous"));
  return {};
}

Result<std::shared_ptr<Db>> Db::open(const fs::path& file) {
  std::shared_ptr<Db> db(new Db());
  // On failure the last reference to db goes away here and its destructor closes what connect left
  // open.
  if (auto err = db->connect(file)) return err;
  db->serial_ = ++gDbSerial;
  return db;
}

fs::path Db::file() {
  std::lock_guard lk(mu_);
  const char* f = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  // A database in memory has an empty file name, which becomes an empty path.
  return f && *f ? fs::path(f) : fs::path();
}

// Puts `fresh` in place of the open database file and reopens the connection on it, keeping this
// Db object and its handle valid. `fresh` must lie on the same file system, since it is moved by
// rename. Until the new file has opened, a second link keeps the old one, and the failure paths
// after the close try to reopen it.
Error Db::replaceFile(const fs::path& fresh) {
  std::lock_guard lk(mu_);
  // The autocommit check also catches a BEGIN sent through exec, which txDepth_ does not count.
  if (txDepth_ > 0 || !sqlite3_get_autocommit(db_)) return Error("database file cannot be replaced inside a transaction");
  fs::path target = file();
  if (target.empty()) return Error("database has no file");
  // An unfinalized statement would make sqlite3_close fail. cache_ holds iterators into lru_, so
  // both are emptied together.
  for (auto& c : lru_) sqlite3_finalize(c.st);
  lru_.clear();
  cache_.clear();
  // A link to the old file, so it can come back when the new one does not open.
  fs::path old = target;
  old += ".eski";
  ::unlink(old.c_str());
  if (::link(target.c_str(), old.c_str()) != 0) return Error(format("link %s: %s", old.string(), std::strerror(errno)));
  // Closing the last connection checkpoints the log into the file and removes it; it fails
  // while a statement of the connection is open.
  if (sqlite3_close(db_) != SQLITE_OK) {
    // The failed close leaves the connection open, so its message can still be read and the Db
    // goes on working, only with an empty statement cache.
    Error err = lastError();
    ::unlink(old.c_str());
    return err;
  }
  db_ = nullptr;
  // Used while the target name still stands for the old file, so dropping the extra link and
  // reconnecting is enough.
  auto backToOld = [&](Error why) {
    ::unlink(old.c_str());
    if (auto err = connect(target)) return errorf("%v; %v", why, err);
    return why;
  };
  std::error_code ec;
  fs::path wal = target;
  wal += "-wal";
  // The log belongs to the old file; left there, SQLite would find it beside the new one under the
  // same name.
  if (fs::exists(wal, ec)) return backToOld(Error("database log was not written back"));
  if (::rename(fresh.c_str(), target.c_str()) != 0)
    return backToOld(Error(format("rename %s: %s", target.string(), std::strerror(errno))));
  // Syncing the folder makes the rename itself durable. A failure is held back and logged at the
  // end, because the swap can still succeed.
  Error unsynced = syncFolder(target.parent_path());
  if (auto err = connect(target)) {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    ::rename(old.c_str(), target.c_str());
    if (auto again = connect(target)) return errorf("%v; %v", err, again);
    return err;
  }
  ::unlink(old.c_str());
  // Everything of the old file is on disk, and no value computed from it may be served again.
  syncedSeq_ = deferredSeq_;
  ++epoch_;
  if (unsynced) logf("warn", "%v", unsynced);
  return {};
}

// Returns a statement ready to bind. `cached` tells the caller who owns it: true means it stays in
// the cache and is only reset, false means the caller must finalize it.
Result<sqlite3_stmt*> Db::prepare(std::string_view sql, bool& cached) {
  auto it = cache_.find(sql);
  // A busy statement is in the middle of its rows, as when a row callback runs the same SQL again.
  // Sharing it would upset the outer loop, so a second one is prepared.
  if (it != cache_.end() && !sqlite3_stmt_busy(it->second->st)) {
    // Splicing moves the entry to the warm end without invalidating the iterator kept in cache_.
    lru_.splice(lru_.begin(), lru_, it->second);
    cached = true;
    return it->second->st;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Compiles the first statement of the text alone; scripts of several go through exec.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) return lastError();
  // SQLite reports success with no statement for a text of blanks or comments.
  if (!st) return Error("empty statement");
  cached = false;
  if (it != cache_.end()) return st;  // the kept one is running further up this call chain
  // Evict from the cold end; a statement still running is passed over.
  for (auto victim = lru_.end(); lru_.size() >= kStatementCache && victim != lru_.begin();) {
    --victim;
    if (sqlite3_stmt_busy(victim->st)) continue;
    sqlite3_finalize(victim->st);
    cache_.erase(victim->sql);
    victim = lru_.erase(victim);
  }
  // When all kept statements are running, nothing could be evicted, and the new one goes to the
  // caller uncached.
  if (lru_.size() < kStatementCache) {
    lru_.push_front(Cached{std::string(sql), st});
    cache_.emplace(lru_.front().sql, lru_.begin());
    cached = true;
  }
  return st;
}

Result<std::vector<Row>> Db::query(std::string_view sql, const SqlParams& params) {
  std::vector<Row> rows;
  // Rows are collected through eachRow; if a later step fails, those gathered so far are dropped
  // and only the error is returned.
  Error err = eachRow(sql, params, [&](const RowCursor& c) {
    Row r;
    r.cols.reserve(size_t(c.size()));
    for (int i = 0; i < c.size(); ++i) r.cols.emplace_back(c.name(i), c.column(i));
    rows.push_back(std::move(r));
  });
  if (err) return err;
  return rows;
}

SqlValue RowCursor::column(int i) const { return columnValue(st_, i); }

json RowCursor::value(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st_, i));
    case SQLITE_FLOAT: return sqlite3_column_double(st_, i);
    case SQLITE_NULL: return nullptr;
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, i)));
    }
  }
}

Error RowCursor::writeJson(int i, std::string& out) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: {
      // The longest value, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(sqlite3_column_int64(st_, i)));
      out.append(buf, r.ptr);
      return {};
    }
    // A double is the one case whose encoding can report an error; the others return an empty one.
    case SQLITE_FLOAT: return appendJson(out, json(sqlite3_column_double(st_, i)));
    case SQLITE_NULL: out += "null"; return {};
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
      appendJsonString(out, std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, i))));
      return {};
    }
  }
}

// Maps column names, in sorted order, to positions; a later column of the same name replaces the
// earlier. The columns id, name, id give id at 2 and name at 1.
std::map<std::string, int> RowCursor::objectOrder(int from, int to) const {
  std::map<std::string, int> order;
  for (int i = from; i < to; ++i) order[names_[size_t(i)]] = i;
  return order;
}

bool RowCursor::isNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }

bool RowCursor::isNumber(int i) const {
  const int t = sqlite3_column_type(st_, i);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// The view points into SQLite's memory and ends with the next step, so a callback that keeps the
// text has to copy it.
std::string_view RowCursor::text(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}

int64_t RowCursor::integer(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st_, i);
    case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_column_double(st_, i));
    default: return 0;  // as Row::Int
  }
}

// Steps through a statement and hands each row to fn without storing it. mu_ is held throughout,
// so other threads wait while fn works, but fn may run further statements on its own thread. After
// an error fn may already have seen some rows.
Error Db::eachRow(std::string_view sql, const SqlParams& params, const std::function<void(const RowCursor&)>& fn) {
  std::lock_guard lk(mu_);
  bool cached = false;
  auto prep = prepare(sql, cached);
  if (!prep.ok()) return prep.err;
  sqlite3_stmt* st = prep.value;
  // Each way out after preparing must come through here: the reset ends the read, the cleared
  // bindings release the copied texts, and a statement the cache does not own is finalized.
  auto done = [&] {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (!cached) sqlite3_finalize(st);
  };
  if (auto err = bindAll(st, params)) {
    done();
    return err;
  }
  // Taken before the first step, because a statement that returns rows can also change them, as
  // INSERT with RETURNING does.
  const int64_t total0 = sqlite3_total_changes64(db_);
  const uint64_t seen0 = rowChanges_;
  const int n = sqlite3_column_count(st);
  std::vector<std::string> names;
  names.reserve(size_t(n));
  // The names are copied once for all rows, as SQLite's own pointers can end when the first step
  // prepares the statement again.
  for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(st, i));
  const RowCursor row(st, names);
  Error err;
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      try {
        fn(row);
      } catch (...) {
        // An exception from fn must not leave the statement running: it would stay busy in the
        // cache and keep its read open.
        done();
        checkUnseenChanges(total0, seen0);
        throw;
      }
    } else {
      // The message is read before done() makes further calls on the connection.
      if (rc != SQLITE_DONE) err = lastError();
      break;
    }
  }
  done();
  checkUnseenChanges(total0, seen0);
  return err;
}

Result<json> Db::queryJson(std::string_view sql, const SqlParams& params) {
  json rows = json::array();
  auto& list = rows.get_ref<json::array_t&>();
  Error err = eachRow(sql, params, [&](const RowCursor& r) {
    json o = json::object();
    auto& obj = o.get_ref<json::object_t&>();
    // A later column of the same name wins, as in Row::toJson.
    for (int i = 0; i < r.size(); ++i) obj[r.name(i)] = r.value(i);
    // The reference obj stays valid only until o is moved into the list.
    list.push_back(std::move(o));
  });
  if (err) return err;
  return rows;
}

Result<RunResult> Db::run(std::string_view sql, const SqlParams& params) {
  std::lock_guard lk(mu_);
  bool cached = false;
  auto prep = prepare(sql, cached);
  if (!prep.ok()) return prep.err;
  sqlite3_stmt* st = prep.value;
  Error err = bindAll(st, params);
  const int64_t total0 = sqlite3_total_changes64(db_);
  const uint64_t seen0 = rowChanges_;
  if (!err) {
    int rc;
    // Rows are stepped over and dropped; the statement has finished only at SQLITE_DONE.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) err = lastError();
  }
  RunResult res;
  if (!err) {
    // Both values are read under the lock, before another statement can change them. SQLite leaves
    // them as they were for statements such as BEGIN, so they mean something only after a write of
    // rows.
    res.changes = sqlite3_changes64(db_);
    res.lastInsertRowid = sqlite3_last_insert_rowid(db_);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (!cached) sqlite3_finalize(st);
  checkUnseenChanges(total0, seen0);
  if (err) return err;
  // Comes after the reset, and a failed statement has already returned.
  noteAutocommit(total0);
  return res;
}

// Runs a whole script, uncached. It stops at the first failing statement and does not undo the
// earlier ones unless the caller has a transaction around it.
Error Db::exec(std::string_view sql) {
  std::lock_guard lk(mu_);
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  char* msg = nullptr;
  const int64_t total0 = sqlite3_total_changes64(db_);
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
  // Scripts are schema and transaction control; any row they change counts for every table.
  if (sqlite3_total_changes64(db_) != total0) ++epoch_;
  // The epoch has already moved, because statements before the failing one may have changed rows.
  if (rc != SQLITE_OK) {
    Error err(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  if (txDepth_ == 0) noteAutocommit(total0);
  return {};
}

void Db::noteAutocommit(int64_t totalBefore) {
  // A commit at the connection's own level syncs the log file, and with it every frame a
  // deferred commit wrote before. A commit that changed no row wrote nothing and synced nothing.
  if (txDepth_ == 0 && syncLevel_ >= 2 && sqlite3_get_autocommit(db_) && sqlite3_total_changes64(db_) != totalBefore)
    syncedSeq_ = deferredSeq_;
}

Error Db::tx(const std::function<Error()>& fn) { return txImpl(fn, nullptr); }

// Commits without waiting for the disk and hands out a ticket for flushDeferred. The ticket is 0
// when there is nothing to wait for through it: the transaction failed, changed nothing, ran
// nested or was committed at the connection's own level.
Error Db::txDeferredSync(const std::function<Error()>& fn, uint64_t* ticket) {
  uint64_t t = 0;
  Error err = txImpl(fn, &t);
  if (ticket) *ticket = err ? 0 : t;
  return err;
}

Error Db::flushDeferred(uint64_t ticket) {
  std::lock_guard lk(mu_);
  // One flush covers all earlier commits: after tickets 1 to 3, flushing 3 sets the synced number
  // to 3, and a flush of 2 returns at once. Ticket 0 returns here too.
  if (ticket <= syncedSeq_ || txDepth_ > 0) return {};
  // A checkpoint syncs the log before it copies any page into the database file; when it
  // could copy every frame, none is left that is not on disk.
  int logFrames = 0, copied = 0;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied) != SQLITE_OK)
    return lastError();
  // A passive checkpoint does not wait for readers, so another connection on an older state can
  // hold frames back. The synced number then stays, and a later call tries again.
  if (copied < logFrames) return Error("günlük diske yazılamadı: başka bir bağlantı okuyor");
  syncedSeq_ = deferredSeq_;
  return {};
}

// Runs fn's reads in one transaction, so they see the same state even if another connection writes
// in between. Inside an open transaction fn simply joins it. fn runs once on every path, also when
// BEGIN fails, so an error returned here does not mean that it was skipped.
Error Db::snapshot(const std::function<void()>& fn) {
  std::lock_guard lk(mu_);
  if (txDepth_ > 0 || !sqlite3_get_autocommit(db_)) {
    fn();
    return {};
  }
  if (auto err = run("BEGIN").err) {
    fn();
    return err;
  }
  const int64_t total0 = sqlite3_total_changes64(db_);
  try {
    fn();
  } catch (...) {
    (void)run("ROLLBACK");
    // Values computed inside fn may rest on rows the rollback took away, so all stamps move.
    if (sqlite3_total_changes64(db_) != total0) invalidateAll();
    throw;
  }
  const bool changed = sqlite3_total_changes64(db_) != total0;
  if (auto err = run("COMMIT").err) {
    (void)run("ROLLBACK");
    // A value computed after a write that did not last must not be kept.
    if (changed) invalidateAll();
    return err;
  }
  if (changed && syncLevel_ >= 2) syncedSeq_ = deferredSeq_;
  return {};
}

// Runs fn in a transaction and lets its Error decide: empty commits, anything else rolls back.
// Exceptions from fn become errors and do not leave this method. A nested call uses a savepoint,
// so its failure undoes just its own work, and its success lasts only if the outer transaction
// commits.
Error Db::txImpl(const std::function<Error()>& fn, uint64_t* deferredTicket) {
  std::lock_guard lk(mu_);
  if (deferredTicket) *deferredTicket = 0;
  // Transaction control goes through run(), so its statements stay prepared in the cache
  // instead of being parsed again at every transaction.
  // The level can change only outside a transaction; nested, the outer commit decides.
  bool lowered = deferredTicket && txDepth_ == 0 && syncLevel_ > 1;
  // At NORMAL in WAL mode a commit does not sync the log, so a power loss can take it back until a
  // later sync, while the file stays consistent.
  if (lowered) {
    if (auto err = run("PRAGMA synchronous=NORMAL").err) return err;
  }
  // Must run on each way out and after the transaction has ended, since SQLite does not change the
  // level inside one.
  auto restore = [&] {
    if (lowered) (void)run("PRAGMA synchronous=" + std::to_string(syncLevel_));
  };
  // The depth makes the name distinct among the open savepoints: the outermost call uses BEGIN,
  // the next one sp1, then sp2.
  std::string sp = "sp" + std::to_string(txDepth_);
  if (auto err = run(txDepth_ == 0 ? "BEGIN" : "SAVEPOINT " + sp).err) {
    restore();
    return err;
  }
  // Raised only once the transaction is open, and lowered again before the outcome is handled, so
  // that txDepth_ == 0 below means the outermost call.
  ++txDepth_;
  const int64_t total0 = sqlite3_total_changes64(db_);
  Error err;
  try {
    err = fn();
  } catch (const std::exception& e) {
    err = Error(e.what());
  } catch (...) {
    err = Error("unknown exception");
  }
  --txDepth_;
  if (err) {
    // ROLLBACK TO undoes the work but leaves the savepoint open, so a RELEASE has to follow it.
    if (txDepth_ == 0) {
      (void)run("ROLLBACK");
    } else {
      (void)run("ROLLBACK TO " + sp);
      (void)run("RELEASE " + sp);
    }
    restore();
    return err;
  }
  const bool changed = sqlite3_total_changes64(db_) != total0;
  if (auto cerr = run(txDepth_ == 0 ? "COMMIT" : "RELEASE " + sp).err) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would fail inside it.
    if (txDepth_ == 0) (void)run("ROLLBACK");
    restore();
    return cerr;
  }
  restore();
  if (txDepth_ == 0 && changed) {
    // With deferredSeq_ at 4 this commit gets ticket 5. A commit at the full level syncs the log
    // instead, and with it all deferred commits before it.
    if (lowered) *deferredTicket = ++deferredSeq_;
    else if (syncLevel_ >= 2) syncedSeq_ = deferredSeq_;
  }
  return {};
}

// ---- engine-wide handle and helpers

std::shared_ptr<Db> engineDb() {
  std::lock_guard lk(gDbMu);
  return gDb;
}

void setEngineDb(std::shared_ptr<Db> db) {
  std::lock_guard lk(gDbMu);
  gDb = std::move(db);
}

const std::vector<std::string_view>& schemaScripts() {
  // The list below holds views into this text, so it has to be static and be built first.
  static const std::string indexes = [] {
    std::string all;
    for (auto sql : kPageIndexes) all.append(sql).append(";\n");
    return all;
  }();
  static const std::vector<std::string_view> scripts = {kSchemaCore, kSchemaAppointments, kSchemaDocuments, indexes};
  return scripts;
}

// Recounts from the messages themselves, so running it again does no harm. A chat without messages
// gets a count of 0 and null times.
Error refreshChatTimes(Db& db) {
  return db.exec(
      "UPDATE conversations SET msg_count = (SELECT COUNT(*) FROM messages m WHERE m.jid = conversations.jid),"
      " first_ts = (SELECT MIN(m.ts) FROM messages m WHERE m.jid = conversations.jid),"
      " last_ts = (SELECT MAX(m.ts) FROM messages m WHERE m.jid = conversations.jid)");
}

// Opens or creates the database and brings it up to date in a fixed order: tables, added columns,
// then indexes and triggers, which name those columns. Failures up to the schema's commit are
// returned; the later steps are tried and their errors ignored.
Error openDB(const fs::path& dataDir) {
  if (auto err = makeDirs(dataDir)) return err;
  auto opened = Db::open(dataDir / "veri.sqlite");
  if (!opened.ok()) return errorf("şema: %w", opened.err);
  auto db = opened.value;
  // On a fresh file the scripts are some thirty statements: one transaction makes them one
  // commit (one sync to disk) instead of one each.
  if (auto err = db->exec("BEGIN")) return errorf("şema: %w", err);
  // kPageIndexes is left out here, because its statements use columns that are added further down.
  for (auto script : {kSchemaCore, kSchemaAppointments, kSchemaDocuments}) {
    if (auto err = db->exec(script)) {
      (void)db->exec("ROLLBACK");
      return errorf("şema: %w", err);
    }
  }
  if (auto err = db->exec("COMMIT")) {
    (void)db->exec("ROLLBACK");
    return errorf("şema: %w", err);
  }
  // Column migrations: on a current file each fails because the column exists.
  (void)db->exec("ALTER TABLE usage ADD COLUMN cached_tokens INTEGER DEFAULT 0");
  (void)db->exec("ALTER TABLE conversations ADD COLUMN followup_off INTEGER DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN media_state TEXT DEFAULT ''");
  // An Error is true on failure, so the update runs only when the column was really added, once
  // per file. Appointments reminded before that are counted as one message sent.
  if (!db->exec("ALTER TABLE appointments ADD COLUMN remind_sent INTEGER DEFAULT 0")) {
    (void)db->exec("UPDATE appointments SET remind_sent=1 WHERE reminded=1");
  }
  // A chat's message count and first and newest message times, kept on the chat so that the
  // lists of chats read them (and the newest chats) without walking every chat's messages;
  // filled in once for a file that had none of them.
  if (!db->exec("BEGIN")) {
    // Stays false on a file that has the columns, so the recount over all messages is skipped.
    bool added = false;
    for (const char* sql : {"ALTER TABLE conversations ADD COLUMN last_ts INTEGER",
                            "ALTER TABLE conversations ADD COLUMN first_ts INTEGER",
                            "ALTER TABLE conversations ADD COLUMN msg_count INTEGER DEFAULT 0"})
      if (!db->exec(sql)) added = true;
    // Columns and values are committed together: if the recount fails, the rollback removes the
    // new columns as well, and the next start begins again instead of finding them unfilled.
    if ((added && refreshChatTimes(*db)) || db->exec("COMMIT")) (void)db->exec("ROLLBACK");
  }
  // One commit for all of them; a failed one takes back only itself.
  if (!db->exec("BEGIN")) {
    for (auto sql : kPageIndexes) (void)db->exec(sql);
    if (db->exec("COMMIT")) (void)db->exec("ROLLBACK");
  }
  // The handle is published last, so other threads do not meet a half-migrated database.
  setEngineDb(db);
  return {};
}

// Shortens a statement for the log. Leading white space goes first, or a statement that begins
// with a line break would give an empty text.
std::string firstLine(std::string_view sql) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!sql.empty() && isSpace(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && isSpace(sql.back())) sql.remove_suffix(1);
  if (auto nl = sql.find('\n'); nl != std::string_view::npos) sql = sql.substr(0, nl);
  if (sql.size() > 80) sql = sql.substr(0, 80);
  return std::string(sql);
}

// A failure is logged and looks like an empty result, so a caller that must tell the two apart
// uses qRows.
std::vector<Row> qAll(std::string_view sql, const SqlParams& params) {
  auto db = engineDb();
  if (!db) {
    logf("error", "sql: %v (%s)", Error("database is not open"), firstLine(sql));
    return {};
  }
  auto r = db->query(sql, params);
  if (!r.ok()) {
    logf("error", "sql: %v (%s)", r.err, firstLine(sql));
    return {};
  }
  return std::move(r.value);
}

// As with qAll, an error gives an empty array and a log line.
json qJson(std::string_view sql, const SqlParams& params) {
  auto db = engineDb();
  if (!db) {
    logf("error", "sql: %v (%s)", Error("database is not open"), firstLine(sql));
    return json::array();
  }
  auto r = db->queryJson(sql, params);
  if (!r.ok()) {
    logf("error", "sql: %v (%s)", r.err, firstLine(sql));
    return json::array();
  }
  return std::move(r.value);
}

// Writes the rows as JSON text while stepping, without building a tree. An SQL error is logged and
// gives "[]", but a value that cannot be encoded is returned as an error.
Result<json> qJsonText(std::string_view sql, const SqlParams& params) {
  auto db = engineDb();
  if (!db) return preEncodedJson("[]");
  std::vector<std::pair<std::string, int>> keys;  // each column's encoded "name": once
  std::string out = "[";
  Error bad;
  Error err = db->eachRow(sql, params, [&](const RowCursor& r) {
    // eachRow cannot be stopped from inside, so after an encoding error the remaining rows pass by
    // without work.
    if (bad) return;
    if (keys.empty())
      for (const auto& [name, col] : r.objectOrder(0, r.size())) {
        std::string key;
        appendJsonString(key, name);
        keys.emplace_back(std::move(key += ':'), col);
      }
    // Anything after the opening bracket means an earlier row, so a comma comes first:
    // [{"id":1},{"id":2}].
    out += out.size() > 1 ? ",{" : "{";
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k) out += ',';
      out += keys[k].first;
      // Leaves a half-written object in `out`, which is why `bad` is returned below before `out`
      // is used.
      if ((bad = r.writeJson(keys[k].second, out))) return;
    }
    out += '}';
  });
  if (err) {
    logf("error", "sql: %v (%s)", err, firstLine(sql));
    return preEncodedJson("[]");
  }
  if (bad) return bad;
  out += ']';
  return preEncodedJson(out);
}

Result<std::vector<Row>> qRows(std::string_view sql, const SqlParams& params) {
  auto db = engineDb();
  if (!db) return Error("database is not open");
  return db->query(sql, params);
}

// Recognised by SQLite's message text. A second message with the same wa_id fails this way,
// through idx_messages_waid.
bool isUniqueViolation(const Error& err) { return err && err.message().find("UNIQUE constraint failed") != std::string::npos; }

void readTogether(const std::function<void()>& fn) {
  auto db = engineDb();
  // fn still runs without a database; the q helpers it calls then return their empty results.
  if (!db) return fn();
  if (auto err = db->snapshot(fn)) logf("error", "sql: %v (okuma)", err);
}

// Returns errors without logging them, so the caller has to look at the result; mustRun is the
// variant that logs.
Result<RunResult> qRun(std::string_view sql, const SqlParams& params) {
  auto db = engineDb();
  if (!db) return Error("database is not open");
  return db->run(sql, params);
}

RunResult mustRun(std::string_view sql, const SqlParams& params) {
  auto r = qRun(sql, params);
  if (!r.ok()) {
    logf("error", "sql: %v (%s)", r.err, firstLine(sql));
    // The default result does not show the failure, so this suits writes whose outcome the caller
    // does not check.
    return {};
  }
  return r.value;
}

// Wall-clock time, which can jump when the system clock is set.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Writes to the log table, if a database is open, and to stderr in any case. The table gets at
// most 2000 code points, stderr the whole text. A row written during an open transaction goes with
// its rollback, while the line on stderr remains.
void logLine(std::string_view level, const std::string& text) {
  if (auto db = engineDb()) {
    // Neither statement logs its own failure.
    auto ins = db->run("INSERT INTO log(level,text,ts) VALUES(?,?,?)", {level, cutRunes(text, 2000), nowMs()});
    // With a highest id of 3500, the rows below 500 are deleted, so the table stays near 3000
    // rows.
    if (ins.ok()) (void)db->run("DELETE FROM log WHERE id < (SELECT MAX(id) FROM log) - 3000");
  }
  std::string line = level == "error" ? "[hata] " + text + "\n" : format("[%s] %s\n", level, text);
  std::lock_guard lk(gStderrMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<json> runResult(const Result<RunResult>& r) {
  if (!r.ok()) return r.err;
  return r.value.toJson();
}

}  // namespace kvt
