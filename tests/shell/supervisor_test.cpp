// The supervisor against the fake engine program: restarts, pending calls, the pipes.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "core/text.h"
#include "harness.h"

namespace shell::testing {
namespace {

// Builds the log lines the supervisor is expected to write, one for each wait in seconds, so the
// tests can state waits and logs with the same numbers.
std::vector<std::string> restart_lines(const std::vector<long>& waits) {
  std::vector<std::string> lines;
  for (long w : waits) {
    lines.push_back("[kabuk] motor kapandı, " + std::to_string(w) + " sn sonra yeniden başlatılacak");
  }
  return lines;
}

// Stops the supervisor after n restart waits.
void quit_after_sleeps(Harness& h, size_t n) {
  // The lambda outlives this call, so it keeps its own copies of the link and of n. Raising the
  // flag during a wait ends the supervisor's loop afterwards, which is what lets the tests join
  // its thread.
  h.clock->on_sleep([link = h.app->engine, n](size_t count) {
    if (count >= n) link->quitting = true;
  });
}

// The wait doubles from 1 second and is capped: after 16 the next would be 32, so it becomes 30
// and stays there. The waits run on the harness clock, so the test only reads the lengths asked
// for.
TEST(Supervisor, EngineThatEndsAtOnceBacksOffToThirtySeconds) {
  Harness h;
  h.script("exit 0\n");
  quit_after_sleeps(h, 7);
  h.start();
  // Checked before the join, because the thread ends only after the quit flag is raised in the
  // seventh wait. If the waits never came, the join would block.
  ASSERT_TRUE(h.clock->wait_sleeps(7));
  h.thread.join();
  EXPECT_EQ(h.clock->sleeps(), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(h.log_lines(), restart_lines({1, 2, 4, 8, 16, 30, 30}));
  // Every end tells the page that WhatsApp is off.
  EXPECT_EQ(h.hooks->count_events("wa"), 7u);
  EXPECT_EQ(h.hooks->events()[0], (json{{"ev", "wa"}, {"p", {{"status", "kapali"}}}}));
  EXPECT_TRUE(h.hooks->wa.empty());  // the tray's status waits for the engine's own event
  // No engine got ready: after the second failed start the window shows what the page knows.
  EXPECT_EQ(h.hooks->shown, 1);
  EXPECT_EQ(h.hooks->forwarded_when_shown, 2u);
}

TEST(Supervisor, MissingEngineIsRetriedWithTheSameBackOff) {
  Harness h;
  // The "yok" folder is never created, so the start itself fails and no process runs. This takes
  // another path than an engine that starts and then ends.
  h.app->engine_path = h.dir + "/yok/kvt-backend";
  quit_after_sleeps(h, 6);
  h.start();
  ASSERT_TRUE(h.clock->wait_sleeps(6));
  h.thread.join();
  EXPECT_EQ(h.clock->sleeps(), (std::vector<long>{1, 2, 4, 8, 16, 30}));
  ASSERT_EQ(h.log_lines().size(), 6u);
  EXPECT_EQ(h.log_lines()[0], "[kabuk] motor başlatılamadı: No such file or directory");
  // Only the shell knows why: the page is told as an engine's "fatal" tells it, and the window
  // shows it after the second try.
  const json told{{"ev", "fatal"}, {"p", "motor başlatılamadı: No such file or directory"}};
  // Six tries give six identical events and nothing else. Unlike an engine that ran and ended, a
  // failed start sends no "wa" event.
  EXPECT_EQ(h.hooks->events(), std::vector<json>(6, told));
  EXPECT_EQ(h.hooks->shown, 1);
  EXPECT_EQ(h.hooks->forwarded_when_shown, 2u);
}

// An engine that cannot open says why at once: the window shows with that reason forwarded
// first, whatever the start flags, except in smoke mode; an engine that got ready once never
// shows it for a later failure.
TEST(Supervisor, AFatalStartShowsTheWindowOnce) {
  // The rows differ in the start flags and in whether the first run gets ready. Only smoke mode
  // expects no window at all; the last row expects a single showing in spite of the failures that
  // follow.
  struct Case {
    bool hidden, smoke, readyFirst;
    int shown;
  } cases[] = {{false, false, false, 1}, {true, false, false, 1}, {false, true, false, 0}, {false, false, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hidden ? "hidden " : "") + (c.smoke ? "smoke " : "") + (c.readyFirst ? "ready first" : ""));
    Harness h;
    h.app->hidden = c.hidden;
    h.app->smoke = c.smoke;
    // Without a run number the script serves every run that has none of its own. In the row that
    // is ready first, the next line replaces it for run 1 only, so runs 2 and 3 end with the fatal
    // event.
    h.script("send {\"ev\":\"fatal\",\"p\":\"mkdir /veri: Not a directory\"}\nexit 1\n");
    if (c.readyFirst) h.script("send {\"ev\":\"ready\",\"p\":{}}\nexit 0\n", 1);
    quit_after_sleeps(h, 3);
    h.start();
    ASSERT_TRUE(h.clock->wait_sleeps(3));
    h.thread.join();
    EXPECT_EQ(h.hooks->shown, c.shown);
    // Left out for the row that is ready first, because its first forwarded event is "ready" and
    // not the reason for a failure.
    if (!c.readyFirst && c.shown) {
      EXPECT_EQ(h.hooks->forwarded_when_shown, 1u) << "after the reason reached the page";
      EXPECT_EQ(h.hooks->events()[0], (json{{"ev", "fatal"}, {"p", "mkdir /veri: Not a directory"}}));
    }
  }
}

// How long the fifth run lasts, and the two waits that must follow it: the one right after that
// run and the one after the next, which ends at once.
struct LongRunCase {
  std::chrono::milliseconds ran;
  long wait_after_run;
  long wait_after_that;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages, where the
// struct would otherwise appear as raw bytes.
void PrintTo(const LongRunCase& c, std::ostream* os) { *os << c.ran.count() << " ms"; }

class SupervisorLongRun : public ::testing::TestWithParam<LongRunCase> {};

// Four short runs bring the waits to 1, 2, 4 and 8. If the fifth lasts 61 seconds the delay starts
// over with 1 and 2; at exactly 60 it goes on with 16 and 30. The limit itself does not count as a
// long run.
TEST_P(SupervisorLongRun, DelayResetsOnlyAfterMoreThanSixtySeconds) {
  const LongRunCase c = GetParam();
  Harness h;
  h.script("exit 0\n");
  // Run 5 alone stays up and serves calls; the runs before and after it end at once by the script
  // above.
  h.script("send {\"ev\":\"ready\",\"p\":{}}\nserve\n", 5);
  quit_after_sleeps(h, 6);
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));  // the fifth run, after waits 1, 2, 4, 8
  // Moves the harness clock instead of waiting a real minute. It has to happen after "ready", when
  // the fifth run has surely begun, and before the engine is told to end.
  h.clock->advance(c.ran);
  // The engine ends instead of answering, so this call fails with the error for pending calls and
  // doubles as the signal to end the run.
  EXPECT_EQ(call(h.app->engine, "exit", {0}).error, "Arka plan motoru yeniden başlatılıyor, tekrar deneyin");
  ASSERT_TRUE(h.clock->wait_sleeps(6));
  h.thread.join();
  EXPECT_EQ(h.clock->sleeps(), (std::vector<long>{1, 2, 4, 8, c.wait_after_run, c.wait_after_that}));
  // The first four waits fill entries 0 to 3. The line for the fifth wait is at index 5, as one
  // other line is logged in between.
  EXPECT_EQ(h.log_lines()[5], restart_lines({c.wait_after_run})[0]);
}

// The suffix is made from whole seconds, giving ran61s and ran60s. googletest accepts only
// letters, digits and underscores here, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Runs, SupervisorLongRun,
                         ::testing::Values(LongRunCase{std::chrono::seconds(61), 1, 2},
                                           LongRunCase{std::chrono::seconds(60), 16, 30}),
                         [](const auto& info) { return "ran" + std::to_string(info.param.ran.count() / 1000) + "s"; });

