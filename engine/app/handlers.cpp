/*
 * Binds channel names to callbacks and dispatches calls to them by name. registerChannels adds the
 * general, connection, dialog and whisper callbacks itself and calls registerAIChannels and the
 * feature modules for the rest. A call then enters through Handle, which finds the callback, runs
 * it on a list of JSON arguments and passes its result or error back. Profile callbacks share two
 * stores: settings hold the profile list and the chain, while keys lie apart under "profile:" plus
 * the profile's id.
 */
#include <algorithm>
#include <cctype>
#include <mutex>

#include "app/app.h"
#include "appointments/appointments.h"
#include "base/args.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "model/gemini.h"
#include "shop/customers.h"
#include "shop/docs.h"
#include "shop/excel_export.h"
#include "util/uuid.h"

namespace kvt {

namespace {

}  // namespace

// The name is captured by value because the handler outlives the temporary string that the
// registration loop passes in.
ChannelHandler notYet(const std::string& name) {
  return [name](const std::vector<json>&) -> Result<json> { return Error("bu kanal henüz hazır değil: " + name); };
}

namespace {

constexpr const char* kWhisperGone = "Bu sürümde yerel ses çevirici yok; Gemini sesli mesajı doğrudan anlar.";

}  // namespace

// Reads the settings anew, so listeners get the section as it stands after the write and not the
// caller's patch.
void App::systemAppliedEvent() {
  if (emit) emit("system", json(getSettings().System));
}

void App::registerChannels() {
  on("app:info", [this](const Args&) -> Result<json> {
    return json{{"name", "Veverir Oruvaz Azadovivev"},
                {"version", kVersion},
                {"platform", "linux"},
                {"arch", "x64"},
                {"ramGb", totalRAMGb()},
                {"dataDir", dataDir.string()},
                // The page must not claim a key store where keys only live in memory.
                {"keysInMemory", secrets && secrets->InMemoryOnly()},
                {"providers", json(providerRegistry())},
                // the developer HTTP mode has none: pictures, imports, exports and backups need one
                {"fileDialogs", dialogs && !dynamic_cast<const noDialogs*>(dialogs.get())}};
  });
  on("settings:get", [this](const Args&) -> Result<json> {
    json doc = getSettingsMap();
    if (doc["ai"].is_object() && doc["ai"]["profiles"].is_array()) {
      for (auto& p : doc["ai"]["profiles"]) {
        std::string id;
        // An id that is no string is taken as its JSON text, so a numeric 7 looks for the key
        // "profile:7".
        if (auto it = p.find("id"); it != p.end()) id = it->is_string() ? it->get<std::string>() : it->dump();
        p["hasKey"] = secrets && secrets->Has("profile:" + id);
      }
    }
    return doc;
  });
  on("settings:set", [this](const Args& a) -> Result<json> {
    json patch = a.obj(0);
    auto doc = setSettings(patch);
    // Has to follow setSettings: systemAppliedEvent reads the current settings, and earlier it
    // would announce the old ones.
    if (patch.contains("system")) systemAppliedEvent();
    return doc;
  });
  on("log:recent", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM log ORDER BY id DESC LIMIT 200"));
  });
  on("wa:status", [this](const Args&) -> Result<json> {
    // One snapshot feeds the answer, so status, QR code and pairing fields belong to the same
    // moment.
    WASnapshot s = wa->Snapshot();
    json out{{"status", s.status},
             {"me", meToJson(s.me)},
             {"qr", s.qr.empty() ? std::string() : qrDataURL(s.qr)},
             {"hasSession", wa->HasSession()},
             {"pairCode", s.pairCode},
             {"pairError", s.pairError}};
    // The failure's members are merged into the top level and replace members of the same name.
    if (s.failure) out.update(failureToJson(*s.failure));
    return out;
  });
  on("wa:start", [this](const Args& a) -> Result<json> {
    if (auto err = wa->Start(a.str(0))) return err;
    return json(true);
  });
  on("wa:logout", [this](const Args&) -> Result<json> {
    wa->Logout();
    return json(true);
  });
  registerAIChannels();
  on("ai:chainStatus", [this](const Args&) -> Result<json> { return chain->aiChainStatus(); });
  // registerShopChannels below registers each of these names again. The loop stays ahead of it so
  // that the working handler is the later registration.
  for (const char* n : {"products:list", "products:save", "products:delete",
                        "products:removeImage", "assets:get", "assets:set",
                        "assets:remove", "knowledge:list", "knowledge:save", "knowledge:delete", "conv:list",
                        "conv:messages", "conv:setAi", "conv:pause", "conv:resume", "conv:handover",
                        "conv:send", "orders:list", "orders:setStatus", "orders:delete", "test:reset",
                        "test:send", "usage:summary", "stats:home"})
    on(n, notYet(n));
  registerShopChannels(*this);
  registerBackup(*this);
  registerCustomers(*this);
  registerOrderExport(*this);
  // Still answers in the shape of a status, with empty fields and `removed` set, while the two
  // channels below return an error.
  on("whisper:status", [](const Args&) -> Result<json> {
    return json{{"bin", ""}, {"model", ""}, {"modelExists", false}, {"models", json::object()}, {"removed", true}};
  });
  on("whisper:download", [](const Args&) -> Result<json> { return Error(kWhisperGone); });
  on("whisper:pickBin", [](const Args&) -> Result<json> { return Error(kWhisperGone); });
  on("dialog:pickFile", [this](const Args& a) -> Result<json> {
    // Any argument other than "audio" gets the picture filter.
    FileFilter f = a.str(0) == "audio" ? FileFilter{"Ses", {"ogg", "opus"}}
                                       : FileFilter{"Görsel", {"jpg", "jpeg", "png", "webp"}};
    auto picked = dialogs->Open(false, {f});
    if (!picked.ok()) return picked.err;
    // An empty selection becomes null, which the caller can tell from a dialog that failed.
    if (picked.value.empty()) return json(nullptr);
    return json(picked.value[0]);
  });
  // Appointments' and documents' channels, then the model catalogue.
  registerAppointments(*this);
  registerDocs(*this);
  on("ai:modelCatalog", [](const Args&) -> Result<json> { return modelCatalogInfo(); });
}

