/*
 * Keeps the settings as one JSON document in which each registered key has a default and may have
 * a stored row merged over it. Reads go through currentSettings, which builds defaults, then rows,
 * then migrations of older shapes, then the typed record, and reuses the result until the settings
 * table changes. Writes go through setSettings, which merges a patch over the current document
 * under one mutex, checks the bounds and stores the keys in one transaction.
 */
#include "base/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "base/db.h"
#include "base/sysinfo.h"
#include "base/text.h"

namespace kvt {

namespace {

// The migrations count on what is absent here: with no "steps" under reminders and no "chain"
// under ai, a fresh install gets them from migrateReminders and migrateProfiles. An empty "steps"
// array here would stop the standard reminders from being made.
constexpr std::string_view kDefaults = R"JSON({
"locale":"auto","ui_lang":"","onboarded":false,
"business":{"name":"","about":"","greeting":"","tone":"samimi","persona_name":"","hide_ai":false,"payments":"Kapıda ödeme, havale/EFT"},
"agent":{"enabled":true,"mode":"devir","reply_scope":"herkes","first_delay_min":20,"first_delay_max":45,"batch_window":6,"human_pause_hours":3,"max_replies_per_hour":20,"handover_after_patterns":true},
"reminders":{"enabled":true,"quiet_start":21,"quiet_end":9,"opt_out_line":true},
"notify":{"owner_jid":"","on_order":true,"on_handover":true},
"ai":{"active_profile":"","profiles":[],"fallback":true,"usd_try":0,"whisper_bin":"","whisper_model":""},
"system":{"open_at_login":true,"prevent_sleep":true,"start_minimized":false}
})JSON";

constexpr const char* kStep1 = "Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊";
// Matched exactly against a stored text1: an equal text is replaced by kStep1, so changing one
// letter here would leave such rows with the old wording.
constexpr const char* kStep1Old =
    "Merhaba {ad}, gönderdiğimiz modellerden beğendiğiniz oldu mu? Yardımcı olabileceğim bir şey varsa buradayım 😊";
constexpr const char* kStep2 =
    "Merhaba {ad}, dünkü konuşmamızı hatırlatmak istedim. Devam etmek isterseniz bu mesaja yazmanız yeterli.";
constexpr const char* kStep2Old =
    "Merhaba {ad}, dünkü konuşmamızı hatırlatmak istedim. Sipariş vermek isterseniz ölçü ve adresinizi yazmanız yeterli.";
constexpr const char* kApptText =
    "Merhaba {ad}, {tarih} {saat} için {hizmet} randevunuzu hatırlatırız. Değişiklik veya iptal için bu mesaja yazabilirsiniz 😊";

// keys is the list readSettingsDoc walks, while defaults decides which patch keys setSettings
// accepts. A key belongs in both: one found only in defaults would be written but not read back.
struct Registry {
  std::vector<std::string> keys;
  std::map<std::string, json> defaults;
};

// The appointment settings' defaults, registered as one more key on first use.
constexpr std::string_view kApptDefaults = R"JSON({
"enabled":false,"slot_step":30,"min_notice_min":60,"horizon_days":30,"capacity":1,"default_duration":30,
"hours":{
  "mon":{"open":"09:00","close":"18:00","closed":false},
  "tue":{"open":"09:00","close":"18:00","closed":false},
  "wed":{"open":"09:00","close":"18:00","closed":false},
  "thu":{"open":"09:00","close":"18:00","closed":false},
  "fri":{"open":"09:00","close":"18:00","closed":false},
  "sat":{"open":"10:00","close":"16:00","closed":false},
  "sun":{"open":"10:00","close":"16:00","closed":true}},
"closed_dates":[],"allow_cancel":true,"notify_owner":true,"reminder_enabled":true
})JSON";

void registerApptDefaults() { registerSettingsDefault("appointments", json::parse(kApptDefaults)); }

// The nine built-in keys; the appointment defaults are added once on first use.
Registry& baseRegistry() {
  static Registry r = [] {
    Registry reg;
    json d = json::parse(kDefaults);  // a constant: the program cannot start without it
    for (auto& [k, v] : d.items()) reg.defaults[k] = v;
    // Has to name the same members as kDefaults, because the loop above fills only the defaults
    // map.
    reg.keys = {"locale", "ui_lang", "onboarded", "business", "agent", "reminders", "notify", "ai", "system"};
    return reg;
  }();
  return r;
}

