// Line cutting, routing of the engine's lines and the first-"ready" actions, in process.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <sstream>

#include "core/assets.h"
#include "core/serial_worker.h"
#include "core/text.h"
#include "harness.h"

namespace shell::testing {
namespace {

// A line may be cut anywhere, even between "\r" and "\n": "long", "er\r" and "\nlast\r" must give
// "longer" and then "last". So a carriage return at the end of a chunk can't be passed on as text,
// and finish() strips one from the unfinished last line too.
TEST(LineSplitter, CutsAcrossChunksAndDropsCarriageReturns) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  s.feed("ab", sink);
  s.feed("c\r\nd\n\nlong", sink);
  s.feed("er\r", sink);
  s.feed("\nlast\r", sink);
  s.finish(sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "d", "", "longer", "last"}));
}

TEST(LineSplitter, LinesOverTheCapAreDroppedWholeAndNeverHeld) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t dropped;
  };
  // Cap of 8 bytes.
  const std::vector<Case> cases = {
      {"at the cap", {"12345678\n"}, {"12345678"}, 0},
      {"at the cap with a carriage return", {"12345678\r\n"}, {"12345678"}, 0},
      {"one over", {"123456789\nok\n"}, {"ok"}, 1},
      {"one over with a carriage return", {"123456789\r\nok\n"}, {"ok"}, 1},
      {"over across chunks", {"1234", "5678", "90ab", "cd\nok\n"}, {"ok"}, 1},
      {"two long lines in one chunk", {"1234567890\nab\n1234567890\ncd"}, {"ab", "cd"}, 2},
      {"a long last line without its end", {"ok\n1234567890"}, {"ok"}, 1},
      {"an empty line after a long one", {"1234567890\n\n"}, {""}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s(8);
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    };
    // Sampled after each feed, so this is what the splitter carries from one chunk to the next,
    // not what it looks at within a chunk.
    size_t most_held = 0;
    for (const auto& chunk : c.chunks) {
      s.feed(chunk, sink);
      most_held = std::max(most_held, s.buffered());
    }
    s.finish(sink);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(s.take_dropped(), c.dropped);
    // Reading the count also resets it, so each dropped line is reported once.
    EXPECT_EQ(s.take_dropped(), 0u);
    // Nine is the cap of 8 plus one byte: "12345678\r" may still become a line of exactly 8 bytes
    // once its "\n" comes.
    EXPECT_LE(most_held, 9u);
  }
}

TEST(LineSplitter, TheLinkCapIsSixtyFourMebibytes) {
  LineSplitter s;
  size_t taken = 0;
  // The lines are counted, not kept, so the test holds no copies of 64 MiB lines. The comma
  // expression counts and then returns true.
  auto sink = [&](std::string_view) { return ++taken, true; };
  const std::string mebibyte(size_t{1} << 20, 'x');
  for (int i = 0; i < 64; ++i) s.feed(mebibyte, sink);
  s.feed("\n", sink);
  EXPECT_EQ(taken, 1u);
  // One mebibyte more than the line that was just accepted. The check after each feed shows that
  // the splitter stops holding the line once it is over the cap, instead of growing until the
  // newline.
  for (int i = 0; i < 65; ++i) {
    s.feed(mebibyte, sink);
    EXPECT_LE(s.buffered(), kMaxLinkLine + 1);
  }
  // The newline ends the oversized line, which is dropped, and "ok" after it is taken as usual:
  // taken goes from 1 to 2, not to 3.
  s.feed("\nok\n", sink);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(s.take_dropped(), 1u);
}

TEST(Utf8, ValidationAndLossyText) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // In these cases each bad byte becomes its own U+FFFD (EF BF BD): the three bytes of the
  // surrogate give three of them, the lone "\xC3" gives one. The literal "a\xFF" "b" is split
  // because "b" is a hex digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"Müşteriler", true, "Müşteriler"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"x\xC3", false, "x\xEF\xBF\xBD"},                  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(to_text_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