// Two moments give two errors: a call already sent when the engine ends, and a call made while no
// engine runs. Neither may leave its caller waiting.
TEST(Supervisor, PendingCallsFailWhenTheEngineEndsAndCallsDuringRestartFailAtOnce) {
  Harness h;
  h.script("send {\"ev\":\"ready\",\"p\":{}}\nserve\n");
  std::optional<CallResult> during_restart;
  // Runs inside the restart wait, when there is no engine to write to. The call has to return at
  // once; if it waited for an answer, it would hold up the restart it depends on.
  h.clock->on_sleep([&, link = h.app->engine](size_t) { during_restart = call(link, "echo", json::array()); });
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));

  std::vector<std::future<CallResult>> held;
  for (int i = 0; i < 2; ++i) {
    // Each call blocks until it is answered, and "hold" is not answered by itself, so each gets a
    // thread of its own.
    held.push_back(std::async(std::launch::async, [&h, i] { return call(h.app->engine, "hold", {i}); }));
  }
  // Both holds are written before the engine is told to end.
  auto lines_read = [&] {
    std::string r = h.read_lines(1);
    return std::count(r.begin(), r.end(), '\n');
  };
  // Without this wait the "exit" line could reach the engine before the holds, and they would fail
  // for another reason. The loop gives up after about 30 seconds.
  for (int tries = 0; tries < 3000 && lines_read() < 2; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  call(h.app->engine, "exit", {1});
  for (auto& f : held) EXPECT_EQ(f.get().error, "Arka plan motoru yeniden başlatılıyor, tekrar deneyin");

  // The second "ready" comes from run 2, so the wait with its hook is over and during_restart has
  // been filled in.
  ASSERT_TRUE(h.hooks->wait_event("ready", 2));
  ASSERT_TRUE(during_restart);
  EXPECT_EQ(during_restart->error, "Arka plan motoru çalışmıyor (yeniden başlatılıyor)");
  // Uses the same link object as before the restart: callers keep it and need not fetch another
  // for the new engine.
  CallResult after = call(h.app->engine, "echo", {"tamam"});
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.out, (json{{"ch", "echo"}, {"args", {"tamam"}}}));
  // Failed calls must also leave the table of pending calls, or each restart would add entries
  // that no answer ever removes.
  EXPECT_TRUE(h.app->engine->pending.empty());
}

TEST(Supervisor, AnswersAreMatchedToTheirCallsInAnyOrder) {
  Harness h;
  h.script("send {\"ev\":\"ready\",\"p\":{}}\nserve\n");
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));
  auto link = h.app->engine;
  // Read before any call is made, so the three calls below are expected to take first, first + 1
  // and first + 2.
  const uint64_t first = link->next_id.load();
  std::vector<std::optional<CallResult>> got(2);
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < 2; ++i) {
    // api() returns without waiting and hands over the result later from another thread, so the
    // results are stored under the lock and announced through the condition variable.
    api(link, "hold", {i}, [&, i](CallResult r) {
      std::lock_guard lock(mu);
      got[i] = std::move(r);
      cv.notify_all();
    });
  }
  EXPECT_EQ(call(link, "flush", json::array()).out, "flushed");  // answered before the holds
  ASSERT_TRUE(eventually(mu, cv, [&] { return got[0] && got[1]; }));
  // Each result must carry the argument of its own call. Answers matched by order of arrival would
  // give the result of "flush" to the first hold.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(got[i]->out, (json{{"ch", "hold"}, {"args", {i}}}));

  std::istringstream read(h.read_lines(1));
  std::string line;
  uint64_t expected = first;
  while (std::getline(read, line)) EXPECT_EQ(json::parse(line)["id"], expected++);
  // Exactly three lines were read, with ids rising by one, so the calls were written whole and in
  // the order they were made.
  EXPECT_EQ(expected, first + 3);
}

