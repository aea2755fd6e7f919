/*
 * Plays customer messages into the agent and checks the model requests, messenger calls, database
 * rows and events that result. A turn runs beside the test's thread while time stands still on a
 * fake clock, so the tests alternate: wait until the turn sleeps on the clock, advance it by an
 * exact amount, look again. An incoming message is stored and opens a batch window; after it the
 * turn asks the model, pauses, types and sends. Other tests call single stages directly, such as
 * history, handover, turn preparation and the reply text functions. The last ones replace the
 * agent, the database copy or the write access to check that a message is neither lost nor
 * answered twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_fixture.h"
#include "base/db.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "test_env.h"

namespace kvt {
namespace {

using fakes::FakeGemini;
using fakes::textReply;
using testing::AgentTest;


// An agent on the fake clock that talks to the scripted Gemini.
class AgentTurn : public testing::GeminiAgentTest {
 protected:
  void TearDown() override {
    // A failed expectation may leave a turn asleep on the fake clock: run time out for it.
    for (int i = 0; i < 500 && agent->isRunning(kJid); ++i) {
      // Each round wakes the turn with a fake minute, then gives its thread 2 ms of real time to
      // run on. The cap of 500 rounds keeps a stuck turn from hanging the test here.
      clock.advance(Millis(60'000));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    GeminiAgentTest::TearDown();
  }
  // Waits in real time until the chat's reply task is over.
  bool turnEnds() {
    return testing::waitUntil([&] { return !agent->isRunning(kJid); });
  }
  // Waits in real time until the messenger has seen n calls.
  bool seen(size_t n) {
    // At least n, not exactly n: the turn's thread may already have made its next call when this
    // looks.
    return testing::waitUntil([&] { return wa.sent().size() >= n; });
  }
};

TEST_F(AgentTurn, ABatchOfMessagesIsOneRequestAndOnePacedReply) {
  // The blanks around the scripted reply are there on purpose: the customer must get it trimmed.
  gemini.pushChat(textReply("  Merhaba, buyurun \n"));
  agent->OnIncoming(text(kJid, "M1", "selam"));
  clock.advance(Millis(2000));
  agent->OnIncoming(text(kJid, "M2", "fiyat"));
  clock.advance(Millis(2000));
  agent->OnIncoming(text(kJid, "M3", "ne kadar?"));
  // The messages come at 0, 2,000 and 4,000 ms, and each restarts the 6 s window. At 9,999 ms
  // there is still no request, although a window counted from the first message would have closed
  // at 6,000.
  clock.advance(Millis(5999));
  EXPECT_TRUE(gemini.chatRequests().empty());
  clock.advance(Millis(1));
  // First reply to a new customer: 20 + 25 × 0.5 s after the turn began.
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The turn is already asleep in its first-reply delay, so the model was asked before the delay
  // and not after it. That also makes the request list stable to read here.
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  auto contents = reqs[0].json()["contents"];
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.back()["role"], "user");
  EXPECT_EQ(contents.back()["parts"][0]["text"], "selam\nfiyat\nne kadar?");
  // The batch is marked processed while the reply is still waiting, so a message that comes now
  // belongs to the next turn.
  EXPECT_TRUE(qAll("SELECT * FROM messages WHERE processed=0").empty());
  EXPECT_EQ(wa.sent().at(0).kind, "read");
  EXPECT_EQ(wa.sent().at(0).text, "M1,M2,M3");

  // 20,000 + 25,000 × 0.5 = 32,500 ms, checked one millisecond short and then exactly.
  clock.advance(Millis(32'499));
  EXPECT_EQ(wa.sent().size(), 1u) << "still in the first-reply delay";
  clock.advance(Millis(1));
  ASSERT_TRUE(seen(2));
  EXPECT_EQ(wa.sent().back().kind, "typing-on");
  ASSERT_TRUE(clock.waitForSleepers(1));  // typing: 16 characters → the 1,500 ms minimum
  clock.advance(Millis(1499));
  EXPECT_EQ(wa.sent().size(), 2u);
  clock.advance(Millis(1));
  ASSERT_TRUE(turnEnds());
  auto sent = wa.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].kind, "typing-off");
  EXPECT_EQ(sent[3].kind, "text");
  EXPECT_EQ(sent[3].text, "Merhaba, buyurun");
  auto out = qAll("SELECT * FROM messages WHERE author='temsilci'");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Str("wa_id"), "TXT4");
  // The fake clock has not moved since the advance that ended the typing, so the stored time can
  // be compared exactly.
  EXPECT_EQ(conv(kJid).Int("last_out_at"), clock.nowMs());
  EXPECT_EQ(events.names().back(), "conversation");
}

// The model has already answered when the owner writes, and only the delay holds the reply back.
// The turn therefore has to look at the chat again after waking, before it types or sends.
TEST_F(AgentTurn, OwnerWritingDuringTheDelayStopsTheReply) {
  gemini.pushChat(textReply("Merhaba"));
  agent->OnIncoming(text(kJid, "M1", "selam"));
  clock.advance(Millis(6000));
  ASSERT_TRUE(clock.waitForSleepers(1));
  agent->OnHuman(HumanMsg{kJid, "H1", "text", "ben ilgileniyorum", clock.nowMs()});
  // Drops the events of the owner's own message, so that whatever is left at the end came from the
  // stopped turn.
  events.clear();
  clock.advance(Millis(32'500));
  ASSERT_TRUE(turnEnds());
  // The read receipt went out before the owner wrote and is allowed; a text is not.
  for (auto& s : wa.sent()) EXPECT_NE(s.kind, "text") << s.text;
  EXPECT_TRUE(qAll("SELECT * FROM messages WHERE author IN ('temsilci','sistem')").empty());
  EXPECT_TRUE(events.names().empty()) << "a stopped turn emits nothing";
}

TEST_F(AgentTurn, AMessageDuringARunningTurnWaitsForIt) {
  mustRun("INSERT INTO conversations(jid,created_at) VALUES(?,1)", {kJid});
  // An outgoing row of any author shown in these tests, even a system note, makes the chat no
  // longer new. The next sleep is then the typing pause.
  agent->addMessage(kJid, "", "out", "sistem", "text", "not", "", true, 1);  // no first-reply delay
  gemini.pushChat(textReply("bir"));
  gemini.pushChat(textReply("iki"));
  agent->OnIncoming(text(kJid, "M1", "ilk"));
  clock.advance(Millis(6000));
  ASSERT_TRUE(seen(2));                   // read, typing-on
  ASSERT_TRUE(clock.waitForSleepers(1));  // the first turn is typing
  // M2 opens its own 6 s window while the first turn is still typing. The 1,500 ms of typing use
  // up part of it, which leaves 4,500 ms.
  agent->OnIncoming(text(kJid, "M2", "ikinci"));
  clock.advance(Millis(1500));  // the first turn's typing ends; the second window is 4.5 s short
  ASSERT_TRUE(turnEnds());
  EXPECT_EQ(gemini.chatRequests().size(), 1u);
  clock.advance(Millis(4500));
  // The first turn made four calls: read, typing-on, typing-off and text. Calls five and six
  // belong to the second turn.
  ASSERT_TRUE(seen(6));  // read, typing-on of the second turn
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(Millis(1500));
  ASSERT_TRUE(turnEnds());
  auto reqs = gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The last entry holds M2 alone. M1 was taken by the first turn and must not be joined to the
  // new question.
  EXPECT_EQ(reqs[1].json()["contents"].back()["parts"][0]["text"], "ikinci");
  auto texts = qAll("SELECT text FROM messages WHERE author='temsilci' ORDER BY id");
  ASSERT_EQ(texts.size(), 2u);
}

TEST_F(AgentTurn, AModelFailureLeavesANote) {
  mustRun("INSERT INTO conversations(jid,created_at) VALUES(?,1)", {kJid});
  // Makes the chat an old one, so a first-reply delay cannot come into play.
  agent->addMessage(kJid, "", "out", "insan", "text", "merhaba", "", true, 1);
  // An error answer, and answers that succeed but carry nothing for the customer.
  struct Case {
    const char* name;
    fakes::Reply reply;
    const char* note;
  } cases[] = {
      {"error", fakes::errorReply(400, "bozuk istek", "INVALID_ARGUMENT"), "Cevap üretilemedi: Gemini hatası 400: bozuk istek"},
      {"prompt blocked", fakes::rawReply(json::parse(R"({"promptFeedback":{"blockReason":"SAFETY"}})")),
       "Cevap üretilemedi: model boş cevap verdi (güvenlik filtresi ya da aday yok)"},
      {"candidate blocked",
       fakes::rawReply(json::parse(R"({"candidates":[{"finishReason":"SAFETY","index":0}]})")),
       "Cevap üretilemedi: model boş cevap verdi (güvenlik filtresi ya da aday yok)"},
  };
  int n = 0;
  for (auto& c : cases) {
    gemini.pushChat(c.reply);
    events.clear();
    // Each case needs a new message id, because a second message with a stored id is treated as a
    // copy and starts nothing.
    agent->OnIncoming(text(kJid, "M" + std::to_string(++n), "selam"));
    clock.advance(Millis(6000));
    // No further advance is needed: a turn without an answer ends without a typing pause.
    ASSERT_TRUE(turnEnds()) << c.name;
    // The notes of earlier cases stay in the table, so the newest by id is the one that belongs to
    // this case.
    auto notes = qAll("SELECT text FROM messages WHERE author='sistem' ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0].Str("text"), c.note) << c.name;
    EXPECT_EQ(events.names().back(), "conversation") << c.name;
  }
  EXPECT_EQ(qAll("SELECT * FROM messages WHERE author='sistem'").size(), 3u);
  // SQLite's substr counts characters, not bytes: the prefix is 13 characters long although its
  // dotless ı takes two bytes.
  EXPECT_EQ(qAll("SELECT * FROM log WHERE level='error' AND substr(text, 1, 13)='model hatası:'").size(), 3u);
  for (const auto& s : wa.sent()) EXPECT_EQ(s.kind, "read") << "nothing reaches the customer";
}

TEST_F(AgentTest, HistoryMergesTurnsAndStartsWithTheCustomer) {
  const std::string j = kJid;
  // An outgoing message at the head of the history is dropped, because the list has to open with
  // the customer.
  agent->addMessage(j, "", "out", "temsilci", "text", "eski cevap", "", true, 1);
  agent->addMessage(j, "", "in", "musteri", "text", "bir", "", true, 2);
  agent->addMessage(j, "", "in", "musteri", "image", "bu", "a.jpg", true, 3);
  // The note is left out without splitting the customer's run: the rows at 2, 3 and 5 still merge
  // into one entry.
  agent->addMessage(j, "", "out", "sistem", "text", "not", "", true, 4);
  agent->addMessage(j, "", "in", "musteri", "audio", "", "a.ogg", true, 5);
  agent->addMessage(j, "", "out", "insan", "text", "bakıyorum", "", true, 6);
  agent->addMessage(j, "", "out", "temsilci", "image", "model", "b.jpg", true, 7);
  // The last argument before the time is the processed flag. An unprocessed message is still to be
  // asked, so it stays out of the history.
  agent->addMessage(j, "", "in", "musteri", "text", "bekleyen", "", false, 8);
  auto h = agent->historyFor(j, 24);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Role, "user");
  // Media rows become a label followed by their text. The voice message has no text, which is why
  // the entry ends in a blank.
  EXPECT_EQ(h[0].Text, "bir\n[müşteri görsel gönderdi] bu\n[sesli mesaj] ");
  EXPECT_EQ(h[1].Role, "assistant");
  EXPECT_EQ(h[1].Text, "[ekip arkadaşı yazdı] bakıyorum\n[görsel gönderildi] model");
  // Notes count toward the limit although they are dropped.
  EXPECT_EQ(agent->historyFor(j, 3).size(), 2u);
  // A limit of 3 reaches back to the voice message at 5. A limit of 2 takes only the rows at 6 and
  // 7, both outgoing, and with leading outgoing rows dropped nothing remains.
  EXPECT_TRUE(agent->historyFor(j, 2).empty()) << "no customer message among the newest two settled rows";
}

TEST_F(AgentTest, HandoverMarksTheChatAndTellsTheOwner) {
  // The notice goes to the account's own jid, so the owner reads it in the chat with themselves.
  wa.me = "905559999999@s.whatsapp.net";
  upsertConversation(kJid, "905551112233", "Ayşe", false);
  events.clear();
  agent->handover(kJid, "panelden devralındı");
  Row c = conv(kJid);
  EXPECT_EQ(c.Str("status"), "devredildi");
  EXPECT_EQ(c.Str("paused_reason"), "panelden devralındı");
  // The chat is held by its status, not by a timed pause, so there is no moment at which it would
  // resume by itself.
  EXPECT_EQ(c.Int("paused_until"), 0);
  EXPECT_EQ(qAll("SELECT text FROM messages WHERE author='sistem'")[0].Str("text"), "İnsana devredildi: panelden devralındı");
  EXPECT_EQ(events.names(), (std::vector<std::string>{"message", "conversation"}));
  auto sent = wa.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jid, wa.me);
  EXPECT_EQ(sent[0].text, "🙋 Konuşma size devredildi\nKişi: Ayşe +905551112233\nSebep: panelden devralındı");

  // In the owner's language, the reason too where it is one of the engine's own texts.
  ASSERT_TRUE(setSettings(json{{"ui_lang", "en"}}).ok());
  // This reason matches one of the engine's own Turkish texts and is translated in the notice. An
  // empty one, as in the next call, is shown as a dash.
  agent->handover(kJid, "Müşteri görsel gönderdi, seçili model görselleri anlamıyor");
  agent->handover(kJid, "");
  // The earlier list is a copy taken before these two calls, so it has to be read again.
  sent = wa.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].text,
            "🙋 Conversation handed over to you\nContact: Ayşe +905551112233\n"
            "Reason: Customer sent an image; the selected model can't read images");
  EXPECT_EQ(sent[2].text, "🙋 Conversation handed over to you\nContact: Ayşe +905551112233\nReason: -");
}

TEST_F(AgentTest, VoiceMessagesFollowTheProfile) {
  Profile hears;
  hears.Caps.Audio = true;
  std::vector<TurnItem> items = {{"text", "merhaba", "", 1}, {"audio", "", "OggS", 2}};
  // Items join with a line break in their order, and the voice message adds an instruction in
  // brackets that tells the model what is attached.
  auto a = agent->prepareTurn(items, "cevap", hears);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.value.User.Text, "merhaba\n[Müşteri sesli mesaj gönderdi; ses ekte. Sesteki isteğe cevap ver.]");
  ASSERT_TRUE(a.value.User.Audio);
  EXPECT_EQ(a.value.User.Audio->Mime, "audio/ogg");
  // A default profile has no audio capability. The recording is left out and the model is told to
  // ask for the message in writing, so it does not answer something it never heard.
  auto b = agent->prepareTurn(items, "cevap", Profile{});
  EXPECT_EQ(b.value.User.Text,
            "merhaba\n[Müşteri sesli mesaj gönderdi ama dinlenemedi. Kibarca yazılı olarak iletmesini rica et.]");
  EXPECT_FALSE(b.value.User.Audio);
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// Recognised markers are cut from the text and become calls numbered m1, m2 and so on in their
// order. An order that cannot be read turns into a handover instead of being dropped. A marker
// ends at the first "]]": with nested brackets the order breaks off after "[[1", and "}]]" stays
// in the text. Names are case-sensitive, so the lower-case marker is plain text.
TEST(ReplyMarkers, ParseMarkers) {
  struct Case {
    const char* reply;
    const char* text;
    const char* calls;  // JSON list of [id, name, args]
  } cases[] = {
      {"Buyurun modeller.\n[[GORSEL:#3, 7]]", "Buyurun modeller.", R"([["m1","send_product_images",{"product_ids":[3,7]}]])"},
      {"[[GORSEL:3]] [[FIYAT_LISTESI]] [[DEVIR:  ]]", "",
       R"([["m1","send_product_images",{"product_ids":[3]}],["m2","send_price_list",{}],["m3","handover_to_human",{"reason":"model devretti"}]])"},
      {"[[DEVIR]]", "", R"([["m1","handover_to_human",{"reason":"model devretti"}]])"},
      {"[[DEVIR: fiyat pazarlığı ]]", "", R"([["m1","handover_to_human",{"reason":"fiyat pazarlığı"}]])"},
      {"[[GORSEL:abc]]", "", R"([["m1","send_product_images",{"product_ids":[]}]])"},
      {R"(Tamam [[SIPARIS:{"items":"2 adet","total":"500"}]])", "Tamam",
       R"([["m1","save_order",{"items":"2 adet","total":"500"}]])"},
      {"[[SIPARIS]]", "", R"([["m1","handover_to_human",{"reason":"sipariş komutu okunamadı"}]])"},
      {"[[SIPARIS:null]]", "", R"([["m1","handover_to_human",{"reason":"sipariş komutu okunamadı"}]])"},
      {"[[SIPARIS:{bozuk]]", "", R"([["m1","handover_to_human",{"reason":"sipariş komutu okunamadı"}]])"},
      {R"([[SIPARIS:{"items":[[1]]}]])", "}]]", R"([["m1","handover_to_human",{"reason":"sipariş komutu okunamadı"}]])"},
      {"bir\n\n\n\niki [[gorsel:3]]", "bir\n\niki [[gorsel:3]]", "[]"},
  };
  for (auto& c : cases) {
    Markers m = parseMarkers(c.reply);
    EXPECT_EQ(m.Text, c.text) << c.reply;
    json got = json::array();
    for (auto& t : m.Calls) got.push_back(json::array({t.ID, t.Name, t.Args}));
    // Comparing parsed JSON makes the key order and spacing of the expected strings irrelevant.
    EXPECT_EQ(got, json::parse(c.calls)) << c.reply;
  }
  // The bracket rule of cleanReply removes from the first "[" to the first "]", so one closing
  // bracket of the unrecognised marker is left over.
  EXPECT_EQ(cleanReply(parseMarkers("iki [[gorsel:3]]").Text), "iki ]");
}

TEST(ReplyMarkers, CleanReply) {
  // 240 characters between the brackets are the most that still count as a note to remove; with
  // 241 the text stays untouched. A bracket pair that spans a line break also stays.
  std::string note240 = "[" + std::string(240, 'x') + "]", note241 = "[" + std::string(241, 'x') + "]";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Bu **harika** bir ürün", "Bu *harika* bir ürün"},
      {"Seçenekler:\n- kırmızı\n* mavi", "Seçenekler:\n• kırmızı\n• mavi"},
      {"Liste:\n\n  - bir", "Liste:\n• bir"},
      {"a" + note240 + "b", "ab"},
      {"a" + note241 + "b", "a" + note241 + "b"},
      {"[not\nsatır]", "[not\nsatır]"},
      {"[Sistem: düşün] Merhaba", "Merhaba"},
      {"  bir  \n\n\n\niki \t\nüç  ", "bir\n\niki\nüç"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanReply(c.in), c.out) << c.in;
}

TEST_F(AgentTurn, AMarkersTurnMakesOneCall) {
  // A profile without tools puts the agent into marker mode: the request carries no tools, and
  // actions are read from the reply's text.
  ASSERT_TRUE(setSettings(json::parse(R"({"ai":{"profiles":[{"id":"p1","type":"gemini","name":"T","model":"m",
      "caps":{"text":true,"tools":false}}]}})")).ok());
  mustRun("INSERT INTO conversations(jid,created_at) VALUES(?,1)", {kJid});
  agent->addMessage(kJid, "", "out", "insan", "text", "merhaba", "", true, 1);
  gemini.pushChat(textReply("Tabii **bakın**:\n[[GORSEL:3]]"));
  // Queued so that a wrong second request would get an answer and show up in the count below, not
  // as a failed turn.
  gemini.pushChat(textReply("ikinci çağrı olmamalı"));
  agent->OnIncoming(text(kJid, "M1", "modeller?"));
  clock.advance(Millis(6000));
  ASSERT_TRUE(seen(2));
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(Millis(1500));
  ASSERT_TRUE(turnEnds());
  EXPECT_EQ(gemini.chatRequests().size(), 1u);
  EXPECT_FALSE(gemini.chatRequests()[0].json().contains("tools"));
  EXPECT_EQ(wa.sent().back().text, "Tabii *bakın*:");
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// A model that answers at once and can take a picture of the database files while it is asked.
class SnapshotModel final : public Model {
 public:
  Result<ChatResp> Chat(const CallCtx&, const Profile&, const std::string&, const ChatReq& req) override {
    {
      // Held only while recording. The hook below runs unlocked, because one that called texts()
      // would otherwise block on the same non-recursive mutex.
      std::lock_guard lk(mu);
      userTexts.push_back(req.Messages.empty() ? "" : req.Messages.back().Text);
    }
    // Runs before the answer is returned, so a hook sees the database exactly as it is while the
    // turn waits for the model.
    if (onChat) onChat();
    ChatResp r;
    r.Text = "cevap " + std::to_string(userTexts.size());
    r.Usage = {100, 5, 0};
    return r;
  }
  Result<std::vector<std::string>> ListModels(const CallCtx&, const Profile&, const std::string&) override {
    return std::vector<std::string>{};
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu);
    return userTexts;
  }
  std::function<void()> onChat;
  std::mutex mu;
  std::vector<std::string> userTexts;
};

// What a crash of the process leaves behind at this moment: the database and its log as written
// so far, the connection never closed.
void copyAsCrashLeavesIt(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto db = engineDb();
  // Keeps writers that take this mutex out until both files are copied; a write in between could
  // leave database and log from different moments.
  std::lock_guard lk(db->mutex());
  std::filesystem::create_directories(to);
  // The shared-memory file is not needed, since SQLite rebuilds it from the log on opening. Both
  // listed files must exist, as copy_file throws otherwise.
  for (std::string ext : {"", "-wal"})
    std::filesystem::copy_file(from / ("veri.sqlite" + ext), to / ("veri.sqlite" + ext),
                               std::filesystem::copy_options::overwrite_existing);
}

class AgentCrash : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_FALSE(secrets->Set("profile:p1", "k"));
    restartOn(model);
    testing::activeProfileSettings();
    // An earlier note: no first-reply delay, only the typing pause.
    mustRun("INSERT INTO conversations(jid,created_at) VALUES(?,1)", {kJid});
    agent->addMessage(kJid, "", "out", "sistem", "text", "not", "", true, 1);
  }
  void TearDown() override {
    // The test drops its agent at the end of each round, so there may be none left to wait for.
    for (int i = 0; i < 500 && agent && agent->isRunning(kJid); ++i) {
      clock.advance(Millis(60'000));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    AgentTest::TearDown();
  }
  // Every restart gets the same secrets object, so the key stored in SetUp is still there for the
  // new agent.
  void restartOn(std::shared_ptr<SnapshotModel> m) { startAgent(std::move(m), secrets); }
  // One customer message through its whole turn: batch window, typing pause, reply.
  bool answered(const std::string& waId, const std::string& body) {
    agent->OnIncoming(text(kJid, waId, body));
    clock.advance(Millis(6000));
    // The turn must be asleep in its typing pause before time moves on; an advance made too early
    // would not count toward that pause.
    if (!clock.waitForSleepers(1)) return false;
    clock.advance(Millis(1500));
    return testing::waitUntil([&] { return !agent->isRunning(kJid); });
  }

  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  std::shared_ptr<SnapshotModel> model = std::make_shared<SnapshotModel>();
};

// A crash while the model is asked, or after the reply left but before it was stored: after the
// restart the customer's message is there, and the next turn does not answer it again.
TEST_F(AgentCrash, ATakenMessageSurvivesACrashAndIsNotAnsweredTwice) {
  for (const char* at : {"model", "send"}) {
    SCOPED_TRACE(at);
    // The previous round ended on its crash copy, so each round goes back to the first database
    // and settles what is still open there.
    ASSERT_FALSE(openDB(db.path));
    restartOn(model);
    mustRun("UPDATE messages SET processed=1");
    const auto crashDir = db.path / ("crash-" + std::string(at));
    bool flushedBeforeSend = false;
    auto snap = [&] {
      copyAsCrashLeavesIt(db.path, crashDir);
      // Read at the moment of the hook: no deferred writes may be pending once the reply is about
      // to leave.
      flushedBeforeSend = !engineDb()->deferredPending();
    };
    (std::string(at) == "model" ? model->onChat : wa.onSendText) = snap;
    ASSERT_TRUE(answered(std::string("M-") + at, "ilk"));
    // The hook refers to locals of this round and must not outlive them.
    model->onChat = nullptr;
    wa.onSendText = nullptr;
    if (std::string(at) == "send") {
      EXPECT_TRUE(flushedBeforeSend) << "the taken message is on disk before the reply leaves";
    }

    // The restart: a new agent on what the crash left.
    agent.reset();
    ASSERT_FALSE(openDB(crashDir));
    auto taken = qAll("SELECT processed FROM messages WHERE wa_id=?", {std::string("M-") + at});
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].Int("processed"), 1);
    // A new model starts with an empty list, so its count covers only requests made after the
    // restart.
    auto after = std::make_shared<SnapshotModel>();
    restartOn(after);
    // The messenger lives through the restart and still holds the crashed turn's text, hence a
    // difference and not a total.
    size_t textsBefore = 0;
    for (auto& s : wa.sent()) textsBefore += s.kind == "text";
    ASSERT_TRUE(answered(std::string("N-") + at, "ikinci"));
    ASSERT_EQ(after->texts().size(), 1u);
    EXPECT_EQ(after->texts()[0], "ikinci") << "the message of the crashed turn is history, not asked again";
    size_t texts = 0;
    for (auto& s : wa.sent()) texts += s.kind == "text";
    EXPECT_EQ(texts, textsBefore + 1);
    agent.reset();
  }
}

// The engine stops within a chat's batch window and starts again: the chat is taken up as if
// its last message had just come, and answered once; a message that has waited longer than the
// backlog limit by then is only shown.
TEST_F(AgentTurn, AMessagePendingAtAStopIsAnsweredOnceAfterTheRestart) {
  gemini.pushChat(textReply("Buyurun, nasıl yardımcı olabilirim?"));
  agent->OnIncoming(text(kJid, "P1", "selam"));
  const std::string late = "905550000099@s.whatsapp.net";
  auto old = text(late, "P2", "eski");
  // One millisecond past the limit, the nearest age that is too old to be answered.
  old.Ts = clock.nowMs() - kBacklogMs - 1;
  agent->OnIncoming(old);
  ASSERT_TRUE(agent->hasTimer(kJid));
  // Stands for a new start of the engine: a new agent on the same database and messenger, with no
  // timers until resumePending() sets them from the stored messages.
  auto restart = [&] {
    auto secrets = std::make_shared<memSecrets>();
    ASSERT_FALSE(secrets->Set("profile:p1", "test-key"));
    startAgent(std::make_shared<geminiModel>(), secrets);
    agent->resumePending();
  };
  restart();
  EXPECT_TRUE(agent->hasTimer(kJid));
  EXPECT_FALSE(agent->hasTimer(late));
  // The late message is settled without a reply, so a later restart does not pick it up either.
  EXPECT_EQ(qAll("SELECT processed FROM messages WHERE wa_id='P2'").at(0).Int("processed"), 1);
  auto texts = [&] {
    size_t n = 0;
    for (const auto& e : wa.sent()) n += e.kind == "text";
    return n;
  };
  // The batch window, the first-reply wait and the typing pause all pass on the fake clock.
  testing::waitUntil([&] {
    if (texts() > 0) return true;
    // Time moves only when something waits on the clock. Otherwise it could run far ahead while
    // the turn's thread is still at work.
    if (clock.waitForSleepers(1, Millis(2)) || clock.pendingTimers() > 0) clock.advance(Millis(1000));
    return false;
  });
  ASSERT_TRUE(turnEnds());
  EXPECT_EQ(texts(), 1u);
  EXPECT_EQ(qAll("SELECT processed FROM messages WHERE wa_id='P1'").at(0).Int("processed"), 1);

  // Started once more: nothing is left to answer.
  restart();
  EXPECT_FALSE(agent->hasTimer(kJid));
  EXPECT_EQ(gemini.chatRequests().size(), 1u);
}

// A store that cannot be done is the caller's to know: nothing of the message stays, no timer
// runs, and the bridge withholds the receipt. A copy already stored is no failure.
TEST_F(AgentTurn, AFailedStoreIsReportedAndLeavesNothing) {
  // Lets a blocked write give up after 20 ms instead of holding up the test; the usual wait is set
  // again below.
  ASSERT_FALSE(engineDb()->exec("PRAGMA busy_timeout=20"));
  auto other = Db::open(db.path / "veri.sqlite");
  ASSERT_TRUE(other.ok()) << other.err.message();
  // Takes SQLite's single write lock at once without changing anything, so the engine's writes
  // fail until the COMMIT.
  ASSERT_FALSE(other.value->exec("BEGIN IMMEDIATE"));
  EXPECT_TRUE(agent->OnIncoming(text(kJid, "F1", "selam")));
  EXPECT_TRUE(agent->OnHuman(HumanMsg{kJid, "F2", "text", "ben bakarım", clock.nowMs()}));
  ASSERT_FALSE(other.value->exec("COMMIT"));
  EXPECT_TRUE(qAll("SELECT * FROM messages").empty());
  EXPECT_TRUE(qAll("SELECT * FROM conversations").empty());
  EXPECT_FALSE(agent->hasTimer(kJid));
  ASSERT_FALSE(engineDb()->exec("PRAGMA busy_timeout=5000"));

  // The same id is accepted now, which shows that the failed attempt left no trace that would make
  // this one a copy.
  EXPECT_FALSE(agent->OnIncoming(text(kJid, "F1", "selam")));
  EXPECT_FALSE(agent->OnIncoming(text(kJid, "F1", "selam"))) << "the second copy";
  EXPECT_EQ(qAll("SELECT * FROM messages WHERE wa_id='F1'").size(), 1u);
  // The second copy must not raise the unread count either.
  EXPECT_EQ(conv(kJid).Int("unread"), 1);
}
}  // namespace
}  // namespace kvt
