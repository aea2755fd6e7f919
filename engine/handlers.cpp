/*
 * Builds the table H of named channels and answers calls through it. registerChannels binds each
 * name to a handler that takes the JSON arguments and gives back a JSON value or an error; Handle
 * looks a name up, runs its handler and logs a failure before passing it on. Handlers that need
 * the settings, secrets, WhatsApp bridge or dialogs reach them through a captured `this`, so the
 * App must stay alive and in place while its channels are in use. A call made before registration
 * ends in the unknown-call error.
 */
#include <algorithm>

#include "app.h"
#include "args.h"
#include "db.h"
#include "settings.h"
#include "sysinfo.h"

namespace kvt {

namespace {

// Channels whose areas are still being built answer this until they land.
ChannelHandler notYet(const std::string& name) {
  // The name is captured by value, because the handler outlives the string it was made from: in
  // the registration loops that is a temporary built from a literal.
  return [name](const std::vector<json>&) -> Result<json> { return Error("bu kanal henüz hazır değil: " + name); };
}

constexpr const char* kWhisperGone = "Bu sürümde yerel ses çevirici yok; Gemini sesli mesajı doğrudan anlar.";

}  // namespace

void App::systemAppliedEvent() {
  // Without a listener in emit nothing is sent. The settings are read anew, so the event carries
  // the whole System section and not just the changed part.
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
                {"providers", json::array()}};
  });
  on("settings:get", [this](const Args&) -> Result<json> {
    // Works on its own copy, so the hasKey marks added below do not reach the stored settings.
    json doc = getSettingsMap();
    if (doc["ai"].is_object() && doc["ai"]["profiles"].is_array()) {
      for (auto& p : doc["ai"]["profiles"]) {
        std::string id;
        // A non-string id is used in its JSON form: the number 7 gives "7" and so the secret name
        // "profile:7".
        if (auto it = p.find("id"); it != p.end()) id = it->is_string() ? it->get<std::string>() : it->dump();
        // Tells only whether a key is stored; the key itself is not put in the answer. Without a
        // secret store the mark is false.
        p["hasKey"] = secrets && secrets->Has("profile:" + id);
      }
    }
    return doc;
  });
  on("settings:set", [this](const Args& a) -> Result<json> {
    json patch = a.obj(0);
    auto doc = setSettings(patch);
    // Comes after setSettings, because the event reads the settings back and would otherwise carry
    // the old values.
    if (patch.contains("system")) systemAppliedEvent();
    return doc;
  });
  on("log:recent", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM log ORDER BY id DESC LIMIT 200"));
  });
  on("wa:status", [this](const Args&) -> Result<json> {
    // Status, account, QR text and pairing code come from one snapshot, so they belong to the same
    // moment; HasSession is asked separately.
    WASnapshot s = wa->Snapshot();
    return json{{"status", s.status},
                {"me", meToJson(s.me)},
                {"qr", s.qr.empty() ? std::string() : qrDataURL(s.qr)},
                {"hasSession", wa->HasSession()},
                {"pairCode", s.pairCode}};
  });
  on("wa:start", [this](const Args& a) -> Result<json> {
    if (auto err = wa->Start(a.str(0))) return err;
    return json(true);
  });
  on("wa:logout", [this](const Args&) -> Result<json> {
    wa->Logout();
    return json(true);
  });
  // Registering these names makes Handle answer "not ready yet" with the channel's name instead of
  // "unknown call", and lists them in Channels.
  for (const char* n : {"ai:saveProfile", "ai:chainStatus", "ai:deleteProfile", "ai:listModels", "ai:test",
                        "products:list", "products:save", "products:delete", "products:addImages",
                        "products:removeImage", "products:bulkImport", "products:exportTemplate",
                        "products:importExcel", "products:describe", "assets:get", "assets:set", "assets:remove",
                        "knowledge:list", "knowledge:save", "knowledge:delete", "conv:list", "conv:messages",
                        "conv:setAi", "conv:pause", "conv:resume", "conv:handover", "conv:send", "backup:export",
                        "backup:import", "orders:list", "orders:setStatus", "orders:delete", "orders:export",
                        "customers:list", "customers:export", "test:reset", "test:send", "usage:summary",
                        "stats:home"})
    on(n, notYet(n));
  on("whisper:status", [](const Args&) -> Result<json> {
    return json{{"bin", ""}, {"model", ""}, {"modelExists", false}, {"models", json::object()}, {"removed", true}};
  });
  on("whisper:download", [](const Args&) -> Result<json> { return Error(kWhisperGone); });
  on("whisper:pickBin", [](const Args&) -> Result<json> { return Error(kWhisperGone); });
  on("dialog:pickFile", [this](const Args& a) -> Result<json> {
    // Only "audio" selects the sound extensions; any other kind gets the picture ones.
    FileFilter f = a.str(0) == "audio" ? FileFilter{"Ses", {"ogg", "opus"}}
                                       : FileFilter{"Görsel", {"jpg", "jpeg", "png", "webp"}};
    auto picked = dialogs->Open(false, {f});
    if (!picked.ok()) return picked.err;
    // An empty selection is no error: the caller gets null and can tell it from a path.
    if (picked.value.empty()) return json(nullptr);
    return json(picked.value[0]);
  });
  // Appointments' and documents' channels, then the model catalogue.
  for (const char* n : {"appt:list", "appt:save", "appt:setStatus", "appt:delete", "appt:slots", "appt:exportIcs",
                        "services:list", "services:save", "services:delete", "staff:list", "staff:save",
                        "staff:delete", "docs:list", "docs:add", "docs:addText", "docs:setActive", "docs:delete",
                        "docs:search", "docs:text", "ai:modelCatalog"})
    on(n, notYet(n));
}

Result<json> App::Handle(const std::string& ch, const std::vector<json>& args) {
  auto it = H.find(ch);
  if (it == H.end()) return Error("bilinmeyen çağrı: " + ch);
  auto res = it->second(args);
  // Failures are logged here with their channel name, so a handler only has to return its error.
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
  // Sorted, so the list does not depend on the order in which H keeps its entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvt
