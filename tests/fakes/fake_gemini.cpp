/*
 * Runs an HTTP server on loopback that logs each request and answers it from replies the test has
 * scripted. On a worker thread, serve() copies the httplib request into a plain Request, route()
 * logs it and picks the Reply, and serve() writes that out after its delay. The test thread fills
 * the scripts and reads the log through the same mutex. The builders make Reply values in the
 * API's JSON form, and the helpers at the end read the last turn of a recorded request body.
 */
#include "fake_gemini.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/app/httplib_first_use.h"

namespace kvt::fakes {

using nlohmann::json;

namespace {

std::string lower(std::string s) {
  // Going through unsigned char matters: std::tolower is undefined for negative values, which
  // bytes of 0x80 and up can be in a signed char.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

const std::string kGenPrefix = "/v1beta/models/";
const std::string kGenSuffix = ":generateContent";

// The size has to be strictly greater, so the model name between prefix and suffix has at least
// one character. This also keeps the length that model() subtracts from going below zero.
bool isGenerate(const std::string& path) {
  return path.size() > kGenPrefix.size() + kGenSuffix.size() && path.rfind(kGenPrefix, 0) == 0 &&
         path.compare(path.size() - kGenSuffix.size(), kGenSuffix.size(), kGenSuffix) == 0;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  // serve() stores header names in lower case, so the name asked for is lowered to match.
  auto it = headers.find(lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

nlohmann::json Request::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string Request::model() const {
  if (!isGenerate(path)) return "";
  // "/v1beta/models/gemini-2.5-flash:generateContent" gives "gemini-2.5-flash".
  return path.substr(kGenPrefix.size(), path.size() - kGenPrefix.size() - kGenSuffix.size());
}

// Zero thoughts or cached counts leave their fields out. The total adds thoughts but not cached
// tokens: (10, 5, 3, 4) gives 18.
json usageMeta(int64_t prompt, int64_t candidates, int64_t thoughts, int64_t cached) {
  json u = {{"promptTokenCount", prompt}, {"candidatesTokenCount", candidates}};
  if (thoughts) u["thoughtsTokenCount"] = thoughts;
  if (cached) u["cachedContentTokenCount"] = cached;
  u["totalTokenCount"] = prompt + candidates + thoughts;
  return u;
}

Reply rawReply(const json& answer, int status) {
  Reply r;
  r.status = status;
  r.body = answer.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply contentReply(std::vector<json> partList, json usage) {
  // Filling an explicit array by push_back keeps "parts" a JSON array for a single part and for
  // none.
  json parts = json::array();
  for (auto& p : partList) parts.push_back(std::move(p));
  json answer = {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}},
                                              {"finishReason", "STOP"},
                                              {"index", 0}}})},
                 {"modelVersion", "fake"}};
  if (!usage.is_null()) answer["usageMetadata"] = usage;
  return rawReply(answer);
}

Reply textReply(const std::string& text, json usage) {
  return contentReply({json{{"text", text}}}, std::move(usage));
}

json functionCallPart(const std::string& name, json args, const std::string& id) {
  json fc = {{"name", name}, {"args", std::move(args)}};
  if (!id.empty()) fc["id"] = id;
  return {{"functionCall", fc}};
}

// The status is used twice, as the HTTP status and as "code" in the body. An empty statusName or
// an absent retryAfter leaves its field or header out.
Reply errorReply(int status, const std::string& message, const std::string& statusName,
                 std::optional<std::string> retryAfter) {
  json e = {{"code", status}, {"message", message}};
  if (!statusName.empty()) e["status"] = statusName;
  Reply r = rawReply({{"error", e}}, status);
  if (retryAfter) r.headers.emplace_back("Retry-After", *retryAfter);
  return r;
}