// Covers the opposite direction. The "req" call makes the fake engine send a request of its own to
// the shell, and the reply it receives comes back as the result of that call. The rid is numbered
// by the engine and has to be returned unchanged.
TEST(Supervisor, EngineRequestsAreAnsweredOnTheLink) {
  Harness h;
  h.script("send {\"ev\":\"ready\",\"p\":{}}\nserve\n");
  h.dialogs->save_answer = "/ev/siparisler.xlsx";
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));
  auto link = h.app->engine;

  CallResult set = call(link, "req", {"secret:set", {"profile:a", "gizli"}});
  EXPECT_EQ(set.out, (json{{"rid", 1}, {"ok", true}, {"out", nullptr}}));
  EXPECT_EQ(h.secrets->items["profile:a"], "gizli");
  EXPECT_EQ(call(link, "req", {"secret:get", {"profile:a"}}).out, (json{{"rid", 2}, {"ok", true}, {"out", "gizli"}}));
  EXPECT_EQ(call(link, "req", {"dialog:save", {{{"defaultPath", "siparisler.xlsx"}}}}).out,
            (json{{"rid", 3}, {"ok", true}, {"out", "/ev/siparisler.xlsx"}}));
  // An unknown request is answered with an error and not ignored, so an engine waiting for this
  // rid always gets its reply.
  EXPECT_EQ(call(link, "req", {"secret:list"}).out,
            (json{{"rid", 4}, {"ok", false}, {"error", "bilinmeyen kabuk isteği: secret:list"}}));
}

TEST(Supervisor, OutputIsCutIntoLinesAndBadTextEndsTheRun) {
  Harness h;
  const std::string big(20000, 'x');
  // Run 1: a CRLF line, a line that is not UTF-8 (the run ends there), a line never routed.
  h.script("raw 7b226576223a2261227d0d0a\nraw ff0a\nsend {\"ev\":\"b\"}\n", 1);
  // Run 2: a line longer than one read, and a last line without its line break.
  h.script("send {\"ev\":\"big\",\"p\":\"" + big + "\"}\nraw 7b226576223a2263227d\nexit 0\n", 2);
  quit_after_sleeps(h, 2);
  h.start();
  ASSERT_TRUE(h.clock->wait_sleeps(2));
  h.thread.join();
  std::vector<std::string> names;
  // Each ended run adds a "wa" event of its own, which says nothing about how the output was cut,
  // so those are left out.
  for (const auto& e : h.hooks->events()) {
    if (e["ev"] != "wa") names.push_back(e["ev"]);
  }
  // "b" is missing because the bad line before it ended run 1. "c" is there although its line was
  // never closed: the rest left at the end of the output still counts as a line.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "big", "c"}));
  // Index 2, because "a" and the "wa" event from the end of run 1 come first. The whole text must
  // survive being put together from several reads.
  EXPECT_EQ(h.hooks->events()[2]["p"], big);
}

TEST(Supervisor, ALineOverTheCapIsDroppedWithALogLineAndTheLinkGoesOn) {
  Harness h;
  // "ready" is sent after the long line, so once it arrives the long line has already been dealt
  // with, and the checks below need no further wait.
  h.script("big " + std::to_string(kMaxLinkLine) + "\nsend {\"ev\":\"ready\",\"p\":{}}\nserve\n");
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));
  EXPECT_EQ(h.hooks->count_events("big"), 0u);
  const auto logs = h.log_lines();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[kabuk] motorun 64 MiB üstü satırı atıldı (1)"), 1);
  EXPECT_TRUE(call(h.app->engine, "echo", {1}).ok);
}

