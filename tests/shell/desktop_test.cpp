// The Linux desktop services: the keyring on a private session bus with its own gnome-keyring,
// and the GTK file dialogs on a virtual display. Run under dbus-run-session and xvfb.sh.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/requests.h"
#include "linux/desktop.h"
#include "linux/gtk_dialogs.h"
#include "linux/keyring.h"
#include "linux/window_icon.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

// mkdtemp swaps the six X's for random letters in place, so t ends up holding the real path. An
// empty string means that no folder was made, and the Keyring and Dialogs teardowns test for it
// before they delete anything.
std::string temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "kvt-desktop-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

// Args is the request's argument list. A braced list at the call, such as {"profile:a", "v"},
// becomes a JSON array of two strings.
CallResult ask(ShellApp& app, const std::string& req, json args) {
  return answer_shell_request(app, req, args);
}

// Ends the program with a line naming what it waited for when a wait outlasts its cap: a
// Secret Service that shows a prompt, or a dialog that never comes, would otherwise hang until
// ctest's timeout, which stops the program without a word.
class Watchdog {
 public:
  // The guarded work happens on the thread that made the object, while the timer sleeps on its own
  // thread. The cap therefore counts from construction to the end of the enclosing scope.
  Watchdog(std::string what, std::chrono::seconds cap)
      : thread_([this, what = std::move(what), cap] {
          std::unique_lock lk(mu_);
          // The predicate makes a done_ set before this thread reaches the wait count as well, and
          // keeps a spurious wake-up from ending the wait early.
          if (cv_.wait_for(lk, cap, [this] { return done_; })) return;
          std::fprintf(stderr, "FAIL: still waiting after %lld s for %s\n", static_cast<long long>(cap.count()),
                       what.c_str());
          std::fflush(stderr);
          // The blocked call cannot be cancelled from here, so the whole process has to end. The
          // flush before it matters because abort need not write out buffered streams.
          std::abort();
        }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex, so the timer cannot miss it between testing the
      // predicate and going to sleep. The inner block drops the lock before the notify, so the
      // woken thread can take it at once.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The timer thread uses the members of this object, so it must be over before they are
    // destroyed. Destroying a joinable std::thread would also terminate the program.
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are built in this order: the thread starts at once and needs the
  // mutex, the condition variable and the flag to exist already.
  std::thread thread_;
};

// The cap of every wait here: far beyond what a loaded machine needs, far below ctest's timeout.
constexpr auto kDesktopWaitCap = std::chrono::seconds(60);

// One call to the Secret Service that never starts it: the bus would start a daemon of its own
// for the name, with the bus's environment, so the machine's own keyrings and a password prompt.
GVariant* call_secret_service(GDBusConnection* bus, const char* path, const char* iface, const char* method,
                              GVariant* args) {
  // Returns null on any failure, with no reason given, after at most 2000 ms. A floating args is
  // consumed by the call, and the caller must unref a reply.
  return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
}

// True once the daemon started here owns the Secret Service's name and its default collection
// is there and unlocked: a request before then may start another daemon or a prompt.
bool secret_service_ready(GDBusConnection* bus) {
  // Asks which collection the alias "default" stands for. The answer is an object path, with "/"
  // meaning that no collection has the alias.
  GVariant* alias = call_secret_service(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                        "ReadAlias", g_variant_new("(s)", "default"));
  if (!alias) return false;
  const gchar* collection = nullptr;
  // The & in the format borrows the string from alias instead of copying it, so alias may be
  // released only after the last use of collection.
  g_variant_get(alias, "(&o)", &collection);
  bool unlocked = false;
  if (std::strcmp(collection, "/") != 0) {
    GVariant* locked = call_secret_service(bus, collection, "org.freedesktop.DBus.Properties", "Get",
                                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (locked) {
      GVariant* value = nullptr;
      // Properties.Get wraps its result in a variant. Unpacking it with "v" yields a new
      // reference, which is released separately from the reply.
      g_variant_get(locked, "(v)", &value);
      // The type is tested first because g_variant_get_boolean may be called on a boolean only.
      // Any other reply counts as still locked.
      unlocked = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
      if (value) g_variant_unref(value);
      g_variant_unref(locked);
    }
  }
  g_variant_unref(alias);
  return unlocked;
}

// One daemon serves the whole suite, while each test gets a fresh app and KeyringSecrets. Entries
// therefore outlive a test, and the tests use names with their process id and delete what they
// stored.
class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In the run without a Secret Service nothing is started or changed: home and saved_env stay
    // empty, so the suite's teardown has nothing to undo.
    if (std::getenv("KVT_TEST_NO_SECRET_SERVICE")) return;
    // The daemon keeps its keyrings in a folder of its own, never the user's.
    home = temp_dir();
    for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const char* was = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that the
      // teardown can unset it again instead of leaving it empty.
      saved_env.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    // Both variables must be set before the daemon is started, since it inherits the environment
    // of this process.
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    std::filesystem::create_directories(home + "/data");
    std::filesystem::create_directories(home + "/run");
    // The XDG base directory rules ask for a runtime folder that its owner alone can use, mode
    // 0700.
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    {
      // A blank line unlocks (and creates) the login keyring with an empty password. The command
      // may return before the daemon is on the bus.
      Watchdog dog("gnome-keyring-daemon --unlock to start", kDesktopWaitCap);
      // Only the standard output is dropped; the daemon's error messages still reach the test log.
      std::string cmd = "echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr) << "no session bus";
    bool ready = false;
    // Probes at least once, then again after pauses of 20 ms. A probe makes up to two calls of 2 s
    // each, so the loop can run a few seconds past the cap before it gives up.
    for (auto end = std::chrono::steady_clock::now() + kDesktopWaitCap;
         !(ready = secret_service_ready(bus)) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    // g_bus_get_sync hands out a reference to the shared session connection; this gives back that
    // reference and does not close the bus for others.
    g_object_unref(bus);
    ASSERT_TRUE(ready) << "the Secret Service (org.freedesktop.secrets) of the gnome-keyring-daemon started here "
                          "had no unlocked default collection on the session bus within "
                       << kDesktopWaitCap.count() << " s";
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    saved_env.clear();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
  void SetUp() override {
    if (std::getenv("KVT_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs with a Secret Service";
    app.secrets = std::make_shared<KeyringSecrets>();
  }
  // A request, ended loudly when the Secret Service does not answer it.
  CallResult ask_keyring(const std::string& req, json args) {
    // The text is built before args is moved away in the next statement. Cutting the dump at 60
    // bytes keeps a long secret, such as the 5000-character one, from filling the message.
    Watchdog dog("the Secret Service to answer " + req + " " + args.dump().substr(0, 60), kDesktopWaitCap);
    return ask(app, req, std::move(args));
  }
  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
  static inline std::string home;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
  ShellApp app;
};

TEST_F(Keyring, SecretRequestsRoundTrip) {
  const std::string name = "profile:test-" + std::to_string(getpid());
  // A step names a request, its arguments and the expected answer. The order matters: the steps
  // share one store, and later ones read what earlier ones wrote or deleted.
  struct Step {
    std::string req;
    json args;
    bool ok;
    json out;
  };
  const std::string long_value(5000, 'k');
  // A missing entry is no failure: get answers "" and has answers false. The last steps use the
  // empty name. The value "boş-ad" is stored under "", then get with 7, which is not text, reads
  // that same entry. A set with the name alone deletes it, and has without arguments finds nothing
  // under "".
  const std::vector<Step> steps = {
      {"secret:get", {name}, true, ""},
      {"secret:has", {name}, true, false},
      {"secret:set", {name, "gizli-şifre"}, true, nullptr},
      {"secret:get", {name}, true, "gizli-şifre"},
      {"secret:has", {name}, true, true},
      {"secret:get", {name + "x"}, true, ""},
      {"secret:set", {name, long_value}, true, nullptr},
      {"secret:get", {name}, true, long_value},
      {"secret:set", {name, 5}, true, nullptr},  // not text: deletes
      {"secret:get", {name}, true, ""},
      {"secret:set", {name, ""}, true, nullptr},  // deleting what is not there
      {"secret:set", {"", "boş-ad"}, true, nullptr},
      {"secret:get", {7}, true, "boş-ad"},
      {"secret:set", {""}, true, nullptr},
      {"secret:has", json::array(), true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.req + " " + s.args.dump().substr(0, 60));
    CallResult r = ask_keyring(s.req, s.args);
    // Stops at the first request with the wrong outcome, because the steps after it build on its
    // effect.
    ASSERT_EQ(r.ok, s.ok) << r.error;
    EXPECT_EQ(r.out, s.out);
  }
}

TEST_F(Keyring, EntriesAreAddressedByServiceAndAccount) {
  const std::string name = "profile:attr-" + std::to_string(getpid());
  ASSERT_TRUE(ask_keyring("secret:set", {name, "değer"}).ok);
  // Any program that asks for the two attributes finds the entry.
  static const SecretSchema other = {"some.other.Schema", SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  // This lookup goes straight to libsecret and not through ask_keyring, so it needs a watchdog of
  // its own. It lives to the end of the test and covers the deletion there too.
  Watchdog dog("the Secret Service to answer a lookup by service and account", kDesktopWaitCap);
  // Attribute names and values come in pairs, closed by a null. A lookup that finds nothing
  // returns null without setting an error, which is why both are checked.
  gchar* found = secret_password_lookup_sync(&other, nullptr, &error, "service", "Veverir Oruvaz Azadovivev",
                                             "account", name.c_str(), nullptr);
  ASSERT_EQ(error, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "değer");
  secret_password_free(found);
  // A set without a value deletes the entry, so nothing stays behind in the daemon that the suite
  // shares.
  ASSERT_TRUE(ask_keyring("secret:set", {name}).ok);
}

// Started with no reachable session bus (see tests/shell/CMakeLists.txt): no file fallback,
// the requests fail with their texts.
TEST(NoSecretService, RequestsFailWithTheirTexts) {
  // The reverse of the condition in the fixtures: one environment variable decides which half of
  // this program runs, and the other half is skipped.
  if (!std::getenv("KVT_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs without a Secret Service";
  ShellApp app;
  app.secrets = std::make_shared<KeyringSecrets>();
  CallResult get = ask(app, "secret:get", {"profile:a"});
  ASSERT_FALSE(get.ok);
  // rfind with position 0 can match at the very start only, so this is a prefix test. What follows
  // the prefix is left open.
  EXPECT_EQ(get.error.rfind("İşletim sistemi anahtar deposu okunamadı: ", 0), 0u) << get.error;
  // Unlike get and set, has is checked by its answer: an unreachable store reads as "not there".
  EXPECT_EQ(ask(app, "secret:has", {"profile:a"}).out, false);
  CallResult set = ask(app, "secret:set", {"profile:a", "v"});
  ASSERT_FALSE(set.ok);
  EXPECT_EQ(set.error.rfind("İşletim sistemi anahtar deposu kullanılamıyor: ", 0), 0u) << set.error;
}

// Runs a dialog request on its own thread while this (the GTK) thread keeps the loop going and
// acts on the dialog as a user would.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVT_TEST_NO_SECRET_SERVICE")) GTEST_SKIP();
    // gtk_init_check reports a missing display through its result, where gtk_init would end the
    // program.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    app.dialogs = std::make_shared<GtkDialogs>();
    dir = temp_dir();
  }
  void TearDown() override {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The request blocks its own thread until the dialog is answered, and this thread must run the
  // GTK loop meanwhile or the dialog would never appear. The user callback is called once, on this
  // thread, with the first dialog seen, and has to respond to it to end the request.
  CallResult run(const std::string& req, json args, const std::function<void(GtkFileChooserDialog*)>& user) {
    std::atomic<bool> done{false};
    CallResult result;
    std::thread t([&] {
      result = ask(app, req, args);
      // Set after result is written. The atomic store makes the finished result visible to the
      // thread that reads done as true.
      done = true;
    });
    GtkFileChooserDialog* dialog = nullptr;
    auto deadline = std::chrono::steady_clock::now() + kDesktopWaitCap;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      // Once found, the dialog is not looked for again, so the callback cannot act twice. The
      // pointer is not used after the callback, since the dialog may be gone by then.
      if (!dialog) {
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next) {
          // A dialog that exists but is not shown yet is passed over and found on a later turn.
          if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            dialog = GTK_FILE_CHOOSER_DIALOG(it->data);
          }
        }
        // Frees the list alone; the windows in it are not owned by the caller.
        g_list_free(tops);
        if (dialog) user(dialog);
      }
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(done) << "dialog request did not end";
    // The request thread is still blocked and uses locals of this function, so neither joining it
    // nor returning is possible.
    if (!done) std::abort();
    t.join();
    return result;
  }

  // Spins the loop until cond holds (the chooser loads folders asynchronously).
  static void spin_until(const std::function<bool()>& cond) {
    // Gives up quietly at the cap. The checks after the dialog, on the path or the folder, are
    // what then fail.
    auto deadline = std::chrono::steady_clock::now() + kDesktopWaitCap;
    while (!cond() && std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(5ms);
    }
  }

  ShellApp app;
  std::string dir;
};

std::vector<std::string> filter_names(GtkFileChooser* chooser) {
  std::vector<std::string> names;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  // The names belong to the filters and are copied here. The list itself is the caller's to free,
  // its elements are not.
  for (GSList* it = filters; it; it = it->next) names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(it->data)));
  g_slist_free(filters);
  return names;
}

// Asks the filter now selected in the chooser, not all of them. The contains field tells GTK which
// parts of info are filled in, here the display name alone.
bool filter_accepts(GtkFileChooser* chooser, const char* file) {
  GtkFileFilter* f = gtk_file_chooser_get_filter(chooser);
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = file;
  return gtk_file_filter_filter(f, &info);
}

TEST_F(Dialogs, OpenSeveralWithFiltersAndCancel) {
  std::ofstream(dir + "/a.png") << "x";
  std::ofstream(dir + "/b.PNG") << "x";
  const json args = json::parse(R"([{"multiple":true,"filters":[{"name":"Görseller","extensions":["png","jpg"]},{"name":"Hepsi","extensions":["*"]}]}])");
  CallResult r = run("dialog:open", args, [&](GtkFileChooserDialog* d) {
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    EXPECT_EQ(filter_names(c), (std::vector<std::string>{"Görseller", "Hepsi"}));
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(c));
    // The filter lists "png" in lower case, so accepting b.PNG shows that case is ignored.
    // Refusing c.gif shows that the first filter is the selected one, as "Hepsi" with "*" would
    // take it.
    EXPECT_TRUE(filter_accepts(c, "b.PNG"));
    EXPECT_FALSE(filter_accepts(c, "c.gif"));
    gtk_file_chooser_set_current_folder(c, dir.c_str());
    spin_until([&] {
      // Selecting is repeated on each turn because the folder fills in later: a single call could
      // run on a list that is still empty or half loaded.
      gtk_file_chooser_select_all(c);
      GSList* files = gtk_file_chooser_get_filenames(c);
      guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      return n == 2;
    });
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.out.is_array());
  std::vector<std::string> paths = r.out.get<std::vector<std::string>>();
  // The order of the chosen files is not part of the contract, so both sides are compared sorted.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{dir + "/a.png", dir + "/b.PNG"}));

  CallResult cancelled = run("dialog:open", json::array(), [](GtkFileChooserDialog* d) {
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d)));
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(cancelled.ok);
  // Cancelling is a successful request whose answer is null, not an error.
  EXPECT_EQ(cancelled.out, nullptr);
}

TEST_F(Dialogs, SaveSuggestsTheNameAndAnswersThePath) {
  const json args = json::parse(R"([{"defaultPath":"urun-listesi.xlsx","filters":[{"name":"Excel","extensions":["xlsx"]}]}])");
  CallResult r = run("dialog:save", args, [&](GtkFileChooserDialog* d) {
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    gchar* name = gtk_file_chooser_get_current_name(c);
    EXPECT_STREQ(name, "urun-listesi.xlsx");
    g_free(name);
    EXPECT_EQ(filter_names(c), (std::vector<std::string>{"Excel"}));
    gtk_file_chooser_set_current_folder(c, dir.c_str());
    // The folder change takes effect asynchronously. Accepting before the chooser reports the new
    // folder could answer a path in the old one.
    spin_until([&] {
      gchar* f = gtk_file_chooser_get_current_folder(c);
      bool there = f && dir == f;
      g_free(f);
      return there;
    });
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, dir + "/urun-listesi.xlsx");

  CallResult cancelled = run("dialog:save", args, [](GtkFileChooserDialog* d) {
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.out, nullptr);
}

TEST_F(Dialogs, SaveOpensInTheDocumentsFolder) {
  // The documents folder as the desktop names it, read afresh and given back afterwards.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::optional<std::string> old_config = old ? std::optional<std::string>(old) : std::nullopt;
  std::filesystem::create_directories(dir + "/cfg");
  std::filesystem::create_directories(dir + "/Belgeler");
  std::ofstream(dir + "/cfg/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << dir << "/Belgeler\"\n";
  setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
  // GLib caches the special folders, so the new user-dirs.dirs would go unseen without this. The
  // second reload, after the variable is restored, keeps later tests from getting this test's
  // folder.
  g_reload_user_special_dirs_cache();
  std::string opened;
  CallResult r = run("dialog:save", json::parse(R"([{"defaultPath":"siparisler.xlsx"}])"), [&](GtkFileChooserDialog* d) {
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    spin_until([&] {
      gchar* f = gtk_file_chooser_get_current_folder(c);
      // Keeps the last folder seen, so that a wait that runs out still leaves a useful value for
      // the comparison below.
      opened = f ? f : "";
      g_free(f);
      return opened == dir + "/Belgeler";
    });
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  });
  // Restored before the checks, because a failing ASSERT returns from the test at once.
  if (old_config) setenv("XDG_CONFIG_HOME", old_config->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(opened, dir + "/Belgeler");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, dir + "/Belgeler/siparisler.xlsx");
}

// The question box on this (the GTK) thread, asked from another one as the page command does.
class Question : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KVT_TEST_NO_SECRET_SERVICE")) GTEST_SKIP();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

  // What the box showed, copied while it is open, since its widgets may be gone once it has been
  // answered. The parent is kept for comparing pointers.
  struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;
    GtkWindow* parent = nullptr;
  };

  // Asks, lets user act on the box, and answers what the asking thread got.
  std::optional<bool> run(const std::string& text, const std::function<void(GtkDialog*)>& user, Seen& seen,
                          GtkWindow* parent = nullptr) {
    std::atomic<bool> done{false};
    std::optional<bool> answer;
    std::string error;
    // Without a parent the box gets an empty function; otherwise it gets a callback that names the
    // window.
    GtkMessageBox box(parent ? std::function<GtkWindow*()>([parent] { return parent; }) : nullptr);
    std::thread t([&] {
      answer = box.ask("Vexa AI Assistant", text, "Evet", "Vazgeç", error);
      done = true;
    });
    // Limits the callback to one call, even if the box is still listed on a later turn.
    bool acted = false;
    auto deadline = std::chrono::steady_clock::now() + kDesktopWaitCap;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      GList* tops = gtk_window_list_toplevels();
      for (GList* it = tops; it && !acted; it = it->next) {
        if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
        GtkDialog* d = GTK_DIALOG(it->data);
        seen.title = gtk_window_get_title(GTK_WINDOW(d));
        seen.parent = gtk_window_get_transient_for(GTK_WINDOW(d));
        gchar* shown = nullptr;
        // g_object_get returns a newly allocated copy of the text, which has to be freed here.
        g_object_get(d, "text", &shown, nullptr);
        seen.text = shown ? shown : "";
        g_free(shown);
        // The buttons are looked up by response, not by place, so buttons[0] is always the
        // accepting one and buttons[1] the cancelling one. A missing button would show as "".
        for (int response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
          GtkWidget* b = gtk_dialog_get_widget_for_response(d, response);
          seen.buttons.emplace_back(b ? gtk_button_get_label(GTK_BUTTON(b)) : "");
        }
        acted = true;
        user(d);
      }
      g_list_free(tops);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(done) << "question did not end";
    if (!done) std::abort();
    t.join();
    // Holds for refusals too: pressing cancel or closing the box answers false and leaves the
    // error text empty.
    EXPECT_TRUE(error.empty()) << error;
    return answer;
  }
};

TEST_F(Question, WarningWithYesAndCancel) {
  Seen seen;
  auto yes = run("Ürün silinsin mi? %s <b>", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_ACCEPT); }, seen);
  EXPECT_EQ(yes, true);
  EXPECT_EQ(seen.title, "Vexa AI Assistant");
  EXPECT_EQ(seen.text, "Ürün silinsin mi? %s <b>");  // neither a format nor markup
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Evet", "Vazgeç"}));  // accept, cancel

  Seen empty;
  auto cancelled = run("", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); }, empty);
  EXPECT_EQ(cancelled, false);
  EXPECT_EQ(empty.title, "Vexa AI Assistant");

  Seen closed;  // the close box
  auto gone = run("x", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT); }, closed);
  EXPECT_EQ(gone, false);
}

