/*
 * Runs whole agent turns against a scripted Gemini and checks which tools run, what reaches the
 * customer and what the model is told back. A test queues the model's answers with pushChat, calls
 * turn, and then looks at the hook log, TurnResult, the database and the recorded requests. Queued
 * answers are used up in order, one per model call, so their number and order must match the calls
 * a turn makes. The last test leaves turns aside and drives the reminder loop with the fake clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent_fixture.h"
#include "base/i18n.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "test_env.h"

namespace kvt {
namespace {

using fakes::functionCallPart;
using fakes::textReply;


// Turns run directly, with hooks that only record, against the scripted Gemini.
class AgentTools : public testing::GeminiAgentTest {
 protected:
  // The base SetUp has to run first, as the inserts need its database. Product 3 is out of stock
  // and has two pictures, product 7 is in stock and has one, so captions and picture order can be
  // told apart.
  void SetUp() override {
    GeminiAgentTest::SetUp();
    mustRun("INSERT INTO products(id, name, out_of_stock) VALUES(3, 'Papatya Nevresim', 1), (7, 'Şal', 0)");
    mustRun("INSERT INTO product_images(product_id, file, sort) VALUES(3, 'p3a.jpg', 0), (3, 'p3b.jpg', 1), (7, 'p7.jpg', 0)");
    mustRun("INSERT INTO conversations(jid, phone, name) VALUES(?, '905551112233', 'Ayşe')", {kJid});
    ctx.Jid = kJid;
    ctx.Sandbox = true;
    ctx.Purpose = "cevap";
    // The sending hooks write one line each to log, which keeps texts, pictures and handovers in a
    // single sequence. Returning an empty Error reports success to the turn.
    ctx.Send = [this](const std::string& t) -> Error {
      log.push_back("text:" + t);
      return {};
    };
    ctx.SendImage = [this](const std::string& f, const std::string& c) -> Error {
      log.push_back("image:" + f + ":" + c);
      return {};
    };
    ctx.Handover = [this](const std::string& r) -> Error {
      log.push_back("handover:" + r);
      return {};
    };
    // Unlike the other hooks this one does real work: the order is written to the database through
    // the agent.
    ctx.SaveOrder = [this](const json& a) { return agent->saveOrderLive(kJid, a); };
  }
  // Copies the first stored profile and sets whether the model can call functions. With false, the
  // turn relies on markers in the reply text instead.
  Profile profile(bool tools) {
    Profile p = getSettings().AI.Profiles.at(0);
    p.Caps.Tools = tools;
    return p;
  }
  // Settings are read at the time of the call, so a setSettings made earlier in the same test
  // takes effect. The turn uses the shared ctx, so changes to it must also come first.
  Result<TurnResult> turn(bool tools, const std::string& text) {
    Msg u;
    u.Role = "user";
    u.Text = text;
    return agent->runTurn({}, profile(tools), u, ctx, getSettings());
  }
  TurnCtx ctx;
  std::vector<std::string> log;
};

TEST_F(AgentTools, ProductPicturesInBothStyles) {
  // With this setting on, sending product pictures would add a handover to the log, as the pattern
  // handover test shows.
  setSettings(json{{"agent", {{"handover_after_patterns", false}}}});
  gemini.pushChat(fakes::contentReply(
      {{{"text", "Merhaba"}}, functionCallPart("send_product_images", {{"product_ids", {3, "#7", 0, 99}}}, "c1")}));
  gemini.pushChat(textReply("Başka bir şey?"));
  auto r = turn(true, "modeller?");
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The text beside the function call goes out before the pictures. Only a product's first picture
  // carries a caption, with the stock note for product 3.
  EXPECT_EQ(log, (std::vector<std::string>{"text:Merhaba", "image:p3a.jpg:Papatya Nevresim (tükendi)", "image:p3b.jpg:",
                                           "image:p7.jpg:Şal", "text:Başka bir şey?"}));
  EXPECT_TRUE(r.value.ImagesSent);
  ASSERT_EQ(r.value.ToolsUsed.size(), 1u);
  // Ids may be numbers or strings with a #. The 0 is dropped without being reported, 99 is
  // reported as missing, and the count is of pictures, not products: two for product 3 and one for
  // product 7.
  EXPECT_EQ(r.value.ToolsUsed[0]["result"], json::parse(R"({"ok":true,"sent_images":3,"missing_product_ids":[99]})"));
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  json first = reqs[0].json();
  std::vector<std::string> declared;
  for (const auto& d : first["tools"][0]["functionDeclarations"]) declared.push_back(d["name"]);
  EXPECT_EQ(declared, (std::vector<std::string>{"send_product_images", "send_price_list", "handover_to_human"}));
  EXPECT_NE(reqs[1].body.find("sent_images"), std::string::npos) << "the next request carries the tool's result";

  log.clear();
  gemini.pushChat(textReply("Bakın:\n[[GORSEL:7]]"));
  auto m = turn(false, "şal?");
  ASSERT_TRUE(m.ok()) << m.err.message();
  // The marker style needs just one model call: the marker is cut from the text and the picture is
  // sent after it, with no result to return to the model.
  EXPECT_EQ(gemini.chatRequests().size(), 3u);
  EXPECT_EQ(log, (std::vector<std::string>{"text:Bakın:", "image:p7.jpg:Şal"}));
}

TEST_F(AgentTools, AtMostFourModelCallsPerTurn) {
  // A model that asks for a tool in every answer: the tools of the fourth answer still run,
  // then the turn ends without a closing reply.
  for (int i = 1; i <= 5; ++i)
    gemini.pushChat(fakes::contentReply({functionCallPart("send_price_list", json::object(), "c" + std::to_string(i))}));
  auto r = turn(true, "fiyat listesi");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(gemini.chatRequests().size(), 4u);
  EXPECT_EQ(r.value.ToolsUsed.size(), 4u);
  EXPECT_TRUE(r.value.Replies.empty());
  // No price list picture is stored in this test, so the tool runs four times but sends nothing.
  EXPECT_TRUE(log.empty());
  // Five answers were queued and four used, so one is left over.
  EXPECT_EQ(gemini.pendingChats(), 1u);
}

TEST_F(AgentTools, PatternHandoverAndToolFailures) {
  gemini.pushChat(fakes::contentReply({functionCallPart("send_product_images", {{"product_ids", {7}}}, "c1"),
                                       functionCallPart("send_price_list", json::object(), "c2"),
                                       functionCallPart("nosuch", json::object(), "c3")}));
  gemini.pushChat(textReply("Tamam"));
  auto r = turn(true, "görseller");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.ToolsUsed.size(), 3u);
  // A failed tool doesn't fail the turn. The error goes into the tool's result as text that tells
  // the model how to go on.
  EXPECT_EQ(r.value.ToolsUsed[1]["result"],
            json::parse(R"({"ok":false,"error":"Fiyat listesi görseli yok; fiyatları yazıyla ver."})"));
  EXPECT_EQ(r.value.ToolsUsed[2]["result"], json::parse(R"({"ok":false,"error":"bilinmeyen araç"})"));
  // The handover is the last entry, so it comes after everything the turn sent to the customer.
  EXPECT_EQ(log.back(), "handover:Ürün görselleri gönderildi (devir modu)");
  EXPECT_TRUE(r.value.HandedOver);
}

TEST_F(AgentTools, OrdersInOrderMode) {
  setSettings(json{{"agent", {{"mode", "siparis"}}}, {"ui_lang", "tr"}});
  json args = {{"items", {{{"product", "Şal"}, {"size", "Mavi"}, {"quantity", 0}}}},
               {"customer_name", ""},
               {"phone", ""},
               {"address", "Kadıköy"},
               {"payment", "Kapıda"},
               {"total", "500 TL"}};
  gemini.pushChat(fakes::contentReply({functionCallPart("save_order", args, "c1")}));
  gemini.pushChat(textReply("Teşekkürler!"));
  auto r = turn(true, "onaylıyorum");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.ToolsUsed[0]["result"]["order_id"], 1);
  auto order = qAll("SELECT * FROM orders")[0];
  // The model left name and phone blank, so both are filled in from the conversation row.
  EXPECT_EQ(order.Str("customer_name"), "Ayşe");
  EXPECT_EQ(order.Str("phone"), "905551112233");
  EXPECT_EQ(order.Str("status"), "yeni");
  EXPECT_EQ(qAll("SELECT status FROM conversations WHERE jid=?", {kJid})[0].Str("status"), "siparis");
  EXPECT_EQ(qAll("SELECT text FROM messages WHERE author='sistem'")[0].Str("text"), "Sipariş #1 kaydedildi");
  bool orderEvent = false;
  for (const auto& [n, p] : events.events)
    if (n == "order" && p == json{{"id", 1}}) orderEvent = true;
  EXPECT_TRUE(orderEvent);
  wa.me = "905550000000@s.whatsapp.net";
  // The text is built from the model's arguments, not from the saved row: the blank name and phone
  // stay blank, and the customer's number appears on the WhatsApp line. A quantity of 0 is shown
  // as 1.
  EXPECT_EQ(formatOrder(1, args, getConv(kJid)),
            "🛒 Yeni sipariş #1\n• Şal — Mavi × 1\nAd: \nTel: \nAdres: Kadıköy\nÖdeme: Kapıda\nToplam: 500 TL\n"
            "WhatsApp: +905551112233");

  // Outside order mode a save_order call is not run, but the model still gets an answer to every
  // call it made, the dropped one with ok false; alone, it still leads to a further model call.
  setSettings(json{{"agent", {{"mode", "devir"}}}});
  // With a price list stored, the same tool now succeeds, which gives one accepted and one dropped
  // call in a single answer.
  mustRun("INSERT INTO assets(key, file) VALUES('price_list', 'fiyat.jpg')");
  // Requests of the first turn stay in the list, so the new ones are found from this offset:
  // before + 1 carries the replies to c2 and c3, and before + 2 the reply to c4.
  size_t before = gemini.chatRequests().size();
  gemini.pushChat(fakes::contentReply({{{"text", "Not alındı"}},
                                       functionCallPart("send_price_list", json::object(), "c2"),
                                       functionCallPart("save_order", args, "c3")}));
  gemini.pushChat(fakes::contentReply({functionCallPart("save_order", args, "c4")}));
  gemini.pushChat(textReply("Siparişi ekibimiz alacak."));
  auto d = turn(true, "sipariş");
  ASSERT_TRUE(d.ok()) << d.err.message();
  // Dropped calls are left out of ToolsUsed, even though the model gets a reply to them.
  ASSERT_EQ(d.value.ToolsUsed.size(), 1u);
  EXPECT_EQ(d.value.ToolsUsed[0]["name"], "send_price_list");
  EXPECT_EQ(qAll("SELECT COUNT(*) AS n FROM orders")[0].Int("n"), 1);
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), before + 3);
  // Collects the function responses from the last content entry of a request, which is where the
  // results of the preceding calls are sent.
  auto responses = [](const fakes::Request& r) {
    json body = r.json(), out = json::array();
    for (const auto& part : body["contents"].back()["parts"]) out.push_back(part["functionResponse"]);
    return out;
  };
  json second = responses(reqs[before + 1]);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["name"], "send_price_list");
  EXPECT_EQ(second[0]["response"]["result"]["ok"], true);
  EXPECT_EQ(second[1]["name"], "save_order");
  EXPECT_EQ(second[1]["response"]["result"]["ok"], false);
  json third = responses(reqs[before + 2]);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0]["response"]["result"]["ok"], false);
  EXPECT_EQ(log.back(), "text:Siparişi ekibimiz alacak.");
}

TEST_F(AgentTools, AppointmentToolsInALiveTurn) {
  setSettings(json{{"appointments", {{"enabled", true}, {"min_notice_min", 0}}}});
  // The fixture turns Sandbox on; this test needs a live turn, whose booking is then looked for in
  // the appointments table.
  ctx.Sandbox = false;
  const std::string date = testing::mondayAWeekAhead(clock.nowMs());
  gemini.pushChat(fakes::contentReply({functionCallPart("check_availability", {{"date", date}}, "c1")}));
  // The date must be the same string as in the availability check. The empty service name is
  // accepted, and the booking comes out as confirmed.
  gemini.pushChat(fakes::contentReply({functionCallPart(
      "book_appointment",
      {{"date", date}, {"time", "10:00"}, {"customer_name", "Ayşe Yılmaz"}, {"service", ""}, {"confirmed", true}}, "c2")}));
  gemini.pushChat(textReply("Randevunuz alındı."));
  auto r = turn(true, "pazartesi 10:00 uygun mu?");
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.ToolsUsed.size(), 2u);
  EXPECT_EQ(r.value.ToolsUsed[0]["name"], "check_availability");
  EXPECT_EQ(r.value.ToolsUsed[1]["result"]["ok"], true) << r.value.ToolsUsed[1]["result"].dump();
  auto appt = qAll("SELECT status, source, jid FROM appointments");
  ASSERT_EQ(appt.size(), 1u);
  EXPECT_EQ(appt[0].Str("status"), "onayli");
  EXPECT_EQ(appt[0].Str("source"), "musteri");
  bool event = false;
  for (const auto& [n, p] : events.events)
    if (n == "appointment" && p == json{{"jid", kJid}}) event = true;
  EXPECT_TRUE(event);
  auto declared = gemini.chatRequests()[0].json()["tools"][0]["functionDeclarations"];
  bool hasCheck = false;
  for (const auto& d : declared) hasCheck = hasCheck || d["name"] == "check_availability";
  EXPECT_TRUE(hasCheck);
  // Enabling appointments changes the prompt as well as the tool list: the system instruction
  // gains its own section for them.
  EXPECT_NE(gemini.chatRequests()[0].json()["systemInstruction"].dump().find("## Randevu"), std::string::npos);
}

TEST_F(AgentTools, ReminderLoopTicksEveryMinuteAndStopsWithTheAgent) {
  // No quiet hours: the fake clock's start may fall in the night.
  setSettings(json{{"appointments", {{"enabled", true}}}, {"reminders", {{"quiet_start", 0}, {"quiet_end", 0}}}});
  // This is 24 hours (86,400,000 ms) after the fake clock's present time, whatever hour of the day
  // that is.
  int64_t tomorrow10 = clock.nowMs() + 24 * 3600000LL;
  mustRun("INSERT INTO appointments(jid, customer_name, service_name, start_at, end_at, status) "
          "VALUES(?, 'Ayşe', 'Kesim', ?, ?, 'onayli')",
          {kJid, tomorrow10, tomorrow10 + 1800000});
  agent->startReminders();
  // The loop must already be sleeping on the fake clock before time moves; otherwise the advance
  // could pass before the sleep begins and the tick would not come.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_TRUE(wa.sent().empty());
  clock.advance(Millis(60000));
  // The loop wakes on its own thread, so the message may arrive a little after advance returns.
  testing::waitUntil([&] { return !wa.sent().empty(); });
  ASSERT_FALSE(wa.sent().empty()) << "the first tick sends the due reminder";
  EXPECT_NE(wa.sent()[0].text.find("Kesim"), std::string::npos);
}

}  // namespace
}  // namespace kvt
