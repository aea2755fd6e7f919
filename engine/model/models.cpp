/*
 * Runs a model call down a chain of profiles, resting one that fails and moving on to the next,
 * and books every successful call with its cost. callModel orders the chain and hands each attempt
 * to callOnce, which reads the key, calls the model and passes the answer to recordUsage;
 * failoverPause turns an error into a rest or a stop. The rests and the backup flag live in memory
 * under cdMu_, which is not held while a model is called. The catalogue supplies the prices for
 * the cost and, with averages from the usage rows, the estimates of modelCatalogInfo.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/db.h"
#include "base/i18n.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "model/modelchain.h"
#include "util/format.h"

namespace kvt {

namespace {

// The zero padding makes string order equal date order, which priceAt relies on.
std::string localDateText(int64_t ms) {
  std::tm t = localTm(ms);
  return format("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

}  // namespace

Error keyMissingErr(const std::string& profileName) {
  return Error::typed(
      format("\"%s\" bağlantısının API anahtarı okunamadı. Yapay Zekâ ekranında bağlantıyı düzenleyip anahtarı yeniden "
             "girin.",
             profileName),
      KeyMissing{profileName});
}

// Typed payloads are tested first; message text decides only for errors without one. A 404 from
// the API, for example, gives zero, so callModel stops there.
std::chrono::milliseconds failoverPause(const Error& err) {
  using namespace std::chrono;
  if (const auto* me = as<ModelError>(err)) {
    std::string t = asciiLower(me->Msg);
    if (me->Code == 429) {
      // The API names the quota in the details (a quota id like "…PerDayPerProject…").
      t += "\n" + asciiLower(me->Details);
      // Both texts are lower-cased by now, so "PerDayPerProject" matches "perday". A spent daily
      // quota rests an hour, any other 429 two minutes.
      if (t.find("perday") != std::string::npos || t.find("per day") != std::string::npos ||
          t.find("daily") != std::string::npos)
        return hours(1);
      return seconds(120);
    }
    if (me->Code == 401 || me->Code == 403) return minutes(30);
    // A 400 counts as a key problem only when its text says so; other 400s fall through to zero.
    if (me->Code == 400 && t.find("api key") != std::string::npos) return minutes(30);
    if (me->Code >= 500) return seconds(60);
    return milliseconds(0);
  }
  if (as<KeyMissing>(err)) return minutes(30);
  if (is(err, ErrDeadlineExceeded) || asciiLower(err.message()).find("timeout") != std::string::npos) return seconds(60);
  const std::string& m = err.message();
  if (m.find("connection") != std::string::npos || m.find("no such host") != std::string::npos) return seconds(60);
  return milliseconds(0);
}

// Cached tokens cost a tenth of the input price. With 10000 input tokens, 4000 of them cached, 500
// output tokens and prices 0.25 and 1.5, the cost is (6000*0.25 + 4000*0.025 + 500*1.5) / 1000000
// = 0.00235 USD.
void recordUsage(const std::string& purpose, const Profile& p, const ChatResp& resp, int64_t atMs) {
  auto [in, out] = profilePrice(atMs, p);
  // The cap keeps Input - cached from going negative.
  int64_t cached = std::min(resp.Usage.Cached, resp.Usage.Input);
  double cost = (static_cast<double>(resp.Usage.Input - cached) * in + static_cast<double>(cached) * in * 0.1 +
                 static_cast<double>(resp.Usage.Output) * out) /
                1000000.0;
  // Only the cost becomes zero; the row still records the tokens.
  if (p.Tier == "ucretsiz") cost = 0;
  mustRun("INSERT INTO usage(profile_id, provider, model, input_tokens, cached_tokens, output_tokens, ms, cost_usd, "
          "purpose, ts) VALUES(?,?,?,?,?,?,?,?,?,?)",
          {p.ID, p.Type, p.Model, resp.Usage.Input, cached, resp.Usage.Output, resp.Ms, cost, purpose, nowMs()});
}

// A missing key returns KeyMissing, which failoverPause answers with a rest, so the chain moves
// on; a missing model gives a plain error that ends it. The deadline is made anew here, so each
// profile of a chain gets the full callTimeout.
Result<ChatResp> ModelChain::callOnce(const SystemText& system, const std::vector<Msg>& msgs,
                                      const std::vector<ToolDef>& tools, const Profile& p,
                                      const std::string& purpose) {
  std::string key = d_.secrets ? d_.secrets->Get("profile:" + p.ID).value : std::string();
  if (key.empty()) return keyMissingErr(p.Name);
  if (!d_.model) return Error("yapay zekâ modeli yok");
  ChatReq req{system.text, msgs, tools, system.piece, system.pieceAt};
  auto r = d_.model->Chat(CallCtx::withTimeout(d_.callTimeout), p, key, req);
  if (!r.ok()) return r;
  recordUsage(purpose, p, r.value, d_.now ? d_.now() : nowMs());
  return r;
}

Result<ChatResp> ModelChain::callModel(const SystemText& system, const std::vector<Msg>& msgs,
                                       const std::vector<ToolDef>& tools, const Profile& requested,
                                       const std::string& purpose) {
  Settings s = getSettings();
  std::vector<Profile> chain{requested};
  if (s.AI.Fallback && purpose != "deneme") {
    // Only entries behind the requested profile become backups: with the chain A, B, C and B
    // requested, the result is B, C. A profile that is not in the chain gets no backup.
    bool met = false;
    for (const auto& entry : s.AI.Chain) {
      if (!met) {
        met = entry == requested.ID;
        continue;
      }
      if (entry == requested.ID) continue;
      // An empty entry stands for whichever profile is active now; an id without a profile is
      // skipped.
      std::string id = entry.empty() ? s.AI.ActiveProfile : entry;
      auto it = std::find_if(s.AI.Profiles.begin(), s.AI.Profiles.end(), [&](const Profile& p) { return p.ID == id; });
      if (it != s.AI.Profiles.end()) chain.push_back(*it);
    }
  }
  // A lone profile bypasses the rests and the backup notice: it is called even while resting, and
  // its failure sets no rest.
  if (chain.size() == 1) return callOnce(system, msgs, tools, requested, purpose);

  auto now = [&] { return d_.now ? d_.now() : nowMs(); };
  // Resting profiles go to the end instead of being dropped, so a call still tries them when
  // nothing else works. With A resting, the chain A, B, C is tried as B, C, A.
  std::vector<Profile> order;
  {
    int64_t t = now();
    std::vector<Profile> resting;
    std::lock_guard lk(cdMu_);
    for (const auto& p : chain) {
      auto it = cooldown_.find(p.ID);
      if (it != cooldown_.end() && it->second > t) resting.push_back(p);
      else order.push_back(p);
    }
    order.insert(order.end(), resting.begin(), resting.end());
  }
  Error lastErr;
  for (size_t i = 0; i < order.size(); ++i) {
    const Profile& p = order[i];
    auto r = callOnce(system, msgs, tools, p, purpose);
    if (r.ok()) {
      // The index alone is not enough: while the requested profile rests, a backup can stand at
      // index 0.
      bool backup = i > 0 || p.ID != requested.ID;
      noteBackup(backup, lastErr, p, requested);
      return r;
    }
    auto pause = failoverPause(r.err);
    if (pause.count() == 0) return r;
    {
      std::lock_guard lk(cdMu_);
      // The rest counts from the failure, not from the start of the call. A later success does not
      // erase it; it simply runs out.
      cooldown_[p.ID] = now() + pause.count();
    }
    logf("warn", "yapay zekâ bağlantısı \"%s\" hata verdi, sıradakine geçiliyor: %v", p.Name, r.err);
    lastErr = r.err;
  }
  // Reached when every profile failed with an error that allows a next one; the caller gets the
  // last of them.
  return Result<ChatResp>(ChatResp{}, lastErr);
}

// The owner is told only on the change to a backup, while the event goes out after each answered
// chain call.
void ModelChain::noteBackup(bool backup, const Error& lastErr, const Profile& answered, const Profile& requested) {
  bool was;
  {
    // Reading and replacing the flag under one lock lets only one of several concurrent calls see
    // the change.
    std::lock_guard lk(cdMu_);
    was = onBackup_;
    onBackup_ = backup;
  }
  if (backup && !was) {
    // lastErr is empty when the requested profile was passed over for resting rather than tried in
    // this call.
    std::string reason = lastErr ? lastErr.message() : "hata";
    logf("warn", "yedek bağlantıya geçildi: %s (%s)", answered.Name, reason);
    if (d_.notifyOwner)
      d_.notifyOwner(Lf("⚠️ Yapay zekâ: \"%s\" bağlantısı çalışmadı, \"%s\" ile devam ediliyor.\nSebep: %s",
                        requested.Name, answered.Name, reason));
  } else if (!backup && was) {
    logf("info", "ana bağlantıya dönüldü: %s", answered.Name);
  }
  if (d_.emit) d_.emit("ai-status", json{{"using", answered.ID}, {"backup", backup}});
}

json ModelChain::aiChainStatus() {
  std::lock_guard lk(cdMu_);
  int64_t t = d_.now ? d_.now() : nowMs();
  json resting = json::object();
  // Expired rests stay in the map, so they are filtered here; the value is the end in Unix ms.
  for (const auto& [id, end] : cooldown_)
    if (end > t) resting[id] = end;
  return json{{"resting", resting}, {"on_backup", onBackup_}};
}

// ---- catalogue

const std::vector<ModelInfo>& modelCatalog() {
  // The rows are positional, in the member order of ModelInfo: after the texts come input, output
  // and audio price, then steps, recommended, preview, deprecated and free tier. The table is
  // static, so pointers from findModel stay valid.
  static const std::vector<ModelInfo> cat = {
      {"gemini-3.1-flash-lite", "ekonomik", "Gemini 3.1 Flash-Lite",
       "Hızlı ve en uygun fiyatlı kararlı model. WhatsApp satış sohbeti, katalog, randevu ve belge soruları için yeterli.",
       0.25, 1.5, 0.5, {}, true, false, "", true},
      {"gemini-3.5-flash-lite", "ekonomik", "Gemini 3.5 Flash-Lite",
       "Daha yeni ekonomik model; sesli mesajı girdi fiyatına dinler (sesli mesaj çok geliyorsa avantajlı).", 0.3, 2.5,
       0.3, {}, false, false, "", true},
      {"gemini-2.5-flash-lite", "ekonomik", "Gemini 2.5 Flash-Lite",
       "En ucuzu ama eski nesil; yalnız daha önce 2.5 modellerini kullanmış hesaplarda açık.", 0.1, 0.4, 0.3, {}, false,
       false, "", true},
      {"gemini-3.8-flash", "dengeli", "Gemini 3.8 Flash",
       "En akıllı Flash modeli. Uzun pazarlıklı satış, karışık sipariş ve randevu konuşmalarında daha isabetli.", 0.75,
       3.75, 0, {{"2027-01-01", 1.5, 7.5}}, false, false, "", true},
      {"gemini-3.6-flash", "dengeli", "Gemini 3.6 Flash", "Önceki nesil Flash; hız ve yetenek dengesi.", 0.75, 3.75, 0,
       {{"2027-01-01", 1.5, 7.5}}, false, false, "", true},
      {"gemini-3-flash-preview", "dengeli", "Gemini 3 Flash (önizleme)",
       "Eski Flash önizleme modeli; kararlı modeller tercih edilmeli.", 0.5, 3.0, 1.0, {}, false, true, "", true},
      {"gemini-4-argon", "guclu", "Gemini 4 Argon",
       "Google'ın en güçlü akıl yürütme modeli. WhatsApp cevapları için çoğu işletmede gereksiz; pahalı ve yavaş.", 2.0,
       10.0, 0, {{"2026-12-01", 4.0, 20.0}}, false, false, "", false},
      {"gemini-3.1-pro-preview", "guclu", "Gemini 3.1 Pro (önizleme)", "Güçlü önizleme modeli; pahalı.", 2.0, 12.0, 0,
       {}, false, true, "", false},
      {"gemini-2.5-flash", "kaldiriliyor", "Gemini 2.5 Flash", "", 0.3, 2.5, 1.0, {}, false, false,
       "1 Aralık 2026'dan itibaren istekler Gemini 3.5 Flash-Lite'a yönlendirilir ve onun fiyatıyla ücretlendirilir.",
       true},
      {"gemini-2.5-pro", "kaldiriliyor", "Gemini 2.5 Pro", "", 1.25, 10.0, 0, {}, false, false,
       "1 Aralık 2026'dan itibaren istekler Gemini 3.8 Flash'a yönlendirilir ve onun fiyatıyla ücretlendirilir.", true},
  };
  return cat;
}

// The last step already reached wins, so Steps must be in ascending date order. "gemini-3.8-flash"
// costs 0.75 and 3.75 on 2026-12-31, and 1.5 and 7.5 from 2027-01-01.
std::pair<double, double> ModelInfo::priceAt(int64_t ms) const {
  std::string day = localDateText(ms);
  std::pair<double, double> p{In, Out};
  for (const auto& s : Steps)
    if (s.From <= day) p = {s.In, s.Out};
  return p;
}

const ModelInfo* findModel(const std::string& id) {
  for (const auto& m : modelCatalog())
    if (m.ID == id) return &m;
  return nullptr;
}

// With PriceAuto set, a model outside the catalogue still falls back to the prices typed into the
// profile.
std::pair<double, double> profilePrice(int64_t ms, const Profile& p) {
  if (p.PriceAuto)
    if (const ModelInfo* m = findModel(p.Model)) return m->priceAt(ms);
  return {p.PriceIn.v, p.PriceOut.v};
}

json modelCatalogInfo() {
  int64_t now = nowMs();
  std::tm t = localTm(now);
  // The day may drop to zero or below (8 becomes -22); localTmToMs has to carry that into the
  // previous month. A tm holds whole seconds, so the milliseconds are added back afterwards.
  t.tm_mday -= 30;
  int64_t since = localTmToMs(t) + now % 1000;
  auto rows = qAll("SELECT COUNT(*) n, AVG(input_tokens) i, AVG(output_tokens) o FROM usage WHERE purpose='cevap' AND ts>?",
                   {since});
  int64_t calls = 0;
  double avgIn = 0, avgOut = 0;
  bool haveIn = false;
  if (!rows.empty()) {
    const Row& r = rows[0];
    calls = r.Int("n");
    // AVG over no rows is NULL, which matches neither type and leaves haveIn false.
    if (auto* d = std::get_if<double>(r.get("i"))) {
      avgIn = *d;
      haveIn = true;
    } else if (auto* i = std::get_if<int64_t>(r.get("i"))) {
      avgIn = static_cast<double>(*i);
      haveIn = true;
    }
    if (auto* d = std::get_if<double>(r.get("o"))) avgOut = *d;
    else if (auto* i = std::get_if<int64_t>(r.get("o"))) avgOut = static_cast<double>(*i);
  }
  // Under 20 replies the averages are not used, and 7000 and 300 tokens stand in. At prices 0.25
  // and 1.5 that makes per1000 (1750 + 450) / 1000000 * 1000 = 2.2 USD.
  bool real = calls >= 20 && haveIn && avgIn > 0;
  double tin = real ? avgIn : 7000, tout = real ? avgOut : 300;
  json models = json::array();
  for (const auto& m : modelCatalog()) {
    auto [in, out] = m.priceAt(now);
    json steps = nullptr;
    if (!m.Steps.empty()) {
      steps = json::array();
      for (const auto& s : m.Steps) steps.push_back(json{{"from", s.From}, {"in", s.In}, {"out", s.Out}});
    }
    models.push_back(json{{"id", m.ID},
                          {"tier", m.Tier},
                          {"name", m.Name},
                          {"note", m.Note},
                          {"in", in},
                          {"out", out},
                          {"audio_in", m.AudioIn},
                          {"steps", steps},
                          {"recommended", m.Recommended},
                          {"preview", m.Preview},
                          {"deprecated", m.Deprecated},
                          {"free_tier", m.FreeTier},
                          {"per1000", (tin * in + tout * out) / 1000000.0 * 1000}});
  }
  return json{{"models", models},
              {"asOf", "2026-11-08"},
              {"source", "https://ai.google.dev/gemini-api/docs/pricing"},
              {"tokens", {{"in", tin}, {"out", tout}, {"real", real}, {"calls", calls}}}};
}

}  // namespace kvt
