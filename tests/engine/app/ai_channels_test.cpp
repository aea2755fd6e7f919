/*
 * Calls the app by channel name and checks what the AI profile channels and the test chat return
 * and leave behind. A profile lives in the settings document, its key in the secret store under
 * "profile:" and its id, and a test chat's history in the app's sandboxes under the session and
 * profile id. The model is the real Gemini adapter pointed at a scripted fake, so answers have to
 * be queued before the call that uses them.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agent_fixture.h"
#include "app/app.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/text.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "test_env.h"

namespace kvt {
namespace {

// The app is declared last and so destroyed first, while the folder, the fake server and the clock
// it works with still exist. The base URL is set before the app is made.
struct AIEnv {
  testing::TempDataDir dir;
  fakes::FakeGemini fake;
  FakeClock clock;
  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  std::shared_ptr<App> app;
  AIEnv() {
    setenv("KVT_GEMINI_BASE_URL", fake.baseURL().c_str(), 1);
    app = newApp(dir.path, secrets, std::make_shared<noDialogs>(), std::make_shared<geminiModel>(),
                 [](std::string_view, const json&) {}, &clock)
              .value;
  }
  ~AIEnv() { unsetenv("KVT_GEMINI_BASE_URL"); }
  Result<json> call(const std::string& ch, std::vector<json> args = {}) { return app->Handle(ch, args); }
  // A profile whose model takes tools, with its key; its id.
  std::string toolsProfile() {
    // The key is a separate second argument and not a field of the profile.
    return call("ai:saveProfile", {json{{"type", "gemini"}, {"name", "Ana"}, {"model", "m"},
                                        {"caps", {{"text", true}, {"tools", true}}}},
                                   json("KEY")})
        .value;
  }
};

TEST(AIChannels, SaveEditDeleteProfiles) {
  AIEnv env;
  // The apiKey field inside the profile is a decoy: it must be dropped, and only the second
  // argument stored as the key.
  auto saved = env.call("ai:saveProfile", {json{{"type", "gemini"}, {"name", "Ana"}, {"model", "gemini-2.5-flash"},
                                               {"apiKey", "sızmasın"}},
                                         json("KEY")});
  ASSERT_TRUE(saved.ok()) << saved.err.message();
  std::string id = saved.value;
  // The form of a random UUID: a 4 opens the third group and one of 8, 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(env.secrets->Get("profile:" + id).value, "KEY");
  json doc = env.call("settings:get").value;
  // The first profile saved joins the chain and becomes the active one without being asked to.
  EXPECT_EQ(doc["ai"]["chain"], json::array({id}));
  EXPECT_EQ(doc["ai"]["active_profile"], id);
  EXPECT_EQ(doc["ai"]["profiles"][0]["hasKey"], true);
  EXPECT_FALSE(doc["ai"]["profiles"][0].contains("apiKey")) << "secrets never reach the settings document";

  std::string b = env.call("ai:saveProfile", {json{{"type", "gemini"}, {"name", "B"}}}).value;
  std::string c = env.call("ai:saveProfile", {json{{"type", "gemini"}, {"name", "C"}}}).value;
  // Editing the first moves it to the end of the list; the chain stays; an empty key keeps the old one.
  ASSERT_TRUE(env.call("ai:saveProfile", {json{{"id", id}, {"type", "gemini"}, {"name", "Ana 2"}}, json("")}).ok());
  doc = env.call("settings:get").value;
  EXPECT_EQ(doc["ai"]["profiles"][2]["name"], "Ana 2");
  EXPECT_EQ(doc["ai"]["chain"], json::array({id, b, c}));
  EXPECT_EQ(env.secrets->Get("profile:" + id).value, "KEY");

  // Deleting the active profile makes b active, which is now first in both the chain and the list,
  // and removes the stored key as well.
  ASSERT_TRUE(env.call("ai:deleteProfile", {json(id)}).ok());
  doc = env.call("settings:get").value;
  EXPECT_EQ(doc["ai"]["active_profile"], b);
  EXPECT_FALSE(env.secrets->Has("profile:" + id));
  env.call("ai:deleteProfile", {json(b)});
  env.call("ai:deleteProfile", {json(c)});
  // With the last profile gone the active id is an empty string, not a missing field, and the
  // connection test reports that it found no connection.
  EXPECT_EQ(env.call("settings:get").value["ai"]["active_profile"], "");
  EXPECT_EQ(env.call("ai:test").err.message(), "Bağlantı bulunamadı");
}

TEST(AIChannels, TestAndListModelsReachTheModel) {
  AIEnv env;
  std::string id =
      env.call("ai:saveProfile", {json{{"type", "gemini"}, {"name", "Ana"}, {"model", "gemini-2.5-flash"}}, json("KEY")})
          .value;
  env.fake.pushChat(fakes::textReply("Merhaba, buradayım.", fakes::usageMeta(7, 3)));
  // No profile is named here, so the active one is tested, with its stored key sent in the request
  // header.
  auto t = env.call("ai:test");
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value["ok"], true);
  EXPECT_TRUE(t.value.contains("ms"));
  EXPECT_EQ(t.value["sample"], "Merhaba, buradayım.");
  ASSERT_EQ(env.fake.chatRequests().size(), 1u);
  EXPECT_EQ(env.fake.chatRequests()[0].header("x-goog-api-key"), "KEY");

  env.fake.setModelsPage("", fakes::modelsPage({{"models/gemini-2.5-flash", {"generateContent"}}}));
  auto models = env.call("ai:listModels", {json{{"id", id}, {"type", "gemini"}}});
  ASSERT_TRUE(models.ok()) << models.err.message();
  // The "models/" prefix of the service's names is stripped, giving the form a profile stores.
  EXPECT_EQ(models.value, json::array({"gemini-2.5-flash"}));
}

TEST(TestChat, SendCollectsEventsAndKeepsSeparateHistories) {
  AIEnv env;
  std::string id = env.toolsProfile();
  // An empty profile id is refused although an active profile exists; unlike ai:test, the test
  // chat does not fall back to it.
  EXPECT_EQ(env.call("test:send", {json("s1"), json(""), json("selam")}).err.message(), "Bağlantı bulunamadı");
  mustRun("INSERT INTO products(id, name) VALUES(3, 'Şal')");
  mustRun("INSERT INTO product_images(product_id, file) VALUES(3, 'sal.jpg')");
  // The turn takes two model calls: text with a tool call, then closing text. The events must keep
  // that order, with the handover at the end, and the input tokens of both calls add up: 100 + 120
  // = 220.
  env.fake.pushChat(fakes::contentReply({{{"text", "Merhaba!"}},
                                         fakes::functionCallPart("send_product_images", {{"product_ids", {3}}}, "c1")},
                                        fakes::usageMeta(100, 10)));
  env.fake.pushChat(fakes::textReply("Başka?", fakes::usageMeta(120, 5)));
  auto r = env.call("test:send", {json("s1"), json(id), json("şal var mı")});
  ASSERT_TRUE(r.ok()) << r.err.message();
  json want = json::parse(
      R"J([{"type":"text","text":"Merhaba!"},{"type":"image","file":"sal.jpg","text":"Şal"},{"type":"text","text":"Başka?"},{"type":"handover","text":"Ürün görselleri gönderildi (devir modu)"}])J");
  EXPECT_EQ(r.value["events"], want);
  EXPECT_EQ(r.value["tools"], json::array({"send_product_images"}));
  EXPECT_EQ(r.value["usage"]["input"], 220);
  // A test chat writes no message or conversation rows, but its model use is still recorded, under
  // its own purpose.
  EXPECT_TRUE(qAll("SELECT * FROM messages").empty());
  EXPECT_TRUE(qAll("SELECT * FROM conversations").empty());
  auto usage = qAll("SELECT DISTINCT purpose FROM usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Str("purpose"), "deneme");
  {
    // The sandboxes are shared with the app, so they are read under its mutex. The block ends
    // before test:reset, whose handler changes the same map.
    std::lock_guard lk(env.app->sbMu);
    const auto& h = env.app->sandboxes.at("s1:" + id);
    ASSERT_EQ(h.size(), 2u);
    // The whole turn becomes one assistant message, with pictures and the handover kept as
    // bracketed lines so that the next call knows of them.
    EXPECT_EQ(h[1].Text, "Merhaba!\n[görsel gönderildi: Şal]\nBaşka?\n[insana devredildi]");
    // "s10" begins with "s1", so a reset that compared the session without its colon would wipe
    // this history too.
    env.app->sandboxes["s10:" + id] = {};
  }
  env.call("test:reset", {json("s1")});
  std::lock_guard lk(env.app->sbMu);
  EXPECT_EQ(env.app->sandboxes.count("s1:" + id), 0u);
  EXPECT_EQ(env.app->sandboxes.count("s10:" + id), 1u);
}

// A model answer of many orders and pictures: the test chat keeps a live turn's bounds; and a huge
// text over a huge history stays within the request budget.
TEST(TestChat, KeepsTheTurnBounds) {
  AIEnv env;
  std::string id = env.toolsProfile();
  // Order mode makes save_order count, and turning off the handover after pictures keeps the first
  // send from ending the turn.
  ASSERT_TRUE(setSettings(json{{"agent", {{"mode", "siparis"}, {"handover_after_patterns", false}}}}).ok());
  for (int p = 1; p <= 4; ++p) {
    mustRun("INSERT INTO products(id, name) VALUES(?, ?)", {p, "Ürün " + std::to_string(p)});
    for (int k = 0; k < 3; ++k)
      mustRun("INSERT INTO product_images(product_id, file) VALUES(?, ?)", {p, format("p%d-%d.jpg", p, k)});
  }
  std::vector<json> calls;
  // Each order has its own phone number, so the 25 calls are not mere repeats of one another, and
  // still just one may be taken.
  for (int i = 0; i < 25; ++i)
    calls.push_back(fakes::functionCallPart("save_order", {{"items", json::array()}, {"customer_name", "A"},
                                                           {"phone", std::to_string(i)}, {"address", "x"}, {"payment", "y"}}));
  for (int i = 0; i < 2; ++i) calls.push_back(fakes::functionCallPart("send_product_images", {{"product_ids", {1, 2, 3, 4}}}));
  env.fake.pushChat(fakes::contentReply(calls));
  env.fake.pushChat(fakes::textReply("Tamam"));
  auto r = env.call("test:send", {json("s1"), json(id), json("sipariş")});
  ASSERT_TRUE(r.ok()) << r.err.message();
  std::map<std::string, int> kinds;
  for (const auto& e : r.value["events"]) ++kinds[e["type"].get<std::string>()];
  EXPECT_EQ(kinds["order"], 1);
  // Four products with three pictures each make 12, and they are asked for twice; the turn stops
  // at 10.
  EXPECT_EQ(kinds["image"], 10);

  {
    std::lock_guard lk(env.app->sbMu);
    // Writes the history straight into a second session: 40 messages of 64 KiB, 2.5 MiB in all,
    // with user and assistant taking turns.
    auto& h = env.app->sandboxes["s2:" + id];
    for (int i = 0; i < 40; ++i) {
      Msg m;
      m.Role = i % 2 ? "assistant" : "user";
      m.Text = std::string(64 << 10, 'h');
      h.push_back(m);
    }
  }
  env.fake.pushChat(fakes::textReply("Tamam"));
  ASSERT_TRUE(env.call("test:send", {json("s2"), json(id), json(std::string(4 << 20, 'a') + "?")}).ok());
  auto req = env.fake.chatRequests().back();
  // The system prompt, tool declarations and generation settings are left out of the measured
  // size; the framing allowance covers the JSON around the messages.
  EXPECT_LE(testing::variablePart(req), kRequestBudget + testing::kFraming);
  // The 4 MiB text is far too long to be sent whole, and its end, where the question mark stands,
  // has to survive the cut.
  EXPECT_TRUE(endsWith(fakes::lastContentText(req), "a?"));
}

}  // namespace
}  // namespace kvt
