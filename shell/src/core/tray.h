// The tray's texts in the interface language and the state behind them: the last WhatsApp
// status and the page's language. The desktop program's tray is one sink of these texts.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

inline constexpr const char* kProductName = "Vexa AI Assistant";

// The tray text of a key ("open", "quit" or a WhatsApp status code) in a language. Unknown
// languages give English; unknown keys the disconnected line.
std::string tray_text(std::string_view lang, std::string_view key);

// The product name, an em dash and the status text.
std::string tray_tooltip(const std::string& status_text);

// Where the texts go. Called from any thread; a sink carries the change to its own thread.
struct TraySink {
  virtual ~TraySink() = default;
  virtual void set_status_text(const std::string& text) = 0;
  // key: "open" or "quit".
  virtual void set_item_text(const std::string& key, const std::string& text) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
};

class TrayTexts {
 public:
  // Hands the tray its first texts; until then only the language and the status are kept.
  void attach(std::shared_ptr<TraySink> sink);
  // The payload of a "wa" event: its "status" text, else "kapali".
  void set_wa_status(const nlohmann::json& payload);
  // The page's language, taken as it is.
  void set_lang(const std::string& lang);

  std::string current_tray_text(std::string_view key);
  std::string lang();
  std::string wa_status();

 private:
  std::shared_ptr<TraySink> sink();

  // One lock per field; never two held at once.
  std::mutex lang_mu_;
  std::string lang_ = "en";
  std::mutex status_mu_;
  std::string wa_status_ = "kapali";
  std::mutex sink_mu_;
  std::shared_ptr<TraySink> sink_;
};

}  // namespace shell
