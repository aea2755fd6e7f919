#include "agent/agent.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "agent/prompt.h"
#include "agent/rules.h"
#include "appointments/appt_reminders.h"
#include "base/db.h"
#include "base/i18n.h"
#include "base/link.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "base/text.h"
#include "shop/media.h"

namespace kvt {

// ---- conversation records

Conversation convFromRow(const Row& r) {
  Conversation c;
  c.Jid = r.Str("jid");
  c.Phone = r.Str("phone");
  // A name stored before names were cleaned is cleaned on the way to a notice or the model.
  c.Name = cleanOutsideName(r.Str("name"));
  c.IsSavedContact = r.Int("is_saved_contact");
  c.AIEnabled = r.Int("ai_enabled");
  c.PausedUntil = r.Int("paused_until");
  c.PausedReason = r.Str("paused_reason");
  c.Status = r.Str("status");
  c.LastInAt = r.Int("last_in_at");
  c.LastOutAt = r.Int("last_out_at");
  c.LastHumanAt = r.Int("last_human_at");
  c.ReminderStage = r.Int("reminder_stage");
  c.FollowupOff = r.Int("followup_off");
  return c;
}

Conversation getConv(const std::string& jid) {
  auto rows = qAll("SELECT * FROM conversations WHERE jid=?", {jid});
  if (rows.empty()) return {};
  return convFromRow(rows[0]);
}

namespace {

// upsertConversation with the first failing statement as its error.
Result<Conversation> storeConversation(const std::string& jid, const std::string& phone, const std::string& rawName,
                                       bool saved) {
  const std::string name = cleanOutsideName(rawName);
  auto rows = qRows("SELECT * FROM conversations WHERE jid=?", {jid});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) {
    // Two first messages of a new chat may race here: the loser's insert fails on the key and
    // the re-read below finds the winner's row.
    auto ins = qRun("INSERT INTO conversations(jid,phone,name,is_saved_contact,created_at) VALUES(?,?,?,?,?)",
                    {jid, phone, name, saved, nowMs()});
    if (!ins.ok() && !isUniqueViolation(ins.err)) return ins.err;
  } else {
    Conversation c = convFromRow(rows.value[0]);
    bool rename = !name.empty() && name != c.Name;
    if (rename || saved != (c.IsSavedContact != 0)) {
      auto up = qRun("UPDATE conversations SET name=?, is_saved_contact=? WHERE jid=?",
                     {rename ? name : c.Name, saved, jid});
      if (!up.ok()) return up.err;
    }
  }
  auto again = qRows("SELECT * FROM conversations WHERE jid=?", {jid});
  if (!again.ok()) return again.err;
  if (again.value.empty()) return Conversation{};
  return convFromRow(again.value[0]);
}

}  // namespace

Conversation upsertConversation(const std::string& jid, const std::string& phone, const std::string& name, bool saved) {
  auto c = storeConversation(jid, phone, name, saved);
  if (!c.ok()) {
    logf("error", "sql: %v (konuşma)", c.err);
    return getConv(jid);
  }
  return c.value;
}

int64_t anyToInt(const json& v) {
  constexpr double lim = 9223372036854775807.0;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d >= lim || d < -lim) return 0;
    return int64_t(d);
  }
  if (v.is_string()) {
    std::string s = trimSpace(v.get<std::string>());
    std::string_view sv = s;
    if (!sv.empty() && sv.front() == '#') sv.remove_prefix(1);
    size_t n = 0;
    while (n < sv.size() && sv[n] >= '0' && sv[n] <= '9') ++n;
    int64_t out = 0;
    if (n == 0 || std::from_chars(sv.data(), sv.data() + n, out).ec != std::errc()) return 0;
    return out;
  }
  return 0;
}

std::optional<json> parseJSONObj(std::string_view text) {
  // The span from the first "{" to the last "}", as "\{[\s\S]*\}" would match it.
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == text.npos || close == text.npos || close < open) return std::nullopt;
  auto v = decodeJson(text.substr(open, close - open + 1));
  if (!v.ok() || !v.value.is_object()) return std::nullopt;
  return std::move(v.value);
}

std::string storedCustomerText(const std::string& text) {
  static const std::string note = "\n[Mesajın devamı çok uzun olduğu için kesildi.]";
  if (text.size() <= kStoredTextMax || runeLen(text) <= kStoredTextMax) return text;
  return cutRunesTo(text, kStoredTextMax - runeLen(note)) + note;
}

void TurnNotices::add(const std::string& kind, const std::string& text) {
  std::lock_guard lk(mu_);
  for (auto& [k, t] : held_)
    if (k == kind) {
      t += "\n\n" + text;
      return;
    }
  held_.emplace_back(kind, text);
}

void TurnNotices::flush(const std::function<void(const std::string&)>& send) {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lk(mu_);
    out.swap(held_);
  }
  for (const auto& [kind, text] : out) send(text);
}

// ---- what one model request carries