// The shell's reply lines the fake engine has read, once pred holds for them (bounded).
std::vector<json> replies_when(Harness& h, const std::function<bool(const std::vector<json>&)>& pred) {
  std::vector<json> replies;
  // Polls in real time for at most 15 seconds, since the replies are written by other threads and
  // land in the engine's record at no fixed moment.
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;) {
    // The whole record is read again on each round, so the earlier findings must go or they would
    // be counted twice.
    replies.clear();
    std::istringstream lines(h.read_lines(1));
    for (std::string line; std::getline(lines, line);) {
      // The last line may be only half written at this point. Parsing without exceptions turns it
      // into a value that is no object, so it is skipped and found whole on a later round.
      json v = json::parse(line, nullptr, false);
      // Only replies carry a "rid"; calls from the shell, which carry an "id", are in the same
      // record and must not be counted.
      if (v.is_object() && v.contains("rid")) replies.push_back(v);
    }
    if (pred(replies)) return replies;
    std::this_thread::sleep_for(10ms);
  }
  // Marks the test as failed but does not end it, and the caller still gets the replies found so
  // far.
  ADD_FAILURE() << "the replies never came: " << replies.size();
  return replies;
}

// The gate keeps the first dialog open while the other 19 of the 20 requests arrive, so the
// refusals have to come while it is still showing.
TEST(Supervisor, OneFileDialogAtATimeTheOthersAreRefusedAtOnce) {
  Harness h;
  TestGate gate;
  h.dialogs->on_show = [&] { gate.pass(); };
  h.dialogs->open_answer = std::vector<std::string>{"/ev/a.png"};
  h.script("reqs 20 dialog:open [{}]\nserve\n");
  h.start();
  ASSERT_TRUE(gate.wait_inside(1));
  auto refused = [](const std::vector<json>& r) {
    return std::count_if(r.begin(), r.end(), [](const json& v) {
      return v["ok"] == false && v["error"] == kDialogAlreadyOpen;
    });
  };
  // The gate is still closed here, so these replies cannot have waited for the dialog to finish.
  replies_when(h, [&](const auto& r) { return refused(r) == 19; });
  EXPECT_EQ(h.dialogs->seen.size(), 1u);
  gate.open();
  auto all = replies_when(h, [](const auto& r) { return r.size() == 20; });
  EXPECT_EQ(refused(all), 19);
  EXPECT_EQ(gate.most(), 1u);
  // The place is free again once the dialog is closed.
  EXPECT_TRUE(answer_shell_request(*h.app, "dialog:open", json::array()).ok);
}

// With every worker held at the gate, the requests pile up behind them. At most
// kMaxWaitingRequests can wait and kRequestWorkers can be in progress; the rest of the 1000 is
// dropped without a reply.
TEST(Supervisor, EngineRequestsTakeAFewThreadsAndAFloodIsDroppedWithALogLine) {
  Harness h;
  TestGate gate;
  h.secrets->on_read = [&] { gate.pass(); };
  h.secrets->items["a"] = "b";
  h.script("reqs 1000 secret:get [\"a\"]\nsend {\"ev\":\"after\",\"p\":{}}\nserve\n");
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("after"));  // every request has been read
  // Makes sure that all workers are really busy at the same time before the gate opens, which the
  // later check of the highest count relies on.
  ASSERT_TRUE(gate.wait_inside(kRequestWorkers));
  gate.open();
  replies_when(h, [](const auto& r) { return r.size() >= kMaxWaitingRequests; });
  // Stopped first so that no reply can be added while they are counted. The predicate that is
  // always true then simply returns what has been recorded.
  h.stop();
  EXPECT_LE(replies_when(h, [](const auto&) { return true; }).size(), kMaxWaitingRequests + kRequestWorkers);
  EXPECT_EQ(gate.most(), kRequestWorkers);
  const auto logs = h.log_lines();
  // Hundreds of requests are dropped, yet only one line is logged for the whole flood.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "[kabuk] motorun istekleri atılıyor: 256 istek bekliyor"), 1);
}