namespace {

std::mutex gProfileMu;  // one profile edit at a time

// Gives text and numeric ids one form for comparing. Other types give an empty text, which
// ai:saveProfile takes as "no id yet".
std::string idText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return numberText(v.get<double>());
  return "";
}

// The profile object exactly as stored, or {id} when no profile has that id.
json rawProfile(const json& doc, const std::string& id) {
  // Works on the document and not on the parsed Profile, so members that the struct does not carry
  // survive when the list is written back.
  const json& ai = doc.contains("ai") ? doc["ai"] : json();
  if (ai.is_object() && ai.contains("profiles") && ai["profiles"].is_array())
    for (const auto& p : ai["profiles"])
      if (p.is_object() && p.contains("id") && idText(p["id"]) == id) return p;
  return json{{"id", id}};
}

// Members that look like a secret never go into the settings document.
void dropKeyMembers(json& p) {
  // Names are collected first because erasing inside the loop would invalidate its iterators.
  // Case, '_' and '-' are ignored: "API_Key" becomes "apikey" and is dropped, while "keyName"
  // becomes "keyname" and stays. Only the top level is looked at.
  std::vector<std::string> drop;
  for (auto& [k, v] : p.items()) {
    std::string low;
    for (char c : k) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string bare;
    for (char c : low)
      if (c != '_' && c != '-') bare += c;
    if (bare == "key" || bare == "apikey" || bare == "secret" || bare == "token") drop.push_back(k);
  }
  for (const auto& k : drop) p.erase(k);
}

}  // namespace