namespace {

// Where a long text was cut: what stands before the mark was left out.
constexpr std::string_view kCutMark = "[…] ";
// A text is cut only when this much of it would still go.
constexpr size_t kMinCutBytes = 256;

std::string dumpedJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// What a message weighs against the request budget: what of it is sent but inline data.
size_t msgWeight(const Msg& m) {
  if (m.Native) return dumpedJson(*m.Native).size();
  size_t n = m.Text.size() + m.Name.size();
  for (const auto& c : m.ToolCalls) n += c.Name.size() + dumpedJson(c.Args).size();
  if (!m.Result.is_null()) n += dumpedJson(m.Result).size();
  return n;
}

// The end of a text in at most `room` bytes (the mark included), begun at a character; none
// when too little of it would be left.
std::optional<std::string> endWithin(std::string_view text, size_t room) {
  if (room < kCutMark.size() + kMinCutBytes) return std::nullopt;
  size_t at = text.size() - std::min(text.size(), room - kCutMark.size());
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return std::string(kCutMark) + std::string(text.substr(at));
}

// Texts newest first while they fit in `room` bytes joined by line breaks; the first that does
// not fit whole is cut to what is left (its end kept) and the older ones are left out.
std::string newestWithin(const std::vector<std::string>& texts, size_t room) {
  std::vector<std::string> kept;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    size_t need = it->size() + (kept.empty() ? 0 : 1);
    if (need <= room) {
      kept.push_back(*it);
      room -= need;
      continue;
    }
    if (auto end = endWithin(*it, room - (kept.empty() ? 0 : 1))) kept.push_back(std::move(*end));
    break;
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out += (out.empty() ? "" : "\n") + *it;
  return out;
}

// The history's newest messages that fit in `room`, in the same way; it starts with the customer.
std::vector<Msg> historyWithin(const std::vector<Msg>& history, size_t room) {
  std::vector<Msg> kept;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    size_t w = msgWeight(*it);
    if (w <= room) {
      kept.push_back(*it);
      room -= w;
      continue;
    }
    size_t rest = w - it->Text.size();
    if (!it->Native && rest < room)
      if (auto end = endWithin(it->Text, room - rest)) {
        Msg m = *it;
        m.Text = std::move(*end);
        kept.push_back(std::move(m));
      }
    break;
  }
  std::reverse(kept.begin(), kept.end());
  auto first = std::find_if(kept.begin(), kept.end(), [](const Msg& m) { return m.Role == "user"; });
  kept.erase(kept.begin(), first);
  return kept;
}

}  // namespace

// ---- reply markers and clean-up

Markers parseMarkers(const std::string& reply) {
  static const RE2 marker(R"(\[\[(GORSEL|FIYAT_LISTESI|DEVIR|SIPARIS)(?::([\s\S]*?))?\]\])");
  static const RE2 sep(R"([,\s]+)");
  static const RE2 manyLines(R"(\n{3,})");
  Markers out;
  std::string rest;
  re2::StringPiece input(reply);
  size_t pos = 0;
  re2::StringPiece g[3];
  while (pos <= reply.size() && marker.Match(input, pos, reply.size(), RE2::UNANCHORED, g, 3)) {
    size_t at = size_t(g[0].data() - reply.data());
    rest.append(reply, pos, at - pos);
    pos = at + g[0].size();
    std::string name(g[1]);
    bool hasArg = g[2].data() != nullptr;
    std::string arg = hasArg ? std::string(g[2]) : "";
    ToolCall call;
    call.ID = "m" + std::to_string(out.Calls.size() + 1);
    if (name == "GORSEL") {
      json ids = json::array();
      std::string pieces = arg;
      RE2::GlobalReplace(&pieces, sep, "\n");
      size_t b = 0;
      while (b <= pieces.size()) {
        size_t e = pieces.find('\n', b);
        if (e == std::string::npos) e = pieces.size();
        std::string piece = pieces.substr(b, e - b);
        if (auto h = piece.find('#'); h != std::string::npos) piece.erase(h, 1);
        size_t n = 0;
        while (n < piece.size() && piece[n] >= '0' && piece[n] <= '9') ++n;
        int64_t v = 0;
        if (n > 0 && std::from_chars(piece.data(), piece.data() + n, v).ec == std::errc() && v != 0) ids.push_back(v);
        b = e + 1;
      }
      call.Name = "send_product_images";
      call.Args = json{{"product_ids", ids}};
    } else if (name == "FIYAT_LISTESI") {
      call.Name = "send_price_list";
    } else if (name == "DEVIR") {
      std::string why = trimSpace(arg);
      call.Name = "handover_to_human";
      call.Args = json{{"reason", why.empty() ? "model devretti" : why}};
    } else {
      auto obj = hasArg ? decodeJson(arg) : Result<json>(Error("yok"));
      if (obj.ok() && obj.value.is_object()) {
        call.Name = "save_order";
        call.Args = obj.value;
      } else {
        call.Name = "handover_to_human";
        call.Args = json{{"reason", "sipariş komutu okunamadı"}};
      }
    }
    out.Calls.push_back(std::move(call));
    if (g[0].empty()) ++pos;  // cannot happen: a marker has at least four characters
  }
  if (pos < reply.size()) rest.append(reply, pos, std::string::npos);
  RE2::GlobalReplace(&rest, manyLines, "\n\n");
  out.Text = trimSpace(rest);
  return out;
}

std::string cleanReply(const std::string& text) {
  static const RE2 note(R"(\[[^\]\n]{0,240}\])");
  static const RE2 bold(R"(\*\*(.+?)\*\*)");
  static const RE2 bullet(R"((?m)^\s*[-*]\s+)");
  static const RE2 lineEnd(R"([ \t]+\n)");
  static const RE2 manyLines(R"(\n{3,})");
  std::string s = text;
  RE2::GlobalReplace(&s, note, "");
  RE2::GlobalReplace(&s, bold, "*\\1*");
  RE2::GlobalReplace(&s, bullet, "• ");
  RE2::GlobalReplace(&s, lineEnd, "\n");
  RE2::GlobalReplace(&s, manyLines, "\n\n");
  return trimSpace(s);
}

