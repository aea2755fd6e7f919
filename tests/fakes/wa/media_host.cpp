/*
 * Serves media over HTTPS on a loopback port, from files kept in memory. Each request is logged,
 * then checked against the faults set for its path, and only then looked up, stored or erased; the
 * remaining faults alter the reply on its way out. Server workers and the calling test share
 * files, faults and log under one mutex. The constructor binds, starts the listening thread and
 * waits for it; the destructor wakes delayed requests before it stops the server and joins.
 */
#include "wa/media_host.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/app/httplib_first_use.h"
#include "wa/test_ca.h"

namespace wa::fakes {

namespace {

// The caller owns the result and frees it with X509_free; it is null when the text does not parse.
X509* pemCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

EVP_PKEY* pemKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

// "/<prefix...>/<type>/<token>": the last two segments.
bool lastTwo(const std::string& path, std::string& type, std::string& token) {
  // For "/mms/image/abc" b is 10 and a is 4, giving type "image" and token "abc". A slash at 0 is
  // turned down because there is no segment before it, and b - 1 would wrap.
  size_t b = path.rfind('/');
  if (b == std::string::npos || b == 0) return false;
  size_t a = path.rfind('/', b - 1);
  if (a == std::string::npos) return false;
  type = path.substr(a + 1, b - a - 1);
  token = path.substr(b + 1);
  return !type.empty() && !token.empty();
}

}  // namespace

// mu guards stopping, files, faults and log. port is written before the listening thread starts
// and only read afterwards.
struct MediaHost::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::string> files;
  std::map<std::string, MediaFault> faults;
  std::vector<MediaRequest> log;

  // The fault for this request, counted down; nullopt when none applies.
  std::optional<MediaFault> takeFault(const std::string& path) {
    // Needs mu held. A fault set for the exact path hides the one under "", even when its count
    // has run down to 0. A negative count never runs out; with times 2, two requests get the fault
    // and the third gets none.
    auto it = faults.find(path);
    if (it == faults.end()) it = faults.find("");
    if (it == faults.end() || it->second.times == 0) return std::nullopt;
    MediaFault f = it->second;
    if (it->second.times > 0) --it->second.times;
    return f;
  }

  void serve(const httplib::Request& rq, httplib::Response& res) {
    MediaRequest r{rq.method, rq.target, rq.path, {}, {}, rq.body};
    for (const auto& [k, v] : rq.params) r.query.emplace(k, v);
    for (const auto& [k, v] : rq.headers) r.headers.emplace(k, v);
    std::optional<MediaFault> fault;
    std::string body;
    bool found = false;
    {
      std::unique_lock lk(mu);
      // Logged before any fault applies, so refused and delayed requests show up too.
      log.push_back(r);
      fault = takeFault(rq.path);
      // The wait gives up mu, so other requests go on during the delay, and the destructor can cut
      // it short through stopping.
      if (fault && fault->delay.count() > 0)
        cv.wait_for(lk, fault->delay, [this] { return stopping; });
      // Returning here skips the storage below: a POST refused this way leaves no file behind.
      if (fault && fault->status != 0) {
        res.status = fault->status;
        if (!fault->retryAfter.empty()) res.set_header("Retry-After", fault->retryAfter);
        return;
      }
      std::string type, token;
      if (rq.method == "GET") {
        auto it = files.find(rq.path);
        found = it != files.end();
        if (found) body = it->second;
      } else if (rq.method == "POST" && lastTwo(rq.path, type, token)) {
        // An upload is stored under the path its reply names, not the one posted to:
        // "/mms/image/abc" becomes "/o/image/abc". The query added in the reply is no part of
        // rq.path, so a later GET finds the file.
        std::string direct = uploadedPath(type, token);
        files[direct] = rq.body;
        found = true;
        body = "{\"url\":\"https://127.0.0.1:" + std::to_string(port) + direct +
               "?ccb=1\",\"direct_path\":\"" + direct + "?ccb=1\",\"handle\":\"h-" + token +
               "\",\"object_id\":\"obj-" + token + "\"}";
      } else if (rq.method == "DELETE" && lastTwo(rq.path, type, token)) {
        // Erasing a file that is not there succeeds as well, so a repeated DELETE also gets 200.
        files.erase(uploadedPath(type, token));
        res.status = 200;
        return;
      }
    }
    if (!found) {
      res.status = 404;
      return;
    }
    res.status = 200;
    const char* type = rq.method == "POST" ? "application/json" : "application/octet-stream";
    // Flips the lowest bit of one byte in the local copy; the stored file stays intact, and an
    // index past the end changes nothing.
    if (fault && fault->flipByte && *fault->flipByte < body.size()) body[*fault->flipByte] ^= 1;
    // How many body bytes to send before breaking off: 0 for a reset, while shortBody takes
    // precedence and is capped at the body's size. Without a value the reply is complete, and only
    // then can it be chunked.
    std::optional<size_t> cut;
    if (fault && fault->reset) cut = 0;
    if (fault && fault->shortBody) cut = std::min(*fault->shortBody, body.size());
    if (fault && fault->chunked && !cut) {
      res.set_chunked_content_provider(
          type, [body = std::move(body)](size_t offset, httplib::DataSink& sink) {
            if (offset < body.size()) {
              // Called again with a growing offset: 10000 bytes go out as 4096, 4096 and 1808, and
              // the next call ends the body.
              sink.write(body.data() + offset, std::min<size_t>(4096, body.size() - offset));
            } else {
              sink.done();
            }
            return true;
          });
      return;
    }
    if (!cut) {
      res.set_content(body, type);
      return;
    }
    const size_t n = *cut;
    // The full length is promised explicitly: the client must see the body end early.
    res.set_header("Content-Length", std::to_string(body.size()));
    res.set_content_provider(
        body.size(), type,
        [body = std::move(body), n](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < n) sink.write(body.data() + offset, n - offset);
          return false;  // the connection ends before the promised length
        });
  }
};

