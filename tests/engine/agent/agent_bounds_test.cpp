// What one customer turn may do whatever the model answers (a customer can make it say anything):
// the tools that change something take effect once, pictures and owner notices are bounded; what
// one request to the model may carry; and media that came but cannot be opened.
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "base/text.h"
#include "fake_gemini.h"
#include "test_env.h"

namespace kvt {
namespace {

using fakes::functionCallPart;
using fakes::textReply;

// Differs from the customer's address, so notices to the owner can be counted apart from replies
// to the customer.
const std::string kOwnerJid = "905550000000@s.whatsapp.net";

// Live turns of one chat against the scripted Gemini, the fake clock moved whenever a turn waits.
class AgentLive : public testing::GeminiAgentTest {
 protected:
  void SetUp() override {
    GeminiAgentTest::SetUp();
    wa.me = kOwnerJid;
    mustRun("INSERT INTO conversations(jid, phone, name, created_at) VALUES(?, '905551112233', 'Ayşe', 1)", {kJid});
    agent->addMessage(kJid, "", "out", "sistem", "text", "not", "", true, 1);  // no first-reply delay
  }
  // Lets armed timers and running turns finish first, so that no turn is still at work while the
  // base fixture is taken down.
  void TearDown() override {
    settle();
    GeminiAgentTest::TearDown();
  }
  // Until no timer is armed and no turn runs.
  bool settle() {
    // The clock is moved one second per poll, and just when something sleeps on it or waits for a
    // timer. A turn busy with real work is therefore polled again without the fake time running
    // ahead.
    return testing::waitUntil([&] {
      if (!agent->hasTimer(kJid) && !agent->isRunning(kJid)) return true;
      if (clock.sleepers() > 0 || clock.pendingTimers() > 0) clock.advance(Millis(1000));
      return false;
    });
  }
  // OnIncoming returns an error or nothing, so a value here means the message was refused and the
  // turn counts as failed.
  bool turn(const InMsg& m) {
    if (auto err = agent->OnIncoming(m)) return false;
    return settle();
  }
  bool turn(const std::string& waId, const std::string& body) { return turn(text(kJid, waId, body)); }
  std::vector<std::string> sentTo(const std::string& jid, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& s : wa.sent())
      if (s.jid == jid && s.kind == kind) out.push_back(s.text);
    return out;
  }
  // The query has to name its result column n, and it must give a row, since at(0) throws on an
  // empty result.
  static int64_t count(const std::string& sql, const SqlParams& p = {}) { return qAll(sql, p).at(0).Int("n"); }
  // Replaces the profile list with a single model. With tools off, the tests below script the
  // actions as [[...]] markers inside the reply text instead of function calls.
  static void setTools(bool tools, bool audio = false) {
    ASSERT_TRUE(setSettings(json{{"ai", {{"profiles", {{{"id", "p1"}, {"type", "gemini"}, {"name", "Test"},
                                                         {"model", "gemini-test"},
                                                         {"caps", {{"text", true}, {"tools", tools}, {"audio", audio}}}}}}}}})
                    .ok());
  }
};

// The function responses of the last content of a request.
json toolResults(const fakes::Request& r) {
  // The results of a round of calls stand in the last content of the follow-up request, in the
  // order of the calls, so results[i] belongs to call i.
  json body = r.json(), out = json::array();
  for (const auto& part : body["contents"].back()["parts"])
    if (part.contains("functionResponse")) out.push_back(part["functionResponse"]["response"]["result"]);
  return out;
}

// Gives every i its own name and phone: 3 becomes "Ayşe 3" and 905550001003. The orders of one
// answer thus differ, and a check for identical orders would not be enough to stop the repeats.
json orderArgs(int i) {
  return {{"items", {{{"product", "Şal"}, {"quantity", 1}}}},
          {"customer_name", "Ayşe " + std::to_string(i)},
          {"phone", "90555000" + std::to_string(1000 + i)},
          {"address", "Kadıköy"},
          {"payment", "Kapıda"}};
}

using AgentBounds = AgentLive;

// One answer asks for the same change many times, in either reply style: one takes effect, the
// model hears of each repeat that it was already done, and the owner gets one notice.
TEST_F(AgentBounds, AnAnswerOfManyOrdersStoresOne) {
  ASSERT_TRUE(setSettings(json{{"agent", {{"mode", "siparis"}}}}).ok());
  std::vector<json> calls;
  std::string markers = "Siparişiniz alındı.";
  // The same 25 orders are built in both styles: as function calls for the first turn and as
  // markers for the second.
  for (int i = 0; i < 25; ++i) {
    calls.push_back(functionCallPart("save_order", orderArgs(i), "c" + std::to_string(i)));
    markers += "\n[[SIPARIS:" + orderArgs(i).dump() + "]]";
  }
  gemini.pushChat(fakes::contentReply(calls));
  // A turn with function calls needs two scripted replies: the calls, then the closing text once
  // the model has seen the results. That is why two requests are expected below.
  gemini.pushChat(textReply("Siparişiniz alındı."));
  ASSERT_TRUE(turn("M1", "onaylıyorum"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orders"), 1);
  EXPECT_EQ(sentTo(kOwnerJid, "text").size(), 1u);
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  json results = toolResults(reqs[1]);
  ASSERT_EQ(results.size(), 25u);
  EXPECT_EQ(results[0]["ok"], true);
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(results[i]["ok"], false) << i;
    EXPECT_EQ(results[i]["error"], "Bu işlem bu turda zaten yapıldı; bir turda bir kez yapılır.") << i;
  }

  setTools(false);
  gemini.pushChat(textReply(markers));
  ASSERT_TRUE(turn("M2", "onaylıyorum"));
  // The order of the first turn is still in the table, so 2 means that the 25 markers added one.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM orders"), 2) << "one more, from the second turn";
  EXPECT_EQ(sentTo(kOwnerJid, "text").size(), 2u);
}

// The cases run one after another on the same database, so the expected counts are running totals:
// booking gives 1, 0, 0, cancelling 1, 1, 0 and rescheduling 1, 1, 1.
TEST_F(AgentBounds, AnAnswerOfManyAppointmentChangesMakesOneOfEach) {
  ASSERT_TRUE(setSettings(json{{"appointments", {{"enabled", true}, {"min_notice_min", 0}}}}).ok());
  const std::string date = testing::mondayAWeekAhead(clock.nowMs());
  auto at = [&](int h, int m) {
    char hm[8];
    std::snprintf(hm, sizeof hm, "%02d:%02d", h, m);
    return std::string(hm);
  };
  // Five booked appointments of the customer, far ahead on other days.
  std::vector<int64_t> ids;
  // The starts lie 20 to 24 days ahead and last 30 minutes (1,800,000 ms). That keeps them clear
  // of the date the calls ask for and beyond the 15-day line used to count moves.
  for (int i = 0; i < 5; ++i) {
    int64_t start = clock.nowMs() + (20 + i) * 24 * kHour;
    ids.push_back(qRun("INSERT INTO appointments(jid, customer_name, service_name, start_at, end_at, status, source) "
                       "VALUES(?, 'Ayşe', 'Kesim', ?, ?, 'onayli', 'panel')",
                       {kJid, start, start + 1'800'000})
                      .value.lastInsertRowid);
  }
  // The source separates the rows: bookings made in a turn carry 'musteri', the five prepared ones
  // 'panel'. A prepared row that now starts within 15 days must have been moved, because it began
  // at 20 days or later.
  auto booked = [&] { return count("SELECT COUNT(*) AS n FROM appointments WHERE source='musteri'"); };
  auto cancelled = [&] { return count("SELECT COUNT(*) AS n FROM appointments WHERE status='iptal'"); };
  auto moved = [&] { return count("SELECT COUNT(*) AS n FROM appointments WHERE source='panel' AND start_at<?",
                                  {clock.nowMs() + 15 * 24 * kHour}); };
  struct Case {
    const char* name;
    std::function<std::vector<json>()> calls;
    int64_t booked, cancelled, moved;
  } cases[] = {
      {"book",
       [&] {
         std::vector<json> v;
         // Forty different quarter-hour slots, from 09:00 for i = 0 to 18:45 for i = 39 (9 + 39 /
         // 4 = 18, 15 * 3 = 45). Since no two calls want the same time, a clash of slots cannot be
         // what holds the count at one.
         for (int i = 0; i < 40; ++i)
           v.push_back(functionCallPart("book_appointment",
                                        {{"service", ""}, {"date", date}, {"time", at(9 + i / 4, 15 * (i % 4))},
                                         {"customer_name", "Ayşe"}, {"confirmed", true}}));
         return v;
       },
       1, 0, 0},
      {"cancel",
       [&] {
         std::vector<json> v;
         for (int64_t id : ids) v.push_back(functionCallPart("cancel_appointment", {{"appointment_id", id}, {"confirmed", true}}));
         return v;
       },
       1, 1, 0},
      {"reschedule",
       [&] {
         std::vector<json> v;
         // Starts at 1 because ids[0] is the first one the cancel case asks to cancel. The times
         // run from 15:00 for ids[1] to 18:00 for ids[4].
         for (size_t i = 1; i < ids.size(); ++i)
           v.push_back(functionCallPart("reschedule_appointment", {{"appointment_id", ids[i]}, {"date", date},
                                                                   {"time", at(14 + int(i), 0)}, {"confirmed", true}}));
         return v;
       },
       1, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notices of earlier cases stay in the sent list, so the number before the turn is taken and
    // exactly one more is expected.
    size_t notices = sentTo(kOwnerJid, "text").size();
    gemini.pushChat(fakes::contentReply(c.calls()));
    gemini.pushChat(textReply("Tamamdır."));
    ASSERT_TRUE(turn("M" + std::to_string(++n), "evet"));
    EXPECT_EQ(booked(), c.booked);
    EXPECT_EQ(cancelled(), c.cancelled);
    EXPECT_EQ(moved(), c.moved);
    EXPECT_EQ(sentTo(kOwnerJid, "text").size(), notices + 1);
  }

  // One of each in one answer: all three happen, and the owner hears of them in one notice.
  gemini.pushChat(fakes::contentReply(
      {functionCallPart("book_appointment", {{"service", ""}, {"date", date}, {"time", "17:00"},
                                             {"customer_name", "Ayşe"}, {"confirmed", true}}),
       functionCallPart("cancel_appointment", {{"appointment_id", ids[3]}, {"confirmed", true}}),
       functionCallPart("reschedule_appointment",
                        {{"appointment_id", ids[4]}, {"date", date}, {"time", "11:00"}, {"confirmed", true}})}));
  gemini.pushChat(textReply("Tamamdır."));
  size_t notices = sentTo(kOwnerJid, "text").size();
  ASSERT_TRUE(turn("M9", "evet"));
  // Each total rises by one over the last case: the limit holds per kind of change, so three
  // different changes in one answer do not block each other.
  EXPECT_EQ(booked(), 2);
  EXPECT_EQ(cancelled(), 2);
  EXPECT_EQ(moved(), 2);
  auto owner = sentTo(kOwnerJid, "text");
  ASSERT_EQ(owner.size(), notices + 1);
  for (const char* title : {"📅 Yeni randevu", "❌ Randevu iptal edildi", "🔁 Randevu değişti"})
    EXPECT_NE(owner.back().find(title), std::string::npos) << title << " in " << owner.back();
}

// Four products with three pictures each make 12, two more than a turn may send. The first call is
// cut at 10 and still succeeds with a note; the two calls after it find nothing left and fail.
TEST_F(AgentBounds, AtMostTenPicturesATurn) {
  ASSERT_TRUE(setSettings(json{{"agent", {{"handover_after_patterns", false}}}}).ok());
  for (int id = 1; id <= 4; ++id) {
    mustRun("INSERT INTO products(id, name) VALUES(?, ?)", {id, "Ürün " + std::to_string(id)});
    for (char k : std::string("abc")) {
      std::string file = "p" + std::to_string(id) + k + ".jpg";
      writeFile(db.path / "medya" / file, "JPEG");
      mustRun("INSERT INTO product_images(product_id, file) VALUES(?, ?)", {id, file});
    }
  }
  // The price list shares a file with product 1, which is enough here because the pictures are
  // counted by messages sent.
  mustRun("INSERT INTO assets(key, file) VALUES('price_list', 'p1a.jpg')");
  gemini.pushChat(fakes::contentReply({functionCallPart("send_product_images", {{"product_ids", {1, 2, 3, 4}}}),
                                       functionCallPart("send_price_list", json::object()),
                                       functionCallPart("send_product_images", {{"product_ids", {1}}})}));
  gemini.pushChat(textReply("Buyurun."));
  ASSERT_TRUE(turn("M1", "hepsini görebilir miyim"));
  EXPECT_EQ(sentTo(kJid, "image").size(), 10u);
  json results = toolResults(gemini.chatRequests().at(1));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["sent_images"], 10);
  EXPECT_EQ(results[0]["note"], "Bir turda en çok 10 görsel gönderilir; kalanlar gönderilmedi.");
  for (int i : {1, 2}) {
    EXPECT_EQ(results[i]["ok"], false) << i;
    EXPECT_EQ(results[i]["error"], "Bir turda en çok 10 görsel gönderilir; kalanlar gönderilmedi.") << i;
  }

  // The same in the markers style, in the next turn.
  setTools(false);
  // The first marker takes 9 pictures, the second gets the one that is left of product 4, and the
  // price list gets none. The total of 20 also shows that the allowance starts anew with each
  // turn.
  gemini.pushChat(textReply("Buyurun.\n[[GORSEL:1,2,3]] [[GORSEL:4]] [[FIYAT_LISTESI]]"));
  ASSERT_TRUE(turn("M2", "yine"));
  EXPECT_EQ(sentTo(kJid, "image").size(), 20u);
}

// Handing over many times in one answer, and once more for a photo the model cannot see: one
// handover, one note, one notice.
TEST_F(AgentBounds, OneHandoverATurn) {
  gemini.pushChat(fakes::contentReply({functionCallPart("handover_to_human", {{"reason", "bir"}}),
                                       functionCallPart("handover_to_human", {{"reason", "iki"}}),
                                       functionCallPart("handover_to_human", {{"reason", "üç"}})}));
  InMsg photo = text(kJid, "M1", "bunu istiyorum");
  photo.Kind = "image";
  // These bytes do not decode as an image, so the photo itself is a second ground for a handover
  // in the same turn.
  photo.Media = "not a picture";
  ASSERT_TRUE(turn(photo));
  // One reply is scripted and one request expected: after a handover the model is not asked again
  // with the results.
  EXPECT_EQ(gemini.chatRequests().size(), 1u);
  // SQLite's substr counts characters, and the phrase has 17 of them although its first letter
  // takes two bytes.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages WHERE author='sistem' AND substr(text, 1, 17)='İnsana devredildi'"), 1);
  auto owner = sentTo(kOwnerJid, "text");
  ASSERT_EQ(owner.size(), 1u);
  // The notice carries the reason of the first call; the later ones change nothing.
  EXPECT_NE(owner[0].find("Sebep: bir"), std::string::npos) << owner[0];
  EXPECT_EQ(qAll("SELECT status FROM conversations WHERE jid=?", {kJid}).at(0).Str("status"), "devredildi");
}

// ---- what one request may carry

using testing::kFraming;
using testing::variablePart;

using AgentBudget = AgentLive;

// A text of exactly kStoredTextMax characters is kept as it is; one character more and it is cut
// and ends with the note.
TEST_F(AgentBudget, ACustomerTextIsStoredUpToItsBound) {
  const std::string note = "\n[Mesajın devamı çok uzun olduğu için kesildi.]";
  std::string turkish;
  // 70,000 letters of two bytes each, 140,000 bytes in all.
  for (int i = 0; i < 70'000; ++i) turkish += "ş";
  struct Case {
    std::string text;
    bool cut;
  };
  const std::vector<Case> cases = {
      {std::string(kStoredTextMax, 'a'), false},
      {std::string(kStoredTextMax + 1, 'a'), true},
      {std::string(4 << 20, 'b'), true},
      {turkish, true},  // counted in characters, not bytes
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "T" + std::to_string(++n);
    ASSERT_FALSE(agent->OnIncoming(text(kJid, id, c.text)));
    std::string stored = qAll("SELECT text FROM messages WHERE wa_id=?", {id}).at(0).Str("text");
    if (!c.cut) {
      EXPECT_EQ(stored, c.text) << n;
      continue;
    }
    // The note counts towards the bound: the cut text and the note together have exactly
    // kStoredTextMax characters.
    EXPECT_EQ(runeLen(stored), kStoredTextMax) << n;
    EXPECT_TRUE(endsWith(stored, note)) << n;
    // Eight bytes are four whole letters in the Turkish case, so the comparison does not split a
    // character.
    EXPECT_EQ(stored.substr(0, 8), c.text.substr(0, 8)) << n;
  }
  // The accepted messages still await an answer and no reply is scripted; marking them processed
  // leaves nothing for the settling in TearDown to ask the model about.
  mustRun("UPDATE messages SET processed=1");
}

TEST_F(AgentBudget, AHugeTextInTheHistoryIsCut) {
  // Rows stored before texts had a bound: 20 of 64 KiB, then one of 4 MiB.
  for (int i = 0; i < 20; ++i)
    agent->addMessage(kJid, "", i % 2 ? "out" : "in", i % 2 ? "temsilci" : "musteri", "text",
                      std::string(64 << 10, 'y'), "", true, 2 + i);
  // The tail "son" marks the end of the long text, so the check below can tell which part survived
  // the cut.
  agent->addMessage(kJid, "", "in", "musteri", "text", std::string(4 << 20, 'x') + "son", "", true, 30);
  agent->addMessage(kJid, "", "out", "temsilci", "text", "Anladım.", "", true, 31);
  gemini.pushChat(textReply("Yüz lira."));
  ASSERT_TRUE(turn("M1", "fiyatı ne?"));
  gemini.pushChat(textReply("Rica ederim."));
  ASSERT_TRUE(turn("M2", "teşekkürler"));
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests are checked, since the second turn carries the same long history again.
  for (const auto& r : reqs) {
    EXPECT_LE(variablePart(r), kRequestBudget + kFraming);
    auto contents = r.json()["contents"];
    // At least the cut long message, the answer "Anladım." and the new question. As the first
    // content ends in "xson", the 20 older texts were left out altogether.
    ASSERT_GE(contents.size(), 3u) << "what fits of the history stays";
    EXPECT_EQ(contents.front()["role"], "user") << "the history still starts with the customer";
    std::string first = contents.front()["parts"][0]["text"];
    EXPECT_TRUE(startsWith(first, "[…] ")) << first.substr(0, 20);
    EXPECT_TRUE(endsWith(first, "xson")) << "the newest part of a long message is kept";
  }
  EXPECT_EQ(fakes::lastContentText(reqs[1]), "teşekkürler");
}

TEST_F(AgentBudget, ThreeHundredLongTextsInOneBatch) {
  // Six times the budget together (the attack sent 64 KiB each; the bound is the same).
  for (int i = 0; i < 300; ++i)
    ASSERT_FALSE(agent->OnIncoming(text(kJid, "B" + std::to_string(i), std::to_string(i) + "#" + std::string(4 << 10, 'z'))));
  gemini.pushChat(textReply("Buyurun."));
  ASSERT_TRUE(settle());
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LE(variablePart(reqs[0]), kRequestBudget + kFraming);
  std::string asked = fakes::lastContentText(reqs[0]);
  EXPECT_TRUE(endsWith(asked, "\n299#" + std::string(4 << 10, 'z'))) << "the newest texts go whole";
  EXPECT_TRUE(startsWith(asked, "[…] ")) << "the oldest of those that go is cut, the ones before it left out";
  // Texts 200 to 299 alone would be 100 times 4 KiB, about 400 KiB. With the whole batch at six
  // times the budget, roughly the last 50 fit, so number 200 has to be missing.
  EXPECT_EQ(asked.find("\n200#"), std::string::npos);
  // The texts that were left out are marked as processed too; otherwise they would come up again
  // in a later turn.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages WHERE processed=0"), 0);
}

// Tries the smallest note, one exactly at kInlineBlobMax and one a byte above it. The first two go
// along as data; the last is replaced by a sentence that tells the model to ask for a written
// message.
TEST_F(AgentBudget, AVoiceNoteAboveTheCapIsDescribed) {
  setTools(true, true);
  struct Case {
    size_t bytes;
    bool inline_;
  } cases[] = {{4, true}, {kInlineBlobMax, true}, {kInlineBlobMax + 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    InMsg voice = text(kJid, "V" + std::to_string(++n), "");
    voice.Kind = "audio";
    // The four-byte "OggS" start is part of the size, so a case must have at least 4 bytes or the
    // subtraction would wrap around.
    voice.Media = "OggS" + std::string(c.bytes - 4, 'o');
    gemini.pushChat(textReply("Dinledim."));
    ASSERT_TRUE(turn(voice));
    auto r = gemini.chatRequests().back();
    std::string body = r.body;
    EXPECT_EQ(body.find("inlineData") != std::string::npos, c.inline_);
    // Inline data travels as base64, four characters for every three bytes begun: 4 bytes give (4
    // + 2) / 3 * 4 = 8. This comes on top of the budget for text.
    EXPECT_LE(variablePart(r), kRequestBudget + kFraming + (c.inline_ ? (c.bytes + 2) / 3 * 4 : 0));
    std::string asked = fakes::lastContentText(r);
    if (c.inline_)
      EXPECT_EQ(asked, "[Müşteri sesli mesaj gönderdi; ses ekte. Sesteki isteğe cevap ver.]");
    else
      EXPECT_EQ(asked, "[Müşteri sesli mesaj gönderdi ama çok uzun olduğu için dinlenemedi. Kibarca kısaca yazılı "
                       "olarak iletmesini rica et.]");
  }
}

// ---- media that came but cannot be opened, messages that could not be read

using AgentLostMedia = AgentLive;

// A caption comes first and the note follows on its own line; without a caption the note stands
// alone.
TEST_F(AgentLostMedia, TheModelIsToldWhatCouldNotBeOpened) {
  struct Case {
    const char *kind, *state, *caption, *note;
  } cases[] = {
      {"image", "indirilemedi", "bu var mı",
       "bu var mı\n[Müşteri bir görsel gönderdi ama görsel açılamadı. Görseli yeniden göndermesini kibarca rica et.]"},
      {"image", "saklanmadi", "",
       "[Müşteri bir görsel gönderdi ama görsel açılamadı. Görseli yeniden göndermesini kibarca rica et.]"},
      {"audio", "indirilemedi", "",
       "[Müşteri sesli mesaj gönderdi ama ses açılamadı. Yeniden göndermesini ya da yazılı iletmesini kibarca rica "
       "et.]"},
      {"document", "saklanmadi", "fatura",
       "fatura\n[Müşteri bir belge gönderdi ama belge açılamadı. Yeniden göndermesini kibarca rica et.]"},
      // A stored picture whose file is gone is no better.
      {"image", "", "", "[Müşteri bir görsel gönderdi ama görsel açılamadı. Görseli yeniden göndermesini kibarca rica et.]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.state);
    std::string waId = "L" + std::to_string(++n);
    // An empty state stands for media that was stored, so that row gets a file name, but no such
    // file is written.
    int64_t id = agent->addMessage(kJid, waId, "in", "musteri", c.kind, c.caption, *c.state ? "" : "gone.jpg", false,
                                   clock.nowMs());
    mustRun("UPDATE messages SET media_state=? WHERE id=?", {std::string(c.state), id});
    gemini.pushChat(textReply("Tekrar gönderir misiniz?"));
    // The row was inserted directly and not through OnIncoming, so the turn is armed by hand;
    // settle() lets the six seconds pass on the fake clock.
    agent->schedule(kJid, Millis(6000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(fakes::lastContentText(gemini.chatRequests().back()), c.note);
  }
  // Position 0 means the entry begins with this text. The history uses a short description in
  // place of the instruction the model got while the message was new.
  EXPECT_EQ(agent->historyFor(kJid, 24).at(0).Text.find("[müşteri görsel gönderdi; açılamadı] bu var mı"), 0u);
}

TEST_F(AgentLostMedia, AnUnreadableMessageIsNeverAnsweredNorInTheHistory) {
  InMsg unreadable = text(kJid, "U1", "");
  unreadable.Kind = "okunamadi";
  ASSERT_FALSE(agent->OnIncoming(unreadable));
  // The message is accepted without an error and stored as processed, yet it arms no timer.
  EXPECT_FALSE(agent->hasTimer(kJid));
  EXPECT_EQ(qAll("SELECT processed FROM messages WHERE wa_id='U1'").at(0).Int("processed"), 1);
  // One the bridge left unsettled is not taken either.
  agent->addMessage(kJid, "U2", "in", "musteri", "okunamadi", "", "", false, clock.nowMs());
  // U2 is unprocessed and a turn is forced. No reply is scripted, and the empty request list shows
  // that the model was not asked.
  agent->schedule(kJid, Millis(6000));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(gemini.chatRequests().empty());

  agent->addMessage(kJid, "", "in", "musteri", "text", "merhaba", "", true, clock.nowMs());
  agent->addMessage(kJid, "", "in", "musteri", "okunamadi", "", "", true, clock.nowMs());
  agent->addMessage(kJid, "", "out", "temsilci", "text", "Buyurun", "", true, clock.nowMs());
  // Settles U2 along with the rest, so that being unprocessed is not what keeps it out of the
  // history.
  mustRun("UPDATE messages SET processed=1");
  auto h = agent->historyFor(kJid, 24);
  // Three unreadable rows and the system note from SetUp are in the table as well; just the two
  // readable texts come back, oldest first.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Text, "merhaba");
  EXPECT_EQ(h[1].Text, "Buyurun");
}

}  // namespace
}  // namespace kvt