void App::registerAIChannels() {
  on("ai:saveProfile", [this](const Args& a) -> Result<json> {
    // The handler reads the whole profile list and writes it back; without the lock, two edits at
    // once could each drop the other's change.
    std::lock_guard lk(gProfileMu);
    Settings s = getSettings();
    json doc = getSettingsMap();
    json obj = a.obj(0);
    bool isNew = false;
    std::string id = obj.contains("id") ? idText(obj["id"]) : "";
    if (id.empty()) {
      id = newUUID();
      isNew = true;
    }
    obj["id"] = id;
    // hasKey is worked out by settings:get for its answer, so a page that sends the profile back
    // must not get it stored.
    obj.erase("hasKey");
    dropKeyMembers(obj);
    // The list is rebuilt with the other profiles as stored and the saved one last: saving A in
    // [A, B] gives [B, A].
    json profiles = json::array();
    for (const auto& p : s.AI.Profiles)
      if (p.ID != id) profiles.push_back(rawProfile(doc, p.ID));
    profiles.push_back(obj);
    json patch = {{"ai", {{"profiles", profiles}}}};
    bool inChain = std::find(s.AI.Chain.begin(), s.AI.Chain.end(), id) != s.AI.Chain.end();
    // A new profile joins the end of the chain. An existing one that is not in the chain stays
    // out, unless the chain is empty: with chain [a], saving known b changes nothing, while new c
    // gives [a, c].
    if (!inChain && (isNew || s.AI.Chain.empty())) {
      json chain = s.AI.Chain;
      chain.push_back(id);
      patch["ai"]["chain"] = chain;
    }
    if (auto w = setSettings(patch); !w.ok()) return w.err;
    // An absent or empty key leaves the stored one alone, so a profile can be edited without
    // typing its key again.
    if (!a.missing(1) && !a.str(1).empty()) {
      if (auto err = secrets->Set("profile:" + id, a.str(1))) return err;
    }
    return json(id);
  });
  on("ai:deleteProfile", [this](const Args& a) -> Result<json> {
    std::lock_guard lk(gProfileMu);
    std::string id = a.str(0);
    (void)secrets->Set("profile:" + id, "");
    Settings s = getSettings();
    json doc = getSettingsMap();
    // Both lists go into one patch, so the chain does not keep an id whose profile is gone.
    json profiles = json::array(), chain = json::array();
    for (const auto& p : s.AI.Profiles)
      if (p.ID != id) profiles.push_back(rawProfile(doc, p.ID));
    for (const auto& c : s.AI.Chain)
      if (c != id) chain.push_back(c);
    if (auto w = setSettings(json{{"ai", {{"profiles", profiles}, {"chain", chain}}}}); !w.ok()) return w.err;
    return json(nullptr);
  });
  on("ai:listModels", [this](const Args& a) -> Result<json> {
    json obj = a.obj(0);
    std::string key = a.str(1);
    std::string id = obj.contains("id") ? idText(obj["id"]) : "";
    // A key typed by the user wins over the stored one, so models can be listed before the profile
    // is saved.
    if (key.empty() && !id.empty()) key = secrets->Get("profile:" + id).value;
    Profile p = obj.get<Profile>();
    if (!model) return Error("yapay zekâ modeli yok");
    auto r = model->ListModels(CallCtx::withTimeout(std::chrono::seconds(30)), p, key);
    if (!r.ok()) return r.err;
    return json(r.value);
  });
  on("ai:test", [this](const Args& a) -> Result<json> {
    Settings s = getSettings();
    std::string id = a.str(0).empty() ? s.AI.ActiveProfile : a.str(0);
    // Points into `s`, which therefore has to live until testConnection returns.
    const Profile* found = nullptr;
    for (const auto& p : s.AI.Profiles)
      if (p.ID == id) found = &p;
    if (!found) return Error("Bağlantı bulunamadı");
    std::string key = secrets->Get("profile:" + id).value;
    if (!model) return Error("yapay zekâ modeli yok");
    return testConnection(CallCtx::withTimeout(std::chrono::seconds(60)), *model, key, *found);
  });
}

Result<json> App::Handle(const std::string& ch, const std::vector<json>& args) {
  auto it = H.find(ch);
  if (it == H.end()) return Error("bilinmeyen çağrı: " + ch);
  auto res = it->second(args);
  // A callback's error is logged with its channel and returned unchanged; an unknown channel has
  // already returned above, without a log line.
  if (res.err) {
    logf("error", "%s: %v", ch, res.err);
    return res.err;
  }
  return res;
}

std::vector<std::string> App::Channels() const {
  std::vector<std::string> names;
  names.reserve(H.size());
  for (const auto& [k, v] : H) names.push_back(k);
  // Sorted so that the answer does not depend on the order in which the table is walked.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvt
