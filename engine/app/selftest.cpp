/*
 * Plays the scripted customer conversations through the agent and records every action it takes
 * instead of carrying it out. runSelftestMain checks the environment, creates the app on a data
 * folder, seeds the shop and the test profile, and then runs each chosen scenario under each
 * profile. A step becomes TurnItems, passes through prepareTurn and runTurn, and comes back as
 * entries that the TurnCtx callbacks append to one array. That array feeds the console lines, the
 * JSON report and the chat history, which the steps of one scenario share and the next scenario
 * starts afresh.
 */
#include "app/selftest.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "agent/agent.h"
#include "agent/rules.h"
#include "app/app.h"
#include "base/db.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "base/version.h"
#include "model/gemini.h"
#include "shop/catalog.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

// One customer message. An empty string means that part is absent, and one step may carry text and
// a picture together, which then reach the agent in the same turn.
struct Step {
  const char* text;
  const char* image;  // in the fixtures' "musteri" folder; "" for none
  const char* voice;
};

// The steps run in order on one history, so a closing "Evet" answers what the agent said before
// it. The name is also what KVT_ONLY is matched against, and mode is written to the agent's
// settings before the first step.
struct Scenario {
  const char* name;
  const char* mode;
  std::vector<Step> steps;
};

// The list is built on the first call and lives until the process ends, so callers may keep the
// reference and the pointers to the texts in it.
const std::vector<Scenario>& selftestScenarios() {
  static const std::vector<Scenario> s = {
      {"Devir modu: karşılama → fiyat → desenler → devir",
       "devir",
       {{"Merhaba, nevresim takımı fiyatları nedir?", "", ""}, {"Evet modelleri görebilir miyim", "", ""}}},
      {"Görsel: bizim gönderdiğimiz desen geri geldi (özet eşleşmesi)",
       "devir",
       {{"Bundan var mı?", "geri-gonderilen-papatya.jpg", ""}}},
      {"Görsel: ekran görüntüsü (çerçeveli)",
       "devir",
       {{"Şu modelin çift kişiliği kaç para", "ekran-goruntusu-papatya.jpg", ""}}},
      {"Görsel: farklı ışıkta çekilmiş fotoğraf (model bulmalı)",
       "devir",
       {{"Bu desenden istiyorum", "fotograf-ekose.jpg", ""}}},
      {"Görsel: katalogda olmayan desen (uydurmamalı)", "devir", {{"Bu var mı sizde?", "katalogda-yok.jpg", ""}}},
      {"Görsel (genel ürün): ayakkabı fotoğrafı",
       "devir",
       {{"Bunun 40 numarası var mı?", "fotograf-ayakkabi.jpg", ""}}},
      {"Görsel (genel ürün): katalogda olmayan renk kupa",
       "devir",
       {{"Bu kupadan 2 tane istiyorum", "kupa-yesil-katalogda-yok.jpg", ""}}},
      {"Sipariş modu (genel ürün): ayakkabı, beden seçeneği",
       "siparis",
       {{"Siyah beyaz şeritli spor ayakkabıdan 42 numara istiyorum", "", ""},
        {"Mehmet Kaya, 0532 111 22 33, Bağdat Caddesi No:45 Daire:7 Kadıköy İstanbul, havale ile", "", ""},
        {"Evet", "", ""}}},
      {"Sesli mesaj", "devir", {{"", "", "sesli-mesaj.ogg"}}},
      {"Tükenmiş ürün", "devir", {{"Pembe papatya nevresimden alabilir miyim?", "", ""}}},
      {"Pazarlık kuralı → devir", "devir", {{"Çift kişilik nevresime 1000 olur mu, indirim yapın", "", ""}}},
      {"Sipariş modu: uçtan uca sipariş",
       "siparis",
       {{"Merhaba lacivert papatya nevresim takımı almak istiyorum", "", ""},
        {"Çift kişilik, 1 tane", "", ""},
        {"Adım Ayşe Demir, telefonum 0555 444 33 22, adresim Sümer Mahallesi Zeytinburnu Caddesi No:12 Daire:3 "
         "Zeytinburnu İstanbul; kapıda kartla ödeyeceğim.",
         "", ""},
        {"Evet onaylıyorum", "", ""}}},
  };
  return s;
}

// The line break is joined on first, so that the whole line goes out in a single write.
void errLine(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Flushed after each line because a redirected stdout is buffered in blocks, and the progress of a
// long run would otherwise show up only in bursts.
void outLine(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Works on its own copy of the text. Each line break character becomes a blank, so "\r\n" leaves
// two, and the cut comes last.
std::string oneLineCut(std::string s, size_t n) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return cutRunesTo(s, n);
}

// The file's bytes; empty when it cannot be read.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  // Stream buffer iterators take the raw bytes; the formatted >> operator would skip white space
  // and damage a picture or a voice file.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error halfway gives an empty result rather than the part read so far.
  return in.bad() ? std::string() : data;
}

