/*
 * Answers a media request in steps: the path is reduced to one base name, that name is opened
 * relative to the media folder, and the open descriptor is checked before anything is served.
 * open_media hands the descriptor to its caller, while serve_media builds on it and reads the
 * content into memory. Every failure gives the same default 404 result, so a caller cannot tell a
 * bad name from a missing file.
 */
#include "media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "text.h"

namespace shell {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is.
std::string lenient_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes "A", while the ends of "100%" and "a%4"
    // are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Sole owner of a descriptor, closed on every return path unless release gives it up. Copying is
// off because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool read_all(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> media_file_name(std::string_view uri_path) {
  std::string_view p = uri_path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  // Dropped before the split so that "/m/" names nothing; otherwise "m" would be taken as the file
  // name.
  if (p.substr(0, 2) == "m/") p.remove_prefix(2);
  // Decoding comes before the split, so an escaped slash separates too: "/m/a%2Fb.png" becomes
  // "a/b.png" and yields "b.png". Empty and "." parts never replace the last name, so "a/" yields
  // "a", but a final ".." does and is refused below.
  const std::string text = to_text_lossy(lenient_percent_decode(p));

  std::string last;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") last = std::move(part);
    start = end + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const bool control = std::any_of(last.begin(), last.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII letters are negative and would count as below
    // 0x20 without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (control) return std::nullopt;
  return last;
}

std::string media_content_type(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".png" gets the general type, "a.b.PNG" gets image/png.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "ogg" || ext == "opus") return "audio/ogg";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "wav") return "audio/wav";
  return "application/octet-stream";
}

MediaFile open_media(std::string_view uri_path, const std::optional<std::string>& media_dir) {
  MediaFile none;
  auto name = media_file_name(uri_path.empty() ? "/" : uri_path);
  if (!name || !media_dir || media_dir->empty()) return none;
  Fd dir(::open(media_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return none;
  // No link is followed, and a pipe or device cannot hold the request up.
  int fd = ::openat(dir.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return none;
  Fd file(fd);
  struct stat st {};
  // The check is on the open descriptor, not the path, so it holds for the very file that is
  // served. A folder can be opened read-only as well and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return none;
  // Reads of the regular file from here on may block as file reads do.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return none;
  MediaFile ok;
  ok.status = 200;
  ok.content_type = media_content_type(*name);
  ok.size = static_cast<long long>(st.st_size);
  // Without release, file would close the descriptor on return and the caller would get a dead
  // number.
  ok.fd = file.release();
  return ok;
}

MediaResponse serve_media(std::string_view uri_path, const std::optional<std::string>& media_dir) {
  MediaResponse none;
  MediaFile f = open_media(uri_path, media_dir);
  if (f.status != 200) return none;
  Fd file(f.fd);
  MediaResponse ok;
  // Reads to the end of the file rather than to f.size; after a read error the partial body is
  // dropped.
  if (!read_all(file.get(), ok.body)) return none;
  ok.status = 200;
  ok.content_type = f.content_type;
  return ok;
}

}  // namespace shell
