/*
 * Carries out desktop requests through GIO, GTK, the file system and logind, and hands failures
 * back as text. The question box crosses threads: ask queues show_question on the main loop and
 * sleeps until on_question_answer fills in the shared Question. The autostart switch is nothing
 * more than the presence of a file. A keep-awake request lives as long as the descriptor that its
 * object owns.
 */
#include "desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/process.h"
#include "core/tray.h"

namespace shell {

namespace {

// Takes ownership of the error and frees it, after copying the message. A null error gives the
// fallback.
std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Lives on the stack of ask, which cannot return before done is set. The texts are written before
// the question is queued; mu guards done and yes.
struct Question {
  std::string title, text, accept, cancel;
  const std::function<GtkWindow*()>* parent = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool yes = false;
};

void on_question_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* q = static_cast<Question*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  std::lock_guard lock(q->mu);
  // Closing the box or pressing Escape gives a different response, so it counts as no.
  q->yes = response == GTK_RESPONSE_ACCEPT;
  q->done = true;
  // Notified under the lock: ask cannot wake fully and destroy the Question while notify_all is
  // still using it.
  q->cv.notify_all();
}

gboolean show_question(gpointer data) {
  auto* q = static_cast<Question*>(data);
  GtkWindow* parent = q->parent && *q->parent ? (*q->parent)() : nullptr;
  // A hidden window is no anchor: the box then stands on its own.
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  // The text is shown as it is: no markup, no format directives.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                             "%s", q->text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), q->title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), q->cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), q->accept.c_str(), GTK_RESPONSE_ACCEPT);
  // Pressing Enter straight away therefore cancels.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  g_signal_connect(dialog, "response", G_CALLBACK(on_question_answer), q);
  gtk_window_present(GTK_WINDOW(dialog));
  // The idle callback runs once and does not wait for the user; the answer comes later through the
  // signal.
  return G_SOURCE_REMOVE;
}

// Desktop entry string escapes, then the Exec quoting of one argument.
std::string quoted_exec_argument(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass covers the escapes added by the first: "$" became "\$" and ends as "\\$", and
  // one backslash ends as four. A percent sign is doubled because Exec would read it as a field
  // code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// Owns the descriptor and closes it unchecked, so it must be built only from a valid one.
class InhibitFd : public KeepAwakeRequest {
 public:
  explicit InhibitFd(int fd) : fd_(fd) {}
  ~InhibitFd() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> GioUriLauncher::launch(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  return take_error(error, "bağlantı açılamadı");
}

std::optional<bool> GtkMessageBox::ask(const std::string& title, const std::string& text, const std::string& accept,
                                       const std::string& cancel, std::string& error) {
  // On the loop's own thread the wait could never end.
  if (g_main_context_is_owner(g_main_context_default())) {
    error = "soru penceresi arayüz iş parçacığından açılamaz";
    return std::nullopt;
  }
  Question q;
  q.title = title;
  q.text = text;
  q.accept = accept;
  q.cancel = cancel;
  // Only the address is passed, and the function is called on the main loop, so this object must
  // outlive the question.
  q.parent = &parent_;
  // Queued, never run here: this thread may find the loop free, but GTK belongs to the main thread.
  g_idle_add(show_question, &q);
  std::unique_lock lock(q.mu);
  // There is no timeout. The predicate also covers an answer given before the wait begins.
  q.cv.wait(lock, [&] { return q.done; });
  return q.yes;
}

std::string XdgAutostart::entry_path() {
  std::string base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value is passed over in favour of HOME, which must be absolute as well.
  if (config && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.config";
  }
  return base + "/autostart/" + kAppId + ".desktop";
}

std::optional<std::string> XdgAutostart::entry_text(const std::string& program_path) {
  if (program_path.empty()) return std::nullopt;
  for (unsigned char c : program_path) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;  // no line break may end the Exec line early
  }
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kProductName) +
         "\nExec=" + quoted_exec_argument(program_path) + " --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostart::set_enabled(bool on) {
  const std::string path = entry_path();
  if (path.empty()) return std::string("yapılandırma klasörü bilinmiyor");
  if (!on) {
    // An entry that is already gone counts as success, so switching off twice is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error_text(errno);
    return std::nullopt;
  }
  // Built before the disk is touched, so a refused path leaves no new folder behind.
  auto text = entry_text(program_);
  if (!text) return std::string("program yolu bir açılış girdisine yazılamaz");
  const std::string dir = path.substr(0, path.rfind('/'));
  GError* error = nullptr;
  // Existing folders are accepted; missing ones are created for the user alone.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return system_error_text(errno);
  // Written whole beside the entry and renamed over it: a half-written entry is never seen.
  if (!g_file_set_contents(path.c_str(), text->data(), static_cast<gssize>(text->size()), &error)) {
    return take_error(error, "yazılamadı");
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<KeepAwakeRequest>, std::string> LogindInhibitor::keep_awake(const std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return take_error(error, "sistem veri yolu yok");
  GUnixFDList* fds = nullptr;
  // Blocks the calling thread, for up to 5000 ms on this call. A reply of a type other than (h)
  // comes back as an error, so the unpacking below can rely on its shape.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle", kProductName, why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return take_error(error, "cevap yok");
  // The "h" value is an index into the descriptor list, not a descriptor.
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The list hands out a duplicate, which stays open when the list and its own copy are released.
  // Without a list, error stays null and the fallback text is used.
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return take_error(error, "tanıtıcı alınamadı");
  return std::unique_ptr<KeepAwakeRequest>(std::make_unique<InhibitFd>(fd));
}

}  // namespace shell
