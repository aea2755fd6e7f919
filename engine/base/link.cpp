/*
 * Exchanges JSON frames, one per line, with the shell over a byte stream, carrying calls in both
 * directions. Serve cuts the input into lines and dispatch routes each: a frame with "rid" answers
 * a request waiting in RequestWithin, and one with "id" is a call that runs the handler on its own
 * thread. Everything sent goes through writeTo, which encodes and writes one line under a lock.
 * The State is shared with the call threads, so it outlives the Link if they do. Serve has to be
 * reading on another thread while RequestWithin waits, or no answer can arrive.
 */
#include "base/link.h"

#include <algorithm>

#include "base/db.h"
#include "base/sysinfo.h"

#include <cstdio>
#include <thread>

namespace kvt {

ByteReader stdinReader() {
  return [](char* buf, size_t n) -> long { return readStdin(buf, n); };
}

LineWriter stdoutWriter(std::function<void()> onBroken) {
  // Held by shared pointer because a LineWriter may be copied, and all copies must agree that the
  // output is gone.
  auto broken = std::make_shared<std::atomic<bool>>(false);
  return [broken, onBroken = std::move(onBroken)](std::string_view line) {
    if (broken->load()) return;
    bool ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    // Flushes each line so that the shell does not wait on buffered text. The flush stands before
    // "&& ok" so that it runs even after a short write.
    ok = std::fflush(stdout) == 0 && ok;
    // The shell's end is gone: nothing written later can reach it.
    if (!ok && !broken->exchange(true) && onBroken) onBroken();
  };
}

Link::Link(LineWriter w) : state_(std::make_shared<State>()) { state_->w = std::move(w); }

// Encodes before taking the lock, so a large value does not hold up other writers. If encoding
// fails, a log event is sent in place of the value and the error is returned, so that the caller
// can still answer.
kvt::Error Link::writeTo(State& st, const json& v) {
  auto enc = encodeJson(v);
  kvt::Error failed;
  std::string line;
  if (enc.ok()) {
    line = std::move(enc.value);
  } else {
    failed = enc.err;
    line = json{{"ev", "log"}, {"p", "json: " + enc.err.message()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  // The newline ends the frame; line breaks inside texts are written as escapes by the encoder and
  // do not split it.
  line += '\n';
  // Call threads and requests write at the same time; the lock keeps their lines from mixing.
  std::lock_guard lk(st.wmu);
  if (st.w) st.w(line);
  return failed;
}

kvt::Error Link::write(const json& v) { return writeTo(*state_, v); }

void Link::Emit(std::string_view name, const json& payload) { write(json{{"ev", name}, {"p", payload}}); }

// Sends a request and blocks until its answer or the timeout. The wait is capped by the link's own
// timeout, so a caller can shorten it but not extend it.
Result<json> Link::RequestWithin(std::string_view name, json args, Millis wait) {
  auto& st = *state_;
  wait = std::min(wait, st.timeout);
  int64_t rid = ++st.nextRid;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(st.pmu);
    // Registered before the frame is written; otherwise a quick answer could find no slot and be
    // dropped.
    st.pending[rid] = slot;
  }
  auto forget = [&] {
    std::lock_guard lk(st.pmu);
    st.pending.erase(rid);
  };
  if (!args.is_array()) args = json::array();
  write(json{{"rid", rid}, {"req", name}, {"args", std::move(args)}});
  std::unique_lock lk(slot->mu);
  // The condition is tested before sleeping too, so an answer that came before this point is not
  // missed.
  bool got = slot->cv.wait_for(lk, wait, [&] { return slot->resp.has_value(); });
  LinkResp resp = got ? std::move(*slot->resp) : LinkResp{};
  // Released before forget takes the pending lock. dispatch likewise lets go of one lock before
  // taking the other, so no thread holds both.
  lk.unlock();
  forget();
  if (!got) return kvt::Error(kShellSilentPrefix + std::string(name));
  if (!resp.Ok) return kvt::Error(resp.Error);
  return std::move(resp.Out);
}

namespace {

// The optional integer members of an incoming frame: absent or null is "none"; any other
// non-integer makes the whole line undecodable.
bool readOptInt(const json& o, const char* key, std::optional<int64_t>& dst) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned; one above the signed maximum would turn
    // negative in the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    dst = it->get<int64_t>();
    return true;
  }
  return false;
}

template <class T>
bool readOpt(const json& o, const char* key, T& dst, bool (json::*check)() const noexcept) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!((*it).*check)()) return false;
  dst = it->get<T>();
  return true;
}

// Finds the top-level "id" and "rid" of a line too deep to decode, without building a tree (the
// SAX parser does not recurse).
struct IdFinder : nlohmann::json_sax<json> {
  // Counts open arrays and objects, so it is 1 directly inside the outermost object. In
  // {"a":{"id":5}} the key "id" is seen at depth 2 and ignored.
  int depth = 0;
  bool atId = false, atRid = false, hasRid = false;
  std::optional<int64_t> id;
  // Every value ends the effect of the key before it, so a flag applies only to the value directly
  // after its key.
  void scalar() { atId = atRid = false; }
  bool null() override { return scalar(), true; }
  bool boolean(bool) override { return scalar(), true; }
  bool number_integer(number_integer_t v) override {
    // Negative ids arrive here, non-negative ones in number_unsigned.
    if (atId) id = v;
    if (atRid) hasRid = true;
    return scalar(), true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (atId && v <= static_cast<uint64_t>(INT64_MAX)) id = static_cast<int64_t>(v);
    if (atRid) hasRid = true;
    return scalar(), true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(), true; }
  bool string(string_t&) override { return scalar(), true; }
  bool binary(binary_t&) override { return scalar(), true; }
  bool start_object(std::size_t) override { return scalar(), ++depth, true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return scalar(), ++depth, true; }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    atId = depth == 1 && k == "id";
    atRid = depth == 1 && k == "rid";
    return true;
  }
  // Stops the parse, but an id already found stays and can still be answered.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

