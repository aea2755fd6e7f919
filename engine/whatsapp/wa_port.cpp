/*
 * Passes the bridge's calls on to the WhatsApp client and writes log lines to a size-capped file.
 * Sends, receipts, typing notices and downloads run under a time limit on the client's own clock,
 * while contact names and the mapping between phone numbers and LIDs are read from the device
 * store. A log line is built by the logger and then appended under a mutex that the logger shares
 * with its sub-loggers, so one size count and one rotation serve them together.
 */
#include "whatsapp/wa_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include "api/bridge.h"
#include "api/client.h"
#include "shop/media.h"
#include "shop/mime_sniff.h"
#include "store/device.h"
#include "store/interfaces.h"

namespace kvt {

namespace {

constexpr Millis kCallLimit{60'000};

class RealClient final : public WAClientPort {
 public:
  explicit RealClient(std::shared_ptr<wa::api::Client> c) : c_(std::move(c)), media_(wa::api::mediaFor(*c_)) {}

  Error ChatPresence(const wa::JID& chat, bool composing) override {
    auto [ctx, cancel] = limit();
    auto err = wa::api::chatPresence(ctx, *c_, chat, composing);
    cancel();
    return err;
  }

  // The full name wins over the first name. A missing store, a failed lookup and an unknown
  // contact all give an empty string, so the caller can't tell them apart.
  std::string ContactName(const wa::JID& jid) override {
    auto dev = c_->core().store();
    auto contacts = dev ? dev->Contacts() : nullptr;
    if (!contacts) return "";
    auto got = contacts->GetContact(wa::store::Ctx(), jid);
    if (got.err || !got.value.Found) return "";
    return !got.value.FullName.empty() ? got.value.FullName : got.value.FirstName;
  }

  // Unlike the other calls, the limit is set within the caller's context, so a download also ends
  // when the task that asked for it does.
  Result<std::string> Download(const Context& within, const wa::events::Message& evt, bool audio) override {
    auto [ctx, cancel] = within.withTimeout(c_->core().clock(), kCallLimit);
    auto got = wa::api::downloadPart(ctx, *media_, evt, audio ? wa::api::MediaPart::Audio : wa::api::MediaPart::Image);
    cancel();
    return got;
  }

  // An empty JID means no mapping could be read, whether the store is absent or the lookup failed;
  // PNForLID follows the same rule.
  wa::JID LIDForPN(const wa::JID& pn) override {
    auto dev = c_->core().store();
    auto lids = dev ? dev->LIDs() : nullptr;
    if (!lids) return {};
    auto got = lids->GetLIDForPN(wa::store::Ctx(), pn);
    return got.err ? wa::JID() : got.value;
  }

  wa::JID PNForLID(const wa::JID& lid) override {
    auto dev = c_->core().store();
    auto lids = dev ? dev->LIDs() : nullptr;
    if (!lids) return {};
    auto got = lids->GetPNForLID(wa::store::Ctx(), lid);
    return got.err ? wa::JID() : got.value;
  }

  Error MarkRead(const std::vector<std::string>& ids, const wa::JID& chat, const wa::JID& sender) override {
    auto [ctx, cancel] = limit();
    auto err = wa::api::markRead(ctx, *c_, ids, chat, sender);
    cancel();
    return err;
  }

  std::string NewID() override { return wa::api::newMessageID(*c_); }

  Error SendText(const wa::JID& to, const std::string& text, const std::string& id) override {
    auto [ctx, cancel] = limit();
    auto err = wa::api::sendText(ctx, *c_, to, text, id);
    cancel();
    return err;
  }

  Error SendImage(const wa::JID& to, const std::string& data, const std::string& caption,
                  const std::string& id) override {
    // One limit for the upload and the send together.
    auto [ctx, cancel] = limit();
    auto up = wa::api::uploadImage(ctx, *media_, data);
    if (up.err) {
      cancel();
      return errorf("görsel yüklenemedi: %w", up.err);
    }
    wa::api::ImageFields f;
    f.caption = caption;
    f.mimetype = sniffMime(data);
    // An image that can't be decoded is still sent, only without its size and thumbnail.
    if (auto img = decodeImage(data)) {
      f.width = uint32_t(img->w);
      f.height = uint32_t(img->h);
      f.jpegThumbnail = shrinkForModel(data, 72).data;
    }
    auto err = wa::api::sendImage(ctx, *c_, to, up.value, f, id);
    cancel();
    return err;
  }

 private:
  // Starts from a fresh context, so no caller's cancellation reaches these calls. Each user calls
  // the returned cancel once its work is over, on the error path too.
  std::pair<Context, CancelFunc> limit() { return Context().withTimeout(c_->core().clock(), kCallLimit); }

  // Must stay declared before media_, whose initializer dereferences it.
  std::shared_ptr<wa::api::Client> c_;
  std::shared_ptr<wa::media::MediaClient> media_;
};

}  // namespace

std::shared_ptr<WAClientPort> newRealClient(std::shared_ptr<wa::api::Client> c) {
  return std::make_shared<RealClient>(std::move(c));
}

// The file shared by a logger and its sub-loggers.
struct FileLogger::Fd {
  std::filesystem::path path;
  size_t maxBytes = FileLogger::kMaxBytes;
  std::mutex mu;  // one line at a time, and a rotation between two
  // Atomic because enabled() reads it without the mutex; -1 means there is no file to write to.
  std::atomic<int> fd{-1};
  size_t size = 0;  // of the current file, under mu
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void append(std::string& line);
  void rotate();
};

void FileLogger::Fd::append(std::string& line) {
  // With a cap of 100, a line of 150 bytes becomes 99 bytes and a newline. The cap is at least 1,
  // so the subtraction can't wrap.
  if (line.size() > maxBytes) {
    line.resize(maxBytes - 1);
    line += '\n';
  }
  std::lock_guard lk(mu);
  if (fd < 0) return;
  // With a cap of 100 and 80 bytes written, a line of 20 still fits and one of 21 rotates first.
  if (size + line.size() > maxBytes) rotate();
  // The rotation may have lost the file; the line is then dropped.
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n > 0) size += size_t(n);
}

// Runs with mu held. One older file is kept, and the rename replaces the previous one.
void FileLogger::Fd::rotate() {
  auto older = path;
  older += ".1";
  if (::rename(path.c_str(), older.c_str()) != 0) {
    // Without the older file the lines so far go, so that the cap still holds.
    if (::ftruncate(fd, 0) == 0) {
      size = 0;
    } else {
      ::close(fd);
      fd = -1;
    }
    return;
  }
  int next = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (next >= 0) ::fchmod(next, 0600);
  ::close(fd);
  // If the new file could not be opened this stores -1, and logging stays off for every logger
  // sharing it.
  fd = next;
  size = 0;
}

// Never returns null: when the file can't be opened, the logger exists but stays disabled.
std::shared_ptr<FileLogger> FileLogger::open(const std::filesystem::path& file, std::string module, LogLevel min,
                                             size_t maxBytes) {
  auto fd = std::make_shared<Fd>();
  fd->path = file;
  fd->maxBytes = std::max<size_t>(maxBytes, 1);
  int f = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (f >= 0) {
    // A log left by an older run with wider permissions is narrowed: it holds the client's lines.
    ::fchmod(f, 0600);
    struct stat st{};
    // Bytes from earlier runs count towards the cap, so an already full file rotates at the first
    // line.
    if (::fstat(f, &st) == 0) fd->size = size_t(st.st_size);
  }
  fd->fd = f;
  return std::shared_ptr<FileLogger>(new FileLogger(std::move(fd), std::move(module), min));
}

bool FileLogger::enabled(LogLevel level) const { return fd_ && fd_->fd >= 0 && int(level) >= int(min_); }

void FileLogger::write(LogLevel level, std::string_view text) {
  if (!enabled(level)) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(text.size() + module_.size() + 40);
  line += stamp;
  line += " [";
  line += module_;
  line += ' ';
  line += levelName(level);
  line += "] ";
  line += text;
  line += '\n';
  fd_->append(line);
}

// The sub-logger keeps the same file and minimum level; "a" with the module "b" logs as "a/b".
LoggerPtr FileLogger::sub(std::string_view module) {
  return std::shared_ptr<FileLogger>(new FileLogger(fd_, module_ + "/" + std::string(module), min_));
}

}  // namespace kvt