// Writing to a pipe that nobody reads raises SIGPIPE, which by default ends the process. The test
// can only go on if the signal is suppressed and the write comes back as an error text.
TEST(EnginePipes, WritingToADeadEngineFailsAndTheShellLivesOn) {
  Harness h;
  h.script("exit 0\n");
  auto spawned = spawn_with_pipes(FAKE_ENGINE_PATH);
  ASSERT_EQ(spawned.index(), 0u) << std::get<1>(spawned);
  SpawnedChild child = std::get<0>(spawned);
  // The read end of the pipe closes with the process. Waiting for the exit makes the broken pipe
  // certain; a write made earlier could still land in the buffer.
  child.process.wait_exited();
  child.process.reap();
  h.app->engine->set_stdin(child.stdin_fd);
  auto err = write_engine_line(*h.app->engine, json{{"id", 1}});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "motora yazılamadı: Broken pipe");
  close(child.stdout_fd);
}

// A reader sees the end of its input only when every copy of the write end is closed. If the
// second child had inherited the first one's, closing it here would not be enough, and an engine
// could outlive the shell's attempt to end it.
TEST(EnginePipes, EngineSeesEndOfInputWhileOtherChildrenRun) {
  Harness h;  // no script: each child waits for the end of its input
  auto a = spawn_with_pipes(FAKE_ENGINE_PATH);
  auto b = spawn_with_pipes(FAKE_ENGINE_PATH);
  ASSERT_EQ(a.index(), 0u);
  ASSERT_EQ(b.index(), 0u);
  SpawnedChild ca = std::get<0>(a), cb = std::get<0>(b);
  close(ca.stdin_fd);
  bool a_ended = false;
  // Polls for about 30 seconds instead of using wait_exited(), which would block for good in
  // exactly the case this test is meant to catch.
  for (int i = 0; i < 3000 && !a_ended; ++i) {
    a_ended = ca.process.has_exited();
    if (!a_ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(a_ended) << "the second child holds the first one's input open";
  // The other child must still be running, which shows that the first ended because of its own
  // input and not for a reason common to both.
  EXPECT_FALSE(cb.process.has_exited());
  close(cb.stdin_fd);
  cb.process.wait_exited();
  ca.process.reap();
  cb.process.reap();
  close(ca.stdout_fd);
  close(cb.stdout_fd);
}

#ifdef KVT_BACKEND_PATH
TEST(RealEngine, ReadyAndOneCallRoundTrip) {
  Harness h;
  const std::string data = h.dir + "/veri";
  // Must be set before the start, because the engine takes over the environment of this process.
  // The folder lies inside the harness directory, so the run keeps its data there.
  setenv("KVT_USER_DATA", data.c_str(), 1);
  h.app->engine_path = KVT_BACKEND_PATH;
  h.start();
  ASSERT_TRUE(h.hooks->wait_event("ready"));
  json ready;
  for (const auto& e : h.hooks->events()) {
    if (e["ev"] == "ready") ready = e["p"];
  }
  EXPECT_EQ(ready["version"], "0.2.2");
  ASSERT_TRUE(ready["dataDir"].is_string());
  // The link works out the media folder from the data folder in the "ready" event, so it is known
  // only once that event has been handled.
  EXPECT_EQ(h.app->engine->media_folder(), ready["dataDir"].get<std::string>() + "/medya");
  CallResult info = call(h.app->engine, "app:info", json::array());
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.out["version"], "0.2.2");
  h.stop();  // the engine ends on the end of its input
  // An empty child after stop() shows that the process was collected and the link no longer refers
  // to it.
  EXPECT_FALSE(h.app->engine->child);
}
#endif

}  // namespace
}  // namespace shell::testing
