/*
 * Turns SQL files with a version header into a table of upgrade steps and walks a database through
 * it. ParseUpgradeFile reads one header, and BuildUpgradeTable files the step under its starting
 * version. Upgrade then prepares the version table, reads where the store stands and runs the
 * steps from there. Each step commits together with its new version row, so an interrupted upgrade
 * resumes after the last finished step.
 */
#include "store/sql/schema.h"

#include <charconv>
#include <cstdlib>

#include "util/format.h"

namespace wa::store::sql {

namespace {

// Reads "v<digits>" at the front of s.
bool takeVersion(std::string_view& s, int& out) {
  if (s.empty() || s[0] != 'v') return false;
  const char* b = s.data() + 1;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  // from_chars accepts a minus sign, so "v-3" parses and is refused by the range test. A number
  // too large for int fails through ec.
  if (ec != std::errc() || p == b || out < 0) return false;
  // The count includes the 'v': "v12 -> v13" loses three characters and leaves " -> v13".
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
  // On a mismatch s stays untouched, which lets the caller test for an optional part and carry on.
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

kvt::Result<UpgradeStep> ParseUpgradeFile(std::string_view text) {
  size_t nl = text.find('\n');
  // Without a newline nl is npos, so the whole text is the header and the SQL is empty.
  std::string_view header = text.substr(0, nl);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  auto bad = [&] { return kvt::errorf("invalid upgrade header %q", header); };
  std::string_view s = header;
  if (!takePrefix(s, "-- ")) return bad();
  UpgradeStep step;
  int first = 0;
  if (!takeVersion(s, first)) return bad();
  // "-- v3 -> v5 (compatible with v4+): x" gives from 3, to 5, compat 4. The short form "-- v6: x"
  // gives from 5, to 6, compat 6.
  if (takePrefix(s, " -> ")) {
    step.from = first;
    if (!takeVersion(s, step.to)) return bad();
  } else {
    step.to = first;
    step.from = first - 1;
  }
  step.compat = step.to;
  if (takePrefix(s, " (compatible with ")) {
    if (!takeVersion(s, step.compat) || !takePrefix(s, "+)")) return bad();
  }
  if (!takePrefix(s, ": ")) return bad();
  step.message = std::string(s);
  step.sql = nl == std::string_view::npos ? "" : std::string(text.substr(nl + 1));
  // Refuses "v0" in the short form, where from would be -1, and a step such as v5 -> v5. Upgrade
  // relies on to > from to move forward.
  if (step.from < 0 || step.to <= step.from) return bad();
  return step;
}

kvt::Result<UpgradeTable> BuildUpgradeTable(const std::vector<SQLFile>& files) {
  UpgradeTable table;
  for (const auto& f : files) {
    auto step = ParseUpgradeFile(f.text);
    if (!step.ok()) return kvt::errorf("%s: %w", f.name, step.err);
    int slot = step.value.from;
    // With 17 as the latest version the slots run from 0 to 16, and v16 -> v17 is the last step
    // that fits. The parser has already ruled out negative slots.
    if (slot >= kLatestVersion || step.value.to > kLatestVersion)
      return kvt::errorf("%s: upgrade v%d->v%d is out of range", f.name, slot, step.value.to);
    if (table[slot]) return kvt::errorf("%s: a second upgrade from v%d", f.name, slot);
    table[slot] = std::move(step.value);
  }
  return table;
}

const UpgradeTable& StoreUpgrades() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const UpgradeTable table = [] {
    auto t = BuildUpgradeTable(EmbeddedSQLFiles());
    if (!t.ok()) std::abort();  // the compiled-in files are malformed: a build fault
    return t.value;
  }();
  return table;
}

kvt::Error Upgrade(const Ctx& ctx, DB& db, Dialect dialect, const UpgradeTable& table,
                   std::string_view versionTable) {
  // Some statements below paste this name into their text, since SQL can't bind a table name as a
  // parameter. It must therefore be a plain identifier.
  std::string vt(versionTable);
  if (dialect == Dialect::SQLite) {
    // SQLite sets this per connection, and without it the schema's foreign keys would silently not
    // be enforced.
    auto fk = db.QueryRow(ctx, "PRAGMA foreign_keys");
    if (!fk.ok()) return kvt::errorf("failed to check if foreign keys are enabled: %w", fk.err);
    if (!fk.value || fk.value->integer(0) == 0) return kvt::Error("foreign keys are not enabled");
  }

  // The version table with both columns.
  auto hasCompat =
      dialect == Dialect::SQLite
          ? db.QueryRow(ctx, "SELECT EXISTS(SELECT 1 FROM pragma_table_info($1) WHERE name=$2)",
                        {Text(vt), Text("compat")})
          : db.QueryRow(ctx,
                        "SELECT EXISTS(SELECT 1 FROM information_schema.columns WHERE "
                        "table_name=$1 AND column_name=$2)",
                        {Text(vt), Text("compat")});
  if (!hasCompat.ok())
    return kvt::errorf("failed to check if version table is up to date: %w", hasCompat.err);
  // Either the table exists without the column or there is no table at all; the next query tells
  // which.
  if (!hasCompat.value || hasCompat.value->integer(0) == 0) {
    auto exists =
        dialect == Dialect::SQLite
            ? db.QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                          "tbl_name=$1)",
                          {Text(vt)})
            : db.QueryRow(ctx,
                          "SELECT EXISTS(SELECT 1 FROM information_schema.tables WHERE "
                          "table_name=$1)",
                          {Text(vt)});
    if (!exists.ok()) return kvt::errorf("failed to check if version table exists: %w", exists.err);
    if (exists.value && exists.value->integer(0) != 0) {
      if (auto r = db.Exec(ctx, kvt::format("ALTER TABLE %s ADD COLUMN compat INTEGER", vt));
          !r.ok())
        return kvt::errorf("failed to add compat column to version table: %w", r.err);
    } else if (auto r = db.Exec(ctx, kvt::format("CREATE TABLE %s (version INTEGER, compat INTEGER)",
                                                 vt));
               !r.ok()) {
      return kvt::errorf("failed to create version table: %w", r.err);
    }
  }

