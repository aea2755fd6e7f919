/*
 * Checks the arguments of page commands before a launcher or message box is used, and turns each
 * outcome into a CallResult.
 */
#include "page_commands.h"

#include "translate.h"
#include "tray.h"

namespace shell {

std::optional<std::string> text_argument(const json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_web_url(std::string_view url) {
  return url.substr(0, 7) == "http://" || url.substr(0, 8) == "https://";
}

CallResult open_url(UriLauncher& launcher, const json& args) {
  auto url = text_argument(args, "url");
  if (!url) return CallResult::failure("open_url: url (metin) gerekli");
  if (!is_web_url(*url)) return CallResult::failure(kOnlyWebLinks);
  if (auto err = launcher.launch(*url)) return CallResult::failure(*err);
  return CallResult::value(nullptr);
}

CallResult confirm_dialog(MessageBox& box, const json& args, std::string_view lang) {
  auto message = text_argument(args, "message");
  if (!message) return CallResult::failure("confirm_dialog: message (metin) gerekli");
  std::string error;
  auto answer = box.ask(kProductName, *message, shell_text(lang, kConfirmYes),
                        shell_text(lang, kConfirmCancel), error);
  // This tests whether there is an answer, not what it is: an answer of false is still a
  // successful call with the value false.
  if (!answer) return CallResult::failure(error.empty() ? std::string(kUnknownError) : error);
  return CallResult::value(*answer);
}

}  // namespace shell