// ---- the agent object

struct Agent::Core {
  struct Armed {
    uint64_t gen = 0;
    std::shared_ptr<Stopper> stopper;
  };
  Agent* agent = nullptr;
  Clock* clock = nullptr;
  std::mutex mu;  // guards everything below
  std::map<std::string, Armed> timers;
  std::set<std::string> running;
  uint64_t gen = 0;
  bool closing = false;
  int active = 0;  // reply tasks alive
  std::condition_variable idle;
  // Reply threads are kept for a while after their turn: starting a thread for each reply
  // cost about as much as the rest of a short turn.
  std::deque<std::string> queue;  // chats whose turn waits for a thread
  int workers = 0;                // reply threads alive
  int idleWorkers = 0;            // of them, waiting for a turn
  std::condition_variable work;
};

namespace {

constexpr auto kWorkerIdle = std::chrono::seconds(30);
// Turns running at once; more chats due wait in the queue for a thread.
constexpr int kMaxReplyWorkers = 8;

}  // namespace

Agent::Agent(Deps d) : d_(std::move(d)), core_(std::make_shared<Core>()) {
  if (!d_.clock) d_.clock = &RealClock::instance();
  if (!d_.now) d_.now = [] { return nowMs(); };
  if (!d_.rand) {
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    auto mu = std::make_shared<std::mutex>();
    d_.rand = [rng, mu] {
      std::lock_guard lk(*mu);
      return std::uniform_real_distribution<double>(0.0, 1.0)(*rng);
    };
  }
  ModelChain::Deps cd;
  cd.model = d_.model;
  cd.secrets = d_.secrets;
  cd.now = d_.now;
  cd.emit = d_.emit;
  cd.notifyOwner = [this](const std::string& text) { notifyOwner(text); };
  chain_ = std::make_shared<ModelChain>(std::move(cd));
  core_->agent = this;
  core_->clock = d_.clock;
}

Agent::~Agent() {
  if (reminders_.joinable()) {
    reminders_.request_stop();
    reminders_.join();
  }
  std::unique_lock lk(core_->mu);
  core_->closing = true;
  for (auto& [jid, t] : core_->timers) t.stopper->stop();
  core_->timers.clear();
  core_->work.notify_all();
  core_->idle.wait(lk, [&] { return core_->active == 0 && core_->workers == 0; });
}

void Agent::emit(std::string_view name, const json& payload) {
  if (d_.emit) d_.emit(name, payload);
}

void Agent::reminderTick(std::stop_token st) {
  // Each pass is guarded on its own so that a crash in one does not stop the loop.
  recoverLog("hatırlatma", [&] { followupPass(now(), st); });
  recoverLog("randevu hatırlatma", [&] { apptReminderPass({d_.messenger, d_.emit, d_.clock, d_.rand, st}, now()); });
}

void Agent::startReminders() {
  if (reminders_.joinable()) return;
  reminders_ = std::jthread([this](std::stop_token st) {
    while (d_.clock->sleep(Millis(60000), st)) reminderTick(st);
  });
}

namespace {

// The row insert of addMessage: the new id, 0 for a WhatsApp message already stored.
Result<int64_t> insertMessage(const std::string& jid, const std::string& waId, const std::string& direction,
                              const std::string& author, const std::string& kind, const std::string& text,
                              const std::string& media, bool processed, int64_t ts) {
  auto r = qRun("INSERT INTO messages(jid,wa_id,direction,author,kind,text,media,processed,ts) VALUES(?,?,?,?,?,?,?,?,?)",
                {jid, waId.empty() ? SqlParam(nullptr) : SqlParam(waId), direction, author, kind.empty() ? "text" : kind,
                 text, media, processed, ts});
  if (!r.ok()) {
    if (isUniqueViolation(r.err)) return int64_t(0);
    return r.err;
  }
  return r.value.lastInsertRowid;
}

}  // namespace

int64_t Agent::addMessage(const std::string& jid, const std::string& waId, const std::string& direction,
                          const std::string& author, const std::string& kind, const std::string& text,
                          const std::string& media, bool processed, int64_t ts) {
  auto r = insertMessage(jid, waId, direction, author, kind, text, media, processed, ts ? ts : now());
  if (!r.ok()) {
    logf("error", "mesaj kaydedilemedi: %v", r.err);
    return 0;
  }
  // A second copy of a stored WhatsApp message is dropped without a trace.
  if (r.value == 0) return 0;
  emit("message", json{{"jid", jid}});
  return r.value;
}

void Agent::notifyOwner(const std::string& text) {
  if (!d_.messenger) return;
  Settings s = getSettings();
  std::string target = s.Notify.OwnerJid;
  if (target.empty()) target = d_.messenger->MeJid();
  if (target.empty()) return;
  auto r = d_.messenger->SendText(target, text);
  if (!r.ok()) logf("warn", "bildirim gönderilemedi: %v", r.err);
}

// ---- intake and takeover

