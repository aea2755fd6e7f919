// Drives the real kvt-backend in developer HTTP mode over loopback, as a browser page would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "app/devhttp.h"
#include "base/db.h"
#include "dev_engine.h"
#include "fake_gemini.h"
#include "pictures.h"

namespace fs = std::filesystem;
using nlohmann::json;
using kvt::testing::DevEngine;

namespace {

// Shared by start(), which hands it to the engine in its default environment, and by callApi(),
// which sends it by default. A test that passes its own environment has to repeat it there, or the
// engine runs with a token this constant does not match.
constexpr const char* kToken = "test-token-5f2c";

// The pid keeps test processes that run side by side apart, and the counter keeps the calls within
// one process apart: process 4711 gets kvt-dev-4711-0, then kvt-dev-4711-1. The removal first
// clears what an earlier process with the same pid may have left. The counter is a plain int, so
// call this from the test's own thread.
fs::path freshDevDir() {
  static int n = 0;
  fs::path d = fs::temp_directory_path() / ("kvt-dev-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// One engine process with the folder it works in: its data folder and its stderr text both lie
// under dir. The engine belongs to this object, so a test that needs the process gone before it
// touches the data again puts the DevRun in a scope of its own.
struct DevRun {
  fs::path dir;
  std::unique_ptr<DevEngine> eng;
  fs::path data() const { return dir / "data"; }
};

// Port 0 lets the system pick a free port, so tests read the real one from eng->port. A given env
// replaces the default one and is not added to it, which is how a test starts an engine without a
// token. A given dir brings an engine up again on the data of an earlier run.
DevRun start(std::vector<std::string> env = {std::string("KVT_HTTP_TOKEN=") + kToken},
          std::vector<std::string> extraArgs = {}, fs::path dir = {}) {
  DevRun r;
  r.dir = dir.empty() ? freshDevDir() : dir;
  std::vector<std::string> args = {"-data", r.data().string(), "-http", "127.0.0.1:0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  r.eng = std::make_unique<DevEngine>(KVT_BACKEND_PATH, args, env, r.dir / "stderr.txt");
  // ASSERT_* can only leave a function that returns void, so a failed start is recorded here and
  // the DevRun still goes back to the test.
  EXPECT_TRUE(r.eng->waitReady()) << r.eng->stderrText();
  return r;
}

// The 10 s read timeout is part of what some tests measure: a call the engine leaves waiting
// longer comes back as a failed Result. Readers of /events raise it, as a stream may stay silent
// for longer than that.
httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  c.set_connection_timeout(5, 0);
  c.set_tcp_nodelay(true);
  return c;
}

// An empty token sends no header at all. The Result is false only when no HTTP answer came back,
// so a refusal such as 401 still counts as a result, and tests check that there is one before they
// look at its status.
httplib::Result callApi(int port, const std::string& body, const std::string& token = kToken) {
  auto c = client(port);
  httplib::Headers h;
  if (!token.empty()) h.emplace("X-Kvt-Token", token);
  return c.Post("/api", h, body, "application/json");
}

// Gives a null value when no answer came and a discarded one when the body is not JSON, without
// throwing for either. The HTTP status is dropped: a failed channel call shows only as "ok": false
// in the body.
json apiJson(int port, const std::string& ch, json args = json::array()) {
  auto r = callApi(port, json{{"ch", ch}, {"args", args}}.dump());
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

// One request written by hand (paths exactly as given); the whole answer up to the close.
std::string rawRequest(int port, const std::string& text) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && send(s, text.data(), text.size(), 0) > 0) {
    char buf[4096];
    for (;;) {
      pollfd p{s, POLLIN, 0};
      // The 5 s limit holds for each wait, not for the whole answer. The loop normally ends when
      // the server closes, so the request text has to carry "Connection: close"; on a connection
      // kept alive each call would sit out the full 5 s after the answer.
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return out;
}

// Header names and tokens may come in either case, so tests lower the text before they search it.
// The cast matters because tolower is undefined for negative char values.
std::string lowerHeader(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "HTTP/1.1 " takes 9 characters, so the code is at positions 9 to 11 and 12 characters are the
// least that hold it: "HTTP/1.1 503" gives 503. Anything shorter, such as the empty text after a
// timeout, gives -1, which matches no expected status.
int statusOf(const std::string& resp) {
  if (resp.size() < 12) return -1;
  return std::atoi(resp.substr(9, 3).c_str());
}

// An /events reader on a thread of its own, collecting what arrives.
class SseReader {
 public:
  // The thread is started in the body, when the mutex, condition variable and buffer declared
  // after th_ already exist. The read timeout of 60 s is above the 25 s between pings, so an idle
  // stream is not cut off by the client itself.
  SseReader(int port, std::string target) : cli_(client(port)) {
    cli_.set_read_timeout(60, 0);
    th_ = std::thread([this, target] {
      // Get blocks for as long as the stream is open and hands over each piece as it arrives.
      // Returning false from the callback makes httplib cancel the request and drop the
      // connection.
      auto r = cli_.Get(target.c_str(), [this](const char* d, size_t n) {
        std::lock_guard lk(mu_);
        buf_.append(d, n);
        cv_.notify_all();
        return !quit_;
      });
      // Reached however the request ends: refused, cancelled through quit_, stopped by the
      // destructor or closed by the server. ended_ therefore means that the stream is over, not
      // that it had ever been open.
      std::lock_guard lk(mu_);
      if (r) status_ = r->status;
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SseReader() {
    // The stop has to come before the join: it shuts the socket under the blocked Get, which then
    // returns. A join alone would wait until the server closed the stream or the read timed out.
    cli_.stop();
    if (th_.joinable()) th_.join();
  }
  // Waits until the text received so far contains `what`.
  bool waitFor(const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    // The buffer is never emptied, so text that arrived before this call counts too and returns at
    // once. Waiting for a second copy of the same event needs a pattern that holds both.
    return cv_.wait_for(lk, limit, [&] { return buf_.find(what) != std::string::npos; });
  }
  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  // The stream is dropped at the next chunk that arrives.
  void quitOnNext() {
    // quit_ is looked at only inside the receive callback, so setting it does nothing on a silent
    // stream. The caller has to cause one more event before it waits for the end.
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return buf_;
  }

 private:
  httplib::Client cli_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool quit_ = false, ended_ = false;
  int status_ = -1;
};

// The whole frame is compared byte for byte, so key order, spacing and the closing blank line all
// count. The two other settings are expected as true; a test that changed one of them would wait
// here in vain.
std::string systemEvent(bool startMinimized) {
  return std::string(R"(data: {"ev":"system","p":{"open_at_login":true,"prevent_sleep":true,"start_minimized":)") +
         (startMinimized ? "true" : "false") + "}}\n\n";
}

// The channel gets one argument, a patch with only the start_minimized key of the system group. A
// failed ASSERT leaves this helper, not the test that called it, so the caller runs on with the
// failure recorded.
void setStartMinimized(int port, bool on) {
  auto out = apiJson(port, "settings:set", json::array({{{"system", {{"start_minimized", on}}}}}));
  ASSERT_EQ(out["ok"], true) << out;
}

// Flips the start-minimized setting until seen(on) finds its event; false after 30 s (a stream
// is known to be open only once an event reached it).
bool toggleUntilSeen(int port, const std::function<bool(bool on)>& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The value flips each round, true first, so seen() is told which of the two events to look for.
  // The deadline is checked only between rounds: the total may run over 30 s by the time one write
  // and one seen() take.
  for (bool on = true; std::chrono::steady_clock::now() < until; on = !on) {
    setStartMinimized(port, on);
    if (seen(on)) return true;
  }
  return false;
}

}  // namespace

TEST(DevHttp, OnlyLoopbackAddressesStart) {
  for (const char* addr : {"0.0.0.0:8080", "localhost:8080", "127.0.0.10:8080", "[::1]:8080", "127.0.0.1"}) {
    fs::path d = freshDevDir();
    DevEngine e(KVT_BACKEND_PATH, {"-data", (d / "data").string(), "-http", addr}, {}, d / "stderr.txt");
    EXPECT_EQ(e.wait(), 2) << addr;
    EXPECT_EQ(e.stderrText(), "yalnız 127.0.0.1 kabul edilir\n") << addr;
    EXPECT_FALSE(fs::exists(d / "data")) << addr << ": nothing is opened before the address is checked";
  }
}

TEST(DevHttp, PortTakenExitsOne) {
  // This server never serves a request; being bound is enough to hold the port. It has to live
  // until the engine has exited, or the port would be free again. Exit code 1 tells this failure
  // from a refused address, which gives 2.
  httplib::Server other;
  int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  fs::path d = freshDevDir();
  DevEngine e(KVT_BACKEND_PATH, {"-data", (d / "data").string(), "-http", "127.0.0.1:" + std::to_string(port)}, {},
              d / "stderr.txt");
  EXPECT_EQ(e.wait(), 1);
  EXPECT_NE(e.stderrText().find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << e.stderrText();
}

TEST(DevHttp, StartupFailureExitsOneWithTheError) {
  fs::path d = freshDevDir();
  fs::create_directories(d / "data");
  // SQLite reads the header of a file only on first use, so opening this one can succeed and the
  // failure shows in the first step that needs its contents. That step has to come before
  // listening, which the missing access key line in stderr shows.
  std::ofstream(d / "data" / "veri.sqlite") << std::string(4096, 'x');  // not a database
  DevEngine e(KVT_BACKEND_PATH, {"-data", (d / "data").string(), "-http", "127.0.0.1:0"}, {}, d / "stderr.txt");
  EXPECT_EQ(e.wait(), 1);
  std::string err = e.stderrText();
  EXPECT_NE(err.find("şema"), std::string::npos) << err;
  EXPECT_EQ(err.find("erişim anahtarı"), std::string::npos) << "nothing listens";
}

TEST(DevHttp, ApiRunsChannels) {
  DevRun r = start();
  auto info = callApi(r.eng->port, R"({"ch":"app:info","args":[]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(info->get_header_value("Content-Type"), "application/json");
  ASSERT_FALSE(info->body.empty());
  EXPECT_EQ(info->body.back(), '\n');
  json j = json::parse(info->body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["out"]["version"], "0.2.2");
  EXPECT_EQ(j["out"]["dataDir"], r.data().string());
  EXPECT_EQ(j["out"]["keysInMemory"], true) << "the developer mode keeps keys in memory only";

  // An empty or broken body gets no parse error of its own: it ends up as a call with an empty
  // channel name, so the message stops after the colon. The answer is compared as a whole object,
  // so an extra field would fail the test as well.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "bilinmeyen çağrı: "},
      {"{not json", "bilinmeyen çağrı: "},
      {R"({"ch":"yok:boyle","args":[]})", "bilinmeyen çağrı: yok:boyle"},
      {R"({"ch":"dialog:pickFile","args":["image"]})", "bu çalışma kipinde dosya penceresi yok"},
  };
  for (const auto& c : cases) {
    auto res = callApi(r.eng->port, c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 500) << c.body;
    EXPECT_EQ(json::parse(res->body), (json{{"ok", false}, {"error", c.error}})) << c.body;
  }

  // A body nested too deep is refused, and the engine keeps serving.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  // The body is about 1 MB, small enough to pass the size cap, so the answer is 400 for its depth
  // and not 413 for its length. The call after it shows that the process survived: code that
  // recurses once per level could run out of stack at 500,000 levels.
  auto tooDeep = callApi(r.eng->port, R"({"ch":"app:info","args":)" + deep + "}");
  ASSERT_TRUE(tooDeep);
  EXPECT_EQ(tooDeep->status, 400);
  EXPECT_EQ(json::parse(tooDeep->body), (json{{"ok", false}, {"error", "JSON en çok 64 düzey iç içe olabilir"}}));
  EXPECT_EQ(apiJson(r.eng->port, "app:info")["ok"], true);

  // Secrets live in memory: a key stored through a channel is seen by the next call.
  auto saved = apiJson(r.eng->port, "settings:set",
                       json::array({{{"ai", {{"profiles", json::array({{{"id", "p1"}, {"type", "gemini"}}})}}}}}));
  ASSERT_EQ(saved["ok"], true);
  // The profile was saved with an id and a type only, so there is no key for it and hasKey reads
  // false.
  EXPECT_EQ(apiJson(r.eng->port, "settings:get")["out"]["ai"]["profiles"][0]["hasKey"], false);
}

// The page is on the same machine: answers go plain whatever encodings the browser offers.
TEST(DevHttp, AnswersGoUncompressedOnTheLoopback) {
  DevRun r = start();
  for (const char* offered : {"br", "gzip", "gzip, deflate, br"}) {
    auto c = client(r.eng->port);
    // With decompression on, httplib would unpack the body itself and the JSON check below would
    // pass for a compressed answer too. Turned off, the test sees the bytes as they were sent.
    c.set_decompress(false);
    httplib::Headers h = {{"X-Kvt-Token", kToken}, {"Accept-Encoding", offered}};
    auto res = c.Post("/api", h, R"({"ch":"settings:get","args":[]})", "application/json");
    ASSERT_TRUE(res) << offered;
    EXPECT_EQ(res->status, 200) << offered;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << offered << ": " << res->get_header_value("Content-Encoding");
    json j = json::parse(res->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["ok"] == true) << offered;
  }
}

// Most rows change one thing in a request that would otherwise pass, so the status points at the
// rule that refused it. /api takes the token from the header only, while other tests pass it in
// the query to /events and /m/, because a browser's EventSource and img elements cannot set
// headers.
TEST(DevHttp, AccessRules) {
  DevRun r = start();
  const int port = r.eng->port;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    std::string method, target;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string allowOrigin;  // expected Access-Control-Allow-Origin ("" = none)
  };
  const std::string call = R"({"ch":"app:info","args":[]})";
  const httplib::Headers json_ = {{"Content-Type", "application/json"}};
  // Headers is a multimap, so insert adds a line and never replaces one. A row that needs another
  // Content-Type has to list its headers from scratch, as "not JSON" does; going through
  // with(json_, ...) it would send two. The map comes in by value, so json_ stays as it is for the
  // next row.
  auto with = [&](httplib::Headers h, std::initializer_list<std::pair<const std::string, std::string>> more) {
    for (const auto& m : more) h.insert(m);
    return h;
  };
  std::vector<Case> cases = {
      {"token in header", "POST", "/api", with(json_, {{"X-Kvt-Token", kToken}}), call, 200, ""},
      {"no token", "POST", "/api", json_, call, 401, ""},
      {"wrong token", "POST", "/api", with(json_, {{"X-Kvt-Token", "x"}}), call, 401, ""},
      {"token prefix", "POST", "/api", with(json_, {{"X-Kvt-Token", std::string(kToken).substr(0, 5)}}), call, 401, ""},
      {"query token is not for /api", "POST", std::string("/api?token=") + kToken, json_, call, 401, ""},
      {"GET /api", "GET", "/api", {{"X-Kvt-Token", kToken}}, "", 405, ""},
      {"not JSON", "POST", "/api", {{"X-Kvt-Token", kToken}, {"Content-Type", "text/plain"}}, call, 415, ""},
      {"JSON with charset", "POST", "/api",
       {{"X-Kvt-Token", kToken}, {"Content-Type", "application/json; charset=utf-8"}}, call, 200, ""},
      {"dev server origin", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "http://localhost:5173"}}), call, 200,
       "http://localhost:5173"},
      {"own origin", "POST", "/api", with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "http://" + host}}), call, 200,
       "http://" + host},
      {"foreign origin", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "http://evil.example"}}), call, 403, ""},
      {"look-alike origin", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "http://127.0.0.1.evil.example"}}), call, 403, ""},
      {"https origin", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "https://localhost:5173"}}), call, 403, ""},
      {"null origin", "POST", "/api", with(json_, {{"X-Kvt-Token", kToken}, {"Origin", "null"}}), call, 403, ""},
      {"foreign host", "POST", "/api", with(json_, {{"X-Kvt-Token", kToken}, {"Host", "evil.example"}}), call, 403,
       ""},
      {"host with other port", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Host", "127.0.0.1:1"}}), call, 403, ""},
      {"localhost host", "POST", "/api",
       with(json_, {{"X-Kvt-Token", kToken}, {"Host", "localhost:" + std::to_string(port)}}), call, 200, ""},
      {"preflight", "OPTIONS", "/api", {{"Origin", "http://127.0.0.1:5173"}}, "", 200, "http://127.0.0.1:5173"},
      {"foreign preflight", "OPTIONS", "/api", {{"Origin", "http://evil.example"}}, "", 403, ""},
      {"events without token", "GET", "/events", {}, "", 401, ""},
      {"media without token", "GET", "/m/a.jpg", {}, "", 401, ""},
      {"other path", "GET", "/", {{"X-Kvt-Token", kToken}}, "", 404, ""},
      {"path sharing the media prefix", "GET", "/mx", {{"X-Kvt-Token", kToken}}, "", 404, ""},
  };
  for (const auto& c : cases) {
    // Each row has a client of its own, so a connection that the server closed after a refusal
    // cannot affect the row after it.
    auto cli = client(port);
    // A request built by hand can carry any method and its own Host header. httplib fills in Host
    // only when the row gives none, and that default is the address and port of the engine, which
    // is accepted.
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.headers = c.headers;
    req.body = c.body;
    auto res = cli.send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    // get_header_value gives "" for a header that is not there, so the rows with an empty
    // allowOrigin check that a refused page, or a request without an Origin, gets no permission
    // header.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allowOrigin) << c.what;
    // A browser sends the real POST only if the preflight answer allows the token header by name.
    // Without it in the list each call from the dev server's page would stop here, although the
    // engine itself would accept the request.
    if (c.method == "OPTIONS" && c.status == 200) {
      EXPECT_EQ(res->body, "") << c.what;
      EXPECT_NE(lowerHeader(res->get_header_value("Access-Control-Allow-Headers")).find("x-kvt-token"),
                std::string::npos);
    }
  }
}

