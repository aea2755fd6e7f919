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

// How much older than the connection a message may be and still be answered. An older one
// (backlog after an outage) is stored and shown to the owner, but the agent does not answer it.
inline constexpr int64_t kBacklogMs = 120'000;

// One customer message.
struct InMsg {
  std::string Jid, Phone, PushName, SavedName, WaID;
  std::string Kind;  // "text", "image", "audio", "other"
  std::string Text;
  std::string Media;  // downloaded bytes; empty when none
  std::string Mime;
  int64_t Ts = 0;
  // The message content from which the bridge fetches the media after the row is stored;
  // empty when nothing is to be fetched.
  std::string MediaRef;
  bool Backlog = false;  // older than the backlog limit: kept, not answered
};

// A message the owner typed on the phone.
struct HumanMsg {
  std::string Jid, WaID, Kind, Text;
  int64_t Ts = 0;
  bool Backlog = false;
};

}  // namespace kvt