namespace {

// Runs the writes of one step as one commit (one sync to disk); on its own when no transaction
// can be begun. False when the commit failed and the writes are gone.
bool oneCommit(const std::function<void()>& writes) {
  auto db = engineDb();
  bool ran = false;
  Error err;
  if (db) err = db->tx([&]() -> Error {
      ran = true;
      writes();
      return {};
    });
  if (!ran) {
    writes();
    return true;
  }
  if (err) logf("error", "mesaj kaydedilemedi: %v", err);
  return !err;
}

}  // namespace

namespace {

// Runs the writes of one message as one commit; the first failing write (or the commit) is the
// error and nothing of it stays.
Error commitTogether(const std::function<Error()>& writes) {
  auto db = engineDb();
  if (!db) return Error("veritabanı açık değil");
  return db->tx(writes);
}

}  // namespace

Error Agent::OnIncoming(const InMsg& m) {
  Settings s = agentSettings();
  bool saved = !m.SavedName.empty();
  std::string media;
  if (!m.Media.empty()) {
    auto stored = saveMedia(m.Media, m.Kind == "image" ? "jpg" : "ogg");
    if (stored.ok()) media = stored.value;
  }

  int64_t id = 0;
  bool blocked = false;
  const std::string body = storedCustomerText(m.Text);
  bool optOut = m.Kind == "text" && isOptOut(body);
  Error err = commitTogether([&]() -> Error {
    auto conv = storeConversation(m.Jid, m.Phone, saved ? m.SavedName : m.PushName, saved);
    if (!conv.ok()) return conv.err;
    // Never answered when a rule forbids it or it came too late, but part of the history of
    // later turns; marked so in the same commit, or a crash in between would leave it for a
    // later turn to answer.
    // A message that could not be read is shown, never answered.
    blocked = m.Backlog || m.Kind == "okunamadi" || !replyBlockReason(conv.value, s, now()).empty();
    auto added = insertMessage(m.Jid, m.WaID, "in", "musteri", m.Kind, body, media, blocked, m.Ts ? m.Ts : now());
    if (!added.ok()) return added.err;
    id = added.value;
    if (id == 0) return {};
    auto up = qRun("UPDATE conversations SET last_in_at=?, reminder_stage=0, unread=unread+1 WHERE jid=?", {m.Ts, m.Jid});
    if (!up.ok()) return up.err;
    if (optOut) {
      if (auto r = qRun("UPDATE conversations SET followup_off=1 WHERE jid=?", {m.Jid}); !r.ok()) return r.err;
    }
    if (!m.MediaRef.empty()) {
      auto r = qRun("INSERT INTO media_pending(msg_id,jid,kind,content) VALUES(?,?,?,?)", {id, m.Jid, m.Kind, m.MediaRef});
      if (!r.ok()) return r.err;
    }
    return {};
  });
  if (err || id == 0) {
    // A redelivered (or unstorable) message: its copy of the media belongs to no row.
    if (!media.empty()) removeMedia(media);
    if (err) logf("error", "mesaj kaydedilemedi: %v", err);
    return err;
  }
  emit("message", json{{"jid", m.Jid}});
  if (optOut) logf("info", "müşteri takip mesajlarını reddetti: %s", m.Jid);
  emit("conversation", json{{"jid", m.Jid}});
  if (!blocked) schedule(m.Jid, secondsToMillis(s.Agent.BatchWindow));
  return {};
}

Error Agent::OnHuman(const HumanMsg& m) {
  Settings s = agentSettings();
  Error err = commitTogether([&]() -> Error {
    Conversation before = getConv(m.Jid);
    auto conv = storeConversation(m.Jid, "", "", before.IsSavedContact != 0);
    if (!conv.ok()) return conv.err;
    auto added = insertMessage(m.Jid, m.WaID, "out", "insan", m.Kind, m.Text, "", true, m.Ts ? m.Ts : now());
    if (!added.ok()) return added.err;
    // A late copy of the owner's message pauses the chat from the time it was written.
    const int64_t from = m.Backlog ? m.Ts : now();
    int64_t until = conv.value.PausedUntil == -1 ? -1 : from + hoursToMillis(s.Agent.HumanPauseHours);
    if (m.Backlog && until != -1 && until < conv.value.PausedUntil) until = conv.value.PausedUntil;
    auto up = qRun("UPDATE conversations SET last_human_at=?, paused_until=?, paused_reason=? WHERE jid=?",
                   {m.Ts, until, "telefondan elle yazıldı", m.Jid});
    if (!up.ok()) return up.err;
    auto settled = m.Backlog
                       ? qRun("UPDATE messages SET processed=1 WHERE jid=? AND direction='in' AND processed=0 AND ts<=?",
                              {m.Jid, m.Ts})
                       : qRun("UPDATE messages SET processed=1 WHERE jid=? AND direction='in' AND processed=0", {m.Jid});
    if (!settled.ok()) return settled.err;
    return {};
  });
  if (err) {
    logf("error", "mesaj kaydedilemedi: %v", err);
    return err;
  }
  if (!m.Backlog) {
    std::lock_guard lk(core_->mu);
    if (auto it = core_->timers.find(m.Jid); it != core_->timers.end()) {
      it->second.stopper->stop();
      core_->timers.erase(it);
    }
  }
  emit("message", json{{"jid", m.Jid}});
  emit("conversation", json{{"jid", m.Jid}});
  return {};
}

