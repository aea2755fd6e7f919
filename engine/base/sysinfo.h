// The engine's small system layer: the few facts and calls that differ by operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kvt {

// Total physical memory in whole GiB, rounded to the nearest; 0 when the query fails.
int64_t totalRAMGb();
// Rounding rule shared by every platform: bytes / 2^30 + 0.5, truncated.
int64_t ramGbFromBytes(uint64_t bytes);

// The user's configuration folder (XDG_CONFIG_HOME, else ~/.config); none when unknown.
std::optional<std::filesystem::path> userConfigDir();

// New files and folders of this process are private to the user (umask 077).
void makeFilesPrivate();

// A write to a closed pipe or socket fails with an error instead of ending the process.
void ignoreBrokenPipes();

// Creates the folder and its missing parents; folders it creates are private (0700).
Error makeDirs(const std::filesystem::path& dir);

// Reads what standard input has now, up to n bytes (blocking only while nothing is there);
// 0 at the end of input, negative on an error.
long readStdin(char* buf, size_t n);

// Local broken-down time of a Unix millisecond time (the process's time zone).
std::tm localTm(int64_t ms);
// The same in UTC.
std::tm utcTm(int64_t ms);
// Unix ms of a local broken-down time; out-of-range fields are normalised and daylight saving
// is looked up.
int64_t localTmToMs(std::tm tm);
// Unix ms of local midnight of the day that holds ms.
int64_t localMidnightMs(int64_t ms);
// The local time zone's offset from UTC at ms, in seconds east.
long utcOffsetSeconds(int64_t ms);

// Writes a file through a temporary one beside the target and a rename, so a failure never
// leaves a partial file nor touches an older file at the target. The file gets `mode`, or when
// 0 what a new file gets under the process's umask. The file is synced before the rename and
// its folder after it, so a file reported written survives a power cut.
Error writeViaTemp(const std::filesystem::path& target,
                   const std::function<Error(const std::filesystem::path&)>& write, unsigned mode = 0);
// writeViaTemp with the bytes given.
Error writeFileViaTemp(const std::filesystem::path& target, std::string_view data, unsigned mode = 0);

// Flushes a file's (or a folder's entries') data to the disk.
Error syncFile(const std::filesystem::path& path);
Error syncFolder(const std::filesystem::path& dir);
// Sees every sync of the calls above, before it is made ("file" or "folder");
// for tests, cleared with nullptr.
void observeSyncs(std::function<void(std::string_view what, const std::filesystem::path&)> observer);

// Free bytes for this process on the file system that holds path; none when unknown.
std::optional<uint64_t> freeBytes(const std::filesystem::path& path);

// A new private folder (0700) in the system's temporary folder, named prefix + random part.
Result<std::filesystem::path> makeTempDir(const std::string& prefix);

// Reads a regular file whole. Anything else (a folder, a device, a FIFO) is refused before any
// byte is read and without blocking, and so is a file above maxBytes (also one that grows past
// it while being read). Errors name the path: "<path> okunamadı: <reason>".
Result<std::string> readRegularFile(const std::filesystem::path& path, uint64_t maxBytes);

// A file written in pieces, created private (0600) and never through a link at its path.
class PrivateFile {
 public:
  PrivateFile() = default;
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  Error create(const std::filesystem::path& path);  // truncates an existing plain file
  Error write(const char* p, size_t n);
  Error close();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The folder of the running program; empty when unknown.
std::filesystem::path programDir();

// Lets a listening socket be bound again at once after a restart, without sharing the port
// with another process.
void reuseAddress(intptr_t socket);

// Reads an environment variable; none when unset.
std::optional<std::string> getEnv(const char* name);

}  // namespace kvt