// A link whose engine input is a pipe the test reads.
class Routing : public ::testing::Test {
 protected:
  // The link gets the write end and the test keeps the read end, so whatever the shell sends to
  // the engine can be read back here. A failed ASSERT in SetUp keeps the test body from running.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    engine_in = fds[0];
    h.app->engine->set_stdin(fds[1]);
  }
  void TearDown() override { close(engine_in); }

  // Parks a page call under id and records how it is settled.
  std::shared_ptr<std::optional<CallResult>> park(uint64_t id) {
    // The result is shared between the caller and the parked callback, so the callback can still
    // write to it after the caller has let go, and the caller can read it after the sender is
    // gone.
    auto got = std::make_shared<std::optional<CallResult>>();
    std::lock_guard lock(h.app->engine->pending_mu);
    h.app->engine->pending[id] =
        std::make_unique<ReplySender>([got](CallResult r) { *got = std::move(r); });
    return got;
  }
  // The next line the shell wrote to the engine, or "" after the bound.
  std::string written_line() {
    // Reads one byte at a time so that nothing behind the newline is taken: two lines written at
    // once are returned by two calls. If the pipe falls silent for 10 seconds in the middle of a
    // line, the part read so far is returned.
    std::string line;
    char c;
    pollfd p{engine_in, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && read(engine_in, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  Harness h;
  int engine_in = -1;
};

// The rules are tried in order: a string "ev" makes an event, then a non-negative integer "rid" a
// request, then an "id" somebody waits for an answer. A key of the wrong type does not match and
// the next rule gets its turn, so "rid":3.0 with "id":1 is an answer. An answer succeeds only when
// "ok" is the boolean true; the text "true" counts as a failure.
TEST_F(Routing, FirstMatchingRuleWins) {
  enum Kind { Event, Request, Answer, Nothing };
  struct Case {
    std::string line;
    Kind kind;
    json expect;  // event: forwarded object; request: reply line; answer: {ok, out|error}
  };
  const std::vector<Case> cases = {
      {R"({"ev":"x","id":1,"ok":true,"p":5})", Event, {{"ev", "x"}, {"p", 5}}},
      {R"({"ev":"y"})", Event, {{"ev", "y"}, {"p", nullptr}}},
      {R"({"rid":7,"id":1,"req":"secret:has","args":["k"]})", Request,
       {{"rid", 7}, {"ok", true}, {"out", false}}},
      {R"({"rid":8})", Request, {{"rid", 8}, {"ok", false}, {"error", "bilinmeyen kabuk isteği: "}}},
      {R"({"rid":9,"req":5,"args":"x"})", Request,
       {{"rid", 9}, {"ok", false}, {"error", "bilinmeyen kabuk isteği: "}}},
      {R"({"rid":3.0,"id":1,"ok":true,"out":7})", Answer, {{"ok", true}, {"out", 7}}},
      {R"({"rid":-1,"id":1,"ok":true})", Answer, {{"ok", true}, {"out", nullptr}}},
      {R"({"ev":5,"id":1,"ok":true,"out":[2]})", Answer, {{"ok", true}, {"out", {2}}}},
      {R"({"id":1,"error":"kötü"})", Answer, {{"ok", false}, {"error", "kötü"}}},
      {R"({"id":1,"ok":false,"error":""})", Answer, {{"ok", false}, {"error", ""}}},
      {R"({"id":1,"ok":false,"error":3})", Answer, {{"ok", false}, {"error", "bilinmeyen hata"}}},
      {R"({"id":1,"ok":"true","out":1})", Answer, {{"ok", false}, {"error", "bilinmeyen hata"}}},
      {R"({"id":1.5,"ok":true})", Nothing, nullptr},
      {R"({"id":"1","ok":true})", Nothing, nullptr},
      {R"({"id":-1,"ok":true})", Nothing, nullptr},
      {R"({"id":2,"ok":true})", Nothing, nullptr},  // nobody waits for 2
      {R"([1,2])", Nothing, nullptr},
      {"not json", Nothing, nullptr},
      {"", Nothing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Every case starts with a call waiting under id 1, so a line that should not be an answer
    // would show by settling it.
    auto got = park(1);
    // The harness lives through all cases and its events pile up, so each case compares with the
    // count before its own line.
    size_t events_before = h.hooks->events().size();
    route_engine_line(h.app, c.line);
    switch (c.kind) {
      case Event:
        ASSERT_EQ(h.hooks->events().size(), events_before + 1);
        EXPECT_EQ(h.hooks->events().back(), c.expect);
        EXPECT_FALSE(got->has_value());
        break;
      case Request:
        // Reading the reply also empties the pipe, so the next request case does not find an old
        // line.
        EXPECT_EQ(json::parse(written_line()), c.expect);
        EXPECT_FALSE(got->has_value());
        break;
      case Answer:
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->ok, c.expect["ok"].get<bool>());
        if ((*got)->ok) {
          EXPECT_EQ((*got)->out, c.expect["out"]);
        } else {
          EXPECT_EQ((*got)->error, c.expect["error"].get<std::string>());
        }
        break;
      case Nothing:
        EXPECT_FALSE(got->has_value());
        EXPECT_EQ(h.hooks->events().size(), events_before);
        break;
    }
    // Dropping an unanswered sender settles its call with an error, so this has to come after the
    // checks above; before them, the "not settled" cases would fail.
    h.app->engine->pending.clear();
  }
}

TEST_F(Routing, ReadyActionsRunOnceAndBeforeForwarding) {
  // The start time in the log line is taken from the harness's clock, so it is exactly 1234 ms
  // however long the test really takes.
  h.clock->advance(1234ms);
  route_engine_line(h.app, R"({"ev":"ready","p":{"dataDir":"/veri","system":{"prevent_sleep":true}}})");
  EXPECT_EQ(h.app->engine->media_folder(), "/veri/medya");
  EXPECT_EQ(h.hooks->system, (std::vector<json>{{{"prevent_sleep", true}}}));
  EXPECT_EQ(h.hooks->shown, 1);
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{"[kabuk] motor hazır: 1234 ms"}));
  EXPECT_TRUE(h.app->engine->ready_seen);

  // A later engine's "ready": folder and settings again, no timing line, no window.
  route_engine_line(h.app, R"({"ev":"ready","p":{"dataDir":"/yeni","system":{"x":1}}})");
  EXPECT_EQ(h.app->engine->media_folder(), "/yeni/medya");
  EXPECT_EQ(h.hooks->system.size(), 2u);
  EXPECT_EQ(h.hooks->shown, 1);
  EXPECT_EQ(h.log_lines().size(), 1u);

  // A "dataDir" that is not a string leaves the folder as it was, and without "system" the
  // settings hook is not called. The event is still forwarded, which makes three.
  route_engine_line(h.app, R"({"ev":"ready","p":{"dataDir":5}})");
  EXPECT_EQ(h.app->engine->media_folder(), "/yeni/medya");
  EXPECT_EQ(h.hooks->system.size(), 2u);
  EXPECT_EQ(h.hooks->count_events("ready"), 3u);
}

