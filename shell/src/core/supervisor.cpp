#include "supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <thread>

#include "requests.h"
#include "text.h"

namespace shell {

Instant SteadyClock::now() { return std::chrono::steady_clock::now(); }

void SteadyClock::sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void ShellApp::write_log(const std::string& line) const {
  if (log) {
    log(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

namespace {

// Starts that failed (no program, a "fatal", an end) before any engine got ready, after which
// the window shows what the page knows of it instead of staying hidden.
constexpr int kFailedStartsBeforeWindow = 2;

// An engine that cannot get ready must not leave the owner with nothing on the screen: the
// window shows the page, which says why. Once per shell, never in smoke mode.
void show_failed_start(const std::shared_ptr<ShellApp>& app) {
  EngineLink& link = *app->engine;
  if (app->smoke || link.ready_seen.load() || link.failure_shown.exchange(true)) return;
  app->hooks->show_main_window();
}

const json* member(const json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

void handle_event(const std::shared_ptr<ShellApp>& app, const std::string& name, const json& p) {
  EngineLink& link = *app->engine;
  if (name == "wa") {
    app->hooks->set_wa_status(p);
  } else if (name == "system") {
    app->hooks->apply_system_settings(p);
  } else if (name == "ready") {
    if (const json* dir = member(p, "dataDir"); dir && dir->is_string()) {
      std::string folder = dir->get<std::string>();
      if (!folder.empty() && folder.back() != '/') folder += '/';
      link.set_media_folder(folder + "medya");
    }
    const json* system = member(p, "system");
    if (system) app->hooks->apply_system_settings(*system);
    if (!link.ready_seen.exchange(true)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(app->clock->now() -
                                                                      link.started);
      app->write_log("[kabuk] motor hazır: " + std::to_string(ms.count()) + " ms");
      if (!app->smoke) {
        const json* minimized = system ? member(*system, "start_minimized") : nullptr;
        bool stay_hidden = app->hidden && minimized && minimized->is_boolean() &&
                           minimized->get<bool>();
        if (!stay_hidden) app->hooks->show_main_window();
      }
    }
  } else if (name == "fatal") {
    app->write_log("[kabuk] motor açılamadı: " +
                   p.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  app->hooks->forward_engine_event(json{{"ev", name}, {"p", p}});
  // After forwarding, so that the page that appears already has the reason.
  if (name == "fatal") show_failed_start(app);
}

}  // namespace

std::optional<uint64_t> as_id(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

void route_engine_line(const std::shared_ptr<ShellApp>& app, std::string_view line) {
  json v = json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return;

  const json* p = member(v, "p");
  if (const json* ev = member(v, "ev"); ev && ev->is_string()) {
    handle_event(app, ev->get<std::string>(), p ? *p : json(nullptr));
    return;
  }
  if (auto rid = as_id(member(v, "rid"))) {
    const json* req = member(v, "req");
    const json* args = member(v, "args");
    std::string name = req && req->is_string() ? req->get<std::string>() : std::string();
    json arguments = args ? *args : json::array();
    // A dialog may wait for the user: never on this thread. A request the pool cannot take
    // goes unanswered and the engine's own wait ends it.
    const bool taken = app->requests->post(
        [app, id = *rid, name = std::move(name), arguments = std::move(arguments)]() mutable {
          handle_shell_request(app, app->engine, id, std::move(name), std::move(arguments));
        });
    if (taken) {
      app->requests_overflowing = false;
    } else if (!app->requests_overflowing.exchange(true)) {
      app->write_log("[kabuk] motorun istekleri atılıyor: " + std::to_string(kMaxWaitingRequests) +
                     " istek bekliyor");
    }
    return;
  }
  if (auto id = as_id(member(v, "id"))) {
    const json* ok = member(v, "ok");
    CallResult result;
    if (ok && ok->is_boolean() && ok->get<bool>()) {
      const json* out = member(v, "out");
      result = CallResult::value(out ? *out : json(nullptr));
    } else {
      const json* err = member(v, "error");
      result = CallResult::failure(err && err->is_string() ? err->get<std::string>()
                                                           : std::string(kUnknownError));
    }
    deliver_answer(*app->engine, *id, std::move(result));
  }
}

void read_engine_output(const std::shared_ptr<ShellApp>& app, int fd) {
  LineSplitter splitter;
  auto sink = [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    route_engine_line(app, line);
    return true;
  };
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    bool go_on = false;
    if (n == 0) {
      splitter.finish(sink);
    } else {
      go_on = splitter.feed(std::string_view(buf, static_cast<size_t>(n)), sink);
    }
    // The link goes on after a line that was too long: only that line is lost.
    if (size_t dropped = splitter.take_dropped()) {
      app->write_log("[kabuk] motorun 64 MiB üstü satırı atıldı (" + std::to_string(dropped) + ")");
    }
    if (!go_on) return;
  }
}

void run_engine_supervisor(std::shared_ptr<ShellApp> app) {
  using std::chrono::seconds;
  EngineLink& link = *app->engine;

  std::string path = app->engine_path;
  if (path.empty()) {
    auto folder = own_program_folder();
    if (folder.index() == 1) {
      app->write_log("[kabuk] " + std::get<1>(folder));
      return;
    }
    path = std::get<0>(folder) + "/kvt-backend";
  }

  int delay = 1;  // seconds, 1..30
  int failed_starts = 0;
  auto start_failed = [&] {
    if (!link.ready_seen.load() && ++failed_starts >= kFailedStartsBeforeWindow) show_failed_start(app);
  };
  auto wait_and_grow = [&](int wait) {
    app->clock->sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(seconds(wait)));
    delay = std::min(wait * 2, 30);
  };

  while (!link.quitting.load()) {
    const Instant cycle_start = app->clock->now();
    auto spawned = spawn_with_pipes(path);
    if (spawned.index() == 1) {
      const std::string why = "motor başlatılamadı: " + std::get<1>(spawned);
      app->write_log("[kabuk] " + why);
      // Only the shell knows this reason: the page is told, as an engine tells its own.
      app->hooks->forward_engine_event(json{{"ev", "fatal"}, {"p", why}});
      start_failed();
      wait_and_grow(delay);
      continue;
    }
    SpawnedChild& child = std::get<0>(spawned);
    link.set_stdin(child.stdin_fd);
    {
      std::lock_guard lock(link.child_mu);
      link.child = child.process;
    }

    read_engine_output(app, child.stdout_fd);

    ::close(child.stdout_fd);
    link.close_stdin();
    // Wait for the end without holding the child lock, so that quitting can still poll and
    // terminate the process; reaping happens under the lock together with clearing the field.
    child.process.wait_exited();
    {
      std::lock_guard lock(link.child_mu);
      child.process.reap();
      link.child.reset();
    }
    fail_all_pending(link, kEngineRestarting);

    if (link.quitting.load()) return;

    const bool long_run = app->clock->now() - cycle_start > seconds(60);
    const int wait = long_run ? 1 : delay;
    app->write_log("[kabuk] motor kapandı, " + std::to_string(wait) +
                   " sn sonra yeniden başlatılacak");
    app->hooks->forward_engine_event(json{{"ev", "wa"}, {"p", {{"status", "kapali"}}}});
    start_failed();
    wait_and_grow(wait);
  }
}

}  // namespace shell