Registry& registry() {
  static std::once_flag once;
  // The registration ends in baseRegistry and must not call registry: entering this call_once
  // again from inside it would deadlock.
  std::call_once(once, [] { registerApptDefaults(); });
  return baseRegistry();
}

// Held by setSettings over its whole read, merge and write, so that two patches to one key cannot
// start from the same document and lose a change. Readers do not take it.
std::mutex gSettingsMu;

bool isBlankText(const std::string& s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Tolerant member readers: a missing member or one of the wrong type leaves the zero value.
void readStr(const json& o, const char* k, std::string& dst) {
  if (auto it = o.find(k); it != o.end() && it->is_string()) dst = it->get<std::string>();
}
// A present member overwrites dst even when it is of the wrong type, as parseNum then gives 0.
void readNum(const json& o, const char* k, Num& dst) {
  if (auto it = o.find(k); it != o.end()) dst = parseNum(*it);
}

}  // namespace

// ---- Num

Num parseNumText(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // JSON's bare words read as the numbers parseNum gives for the real values, so the text "true"
  // and the boolean true both make 1.
  if (raw.empty() || raw == "null" || raw == "false") return 0.0;
  if (raw == "true") return 1.0;
  std::string s(raw);
  // A decimal comma is accepted: "1,5" is read as 1.5. Thousands marks are not: "1.234,5" becomes
  // "1.234.5", which fails the whole-text test below and gives 0.
  for (auto& c : s)
    if (c == ',') c = '.';
  double d = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;  // a leading plus reads as in most number parsers
  auto r = std::from_chars(b, e, d);
  // from_chars skips no blanks and stops at the first foreign character, so " 5" and "20 dk" give
  // 0 and not a part of the number. It does accept "inf" and "nan", so a caller has to be ready
  // for a value that is not finite.
  if (r.ec != std::errc() || r.ptr != e) return 0.0;
  return d;
}

// Has no error result: arrays and objects, like unreadable texts, become 0. A caller that needs a
// positive value tests for it, as the migrations do.
Num parseNum(const json& j) {
  if (j.is_number()) return j.get<double>();
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_null()) return 0.0;
  if (j.is_string()) return parseNumText(j.get_ref<const std::string&>());
  return 0.0;
}

// Written as a plain number whatever form it was read from: a stored "1,5" goes out as 1.5.
void to_json(json& j, const Num& n) { j = n.v; }
void from_json(const json& j, Num& n) { n = parseNum(j); }

// ---- records

void to_json(json& j, const Caps& c) {
  j = json{{"text", c.Text}, {"vision", c.Vision}, {"audio", c.Audio}, {"tools", c.Tools}};
}
void from_json(const json& j, Caps& c) {
  // Reset first, so that members missing from j do not keep values from an earlier use of c; the
  // record readers below do the same.
  c = {};
  if (!j.is_object()) return;
  readBool(j, "text", c.Text);
  readBool(j, "vision", c.Vision);
  readBool(j, "audio", c.Audio);
  readBool(j, "tools", c.Tools);
}

void to_json(json& j, const Profile& p) {
  j = json{{"id", p.ID},           {"type", p.Type},          {"name", p.Name},
           {"model", p.Model},     {"caps", p.Caps},          {"price_in", p.PriceIn},
           {"price_out", p.PriceOut}, {"price_auto", p.PriceAuto}, {"tier", p.Tier}};
}
void from_json(const json& j, Profile& p) {
  p = {};
  // A non-object gives an empty profile, so one odd array entry does not stop toSettings.
  if (!j.is_object()) return;
  readStr(j, "id", p.ID);
  readStr(j, "type", p.Type);
  readStr(j, "name", p.Name);
  readStr(j, "model", p.Model);
  from_json(member(j, "caps"), p.Caps);
  readNum(j, "price_in", p.PriceIn);
  readNum(j, "price_out", p.PriceOut);
  readBool(j, "price_auto", p.PriceAuto);
  readStr(j, "tier", p.Tier);
}

void to_json(json& j, const ReminderStep& s) { j = json{{"after", s.After}, {"unit", s.Unit}, {"text", s.Text}}; }
void from_json(const json& j, ReminderStep& s) {
  s = {};
  if (!j.is_object()) return;
  readNum(j, "after", s.After);
  readStr(j, "unit", s.Unit);
  readStr(j, "text", s.Text);
}