// The window stays away in two cases: in a smoke run, or when the hidden flag and a
// "start_minimized" of boolean true come together. The string "true" and the number 1 do not
// count, and the setting alone, without the flag, still shows the window.
TEST_F(Routing, WindowAtFirstReadyFollowsFlags) {
  struct Case {
    bool hidden, smoke;
    std::string minimized;
    bool shown;
  };
  const std::vector<Case> cases = {
      {true, false, "true", false},  {false, false, "true", true}, {true, false, "\"true\"", true},
      {true, false, "1", true},      {true, false, "false", true}, {false, true, "false", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimized + (c.hidden ? " hidden" : "") + (c.smoke ? " smoke" : ""));
    h.app->hidden = c.hidden;
    h.app->smoke = c.smoke;
    // Makes the next "ready" count as the first again; otherwise only the first case could show a
    // window.
    h.app->engine->ready_seen = false;
    h.hooks->shown = 0;
    // The value is pasted in as raw JSON, which lets the cases try a string and a number as well
    // as a boolean.
    route_engine_line(h.app, R"({"ev":"ready","p":{"system":{"start_minimized":)" + c.minimized + "}}}");
    EXPECT_EQ(h.hooks->shown, c.shown ? 1 : 0);
  }
}

// Each event reaches its own handler and the page as well, hence three forwarded events. The
// "fatal" payload is logged as JSON text, which is why the expected line has quotes around the
// message.
TEST_F(Routing, StatusSystemAndFatalEvents) {
  route_engine_line(h.app, R"({"ev":"wa","p":{"status":"bagli"}})");
  route_engine_line(h.app, R"({"ev":"system","p":{"open_at_login":false}})");
  route_engine_line(h.app, R"({"ev":"fatal","p":"veritabanı açılamadı"})");
  EXPECT_EQ(h.hooks->wa, (std::vector<json>{{{"status", "bagli"}}}));
  EXPECT_EQ(h.hooks->system, (std::vector<json>{{{"open_at_login", false}}}));
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{"[kabuk] motor açılamadı: \"veritabanı açılamadı\""}));
  EXPECT_EQ(h.hooks->events().size(), 3u);
}