void Agent::resumePending() {
  Settings s = agentSettings();
  // What has waited longer than a customer would still expect an answer for is only shown.
  mustRun("UPDATE messages SET processed=1 WHERE direction='in' AND processed=0 AND ts<?", {now() - kBacklogMs});
  for (const auto& r : qAll("SELECT DISTINCT jid FROM messages WHERE direction='in' AND processed=0 AND kind<>'okunamadi'"))
    schedule(r.Str("jid"), secondsToMillis(s.Agent.BatchWindow));
}

void Agent::mediaReady(const std::string& jid) {
  Settings s = agentSettings();
  schedule(jid, secondsToMillis(s.Agent.BatchWindow));
}

// ---- batching

void Agent::schedule(const std::string& jid, Millis delay) {
  std::lock_guard lk(core_->mu);
  armLocked(core_, jid, delay);
}

void Agent::armLocked(const std::shared_ptr<Core>& core, const std::string& jid, Millis delay) {
  if (core->closing) return;
  auto& slot = core->timers[jid];
  if (slot.stopper) slot.stopper->stop();
  uint64_t gen = ++core->gen;
  slot.gen = gen;
  // The callback holds the shared state, not the agent: the agent may be gone when it runs.
  slot.stopper = core->clock->afterFunc(delay, [core, jid, gen] { fire(core, jid, gen); });
}

void Agent::fire(const std::shared_ptr<Core>& core, const std::string& jid, uint64_t gen) {
  std::unique_lock lk(core->mu);
  if (core->closing) return;
  if (auto it = core->timers.find(jid); it != core->timers.end() && it->second.gen == gen) core->timers.erase(it);
  if (core->running.count(jid)) {
    // The chat's previous turn is still on: look again shortly.
    armLocked(core, jid, Millis(2000));
    return;
  }
  core->running.insert(jid);
  ++core->active;
  core->queue.push_back(jid);
  // More turns waiting than idle threads to take them: one more thread, up to the cap.
  if (core->queue.size() > size_t(core->idleWorkers) && core->workers < kMaxReplyWorkers) {
    try {
      std::thread([core] { workerLoop(core); }).detach();
      ++core->workers;
    } catch (const std::system_error& e) {
      // No thread to be had now: the turn is tried again shortly, as for a busy chat.
      core->queue.pop_back();
      core->running.erase(jid);
      --core->active;
      core->idle.notify_all();
      logf("warn", "cevap için iş parçacığı açılamadı: %s", e.what());
      armLocked(core, jid, Millis(2000));
    }
  } else {
    core->work.notify_one();
  }
}

void Agent::workerLoop(const std::shared_ptr<Core>& core) {
  std::unique_lock lk(core->mu);
  for (;;) {
    if (core->queue.empty()) {
      if (core->closing) break;
      ++core->idleWorkers;
      bool woken = core->work.wait_for(lk, kWorkerIdle, [&] { return !core->queue.empty() || core->closing; });
      --core->idleWorkers;
      if (!woken) break;
      continue;
    }
    std::string jid = std::move(core->queue.front());
    core->queue.pop_front();
    lk.unlock();
    core->agent->replyTask(jid);
    lk.lock();
    core->running.erase(jid);
    --core->active;
    core->idle.notify_all();
  }
  --core->workers;
  core->idle.notify_all();
}

void Agent::replyTask(const std::string& jid) {
  try {
    if (auto err = processConversation(jid)) logf("error", "cevap üretilemedi (%s): %v", jid, err);
  } catch (...) {
    logf("error", "cevap üretilemedi (%s): %v", jid, crashText(std::current_exception()));
  }
}

// ---- one turn of a chat

