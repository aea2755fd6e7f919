/*
 * Runs each HTTP request as one blocking libcurl transfer on its own easy handle and streams the
 * answer's body into the caller's sink. send() fills a Transfer on its stack and gives its address
 * to the C callbacks: header lines gather there, and the first body bytes, or the end of a
 * bodiless answer, release status and headers to the sink. A callback cannot hand an error through
 * curl, so it stores the error in the Transfer and aborts, and send() looks there before it looks
 * at curl's code. Requests share the options and the proxy selector, the latter under a mutex.
 */
#include "media/http_curl.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <strings.h>

namespace wa::media {
namespace {

using client::BodySink;
using client::HttpRequest;
using client::HttpResponse;

// Lives on send()'s stack for one curl_easy_perform; req, ctx and sink are borrowed from the
// caller and must outlast it.
struct Transfer {
  CURL* h = nullptr;
  const HttpRequest* req = nullptr;
  const kvt::Context* ctx = nullptr;
  BodySink* sink = nullptr;
  HttpResponse resp;
  bool headSent = false;
  kvt::Error stop;       // why a callback ended the transfer
  uint64_t sent = 0;     // bytes of a streamed body
};

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their CR LF, which is cut here together with trailing blanks.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Reads the status only when the first body bytes arrive or the transfer is over, so an interim
// answer's code is not taken. The flag is set before the sink is called, so head() runs at most
// once, even when it fails.
kvt::Error sendHead(Transfer& t) {
  if (t.headSent) return {};
  t.headSent = true;
  long code = 0;
  curl_easy_getinfo(t.h, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = static_cast<int>(code);
  return t.sink ? t.sink->head(t.resp) : kvt::Error{};
}

// Returning anything but size * n makes curl fail the transfer, so lines that are not headers are
// also reported as consumed.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line (after "100 Continue" or a proxy's CONNECT answer) starts over.
  if (line.rfind("HTTP/", 0) == 0) {
    t.resp.headers.clear();
    return size * n;
  }
  // Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". The blank line that ends
  // the headers has no colon and is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t.resp.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * n;
}

// Exceptions must not unwind through curl's C frames, so they become a stored error here. Without
// a sink the bytes are counted as taken and dropped.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (auto err = sendHead(t)) {
      t.stop = err;
      return CURL_WRITEFUNC_ERROR;
    }
    if (t.sink) {
      if (auto err = t.sink->write(std::string_view(data, size * n))) {
        t.stop = err;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  } catch (const std::exception& e) {
    t.stop = kvt::Error(std::string("body sink failed: ") + e.what());
    return CURL_WRITEFUNC_ERROR;
  }
  return size * n;
}

// Asks the source for no more than the announced length still allows: with bodyLength 100, 90 sent
// and room for 64, it asks for 10.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t want = size * n;
  uint64_t left = t.req->bodyLength - t.sent;
  if (want > left) want = static_cast<size_t>(left);
  // Zero tells curl that the body is complete; the source is not asked again.
  if (want == 0) return 0;
  try {
    auto got = t.req->bodySource(buf, want);
    if (got.err) {
      t.stop = got.err;
      return CURL_READFUNC_ABORT;
    }
    // The length has already been announced, so an early end cannot pass for a complete body. A
    // count above want would claim more bytes than were asked for.
    if (got.value == 0 || got.value > want) {
      t.stop = kvt::Error("request body ended before its length");
      return CURL_READFUNC_ABORT;
    }
    t.sent += got.value;
    return got.value;
  } catch (const std::exception& e) {
    t.stop = kvt::Error(std::string("request body failed: ") + e.what());
    return CURL_READFUNC_ABORT;
  }
}

// curl calls this during the transfer even when no data moves, so a stalled connection still
// notices cancellation. A nonzero return aborts.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.ctx->done()) {
    t.stop = t.ctx->err();
    return 1;
  }
  return 0;
}

