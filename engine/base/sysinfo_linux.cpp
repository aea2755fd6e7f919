/*
 * Wraps the Linux and POSIX calls the engine needs for memory, environment, time, files and
 * sockets, and turns their failures into an Error, an empty value or a fallback. writeFileViaTemp
 * hands its bytes to writeViaTemp, which has a callback fill a temporary file, then sets the mode,
 * syncs the file, renames it and syncs the folder, in that order. Both syncs pass through
 * noteSync, where an observer kept behind a mutex can see them. PrivateFile instead holds one
 * descriptor from create to close, and its destructor closes what is still open.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/sysinfo.h"
#include "util/format.h"

namespace kvt {

namespace fs = std::filesystem;

int64_t ramGbFromBytes(uint64_t bytes) {
  // The cast drops the fraction, so the added 0.5 makes it round: 15.6 GiB becomes 16.1 and
  // returns 16.
  return static_cast<int64_t>(static_cast<double>(bytes) / 1073741824.0 + 0.5);
}

int64_t totalRAMGb() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes; it is widened first so the product is computed in 64
  // bits.
  return ramGbFromBytes(static_cast<uint64_t>(si.totalram) * si.mem_unit);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> userConfigDir() {
  // A relative XDG_CONFIG_HOME is passed over like an empty one, and HOME decides.
  if (auto x = getEnv("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = getEnv("HOME"); h && !h->empty()) return fs::path(*h) / ".config";
  return std::nullopt;
}

long readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(0, buf, n);
    if (r >= 0) return static_cast<long>(r);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (errno != EINTR) return -1;
  }
}

std::tm localTm(int64_t ms) {
  // Division truncates toward zero, so times before 1970 are shifted to round down: -1 ms gives
  // -1000 / 1000 = -1, not second 0.
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm utcTm(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

int64_t localTmToMs(std::tm tm) {
  // With -1, mktime works out daylight saving itself. localMidnightMs needs this, since midnight
  // may lie on the other side of a clock change from the hour it started with.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

int64_t localMidnightMs(int64_t ms) {
  std::tm t = localTm(ms);
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  return localTmToMs(t);
}

long utcOffsetSeconds(int64_t ms) { return localTm(ms).tm_gmtoff; }

namespace {

// umask() reveals the old mask only by setting a new one, so the old one is put back at once.
mode_t currentUmask() {
  // Probing with 077 means a file made by another thread meanwhile can only be more private.
  mode_t m = ::umask(077);
  ::umask(m);
  return m;
}

std::mutex gSyncObserverMu;
std::function<void(std::string_view, const fs::path&)> gSyncObserver;

void noteSync(std::string_view what, const fs::path& p) {
  // The observer runs with the mutex held, so it must not itself sync or call observeSyncs, which
  // would lock the same mutex again.
  std::lock_guard lk(gSyncObserverMu);
  if (gSyncObserver) gSyncObserver(what, p);
}

Error syncPath(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error(format("open %s: %s", p.string(), std::strerror(errno)));
  int rc = ::fsync(fd);
  // close() may overwrite errno, so the reason fsync gave is kept first.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return Error(format("sync %s: %s", p.string(), std::strerror(saved)));
  return {};
}

}  // namespace

void observeSyncs(std::function<void(std::string_view, const fs::path&)> observer) {
  std::lock_guard lk(gSyncObserverMu);
  gSyncObserver = std::move(observer);
}

Error syncFile(const fs::path& path) {
  noteSync("file", path);
  return syncPath(path, O_RDONLY);
}

Error syncFolder(const fs::path& dir) {
  noteSync("folder", dir);
  // An empty path stands for the current folder, as with the parent of a bare file name;
  // O_DIRECTORY makes anything but a folder fail.
  return syncPath(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

std::optional<uint64_t> freeBytes(const fs::path& path) {
  std::error_code ec;
  auto sp = fs::space(path, ec);
  if (ec) return std::nullopt;
  return static_cast<uint64_t>(sp.available);
}

Error writeViaTemp(const fs::path& target, const std::function<Error(const fs::path&)>& write, unsigned mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file shares the target's folder because rename cannot cross file systems. For
  // a/b.txt the template is a/.b.txt.tmp-XXXXXX, whose X's mkstemp fills in place.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error(format("open %s: %s", target.string(), std::strerror(errno)));
  ::close(fd);
  fs::path tmp = tmpl;
  // The removal's own error is dropped, so the caller gets the one that stopped the write.
  auto fail = [&](Error e) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return e;
  };
  if (auto err = write(tmp)) return fail(err);
  // mkstemp creates files as 0600, so the usual mode of a new file must be worked out: a umask of
  // 022 gives 0644.
  mode_t m = mode ? static_cast<mode_t>(mode) : (0666 & ~currentUmask());
  if (::chmod(tmp.c_str(), m) != 0) return fail(Error(format("chmod %s: %s", tmp.string(), std::strerror(errno))));
  // The data must be on the disk before the name points at it, else a power cut can leave an
  // empty file where the older one was.
  if (auto err = syncFile(tmp)) return fail(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(Error(format("rename %s: %s", target.string(), std::strerror(errno))));
  return syncFolder(dir);
}

Error writeFileViaTemp(const fs::path& target, std::string_view data, unsigned mode) {
  return writeViaTemp(
      target,
      [&](const fs::path& tmp) -> Error {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        // Checked only after close, which flushes the buffer, so a failed open, write or flush
        // shows up here.
        if (!out) return Error(format("write %s: %s", tmp.string(), std::strerror(errno)));
        return {};
      },
      mode);
}

namespace {
Error sysError(const char* what, const fs::path& p) {
  return Error(format("%s %s: %s", what, p.string(), std::strerror(errno)));
}
}  // namespace

Result<fs::path> makeTempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return sysError("mkdir", tmpl);
  return fs::path(tmpl);
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> readRegularFile(const fs::path& path, uint64_t maxBytes) {
  auto fail = [&](const std::string& why) { return Error(format("%s okunamadı: %s", path.string(), why)); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  // Closes the descriptor on each return below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The open descriptor is examined, not the path, so the checks and the reads concern the same
  // file even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("bir dosya değil");
  auto tooBig = [&] { return fail(format("dosya %d MB'tan büyük", int64_t(maxBytes >> 20))); };
  if (uint64_t(st.st_size) > maxBytes) return tooBig();
  std::string out(size_t(st.st_size), '\0');
  size_t have = 0;
  for (;;) {
    // The size from fstat is only a first guess, so a full buffer grows until read reports the
    // end. It stops at maxBytes + 1, where the extra byte exposes a file that is too long: with a
    // limit of 10, a 10-byte file gets a buffer of 11 and the next read returns 0, while an 11th
    // byte ends in tooBig.
    if (have == out.size()) {
      if (have > maxBytes) return tooBig();
      out.resize(std::min<uint64_t>(uint64_t(have) + 65536, maxBytes + 1));
      if (have == out.size()) return tooBig();
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    have += size_t(n);
  }
  if (have > maxBytes) return tooBig();
  out.resize(have);
  return out;
}

Error PrivateFile::create(const fs::path& path) {
  // Opening again would lose the descriptor still held, so close must come first.
  if (fd_ >= 0) return Error("file already open");
  path_ = path;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return sysError("open", path);
  return {};
}

Error PrivateFile::write(const char* p, size_t n) {
  // write() may take fewer bytes than asked, so the loop moves on by what was taken.
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path_);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Error PrivateFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close failed, since Linux has released the number by then and the destructor
  // must not close it again.
  fd_ = -1;
  if (rc != 0) return sysError("close", path_);
  return {};
}

fs::path programDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

void reuseAddress(intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void makeFilesPrivate() { ::umask(077); }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

Error makeDirs(const fs::path& dir) {
  std::vector<fs::path> created;
  std::error_code ec;
  fs::path p = dir;
  // Notes the missing folders before they are created, so only these are made private below and
  // existing parents keep their mode. If only a exists, a/b/c collects a/b/c and a/b.
  while (!p.empty() && !fs::exists(p, ec)) {
    created.push_back(p);
    // The root is its own parent, so without this the climb could go on forever.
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
