// Backup and restore of the whole shop: one ZIP archive with a copy of the database, the media
// files and, sealed with a password, the AI API keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/db.h"
#include "base/json.h"
#include "util/error.h"

namespace kvt {

struct App;
class SecretStore;

inline constexpr const char* kBackupFormat = "riviziv-wa-yedek-1";
// The shortest password that may seal or open keys (the interface asks for the same).
inline constexpr size_t kMinBackupPassword = 6;

struct BackupManifest {
  std::string format, created, version;
  bool keys = false;
  int64_t media = 0;
};
ordered_json manifestJson(const BackupManifest& m);
// Reads the text of an archive's "yedek.json": whether it holds sealed keys, or the error that
// the archive is not one of ours.
Result<bool> readManifest(std::string_view text);

struct EncKeys {
  std::string salt, nonce, data;  // raw bytes
};
json encKeysJson(const EncKeys& k);
// A sealed-keys document; false when it does not decode (also a nonce that is not 12 bytes).
bool decodeEncKeys(const json& j, EncKeys& out);

struct BackupResult {
  int64_t tables = 0, media = 0, keys = 0;
  std::string safety;
};
json backupResultJson(const BackupResult& r);

Result<EncKeys> sealKeys(const std::string& plain, const std::string& password);
// Any failure to open gives "yedek parolası yanlış".
Result<std::string> openKeys(const EncKeys& k, const std::string& password);

using QueryFn = std::function<Result<std::vector<Row>>(std::string_view, const SqlParams&)>;
// The table's column names in order; empty when the query fails.
std::vector<std::string> tableCols(const QueryFn& q, const std::string& schema, const std::string& table);

Result<BackupManifest> exportBackup(App& app, const std::filesystem::path& target, const std::string& password);
// What a restore accepts from an archive before it changes anything.
struct RestoreLimits {
  uint64_t totalBytes = 32ULL << 30;  // all entries inflated
  int64_t entries = 200000;
  uint64_t spareBytes = 256ULL << 20;  // left free on the data folder's disk
  // Free bytes of the data folder's disk; empty: the file system's own figure.
  std::function<uint64_t(const std::filesystem::path&)> freeSpace;
};

// Any password opens (a short one too: the minimum is for making a backup).
Result<BackupResult> importBackup(App& app, const std::filesystem::path& archive, const std::string& password);
Result<BackupResult> importBackup(App& app, const std::filesystem::path& archive, const std::string& password,
                                  const RestoreLimits& limits);

}  // namespace kvt