void to_json(json& j, const SystemSettings& s) {
  j = json{{"open_at_login", s.OpenAtLogin}, {"prevent_sleep", s.PreventSleep}, {"start_minimized", s.StartMinimized}};
}
void from_json(const json& j, SystemSettings& s) {
  s = {};
  if (!j.is_object()) return;
  readBool(j, "open_at_login", s.OpenAtLogin);
  readBool(j, "prevent_sleep", s.PreventSleep);
  readBool(j, "start_minimized", s.StartMinimized);
}

// ---- registry

const std::vector<std::string>& settingsKeys() { return registry().keys; }

const json& settingsDefault(const std::string& key) {
  // One shared null for unknown keys lets the function return a reference in both cases.
  static const json null;
  auto& r = registry();
  auto it = r.defaults.find(key);
  return it == r.defaults.end() ? null : it->second;
}

// Register before the first read: the cached view is refreshed by changes to the settings table,
// and registering touches no row.
void registerSettingsDefault(const std::string& key, json def) {
  Registry& r = baseRegistry();
  // Tested before the assignment below, which creates the entry; registering a key again replaces
  // its default without listing it twice.
  if (!r.defaults.count(key)) r.keys.push_back(key);
  r.defaults[key] = std::move(def);
}

// ---- merge

json cloneJSON(const json& v) { return v; }

// Recurses only where both sides are objects. An object in base is not replaced by a scalar, an
// array or null; any other base value gives way to the override unless that is null, so arrays are
// replaced whole. Base {"a":1,"b":{"c":2}} with override {"a":null,"b":{"c":5},"d":7} gives
// {"a":1,"b":{"c":5},"d":7}. A patch can thus add or change members but not remove one.
json deepMerge(const json& base, const json& override) {
  if (!base.is_object()) return override.is_null() ? base : override;
  if (!override.is_object()) return base;
  json out = base;
  for (auto& [k, v] : override.items()) {
    auto it = out.find(k);
    if (it != out.end()) *it = deepMerge(*it, v);
    else out[k] = v;
  }
  return out;
}

// ---- migrations

void migrateProfiles(json& ai) {
  // Only objects of type "gemini" are kept. Their non-empty ids are what active_profile and chain
  // are checked against, so a profile without an id stays in the list but cannot be chosen.
  json kept = json::array();
  std::vector<std::string> ids;
  if (auto it = ai.find("profiles"); it != ai.end() && it->is_array()) {
    for (auto& p : *it) {
      if (!p.is_object()) continue;
      auto t = p.find("type");
      if (t == p.end() || !t->is_string() || t->get<std::string>() != "gemini") continue;
      json q = p;
      q.erase("baseUrl");
      q.erase("num_ctx");
      q.erase("think");
      if (auto id = q.find("id"); id != q.end() && id->is_string() && !id->get<std::string>().empty())
        ids.push_back(id->get<std::string>());
      kept.push_back(std::move(q));
    }
  }
  ai["profiles"] = kept;
  auto known = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };

  std::string active;
  if (auto it = ai.find("active_profile"); it != ai.end() && it->is_string()) active = it->get<std::string>();
  // Cleared before the chain is built: a missing chain is seeded from active, and a dropped
  // profile must not come back that way.
  if (!active.empty() && !known(active)) {
    active.clear();
    ai["active_profile"] = "";
  }
  json chain = json::array();
  // A chain array wins over active_profile, even when it ends up empty. Order is kept and the
  // first of duplicates counts: with a and b known, ["b","x","b","a"] becomes ["b","a"].
  if (auto it = ai.find("chain"); it != ai.end() && it->is_array()) {
    std::set<std::string> seen;
    for (auto& e : *it) {
      if (!e.is_string()) continue;
      std::string id = e.get<std::string>();
      if (id.empty() || !known(id) || !seen.insert(id).second) continue;
      chain.push_back(id);
    }
  } else if (!active.empty()) {
    chain.push_back(active);
  }
  ai["chain"] = chain;
  // The head of the chain is the active profile, so the two cannot disagree. Running the migration
  // again changes nothing, which it must not, as it runs each time the document is built.
  ai["active_profile"] = chain.empty() ? std::string() : chain[0].get<std::string>();
}

