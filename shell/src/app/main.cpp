// riviziv_dizozo: the desktop shell. One GTK window with the web interface, the engine
// supervised on its own thread, secrets in the keyring, file dialogs on the main loop.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/assets.h"
#include "core/media.h"
#include "core/page_events.h"
#include "core/page_commands.h"
#include "core/serial_worker.h"
#include "core/supervisor.h"
#include "core/system_settings.h"
#include "core/translate.h"
#include "core/tray.h"
#include "linux/desktop.h"
#include "linux/gtk_dialogs.h"
#include "linux/keyring.h"
#include "linux/tray.h"
#include "linux/window_icon.h"

namespace shell {
namespace {

// Shown until the built interface is there.
constexpr const char* kPlaceholderPage = R"(<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>Vexa AI Assistant</title><link rel="icon" href="data:,"></head>
<body style="margin:0;font-family:sans-serif;background:#f6f7f9;color:#1f2937">
<div style="padding:48px">
<div style="display:inline-block;background:#0f766e;color:#fff;border-radius:12px;padding:16px 28px;font-size:30px;font-weight:700">Vexa AI Assistant</div>
<p style="font-size:18px;margin-top:28px">Arayüz bu derlemede yok; arka plan motoru çalışıyor.</p>
</div></body></html>
)";

// The page's side of the bridge: commands go out through the "kvt" message handler as
// {cmd, args}, each answered by a promise; engine events come in through window.__kvtEvent,
// called with the event's JSON text as an argument. This script only tells the page the media
// address form.
constexpr const char* kBridgeScript =
    R"(window.__kvtShell = Object.freeze({ media: "kvt://localhost/m/" });)";

class Gui;
Gui* gui = nullptr;  // lives until the process ends: the supervisor thread may still call it

class Gui : public ShellHooks {
 public:
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ShellApp> app;
  std::string ui_dir;  // empty: the placeholder page
  bool set_up = false;
  std::atomic<int> exit_code{0};
  std::atomic<bool> asking{false};  // a confirm question is on the screen

  TrayTexts tray_texts;
  std::shared_ptr<AppIndicatorTray> tray;  // none in smoke mode
  std::unique_ptr<SystemSettings> system_settings;
  GioUriLauncher launcher;
  SerialWorker engine_writer;  // page calls reach the engine off the UI thread, in their order
  GtkMessageBox message_box{[] { return gui->window ? GTK_WINDOW(gui->window) : nullptr; }};

  // Events reach the page in batches through a bounded queue, one batch at a time.
  PageEventQueue page_events;

  void forward_engine_event(const json& evt) override {
    const std::string name = evt.contains("ev") && evt["ev"].is_string() ? evt["ev"].get<std::string>() : "";
    if (page_events.push(name, evt.dump(-1, ' ', false, json::error_handler_t::replace))) {
      g_idle_add([](gpointer) -> gboolean { return deliver_page_events(), G_SOURCE_REMOVE; }, nullptr);
    }
  }

  static void deliver_page_events();

  void set_wa_status(const json& payload) override { tray_texts.set_wa_status(payload); }

  void apply_system_settings(const json& system) override { system_settings->apply(system); }

  void show_main_window() override {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          if (!gui->window) return G_SOURCE_REMOVE;
          gtk_widget_show_all(gui->window);
          gtk_window_deiconify(GTK_WINDOW(gui->window));
          gtk_window_present(GTK_WINDOW(gui->window));
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
};

void page_events_run(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);  // a page between loads: those events are gone, as before
  if (gui->page_events.batch_done()) Gui::deliver_page_events();
}

// On the UI thread: hands the next batch to the page; its end hands over the one after.
void Gui::deliver_page_events() {
  if (size_t dropped = gui->page_events.take_dropped()) {
    gui->app->write_log("[kabuk] sayfa yetişemedi, " + std::to_string(dropped) + " olay atıldı");
  }
  std::vector<std::string> batch = gui->page_events.take_batch();
  if (batch.empty()) return;
  if (!gui->view) {
    while (!gui->page_events.take_batch().empty()) {
    }
    return;
  }
  // One text argument, the list of the events' JSON texts: each is handed on as its text.
  const std::string list = json(batch).dump(-1, ' ', false, json::error_handler_t::replace);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "es", g_variant_new_string(list.c_str()));
  webkit_web_view_call_async_javascript_function(
      gui->view,
      "if (typeof window.__kvtEvent === 'function') for (const e of JSON.parse(es)) { try { window.__kvtEvent(e); } catch (_) {} }",
      -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, page_events_run, nullptr);
}

long long ms_since_start() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(gui->app->clock->now() -
                                                               gui->app->engine->started)
      .count();
}

// Ends the engine (3 s for it to go by itself) and then the program with the code.
void quit_fully(int code) {
  EngineLink& link = *gui->app->engine;
  link.quitting = true;
  link.close_stdin();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (true) {
    {
      std::lock_guard lock(link.child_mu);
      if (!link.child || link.child->has_exited()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard lock(link.child_mu);
    if (link.child) link.child->terminate();
  }
  // A second caller (a page that loaded twice in smoke mode) finds the program already ending.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) return;
  gui->exit_code = code;
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        g_application_release(G_APPLICATION(gui->application));
        g_application_quit(G_APPLICATION(gui->application));
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

void smoke_report() {
  const auto begin = std::chrono::steady_clock::now();
  // Gives up once more than 4 whole seconds have passed, so after 5.
  while (!gui->app->engine->ready_seen &&
         std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count() <= 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool ready = gui->app->engine->ready_seen;
  std::printf("SMOKE motor=%s toplam=%lldms\n", ready ? "true" : "false", ms_since_start());
  std::fflush(stdout);
  // An engine that never got ready is a failed check: a script must not read it as success.
  quit_fully(ready ? 0 : 1);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (!gui->app->smoke || event != WEBKIT_LOAD_FINISHED) return;
  const char* title = gui->window ? gtk_window_get_title(GTK_WINDOW(gui->window)) : nullptr;
  std::printf("SMOKE OK %s sayfa=%lldms\n", title ? title : "", ms_since_start());
  std::fflush(stdout);
  std::thread(smoke_report).detach();
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  if (gui->app->engine->quitting) return FALSE;
  gtk_widget_hide(widget);  // the engine and the program keep running
  return TRUE;
}

bool read_whole_file(const std::string& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

void serve_interface(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto rel = asset_relative_path(path ? path : "/");
  std::string body;
  bool found = false;
  if (rel) {
    if (!gui->ui_dir.empty()) {
      found = read_whole_file(gui->ui_dir + "/" + *rel, body);
    } else if (*rel == "index.html") {
      body = kPlaceholderPage;
      found = true;
    }
  }
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "yok");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset_content_type(*rel).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every request under the media scheme: one file of the engine's media folder, or an empty 404.
// The file is opened on a worker thread and streamed to the web view, which reads it off the
// main loop, so a large file or a slow disk never holds the window up.
struct MediaJob {
  std::string path;
  std::optional<std::string> folder;
  MediaFile file;
};

void finish_media_request(GObject*, GAsyncResult* result, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  auto* job = static_cast<MediaJob*>(g_task_get_task_data(G_TASK(result)));
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (job->file.status == 200) {
    stream = g_unix_input_stream_new(job->file.fd, TRUE);
    job->file.fd = -1;
    length = static_cast<gint64>(job->file.size);
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(job->file.status), nullptr);
  if (job->file.status == 200) webkit_uri_scheme_response_set_content_type(response, job->file.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

void serve_media_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto* job = new MediaJob{path ? path : "/", gui->app->engine->media_folder(), {}};
  GTask* task = g_task_new(nullptr, nullptr, finish_media_request, g_object_ref(request));
  g_task_set_task_data(task, job, [](gpointer d) {
    auto* j = static_cast<MediaJob*>(d);
    if (j->file.fd >= 0) ::close(j->file.fd);
    delete j;
  });
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
    auto* j = static_cast<MediaJob*>(data);
    j->file = open_media(j->path, j->folder);
  });
  g_object_unref(task);
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  CallResult result;
};

void reply_on_main(WebKitScriptMessageReply* reply, JSCContext* context, CallResult result) {
  auto* p = new PendingReply{reply, context, std::move(result)};
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
        if (p->result.ok) {
          std::string text = p->result.out.dump(-1, ' ', false, json::error_handler_t::replace);
          JSCValue* v = jsc_value_new_from_json(p->context, text.c_str());
          webkit_script_message_reply_return_value(p->reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(p->reply, p->result.error.c_str());
        }
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        return G_SOURCE_REMOVE;
      },
      p);
}

constexpr const char* kForeignPage = "bu sayfanın kabuğa erişimi yok";
constexpr const char* kQuestionAlreadyOpen = "Başka bir soru açık";

// A page command: {cmd, args}. Answered later through the reply. Only the interface's own
// document may command: the view never shows another one (see on_decide_policy), and a command
// that still comes while a foreign address is shown is refused here without reaching anything.
gboolean on_page_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const char* shown = gui->view ? webkit_web_view_get_uri(gui->view) : nullptr;
  if (!shown || !is_interface_address(shown)) {
    webkit_script_message_reply_return_error_message(reply, kForeignPage);
    return TRUE;
  }
  char* text = jsc_value_to_json(value, 0);
  json msg = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  const std::string cmd = msg.is_object() && msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
  const json args = msg.is_object() && msg.contains("args") ? msg["args"] : json();

  if (cmd == "api") {
    if (!args.is_object() || !args.contains("ch") || !args["ch"].is_string() || !args.contains("args") ||
        !args["args"].is_array()) {
      reply_on_main(reply, context, CallResult::failure("api: ch (metin) ve args (liste) gerekli"));
      return TRUE;
    }
    gui->engine_writer.post([reply, context, ch = args["ch"].get<std::string>(), call_args = args["args"]] {
      api(gui->app->engine, ch, call_args, [reply, context](CallResult r) { reply_on_main(reply, context, std::move(r)); });
    });
    return TRUE;
  }
  if (cmd == "set_lang") {
    auto lang = text_argument(args, "lang");
    if (!lang) {
      reply_on_main(reply, context, CallResult::failure("set_lang: lang (metin) gerekli"));
      return TRUE;
    }
    gui->tray_texts.set_lang(*lang);
    // Taking the keep-awake request anew asks the system bus: never on the UI thread. The
    // answer comes once the reason is in the new language.
    const bool posted = gui->app->requests->post([reply, context, why = shell_text(*lang, kKeepAwakeReason)]() mutable {
      gui->system_settings->set_reason(std::move(why));
      reply_on_main(reply, context, CallResult::value(nullptr));
    });
    if (!posted) reply_on_main(reply, context, CallResult::value(nullptr));
    return TRUE;
  }
  if (cmd == "open_url") {
    reply_on_main(reply, context, open_url(gui->launcher, args));
    return TRUE;
  }
  if (cmd == "confirm_dialog") {
    // One question at a time; it waits for the user on a worker, never on the UI thread.
    if (gui->asking.exchange(true)) {
      reply_on_main(reply, context, CallResult::failure(kQuestionAlreadyOpen));
      return TRUE;
    }
    try {
      std::thread([reply, context, args] {
        CallResult answer = confirm_dialog(gui->message_box, args, gui->tray_texts.lang());
        gui->asking = false;
        reply_on_main(reply, context, std::move(answer));
      }).detach();
    } catch (const std::system_error& e) {
      gui->asking = false;
      reply_on_main(reply, context, CallResult::failure(e.what()));
    }
    return TRUE;
  }
  reply_on_main(reply, context, CallResult::failure("bilinmeyen komut: " + cmd));
  return TRUE;
}

// The view stays on the interface: a link, a dropped link or file, a script's own navigation,
// a frame of another address and every new window are refused. Outside links reach the user's
// browser only through the page's open_url.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && is_interface_address(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    gui->app->write_log("[kabuk] sayfa dışına gidiş engellendi");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

std::string find_interface_folder() {
  std::vector<std::string> candidates;
  auto own = own_program_folder();
  if (own.index() == 0) candidates.push_back(std::get<0>(own) + "/ui");
#ifdef KVT_UI_DIST_DIR
  candidates.emplace_back(KVT_UI_DIST_DIR);
#endif
  for (const auto& dir : candidates) {
    struct stat st {};
    if (::stat((dir + "/index.html").c_str(), &st) == 0) return dir;
  }
  return {};
}

std::string own_program_path() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

void setup_shell() {
  gui->ui_dir = find_interface_folder();

  if (!gui->app->smoke) {
    auto tray = AppIndicatorTray::build([] { gui->show_main_window(); },
                                        // Off the UI thread, so the window stays drawn while the engine ends.
                                        [] { std::thread(quit_fully, 0).detach(); });
    if (tray.index() == 1) {
      std::cerr << "uygulama açılamadı: " << std::get<1>(tray) << "\n";
      gui->exit_code = 1;
      g_application_quit(G_APPLICATION(gui->application));
      return;
    }
    gui->tray = std::get<0>(tray);
    gui->tray_texts.attach(gui->tray);
  }

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kUiScheme, serve_interface, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kUiScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kUiScheme);
  webkit_web_context_register_uri_scheme(context, kMediaScheme, serve_media_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kMediaScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kMediaScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::kvt", G_CALLBACK(on_page_command), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kvt", nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  gui->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  const GdkRGBA background{246 / 255.0, 247 / 255.0, 249 / 255.0, 1.0};
  webkit_web_view_set_background_color(gui->view, &background);
  g_signal_connect(gui->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(gui->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  // Created hidden: shown at the engine's first "ready", from a second launch or the tray.
  gui->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(gui->application, GTK_WINDOW(gui->window));
  gtk_window_set_title(GTK_WINDOW(gui->window), kProductName);
  if (!set_window_icon(GTK_WINDOW(gui->window))) gui->app->write_log("[kabuk] pencere simgesi yüklenemedi");
  gtk_window_set_default_size(GTK_WINDOW(gui->window), 1280, 820);
  GdkGeometry hints{};
  hints.min_width = 980;
  hints.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(gui->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(gui->window), GTK_WIDGET(gui->view));
  gtk_widget_show(GTK_WIDGET(gui->view));
  g_signal_connect(gui->window, "delete-event", G_CALLBACK(on_delete), nullptr);
  gtk_widget_realize(gui->window);  // the page loads while the window is still hidden
  webkit_web_view_load_uri(gui->view, kPageAddress);

  // The program lives on with the window hidden, until quit_fully.
  g_application_hold(G_APPLICATION(gui->application));
  std::thread(run_engine_supervisor, gui->app).detach();
}

void on_activate(GtkApplication*, gpointer) {
  if (!gui->set_up) {
    gui->set_up = true;
    setup_shell();
    return;
  }
  gui->show_main_window();  // a second launch brings the running window forward
}

}  // namespace
}  // namespace shell

int main(int argc, char** argv) {
  using namespace shell;
  const Instant started = std::chrono::steady_clock::now();
  bool hidden = false, smoke = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    hidden = hidden || a == "--hidden";
    smoke = smoke || a == "--smoke";
  }
  ignore_sigpipe();

  gui = new Gui();
  auto app = std::make_shared<ShellApp>();
  app->hidden = hidden;
  app->smoke = smoke;
  app->engine = std::make_shared<EngineLink>(started);
  app->clock = std::make_shared<SteadyClock>();
  app->secrets = std::make_shared<KeyringSecrets>();  // before anything can ask for a secret
  app->dialogs = std::make_shared<GtkDialogs>();
  gui->system_settings = std::make_unique<SystemSettings>(
      std::make_shared<XdgAutostart>(own_program_path()), std::make_shared<LogindInhibitor>(),
      [](const std::string& line) { gui->app->write_log(line); }, shell_text(gui->tray_texts.lang(), kKeepAwakeReason));
  app->page_lang = [] { return gui->tray_texts.lang(); };
  app->hooks = std::shared_ptr<ShellHooks>(gui, [](ShellHooks*) {});
  gui->app = app;

  // Smoke runs may start beside a running shell.
  gui->application = gtk_application_new(kAppId, smoke ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(gui->application, "activate", G_CALLBACK(on_activate), nullptr);
  // Our flags are ours: the application sees none of them.
  char* app_argv[] = {argv[0], nullptr};
  int status = g_application_run(G_APPLICATION(gui->application), 1, app_argv);
  if (status != 0) {
    std::cerr << "uygulama açılamadı: " << status << "\n";
    return status;
  }
  std::fflush(stdout);
  return gui->exit_code;
}
