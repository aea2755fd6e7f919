// The bridge's narrow port onto one WhatsApp client (everything except connecting, pairing,
// disconnecting and logging out), its one implementation over the client library, and the
// file logger the bridge hands to the library.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "types/events.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::api {
class Client;
}

namespace kvt {

class WAClientPort {
 public:
  virtual ~WAClientPort() = default;
  virtual Error ChatPresence(const wa::JID& chat, bool composing) = 0;
  virtual std::string ContactName(const wa::JID& jid) = 0;
  // The plain bytes of the message's image (audio false) or voice note (audio true); given up
  // when ctx ends.
  virtual Result<std::string> Download(const Context& ctx, const wa::events::Message& evt, bool audio) = 0;
  virtual wa::JID LIDForPN(const wa::JID& pn) = 0;
  virtual Error MarkRead(const std::vector<std::string>& ids, const wa::JID& chat, const wa::JID& sender) = 0;
  virtual std::string NewID() = 0;
  virtual wa::JID PNForLID(const wa::JID& lid) = 0;
  virtual Error SendImage(const wa::JID& to, const std::string& data, const std::string& caption,
                          const std::string& id) = 0;
  virtual Error SendText(const wa::JID& to, const std::string& text, const std::string& id) = 0;
};

// Every operation on the library client, each network call within 60 s of the client's clock.
std::shared_ptr<WAClientPort> newRealClient(std::shared_ptr<wa::api::Client> c);

// Appends "YYYY-MM-DD hh:mm:ss [module LEVEL] text" lines to a file, one write per line, at
// or above a minimum level. Lines are lost when the file could not be opened. A line that would
// take the file past maxBytes first moves it to the file's name with ".1" (replacing the one
// there) and starts a new one; a longer line is cut to maxBytes.
class FileLogger final : public Logger {
 public:
  static constexpr size_t kMaxBytes = 4 << 20;
  // Opens (creating, mode 0600) the file for appending.
  static std::shared_ptr<FileLogger> open(const std::filesystem::path& file, std::string module, LogLevel min,
                                          size_t maxBytes = kMaxBytes);
  bool enabled(LogLevel level) const override;
  void write(LogLevel level, std::string_view text) override;
  LoggerPtr sub(std::string_view module) override;
  const std::string& module() const { return module_; }

 private:
  struct Fd;
  FileLogger(std::shared_ptr<Fd> fd, std::string module, LogLevel min)
      : fd_(std::move(fd)), module_(std::move(module)), min_(min) {}
  std::shared_ptr<Fd> fd_;
  std::string module_;
  LogLevel min_;
};

}  // namespace kvt