// ISO 8601 in UTC with milliseconds: 1500 gives "1970-01-01T00:00:01.500Z".
std::string utcStamp(int64_t ms) {
  std::tm tm = utcTm(ms);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

// Goes through text because the two JSON types store objects differently. Invalid UTF-8 is
// replaced on the way, as dump would otherwise throw on it.
ordered_json ordered(const json& v) { return ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

// One recorded action of the agent; keys in alphabetical order as in every map-built object.
ordered_json entry(const std::string& type, const std::string& text) {
  ordered_json e;
  e["text"] = text;
  e["type"] = type;
  return e;
}

}  // namespace

// Answers 2 for a missing key or a bad KVT_ONLY pattern, 1 when the setup or the writing of the
// report fails, and 0 otherwise. A turn that fails does not change the exit code; its message is
// found in the report and on the console.
int runSelftestMain(const std::string& dataFlag, bool dataGiven, const std::string& reportFlag,
                    const std::string& fixturesFlag) {
  std::string key = getEnv("GEMINI_API_KEY").value_or("");
  if (key.empty()) {
    errLine("GEMINI_API_KEY gerekli");
    return 2;
  }
  // Stays null when KVT_ONLY is unset or empty, and every scenario then runs.
  std::unique_ptr<RE2> only;
  if (auto pattern = getEnv("KVT_ONLY"); pattern && !pattern->empty()) {
    // The pattern ignores case and may match anywhere in a name, so "kupa" picks the one scenario
    // about the cup. Quiet stops RE2 from logging a bad pattern itself, as the message below
    // reports it.
    only = std::make_unique<RE2>("(?i)" + *pattern, RE2::Quiet);
    if (!only->ok()) {
      errLine("KVT_ONLY geçersiz: " + only->error());
      return 2;
    }
  }

  fs::path dataDir;
  if (dataGiven) {
    dataDir = dataFlag;
  } else {
    auto tmp = makeTempDir("kvt-selftest-");
    if (!tmp.ok()) {
      errLine(tmp.err.message());
      return 1;
    }
    // The folder is not removed at the end, since the report lands in it unless a path was given.
    dataDir = tmp.value;
  }

  // The same store goes to newApp and to selftestProfiles, so the key that the latter puts there
  // is within the app's reach.
  auto secrets = std::make_shared<memSecrets>();
  auto made = newApp(dataDir, secrets, std::make_shared<noDialogs>(), std::make_shared<geminiModel>(),
                     [](std::string_view, const json&) {}, &RealClock::instance());
  if (!made.ok()) {
    errLine(made.err.message());
    return 1;
  }
  std::shared_ptr<App> app = made.value;
  // The test profile would replace the owner's AI connections and their chain.
  if (!getSettings().AI.Profiles.empty()) {
    errLine("selftest: bu veri klasöründe yapay zekâ bağlantıları var; boş bir veri klasörüyle çalıştırın (" +
            dataDir.string() + ")");
    return 1;
  }
  fs::path reportPath = reportFlag.empty() ? dataDir / "selftest.json" : fs::path(reportFlag);

  fs::path fixtures = fixturesDir(fixturesFlag);
  seedDemo(fixtures);
  json profiles = selftestProfiles(*secrets, key);

  ordered_json report;
  report["date"] = utcStamp(nowMs());
  report["motor"] = std::string("kvt-backend C++ (v2) ") + kVersion;
  ordered_json results = ordered_json::array();

  for (const json& pj : profiles) {
    Profile profile;
    try {
      profile = pj.get<Profile>();
    } catch (...) {
      // A profile that does not convert is passed over and leaves no result in the report.
      continue;
    }
    const std::string label = profile.Name + " (" + profile.Model + ")";
    for (const Scenario& sc : selftestScenarios()) {
      if (only && !RE2::PartialMatch(sc.name, *only)) continue;
      // Written again for each scenario because the mode differs between them. The settings must
      // be read after this call, or the turn would run in the mode of the scenario before. A
      // failure is only logged, and the scenario goes on with the settings as they stand.
      auto set = setSettings(json{{"agent", {{"mode", sc.mode}, {"handover_after_patterns", true}}}});
      if (!set.ok()) logf("error", "selftest ayarı: %v", set.err);
      Settings settings = agentSettings();
      std::vector<Msg> history;
      ordered_json steps = ordered_json::array();

      for (const Step& st : sc.steps) {
        const std::string text = st.text, image = st.image, voice = st.voice;
        std::vector<TurnItem> items;
        if (!text.empty()) items.push_back(TurnItem{"text", text, "", 0});
        std::string match;
        if (!image.empty()) {
          std::string bytes = readAll(fixtures / "musteri" / image);
          // This match is only for the report; the agent gets the picture itself and not this
          // result. It has to come before the bytes are moved into the item below.
          auto hit = matchCatalog(bytes, 12, 35);
          match = hit ? format("%s (fark %d)", hit->Name, hit->Distance) : "yok";
          items.push_back(TurnItem{"image", "", std::move(bytes), 0});
        }
        if (!voice.empty()) items.push_back(TurnItem{"audio", "", readAll(fixtures / "musteri" / voice), 0});

        ordered_json done = ordered_json::array();
        // The callbacks record each action and report success, so the agent carries on as if it
        // had been done. They hold done by reference and must not be called once this step is
        // over.
        TurnCtx ctx;
        ctx.Sandbox = true;
        ctx.Purpose = "selftest";
        ctx.Send = [&](const std::string& t) -> Error {
          done.push_back(entry("text", t));
          return {};
        };
        ctx.SendImage = [&](const std::string& file, const std::string& caption) -> Error {
          // A picture is recorded by its caption, or by its file name when it has none.
          done.push_back(entry("image", caption.empty() ? file : caption));
          return {};
        };
        ctx.Handover = [&](const std::string& reason) -> Error {
          done.push_back(entry("handover", reason));
          return {};
        };
        ctx.SaveOrder = [&](const json& args) -> Result<int64_t> {
          ordered_json e;
          e["order"] = ordered(args);
          e["type"] = "order";
          done.push_back(std::move(e));
          // A fixed order number, as no order is stored here.
          return int64_t(1);
        };

        // The steady clock is not moved by changes to the system time. The measured span covers
        // both preparing the turn and running it.
        auto started = std::chrono::steady_clock::now();
        Msg user;
        Error failure;
        auto prepared = app->agent->prepareTurn(items, "selftest", profile);
        if (prepared.ok()) {
          user = prepared.value.User;
          // The history does not yet hold the current message, which is passed on its own and
          // appended only after the turn.
          auto turn = app->agent->runTurn(history, profile, user, ctx, settings);
          if (turn.err) failure = turn.err;
        } else {
          failure = prepared.err;
        }
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count();

        std::string assistant;
        for (const auto& e : done) {
          std::string type = e["type"];
          // Texts go into the history as they are and other actions in brackets, such as
          // "[handover: reason]". Orders need their own branch because their entry has no "text"
          // key, and reading a missing key of a const object is undefined.
          std::string line = type == "text"    ? e["text"].get<std::string>()
                             : type == "order" ? "[order: ]"
                                               : "[" + type + ": " + e["text"].get<std::string>() + "]";
          assistant += (assistant.empty() ? "" : "\n") + line;
        }
        Msg hu;
        hu.Role = "user";
        hu.Text = user.Text;
        Msg ha;
        ha.Role = "assistant";
        // Keeps a non-empty assistant message after each customer message, even when the turn
        // failed or did nothing.
        ha.Text = assistant.empty() ? "…" : assistant;
        history.push_back(std::move(hu));
        history.push_back(std::move(ha));

        ordered_json logStep;
        logStep["musteri"] = text.empty() && !voice.empty() ? std::string("[sesli mesaj]") : text;
        if (!image.empty()) {
          logStep["gorsel"] = image;
          logStep["ozet_eslesmesi"] = match;
        }
        logStep["modele_giden"] = user.Text;
        // Rounded down to tenths, while the console line below rounds to the nearest: 1290 ms is
        // stored as 1.2 and printed as 1.3.
        logStep["sure_sn"] = std::floor(double(ms) / 100.0) / 10.0;
        logStep["temsilci"] = done;
        logStep["hata"] = failure ? ordered_json(failure.message()) : ordered_json(nullptr);
        steps.push_back(std::move(logStep));

        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", double(ms) / 1000.0);
        outLine(format("[%s] %s :: %s → %s sn", profile.Name, sc.name, text.empty() ? voice : text, secs));
        // Shows the text that prepareTurn made for a step with a picture or a voice message.
        if (!image.empty() || !voice.empty()) outLine("     NOT " + oneLineCut(user.Text, 260));
        for (const auto& e : done) {
          std::string type = e["type"];
          std::string what = type == "order" ? e["order"].dump(-1, ' ', false, json::error_handler_t::replace)
                                             : oneLineCut(e["text"].get<std::string>(), 220);
          outLine("     " + type + " " + what);
        }
        if (failure) outLine("     HATA " + failure.message());
      }

      ordered_json result;
      result["profil"] = label;
      result["senaryo"] = sc.name;
      result["adimlar"] = std::move(steps);
      results.push_back(std::move(result));
    }
  }

  // The purpose is the same word that was given to prepareTurn and to the turn context above,
  // which is how the rows of this test are told from others.
  json usage = rowsToJson(
      qAll("SELECT profile_id, COUNT(*) calls, SUM(input_tokens) inp, SUM(output_tokens) outp, SUM(cost_usd) usd, "
           "AVG(ms) avg_ms FROM usage WHERE purpose='selftest' GROUP BY profile_id"));
  report["results"] = std::move(results);
  report["usage"] = ordered(usage);
  // Invalid UTF-8 in an answer is replaced, so that one bad byte cannot cost the whole report.
  std::string text = report.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  // Through a temporary file beside it: a failed write leaves an older report as it was.
  if (auto err = writeFileViaTemp(reportPath, text)) {
    errLine(err.message());
    return 1;
  }
  auto usageText = encodeJson(usage);
  outLine("RAPOR " + reportPath.string() + " " + (usageText.ok() ? usageText.value : std::string("[]")));
  return 0;
}

}  // namespace kvt
