// The device store's schema: the upgrade table built from the embedded .sql files (each with a
// header line naming its versions) and the versioned upgrade that brings any older store to
// the latest version.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sql/db.h"
#include "util/error.h"

namespace wa::store::sql {

struct SQLFile {
  std::string_view name;
  std::string_view text;
};
// The files of store/sql/upgrades, compiled in, sorted by name.
const std::vector<SQLFile>& EmbeddedSQLFiles();

inline constexpr int kLatestVersion = 17;
inline constexpr std::string_view VersionTable = "waclient_version";

struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string message;
  std::string sql;
};
// Slot v holds the step that starts from version v.
using UpgradeTable = std::array<std::optional<UpgradeStep>, kLatestVersion>;

// "-- [vA -> ]vB[ (compatible with vC+)]: message" and the SQL below it.
kvt::Result<UpgradeStep> ParseUpgradeFile(std::string_view text);
// Refuses two files for one slot and slots out of range.
kvt::Result<UpgradeTable> BuildUpgradeTable(const std::vector<SQLFile>& files);
// The table of the embedded files; aborts when they are malformed (a build fault).
const UpgradeTable& StoreUpgrades();

inline const kvt::Sentinel ErrUnsupportedVersion{"unsupported database schema version"};

// Brings the store up to date, one committed transaction per step. SQLite stores must have
// foreign keys on.
kvt::Error Upgrade(const Ctx& ctx, DB& db, Dialect dialect, const UpgradeTable& table,
                   std::string_view versionTable = VersionTable);

}  // namespace wa::store::sql
