/*
 * Builds the engine's objects, chooses a run mode from the command line and runs the default mode
 * over standard input and output. engineMain parses the flags, then lists the channels, runs the
 * self-test, serves HTTP or calls runStdio. runStdio makes one Link and hands it to newApp as
 * emitter, secret store and dialogs, then waits until either end of the link closes. newApp opens
 * the database first, wires the agent, messenger and WA callbacks together, fills the channel
 * table and takes up pending work last.
 */
#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <random>
#include <thread>

#include "app/devhttp.h"
#include "app/selftest.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "model/gemini.h"
#include "shop/media.h"

namespace kvt {

namespace fs = std::filesystem;


// KVT_USER_DATA wins over the user's configuration folder, and the working directory is the last
// resort. A variable that is set but empty counts as unset.
fs::path defaultDataDir() {
  if (auto v = getEnv("KVT_USER_DATA"); v && !v->empty()) return fs::path(*v);
  if (auto cfg = userConfigDir()) return *cfg / "Veverir Oruvaz Azadovivev";
  return fs::path(".") / "Veverir Oruvaz Azadovivev";
}

Result<std::shared_ptr<App>> newApp(const fs::path& dataDir, std::shared_ptr<SecretStore> secrets,
                                    std::shared_ptr<Dialogs> dialogs, std::shared_ptr<Model> model, EmitFn emit,
                                    Clock* clock, std::shared_ptr<Messenger> messenger) {
  if (auto err = openDB(dataDir)) return err;
  // The folder holds the device store's keys and the logs: only its owner may look in, whoever
  // made it.
  std::error_code ec;
  fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);
  // A failed permission change is only logged; start-up goes on, unlike a failed openDB or
  // makeDirs, which ends newApp with the error.
  if (ec) logf("warn", "veri klasörünün izinleri daraltılamadı: %s", ec.message());
  fs::path media = dataDir / "medya";
  setMediaDir(media);
  if (auto err = makeDirs(media)) return err;
  rehashCatalog();

  auto app = std::make_shared<App>();
  app->dataDir = dataDir;
  app->secrets = std::move(secrets);
  app->dialogs = std::move(dialogs);
  app->model = std::move(model);
  // Copied rather than moved, because WA and the agent's deps below take the same emitter.
  app->emit = emit;
  app->wa = std::make_shared<WA>(emit);
  app->messenger = messenger ? std::move(messenger) : std::shared_ptr<Messenger>(app->wa);

