// The Linux desktop services behind the core's interfaces: the browser opener, the question box,
// the XDG autostart entry and the logind idle inhibitor.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

#include "core/page_commands.h"
#include "core/system_settings.h"

namespace shell {

inline constexpr const char* kAppId = "tr.riviziv.dizozotemsilcisi";

// g_app_info_launch_default_for_uri with the address as one argument; on the UI thread.
class GioUriLauncher : public UriLauncher {
 public:
  std::optional<std::string> launch(const std::string& url) override;
};

// A GtkMessageDialog run on the GTK main loop; the asking thread waits for the answer. The box
// belongs to the window that `parent` names (asked on the main loop) while that window is shown,
// so that the desktop keeps it above that window.
class GtkMessageBox : public MessageBox {
 public:
  explicit GtkMessageBox(std::function<GtkWindow*()> parent = {}) : parent_(std::move(parent)) {}
  std::optional<bool> ask(const std::string& title, const std::string& text, const std::string& accept,
                          const std::string& cancel, std::string& error) override;

 private:
  std::function<GtkWindow*()> parent_;
};

// "$XDG_CONFIG_HOME/autostart/<id>.desktop" (else ~/.config), starting the program at its path
// with "--hidden".
class XdgAutostart : public AutostartBackend {
 public:
  explicit XdgAutostart(std::string program_path) : program_(std::move(program_path)) {}
  std::optional<std::string> set_enabled(bool on) override;
  // The entry's file; empty when no configuration folder is known.
  static std::string entry_path();
  // The entry's text for a program path; nullopt when the path cannot be written in one.
  static std::optional<std::string> entry_text(const std::string& program_path);

 private:
  std::string program_;
};

// Inhibit("idle", ..., "block") of logind on the system bus; the request is the returned
// descriptor, held open.
class LogindInhibitor : public PowerBackend {
 public:
  std::variant<std::unique_ptr<KeepAwakeRequest>, std::string> keep_awake(const std::string& why) override;
};

}  // namespace shell