MediaHost::MediaHost() : impl_(std::make_unique<Impl>()) {
  const TestCA& ca = TestCA::get();
  X509* cert = pemCert(ca.leafCertPem);
  EVP_PKEY* key = pemKey(ca.leafKeyPem);
  impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's TLS context keeps its own references, so these two can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  // The handlers and the thread capture the Impl, which stays at one heap address for the host's
  // lifetime.
  Impl* im = impl_.get();
  if (!im->server->is_valid()) throw std::runtime_error("fake media host: TLS setup failed");
  auto h = [im](const httplib::Request& rq, httplib::Response& res) { im->serve(rq, res); };
  im->server->Get(".*", h);
  im->server->Post(".*", h);
  im->server->Delete(".*", h);
  // Binding before the thread starts makes the port known by the time the constructor returns.
  im->port = im->server->bind_to_any_port("127.0.0.1");
  if (im->port <= 0) throw std::runtime_error("fake media host: cannot bind 127.0.0.1");
  kvt::httplibFirstUse();  // before the workers start
  // Listening blocks until stop, hence the thread. The loop after it waits at most 500 times 10
  // ms, about 5 s, and then goes on without an error.
  im->thread = std::thread([im] { im->server->listen_after_bind(); });
  // Fail-fast cap on start-up; the server is normally running at once.
  for (int i = 0; i < 500 && !im->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

MediaHost::~MediaHost() {
  {
    std::lock_guard lk(impl_->mu);
    // Set under the mutex so that a request about to wait cannot miss it. Waking the waiters comes
    // before stopping, or the join could last as long as the longest delay.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int MediaHost::port() const { return impl_->port; }

std::string MediaHost::host() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void MediaHost::putFile(const std::string& path, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->files[path] = std::move(body);
}

std::optional<std::string> MediaHost::file(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->files.find(path);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

void MediaHost::setFault(const std::string& path, MediaFault fault) {
  std::lock_guard lk(impl_->mu);
  // Replaces an earlier fault for the path together with its remaining count.
  impl_->faults[path] = std::move(fault);
}

void MediaHost::clearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<MediaRequest> MediaHost::requests() const {
  std::lock_guard lk(impl_->mu);
  // Hands out a copy, so the caller can inspect it while requests keep arriving.
  return impl_->log;
}

void MediaHost::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

// Also used by serve for POST and DELETE, so a test can work out where an upload will be from its
// type and token.
std::string MediaHost::uploadedPath(const std::string& mmsType, const std::string& token) {
  return "/o/" + mmsType + "/" + token;
}

}  // namespace wa::fakes