Error Agent::processConversation(const std::string& jid) {
  Settings s = agentSettings();
  // The turn's opening reads, on one view of the chat.
  std::vector<Row> pending;
  bool answeredBefore = false;
  std::vector<Msg> history;
  readTogether([&] {
    Conversation conv = getConv(jid);
    if (conv.Jid.empty() || !replyBlockReason(conv, s, now()).empty()) return;
    // A picture or voice note still being fetched: the bridge schedules the chat when it is in.
    if (!qAll("SELECT 1 FROM media_pending WHERE jid=? LIMIT 1", {jid}).empty()) return;
    // A message that could not be read is never answered, even one the bridge left unsettled.
    pending = qAll("SELECT * FROM messages WHERE jid=? AND direction='in' AND processed=0 AND kind<>'okunamadi' "
                   "ORDER BY ts, id",
                   {jid});
    if (pending.empty()) return;
    answeredBefore = !qAll("SELECT 1 FROM messages WHERE jid=? AND direction='out' LIMIT 1", {jid}).empty();
    history = historyFor(jid, 24);
  });
  if (pending.empty()) return {};
  const int64_t start = now();
  Profile profile;
  for (const auto& p : s.AI.Profiles)
    if (p.ID == s.AI.ActiveProfile) profile = p;

  std::vector<TurnItem> items;
  std::vector<int64_t> ids;
  std::vector<std::string> waIds;
  for (const auto& r : pending) {
    TurnItem it{r.Str("kind"), r.Str("text"), "", r.Int("id")};
    std::string media = r.Str("media");
    // Media that came but could not be fetched or kept, or whose file is gone: the model is told.
    it.Lost = !r.Str("media_state").empty();
    if ((it.Kind == "image" || it.Kind == "audio") && !media.empty()) {
      if (auto data = readMedia(media); data.ok()) it.Buf = std::move(data.value);
      else it.Lost = true;
    }
    items.push_back(std::move(it));
    ids.push_back(r.Int("id"));
    if (!r.isNull("wa_id") && !r.Str("wa_id").empty()) waIds.push_back(r.Str("wa_id"));
  }
  auto prepared = prepareTurn(items, "cevap", profile);
  if (!prepared.ok()) return prepared.err;

  // One statement text whatever the number of rows: the ids travel as one JSON list. Marked
  // before the model is asked, so that neither a later turn nor a restart answers them again.
  // The commit skips its own sync to disk: it outlives a crash of the process at once, and the
  // synced commit of the model call's usage row (or the flush in the sending hooks) puts it on
  // disk before anything reaches the customer.
  uint64_t marked = 0;
  auto markProcessed = [&] {
    mustRun("UPDATE messages SET processed=1 WHERE id IN (SELECT value FROM json_each(?))", {json(ids).dump()});
  };
  bool ran = false;
  if (auto db = engineDb()) {
    Error err = db->txDeferredSync([&]() -> Error {
      ran = true;
      markProcessed();
      return {};
    }, &marked);
    if (err) logf("error", "mesaj kaydedilemedi: %v", err);
  }
  if (!ran) markProcessed();
  if (d_.messenger) d_.messenger->MarkRead(jid, waIds);

  const std::string& reason = prepared.value.HandoverReason;
  if (!reason.empty() && trimSpace(prepared.value.User.Text).empty()) {
    handover(jid, reason);
    return {};
  }

  double delayMs = 0;
  if (!answeredBefore) {
    double d = std::max(0.0, s.Agent.FirstDelayMax.v - s.Agent.FirstDelayMin.v);
    delayMs = 1000.0 * (s.Agent.FirstDelayMin.v + d * d_.rand());
  }
  auto firstWait = [this, start, delayMs] {
    double left = delayMs - double(now() - start);
    if (left > 0) d_.clock->sleep(Millis(int64_t(left)));
  };

  TurnCtx ctx;
  ctx.Jid = jid;
  ctx.Purpose = "cevap";
  // The owner hears of the turn's orders, handovers and appointment changes once it has ended,
  // one notice of each kind, whichever way it ends.
  auto notices = std::make_shared<TurnNotices>();
  ctx.Notices = notices;
  struct NoticesAtEnd {
    Agent* agent;
    const std::string& jid;
    std::shared_ptr<TurnNotices> held;
    ~NoticesAtEnd() {
      try {
        held->flush([this](const std::string& text) { agent->notifyOwner(text); });
      } catch (...) {
        logf("error", "cevap üretilemedi (%s): %v", jid, crashText(std::current_exception()));
      }
    }
  } noticesAtEnd{this, jid, notices};
  // A customer must never get an answer to messages that a power loss could mark unanswered.
  auto onDisk = [marked] {
    if (auto db = engineDb(); db && marked)
      if (auto err = db->flushDeferred(marked)) logf("warn", "mesaj durumu diske yazılamadı: %v", err);
  };
  ctx.Send = [this, jid, firstWait, onDisk](const std::string& text) -> Error {
    firstWait();
    Conversation c = getConv(jid);
    if (c.PausedUntil == -1 || c.PausedUntil > now() || c.AIEnabled == 0) return stoppedErr;
    if (d_.messenger) d_.messenger->Typing(jid, true);
    int64_t pause = std::clamp<int64_t>(int64_t(runeLen(text)) * 45, 1500, 6000);
    d_.clock->sleep(Millis(pause));
    if (d_.messenger) d_.messenger->Typing(jid, false);
    if (!d_.messenger) return Error("WhatsApp bağlı değil");
    onDisk();
    auto sent = d_.messenger->SendText(jid, text);
    if (!sent.ok()) return sent.err;
    oneCommit([&] {
      addMessage(jid, sent.value, "out", "temsilci", "text", text, "", true, 0);
      mustRun("UPDATE conversations SET last_out_at=? WHERE jid=?", {now(), jid});
    });
    return {};
  };
  ctx.SendImage = [this, jid, firstWait, onDisk](const std::string& file, const std::string& caption) -> Error {
    firstWait();
    auto data = readMedia(file);
    if (!data.ok()) return data.err;
    if (!d_.messenger) return Error("WhatsApp bağlı değil");
    onDisk();
    auto sent = d_.messenger->SendImage(jid, data.value, caption);
    if (!sent.ok()) return sent.err;
    oneCommit([&] {
      addMessage(jid, sent.value, "out", "temsilci", "image", caption, file, true, 0);
      mustRun("UPDATE conversations SET last_out_at=? WHERE jid=?", {now(), jid});
    });
    return {};
  };
  ctx.Handover = [this, jid, notices](const std::string& why) -> Error {
    handover(jid, why, notices.get());
    return {};
  };
  ctx.SaveOrder = [this, jid, notices](const json& args) { return saveOrderLive(jid, args, notices.get()); };

  auto turn = runTurn(history, profile, prepared.value.User, ctx, s);
  if (turn.err) {
    if (is(turn.err, stoppedErr)) return {};
    logf("error", "model hatası: %v", turn.err);
    addMessage(jid, "", "out", "sistem", "text", "Cevap üretilemedi: " + cutRunesTo(turn.err.message(), 200), "", true, 0);
  } else if (!reason.empty() && !turn.value.HandedOver) {
    // A turn hands over once: the model may already have done it.
    handover(jid, reason, notices.get());
  }
  emit("conversation", json{{"jid", jid}});
  return {};
}