TEST_F(Routing, CallsGetFreshIdsAndFailedWritesLeaveNothingPending) {
  auto link = h.app->engine;
  const uint64_t first = link->next_id.load();
  std::vector<std::optional<CallResult>> got(2);
  api(link, "a:b", json::array({1}), [&](CallResult r) { got[0] = std::move(r); });
  api(link, "c:d", json::array(), [&](CallResult r) { got[1] = std::move(r); });
  EXPECT_EQ(json::parse(written_line()), (json{{"id", first}, {"ch", "a:b"}, {"args", {1}}}));
  EXPECT_EQ(json::parse(written_line())["id"], first + 1);

  // The answers come in reverse order, so the calls can only be matched by id; matching by arrival
  // would swap "a" and "b".
  route_engine_line(h.app, R"({"id":)" + std::to_string(first + 1) + R"(,"ok":true,"out":"b"})");
  route_engine_line(h.app, R"({"id":)" + std::to_string(first) + R"(,"ok":true,"out":"a"})");
  EXPECT_EQ(got[0]->out, "a");
  EXPECT_EQ(got[1]->out, "b");

  // With the engine's input closed the write fails, and call() must return the error at once
  // rather than wait for an answer that can't come. No entry may stay behind in pending.
  link->close_stdin();
  CallResult r = call(link, "x:y", json::array());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Arka plan motoru çalışmıyor (yeniden başlatılıyor)");
  EXPECT_TRUE(link->pending.empty());
}

