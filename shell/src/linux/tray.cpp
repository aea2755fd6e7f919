/*
 * Puts an indicator with a small menu into the desktop tray and lets other threads change its
 * texts. build() writes the icon file, creates the widgets and connects the two callbacks; the
 * setters wrap a new text in a TextChange, which post() hands to the default main context, where
 * the label or title is changed. The callbacks are kept in Widgets because the signal handlers
 * hold pointers to them.
 */
#include "tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>

#include "core/process.h"
#include "desktop.h"

namespace shell {

struct AppIndicatorTray::Widgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* open = nullptr;
  GtkWidget* quit = nullptr;
  std::function<void()> on_open, on_quit;
};

namespace {

// Text changes come from any thread; the widgets live on the main loop.
struct TextChange {
  AppIndicatorTray::Widgets* w;
  // A pointer to member, so one struct serves the three menu items; it is resolved against w on
  // the main loop.
  GtkWidget* AppIndicatorTray::Widgets::*item;  // null: the title
  std::string text;
};

// Runs the change at once when the calling thread owns the default main context, otherwise queues
// it there. The heap copy belongs to the invocation, and the destroy callback deletes it after the
// run.
void post(TextChange change) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<TextChange*>(data);
        if (c->item) {
          gtk_menu_item_set_label(GTK_MENU_ITEM(c->w->*(c->item)), c->text.c_str());
        } else {
          app_indicator_set_title(c->w->indicator, c->text.c_str());
        }
        return G_SOURCE_REMOVE;
      },
      new TextChange(std::move(change)), [](gpointer data) { delete static_cast<TextChange*>(data); });
}

void on_item(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// Both alternatives are strings, so the index alone tells them apart: 0 is the icon folder, 1 the
// error text. An existing folder counts as success.
std::variant<std::string, std::string> write_icon() {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/riviziv_dizozo";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::variant<std::string, std::string>(std::in_place_index<1>, system_error_text(errno));
  const std::string path = dir + "/vexa-tray.png";
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(kTrayIconPng), kTrayIconPngSize, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return std::variant<std::string, std::string>(std::in_place_index<1>, text);
  }
  // The folder and not the file, because the indicator looks up the name "vexa-tray" inside it.
  return std::variant<std::string, std::string>(std::in_place_index<0>, dir);
}

}  // namespace

std::variant<std::shared_ptr<AppIndicatorTray>, std::string> AppIndicatorTray::build(std::function<void()> on_open,
                                                                                     std::function<void()> on_quit) {
  auto icon_dir = write_icon();
  if (icon_dir.index() == 1) return "simge yazılamadı: " + std::get<1>(icon_dir);

  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<AppIndicatorTray> tray(new AppIndicatorTray());
  tray->w_ = std::make_unique<Widgets>();
  Widgets& w = *tray->w_;
  w.on_open = std::move(on_open);
  w.on_quit = std::move(on_quit);
  w.menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the tray an owner, which the destructor
  // undoes.
  g_object_ref_sink(w.menu);
  w.status = gtk_menu_item_new_with_label("");
  gtk_widget_set_sensitive(w.status, FALSE);
  w.open = gtk_menu_item_new_with_label("");
  w.quit = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), w.status);
  gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), w.open);
  gtk_menu_shell_append(GTK_MENU_SHELL(w.menu), w.quit);
  // The handler gets the address of the function itself, which stays put because Widgets is on the
  // heap and is not moved.
  g_signal_connect(w.open, "activate", G_CALLBACK(on_item), &w.on_open);
  g_signal_connect(w.quit, "activate", G_CALLBACK(on_item), &w.on_quit);
  gtk_widget_show_all(w.menu);

  w.indicator = app_indicator_new_with_path(kAppId, "vexa-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                            std::get<0>(icon_dir).c_str());
  // Returning here destroys the half-built tray, and the destructor releases the menu.
  if (!w.indicator) return std::string("tepsi simgesi oluşturulamadı");
  app_indicator_set_icon_full(w.indicator, "vexa-tray", kProductName);
  app_indicator_set_menu(w.indicator, GTK_MENU(w.menu));
  app_indicator_set_secondary_activate_target(w.indicator, w.open);
  // A new indicator is passive, so it stays hidden until this call.
  app_indicator_set_status(w.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

AppIndicatorTray::~AppIndicatorTray() {
  if (!w_) return;
  if (w_->indicator) g_object_unref(w_->indicator);
  if (w_->menu) g_object_unref(w_->menu);
}

void AppIndicatorTray::set_status_text(const std::string& text) { post({w_.get(), &Widgets::status, text}); }

// Keys other than "open" and "quit" are ignored.
void AppIndicatorTray::set_item_text(const std::string& key, const std::string& text) {
  if (key == "open") post({w_.get(), &Widgets::open, text});
  if (key == "quit") post({w_.get(), &Widgets::quit, text});
}

void AppIndicatorTray::set_tooltip(const std::string& text) { post({w_.get(), nullptr, text}); }

}  // namespace shell