TEST(DevHttp, RandomTokenEachStartStaysOutOfTheLog) {
  // The empty environment replaces the default of start(), so neither engine is given a token and
  // each makes its own: 64 hex digits, which is 32 bytes.
  DevRun a = start({});
  DevRun b = start({});
  EXPECT_TRUE(std::regex_match(a.eng->token, std::regex("[0-9a-f]{64}"))) << a.eng->token;
  EXPECT_NE(a.eng->token, b.eng->token);
  auto ok = callApi(a.eng->port, R"({"ch":"log:recent","args":[]})", a.eng->token);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.find(a.eng->token), std::string::npos) << "the token is not logged";
  EXPECT_NE(ok->body.find("geliştirme HTTP'si: http://127.0.0.1:" + std::to_string(a.eng->port)), std::string::npos);
  // A well-formed token of the other engine is refused, so it is the value that is checked and not
  // only the shape.
  auto other = callApi(a.eng->port, R"({"ch":"app:info","args":[]})", b.eng->token);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST(DevHttp, EventsReachEveryOpenStream) {
  DevRun r = start();
  const int port = r.eng->port;
  // Held by pointer so that this tab can be destroyed halfway while the other one stays open. Both
  // pass the token in the query, as a browser's EventSource has to.
  auto tab1 = std::make_unique<SseReader>(port, std::string("/events?token=") + kToken);
  SseReader tab2(port, "/events?token=" + std::string(kToken));
  // Both streams are open once an event gets through to each of them.
  ASSERT_TRUE(toggleUntilSeen(port, [&](bool on) {
    return tab1->waitFor(systemEvent(on), std::chrono::milliseconds(200)) &&
           tab2.waitFor(systemEvent(on), std::chrono::milliseconds(200));
  })) << "both event streams open";
  // The next write is the chunk on which tab1 hangs up, so the order matters: first the request to
  // quit, then an event, then the wait for the end.
  tab1->quitOnNext();
  setStartMinimized(port, true);
  setStartMinimized(port, false);
  EXPECT_TRUE(tab1->waitEnded());
  // The two frames are searched for side by side, so a match means that nothing, not even a ping,
  // stood between them in the text this tab received.
  EXPECT_TRUE(tab2.waitFor(systemEvent(true) + systemEvent(false)));
  tab1.reset();
  setStartMinimized(port, true);
  EXPECT_TRUE(tab2.waitFor(systemEvent(false) + systemEvent(true))) << "the other tab keeps receiving";
  EXPECT_EQ(tab2.text().find(": ping"), std::string::npos);
}