void migrateReminders(json& rem) {
  auto it = rem.find("steps");
  // A steps array, even an empty one, marks the new shape and is left alone.
  if (it == rem.end() || !it->is_array()) {
    auto textOr = [&](const char* key, const char* def, const char* old) -> std::string {
      auto t = rem.find(key);
      if (t == rem.end() || !t->is_string()) return def;
      std::string s = t->get<std::string>();
      if (isBlankText(s) || s == old) return def;
      return s;
    };
    // Zero, negative or unreadable stored hours fall back to this 3.
    double after = 3;
    if (auto f = rem.find("first_after_hours"); f != rem.end()) {
      double v = parseNum(*f);
      if (v > 0) after = v;
    }
    json steps = json::array();
    steps.push_back(json{{"after", after}, {"unit", "saat"}, {"text", textOr("text1", kStep1, kStep1Old)}});
    auto second = rem.find("second_next_day");
    // Only an explicit false drops the second step. An empty reminders object therefore ends with
    // two steps, 3 "saat" and 1 "gun".
    if (!(second != rem.end() && second->is_boolean() && !second->get<bool>())) {
      steps.push_back(json{{"after", 1}, {"unit", "gun"}, {"text", textOr("text2", kStep2, kStep2Old)}});
    }
    rem["steps"] = steps;
  }
  // Erased last, because the steps are built from these members, and also when steps already
  // existed.
  for (const char* k : {"first_after_hours", "second_next_day", "second_hour", "text1", "text2"}) rem.erase(k);
}

void migrateApptReminders(json& appt) {
  auto it = appt.find("reminders");
  // The appointment defaults hold no "reminders", so a fresh install passes here too and gets one
  // entry: 24 hours, written as 1 "gun".
  if (it == appt.end() || !it->is_array()) {
    double hours = 24;
    if (auto h = appt.find("reminder_hours"); h != appt.end()) {
      double v = parseNum(*h);
      if (v > 0) hours = v;
    }
    std::string text = kApptText;
    if (auto t = appt.find("reminder_text"); t != appt.end() && t->is_string() && !isBlankText(t->get<std::string>()))
      text = t->get<std::string>();
    json r;
    auto whole = static_cast<int64_t>(hours);
    // Whole days are written in days: 48 becomes 2 "gun", while 36 stays 36 "saat". Without the
    // lower bound, 0.5 would be cut to 0, pass the remainder test and come out in days.
    if (hours >= 24 && whole % 24 == 0) r = json{{"before", hours / 24}, {"unit", "gun"}, {"text", text}};
    else r = json{{"before", hours}, {"unit", "saat"}, {"text", text}};
    appt["reminders"] = json::array({r});
  }
  appt.erase("reminder_hours");
  appt.erase("reminder_text");
}

// ---- read and write

namespace {

json readSettingsDoc() {
  auto& reg = registry();
  json doc = json::object();
  for (const auto& key : reg.keys) {
    // Stays null when the row is missing, holds NULL or does not decode; deepMerge then gives the
    // default alone, so a damaged row costs only its own key.
    json stored;
    auto rows = qAll("SELECT value FROM settings WHERE key=?", {key});
    if (!rows.empty() && !rows[0].isNull("value")) {
      auto d = decodeJson(rows[0].Str("value"));
      if (d.ok()) stored = std::move(d.value);
    }
    doc[key] = deepMerge(reg.defaults[key], stored);
  }
  // The migrations run on the merged values and write nothing back; a row takes the new shape when
  // setSettings next stores its key.
  if (doc["ai"].is_object()) migrateProfiles(doc["ai"]);
  if (doc["reminders"].is_object()) migrateReminders(doc["reminders"]);
  if (doc.contains("appointments") && doc["appointments"].is_object()) migrateApptReminders(doc["appointments"]);
  return doc;
}

// Both forms come from one read, so the record matches the document beside it.
struct SettingsView {
  json doc;
  Settings typed;
};

// Read afresh whenever a row of `settings` changed since, whoever wrote it.
std::shared_ptr<const SettingsView> currentSettings() {
  static TableMemo<SettingsView> memo({"settings"});
  return memo.get([] {
    SettingsView v;
    v.doc = readSettingsDoc();
    v.typed = toSettings(v.doc);
    return v;
  });
}

}  // namespace