// Picks the failures that send() marks with ErrNetwork. Others, such as a failed certificate check
// or a malformed URL, come back without that mark.
bool isNetwork(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// curl keeps the list's pointer without copying it, so this owner has to stay alive until
// curl_easy_perform has returned.
struct Slist {
  curl_slist* l = nullptr;
  ~Slist() { curl_slist_free_all(l); }
};

class CurlHttp final : public client::HttpClient {
 public:
  explicit CurlHttp(CurlHttpOptions opts) : opts_(std::move(opts)) {
    static std::once_flag once;
    // Global setup has to come before the first handle; the once flag keeps several clients, on
    // several threads, from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  void setProxy(client::ProxySelector selector) override {
    std::lock_guard lk(mu_);
    proxy_ = std::move(selector);
  }

  kvt::Result<HttpResponse> send(const HttpRequest& req, const kvt::Context& ctx,
                                 BodySink* sink) override {
    if (auto err = ctx.err()) return err;
    std::optional<std::string> proxy;
    {
      client::ProxySelector sel;
      {
        std::lock_guard lk(mu_);
        // The selector is copied under the lock and called outside it, so a slow one does not hold
        // up other requests and one that calls setProxy does not deadlock.
        sel = proxy_;
      }
      if (sel) {
        auto p = sel(req);
        if (p.err) return kvt::errorf("failed to choose proxy: %w", p.err);
        proxy = p.value;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) return kvt::Error("curl: cannot make a transfer");
    std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
    Transfer t;
    t.h = h;
    t.req = &req;
    t.ctx = &ctx;
    t.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Other schemes are refused by curl. Redirects are not followed either, as that option stays
    // off, so a 3xx answer reaches the caller as it is.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Direct means direct: no proxy from the environment either.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    if (!opts_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line onProgress would not run and
    // cancellation would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    Slist headers;
    bool hasType = false;
    for (const auto& [k, v] : req.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) hasType = true;
      headers.l = curl_slist_append(headers.l, (k + ": " + v).c_str());
    }
    // A POST counts as having a body even when it is empty, so it goes out with length 0.
    const bool hasBody = req.bodySource || !req.body.empty() || req.method == "POST";
    // curl would otherwise announce a form body; the hosts take raw bytes.
    if (hasBody && !hasType) headers.l = curl_slist_append(headers.l, "Content-Type:");
    // A header name with nothing after the colon removes that header: curl then sends a large body
    // at once instead of waiting for "100 Continue".
    headers.l = curl_slist_append(headers.l, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);

    if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hasBody) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (req.bodySource) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(req.bodyLength));
      } else {
        // The explicit size lets the body contain zero bytes. curl does not copy the data, so
        // req.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
      // Only the method word changes; a PUT, for example, still uses the POST machinery to send
      // its body.
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    // Checked first, because curl's own code would only say that a callback aborted, not why.
    if (t.stop) return t.stop;
    if (rc != CURLE_OK) {
      // A failure that coincides with cancellation is reported as the context's error, so it does
      // not look like a network failure. An HTTP status such as 404 or 503 is no failure here: rc
      // is CURLE_OK.
      if (ctx.done()) return ctx.err();
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text += std::string(" (") + errbuf + ")";
      kvt::Error e("curl: " + text);
      if (isNetwork(rc)) return kvt::Error::wrapping(e.message(), {kvt::Error(client::ErrNetwork)});
      return e;
    }
    // Covers answers without a body, for which onBody never ran; otherwise it does nothing.
    if (auto err = sendHead(t)) return err;
    return std::move(t.resp);
  }

 private:
  CurlHttpOptions opts_;
  std::mutex mu_;
  client::ProxySelector proxy_;
};

}  // namespace

// The pointer refers into resp.headers and is valid only while resp lives unchanged. Lengths are
// compared first, so "Content" does not match "Content-Type".
const std::string* findHeader(const client::HttpResponse& resp, std::string_view name) {
  for (const auto& [k, v] : resp.headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  return nullptr;
}

std::shared_ptr<client::HttpClient> newCurlHttpClient(CurlHttpOptions opts) {
  return std::make_shared<CurlHttp>(std::move(opts));
}

}  // namespace wa::media