TEST_F(Question, BelongsToTheShownMainWindow) {
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main);
  Seen above;
  run("?", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); }, above, GTK_WINDOW(main));
  // The window is visible here, so the box is transient for it. The same window, once hidden, must
  // not be used as the parent.
  EXPECT_EQ(above.parent, GTK_WINDOW(main));

  gtk_widget_hide(main);  // closed to the tray: the box stands on its own
  Seen alone;
  run("?", [](GtkDialog* d) { gtk_dialog_response(d, GTK_RESPONSE_CANCEL); }, alone, GTK_WINDOW(main));
  EXPECT_EQ(alone.parent, nullptr);
  gtk_widget_destroy(main);
}

TEST_F(Question, RefusedOnTheLoopsOwnThread) {
  GMainContext* ctx = g_main_context_default();
  // Owning the default context makes this thread the loop's own. A question asked here would wait
  // for a box that only this thread could show, so ask must return nullopt with an error text
  // instead of blocking.
  ASSERT_TRUE(g_main_context_acquire(ctx));
  std::string error;
  EXPECT_EQ(GtkMessageBox().ask("t", "m", "Evet", "Vazgeç", error), std::nullopt);
  EXPECT_FALSE(error.empty());
  g_main_context_release(ctx);
}

// The window icon from the shipped images: each size exact, the shipped size unchanged, an
// image that does not decode skipped.
TEST(WindowIcon, EverySizeFromTheShippedImages) {
  auto sizes_of = [](const std::vector<GdkPixbuf*>& images) {
    std::vector<std::string> out;
    for (GdkPixbuf* p : images)
      out.push_back(std::to_string(gdk_pixbuf_get_width(p)) + "x" + std::to_string(gdk_pixbuf_get_height(p)));
    return out;
  };
  // The caller owns a reference to each image that icon_images returns.
  auto drop = [](std::vector<GdkPixbuf*>& images) {
    for (GdkPixbuf* p : images) g_object_unref(p);
  };
  ASSERT_GE(kWindowIconPngCount, 3u);
  // The result follows the order of the requested sizes, so all[1] is the 32 x 32 image used
  // below.
  auto all = icon_images(kWindowIconPngs, kWindowIconPngCount, {16, 32, 100, 128, 256, 512});
  EXPECT_EQ(sizes_of(all), (std::vector<std::string>{"16x16", "32x32", "100x100", "128x128", "256x256", "512x512"}));

  // the 32 x 32 image is the shipped one as it is
  auto only32 = icon_images(kWindowIconPngs, 1, {32});
  ASSERT_EQ(only32.size(), 1u);
  gsize a = 0, b = 0;
  const guint8* pa = gdk_pixbuf_read_pixels(all[1]);
  const guint8* pb = gdk_pixbuf_read_pixels(only32[0]);
  a = gdk_pixbuf_get_byte_length(all[1]);
  b = gdk_pixbuf_get_byte_length(only32[0]);
  // The lengths must match before memcmp, which reads as many bytes from both images. Equal bytes
  // show that the size was taken from the first shipped image even when larger ones were there to
  // scale down.
  ASSERT_EQ(a, b);
  EXPECT_EQ(std::memcmp(pa, pb, a), 0);

  // Begins like a PNG but breaks off after seven bytes, so it cannot be decoded.
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  const EmbeddedPng with_junk[] = {{junk, sizeof junk}, kWindowIconPngs[0]};
  auto rest = icon_images(with_junk, 2, {48});
  EXPECT_EQ(sizes_of(rest), (std::vector<std::string>{"48x48"}));
  // With a count of 1 the list holds the junk alone, and the result is empty rather than an error.
  EXPECT_TRUE(icon_images(with_junk, 1, {48}).empty());
  drop(all);
  drop(only32);
  drop(rest);
}