std::vector<Msg> Agent::historyFor(const std::string& jid, int limit) {
  // Messages that could not be read are not the customer's words: left out, and not counted.
  auto rows = qAll("SELECT * FROM messages WHERE jid=? AND processed=1 AND kind<>'okunamadi' ORDER BY ts DESC, id DESC "
                   "LIMIT ?",
                   {jid, limit});
  std::vector<Msg> out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Row& r = *it;
    std::string author = r.Str("author"), dir = r.Str("direction"), kind = r.Str("kind");
    if (author == "sistem") continue;
    std::string role = dir == "in" ? "user" : "assistant";
    std::string text = r.Str("text");
    bool lost = dir == "in" && !r.Str("media_state").empty();
    if (kind == "image")
      text = (dir != "in" ? "[görsel gönderildi] " : lost ? "[müşteri görsel gönderdi; açılamadı] " : "[müşteri görsel gönderdi] ") +
             text;
    else if (kind == "audio" && dir == "in") text = (lost ? "[sesli mesaj; açılamadı] " : "[sesli mesaj] ") + text;
    else if (lost) text = (kind == "document" ? "[müşteri belge gönderdi; açılamadı] " : "[müşteri dosya gönderdi; açılamadı] ") + text;
    if (author == "insan") text = "[ekip arkadaşı yazdı] " + text;
    if (!out.empty() && out.back().Role == role) {
      out.back().Text += "\n" + text;
    } else {
      Msg m;
      m.Role = role;
      m.Text = std::move(text);
      out.push_back(std::move(m));
    }
  }
  while (!out.empty() && out.front().Role != "user") out.erase(out.begin());
  return out;
}

Result<PreparedTurn> Agent::prepareTurn(const std::vector<TurnItem>& items, const std::string& purpose,
                                        const Profile& p) {
  std::vector<std::string> texts, notes;
  PreparedTurn out;
  out.User.Role = "user";
  for (const auto& it : items) {
    if (it.Lost && it.Buf.empty()) {
      notes.push_back(it.Kind == "image"   ? "[Müşteri bir görsel gönderdi ama görsel açılamadı. Görseli yeniden "
                                             "göndermesini kibarca rica et.]"
                      : it.Kind == "audio" ? "[Müşteri sesli mesaj gönderdi ama ses açılamadı. Yeniden göndermesini "
                                             "ya da yazılı iletmesini kibarca rica et.]"
                      : it.Kind == "document"
                          ? "[Müşteri bir belge gönderdi ama belge açılamadı. Yeniden göndermesini kibarca rica et.]"
                          : "[Müşteri bir dosya gönderdi ama dosya açılamadı. Yeniden göndermesini kibarca rica et.]");
      if (!it.Text.empty()) texts.push_back(it.Text);
      continue;
    }
    if (it.Kind == "audio" && !it.Buf.empty()) {
      if (!p.Caps.Audio) {
        notes.push_back("[Müşteri sesli mesaj gönderdi ama dinlenemedi. Kibarca yazılı olarak iletmesini rica et.]");
      } else if (it.Buf.size() > kInlineBlobMax) {
        notes.push_back("[Müşteri sesli mesaj gönderdi ama çok uzun olduğu için dinlenemedi. Kibarca kısaca yazılı "
                        "olarak iletmesini rica et.]");
      } else {
        out.User.Audio = Blob{"audio/ogg", it.Buf};
        notes.push_back("[Müşteri sesli mesaj gönderdi; ses ekte. Sesteki isteğe cevap ver.]");
      }
      continue;
    }
    if (it.Kind == "image" && !it.Buf.empty()) {
      auto seen = identifyImage(it.Buf, purpose, p);
      if (!seen.ok()) return seen.err;
      if (!seen.value.Note.empty()) notes.push_back(seen.value.Note);
      if (!seen.value.HandoverReason.empty()) out.HandoverReason = seen.value.HandoverReason;
    }
    if (!it.Text.empty()) texts.push_back(it.Text);
  }
  // Within the turn's share of the request: the notes (a quarter at most), then the texts, the
  // newest first.
  std::string noted = newestWithin(notes, kTurnTextBudget / 4);
  std::string said = newestWithin(texts, kTurnTextBudget - noted.size() - 1);
  out.User.Text = said.empty() || noted.empty() ? said + noted : said + "\n" + noted;
  return out;
}

void Agent::handover(const std::string& jid, const std::string& reason, TurnNotices* notices) {
  Settings s = getSettings();
  mustRun("UPDATE conversations SET status='devredildi', paused_reason=? WHERE jid=?", {reason, jid});
  addMessage(jid, "", "out", "sistem", "text", "İnsana devredildi: " + reason, "", true, 0);
  emit("conversation", json{{"jid", jid}});
  if (!s.Notify.OnHandover) return;
  Conversation c = getConv(jid);
  std::string phone = c.Phone.empty() ? "" : "+" + c.Phone;
  std::string notice = Lf("🙋 Konuşma size devredildi\nKişi: %s %s\nSebep: %s", c.Name, phone, L(reason.empty() ? "-" : reason));
  if (notices) notices->add("devir", notice);
  else notifyOwner(notice);
}

