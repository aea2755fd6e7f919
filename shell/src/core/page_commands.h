// The page commands that are the shell's own small services: a yes/cancel question and opening
// a web address in the user's browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine_link.h"

namespace shell {

inline constexpr const char* kOnlyWebLinks = "yalnız web bağlantıları açılır";
inline constexpr const char* kConfirmYes = "Evet";
inline constexpr const char* kConfirmCancel = "Vazgeç";

// Opens an address with the system's default handler, as one argument.
struct UriLauncher {
  virtual ~UriLauncher() = default;
  // nullopt on success, else the error text.
  virtual std::optional<std::string> launch(const std::string& url) = 0;
};

// A warning box with two buttons. Blocks the calling thread (never the UI thread).
struct MessageBox {
  virtual ~MessageBox() = default;
  // true: the accept button; false: cancel or closed otherwise; nullopt with error: no answer.
  virtual std::optional<bool> ask(const std::string& title, const std::string& text,
                                  const std::string& accept, const std::string& cancel,
                                  std::string& error) = 0;
};

// Only "http://" and "https://" at the very start, in lower case.
bool is_web_url(std::string_view url);

// The commands with the page's argument object.
CallResult open_url(UriLauncher& launcher, const json& args);
// The buttons are in the page's language.
CallResult confirm_dialog(MessageBox& box, const json& args, std::string_view lang);

// The text member of an argument object, nullopt when missing or not text.
std::optional<std::string> text_argument(const json& args, const char* name);

}  // namespace shell
