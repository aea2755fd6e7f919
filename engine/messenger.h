// What the sales agent needs of WhatsApp, and the two records in which the bridge hands over
// incoming messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace kvt {

class Messenger {
 public:
  virtual ~Messenger() = default;
  virtual void MarkRead(const std::string& jid, const std::vector<std::string>& ids) = 0;
  virtual std::string MeJid() = 0;
  virtual Result<std::string> SendImage(const std::string& jid, const std::string& image, const std::string& caption) = 0;
  virtual Result<std::string> SendText(const std::string& jid, const std::string& text) = 0;
  virtual std::string Status() = 0;
  virtual void Typing(const std::string& jid, bool on) = 0;
};

// One customer message.
struct InMsg {
  std::string Jid, Phone, PushName, SavedName, WaID;
  std::string Kind;  // "text", "image", "audio", "other"
  std::string Text;
  std::string Media;  // downloaded bytes; empty when none
  std::string Mime;
  int64_t Ts = 0;
};

// A message the owner typed on the phone.
struct HumanMsg {
  std::string Jid, WaID, Kind, Text;
  int64_t Ts = 0;
};

}  // namespace kvt
