// The engine's small system layer: the few facts and calls that differ by operating system.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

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

// Creates the folder and its missing parents; folders it creates are private (0700).
Error makeDirs(const std::filesystem::path& dir);

// Reads what standard input has now, up to n bytes (blocking only while nothing is there);
// 0 at the end of input, negative on an error.
long readStdin(char* buf, size_t n);

// Local broken-down time of a Unix millisecond time (the process's time zone).
std::tm localTm(int64_t ms);
// Unix ms of local midnight of the day that holds ms.
int64_t localMidnightMs(int64_t ms);

// Reads an environment variable; none when unset.
std::optional<std::string> getEnv(const char* name);

}  // namespace kvt
