/*
 * Implements the system layer with Linux and POSIX calls for memory size, environment, standard
 * input, local time and folders. The functions stand alone and hold no data, but makeFilesPrivate
 * changes the umask of the whole process, so it affects only what is created after the call.
 */
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <vector>

#include "sysinfo.h"
#include "util/format.h"

namespace kvt {

namespace fs = std::filesystem;

int64_t ramGbFromBytes(uint64_t bytes) {
  return static_cast<int64_t>(static_cast<double>(bytes) / 1073741824.0 + 0.5);
}

int64_t totalRAMGb() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes, not bytes.
  return ramGbFromBytes(static_cast<uint64_t>(si.totalram) * si.mem_unit);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> userConfigDir() {
  // An empty or relative value is ignored and HOME is tried.
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = getEnv("HOME"); h && !h->empty()) return fs::path(*h) / ".config";
  return std::nullopt;
}

long readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(0, buf, n);
    if (r >= 0) return static_cast<long>(r);
    // A read interrupted by a signal is repeated.
    if (errno != EINTR) return -1;
  }
}

std::tm localTm(int64_t ms) {
  // Rounds down before 1970 too: -1 ms gives second -1, where plain division would give 0.
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

int64_t localMidnightMs(int64_t ms) {
  std::tm t = localTm(ms);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  // Lets mktime work out whether daylight saving time applies at midnight.
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

void makeFilesPrivate() { ::umask(077); }

Error makeDirs(const fs::path& dir) {
  std::vector<fs::path> created;
  std::error_code ec;
  fs::path p = dir;
  // Missing folders are noted before creation, so those that already exist keep their permissions.
  while (!p.empty() && !fs::exists(p, ec)) {
    created.push_back(p);
    // A root is its own parent, which would loop forever.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  fs::create_directories(dir, ec);
  if (ec) return Error(format("mkdir %s: %s", dir.string(), ec.message()));
  if (!fs::is_directory(dir, ec)) return Error(format("mkdir %s: not a directory", dir.string()));
  for (const auto& c : created) fs::permissions(c, fs::perms::owner_all, fs::perm_options::replace, ec);
  return {};
}

}  // namespace kvt
