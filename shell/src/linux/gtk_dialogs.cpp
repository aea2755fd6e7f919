#include "gtk_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <condition_variable>
#include <mutex>

namespace shell {

namespace {

struct DialogJob {
  bool save = false;
  bool multiple = false;
  std::optional<std::string> suggested_name;
  std::vector<FileFilter> filters;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::vector<std::string>> paths;  // nullopt: cancelled
};

// "xlsx" becomes "*.[xX][lL][sS][xX]": extensions match without regard to case.
std::string extension_pattern(const std::string& ext) {
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Where a save dialog opens: the user's documents folder, else the home folder (never the
// program's working folder).
std::string save_folder() {
  const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (docs && g_file_test(docs, G_FILE_TEST_IS_DIR)) return docs;
  return g_get_home_dir();
}

void finish(DialogJob* job, std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(job->mu);
  job->paths = std::move(paths);
  job->done = true;
  job->cv.notify_all();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  std::optional<std::vector<std::string>> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    paths.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = files; it; it = it->next) {
      gchar* path = g_file_get_path(G_FILE(it->data));
      if (path) {  // an item without a local path is left out
        paths->emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // Dropped once the dialog's own response handling is over.
  g_idle_add(
      [](gpointer d) -> gboolean {
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog);
  finish(job, std::move(paths));
}

gboolean show_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  GtkFileChooserAction action = job->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, job->multiple ? TRUE : FALSE);
  for (const auto& f : job->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (job->save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, save_folder().c_str());
    if (job->suggested_name) gtk_file_chooser_set_current_name(chooser, job->suggested_name->c_str());
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

std::optional<std::vector<std::string>> run(DialogJob& job) {
  // On the loop's own thread the wait could never end.
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  // Queued, never run here: this thread may find the loop free, but GTK belongs to the main thread.
  g_idle_add(show_dialog, &job);
  std::unique_lock lock(job.mu);
  job.cv.wait(lock, [&] { return job.done; });
  return std::move(job.paths);
}

}  // namespace

std::optional<std::vector<std::string>> GtkDialogs::open(bool multiple,
                                                         const std::vector<FileFilter>& filters) {
  DialogJob job;
  job.multiple = multiple;
  job.filters = filters;
  return run(job);
}

std::optional<std::string> GtkDialogs::save(const std::optional<std::string>& suggested_name,
                                            const std::vector<FileFilter>& filters) {
  DialogJob job;
  job.save = true;
  job.suggested_name = suggested_name;
  job.filters = filters;
  auto paths = run(job);
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
}

}  // namespace shell
