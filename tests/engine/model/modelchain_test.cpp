/*
 * Checks how calls move from one model profile to the next when one fails, how long a failed
 * profile rests, and what is recorded and announced on the way. The environment wires a real chain
 * and adapter to a fake server, an in-memory key store and a clock the tests move by hand.
 * Scripted replies are used up in the order the chain asks for them, so their order decides which
 * profile fails. The last two tests call the pause, usage and price functions directly.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "model/modelchain.h"
#include "test_env.h"

namespace kvt {
namespace {

// Milliseconds for a local date and hour, so the price dates below are compared in the machine's
// own time zone. mktime wants years since 1900 and months from 0, and -1 lets it work out daylight
// saving time.
int64_t localMs(int y, int mo, int d, int h = 12) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

// The chain's callbacks capture `this`, so the object must stay where it was built. `chain` is
// declared last and therefore destroyed first, while the clock, the lists and the server it uses
// still exist.
struct ChainEnv {
  testing::EngineDb db;
  fakes::FakeGemini fake;
  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  // Stands still until a test advances it, so the ends of rest periods can be compared exactly.
  std::atomic<int64_t> now{1'800'000'000'000};
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> notices;
  std::unique_ptr<ModelChain> chain;

  ChainEnv() {
    setenv("KVT_GEMINI_BASE_URL", fake.baseURL().c_str(), 1);
    ModelChain::Deps d;
    d.model = std::make_shared<geminiModel>();
    d.secrets = secrets;
    d.now = [this] { return now.load(); };
    d.emit = [this](std::string_view n, const json& p) { events.emplace_back(std::string(n), p); };
    d.notifyOwner = [this](const std::string& t) { notices.push_back(t); };
    chain = std::make_unique<ModelChain>(std::move(d));
    json profiles = json::array();
    // The profile's letter shows up in its name, model and key, so a test can tell from a request
    // or a notice who was used: "b" gives "Pb", "m-b" and "key-b".
    for (const char* id : {"a", "b", "c"}) {
      profiles.push_back(json{{"id", id}, {"type", "gemini"}, {"name", std::string("P") + id},
                              {"model", std::string("m-") + id}, {"price_in", 0.25}, {"price_out", 1.5}});
      secrets->Set(std::string("profile:") + id, std::string("key-") + id);
    }
    // The order of the chain matters: failover moves to the right in this list.
    setSettings(json{{"ai", {{"profiles", profiles}, {"chain", {"a", "b", "c"}}}}});
  }
  ~ChainEnv() { unsetenv("KVT_GEMINI_BASE_URL"); }
  // An unknown identifier gives an empty profile, not an error.
  Profile profile(const std::string& id) {
    for (const auto& p : getSettings().AI.Profiles)
      if (p.ID == id) return p;
    return {};
  }
  // The default purpose takes part in failover; "deneme", the test chat, does not.
  Result<ChatResp> call(const std::string& id, const std::string& purpose = "cevap") {
    Msg m;
    m.Role = "user";
    m.Text = "selam";
    return chain->callModel("sys", {m}, {}, profile(id), purpose);
  }
  // The models asked so far, oldest first, failed attempts included.
  std::vector<std::string> models() {
    std::vector<std::string> out;
    for (const auto& r : fake.chatRequests()) out.push_back(r.model());
    return out;
  }
};

TEST(ModelChain, FailsOverAfterTheRequestedProfileOnly) {
  ChainEnv env;
  // The first reply goes to b and the second to c, because the call starts at b.
  env.fake.pushChat(fakes::errorReply(429, "Quota exceeded: requests per day", "RESOURCE_EXHAUSTED"));
  env.fake.pushChat(fakes::textReply("yedekten", fakes::usageMeta(10, 2)));
  auto r = env.call("b");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.Text, "yedekten");
  EXPECT_EQ(env.models(), (std::vector<std::string>{"m-b", "m-c"}));  // a comes before b: never tried
  json st = env.chain->aiChainStatus();
  // "per day" in the message makes the rest one hour, counted from the chain's clock.
  EXPECT_EQ(st["resting"]["b"], env.now + 3600000);
  EXPECT_EQ(st["on_backup"], true);
  ASSERT_EQ(env.events.size(), 1u);
  EXPECT_EQ(env.events[0].second, json::parse(R"({"using":"c","backup":true})"));
  ASSERT_EQ(env.notices.size(), 1u);
  EXPECT_NE(env.notices[0].find("\"Pb\" bağlantısı çalışmadı, \"Pc\" ile devam ediliyor."), std::string::npos);
  auto usage = qAll("SELECT profile_id, purpose FROM usage");
  // The failed attempt leaves no usage row; only the profile that answered is recorded.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].Str("profile_id"), "c");

  // b still rests: c goes first; the notice is not repeated.
  env.fake.pushChat(fakes::textReply("yine c"));
  ASSERT_TRUE(env.call("b").ok());
  EXPECT_EQ(env.models().back(), "m-c");
  EXPECT_EQ(env.notices.size(), 1u);

  // The rest over, b answers again: back on the main profile.
  env.now += 3600001;
  // The clock now stands one millisecond past the hour, so b is asked first again.
  env.fake.pushChat(fakes::textReply("ana"));
  ASSERT_TRUE(env.call("b").ok());
  EXPECT_EQ(env.events.back().second, json::parse(R"({"using":"b","backup":false})"));
  EXPECT_EQ(env.chain->aiChainStatus()["resting"], json::object());
}

TEST(ModelChain, DailyQuotaNamedOnlyInTheDetails) {
  ChainEnv env;
  // The message says nothing about a day; only quotaId in the details does. The suggested
  // retryDelay of 37 s does not shorten the rest.
  json quota = json::parse(R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).",
      "status":"RESOURCE_EXHAUSTED","details":[{"@type":"type.googleapis.com/google.rpc.QuotaFailure",
      "violations":[{"quotaMetric":"generativelanguage.googleapis.com/generate_content_free_tier_requests",
      "quotaId":"GenerateRequestsPerDayPerProjectPerModel-FreeTier"}]},
      {"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37s"}]}})");
  env.fake.pushChat(fakes::rawReply(quota, 429));
  env.fake.pushChat(fakes::textReply("yedekten"));
  ASSERT_TRUE(env.call("a").ok());
  EXPECT_EQ(env.chain->aiChainStatus()["resting"]["a"], env.now + 3600000);
  // A per-minute quota rests the usual two minutes.
  quota["error"]["details"][0]["violations"][0]["quotaId"] = "GenerateRequestsPerMinutePerProjectPerModel";
  env.fake.pushChat(fakes::rawReply(quota, 429));
  env.fake.pushChat(fakes::textReply("yedekten"));
  ASSERT_TRUE(env.call("b").ok());
  // The same answer with a per-minute quotaId gives 120 seconds, so the identifier alone makes the
  // difference.
  EXPECT_EQ(env.chain->aiChainStatus()["resting"]["b"], env.now + 120000);
}

// An unknown model is a mistake in the profile, not an outage, so the error goes straight to the
// caller and nobody rests.
TEST(ModelChain, ErrorsThatDoNotFailOver) {
  ChainEnv env;
  env.fake.pushChat(fakes::errorReply(404, "models/m-a is not found", "NOT_FOUND"));
  auto r = env.call("a");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(env.models().size(), 1u);
  EXPECT_EQ(env.chain->aiChainStatus()["resting"], json::object());

  env.fake.pushChat(fakes::errorReply(500, "internal"));
  auto d = env.call("a", "deneme");
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(env.models().size(), 2u) << "the test chat never falls over";
  EXPECT_EQ(env.chain->aiChainStatus()["resting"], json::object());

  env.secrets->Set("profile:x", "");
  Profile x;
  x.ID = "x";
  x.Name = "Yok";
  // The message names the profile by its Name, and the request count below stays at 2: the chain
  // gives up before sending anything.
  auto k = env.chain->callModel("s", {}, {}, x, "cevap");
  EXPECT_EQ(k.err.message(),
            "\"Yok\" bağlantısının API anahtarı okunamadı. Yapay Zekâ ekranında bağlantıyı düzenleyip anahtarı yeniden girin.");
  EXPECT_EQ(env.models().size(), 2u);
}

TEST(ModelChain, PausesByKindOfFailure) {
  using namespace std::chrono;
  auto me = [](int code, const std::string& msg) { return Error::typed(msg, ModelError{code, msg, ""}); };
  // Zero means no failover. A 400 counts only if its text says the key is not valid, and a timeout
  // or connection error only behind the adapter's "Gemini isteği başarısız" prefix, which is why a
  // bare "Connection reset" gives zero.
  struct Case {
    Error err;
    milliseconds want;
  } cases[] = {
      {me(429, "Gemini hatası 429: quota per day"), hours(1)},
      {me(429, "Gemini hatası 429: Daily limit"), hours(1)},
      {me(429, "Gemini hatası 429: per minute"), seconds(120)},
      {me(401, "x"), minutes(30)},
      {me(403, "x"), minutes(30)},
      {me(400, "API key not valid"), minutes(30)},
      {me(400, "bad request"), milliseconds(0)},
      {me(503, "x"), seconds(60)},
      {me(404, "x"), milliseconds(0)},
      {keyMissingErr("a"), minutes(30)},
      {Error(ErrDeadlineExceeded), seconds(60)},
      {Error("Gemini isteği başarısız: timeout: x"), seconds(60)},
      {Error("Gemini isteği başarısız: connection error: refused"), seconds(60)},
      {Error("Connection reset"), milliseconds(0)},
      {Error("başka"), milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(failoverPause(c.err), c.want) << c.err.message();
}

TEST(ModelChain, UsageCostAndCatalogue) {
  testing::EngineDb db;
  Profile p;
  p.ID = "p";
  p.PriceIn = 0.25;
  p.PriceOut = 1.5;
  ChatResp r;
  // Input, output and cached tokens. Cached ones cost a tenth of the input price: (6000 × 0.25 +
  // 4000 × 0.025 + 500 × 1.5) / 1,000,000 = 0.00235.
  r.Usage = {10000, 500, 4000};
  recordUsage("cevap", p, r, nowMs());
  // More cached than input tokens cannot be right, so the stored figure is held to the input,
  // 10000.
  r.Usage.Cached = 12000;
  recordUsage("cevap", p, r, nowMs());
  // On this tier the tokens are still recorded, but the cost is zero.
  p.Tier = "ucretsiz";
  recordUsage("cevap", p, r, nowMs());
  auto rows = qAll("SELECT cached_tokens, cost_usd FROM usage ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Int("cached_tokens"), 4000);
  EXPECT_NEAR(std::get<double>(*rows[0].get("cost_usd")), 0.00235, 1e-12);
  EXPECT_EQ(rows[1].Int("cached_tokens"), 10000);
  EXPECT_EQ(std::get<double>(*rows[2].get("cost_usd")), 0);

  const ModelInfo* flash = findModel("gemini-3.8-flash");
  ASSERT_TRUE(flash);
  // The price steps up at local midnight: the last hour of the year still has the old price, the
  // first moment of the next the new one.
  EXPECT_EQ(flash->priceAt(localMs(2026, 12, 31, 23)), std::make_pair(0.75, 3.75));
  EXPECT_EQ(flash->priceAt(localMs(2027, 1, 1, 0)), std::make_pair(1.5, 7.5));
  Profile argon;
  // With PriceAuto the catalogue decides and the profile's own 9 and 9 are ignored, until the
  // model is unknown and they are the fallback.
  argon.PriceAuto = true;
  argon.Model = "gemini-4-argon";
  argon.PriceIn = 9;
  argon.PriceOut = 9;
  EXPECT_EQ(profilePrice(localMs(2026, 11, 30), argon), std::make_pair(2.0, 10.0));
  EXPECT_EQ(profilePrice(localMs(2026, 12, 1, 0), argon), std::make_pair(4.0, 20.0));
  argon.Model = "bilinmeyen";
  EXPECT_EQ(profilePrice(localMs(2026, 12, 1), argon), std::make_pair(9.0, 9.0));
  EXPECT_EQ(findModel("GEMINI-4-ARGON"), nullptr);

  json info = modelCatalogInfo();  // three calls only: the default token figures
  EXPECT_EQ(info["tokens"], json::parse(R"({"in":7000,"out":300,"real":false,"calls":3})"));
  EXPECT_EQ(info["models"].size(), 10u);
  // 7000 tokens in and 300 out, a thousand times over, at 0.25 and 1.5 per million: 1.75 + 0.45 =
  // 2.2.
  EXPECT_NEAR(info["models"][0]["per1000"].get<double>(), 2.2, 1e-9);
  EXPECT_EQ(info["models"][0].size(), 13u);
  EXPECT_TRUE(info["models"][0]["steps"].is_null());
  EXPECT_EQ(info["asOf"], "2026-11-08");
}

}  // namespace
}  // namespace kvt
