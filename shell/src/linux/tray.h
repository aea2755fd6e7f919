// The tray icon: an Ayatana AppIndicator with the status line, "open" and "quit". The indicator
// has no left click and no tooltip, so the tooltip text is its title and the middle click
// (its secondary activation) opens the window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/tray.h"

namespace shell {

class AppIndicatorTray : public TraySink {
 public:
  // On the GTK main thread. The icon file goes to the user's runtime folder.
  static std::variant<std::shared_ptr<AppIndicatorTray>, std::string> build(std::function<void()> on_open,
                                                                           std::function<void()> on_quit);
  ~AppIndicatorTray() override;

  void set_status_text(const std::string& text) override;
  void set_item_text(const std::string& key, const std::string& text) override;
  void set_tooltip(const std::string& text) override;

  struct Widgets;

 private:
  AppIndicatorTray() = default;
  std::unique_ptr<Widgets> w_;
};

// The embedded icon: a 32 x 32 PNG.
extern const unsigned char kTrayIconPng[];
extern const unsigned kTrayIconPngSize;

}  // namespace shell