// An engine that stops reading: the pipe fills, the writes wait on the worker, and the caller
// goes on. Once the engine reads again, every line arrives whole, in the order of the calls.
TEST_F(Routing, CallsPostedToTheWorkerNeverWaitForTheEngineAndKeepTheirOrder) {
  auto link = h.app->engine;
  const uint64_t first = link->next_id.load();
  // Twelve lines of 20000 bytes are about 240 kB, while a Linux pipe holds 64 KiB by default, so
  // the worker is stuck after roughly three of them until the test reads.
  const std::string big(20000, 'x');  // a few of these fill the pipe
  constexpr int kCalls = 12;
  std::atomic<int> settled{0};
  {
    SerialWorker writer;
    // Posting runs on a thread of its own so that a blocking post() shows as a timeout below. The
    // future is declared after the worker, so it is destroyed first, and its destructor waits for
    // the posting thread while the worker still exists.
    auto posted = std::async(std::launch::async, [&] {
      for (int i = 0; i < kCalls; ++i) {
        writer.post([link, i, &big, &settled] {
          api(link, "c:" + std::to_string(i), json::array({big}), [&settled](CallResult) { ++settled; });
        });
      }
    });
    // the poster is done while nothing has been read (a fail-fast cap, not a timing)
    EXPECT_EQ(posted.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "posting waited for the engine";
    // drain the pipe: the worker's blocked writes go on as the engine reads
    std::string got;
    char buf[65536];
    // A read may end in the middle of a line, so newlines are counted, and the lines are parsed
    // only when all twelve are complete.
    while (std::count(got.begin(), got.end(), '\n') < kCalls) {
      pollfd p{engine_in, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "the worker stopped writing";
      ssize_t n = read(engine_in, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    std::istringstream lines(got);
    std::string line;
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      json v = json::parse(line);
      EXPECT_EQ(v["id"], first + i);
      EXPECT_EQ(v["ch"], "c:" + std::to_string(i));
    }
    posted.get();
  }
  // Nobody answered these calls, so all twelve still wait. Failing them must settle each one
  // exactly once.
  fail_all_pending(*link, "son");
  EXPECT_EQ(settled.load(), kCalls);
}

// A ReplySender that is destroyed without an answer settles its call itself, so a caller is never
// left waiting. One that was settled already stays silent on destruction: after fail_all_pending()
// the given text is still there, not "motor cevap vermedi".
TEST(ReplySlot, DroppedOrReplacedSlotSaysNoAnswer) {
  Harness h;
  auto link = h.app->engine;
  std::optional<CallResult> got;
  {
    ReplySender s([&](CallResult r) { got = std::move(r); });
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, "motor cevap vermedi");

  got.reset();
  link->pending[5] = std::make_unique<ReplySender>([&](CallResult r) { got = std::move(r); });
  fail_all_pending(*link, "Arka plan motoru yeniden başlatılıyor, tekrar deneyin");
  EXPECT_EQ(got->error, "Arka plan motoru yeniden başlatılıyor, tekrar deneyin");
  EXPECT_TRUE(link->pending.empty());
}

}  // namespace
}  // namespace shell::testing

namespace shell::testing {
namespace {

// The checks have to apply to the decoded path: "/..%2fetc/passwd" looks like one odd name until
// "%2f" becomes a slash. Broken escapes, zero bytes, backslashes, empty segments and a trailing
// slash give no path at all; only "/" and the empty path stand for index.html.
TEST(Assets, RequestPathsStayInsideTheInterfaceFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-ab12.js", "assets/index-ab12.js"},
      {"/third-party-notices.txt", "third-party-notices.txt"},
      {"/a%20b.css", "a b.css"},
      {"/..%2fetc/passwd", std::nullopt},
      {"/assets/%2e%2e/%2e%2e/x", std::nullopt},
      {"/assets/../x", std::nullopt},
      {"/a//b", std::nullopt},
      {"/a\\..\\b", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%2", std::nullopt},
      {"/assets/", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asset_relative_path(in), want) << in;
  EXPECT_EQ(asset_content_type("assets/INDEX.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("x.bin"), "application/octet-stream");
}

// Scheme and host must match exactly, with no port or user, and the slash after the host is
// required. "localhost.evil" shows why comparing the beginning of the address up to the host name
// would not do.
TEST(Assets, OnlyTheInterfaceItselfIsTheInterface) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"kvt-app://localhost/index.html", true},
      {"kvt-app://localhost/", true},
      {"kvt-app://localhost/assets/x.js?v=1#top", true},
      {"kvt-app://localhost", false},
      {"kvt-app://localhost:80/index.html", false},
      {"kvt-app://localhost.evil/index.html", false},
      {"kvt-app://user@localhost/index.html", false},
      {"kvt-app://other/index.html", false},
      {"kvt://localhost/m/a.png", false},
      {"http://127.0.0.1:8000/index.html", false},
      {"https://example.com/", false},
      {"file:///tmp/page.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"javascript:alert(1)", false},
      {"blob:kvt-app://localhost/1234", false},
      {"kvt-app://localhost/a b", false},
      {"kvt-app://localhost/a\\b", false},
      {"", false},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(is_interface_address(uri), want) << uri;
}

TEST(Assets, ThePolicyKeepsTheInterfaceOutOfOtherDocumentsAndForms) {
  const std::string policy = kContentSecurityPolicy;
  // These three directives do not fall back to default-src, so a policy that leaves one out does
  // not restrict it at all.
  for (const char* directive : {"frame-ancestors 'none'", "form-action 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
}

}  // namespace
}  // namespace shell::testing

#include "core/page_events.h"

namespace shell::testing {
namespace {

std::string page_event(const std::string& name, const json& p) { return json{{"ev", name}, {"p", p}}.dump(); }

// Takes every batch until the queue is empty, as the window's delivery does.
std::vector<std::string> drain_page_events(PageEventQueue& q) {
  // Each batch has to be closed with batch_done() before the next is taken. Its false means that
  // nothing waits and the delivery has ended, after which the next push() returns true again.
  std::vector<std::string> all;
  while (true) {
    auto batch = q.take_batch();
    if (batch.empty()) break;
    all.insert(all.end(), batch.begin(), batch.end());
    if (!q.batch_done()) break;
  }
  return all;
}

// push() returns true only when the caller has to start a delivery. A newer state event removes
// the older one and goes to the end: wa1 was queued first, yet wa2 comes out after m1. A repeated
// message keeps its first place. Neither counts as dropped.
TEST(PageEvents, StateEventsKeepTheNewestAndRepeatsAreQueuedOnce) {
  PageEventQueue q;
  const auto wa1 = page_event("wa", {{"status", "baglaniyor"}});
  const auto wa2 = page_event("wa", {{"status", "bagli"}});
  const auto qr1 = page_event("qr", "a"), qr2 = page_event("qr", "b");
  const auto m1 = page_event("message", {{"chatId", 1}}), m2 = page_event("message", {{"chatId", 2}});
  EXPECT_TRUE(q.push("wa", wa1));
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"message", m1}, {"qr", qr1}, {"message", m1}, {"wa", wa2}, {"message", m2}, {"qr", qr2}, {"message", m1}}) {
    EXPECT_FALSE(q.push(name, text)) << "a delivery is already under way";
  }
  EXPECT_EQ(drain_page_events(q), (std::vector<std::string>{m1, wa2, m2, qr2}));
  EXPECT_EQ(q.take_dropped(), 0u);
  EXPECT_EQ(q.waiting_bytes(), 0u);
  // Delivered events may come again.
  EXPECT_TRUE(q.push("message", m1));
  EXPECT_EQ(drain_page_events(q), (std::vector<std::string>{m1}));
}

TEST(PageEvents, AFloodWhileThePageLagsStaysWithinTheLimits) {
  PageEventLimits limits;
  limits.max_events = 100;
  limits.max_bytes = 4000;
  limits.batch_events = 30;
  limits.batch_bytes = 1000;
  PageEventQueue q(limits);
  const auto ready = page_event("ready", json::object());
  EXPECT_TRUE(q.push("ready", ready));
  // Without batch_done() this delivery stays open, so every push during the flood returns false
  // and the events pile up in the queue.
  const auto first = q.take_batch();  // with the page, which does not answer for a long time
  EXPECT_EQ(first, (std::vector<std::string>{ready}));
  EXPECT_FALSE(q.push("ready", page_event("ready", {{"n", 2}})));
  auto message = [](int i) { return "{\"ev\":\"message\",\"p\":" + std::to_string(i) + "}"; };
  size_t most_events = 0, most_bytes = 0;
  bool started = false;
  // At most 100 events may wait, so of the 20001 pushed since the batch was taken at least 19901
  // have to go. These messages have at most 26 bytes each, so the event limit is reached well
  // before the 4000 bytes.
  for (int i = 0; i < 20000; ++i) {
    started = started || q.push("message", message(i));
    most_events = std::max(most_events, q.waiting_events());
    most_bytes = std::max(most_bytes, q.waiting_bytes());
  }
  EXPECT_FALSE(started) << "a delivery is already under way";
  EXPECT_LE(most_events, limits.max_events);
  EXPECT_LE(most_bytes, limits.max_bytes);
  EXPECT_GT(q.take_dropped(), 19000u);
  EXPECT_TRUE(q.batch_done());
  std::vector<std::string> delivered;
  while (true) {
    auto batch = q.take_batch();
    if (batch.empty()) break;
    size_t bytes = 0;
    for (const auto& e : batch) bytes += e.size();
    EXPECT_LE(batch.size(), limits.batch_events);
    EXPECT_LE(bytes, limits.batch_bytes);
    delivered.insert(delivered.end(), batch.begin(), batch.end());
    if (!q.batch_done()) break;
  }
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.front(), page_event("ready", {{"n", 2}})) << "the start's ready is kept";
  EXPECT_EQ(delivered.back(), message(19999)) << "the newest events are kept";
  // The delivery has ended: the next event starts one again.
  EXPECT_TRUE(q.push("message", page_event("message", {{"chatId", 0}})));
}

// An event that could never fit is refused alone and counted once. Nothing is queued for it, so
// there is no batch to take.
TEST(PageEvents, AnEventAboveTheByteLimitIsDropped) {
  PageEventLimits limits;
  limits.max_bytes = 100;
  PageEventQueue q(limits);
  q.push("message", page_event("message", std::string(200, 'x')));
  EXPECT_EQ(q.waiting_events(), 0u);
  EXPECT_EQ(q.take_dropped(), 1u);
  EXPECT_TRUE(q.take_batch().empty());
}

}  // namespace
}  // namespace shell::testing

#include "core/worker_pool.h"

namespace shell::testing {
namespace {

TEST(WorkerPool, RunsOnAtMostItsThreadsAndRefusesBeyondTheQueue) {
  TestGate gate;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2, 3);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.post([&] { gate.pass(), ++ran; }));
    // Both threads must be held inside the gate before more is posted. Otherwise one of the first
    // two jobs could still be in the queue, and one of the next three would be refused.
    ASSERT_TRUE(gate.wait_inside(2));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.post([&] { gate.pass(), ++ran; }));
    EXPECT_FALSE(pool.post([&] { ++ran; })) << "three already wait";
    gate.open();
    std::mutex mu;
    std::condition_variable cv;
    // Waits for the five accepted jobs while the pool still exists, so the count does not depend
    // on what its destructor does with waiting jobs. Nobody notifies cv; it only serves as a 5 ms
    // sleep.
    for (auto end = std::chrono::steady_clock::now() + 15s; ran < 5 && std::chrono::steady_clock::now() < end;) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5ms);
    }
  }
  EXPECT_EQ(ran, 5);
  // Five jobs went through the gate, but never more than the pool's two threads at once.
  EXPECT_EQ(gate.most(), 2u);
}

