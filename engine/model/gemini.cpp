/*
 * Talks to the Gemini API over libcurl and translates between its JSON and the program's chat
 * records. Chat writes the request with geminiRequestBody, sends it through a geminiClient made
 * for that call, and lets readAnswer pick out text, tool calls and token counts; ListModels uses
 * the same client to walk the pages of the model list. Clients borrow curl handles from a pool
 * that the model's calls share, kept by profile id. The caller's CallCtx can end a call before or
 * during a transfer. Refusals by the API travel as apiError until cleanGeminiError turns them into
 * a ModelError.
 */
#include "model/gemini.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/base64.h"
#include "util/format.h"

namespace kvt {

namespace {

// ---- loose readers ----------------------------------------------------------------------------

const json* memberPtr(const json& j, const char* key) {
  // The pointer leads into j and is valid only as long as j is. A member that is present but null
  // still gives a pointer, so callers check the type as well.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

bool memberBool(const json& j, const char* key) {
  const json* m = memberPtr(j, key);
  // Only a real true counts; the string "true" or the number 1 reads as false.
  return m && m->is_boolean() && m->get<bool>();
}

int64_t memberInt(const json& j, const char* key) {
  const json* m = memberPtr(j, key);
  // Absent or non-numeric counts read as 0, so they can be added up without further checks. A real
  // is cut toward zero: 12.9 gives 12.
  if (!m || !m->is_number()) return 0;
  if (m->is_number_integer()) return m->get<int64_t>();
  return static_cast<int64_t>(m->get<double>());
}

json memberObj(const json& j, const char* key) {
  const json* m = memberPtr(j, key);
  return m && m->is_object() ? *m : json::object();
}

// ---- text helpers ---------------------------------------------------------------------------

// Length of a white-space code point at s[i] (Unicode White_Space), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Gives 0 past the end of the text, so a sequence cut short matches none of the patterns below.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 ||
                                     at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000-200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string trimSpaceBytes(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = spaceAt(s, k);
    // The space must end exactly at e. After a space followed by a stray continuation byte, k + n
    // falls short of e, and the trimming stops rather than dropping the byte.
    if (!n || k + n != e) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

// The first n code points of a UTF-8 text.
std::string firstRunes(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Any byte not of the form 10xxxxxx starts a code point. The cut falls at the start of number
    // n + 1, so no character is split: "aéb" with n = 2 is cut at byte 3 and gives "aé".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// One path segment or query value, percent-encoded except the unreserved characters.
std::string escapeComponent(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: '/' is 0x2F and becomes %2F, so a slash in a value
      // cannot start a new path segment.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the HTTP client ------------------------------------------------------------------------

// An error status answered by the API, before cleanGeminiError turns it into a ModelError.
struct apiError {
  int status = 0;
  // Both texts have been through scrubKey by the time send fills them in.
  std::string message;
  std::string details;
};

const char* kNoKey = "API anahtarı yok";

std::string baseURL() {
  const char* env = std::getenv("KVT_GEMINI_BASE_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are dropped afterwards,
  // because the callers append paths that begin with one.
  std::string base = env && *env ? env : kGeminiBaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

void curlInitOnce() {
  static std::once_flag once;
  // Several threads may make their first handle at the same time, and the global set-up must run
  // once, before curl_easy_init.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The largest answer read, counted after any content decoding, so a small compressed answer
// cannot inflate without bound.
constexpr size_t kMaxAnswerBytes = 32u << 20;

Error answerTooBig() { return Error(format("Gemini cevabı çok büyük: en çok %d MB okunur", kMaxAnswerBytes >> 20)); }

// State of one transfer, handed to curl as the user pointer of both callbacks. It lives on the
// stack of send, and ctx is borrowed, so both must last until curl_easy_perform returns.
struct transfer {
  const CallCtx* ctx;
  std::string body;
  bool tooBig = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  // The body never grows past the limit, so the subtraction cannot wrap. With 10 bytes of room
  // left, a piece of 16 is refused whole and nothing of it is stored.
  if (len > kMaxAnswerBytes - t->body.size()) {
    // The flag tells send why the transfer stopped; curl itself would report only a write error.
    t->tooBig = true;
    return 0;  // curl ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// curl calls this again and again during a transfer, also while no data arrives, so a stop request
// or a passed deadline ends a stalled call too. A non-zero result makes curl abort.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const CallCtx* ctx = static_cast<transfer*>(user)->ctx;
  if (ctx->stop.stop_requested()) return 1;
  if (ctx->deadline && std::chrono::steady_clock::now() >= *ctx->deadline) return 1;
  return 0;
}

// The context's own error, if it has ended.
Error ctxErr(const CallCtx& ctx) {
  // Cancellation is tested first and wins when the deadline has passed as well.
  if (ctx.stop.stop_requested()) return ErrCanceled;
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) return ErrDeadlineExceeded;
  return {};
}

// Transport failures keep curl's words, with "connection" / "no such host" / the deadline
// sentinel where they apply, so the fail-over can tell a network fault from a refusal.
Error transportErr(const CallCtx& ctx, CURLcode rc, const char* detail) {
  // The context is asked before the curl code, since a stop or a deadline also surfaces as a
  // failed transfer and must not pass for a network fault.
  if (Error e = ctxErr(ctx)) return e;
  // curl may leave the error buffer empty; the general text for the code then stands in.
  std::string what = detail && *detail ? detail : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      // The transfer limit is the caller's deadline; without one it is curl's connect limit.
      if (ctx.deadline) return ErrDeadlineExceeded;
      return Error(format("Gemini isteği başarısız: timeout: %s", what));
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrCanceled;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(format("Gemini isteği başarısız: no such host: %s", what));
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
      return Error(format("Gemini isteği başarısız: connection error: %s", what));
    default:
      return Error(format("Gemini isteği başarısız: %s", what));
  }
}

// The message of an error answer: the API's own message, else the body itself (cut short).
std::string errorMessage(const std::string& body) {
  // A body nested too deeply becomes null and one that is no JSON a discarded value. Neither is an
  // object, so both fall through to the raw text below.
  json j = jsonDepthOk(body) ? json::parse(body, nullptr, false) : json();
  if (const json* e = memberPtr(j, "error")) {
    if (const json* m = memberPtr(*e, "message"); m && m->is_string()) return m->get<std::string>();
  }
  std::string t = trimSpaceBytes(body);
  if (t.size() > 300) {
    // Moves back from byte 300 to the start of a character. If a two-byte character fills bytes
    // 299 and 300, the cut lands on 299 and the character is left out whole.
    size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
  }
  return t;
}

// The "details" list of an error answer as compact JSON; "" when there is none or it is
// unreasonably long.
std::string errorDetails(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  const json* e = memberPtr(j, "error");
  const json* d = e ? memberPtr(*e, "details") : nullptr;
  if (!d || !d->is_array()) return "";
  std::string out = d->dump(-1, ' ', false, json::error_handler_t::replace);
  // An overlong list is dropped rather than shortened, because a cut list would no longer be valid
  // JSON.
  return out.size() > 8192 ? "" : out;
}

// Remove every copy of the key from a text that may be shown or logged.
std::string scrubKey(std::string s, const std::string& key) {
  // An empty key would match at every position, and the loop below would insert stars without end.
  if (key.empty()) return s;
  // The search goes on behind the three stars just written, so replaced text is not examined
  // again.
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 3))
    s.replace(at, key.size(), "***");
  return s;
}

}  // namespace

// The idle curl handles of one geminiModel, with mu guarding the map. A handle on loan is not in
// it. The model and every lease share ownership, so the destructor runs only after the last lease
// has handed its handle back.
struct geminiModel::Handles {
  std::mutex mu;
  std::map<std::string, std::vector<CURL*>> idle;  // by profile id
  ~Handles() {
    for (auto& [profile, list] : idle)
      for (CURL* h : list) curl_easy_cleanup(h);
  }
};

namespace {

// Idle handles kept per profile: as many as its calls usually overlap (a few chats at once).
constexpr size_t kIdlePerProfile = 4;

// The curl handle of one call: one of the profile's idle handles, whose connection to the API is
// still open, or a new one; handed back when the call ends. One thread uses it at a time.
class CurlLease {
 public:
  CurlLease(std::shared_ptr<geminiModel::Handles> pool, std::string profile)
      : pool_(std::move(pool)), profile_(std::move(profile)) {
    {
      std::lock_guard lk(pool_->mu);
      auto& list = pool_->idle[profile_];
      if (!list.empty()) {
        // Takes the handle returned last, whose connection has had the least time to be closed by
        // the other side.
        h_ = list.back();
        list.pop_back();
      }
    }
    if (!h_) {
      curlInitOnce();
      // May give null; send checks for that before it uses the handle.
      h_ = curl_easy_init();
    }
  }
  ~CurlLease() {
    if (!h_) return;
    {
      std::lock_guard lk(pool_->mu);
      auto& list = pool_->idle[profile_];
      // If six calls of a profile overlap and then end, four handles go back to the list and two
      // are closed.
      if (list.size() < kIdlePerProfile) {
        // From here the list owns the handle, so the destructor must return without cleaning it
        // up.
        list.push_back(h_);
        return;
      }
    }
    // Runs after the lock is released, so closing connections does not hold up other calls.
    curl_easy_cleanup(h_);
  }
  // A copy would hand the same handle back twice, and two calls could then use it at once.
  CurlLease(const CurlLease&) = delete;
  CurlLease& operator=(const CurlLease&) = delete;
  CURL* get() const { return h_; }

 private:
  std::shared_ptr<geminiModel::Handles> pool_;
  std::string profile_;
  CURL* h_ = nullptr;
};

// The client of one call. It keeps a reference to the CallCtx, which must outlive it, and one
// lease for its whole life, so the pages of a model list go over the same handle.
class geminiClient {
 public:
  geminiClient(const CallCtx& ctx, std::string key, std::shared_ptr<geminiModel::Handles> pool,
               std::string profile)
      : ctx_(ctx), key_(std::move(key)), lease_(std::move(pool), std::move(profile)) {}

  Result<json> generateContent(const std::string& model, const std::string& body) {
    // The model name is a single escaped segment, so it has to come without the "models/" prefix,
    // which is how keepModel delivers it.
    return send(baseURL() + "/v1beta/models/" + escapeComponent(model) + ":generateContent", body);
  }

  Result<json> listModelsPage(const std::string& pageToken) {
    std::string url = baseURL() + "/v1beta/models?pageSize=1000";
    // The first page is asked for without a token. Later tokens come from the API and are escaped,
    // as they may hold characters that mean something in a query.
    if (!pageToken.empty()) url += "&pageToken=" + escapeComponent(pageToken);
    return send(url, std::nullopt);
  }

 private:
  // Sends one request, a POST when post holds a body and a GET otherwise, and returns the answer's
  // JSON object. Failures are sorted in a fixed order: size limit, transport, HTTP status,
  // unreadable JSON.
  Result<json> send(const std::string& url, const std::optional<std::string>& post) {
    if (Error e = ctxErr(ctx_)) return e;
    CURL* h = lease_.get();
    if (!h) return Error("Gemini isteği başarısız: curl başlatılamadı");
    // Nothing of the handle's last call but its connections, DNS and TLS session caches.
    curl_easy_reset(h);
    transfer t{&ctx_, {}, false};
    char errbuf[CURL_ERROR_SIZE] = {0};
    // The key travels in a header and so does not become part of the URL.
    std::string keyHeader = "x-goog-api-key: " + key_;
    curl_slist* headers = curl_slist_append(nullptr, keyHeader.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Other schemes that curl may know, such as file, are refused even when the base URL is taken
    // from the environment.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Lets curl refuse an answer whose announced length is already too large. onWrite still
    // counts, for answers that announce no length or grow when decoded.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
    // Progress callbacks are off by default; without this line onProgress would not run and a stop
    // request would go unnoticed during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (ctx_.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *ctx_.deadline - std::chrono::steady_clock::now())
                      .count();
      // At least 1 ms, because curl takes 0 as no limit at all. A deadline that passes between the
      // check at the top and this line would otherwise remove the limit.
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
    }
    if (post) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl does not copy the body, so post must stay unchanged until the transfer is over.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl only borrows the header list, so it can be freed no earlier than here.
    curl_slist_free_all(headers);
    // Tested before rc in general, since stopping in onWrite also makes rc an error and would be
    // reported as a transport failure.
    if (t.tooBig || rc == CURLE_FILESIZE_EXCEEDED) return answerTooBig();
    if (rc != CURLE_OK) {
      Error e = transportErr(ctx_, rc, errbuf);
      // Rebuilt only when the key occurs in the text; otherwise the error goes on as it is, and
      // the cancel and deadline sentinels remain recognisable.
      if (e.message().find(key_) != std::string::npos) e = Error(scrubKey(e.message(), key_));
      return e;
    }

    if (status < 200 || status > 299) {
      apiError ae{static_cast<int>(status), scrubKey(errorMessage(t.body), key_), scrubKey(errorDetails(t.body), key_)};
      // The typed payload lets cleanGeminiError recover status and details without reading the
      // message.
      return Error::typed(format("Gemini API error %d: %s", ae.status, ae.message), ae);
    }
    // Too deep a body becomes null here and is turned down by the object check on the next line.
    json j = jsonDepthOk(t.body) ? json::parse(t.body, nullptr, false) : json();
    if (j.is_discarded() || !j.is_object()) return Error("Gemini cevabı okunamadı");
    return j;
  }

  const CallCtx& ctx_;
  std::string key_;
  CurlLease lease_;
};

// One client per call, on a handle of the profile's.
Result<std::unique_ptr<geminiClient>> newGeminiClient(const CallCtx& ctx, const std::string& key,
                                                      std::shared_ptr<geminiModel::Handles> pool,
                                                      const std::string& profile) {
  // Checked first, so a call without a key does not take a handle from the pool.
  if (key.empty()) return Error(kNoKey);
  return std::make_unique<geminiClient>(ctx, key, std::move(pool), profile);
}

// ---- request and answer ---------------------------------------------------------------------

json textPart(const std::string& s) { return json{{"text", s}}; }

// Inline data is bounded whoever asks: a larger picture or voice note is named, not sent.
json blobPart(const Blob& b) {
  // A blob of exactly kInlineBlobMax bytes is still sent. The raw size is measured; base64 makes
  // the data about a third longer.
  if (b.Data.size() > kInlineBlobMax) return json{{"text", "[ek çok büyük olduğu için gönderilmedi]"}};
  return json{{"inlineData", {{"mimeType", b.Mime}, {"data", base64::encode(b.Data, base64::Form::Std)}}}};
}

// Tells whether a tool result may join this entry: it must be a user turn with at least one part,
// and each part a function response. A turn with typed text fails the test, so results are not
// mixed into it.
bool onlyFunctionResponses(const json& content) {
  if (memberStr(content, "role") != "user") return false;
  const json* parts = memberPtr(content, "parts");
  if (!parts || !parts->is_array() || parts->empty()) return false;
  return std::all_of(parts->begin(), parts->end(),
                     [](const json& p) { return memberPtr(p, "functionResponse") != nullptr; });
}

// Turns the chat history into the API's list of turns, in order. Tool results go out under the
// role "user" and assistant messages under "model"; a message with another role adds nothing.
json buildContents(const std::vector<Msg>& msgs) {
  json contents = json::array();
  for (const Msg& m : msgs) {
    if (m.Role == "user") {
      json parts = json::array();
      if (!m.Text.empty()) parts.push_back(textPart(m.Text));
      for (const Blob& b : m.Images) parts.push_back(blobPart(b));
      if (m.Audio) parts.push_back(blobPart(*m.Audio));
      // Stands in for a message without text, picture or sound, so that parts is not an empty
      // list.
      if (parts.empty()) parts.push_back(textPart("…"));
      contents.push_back({{"role", "user"}, {"parts", parts}});
    } else if (m.Role == "assistant") {
      if (m.Native) {
        // The model's own turn, as readAnswer stored it, is sent back unchanged. Rebuilding it
        // from Text and ToolCalls would lose whatever else its parts held.
        contents.push_back(*m.Native);
        continue;
      }
      json parts = json::array();
      if (!m.Text.empty()) parts.push_back(textPart(m.Text));
      for (const ToolCall& tc : m.ToolCalls) {
        json args = tc.Args.is_object() ? tc.Args : json::object();
        parts.push_back({{"functionCall", {{"name", tc.Name}, {"args", args}}}});
      }
      if (parts.empty()) parts.push_back(textPart("…"));
      contents.push_back({{"role", "model"}, {"parts", parts}});
    } else if (m.Role == "tool") {
      json part = {{"functionResponse", {{"name", m.Name}, {"response", {{"result", m.Result}}}}}};
      // Results that follow each other share one turn: after two tool calls, two "tool" messages
      // become a single user entry with two functionResponse parts.
      if (!contents.empty() && onlyFunctionResponses(contents.back())) {
        contents.back()["parts"].push_back(part);
      } else {
        contents.push_back({{"role", "user"}, {"parts", json::array({part})}});
      }
    }
  }
  return contents;
}

// Invalid UTF-8 is written as replacement characters; with dump's default setting it would throw.
std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The escape of a stretch of text is that of its pieces put together when each cut falls next
// to an ASCII byte: after one the escaper is always at a character boundary, and before one an
// unfinished sequence ends in one replacement character either way.
bool cutsCleanly(std::string_view s, size_t at) {
  // In "aé" a cut at 1 follows the ASCII 'a' and is accepted, while a cut at 2 lies between the
  // two bytes of 'é' and is refused. The ends are tested first, so ascii never reads outside the
  // text.
  auto ascii = [&](size_t i) { return static_cast<unsigned char>(s[i]) < 0x80; };
  return at == 0 || at == s.size() || ascii(at - 1) || ascii(at);
}

// Appends the system text as the inside of a JSON string; the request's piece, when the text
// holds it where it says, is copied in already escaped.
void appendSystemJson(std::string& out, const ChatReq& req) {
  const std::string& s = req.System;
  const EscapedText* piece = req.SystemPiece.get();
  const size_t at = req.SystemPieceAt;
  // The bounds come first: at must lie within s before s.size() - at is formed, or it would wrap
  // around. If any test fails, the whole text is escaped at the end of the function instead.
  if (piece && at <= s.size() && piece->text.size() <= s.size() - at &&
      s.compare(at, piece->text.size(), piece->text) == 0 && cutsCleanly(s, at) &&
      cutsCleanly(s, at + piece->text.size())) {
    std::string head = jsonStringBody(std::string_view(s).substr(0, at));
    std::string tail = jsonStringBody(std::string_view(s).substr(at + piece->text.size()));
    out.reserve(out.size() + head.size() + piece->json.size() + tail.size() + 64);
    out += head;
    out += piece->json;
    out += tail;
    return;
  }
  out += jsonStringBody(s);
}

}  // namespace

// The body is put together as text and not as one json value, because appendSystemJson copies in a
// piece that is already escaped and that dump would escape a second time.
std::string geminiRequestBody(const ChatReq& req) {
  // The members in key order, as the JSON library writes an object.
  std::string out = "{\"contents\":";
  out += dumped(buildContents(req.Messages));
  // The API takes a 32-bit float; 0.6 is written in its shortest form.
  out += ",\"generationConfig\":";
  out += dumped(json{{"temperature", 0.6}});
  out += ",\"systemInstruction\":{\"parts\":[{\"text\":\"";
  appendSystemJson(out, req);
  out += "\"}],\"role\":\"user\"}";
  // Without tools the member is left out altogether.
  if (!req.Tools.empty()) {
    json decls = json::array();
    for (const ToolDef& t : req.Tools) {
      json d = {{"name", t.Name}, {"description", t.Description}};
      // A tool whose Parameters is null is declared without a schema.
      if (!t.Parameters.is_null()) d["parametersJsonSchema"] = t.Parameters;
      decls.push_back(std::move(d));
    }
    out += ",\"tools\":";
    out += dumped(json::array({{{"functionDeclarations", decls}}}));
  }
  out += '}';
  return out;
}

namespace {

ChatResp readAnswer(const json& answer, int64_t startUnixMs) {
  ChatResp out;
  // Starting from an empty model turn gives Native a usable shape even when the answer has no
  // candidate.
  json content = json{{"role", "model"}, {"parts", json::array()}};
  if (const json* cands = memberPtr(answer, "candidates"); cands && cands->is_array() &&
                                                         !cands->empty()) {
    // Only the first candidate is read.
    if (const json* c = memberPtr((*cands)[0], "content"); c && c->is_object()) {
      content = *c;
      // The turn is sent back later through Native, so it needs a role even if the answer left it
      // out.
      if (memberStr(content, "role").empty()) content["role"] = "model";
    }
  }
  std::string text;
  if (const json* parts = memberPtr(content, "parts"); parts && parts->is_array()) {
    for (size_t i = 0; i < parts->size(); ++i) {
      const json& p = (*parts)[i];
      std::string t = memberStr(p, "text");
      // Parts marked as thoughts stay in Native but are kept out of the visible text. The others
      // are joined without a separator.
      if (!t.empty() && !memberBool(p, "thought")) text += t;
      if (const json* fc = memberPtr(p, "functionCall"); fc && fc->is_object()) {
        ToolCall tc;
        tc.ID = memberStr(*fc, "id");
        // A call without an id gets one from its part index and the start time: the second part of
        // a call started at 5000 becomes "call_1_5000". The index keeps the ids within one answer
        // apart.
        if (tc.ID.empty()) tc.ID = format("call_%d_%d", static_cast<int64_t>(i), startUnixMs);
        tc.Name = memberStr(*fc, "name");
        tc.Args = memberObj(*fc, "args");
        out.ToolCalls.push_back(std::move(tc));
      }
    }
  }
  out.Text = trimSpaceBytes(text);
  if (const json* u = memberPtr(answer, "usageMetadata"); u && u->is_object()) {
    out.Usage.Input = memberInt(*u, "promptTokenCount");
    // Thought tokens count as output: 120 candidate tokens and 30 thought tokens give 150.
    out.Usage.Output = memberInt(*u, "candidatesTokenCount") + memberInt(*u, "thoughtsTokenCount");
    out.Usage.Cached = memberInt(*u, "cachedContentTokenCount");
  }
  // Moved only now, because the loop above reads its parts through a pointer into content.
  out.Native = std::move(content);
  return out;
}

// Picks the models fit for chat from the list: they must support generateContent, have "gemini" in
// their name and match none of the excluded kinds. name may be written even when the result is
// false, so the caller uses it only on true.
bool keepModel(const json& m, std::string& name) {
  const json* methods = memberPtr(m, "supportedGenerationMethods");
  if (!methods || !methods->is_array()) return false;
  bool gen = std::any_of(methods->begin(), methods->end(), [](const json& x) {
    return x.is_string() && x.get<std::string>() == "generateContent";
  });
  if (!gen) return false;
  name = memberStr(m, "name");
  // Takes off the 7 characters of "models/", leaving the name in the form generateContent expects.
  if (name.rfind("models/", 0) == 0) name.erase(0, 7);
  if (name.find("gemini") == std::string::npos) return false;
  static const std::array<const char*, 7> excluded = {
      "tts", "image", "embedding", "live", "native-audio", "robotics", "computer-use"};
  // A match anywhere in the name is enough, so "gemini-live-x" is left out because of "live".
  return std::none_of(excluded.begin(), excluded.end(),
                      [&](const char* x) { return name.find(x) != std::string::npos; });
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

void to_json(json& j, const ToolCall& t) {
  // Arguments that are not an object are written as {}, the same value from_json falls back to, so
  // a record reads back alike.
  j = {{"id", t.ID}, {"name", t.Name}, {"args", t.Args.is_object() ? t.Args : json::object()}};
}
void from_json(const json& j, ToolCall& t) {
  t = ToolCall{memberStr(j, "id"), memberStr(j, "name"), memberObj(j, "args")};
}

void to_json(json& j, const ToolDef& t) {
  j = {{"name", t.Name}, {"description", t.Description}, {"parameters", t.Parameters}};
}
void from_json(const json& j, ToolDef& t) {
  t = ToolDef{memberStr(j, "name"), memberStr(j, "description"), memberObj(j, "parameters")};
}

void to_json(json& j, const Usage& u) {
  j = {{"input", u.Input}, {"output", u.Output}, {"cached", u.Cached}};
}
void from_json(const json& j, Usage& u) {
  // Missing counts become 0, so a record with only some of the fields can still be read.
  u = Usage{memberInt(j, "input"), memberInt(j, "output"), memberInt(j, "cached")};
}

const std::map<std::string, ProviderInfo>& providerRegistry() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const std::map<std::string, ProviderInfo> table = {
      {"gemini",
       {"Google Gemini (AI Studio API anahtarı)", true, true, Caps{true, true, true, true},
        "Metin, görsel ve sesli mesajı tek modelde anlar. AI Studio'nun ücretsiz katmanıyla "
        "başlanabilir."}},
  };
  return table;
}

void to_json(json& j, const ProviderInfo& p) {
  j = {{"label", p.label},
       {"needsKey", p.needsKey},
       {"cloud", p.cloud},
       {"defaultCaps", p.defaultCaps},
       {"note", p.note}};
}

// ---- the adapter ------------------------------------------------------------------------------

Error cleanGeminiError(const Error& err) {
  // Only answers with an error status are converted. Cancellation, deadline and network errors are
  // returned as they came, so callers can still recognise them.
  if (const apiError* ae = as<apiError>(err)) {
    std::string msg = format("Gemini hatası %d: %s", ae->status, ae->message);
    return Error::typed(msg, ModelError{ae->status, msg, ae->details});
  }
  return err;
}

// One pool for the model's whole life; Chat and ListModels hand it to each client they make.
geminiModel::geminiModel() : handles_(std::make_shared<Handles>()) {}
geminiModel::~geminiModel() = default;

Result<ChatResp> geminiModel::Chat(const CallCtx& ctx, const Profile& p, const std::string& apiKey,
                                   const ChatReq& req) {
  if (p.Type != "gemini")
    return Error("Yalnız Gemini destekleniyor. Yapay Zekâ ekranından Gemini bağlantısı ekleyin.");
  // The client borrows a handle under the profile's id and gives it back when this function
  // returns, on the error paths too.
  auto client = newGeminiClient(ctx, apiKey, handles_, p.ID);
  if (!client.ok()) return client.err;
  // Two clocks: the wall clock goes into made-up tool call ids, while the steady clock measures
  // the duration and is not moved by changes to the system time.
  const int64_t startUnix = unixMs();
  const auto start = std::chrono::steady_clock::now();

  auto answer = client.value->generateContent(p.Model, geminiRequestBody(req));
  if (!answer.ok()) return cleanGeminiError(answer.err);

  ChatResp out = readAnswer(answer.value, startUnix);
  // The time includes writing the request and reading the answer, not just the transfer.
  out.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  return out;
}

Result<std::vector<std::string>> geminiModel::ListModels(const CallCtx& ctx, const Profile& p,
                                                         const std::string& apiKey) {
  auto client = newGeminiClient(ctx, apiKey, handles_, p.ID);
  if (!client.ok()) return client.err;
  std::vector<std::string> names;
  std::string token;
  do {
    auto page = client.value->listModelsPage(token);
    // An error on any page ends the listing, and the names collected so far are dropped.
    if (!page.ok()) return cleanGeminiError(page.err);
    if (const json* models = memberPtr(page.value, "models"); models && models->is_array()) {
      for (const json& m : *models) {
        std::string name;
        if (keepModel(m, name)) names.push_back(std::move(name));
      }
    }
    // A missing or non-text token reads as empty, which ends the loop after this page.
    token = memberStr(page.value, "nextPageToken");
  } while (!token.empty());
  return names;
}

// Checks a profile by sending a tiny chat through the same Chat call that real messages use, so
// key, model name and network are tried together.
Result<json> testConnection(const CallCtx& ctx, Model& m, const std::string& apiKey,
                            const Profile& p) {
  const auto start = std::chrono::steady_clock::now();
  ChatReq req;
  req.System = "Kısa cevap ver.";
  Msg user;
  user.Role = "user";
  user.Text = "Sadece \"tamam\" yaz.";
  req.Messages.push_back(std::move(user));
  auto r = m.Chat(ctx, p, apiKey, req);
  // The error goes back as Chat gave it, so an API refusal keeps its ModelError.
  if (!r.ok()) return r.err;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  // "ok" means that the call succeeded, whatever the model wrote. The sample holds at most 60 code
  // points of its reply and may be empty.
  return json{{"ok", true},
              {"ms", ms},
              {"sample", firstRunes(r.value.Text, 60)},
              {"usage", r.value.Usage}};
}

}  // namespace kvt