void recoverLog(const std::string& place, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    logf("error", "%s: %v", place, crashText(std::current_exception()));
  }
}

// Rethrows the exception to find out its type. The result is empty when the thrown value offers no
// text, including a null character pointer, which std::string must not be given.
std::string crashText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const kvt::Error& e) {
    return e.message();
  } catch (const json& v) {
    auto enc = encodeJson(v);
    return enc.ok() ? enc.value : "";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "";
  }
}

// Turns any exception from the handler into an error result. One that escaped on a call thread
// would end the whole process.
Result<json> safeCall(const Handler& handler, const std::string& ch, const std::vector<json>& args) {
  try {
    return handler(ch, args);
  } catch (...) {
    return kvt::Error("iç hata: " + crashText(std::current_exception()));
  }
}

// Lines that are not a JSON object, or have a field of the wrong type, are dropped without an
// answer. All fields are checked before anything acts on them.
void Link::dispatch(std::string_view line, const Handler& handler) {
  if (!jsonDepthOk(line)) {
    // Too deep to decode safely; a call still gets its refusal.
    IdFinder f;
    json::sax_parse(line, &f, json::input_format_t::json, false);
    // A frame with "rid" is not a call, so it gets no refusal.
    if (f.id && !f.hasRid)
      writeTo(*state_, json{{"id", *f.id}, {"ok", false}, {"error", jsonTooDeep().message()}});
    return;
  }
  json in = json::parse(line, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return;
  std::optional<int64_t> id, rid;
  std::string ch, error;
  bool ok = false;
  json out;
  std::vector<json> args;
  if (!readOptInt(in, "id", id) || !readOptInt(in, "rid", rid)) return;
  if (!readOpt(in, "ch", ch, &json::is_string) || !readOpt(in, "error", error, &json::is_string) ||
      !readOpt(in, "ok", ok, &json::is_boolean))
    return;
  if (auto it = in.find("args"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return;
    args = it->get<std::vector<json>>();
  }
  if (auto it = in.find("out"); it != in.end()) out = *it;

  auto& st = *state_;
  // Tested first, so a frame with both numbers counts as an answer. A missing slot means the
  // request has already timed out, and the late answer is dropped.
  if (rid) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lk(st.pmu);
      auto it = st.pending.find(*rid);
      if (it != st.pending.end()) slot = it->second;
    }
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    // The first answer wins; a repeated one is ignored.
    if (!slot->resp) {
      slot->resp = LinkResp{ok, std::move(out), std::move(error)};
      slot->cv.notify_all();
    }
    return;
  }
  if (!id) return;
  auto state = state_;
  auto refuse = [&](const std::string& why) {
    writeTo(*state, json{{"id", *id}, {"ok", false}, {"error", why}});
  };
  // fetch_add returns the count before this call, so when kMaxRunning calls are running the next
  // one sees that number and is refused. The count is raised here and not in the thread, so calls
  // still starting are included.
  if (state->running.fetch_add(1) >= kMaxRunning) {
    state->running--;
    refuse(kBusy);
    return;
  }
  try {
    // A thread of its own keeps the reading loop free. A handler that sends a request and waits
    // needs that loop to deliver the answer. The thread owns copies of everything it uses, as
    // dispatch returns at once.
    std::thread([state, handler, callId = *id, ch = std::move(ch), args = std::move(args)] {
      auto res = safeCall(handler, ch, args);
      json answer = res.ok() ? json{{"id", callId}, {"ok", true}, {"out", res.value}}
                             : json{{"id", callId}, {"ok", false}, {"error", res.err.message()}};
      if (auto err = writeTo(*state, answer)) {
        // The call still gets an answer of its own.
        writeTo(*state, json{{"id", callId}, {"ok", false}, {"error", "json: " + err.message()}});
      }
      // Lowered only after the answer is written, so a call takes up its place until then.
      state->running--;
    }).detach();
  } catch (const std::exception& e) {
    // The system has no thread left for the call: it is refused, the engine runs on.
    state->running--;
    refuse(std::string(kBusy) + ": " + e.what());
  }
}

// Returns at end of input, on a read error or on a line longer than kMaxLine; it does not wait for
// calls still running.
void Link::Serve(const ByteReader& in, Handler handler) {
  std::string buf;
  buf.reserve(kInitialLine);
  std::vector<char> chunk(64 * 1024);
  // Where the search for a newline resumes, so bytes already searched are not read again. If "ab"
  // arrives and then "c" with a newline and "d", the second search starts at 2 and finds the
  // newline at 3; after the erase "d" is left and the next search starts at 1.
  size_t scanFrom = 0;
  for (;;) {
    long n = in(chunk.data(), chunk.size());
    if (n <= 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', scanFrom);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLine) return;
      // The line is a view into buf, so buf must stay unchanged until dispatch returns.
      dispatch(line, handler);
      start = nl + 1;
      scanFrom = start;
    }
    // Erases once per chunk and not once per line, which would move the remaining bytes again for
    // each line.
    if (start > 0) {
      buf.erase(0, start);
      scanFrom = 0;
    }
    scanFrom = buf.size();
    if (buf.size() > kMaxLine) return;  // an unfinished line already too long
  }
  // A last line without a newline is still handled when the input ends.
  if (!buf.empty() && buf.size() <= kMaxLine) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    dispatch(line, handler);
  }
}

}  // namespace kvt