// A full copy, which the caller may change or move from; sharedSettingsMap avoids the copy.
json getSettingsMap() { return currentSettings()->doc; }

std::shared_ptr<const json> sharedSettingsMap() {
  auto view = currentSettings();
  // An aliasing pointer: it points at doc but owns the whole view, which stays alive while the
  // caller holds it, even after a newer one is built.
  return {view, &view->doc};
}

// Expects a migrated document and applies no defaults: missing parts keep the values Settings
// starts with. The appointments, whisper_bin and whisper_model are not read here and have to be
// taken from the JSON document.
Settings toSettings(const json& doc) {
  Settings s;
  if (!doc.is_object()) return s;
  readStr(doc, "locale", s.Locale);
  readStr(doc, "ui_lang", s.UILang);
  readBool(doc, "onboarded", s.Onboarded);
  if (const json& b = member(doc, "business"); b.is_object()) {
    readStr(b, "name", s.Business.Name);
    readStr(b, "about", s.Business.About);
    readStr(b, "greeting", s.Business.Greeting);
    readStr(b, "tone", s.Business.Tone);
    readStr(b, "persona_name", s.Business.PersonaName);
    readBool(b, "hide_ai", s.Business.HideAI);
    readStr(b, "payments", s.Business.Payments);
  }
  if (const json& a = member(doc, "agent"); a.is_object()) {
    readBool(a, "enabled", s.Agent.Enabled);
    readStr(a, "mode", s.Agent.Mode);
    readStr(a, "reply_scope", s.Agent.ReplyScope);
    readNum(a, "first_delay_min", s.Agent.FirstDelayMin);
    readNum(a, "first_delay_max", s.Agent.FirstDelayMax);
    readNum(a, "batch_window", s.Agent.BatchWindow);
    readNum(a, "human_pause_hours", s.Agent.HumanPauseHours);
    readNum(a, "max_replies_per_hour", s.Agent.MaxRepliesPerHour);
    readBool(a, "handover_after_patterns", s.Agent.HandoverAfterPatterns);
  }
  if (const json& r = member(doc, "reminders"); r.is_object()) {
    readBool(r, "enabled", s.Reminders.Enabled);
    readNum(r, "quiet_start", s.Reminders.QuietStart);
    readNum(r, "quiet_end", s.Reminders.QuietEnd);
    readBool(r, "opt_out_line", s.Reminders.OptOutLine);
    if (const json& st = member(r, "steps"); st.is_array())
      for (const auto& e : st) s.Reminders.Steps.push_back(e.get<ReminderStep>());
  }
  if (const json& n = member(doc, "notify"); n.is_object()) {
    readStr(n, "owner_jid", s.Notify.OwnerJid);
    readBool(n, "on_order", s.Notify.OnOrder);
    readBool(n, "on_handover", s.Notify.OnHandover);
  }
  if (const json& a = member(doc, "ai"); a.is_object()) {
    readStr(a, "active_profile", s.AI.ActiveProfile);
    // An entry that is not a text becomes an empty one instead of being skipped, so positions
    // match the document.
    if (const json& c = member(a, "chain"); c.is_array())
      for (const auto& e : c) s.AI.Chain.push_back(e.is_string() ? e.get<std::string>() : std::string());
    readBool(a, "fallback", s.AI.Fallback);
    if (const json& p = member(a, "profiles"); p.is_array())
      for (const auto& e : p) s.AI.Profiles.push_back(e.get<Profile>());
    readNum(a, "usd_try", s.AI.UsdTry);
  }
  from_json(member(doc, "system"), s.System);
  return s;
}

Settings getSettings() { return currentSettings()->typed; }