Reply modelsPage(const std::vector<std::pair<std::string, std::vector<std::string>>>& models,
                 const std::string& nextPageToken) {
  json list = json::array();
  for (const auto& [name, methods] : models)
    list.push_back({{"name", name}, {"supportedGenerationMethods", methods}});
  json page = {{"models", list}};
  if (!nextPageToken.empty()) page["nextPageToken"] = nextPageToken;
  return rawReply(page);
}

namespace {

// Ends the connections this process accepted on the port: a keep-alive connection that the
// client leaves open would hold the server's worker, and with it the stop, for the keep-alive
// timeout. The server does not hand out its sockets, so they are found by their ports.
void shutdownAccepted(int port) {
  // Tries descriptors 0 to 4095. fstat fails on numbers that are not open, and S_ISSOCK passes
  // over files and pipes.
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Accepted sockets have the server's port as their local port. A client socket in this same
    // process has it as its peer port, so it is left alone.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    // The listening socket shares the local port but has no peer, so it is skipped here. Accepted
    // sockets are shut down, not closed: the descriptor still belongs to the server, and closing
    // it here could let its number be reused under the worker.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

struct FakeGemini::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards stopping, log, chats, chatHandler and pages. The port is set before the server thread
  // starts and needs no lock.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Request> log;
  std::deque<Reply> chats;
  std::function<Reply(const Request&)> chatHandler;
  std::map<std::string, Reply> pages;

  // Logs first, so requests that end in an error answer are recorded too. For generateContent the
  // queue goes before the handler, and with neither the answer is a 500.
  Reply route(const Request& rq) {
    std::unique_lock lk(mu);
    log.push_back(rq);
    if (rq.method == "POST" && isGenerate(rq.path)) {
      if (!chats.empty()) {
        Reply r = std::move(chats.front());
        chats.pop_front();
        return r;
      }
      if (chatHandler) {
        // The handler is copied and called without the lock, so it can call pushChat() or
        // requests() without a deadlock, and a slow one does not block other requests. Calls may
        // overlap, so a handler with state of its own needs its own locking.
        auto h = chatHandler;
        lk.unlock();
        return h(rq);
      }
      return errorReply(500, "fake gemini: no scripted answer", "INTERNAL");
    }
    if (rq.method == "GET" && rq.path == "/v1beta/models") {
      auto tok = rq.query.find("pageToken");
      // A request without pageToken looks up the page stored under "". Pages are copied out and
      // stay in place, so the same one can be fetched again, unlike a queued chat reply.
      auto it = pages.find(tok == rq.query.end() ? "" : tok->second);
      if (it != pages.end()) return it->second;
      return errorReply(400, "fake gemini: unknown page token", "INVALID_ARGUMENT");
    }
    return errorReply(404, "fake gemini: no such route " + rq.path, "NOT_FOUND");
  }

  void serve(const httplib::Request& hr, httplib::Response& res) {
    Request rq;
    rq.method = hr.method;
    rq.path = hr.path;
    // A repeated parameter or header keeps one value, as each assignment overwrites the one
    // before.
    for (const auto& [k, v] : hr.params) rq.query[k] = v;
    for (const auto& [k, v] : hr.headers) rq.headers[lower(k)] = v;
    rq.body = hr.body;
    rq.remotePort = hr.remote_port;
    Reply r = route(rq);
    // The request is already logged here, so a test can see it while its answer is held back. The
    // wait releases the mutex, and it ends at once when stopping is already set.
    if (r.delay.count() > 0) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, r.delay, [&] { return stopping; });
    }
    res.status = r.status;
    // set_content() takes the type as an argument, so a Content-Type among the reply's headers is
    // picked out for it in any letter case. Replies without one go out as JSON.
    std::string type = "application/json";
    for (const auto& [k, v] : r.headers) {
      if (lower(k) == "content-type")
        type = v;
      else
        res.set_header(k.c_str(), v);
    }
    res.set_content(r.body, type.c_str());
  }
};