TEST(DevHttp, ClosedStreamsFreeTheirWorkers) {
  DevRun r = start();
  const int port = r.eng->port;
  const std::string req = "GET /events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n\r\n";
  // More streams than the server has workers, each dropped by the browser right after it opened.
  for (int i = 0; i < 100; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_GT(send(s, req.data(), req.size(), 0), 0);
    char buf[512];
    pollfd p{s, POLLIN, 0};
    // This wait is what finds a worker that was not given back. If closed streams kept theirs, the
    // workers would run out before the 100 rounds were over, and the next connection would be
    // accepted by the system but get no answer.
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "stream " << i << " got no answer";
    ASSERT_GT(recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    close(s);
  }
  auto res = callApi(port, R"({"ch":"app:info","args":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Gives -1 on failure instead of asserting, so that it can run on the browser threads below, where
// each caller decides what a failed connect means. On success the caller owns the socket and has
// to close it.
int connectTo(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The status line and headers of what the server answered within the limit ("" for none).
std::string responseHead(int s, int limitMs = 10000, const char* end = "\r\n\r\n") {
  std::string got;
  char buf[512];
  // The limit holds for each wait, so a server that sends a little at a time can take longer in
  // all. Bytes read past the end mark are thrown away with the buffer, so call this once per
  // answer. If the mark never comes, find gives npos and whatever did arrive is returned.
  while (got.find(end) == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.find(end));
}

// Its status line only.
std::string statusLine(int s, int limitMs = 10000) { return responseHead(s, limitMs, "\r\n"); }

TEST(DevHttp, IdleAndSlowConnectionsLeaveTheOwnersCallServed) {
  DevRun r = start();
  const int port = r.eng->port;
  // Connections that never send a byte, and more than there are workers that send a header one
  // byte a second: each once held a worker, the slow ones for as long as they kept sending.
  std::vector<int> idle, slow;
  for (int i = 0; i < 150; ++i) idle.push_back(connectTo(port));
  // The text stops in the middle of a header name, so each "x" sent later only makes that name
  // longer. The request never gets complete, and the server has no point at which it could answer
  // it normally.
  const std::string start = "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Kvt-";
  for (int i = 0; i < 80; ++i) {
    int s = connectTo(port);
    // The server may already have closed this connection. Without MSG_NOSIGNAL the write would
    // raise SIGPIPE and end the whole test process.
    if (s >= 0) EXPECT_GT(send(s, start.data(), start.size(), MSG_NOSIGNAL), 0);
    slow.push_back(s);
  }
  for (int s : idle) ASSERT_GE(s, 0);
  for (int s : slow) ASSERT_GE(s, 0);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // MSG_DONTWAIT keeps one full socket from holding up the bytes for the other 79. Errors are
      // ignored because the server is expected to close these connections while the loop still
      // runs.
      for (int s : slow) (void)send(s, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // One second cut into ten naps, so the thread notices done within about 100 ms and the join
      // below stays short.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Answered within the client's read timeout (10 s), while the slow ones keep sending.
  auto res = callApi(port, R"({"ch":"app:info","args":[]})");
  // Stop and join come before any ASSERT: a failed one returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  done = true;
  trickle.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The server ends every held connection itself.
  size_t ended = 0;
  // Both kinds are now waited for in the same loop, 80 + 150 = 230 sockets, and the last check
  // compares with that joined size.
  for (int s : idle) slow.push_back(s);
  for (int s : slow) {
    char buf[512];
    // A result of 0 or less from recv means that the server closed or reset the connection. A
    // positive one is answer text sent before the close, such as an error status, so it is read
    // away and the wait goes on. A socket that stays silent for 30 s is not counted as ended.
    for (pollfd p{s, POLLIN, 0}; poll(&p, 1, 30000) > 0;) {
      if (recv(s, buf, sizeof buf, 0) <= 0) {
        ++ended;
        break;
      }
    }
    close(s);
  }
  EXPECT_EQ(ended, slow.size());
}

TEST(DevHttp, StreamsAreCappedAndApiStaysServed) {
  DevRun r = start();
  const int port = r.eng->port;
  const std::string req = "GET /events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n\r\n";
  // 100 streams asked for at once (one after another, as the listen queue is short). A refused
  // one is told to close, which a browser does.
  std::vector<int> streams;
  int refused = 0;
  // The answer to each request is read before the next one is sent, so at most one is undecided at
  // a time and the counts are exact: the first 16 streams stay open in the vector and the other
  // 100 - 16 = 84 are refused.
  for (int i = 0; i < 100; ++i) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    ASSERT_GT(send(s, req.data(), req.size(), 0), 0);
    std::string head = responseHead(s);
    if (statusOf(head) == 200) {
      streams.push_back(s);
      continue;
    }
    EXPECT_EQ(statusOf(head), 503) << i << ": " << head;
    EXPECT_NE(lowerHeader(head).find("connection: close"), std::string::npos) << head;
    ++refused;
    close(s);
  }
  EXPECT_EQ(streams.size(), 16u);
  EXPECT_EQ(refused, 84);
  auto res = callApi(port, R"({"ch":"app:info","args":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Streams whose browser went away make room for new ones.
  for (int s : streams) close(s);
  // The reader connects once and does not try again, so it has to be let in on its first request,
  // even if the server has not yet noticed that the 16 sockets were closed. A refused reader would
  // never see an event, and the toggling would run into its 30 s limit.
  SseReader tab(port, "/events?token=" + std::string(kToken));
  ASSERT_TRUE(toggleUntilSeen(port, [&](bool on) {
    return tab.waitFor(systemEvent(on), std::chrono::milliseconds(200));
  })) << "a new event stream open";
}

// Several browsers open streams and drop them at once, over and over: the streams learn from
// their own connections that the readers left, so a full set of new streams is served after
// them and gets the events, and /api stays served.
TEST(DevHttp, StreamsDroppedFromSeveralClientsAtOnceLeaveRoomForNewOnes) {
  DevRun r = start();
  const int port = r.eng->port;
  const std::string req = "GET /events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n\r\n";
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> browsers;
  // 4 threads with 25 requests each make 100. A failed connect or send raises neither counter, so
  // the sum below 100 reveals it. Any status but 200 counts as refused, including the -1 of an
  // answer that never came.
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        int s = connectTo(port);
        if (s < 0) continue;
        if (send(s, req.data(), req.size(), 0) > 0) {
          int status = statusOf(responseHead(s));
          ++(status == 200 ? served : refused);
        }
        close(s);
      }
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(served + refused, 100);
  // 16 streams can be open at once, so a higher count proves that at least one place was used
  // again while the threads were still running.
  EXPECT_GT(served, 16) << "dropped streams made room while the others were still coming";

  std::vector<std::unique_ptr<SseReader>> tabs;
  // Exactly as many tabs as the cap allows: a single stream left over from the dropped ones would
  // take the place of one of these and leave that tab without events.
  for (int i = 0; i < 16; ++i) tabs.push_back(std::make_unique<SseReader>(port, "/events?token=" + std::string(kToken)));
  // Each tab connects on a thread of its own, so the last one open says nothing of the others:
  // events go on until every tab has had one (a refused tab never does).
  EXPECT_TRUE(toggleUntilSeen(port, [&](bool) {
    for (auto& tab : tabs)
      if (!tab->waitFor("data: ", std::chrono::milliseconds(200))) return false;
    return true;
  })) << "a new stream was not served";
  for (size_t i = 0; i < tabs.size(); ++i)
    EXPECT_NE(tabs[i]->text().find("data: "), std::string::npos) << "stream " << i << ": " << tabs[i]->text();
  auto res = callApi(port, R"({"ch":"app:info","args":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(DevHttp, BodiesAreCappedInEveryTransferForm) {
  DevRun r = start();
  const int port = r.eng->port;
  const std::string head = "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Kvt-Token: " + kToken + "\r\nContent-Type: application/json\r\n";
  // What the engine holds before any body arrives: the limit below is on top of it.
  const long long before = r.eng->peakMemory();
  // 300 MiB in chunks of 1 MiB, sent while watching for the answer.
  int s = connectTo(port);
  ASSERT_GE(s, 0);
  std::string hdr = head + "Transfer-Encoding: chunked\r\n\r\n";
  ASSERT_GT(send(s, hdr.data(), hdr.size(), 0), 0);
  // The chunk size is written in hex: 100000 is 1,048,576, the same as 1 << 20. The frame has to
  // match the data length exactly, or the server would refuse it as malformed and the test would
  // say nothing about the cap.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  size_t sent = 0, chunkOff = 0;
  std::string line;
  while (sent < (300u << 20)) {
    // Both directions are watched because the engine may stop reading and answer in the middle of
    // the upload. A plain blocking send would then hang on full buffers and never get to the
    // answer. Reading is checked first, so the upload ends as soon as the answer is there.
    pollfd p{s, POLLIN | POLLOUT, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0) << "the engine neither reads nor answers";
    if (p.revents & POLLIN) {
      line = statusLine(s);
      break;
    }
    ssize_t n = send(s, chunk.data() + chunkOff, chunk.size() - chunkOff, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) break;  // the engine closed the connection
    // A send that does not block may take only part of the chunk, so the offset carries over to
    // the next round. sent grows by whole chunks only and can lag behind what went out by just
    // under 1 MiB.
    chunkOff += static_cast<size_t>(n);
    if (chunkOff == chunk.size()) {
      chunkOff = 0;
      sent += 1 << 20;
    }
  }
  // When the loop ended because a send failed, the answer may still lie in the receive buffer, so
  // it is read now.
  if (line.empty()) line = statusLine(s);
  close(s);
  EXPECT_EQ(line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_LT(sent, 300u << 20) << "the body was read whole";
  long long peak = r.eng->peakMemory();
  // A peak of 0 would mean that nothing was measured, and the bound below would then pass without
  // proving anything.
  EXPECT_GT(peak, 0);
  // The body read whole would reach its own size on top of what the engine held.
#ifdef KVT_TSAN
  // ThreadSanitizer's shadow memory is counted too: four to five times what the engine touches.
  constexpr long long kPeakBound = 1024ll << 20;
#else
  constexpr long long kPeakBound = 300ll << 20;
#endif
  EXPECT_LT(peak - before, kPeakBound) << "peak memory";
  std::printf("chunked 300 MiB body: refused after %zu MiB sent; engine peak memory %lld MiB\n", sent >> 20,
              peak >> 20);

  // A declared length over the cap is refused before any of the body is read.
  s = connectTo(port);
  ASSERT_GE(s, 0);
  // Declares 314,572,800 bytes and sends none of them, so the 413 can rest on the header alone. A
  // server that waited for the body first would leave statusLine with an empty text after 10 s.
  hdr = head + "Content-Length: " + std::to_string(300u << 20) + "\r\n\r\n";
  ASSERT_GT(send(s, hdr.data(), hdr.size(), 0), 0);
  EXPECT_EQ(statusLine(s), "HTTP/1.1 413 Payload Too Large");
  close(s);
  auto res = callApi(port, R"({"ch":"app:info","args":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The engine's server in this process on a fake clock: an idle /events stream gets its ping
// once 25 s have passed on the clock, and not before.
TEST(DevHttp, IdleStreamGetsPingAfter25Seconds) {
  kvt::FakeClock clock;
  auto hub = std::make_shared<kvt::sseHub>();
  // The channel handler is a stub that returns null, as only the stream is under test. Hub and
  // server share the fake clock's time, so 25 s pass here without waiting.
  kvt::DevServer server([](const std::string&, const std::vector<json>&) { return kvt::Result<json>(json()); }, hub,
                        kToken, clock);
  const int port = server.bind(0);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(server.mountMedia(freshDevDir()));
  std::thread serving([&] { server.serve(); });
  {
    SseReader tab(port, "/events?token=" + std::string(kToken));
    // The stream has to have set its timer before the clock moves. Were the clock advanced
    // earlier, the timer would be set from the later time and the steps below would no longer add
    // up to 25 s.
    ASSERT_TRUE(clock.waitForTimerIn(kvt::sseHub::kPingAfter)) << "the stream waits for its ping on the clock";
    clock.advance(kvt::sseHub::kPingAfter - std::chrono::milliseconds(1));
    // After 24,999 ms the same timer has to be still pending with 1 ms left, which shows that the
    // ping has neither gone out nor been put off.
    EXPECT_TRUE(clock.waitForTimerIn(std::chrono::milliseconds(1))) << "no ping before 25 s";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(tab.waitFor(": ping\n\n"));
    // The next ping is 25 s after this one.
    ASSERT_TRUE(clock.waitForTimerIn(kvt::sseHub::kPingAfter));
    clock.advance(kvt::sseHub::kPingAfter);
    ASSERT_TRUE(tab.waitFor(": ping\n\n: ping\n\n"));
    // Compared as a whole: two pings for two full intervals and nothing else on the stream.
    EXPECT_EQ(tab.text(), ": ping\n\n: ping\n\n");
  }
  // The reader has left with the block above, so no stream is open on the client's side. stop()
  // makes serve() return, and only then can the join finish.
  server.stop();
  serving.join();
}

TEST(DevHttp, MediaServesPlainFilesOfTheFolderOnly) {
  DevRun r = start();
  const int port = r.eng->port;
  fs::path media = r.data() / "medya";
  std::ofstream(media / "1700000000000-0a1b2c3d.jpg", std::ios::binary) << "JPEGDATA";
  std::ofstream(media / "ses.ogg", std::ios::binary) << "OggS";
  fs::create_directories(media / "alt");
  std::ofstream(media / "alt" / "ic.jpg") << "inner";
  std::ofstream(r.dir / "disarida.jpg") << "outside";
  // The link lies inside the folder but points at a file outside it. It is listed below with 404,
  // so a name that passes the check on its text is not enough to be served.
  fs::create_symlink(r.dir / "disarida.jpg", media / "bag.jpg");

  auto cli = client(port);
  auto ok = cli.Get("/m/1700000000000-0a1b2c3d.jpg?token=" + std::string(kToken));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "JPEGDATA");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");
  // Both ends of a byte range are included: in JPEGDATA, counted from 0, bytes 2 to 4 are E, G and
  // D.
  auto part = cli.Get("/m/1700000000000-0a1b2c3d.jpg", {{"X-Kvt-Token", kToken}, {"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "EGD");
  auto ogg = cli.Get("/m/ses.ogg?token=" + std::string(kToken));
  ASSERT_TRUE(ogg);
  EXPECT_EQ(ogg->get_header_value("Content-Type"), "audio/ogg");

  // Names the engine does not write are never served with an active type.
  const std::string polyglot = kvt::testing::pngOf(kvt::testing::blocks(8, 8, 1)) + "<script>alert(1)</script>";
  struct TypeCase {
    const char* name;
    const char* type;
  } types[] = {{"poly.html", "application/octet-stream"}, {"resim.svg", "application/octet-stream"},
               {"not.txt", "application/octet-stream"},   {"ad", "application/octet-stream"},
               {"B.PNG", "image/png"},                    {"c.webp", "image/webp"},
               {"s.opus", "audio/ogg"},                   {"g.gif", "image/gif"}};
  for (const auto& t : types) {
    // The same bytes go under each name: a valid PNG with a script behind it. The type in the
    // answer can therefore come only from the extension, which is matched in either case, as B.PNG
    // shows; names outside the known kinds get the neutral type.
    std::ofstream(media / t.name, std::ios::binary) << polyglot;
    auto got = cli.Get(std::string("/m/") + t.name + "?token=" + kToken);
    ASSERT_TRUE(got) << t.name;
    EXPECT_EQ(got->status, 200) << t.name;
    EXPECT_EQ(got->get_header_value("Content-Type"), t.type) << t.name;
    // Counted because a second Content-Type line would leave the choice to the browser. nosniff
    // keeps it from guessing the type from the bytes, and the sandbox policy keeps a file opened
    // as a page from running its script.
    EXPECT_EQ(got->get_header_value_count("Content-Type"), 1u) << t.name;
    EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff") << t.name;
    EXPECT_EQ(got->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox") << t.name;
  }

  const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  // An empty name, a dot name and a name with a zero byte are malformed and give 400. Other paths
  // are cut to their last element and looked up in the folder: "..%2fveri.sqlite" becomes
  // veri.sqlite, which lies one level higher, so it is not found and gives 404.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/m/yok.jpg", 404},
      {"/m/", 400},
      {"/m/..", 400},
      {"/m/%2e%2e", 400},
      // Only the last element names a file, and only one directly inside the folder.
      {"/m/..%2fveri.sqlite", 404},
      {"/m/../veri.sqlite", 404},
      {"/m/alt/ic.jpg", 404},
      {"/m/alt%2fic.jpg", 404},
      {"/m/alt%5cic.jpg", 404},
      {"/m/alt/", 404},
      {"/m/ses.ogg%00.jpg", 400},
      {"/m/alt", 404},
      {"/m/bag.jpg", 404},
  };
  for (const auto& c : cases) {
    std::string resp = rawRequest(port, "GET " + c.path + "?token=" + kToken + " HTTP/1.1" + host);
    EXPECT_EQ(statusOf(resp), c.status) << c.path << "\n" << resp;
    EXPECT_EQ(resp.find("inner"), std::string::npos) << c.path;
    EXPECT_EQ(resp.find("outside"), std::string::npos) << c.path;
  }

  // A name with folders leads to the file of its last element in the folder itself.
  for (std::string p : {"/m/alt/ses.ogg", "/m/x%2f..%2fses.ogg", "/m/a%5cb%5cses.ogg"}) {
    // Slash, %2f and %5c all count as separators: x%2f..%2fses.ogg is cut to ses.ogg. That file is
    // in the folder, so the answer is a redirect to its plain address. The token stays in the
    // query there, or the request that follows would be refused.
    auto moved = cli.Get(p + "?token=" + kToken);
    ASSERT_TRUE(moved) << p;
    EXPECT_EQ(moved->status, 308) << p;
    EXPECT_EQ(moved->get_header_value("Location"), "/m/ses.ogg?token=" + std::string(kToken)) << p;
  }
  cli.set_follow_location(true);
  auto followed = cli.Get("/m/alt/ses.ogg?token=" + std::string(kToken));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "OggS");
}

TEST(DevHttp, SeedDemoInstallsShopAndTestProfile) {
  kvt::fakes::FakeGemini gemini;
  fs::path dir = freshDevDir();
  fs::path fx = dir / "fixtures";
  fs::create_directories(fx / "katalog");
  const std::vector<std::string> pictures = {
      "nevresim-lacivert-papatya", "nevresim-pembe-papatya", "nevresim-gri-cizgili",     "nevresim-kirmizi-ekose",
      "pike-mint-puantiye",        "pike-yesil-yaprak",      "yorgan-mavi-yildiz",       "ayakkabi-beyaz-kirmizi-serit",
      "ayakkabi-siyah-beyaz-serit", "kupa-kirmizi",          "kupa-beyaz"};
  std::vector<std::string> bytes;
  for (size_t i = 0; i + 1 < pictures.size(); ++i) {  // the last picture is missing
    // Each picture gets a number of its own and so different bytes, which lets the check further
    // down tell which picture went to which product. The data is PNG under a .jpg name, and it is
    // expected to be stored unchanged under a .jpg name.
    bytes.push_back(kvt::testing::pngOf(kvt::testing::blocks(64, 48, unsigned(i + 1))));
    std::ofstream(fx / "katalog" / (pictures[i] + ".jpg"), std::ios::binary) << bytes.back();
  }
  std::ofstream(fx / "fiyat-listesi.jpg", std::ios::binary) << kvt::testing::pngOf(kvt::testing::blocks(32, 32, 99));

  const std::vector<std::string> env = {std::string("KVT_HTTP_TOKEN=") + kToken, "GEMINI_API_KEY=test-key",
                                        "KVT_GEMINI_BASE_URL=" + gemini.baseURL()};
  {
    // The block ends this engine before the second one starts on the same data folder.
    DevRun r = start(env, {"-seed-demo", "-fixtures", fx.string()}, dir);
    json s = apiJson(r.eng->port, "settings:get")["out"];
    EXPECT_EQ(s["ai"]["active_profile"], "gemini-test");
    EXPECT_EQ(s["ai"]["chain"], json::array({"gemini-test"}));
    ASSERT_EQ(s["ai"]["profiles"].size(), 1u);
    json p = s["ai"]["profiles"][0];
    EXPECT_EQ(p["id"], "gemini-test");
    EXPECT_EQ(p["name"], "Gemini");
    EXPECT_EQ(p["model"], "gemini-3.1-flash-lite");
    EXPECT_EQ(p["caps"], (json{{"text", true}, {"vision", true}, {"audio", true}, {"tools", true}}));
    EXPECT_EQ(p["price_in"], 0.25);
    EXPECT_EQ(p["price_out"], 1.5);
    EXPECT_EQ(p["hasKey"], true);
    EXPECT_EQ(s["business"]["name"], "Di Zedivavu");
    EXPECT_EQ(s["business"]["tone"], "samimi");
    EXPECT_NE(r.eng->stderrText().find("deneme görseli: "), std::string::npos) << "the missing picture is logged";
    EXPECT_TRUE(gemini.requests().empty()) << "seeding calls no model";
  }
  // A second start with the catalogue in place adds nothing; without a key the memory store is empty.
  {
    // The profile is in the database and outlives the restart, while the key was kept in memory
    // only and this environment does not bring it again. So the profile is still there, and hasKey
    // turns false.
    DevRun again = start({std::string("KVT_HTTP_TOKEN=") + kToken}, {"-seed-demo", "-fixtures", fx.string()}, dir);
    EXPECT_EQ(apiJson(again.eng->port, "settings:get")["out"]["ai"]["profiles"][0]["hasKey"], false);
  }

  auto db = kvt::Db::open(dir / "data" / "veri.sqlite");
  ASSERT_TRUE(db.ok());
  auto products = db.value->query("SELECT * FROM products ORDER BY id");
  // 11 rows after two seeded starts: had the second start added the catalogue again, there would
  // be 22.
  ASSERT_EQ(products.value.size(), 11u);
  const auto& first = products.value[0];
  EXPECT_EQ(first.Str("category"), "Nevresim Takımı");
  EXPECT_EQ(first.Str("name"), "Lacivert Papatya");
  EXPECT_EQ(first.Str("sizes"), "Tek kişilik 950 TL; Çift kişilik 1.250 TL");
  EXPECT_EQ(first.Str("price"), "");
  EXPECT_EQ(first.Str("visual_notes"), "lacivert zemin üzerinde beyaz papatyalar, sarı göbekli");
  EXPECT_GT(first.Int("created_at"), 0);
  EXPECT_EQ(products.value[1].Int("out_of_stock"), 1);
  EXPECT_EQ(products.value[7].Str("price"), "1.450 TL");
  EXPECT_EQ(products.value[7].Str("sizes"), "36–44 numara");
  EXPECT_EQ(products.value[10].Str("name"), "Beyaz Seramik Kupa");
  int outOfStock = 0;
  for (const auto& p : products.value) outOfStock += static_cast<int>(p.Int("out_of_stock"));
  EXPECT_EQ(outOfStock, 1);

  auto images = db.value->query("SELECT product_id, file, dhash FROM product_images ORDER BY product_id");
  // The product without a picture file is still created, but has no row here, so 11 products have
  // 10 pictures. Ordered by product, row i belongs to bytes[i].
  ASSERT_EQ(images.value.size(), 10u);
  for (size_t i = 0; i < images.value.size(); ++i) {
    std::string file = images.value[i].Str("file");
    EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d{13}-[0-9a-f]{8}\.jpg)"))) << file;
    std::ifstream in(dir / "data" / "medya" / file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, bytes[i]);
    EXPECT_FALSE(images.value[i].Str("dhash").empty()) << "pictures are hashed for matching";
  }
  auto asset = db.value->query("SELECT file FROM assets WHERE key='price_list'");
  ASSERT_EQ(asset.value.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "data" / "medya" / asset.value[0].Str("file")));
  auto knowledge = db.value->query("SELECT kind, title, active FROM knowledge ORDER BY id");
  ASSERT_EQ(knowledge.value.size(), 4u);
  EXPECT_EQ(knowledge.value[0].Str("title"), "Kargo");
  EXPECT_EQ(knowledge.value[2].Str("kind"), "kural");
  EXPECT_EQ(knowledge.value[3].Str("title"), "Kapıda ödeme var mı?");
  EXPECT_EQ(knowledge.value[3].Int("active"), 1);
}

TEST(DevHttp, HubDropsEventsForAFullQueueOnly) {
  kvt::sseHub hub;
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  for (int i = 0; i < 70; ++i) {
    hub.emit("n", i);
    // The queue is emptied under its own mutex after each event, so this subscriber never comes
    // near the cap, while the slow one is left to fill up.
    std::lock_guard lk(fast->mu);
    fast->events.clear();
  }
  // Of 70 events the first 64, numbered 0 to 63, are kept and the later 6 are dropped: a full
  // queue turns new events away and does not push old ones out. The other subscriber still gets
  // event 70 after that.
  EXPECT_EQ(slow->events.size(), kvt::sseHub::kQueueCap);
  EXPECT_EQ(slow->events.front(), R"({"ev":"n","p":0})");
  EXPECT_EQ(slow->events.back(), R"({"ev":"n","p":63})");
  hub.emit("n", 70);
  EXPECT_EQ(fast->events.size(), 1u);
  hub.emit("bad", std::nan(""));
  EXPECT_EQ(fast->events.back(), "") << "a payload that cannot be encoded gives an empty data line";
  hub.unsubscribe(slow);
  EXPECT_EQ(hub.subscribers(), 1u);
}

// A full hub asks its streams to look at their readers: while all are there the new stream is
// refused once each has answered; when one reader has left, its stream ends and the new one
// takes its place.
TEST(DevHttp, FullHubMakesRoomFromStreamsWhoseReaderLeft) {
  kvt::sseHub hub;
  kvt::FakeClock clock;
  auto a = hub.subscribe(2);
  auto b = hub.subscribe(2);
  std::atomic<bool> aLeft{false};
  std::atomic<int> bLooks{0};
  // gotA starts with a value so that finding it empty later proves nextChunk returned nothing; an
  // optional that started empty would look the same if the thread had never stored a result.
  std::optional<std::string> gotA{"unset"}, gotB;
  std::thread readerA([&] {
    gotA = hub.nextChunk(a, clock, [&] { return aLeft.load(); });
  });
  std::thread readerB([&] {
    gotB = hub.nextChunk(b, clock, [&] {
      ++bLooks;
      return false;
    });
  });
  // Two pending timers mean that both threads are waiting inside nextChunk. Before that a stream
  // could not answer the hub's question, and the looks counted below might belong to its start.
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (clock.pendingTimers() < 2 && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
  ASSERT_EQ(clock.pendingTimers(), 2u);
  const int before = bLooks;
  // Both places are taken and both readers are still there, so no queue comes back. The caller has
  // to handle the null, which the server answers with 503.
  EXPECT_EQ(hub.subscribe(2), nullptr);
  EXPECT_GT(bLooks, before) << "the hub asked the stream to look";
  aLeft = true;
  // No event is sent and the clock does not move, so it is the check of the reader that ends the
  // first stream. The count of 2 further down is then b and c: a was taken out without the test
  // unsubscribing it.
  auto c = hub.subscribe(2);
  EXPECT_NE(c, nullptr) << "the stream whose reader left made room";
  readerA.join();
  EXPECT_FALSE(gotA.has_value());
  EXPECT_EQ(hub.subscribers(), 2u);
  hub.emit("n", 1);
  readerB.join();
  EXPECT_EQ(gotB, "data: {\"ev\":\"n\",\"p\":1}\n\n");
}

// The stream's next chunk on a fake clock: a ping after 25 s without events, the event itself
// when one comes first, nothing once the reader has left.
TEST(DevHttp, StreamChunkIsPingAfter25IdleSecondsElseTheEvent) {
  // The limit runs on real time, since the fake clock moves only when the test advances it. The
  // condition is tried once more after the loop, so one that comes true at the last moment still
  // counts.
  auto waitFor = [](const std::function<bool()>& cond) {
    auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < cap) std::this_thread::yield();
    return cond();
  };
  kvt::sseHub hub;
  kvt::FakeClock clock;
  auto q = hub.subscribe();

  // Written by each reader thread and read here only after its join, so it needs no lock. The
  // three readers run one after another on the same queue.
  std::optional<std::string> got;
  std::thread reader([&] {
    got = hub.nextChunk(q, clock, [] { return false; });
  });
  ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == 1; }));
  clock.advance(std::chrono::milliseconds(24'999));
  EXPECT_EQ(clock.pendingTimers(), 1u) << "no ping before 25 s";
  clock.advance(std::chrono::milliseconds(1));
  reader.join();
  EXPECT_EQ(got, ": ping\n\n");

  std::thread reader2([&] {
    got = hub.nextChunk(q, clock, [] { return false; });
  });
  ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == 1; }));
  // 10 s is short of the ping, so the event has to be what ends the wait, and the chunk must hold
  // it alone, without a ping in front.
  clock.advance(std::chrono::seconds(10));
  hub.emit("n", 1);
  reader2.join();
  EXPECT_EQ(got, "data: {\"ev\":\"n\",\"p\":1}\n\n");
  EXPECT_EQ(clock.pendingTimers(), 0u) << "the ping timer is stopped once an event went out";

  std::atomic<bool> gone{false};
  std::thread reader3([&] {
    got = hub.nextChunk(q, clock, [&] { return gone.load(); });
  });
  ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == 1; }));
  // Nothing wakes the stream from outside here: no event, no step of the clock, no new subscriber.
  // nextChunk has to repeat the check by itself while it waits, and has to take its timer back
  // before it returns.
  gone = true;
  reader3.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}