  auto row = db.QueryRow(ctx, kvt::format("SELECT version, compat FROM %s LIMIT 1", vt));
  if (!row.ok()) return kvt::errorf("failed to get current database schema version: %w", row.err);
  // A version table without a row counts as version 0, so a new store starts at slot 0.
  int64_t version = row.value ? row.value->integer(0) : 0;
  int64_t compat = row.value ? row.value->integer(1) : 0;
  // A compat of 0 counts as not recorded, and the store is then compatible only down to its own
  // version.
  if (compat == 0) compat = version;
  const int64_t slots = static_cast<int64_t>(table.size());
  // With 17 slots, a store at v20 compatible down to v16 is accepted and the loop below does
  // nothing. One compatible only down to v18 is refused.
  if (compat > slots)
    return kvt::errorf("%w: currently on v%d (compatible down to v%d), latest known: v%d",
                       kvt::Error(ErrUnsupportedVersion), version, compat, slots);

  for (int64_t v = version; v < slots;) {
    const auto& step = table[static_cast<size_t>(v)];
    // No step starts here, so the search moves on to the next slot without writing a version.
    if (!step) {
      v++;
      continue;
    }
    kvt::Error err = db.Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
      if (auto e = db.ExecScript(tx, step->sql)) return e;
      // Delete and insert leave a single row, which the unordered LIMIT 1 read above depends on.
      if (auto r = db.Exec(tx, kvt::format("DELETE FROM %s", vt)); !r.ok()) return r.err;
      auto r = db.Exec(tx, kvt::format("INSERT INTO %s (version, compat) VALUES ($1, $2)", vt),
                       {Int(step->to), Int(step->compat)});
      return r.err;
    });
    if (err) return kvt::errorf("failed to run upgrade v%d->v%d: %w", v, step->to, err);
    // A step from v3 to v5 continues at slot 5; slot 4 is not visited.
    v = step->to;
  }
  return {};
}

}  // namespace wa::store::sql
