/*
 * Tests for the engine's app object, its chat bridge, its argument readers and its memory
 * rounding. The app tests build an app on a temporary folder with in-memory secrets, no dialogs
 * and a fake clock, call it by channel name through Handle, then check the answer, the emitted
 * events and the rows left in the database. The bridge tests drive WA directly, with no session
 * behind it, and decode the QR picture it would show. The argument tests are tables of JSON texts,
 * each with the value that every reader must give. Where the app does its work later, a test polls
 * the database or the agent before it asserts.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "base/args.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "test_env.h"
#include "util/base64.h"

namespace kvt {
namespace {

using testing::TempDataDir;

// Collects what the app emits. The function from fn() captures this object by address, so an
// Events must be declared before the app or bridge that uses it; locals are destroyed in reverse
// order, and it then outlives them.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;
  EmitFn fn() {
    return [this](std::string_view n, const json& p) {
      // The lock guards got, because an emit may come from another thread than the test's own.
      std::lock_guard lk(mu);
      got.emplace_back(std::string(n), p);
    };
  }
};

TEST(App, NewAppBuildsTheRootObjectAndChannels) {
  TempDataDir dir;
  // A data folder that something else made, open to all, is narrowed to its owner.
  std::filesystem::create_directories(dir.path);
  std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
  Events ev;
  FakeClock clock;
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr, ev.fn(), &clock);
  ASSERT_TRUE(made.ok()) << made.err.message();
  auto app = made.value;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "medya"));
  EXPECT_EQ(static_cast<int>(std::filesystem::status(dir.path).permissions()), 0700);
  EXPECT_EQ(app->wa->Status(), "kapali");
  // The exact count makes a channel that is added or dropped show up here, so this number changes
  // together with the list.
  EXPECT_EQ(app->Channels().size(), 71u);

  auto unknown = app->Handle("products:lst", {});
  EXPECT_EQ(unknown.err.message(), "bilinmeyen çağrı: products:lst");
  EXPECT_TRUE(qAll("SELECT * FROM log WHERE text LIKE '%products:lst%'").empty()) << "unknown names are not logged";

  auto failed = app->Handle("whisper:download", {});
  EXPECT_TRUE(failed.err);
  // The newest error row is the one this call wrote; its text is the channel name, a colon and the
  // same message the caller got.
  auto logged = qAll("SELECT text FROM log WHERE level='error' ORDER BY id DESC LIMIT 1");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Str("text"), "whisper:download: " + failed.err.message());

  auto pick = app->Handle("dialog:pickFile", {json("image")});
  EXPECT_EQ(pick.err.message(), "bu çalışma kipinde dosya penceresi yok");

  // Only one key of the system section is sent. The event checked below still carries the whole
  // section, with the other two at their values.
  auto set = app->Handle("settings:set", {json{{"system", {{"prevent_sleep", false}}}}});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value["system"]["prevent_sleep"], false);
  {
    // The lock lives in its own block and must be released before the next Handle: the mutex is
    // not recursive, so an emit on this thread would block on it.
    std::lock_guard lk(ev.mu);
    ASSERT_FALSE(ev.got.empty());
    EXPECT_EQ(ev.got.back().first, "system");
    EXPECT_EQ(ev.got.back().second,
              json::parse(R"({"open_at_login":true,"prevent_sleep":false,"start_minimized":false})"));
  }
  size_t before = ev.got.size();
  app->Handle("settings:set", {json{{"agent", {{"enabled", false}}}}});
  EXPECT_EQ(ev.got.size(), before) << "no system event without the system key";

  auto st = app->Handle("wa:status", {});
  EXPECT_EQ(st.value,
            json::parse(R"({"status":"kapali","me":null,"qr":"","hasSession":false,"pairCode":"","pairError":""})"));
  auto info = app->Handle("app:info", {});
  EXPECT_EQ(info.value["version"], "0.2.2");
  EXPECT_EQ(info.value["dataDir"], dir.path.string());
  EXPECT_EQ(info.value["keysInMemory"], true);
  // without file dialogs the page can say so on the buttons that need one
  EXPECT_EQ(info.value["fileDialogs"], false);
}

TEST(App, BridgeCallbacksReachTheAgentAndCrashesAreLogged) {
  TempDataDir dir;
  FakeClock clock;
  auto app = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                    [](std::string_view, const json&) {}, &clock)
                 .value;
  ASSERT_TRUE(app);
  // The bridge's callbacks are bound to this app's agent: a message is stored, an owner's
  // phone message pauses the chat.
  const std::string jid = "905551112233@s.whatsapp.net";
  // One text-capable profile is made the active one and the only link of the chain, so the agent
  // has a model configured when the message arrives.
  ASSERT_TRUE(setSettings(json::parse(R"({"ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"Test","model":"gemini-test","caps":{"text":true,"tools":true}}]}})")).ok());
  InMsg m;
  m.Jid = jid;
  m.Phone = "905551112233";
  m.WaID = "W1";
  m.Kind = "text";
  m.Text = "selam";
  m.Ts = clock.nowMs();
  // From here on the test only watches results: the stored row, then the timer, then the pause.
  app->wa->deliverIncoming(m);
  // Polls until the query gives at least one row and returns false if none ever comes, so the
  // ASSERT around it stops the test.
  auto waitFor = [](const char* sql) { return testing::waitUntil([&] { return !qAll(sql).empty(); }); };
  ASSERT_TRUE(waitFor("SELECT 1 FROM messages WHERE wa_id='W1' AND author='musteri'"));
  EXPECT_EQ(qAll("SELECT text FROM messages WHERE wa_id='W1'")[0].Str("text"), "selam");
  // The row can be visible before the timer is armed, so this is a second wait. Its result is
  // dropped because the next line asserts the same state with a message.
  testing::waitUntil([&] { return app->agent->hasTimer(jid); });
  EXPECT_TRUE(app->agent->hasTimer(jid)) << "the message armed the chat's batch timer";
  app->wa->deliverHuman(HumanMsg{jid, "H1", "text", "ben bakarım", clock.nowMs()});
  ASSERT_TRUE(waitFor("SELECT 1 FROM conversations WHERE paused_reason='telefondan elle yazıldı'"));
  EXPECT_EQ(qAll("SELECT author FROM messages WHERE wa_id='H1'")[0].Str("author"), "insan");
  // The pause is written before the timer is dropped: wait for the handler to finish.
  testing::waitUntil([&] { return !app->agent->hasTimer(jid); });
  EXPECT_FALSE(app->agent->hasTimer(jid)) << "the owner's message dropped the batch timer";

  ::testing::internal::CaptureStderr();
  recoverLog("gelen mesaj", [] { throw std::runtime_error("patladı"); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hata] gelen mesaj: patladı\n");
  recoverLog("x", [] {});  // no crash, nothing logged
}

TEST(Bridge, WithoutAClient) {
  TempDataDir dir;
  std::filesystem::create_directories(dir.path);
  Events ev;
  WA wa(ev.fn());
  // An Error tests true when something failed, so ASSERT_FALSE here means that Init went well.
  ASSERT_FALSE(wa.Init(dir.path));
  EXPECT_FALSE(wa.HasSession());
  EXPECT_EQ(wa.SendText("905551112233@s.whatsapp.net", "merhaba").err.message(), "WhatsApp bağlı değil");
  EXPECT_EQ(wa.SendImage("905551112233@s.whatsapp.net", "x", "").err.message(), "WhatsApp bağlı değil");
  EXPECT_EQ(wa.MeJid(), "");
  auto snap = wa.Snapshot();
  EXPECT_EQ(snap.status, "kapali");
  EXPECT_FALSE(snap.me);
  // Typing and marking as read return nothing to check; without a client they just have to come
  // back.
  wa.Typing("x", true);
  wa.MarkRead("x", {"a"});
  EXPECT_FALSE(wa.Logout());
  // All the calls since Init together leave exactly one event, so the refused sends emit nothing.
  ASSERT_EQ(ev.got.size(), 1u);
  EXPECT_EQ(ev.got[0].first, "wa");

  // Three outcomes can be told apart: 0 if the callback never ran, 1 for the right text, 2 for
  // another text.
  std::atomic<int> seen{0};
  wa.OnMessage = [&](const InMsg& m) {
    seen = m.Text == "selam" ? 1 : 2;
    return Error();
  };
  InMsg m;
  m.Jid = "905551112233@s.whatsapp.net";
  m.Kind = "text";
  m.Text = "selam";
  // The callback returns an empty Error, and deliverIncoming reports no failure. Reading seen
  // straight afterwards works only because the callback has already run by then.
  EXPECT_FALSE(wa.deliverIncoming(m));
  EXPECT_EQ(seen, 1) << "handed over on the caller's thread";
}

TEST(Bridge, QrDataUrlIsA320PixelPng) {
  EXPECT_EQ(qrDataURL(""), "");
  std::string url = qrDataURL("2@abc,def,ghi");
  const std::string prefix = "data:image/png;base64,";
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto png = base64::decode(url.substr(prefix.size()), base64::Form::Std);
  ASSERT_TRUE(png);
  png_image img{};
  // libpng wants the struct zeroed and the version set before the read begins; the begin call then
  // fills in width and height.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
  EXPECT_EQ(img.width, 320u);
  EXPECT_EQ(img.height, 320u);
  // One grey byte per pixel, chosen after the header is read and before the buffer is sized: 320 x
  // 320 gives 102,400 bytes.
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
  EXPECT_EQ(px[0], 255) << "quiet border";
  size_t dark = std::count(px.begin(), px.end(), 0);
  // A real code is a mix of dark and light. Of 102,400 pixels, more than 20,480 and fewer than
  // 61,440 must be black, which rules out a blank or a solid picture.
  EXPECT_GT(dark, px.size() / 5);
  EXPECT_LT(dark, px.size() * 3 / 5);
}

// Absent, null, empty text and zero all mean id 0, "no record". Whole numbers from 1 to INT64_MAX
// are taken as a number or as text; negatives, fractions, other types and anything larger are
// refused. 9223372036854775808 is one past the top and must fail instead of wrapping to a negative
// id.
TEST(Args, RecordIds) {
  struct Case {
    const char* sent;  // nullptr: absent
    int64_t id;        // -1: refused
  } cases[] = {
      {nullptr, 0},   {"null", 0},        {"\"\"", 0},         {"0", 0},           {"0.0", 0},
      {"12", 12},     {"12.0", 12},       {"\"12\"", 12},      {"\"0\"", 0},       {"9223372036854775807", INT64_MAX},
      {"1e300", -1},  {"-1e300", -1},     {"9.3e18", -1},      {"-1", -1},         {"2.5", -1},
      {"\"2,5\"", -1}, {"\"abc\"", -1},   {"\"-4\"", -1},      {"true", -1},       {"[1]", -1},
      {"{}", -1},     {"18446744073709551615", -1},            {"9223372036854775808", -1},
  };
  for (const auto& c : cases) {
    json v = c.sent ? json::parse(c.sent) : json();
    std::vector<json> list;
    // An absent argument is an empty list, so id(0) asks past its end; a null argument is an
    // element that is there. Both must read as 0.
    if (c.sent) list.push_back(v);
    auto r = Args(list).id(0);
    if (c.id < 0) {
      EXPECT_EQ(r.err.message(), "geçersiz kayıt numarası") << (c.sent ? c.sent : "absent");
    } else {
      EXPECT_TRUE(r.ok()) << (c.sent ? c.sent : "absent") << ": " << r.err.message();
      EXPECT_EQ(r.value, c.id) << (c.sent ? c.sent : "absent");
    }
    // The same value as an object member must give the same verdict and the same number as it does
    // in the argument list.
    json obj = json::object();
    if (c.sent) obj["id"] = v;
    auto m = memberId(obj, "id");
    EXPECT_EQ(m.ok(), r.ok()) << (c.sent ? c.sent : "absent");
    EXPECT_EQ(m.value, r.value) << (c.sent ? c.sent : "absent");
  }
}

// The readers never fail; each gives a fallback for a type it can't use. A decimal comma counts,
// so "12,5" reads as 12.5, yet " 12" with its leading blank reads as 0. Any non-empty text is
// true, even "false". Only absent and null count as missing, not empty text.
TEST(Args, ReadingTable) {
  struct Case {
    const char* sent;  // nullptr: absent
    std::string str;
    double num;
    bool boolean;
    const char* obj;
    std::vector<std::string> strs;
    bool missing;
  } cases[] = {
      {nullptr, "", 0, false, "{}", {}, true},
      {"null", "", 0, false, "{}", {}, true},
      {"\"\"", "", 0, false, "{}", {}, false},
      {"\"abc\"", "abc", 0, true, "{}", {}, false},
      {"\"12,5\"", "12,5", 12.5, true, "{}", {}, false},
      {"12.5", "12.5", 12.5, true, "{}", {}, false},
      {"0", "0", 0, false, "{}", {}, false},
      {"true", "1", 1, true, "{}", {}, false},
      {"false", "0", 0, false, "{}", {}, false},
      {"{\"a\":1}", "0", 0, false, "{\"a\":1}", {}, false},
      {"[\"a\",\"b\"]", "0", 0, false, "{}", {"a", "b"}, false},
      {"0.1234567", "0.123457", 0.1234567, true, "{}", {}, false},
      {"1000000", "1000000", 1e6, true, "{}", {}, false},
      {"\"007\"", "007", 7, true, "{}", {}, false},
      {"\"false\"", "false", 0, true, "{}", {}, false},
      {"\" 12\"", " 12", 0, true, "{}", {}, false},
      {"[1,2]", "0", 0, false, "{}", {"", ""}, false},
      {"[\"a\",3]", "0", 0, false, "{}", {"a", ""}, false},
  };
  for (const auto& c : cases) {
    std::vector<json> raw;
    if (c.sent) raw.push_back(json::parse(c.sent));
    Args a(raw);
    std::string label = c.sent ? c.sent : "(absent)";
    EXPECT_EQ(a.str(0), c.str) << label;
    EXPECT_EQ(a.num(0), c.num) << label;
    EXPECT_EQ(a.boolean(0), c.boolean) << label;
    EXPECT_EQ(a.obj(0), json::parse(c.obj)) << label;
    // Elements that are not text become empty strings instead of being dropped, so ["a",3] gives
    // two entries and positions stay the same.
    EXPECT_EQ(a.strs(0), c.strs) << label;
    EXPECT_EQ(a.missing(0), c.missing) << label;
  }
  json o = json::parse(R"({"a":"12,5","b":true,"c":[1]})");
  // mNum converts a member the way num converts an argument, with 0 for an array or a name that is
  // not there.
  EXPECT_EQ(mNum(o, "a"), 12.5);
  EXPECT_EQ(mNum(o, "b"), 1);
  EXPECT_EQ(mNum(o, "c"), 0);
  EXPECT_EQ(mNum(o, "nosuch"), 0);
}

TEST(Sys, RamRounding) {
  // 1073741824 is one GiB, and the result goes to the nearest whole one: 15.6 becomes 16 and 7.4
  // becomes 7.
  EXPECT_EQ(ramGbFromBytes(uint64_t(15.6 * 1073741824.0)), 16);
  EXPECT_EQ(ramGbFromBytes(uint64_t(7.4 * 1073741824.0)), 7);
  // The amount depends on the machine that runs the test, so it is only checked to be positive.
  EXPECT_GT(totalRAMGb(), 0);
}

}  // namespace
}  // namespace kvt