namespace {

constexpr const char* kSettingsTextTooLong =
    "ayarlardaki bir metin çok uzun: adlar en çok 200, diğer metinler en çok 20.000 karakter olabilir";
constexpr const char* kSettingsTooBig = "ayarlar çok büyük";

// Members whose texts are names, ids or single words; strings in an array take the array's key.
bool isNameLikeKey(std::string_view k) {
  // Matched by member name alone, wherever it stands, so "name" counts in business and in a
  // profile alike. A member not listed gets the wider bound.
  static constexpr std::string_view kNames[] = {"name",  "persona_name", "tone",  "mode",          "reply_scope",
                                                "owner_jid", "id",      "type",  "model",         "tier",
                                                "active_profile", "chain", "unit", "locale", "ui_lang"};
  for (auto n : kNames)
    if (n == k) return true;
  return false;
}

// Walks the value and stops at the first text over its bound. key is the nearest member name and
// passes unchanged through arrays, so the entries of "chain" are measured as names. Member names
// themselves are not measured.
bool settingsTextsFit(const json& v, std::string_view key) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    size_t cap = isNameLikeKey(key) ? kSettingsNameChars : kSettingsTextChars;
    // A character takes at least one byte, so a byte length within the cap settles it without
    // counting. Longer texts are counted: 150 times "ş" is 300 bytes but only 150 characters.
    return s.size() <= cap || runeLen(s) <= cap;
  }
  if (v.is_array()) {
    for (const auto& e : v)
      if (!settingsTextsFit(e, key)) return false;
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!settingsTextsFit(it.value(), it.key())) return false;
  }
  return true;
}

}  // namespace

Error checkSettingsValue(const json& value) {
  if (!settingsTextsFit(value, "")) return Error(kSettingsTextTooLong);
  auto text = encodeJson(value);
  if (!text.ok()) return text.err;
  // Bounds the encoded value as a whole in bytes, which catches many entries that each fit on
  // their own.
  if (text.value.size() > kSettingsValueBytes) return Error(kSettingsTooBig);
  return {};
}

// The result carries the document even beside an error, so a caller can show the settings in
// force. A patch that is not an object writes nothing and gives no error.
Result<json> setSettings(const json& partial) {
  std::lock_guard lk(gSettingsMu);
  auto& reg = registry();
  json current = getSettingsMap();
  Error failed;
  if (partial.is_object()) {
    // Refused whole before anything is written, with the bound's own text.
    for (auto& [key, value] : partial.items())
      if (reg.defaults.count(key))
        if (auto bad = checkSettingsValue(deepMerge(current[key], value))) return Result<json>(std::move(current), bad);
    // One transaction per patch: all of its keys are written, or none (also when the process
    // dies half-way).
    auto db = engineDb();
    if (!db) return Result<json>(std::move(current), errorf("ayarlar kaydedilemedi: %w", Error("database is not open")));
    static constexpr std::string_view kUpsert =
        "INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
    // Tells a failed statement from an encoding error once tx has returned; only the former is
    // logged as sql.
    bool sqlFailed = false;
    failed = db->tx([&]() -> Error {
      for (auto& [key, value] : partial.items()) {
        // Unknown keys are passed over without an error, and the rest of the patch is still
        // stored.
        if (!reg.defaults.count(key)) continue;
        // The same merge as in the check above, over the same document, so what is stored is what
        // was measured.
        json merged = deepMerge(current[key], value);
        auto text = encodeJson(merged);
        if (!text.ok()) return text.err;
        auto r = db->run(kUpsert, {key, text.value});
        if (!r.ok()) {
          sqlFailed = true;
          return r.err;
        }
      }
      return {};
    });
    // Logged after the rollback, so the log row is not rolled back with the patch.
    if (failed && sqlFailed) logf("error", "sql: %v (%s)", failed, firstLine(kUpsert));
    if (failed) failed = errorf("ayarlar kaydedilemedi: %w", failed);
  }
  // Read again after success and failure alike, so the caller gets what the table holds and not
  // what was asked for.
  json after = getSettingsMap();
  if (failed) return Result<json>(std::move(after), failed);
  return after;
}

bool inQuietHours(const Reminders& r, int64_t unixMs) {
  int hour = localTm(unixMs).tm_hour;
  // Cuts to a whole hour, 21.5 to 21; negative or non-finite values become 0, and the upper limit
  // keeps the cast within int64_t.
  auto whole = [](double v) { return int64_t(std::min(std::isfinite(v) && v > 0 ? v : 0.0, 1e6)); };
  int64_t start = whole(r.QuietStart), end = whole(r.QuietEnd);
  // The span runs over midnight: with 21 and 9, hours 21 to 23 and 0 to 8 are quiet and 9 is not.
  // Equal start and end fall to the line below, which no hour satisfies, so there are no quiet
  // hours.
  if (end < start) return hour >= start || hour < end;
  return hour >= start && hour < end;
}

}  // namespace kvt