// Drops its pool when it goes, and says so.
struct PoolHolder {
  PoolHolder(std::shared_ptr<WorkerPool> p, std::promise<void>& e) : pool(std::move(p)), ended(e) {}
  PoolHolder(const PoolHolder&) = delete;
  PoolHolder& operator=(const PoolHolder&) = delete;
  ~PoolHolder() {
    pool.reset();  // the pool ends here, on its own thread
    // Set after reset() has returned, so the waiting test learns that the pool's destructor
    // finished, not just that it began.
    ended.set_value();
  }
  std::shared_ptr<WorkerPool> pool;
  std::promise<void>& ended;
};

TEST(WorkerPool, MayEndOnItsOwnThreadWhenAJobHeldItLast) {
  auto pool = std::make_shared<WorkerPool>(1, 4);
  std::promise<void> ended, go;
  auto done = ended.get_future();
  auto holder = std::make_shared<PoolHolder>(pool, ended);
  std::weak_ptr<WorkerPool> watch = pool;
  // The job waits for go so that it is still running when the test gives up its own pointer. If it
  // ended earlier, the test thread would be the last owner and the pool would not end on its own
  // thread.
  ASSERT_TRUE(pool->post([holder = std::move(holder), started = go.get_future().share()] { started.wait(); }));
  pool.reset();  // the job's holder is the last owner now
  go.set_value();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace shell::testing