class Autostart : public ::testing::Test {
 protected:
  // Both variables point into the temporary folder because the entry's path falls back from
  // XDG_CONFIG_HOME to HOME. Neither case may touch the real autostart folder.
  void SetUp() override {
    dir = temp_dir();
    old_config = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    old_home = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
  }
  void TearDown() override {
    if (old_config) setenv("XDG_CONFIG_HOME", old_config->c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
    if (old_home) setenv("HOME", old_home->c_str(), 1); else unsetenv("HOME");
    std::filesystem::remove_all(dir);
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir;
  std::optional<std::string> old_config, old_home;
};

TEST_F(Autostart, OnWritesTheEntryOffRemovesIt) {
  const std::string entry = dir + "/cfg/autostart/tr.riviziv.dizozotemsilcisi.desktop";
  EXPECT_EQ(XdgAutostart::entry_path(), entry);
  XdgAutostart autostart("/opt/vexa/riviziv_dizozo");
  // set_enabled answers nullopt on success and an error text on failure, so turning off what was
  // never on counts as success.
  EXPECT_EQ(autostart.set_enabled(false), std::nullopt);  // nothing there yet
  ASSERT_EQ(autostart.set_enabled(true), std::nullopt);
  EXPECT_EQ(read(entry),
            "[Desktop Entry]\nType=Application\nName=Vexa AI Assistant\nExec=\"/opt/vexa/riviziv_dizozo\" --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_EQ(autostart.set_enabled(true), std::nullopt);  // rewritten
  EXPECT_EQ(autostart.set_enabled(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A relative XDG_CONFIG_HOME is no configuration folder.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(XdgAutostart::entry_path(), dir + "/home/.config/autostart/tr.riviziv.dizozotemsilcisi.desktop");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(XdgAutostart::entry_path(), dir + "/home/.config/autostart/tr.riviziv.dizozotemsilcisi.desktop");
}

TEST_F(Autostart, ExecQuotesThePathAsOneArgument) {
  struct Case {
    std::string path, exec;
  };
  const std::vector<Case> cases = {
      {"/home/a b/riviziv_dizozo", R"(Exec="/home/a b/riviziv_dizozo" --hidden)"},
      {R"(/x/"q"/$HOME/`c`/p)", R"(Exec="/x/\\"q\\"/\\$HOME/\\`c\\`/p" --hidden)"},
      {R"(/x/back\slash)", R"(Exec="/x/back\\\\slash" --hidden)"},
      {"/x/100%/p", R"(Exec="/x/100%%/p" --hidden)"},
  };
  for (const auto& c : cases) {
    auto text = XdgAutostart::entry_text(c.path);
    ASSERT_TRUE(text) << c.path;
    // The line breaks around the expected text make it match a whole line, so nothing may stand
    // before or after it.
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  // A line break in the path would end the Exec line and start another key, so no entry text is
  // made at all. set_enabled below reports the same refusal as an error.
  EXPECT_EQ(XdgAutostart::entry_text("/x/line\nExec=/bin/evil"), std::nullopt);
  EXPECT_EQ(XdgAutostart::entry_text(""), std::nullopt);  // own path unknown
  XdgAutostart bad("/x/line\nbreak");
  EXPECT_NE(bad.set_enabled(true), std::nullopt);

  // A configuration folder that cannot hold the entry: the error text.
  std::ofstream(dir + "/cfg-file") << "x";
  // The configuration "folder" is a regular file here, so the autostart folder cannot be created
  // below it.
  setenv("XDG_CONFIG_HOME", (dir + "/cfg-file").c_str(), 1);
  auto err = XdgAutostart("/opt/p").set_enabled(true);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
}

}  // namespace
}  // namespace shell
