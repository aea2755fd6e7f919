/*
 * Checks the settings document from storage to typed view. Patches go in through setSettings, are
 * merged with what is stored or defaulted, and are read back as JSON with getSettingsMap or as a
 * struct with getSettings. Older layouts are converted by the migrate functions, tested both
 * directly and through a row written straight into the table. Tests that touch storage open their
 * own EngineDb, so they start from defaults; the migration and number tables mostly work on plain
 * JSON.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/db.h"
#include "base/settings.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::EngineDb;

json J(const char* s) { return json::parse(s); }

TEST(Settings, FreshDefaultsAndNothingWrittenByReading) {
  EngineDb env;
  json doc = getSettingsMap();
  // Comes after the read on purpose: filling in defaults must not create rows.
  EXPECT_EQ(qAll("SELECT * FROM settings").size(), 0u);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(settingsKeys().back(), "appointments");
  EXPECT_EQ(doc["locale"], "auto");
  EXPECT_EQ(doc["agent"]["batch_window"], 6);
  EXPECT_EQ(doc["business"]["payments"], "Kapıda ödeme, havale/EFT");
  EXPECT_EQ(doc["ai"]["chain"], json::array());
  ASSERT_EQ(doc["reminders"]["steps"].size(), 2u);
  EXPECT_EQ(doc["reminders"]["steps"][0]["after"], 3);
  EXPECT_EQ(doc["reminders"]["steps"][1]["unit"], "gun");
  ASSERT_EQ(doc["appointments"]["reminders"].size(), 1u);
  EXPECT_EQ(doc["appointments"]["reminders"][0]["before"], 1);
  EXPECT_EQ(doc["appointments"]["reminders"][0]["unit"], "gun");
  EXPECT_EQ(doc["appointments"]["hours"]["sun"]["closed"], true);

  Settings s = getSettings();
  EXPECT_TRUE(s.System.OpenAtLogin);
  EXPECT_TRUE(s.System.PreventSleep);
  EXPECT_FALSE(s.System.StartMinimized);
  EXPECT_EQ(s.Agent.FirstDelayMax.v, 45);
  EXPECT_EQ(s.Business.Tone, "samimi");
  EXPECT_EQ(s.Reminders.Steps.size(), 2u);
}

// The rows show the merge rules. A patch changes only the fields it names, so batch_window 10
// leaves first_delay_min at 20. Null or a non-object for a whole key gives its defaults, null for
// a known text gives "", and null for an unknown inner field is kept. An empty list replaces the
// default one, and an unknown top-level key is dropped without an error.
TEST(Settings, WritesMergeTable) {
  struct Case {
    const char* patch;
    const char* path;  // JSON pointer read after the write
    const char* want;
  } cases[] = {
      {R"({"agent":{"batch_window":10}})", "/agent/batch_window", "10"},
      {R"({"agent":{"batch_window":10}})", "/agent/first_delay_min", "20"},
      {R"({"agent":null})", "/agent/batch_window", "6"},
      {R"({"agent":5})", "/agent/mode", "\"devir\""},
      {R"({"business":{"name":null}})", "/business/name", "\"\""},
      {R"({"business":{"extra":null}})", "/business/extra", "null"},
      {R"({"reminders":{"steps":[]}})", "/reminders/steps", "[]"},
      {R"({"nosuch":{"a":1}})", "/locale", "\"auto\""},
      {R"({"locale":"tr","system":{"start_minimized":true}})", "/system", R"({"open_at_login":true,"prevent_sleep":true,"start_minimized":true})"},
  };
  for (const auto& c : cases) {
    // A new database for each case, so that one patch cannot affect the next.
    EngineDb env;
    auto res = setSettings(J(c.patch));
    ASSERT_TRUE(res.ok()) << c.patch;
    json::json_pointer ptr(c.path);
    // The returned document and a later read must agree, so callers can use the result without
    // reading again.
    EXPECT_EQ(res.value.at(ptr), J(c.want)) << c.patch << " " << c.path;
    EXPECT_EQ(getSettingsMap().at(ptr), J(c.want)) << c.patch << " (read back)";
    EXPECT_EQ(res.value.contains("nosuch"), false);
  }
}

TEST(Settings, StoredRowHoldsTheWholeKey) {
  EngineDb env;
  ASSERT_TRUE(setSettings(J(R"({"agent":{"batch_window":10}})")).ok());
  auto rows = qAll("SELECT key, value FROM settings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("key"), "agent");
  json stored = json::parse(rows[0].Str("value"));
  EXPECT_EQ(stored["batch_window"], 10);
  // The patch never named this field; its default is stored along with the change.
  EXPECT_EQ(stored["max_replies_per_hour"], 20);
  // A list written empty stays empty: the default steps are not rebuilt.
  ASSERT_TRUE(setSettings(J(R"({"reminders":{"steps":[]}})")).ok());
  EXPECT_EQ(getSettingsMap()["reminders"]["steps"], json::array());
  // A value that is not JSON reads as its defaults.
  mustRun("UPDATE settings SET value='{bozuk' WHERE key='agent'");
  EXPECT_EQ(getSettingsMap()["agent"]["batch_window"], 6);
}

// Migration reduces the chain to known profiles without repeats. In the first case the "ollama"
// entry is removed, leaving a and b; the chain b, x, b, a loses the unknown x and the second b and
// becomes b, a. The active profile then follows the head of the chain, b, although a was given.
// Without a chain, a known active profile becomes the chain, and an unknown one leaves both empty.
// Profiles that are not a list count as none.
TEST(Settings, ProfileMigration) {
  struct Case {
    const char* ai;
    const char* wantChain;
    const char* wantActive;
    size_t profiles;
  } cases[] = {
      {R"({"profiles":[{"id":"a","type":"gemini","baseUrl":"x","think":1},{"id":"b","type":"gemini"},{"id":"c","type":"ollama"}],
          "chain":["b","x","b","a"],"active_profile":"a"})", R"(["b","a"])", "b", 2},
      {R"({"profiles":[{"id":"a","type":"gemini"}],"active_profile":"a"})", R"(["a"])", "a", 1},
      {R"({"profiles":[{"id":"a","type":"gemini"}],"active_profile":"zz"})", "[]", "", 1},
      {R"({"profiles":"nope","chain":["a"]})", "[]", "", 0},
  };
  for (const auto& c : cases) {
    json ai = J(c.ai);
    migrateProfiles(ai);
    EXPECT_EQ(ai["chain"], J(c.wantChain)) << c.ai;
    EXPECT_EQ(ai["active_profile"], c.wantActive) << c.ai;
    EXPECT_EQ(ai["profiles"].size(), c.profiles) << c.ai;
    for (auto& p : ai["profiles"]) {
      EXPECT_FALSE(p.contains("baseUrl"));
      EXPECT_FALSE(p.contains("think"));
    }
  }
}

TEST(Settings, ReminderMigrations) {
  json old = J(R"({"enabled":true,"first_after_hours":"5","text1":"Merhaba {ad}, gönderdiğimiz modellerden beğendiğiniz oldu mu? Yardımcı olabileceğim bir şey varsa buradayım 😊","text2":"  Kendi metnim  ","second_hour":10})");
  migrateReminders(old);
  ASSERT_EQ(old["steps"].size(), 2u);
  // The hours were stored as the text "5" and must come out as a number.
  EXPECT_EQ(old["steps"][0]["after"], 5);
  EXPECT_EQ(old["steps"][0]["text"],
            "Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊");
  // This text keeps even its outer spaces, whereas text1 above came back with a different wording.
  EXPECT_EQ(old["steps"][1]["text"], "  Kendi metnim  ");
  for (const char* k : {"first_after_hours", "second_next_day", "second_hour", "text1", "text2"})
    EXPECT_FALSE(old.contains(k)) << k;

  // Turning off the next-day message leaves one step, and 0 hours falls back to 3.
  json one = J(R"({"second_next_day":false,"first_after_hours":0})");
  migrateReminders(one);
  ASSERT_EQ(one["steps"].size(), 1u);
  EXPECT_EQ(one["steps"][0]["after"], 3);

  // Hours that make whole days become days: 48 gives 2 "gun" and the text "72" gives 3. Others
  // stay in hours, such as 36 and 2.5 "saat". Zero falls back to one day.
  struct Case {
    const char* appt;
    double before;
    const char* unit;
  } cases[] = {
      {R"({"reminder_hours":48})", 2, "gun"},
      {R"({"reminder_hours":36})", 36, "saat"},
      {R"({"reminder_hours":0})", 1, "gun"},
      {R"({"reminder_hours":"72"})", 3, "gun"},
      {R"({"reminder_hours":2.5})", 2.5, "saat"},
  };
  for (const auto& c : cases) {
    json a = J(c.appt);
    migrateApptReminders(a);
    ASSERT_EQ(a["reminders"].size(), 1u) << c.appt;
    EXPECT_EQ(a["reminders"][0]["before"].get<double>(), c.before) << c.appt;
    EXPECT_EQ(a["reminders"][0]["unit"], c.unit) << c.appt;
    EXPECT_FALSE(a.contains("reminder_hours"));
  }
  // A reminders list that already exists wins over the old field, which is still removed.
  json kept = J(R"({"reminders":[{"before":2,"unit":"saat","text":"x"}],"reminder_text":"y"})");
  migrateApptReminders(kept);
  EXPECT_EQ(kept["reminders"][0]["text"], "x");
  EXPECT_FALSE(kept.contains("reminder_text"));

  EngineDb env;
  // Written with SQL to get the old layout into the table. The read below must convert it: 48
  // hours show up in days.
  mustRun("INSERT INTO settings(key,value) VALUES('appointments', '{\"reminder_hours\":48}')");
  EXPECT_EQ(getSettingsMap()["appointments"]["reminders"][0]["unit"], "gun");
}

TEST(Settings, NumAndTypedViewAreTolerant) {
  // Numbers may arrive as text, with a comma as the decimal sign. Booleans count as 1 and 0.
  // Anything unreadable gives 0, including a number with a leading space.
  struct Case {
    const char* raw;
    double want;
  } cases[] = {{"20", 20}, {"\"20\"", 20}, {"\"2,5\"", 2.5}, {"\"1,5\"", 1.5}, {"true", 1}, {"false", 0},
               {"null", 0},  {"\"abc\"", 0}, {"\" 12\"", 0},  {"[1]", 0},     {"-3.25", -3.25}};
  // Exact comparison of doubles works here because values such as 2.5 and -3.25 have exact binary
  // forms.
  for (const auto& c : cases) EXPECT_EQ(parseNum(J(c.raw)).v, c.want) << c.raw;

  Settings s = toSettings(J(R"({"agent":{"enabled":"yes","batch_window":"7,5","mode":3},
                               "system":{"open_at_login":"true","prevent_sleep":true}})"));
  EXPECT_FALSE(s.Agent.Enabled);        // wrong type keeps the zero value
  EXPECT_EQ(s.Agent.BatchWindow.v, 7.5);
  EXPECT_EQ(s.Agent.Mode, "");
  EXPECT_FALSE(s.System.OpenAtLogin);
  EXPECT_TRUE(s.System.PreventSleep);
}

// Even threads write the shop name and odd ones the batch window, so different keys are updated at
// the same time. If a write put back an old copy of the whole document, another thread's last
// value could be lost.
TEST(Settings, ConcurrentWritersOfDifferentKeysLoseNothing) {
  EngineDb env;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([i] {
      for (int k = 0; k < 10; ++k) {
        json patch = i % 2 ? json{{"agent", {{"batch_window", i * 100 + k}}}}
                           : json{{"business", {{"name", "dukkan-" + std::to_string(i) + "-" + std::to_string(k)}}}};
        // Only thread 0 writes this key, and in the same patch as the name, so its final value
        // must be "o9".
        if (i == 0) patch["notify"] = {{"owner_jid", "o" + std::to_string(k)}};
        setSettings(patch);
      }
    });
  }
  for (auto& t : ts) t.join();
  json doc = getSettingsMap();
  EXPECT_EQ(doc["notify"]["owner_jid"], "o9");
  // Any odd thread may finish last, but its own last round is k = 9. Thread 7, for example, leaves
  // 709, and 709 % 100 is 9.
  EXPECT_EQ(doc["agent"]["batch_window"].get<int>() % 100, 9);
  EXPECT_EQ(doc["business"]["name"].get<std::string>().substr(doc["business"]["name"].get<std::string>().size() - 2), "-9");
}

TEST(SettingsTextBounds, OverlongTextsAreRefusedWholeAndNothingIsWritten) {
  EngineDb env;
  // Gives the name a known value, so that a refused patch that still wrote something would be
  // noticed.
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "Dükkan"}}}}).ok());
  // One character over the limit for names; the next text is one over the limit for other texts.
  const std::string name201 = std::string(200, 'a') + "b";
  const std::string text20001 = std::string(20001, 'c');
  const char* kWant = "ayarlardaki bir metin çok uzun: adlar en çok 200, diğer metinler en çok 20.000 karakter olabilir";
  struct Case {
    const char* what;
    json patch;
    std::string want;
  } cases[] = {
      {"shop name", {{"business", {{"name", name201}}}}, kWant},
      {"persona name", {{"business", {{"persona_name", name201}}}}, kWant},
      {"greeting", {{"business", {{"greeting", text20001}}}}, kWant},
      {"payments", {{"business", {{"payments", text20001}}}}, kWant},
      {"a reminder text", {{"reminders", {{"steps", json::array({{{"after", 1}, {"unit", "saat"}, {"text", text20001}}})}}}}, kWant},
      {"a profile name", {{"ai", {{"profiles", json::array({{{"id", "p1"}, {"name", name201}}})}}}}, kWant},
      {"together with a fine key", {{"agent", {{"mode", "devir"}}}, {"business", {{"about", text20001}}}}, kWant},
      {"2 MB of small texts", {{"business", {{"extra", json::array()}}}}, "ayarlar çok büyük"},
  };
  cases[7].patch["business"]["extra"] = json::array();
  // 200 texts of 10,000 characters make 2,000,000 in total. Each is within its own limit, so only
  // the check on the overall size can refuse the patch.
  for (int i = 0; i < 200; ++i) cases[7].patch["business"]["extra"].push_back(std::string(10000, 'x'));
  for (const auto& c : cases) {
    auto res = setSettings(c.patch);
    EXPECT_EQ(res.err.message(), c.want) << c.what;
    EXPECT_EQ(getSettings().Business.Name, "Dükkan") << c.what;
    EXPECT_EQ(getSettings().Business.About, "") << c.what;
    EXPECT_EQ(getSettings().Agent.Mode, "devir") << c.what;
  }
  // At the bounds (counted in characters, not bytes) the texts are kept.
  const std::string name200 = std::string(199, 'a') + "ğ";
  auto res = setSettings(json{{"business", {{"name", name200}, {"greeting", std::string(20000, 'g')}}}});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(getSettings().Business.Name, name200);
}

}  // namespace
}  // namespace kvt
