// The WhatsApp bridge: the engine's side of the WhatsApp client. Until the client library is in
// place the bridge runs without a client: it reports "kapali", has no session and refuses to send.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "json.h"
#include "messenger.h"
#include "util/error.h"

namespace kvt {

class Db;

using EmitFn = std::function<void(std::string_view name, const json& payload)>;

struct WAMe {
  std::string jid, name;
};

struct WASnapshot {
  std::string status;
  std::optional<WAMe> me;
  std::string qr;
  std::string pairCode;
};

class WA final : public Messenger {
 public:
  explicit WA(EmitFn emit);

  EmitFn Emit;
  std::function<void(const InMsg&)> OnMessage;
  std::function<void(const HumanMsg&)> OnHuman;

  Error Init(const std::filesystem::path& dataDir);
  bool HasSession();
  Error Start(const std::string& phone);
  void Stop();
  Error Logout();
  WASnapshot Snapshot();

  void MarkRead(const std::string& jid, const std::vector<std::string>& ids) override;
  std::string MeJid() override;
  Result<std::string> SendImage(const std::string& jid, const std::string& image, const std::string& caption) override;
  Result<std::string> SendText(const std::string& jid, const std::string& text) override;
  std::string Status() override;
  void Typing(const std::string& jid, bool on) override;

  // Hands a message to the callbacks on a task of its own, as the client's events do; tests use
  // it to feed the agent without a WhatsApp connection.
  void deliverIncoming(InMsg m);
  void deliverHuman(HumanMsg m);

 private:
  void setStatus(const std::string& s);

  std::mutex mu_;
  std::string status_ = "kapali";
  std::optional<WAMe> me_;
  std::string qr_, pairCode_, phone_;
  bool stopping_ = false;
  std::shared_ptr<Db> store_;
  std::filesystem::path logPath_;
  std::deque<std::string> sentIds_;
  std::unordered_set<std::string> sentSet_;
};

json meToJson(const std::optional<WAMe>& me);

// "data:image/png;base64,…" of a 320×320 QR code (level M, quiet border); "" when none can be made.
std::string qrDataURL(const std::string& text);

}  // namespace kvt
