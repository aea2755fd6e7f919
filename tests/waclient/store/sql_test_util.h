// Helpers of the SQL store tests: a temporary folder and a structural dump of a schema.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/sql/db.h"
#include "util/format.h"
#include "wa/temp_dir.h"

namespace wa::store::sql::testing {

// Supplies the base with a fixed name, so a fixture can hold the folder as a plain member without
// an initializer. StoreFixture declares it before the database, and members are destroyed in
// reverse order.
struct TempDir : ::wa::test::TempDir {
  TempDir() : ::wa::test::TempDir("wastore") {}
};

// A failed open is reported with its message but does not end the test, since gtest's ASSERT
// macros cannot be used in a function that returns a value.
inline std::shared_ptr<DB> openDB(const std::filesystem::path& file, OpenOptions opts = {}) {
  auto db = DB::Open(file, opts);
  EXPECT_TRUE(db.ok()) << db.err.message();
  return db.value;
}

// NULL is tested first so that it stays distinct from an empty string. Integers are printed in
// decimal and other values are returned as their bytes.
inline std::string col(const Row& r, size_t i) {
  if (r.isNull(i)) return "NULL";
  if (auto* n = std::get_if<int64_t>(&r.cols[i])) return std::to_string(*n);
  return r.bytes(i);
}

// Tables with their columns (sorted by name: type, not-null, default, primary-key position),
// foreign keys and indexes, so that a store upgraded step by step and a fresh one compare equal.
inline std::string dumpSchema(DB& db) {
  Ctx ctx;
  std::string out;
  auto tables = db.Query(ctx,
                         "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                         "'waclient_%' ORDER BY name");
  for (const auto& t : tables.value) {
    std::string name = t.bytes(0);
    out += "table " + name + "\n";
    auto cols = db.Query(ctx,
                         "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                         "pragma_table_info($1) ORDER BY name",
                         {Text(name)});
    // A TEXT column jid that is not null and first in the primary key gives "  jid TEXT NOT NULL
    // PK1".
    for (const auto& c : cols.value)
      out += kvt::format("  %s %s%s%s%s\n", col(c, 0), col(c, 1),
                         c.integer(2) ? " NOT NULL" : "",
                         c.isNull(3) ? std::string() : " DEFAULT " + col(c, 3),
                         c.integer(4) ? " PK" + col(c, 4) : std::string());
    auto fks = db.Query(ctx,
                        "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                        "pragma_foreign_key_list($1) ORDER BY id, seq",
                        {Text(name)});
    // Origin 'u' selects indexes made by UNIQUE constraints. SQLite names these itself, so the
    // dump lists their columns instead of the name.
    auto uniq = db.Query(ctx,
                         "SELECT name FROM pragma_index_list($1) WHERE origin='u' ORDER BY name",
                         {Text(name)});
    for (const auto& u : uniq.value) {
      auto ucols = db.Query(ctx, "SELECT name FROM pragma_index_info($1) ORDER BY seqno",
                            {Text(u.bytes(0))});
      std::string names;
      for (const auto& c : ucols.value) names += (names.empty() ? "" : ",") + c.bytes(0);
      out += "  unique " + names + "\n";
    }
    for (const auto& f : fks.value)
      out += kvt::format("  fk %s -> %s.%s update %s delete %s\n", col(f, 1), col(f, 0),
                         col(f, 2), col(f, 3), col(f, 4));
  }
  // Automatic indexes have no SQL text in sqlite_master, so this leaves the ones made by CREATE
  // INDEX. Their columns keep index order, because (a,b) and (b,a) are different indexes.
  auto idx = db.Query(ctx,
                      "SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS "
                      "NOT NULL ORDER BY name");
  for (const auto& i : idx.value) {
    auto cols = db.Query(ctx, "SELECT name FROM pragma_index_info($1) ORDER BY seqno",
                         {Text(i.bytes(0))});
    std::string names;
    for (const auto& c : cols.value) names += (names.empty() ? "" : ",") + c.bytes(0);
    out += kvt::format("index %s on %s(%s)\n", i.bytes(0), i.bytes(1), names);
  }
  return out;
}

// Gives "version,compat", or "none" both when the query fails, as it does without the table, and
// when the table has no row.
inline std::string versionRow(DB& db) {
  auto r = db.QueryRow(Ctx(), "SELECT version, compat FROM waclient_version");
  if (!r.ok() || !r.value) return "none";
  return col(*r.value, 0) + "," + col(*r.value, 1);
}

}  // namespace wa::store::sql::testing