  // The generator sits behind a shared pointer because a std::function may be copied and the
  // copies must draw from one sequence. The mutex is needed since the standard engines are not
  // thread-safe.
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto rngMu = std::make_shared<std::mutex>();
  Agent::Deps deps;
  deps.model = app->model;
  deps.secrets = app->secrets;
  // A raw pointer: app->messenger owns the object and must not be replaced while the agent lives.
  deps.messenger = app->messenger.get();
  deps.clock = clock;
  deps.emit = emit;
  deps.rand = [rng, rngMu] {
    std::lock_guard lk(*rngMu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
  };
  deps.now = [] { return nowMs(); };
  app->agent = std::make_shared<Agent>(std::move(deps));
  app->chain = app->agent->chain();

  // The callbacks hold the agent weakly, so WA does not keep it alive once the App lets go of it.
  std::weak_ptr<Agent> agent = app->agent;
  // A crash while storing counts as a failed store: the message is delivered again.
  app->wa->OnMessage = [agent](const InMsg& m) {
    Error err = Error("motor kapanıyor");
    recoverLog("gelen mesaj", [&] {
      // Set before the call, so a crash inside OnIncoming leaves an error in err instead of a
      // success.
      err = Error("mesaj işlenirken çöktü");
      if (auto a = agent.lock()) err = a->OnIncoming(m);
    });
    return err;
  };
  app->wa->OnHuman = [agent](const HumanMsg& m) {
    Error err = Error("motor kapanıyor");
    recoverLog("elle yazılan mesaj", [&] {
      err = Error("mesaj işlenirken çöktü");
      if (auto a = agent.lock()) err = a->OnHuman(m);
    });
    return err;
  };
  app->wa->OnMediaReady = [agent](const std::string& jid) {
    recoverLog("gelen medya", [&] {
      if (auto a = agent.lock()) a->mediaReady(jid);
    });
  };
  app->registerChannels();
  // What was stored but not answered before the last stop is taken up again.
  app->agent->resumePending();
  return app;
}

void runStdio(const fs::path& dataDir) {
  // The link ends when the shell closes either end of it: input at its end, output at a failed write.
  auto ended = std::make_shared<std::promise<void>>();
  // Both the output writer and the serving thread may end the link, and a second set_value on a
  // promise throws. The once_flag lets just the first caller through.
  auto endOnce = std::make_shared<std::once_flag>();
  auto endLink = [ended, endOnce] { std::call_once(*endOnce, [&] { ended->set_value(); }); };
  auto link = std::make_shared<Link>(stdoutWriter(endLink));
  EmitFn emit = [link](std::string_view name, const json& p) { link->Emit(name, p); };
  auto made = newApp(dataDir, std::make_shared<shellSecrets>(link), std::make_shared<shellDialogs>(link), std::make_shared<geminiModel>(),
                     emit, &RealClock::instance());
  if (!made.ok()) {
    link->Emit("fatal", made.err.message());
    std::string line = "açılamadı: " + made.err.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // std::_Exit runs no destructors and flushes no stdio buffers, so the "fatal" event could be
    // lost without these flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto app = made.value;
  // A failure here is logged and start-up continues, so the other channels stay usable.
  if (auto err = app->wa->Init(dataDir)) logf("error", "WhatsApp deposu açılamadı: %v", err);

  auto linkEnded = ended->get_future();
  // Detached because a failed write can end the link while this thread is still blocked reading
  // input, where a join would hang. Its captures keep link and app alive for as long as it runs.
  std::thread([link, app, endLink] {
    link->Serve(stdinReader(), [app](const std::string& ch, const std::vector<json>& args) {
      return app->Handle(ch, args);
    });
    endLink();
  }).detach();

  Settings s = getSettings();
  app->emit("ready", json{{"dataDir", dataDir.string()}, {"version", kVersion}, {"system", s.System}});
  app->agent->startReminders();
  // Start runs on a thread of its own, so a slow connection does not delay the wait for the link's
  // end.
  if (app->wa->HasSession()) {
    std::thread([app] {
      if (auto err = app->wa->Start("")) logf("error", "WhatsApp başlatılamadı: %v", err);
    }).detach();
  }
  logf("info", "motor açıldı (%s)", kVersion);
  linkEnded.wait();
  app->wa->Stop();
}

// ---- command line

namespace {

// value starts equal to def; set tells a flag given on the command line from one left at its
// default, even when both hold the same text.
struct Flag {
  std::string name;
  bool isBool;
  std::string usage;
  std::string def;
  std::string value;
  bool set = false;
};

void printUsage(const std::vector<Flag>& flags) {
  std::string u = "Usage of kvt-backend:\n";
  // Pointers are sorted instead of the flags, so the caller's list keeps its order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    u += "  -" + f->name;
    if (!f->isBool) u += " string";
    u += "\n    \t" + f->usage;
    if (!f->isBool && !f->def.empty()) u += " (default " + format("%q", f->def) + ")";
    u += "\n";
  }
  std::fwrite(u.data(), 1, u.size(), stderr);
}

// Go-style flags: -name value, -name=value, a boolean alone or as -name=true/false.
// Returns 0 to go on, 2 for a malformed command line, 1 for an explicit help request.
int parseFlags(std::vector<Flag>& flags, int argc, char** argv) {
  auto fail = [&](const std::string& msg) {
    std::string line = msg + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    printUsage(flags);
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends the flags
    if (a == "--") break;
    // One or two dashes are accepted. "--data=x" gives the body "data=x", then the name "data" and
    // the value "x"; the split is at the first '=', so a value may contain more of them.
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "help" || name == "h") {
      printUsage(flags);
      return 1;
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags.end()) return fail("flag provided but not defined: -" + name);
    if (it->isBool) {
      if (!hasValue) value = "true";
      static const char* truthy[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* falsy[] = {"0", "f", "F", "FALSE", "false", "False"};
      // ok means the word was recognised, b is its meaning. "-hidden=F" matches no truthy word,
      // then a falsy one, so ok is true, b stays false and "false" is stored.
      bool ok = false, b = false;
      for (auto* t : truthy)
        if (value == t) ok = b = true;
      for (auto* f : falsy)
        if (value == f) ok = true;
      if (!ok) return fail("invalid boolean value " + format("%q", value) + " for -" + name + ": parse error");
      it->value = b ? "true" : "false";
    } else {
      if (!hasValue) {
        if (i + 1 >= argc) return fail("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, even one that starts with a dash, and
        // moves i past it.
        value = argv[++i];
      }
      it->value = value;
    }
    it->set = true;
  }
  return 0;
}

}  // namespace

int engineMain(int argc, char** argv) {
  makeFilesPrivate();
  ignoreBrokenPipes();
  std::string def = defaultDataDir().string();
  std::vector<Flag> flags = {
      {"data", false, "veri klasörü", def, def},
      {"selftest", true, "Gemini uçtan uca denemesi (WhatsApp'sız)", "false", "false"},
      {"report", false, "selftest rapor dosyası", "", ""},
      {"fixtures", false, "selftest görsel/ses klasörü (varsayılan testdata/fixtures)", "", ""},
      {"http", false, "yalnız geliştirme: 127.0.0.1:port üzerinde HTTP", "", ""},
      {"seed-demo", true, "deneme kataloğunu kur", "false", "false"},
      {"channels", true, "kanal listesini yaz ve çık", "false", "false"},
      {"hidden", true, "(kabuk tarafından yorumlanır)", "false", "false"},
  };
  int rc = parseFlags(flags, argc, argv);
  if (rc == 2) return 2;
  if (rc == 1) return 0;
  // The search result is used unchecked, so n must be a name from the list above.
  auto get = [&](const char* n) -> const std::string& {
    return std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == n; })->value;
  };
  if (get("channels") == "true") {
    // This App has null members, which is why registering channels must not touch them; only the
    // handlers may.
    App bare;
    bare.registerChannels();
    std::string out;
    for (const auto& c : bare.Channels()) out += c + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (get("selftest") == "true") {
    // Tells the self-test whether a data folder was chosen, by flag or by variable, since the
    // value alone could be the default.
    bool dataGiven = std::find_if(flags.begin(), flags.end(), [](const Flag& f) { return f.name == "data"; })->set;
    if (auto v = getEnv("KVT_USER_DATA"); v && !v->empty()) dataGiven = true;
    return runSelftestMain(get("data"), dataGiven, get("report"), get("fixtures"));
  }
  if (!get("http").empty()) return runHTTP(get("data"), get("http"), get("seed-demo") == "true", get("fixtures"));
  runStdio(get("data"));
  return 0;
}

}  // namespace kvt