FakeGemini::FakeGemini() : impl_(std::make_unique<Impl>()) {
  Impl* im = impl_.get();
  // The raw pointer stays valid because the destructor joins the server thread before impl_ is
  // freed.
  auto h = [im](const httplib::Request& rq, httplib::Response& res) { im->serve(rq, res); };
  im->server.Get(".*", h);
  im->server.Post(".*", h);
  im->server.Put(".*", h);
  im->server.Delete(".*", h);
  // As the real API: connections stay open for any number of requests, an answer is not held
  // back for the ACK of its headers, and many calls may be served at once.
  im->server.set_keep_alive_max_count(100000);
  im->server.set_tcp_nodelay(true);
  im->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Binding happens here and not on the thread, so the port is known, and a failure can throw,
  // before the constructor returns.
  im->port = im->server.bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("fake gemini: cannot bind 127.0.0.1");
  httplibFirstUse();  // before the workers start
  im->thread = std::thread([im] { im->server.listen_after_bind(); });
  // Waits for the server to run, up to 5 seconds (500 rounds of 10 ms).
  for (int i = 0; i < 500 && !im->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FakeGemini::~FakeGemini() {
  {
    // Setting the flag under the mutex keeps a delayed serve() from missing the wake-up between
    // testing the flag and going to sleep.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The order matters: stop() ends accepting, the shutdown then frees workers waiting on idle
  // connections, and only after that can the join finish promptly.
  impl_->server.stop();
  shutdownAccepted(impl_->port);
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeGemini::port() const { return impl_->port; }

std::string FakeGemini::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeGemini::pushChat(Reply r) {
  std::lock_guard lk(impl_->mu);
  impl_->chats.push_back(std::move(r));
}

void FakeGemini::setChatHandler(std::function<Reply(const Request&)> h) {
  std::lock_guard lk(impl_->mu);
  impl_->chatHandler = std::move(h);
}

void FakeGemini::setModelsPage(const std::string& pageToken, Reply r) {
  std::lock_guard lk(impl_->mu);
  impl_->pages[pageToken] = std::move(r);
}

std::vector<Request> FakeGemini::requests() const {
  // Returns a copy, so the test can inspect it while workers go on appending to the log.
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::vector<Request> FakeGemini::chatRequests() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->log)
    if (r.method == "POST" && isGenerate(r.path)) out.push_back(r);
  return out;
}

size_t FakeGemini::connections() const {
  std::lock_guard lk(impl_->mu);
  // Counts distinct client ports: three requests over one kept connection give 1.
  std::set<int> ports;
  for (const auto& r : impl_->log) ports.insert(r.remotePort);
  return ports.size();
}

size_t FakeGemini::pendingChats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->chats.size();
}

}  // namespace kvt::fakes

namespace kvt::fakes {

namespace {

// The returned pointer points into body, so the caller's body has to outlive it. A body that is
// not JSON parses to a discarded value and fails the is_object() test, giving null like any other
// missing level.
const nlohmann::json* lastParts(const Request& r, nlohmann::json& body) {
  body = r.json();
  if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array() || body["contents"].empty())
    return nullptr;
  const auto& last = body["contents"].back();
  if (!last.is_object() || !last.contains("parts") || !last["parts"].is_array()) return nullptr;
  return &last["parts"];
}

}  // namespace

std::string lastContentText(const Request& r) {
  nlohmann::json body;
  const auto* parts = lastParts(r, body);
  std::string out;
  if (!parts) return out;
  for (const auto& p : *parts)
    if (p.is_object() && p.contains("text") && p["text"].is_string())
      out += (out.empty() ? "" : "\n") + p["text"].get<std::string>();
  return out;
}

bool endsWithFunctionResponse(const Request& r) {
  nlohmann::json body;
  const auto* parts = lastParts(r, body);
  if (!parts) return false;
  // One functionResponse part is enough, even with text parts beside it.
  for (const auto& p : *parts)
    if (p.is_object() && p.contains("functionResponse")) return true;
  return false;
}

}  // namespace kvt::fakes