Result<ChatResp> Agent::callModel(const SystemText& system, const std::vector<Msg>& msgs,
                                  const std::vector<ToolDef>& tools, const Profile& p, const std::string& purpose) {
  return chain_->callModel(system, msgs, tools, p, purpose.empty() ? "cevap" : purpose);
}

Result<TurnResult> Agent::runTurn(const std::vector<Msg>& history, const Profile& p, const Msg& user, const TurnCtx& ctx,
                                  const Settings& s) {
  const std::string style = p.Caps.Tools ? "tools" : "markers";
  std::string query = user.Text;
  for (size_t k = 0; k < 3 && k < history.size(); ++k) {
    const Msg& h = history[history.size() - 1 - k];
    if (h.Role == "user") {
      query = h.Text + "\n" + user.Text;
      break;
    }
  }
  // The prompt's sections, read together.
  ExtraSections extra;
  SystemText system;
  readTogether([&] {
    bool priceList = !qAll("SELECT 1 FROM assets WHERE key='price_list'").empty();
    extra = extraSections(style, ctx.Jid, query, now());
    system = systemPromptParts(style, priceList, now(), s, extra.text.size() + 2);
    // Appended after the catalogue, which stays where the request's piece says.
    system.text = joinSystemPrompt(std::move(system.text), extra.text);
  });
  std::vector<ToolDef> tools;
  if (style == "tools") {
    tools = toolDefs(s);
    for (auto& t : extra.tools) tools.push_back(std::move(t));
  }
  // What the turn adds to the request (its message, the model's answers, the tools' results)
  // goes first; the history gets what is left of the budget, newest first.
  std::vector<Msg> own{user};
  if (own[0].Text.size() > kTurnTextBudget) own[0].Text = endWithin(user.Text, kTurnTextBudget).value_or("");
  size_t ownWeight = msgWeight(own[0]);
  TurnResult res;
  const std::string purpose = ctx.Purpose.empty() ? "cevap" : ctx.Purpose;
  for (int call = 0; call < 4; ++call) {
    // The turn's own rounds have filled the request: no further call, as after the fourth.
    if (ownWeight > kRequestBudget) break;
    std::vector<Msg> msgs = historyWithin(history, kRequestBudget - ownWeight);
    msgs.insert(msgs.end(), own.begin(), own.end());
    auto ans = callModel(system, msgs, tools, p, purpose);
    if (!ans.ok()) return {res, ans.err};
    res.Usage.Input += ans.value.Usage.Input;
    res.Usage.Output += ans.value.Usage.Output;
    res.Ms += ans.value.Ms;
    // An answer without text or calls (blocked by the safety filter, no candidate) that leaves
    // the customer with nothing is a failed answer, not a quiet end of the turn.
    if (trimSpace(ans.value.Text).empty() && ans.value.ToolCalls.empty() && res.Replies.empty())
      return {res, Error("model boş cevap verdi (güvenlik filtresi ya da aday yok)")};
    std::string reply = ans.value.Text;
    std::vector<ToolCall> all = ans.value.ToolCalls;
    if (style == "markers") {
      Markers m = parseMarkers(reply);
      reply = std::move(m.Text);
      all = std::move(m.Calls);
    }
    reply = cleanReply(reply);
    auto dropped = [&](const ToolCall& c) { return c.Name == "save_order" && s.Agent.Mode != "siparis"; };
    // A dropped call is not run, but in the tools style it is still answered: the API refuses a
    // call without a response, and the model must hear why nothing happened.
    bool anyCall = style == "tools" ? !all.empty() : std::any_of(all.begin(), all.end(), [&](const ToolCall& c) {
      return !dropped(c);
    });
    if (!reply.empty()) {
      if (auto err = ctx.Send(reply)) return {res, err};
      res.Replies.push_back(json{{"type", "text"}, {"text", reply}});
    }
    if (!anyCall) break;
    Msg answer;
    answer.Role = "assistant";
    answer.Text = ans.value.Text;
    answer.ToolCalls = ans.value.ToolCalls;
    answer.Native = ans.value.Native;
    ownWeight += msgWeight(answer);
    own.push_back(std::move(answer));
    for (const auto& c : all) {
      json result;
      if (dropped(c)) {
        if (style != "tools") continue;
        result = json{{"ok", false}, {"error", "Sipariş modu kapalı; sipariş kaydedilmedi."}};
      } else {
        result = execTool(c.ID, c.Name, c.Args, res, ctx);
        res.ToolsUsed.push_back(json{{"name", c.Name}, {"args", c.Args}, {"result", result}});
      }
      if (style != "tools") continue;
      Msg tm;
      tm.Role = "tool";
      tm.ToolCallID = c.ID;
      tm.Name = c.Name;
      tm.Result = result;
      ownWeight += msgWeight(tm);
      own.push_back(std::move(tm));
    }
    if (style == "markers" || res.HandedOver) break;
  }
  if (s.Agent.Mode == "devir" && s.Agent.HandoverAfterPatterns && res.ImagesSent && !res.HandedOver) {
    if (auto err = ctx.Handover("Ürün görselleri gönderildi (devir modu)")) return {res, err};
    res.HandedOver = true;
  }
  return res;
}

bool Agent::hasTimer(const std::string& jid) {
  std::lock_guard lk(core_->mu);
  return core_->timers.count(jid) > 0;
}

bool Agent::isRunning(const std::string& jid) {
  std::lock_guard lk(core_->mu);
  return core_->running.count(jid) > 0;
}

}  // namespace kvt
