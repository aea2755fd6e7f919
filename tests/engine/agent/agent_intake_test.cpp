/*
 * Feeds customer messages and messages the owner typed on the phone into the agent, then checks
 * the database rows, the events, the stored media and the batch timers they leave. The first test
 * builds the whole app and sends a message in through the bridge, so it has to wait for another
 * task. The others call OnIncoming and OnHuman on the fixture's agent and check at once. Time
 * comes from a fake clock, so a batch timer runs out when a test advances the clock. Settings with
 * an active profile are put in place before messages arrive, since the reply rules block a chat
 * that has none.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <regex>
#include <thread>

#include "agent/rules.h"
#include "agent_fixture.h"
#include "app/app.h"
#include "base/secrets.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::AgentTest;
using testing::EventLog;
using testing::TempDataDir;


TEST(AgentIntake, BridgeMessageIsStoredWithItsPicture) {
  TempDataDir dir;
  EventLog ev;
  FakeClock clock;
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr, ev.fn(), &clock);
  ASSERT_TRUE(made.ok()) << made.err.message();
  auto app = made.value;
  testing::activeProfileSettings();

  InMsg m;
  m.Jid = kJid;
  m.Phone = "905551112233";
  m.PushName = "Ayşe";
  m.WaID = "3EB0AA";
  m.Kind = "image";
  m.Text = "bu var mı?";
  m.Media = "\xff\xd8\xff fake jpeg bytes";
  m.Ts = 1'700'000'000'123;
  app->wa->deliverIncoming(m);
  // Delivery is handled on the bridge's task, so the test waits for both events before it looks at
  // their order or at the database.
  testing::waitUntil([&] { return ev.size() >= 2; });
  ASSERT_EQ(ev.names(), (std::vector<std::string>{"message", "conversation"}));
  EXPECT_EQ(ev.events[1].second, json({{"jid", kJid}}));

  auto convs = qAll("SELECT * FROM conversations");
  ASSERT_EQ(convs.size(), 1u);
  EXPECT_EQ(convs[0].Int("unread"), 1);
  EXPECT_EQ(convs[0].Str("name"), "Ayşe");
  EXPECT_EQ(convs[0].Int("last_in_at"), m.Ts);
  auto msgs = qAll("SELECT * FROM messages");
  ASSERT_EQ(msgs.size(), 1u);
  // Zero means the message still waits for the batch to pick it up; a blocked chat would have
  // stored 1 here.
  EXPECT_EQ(msgs[0].Int("processed"), 0);
  EXPECT_EQ(msgs[0].Str("author"), "musteri");
  std::string media = msgs[0].Str("media");
  // The stored name is 13 digits, a dash, 8 lowercase hex digits and the extension; the row holds
  // this bare name, and readMedia finds the bytes by it.
  EXPECT_TRUE(std::regex_match(media, std::regex(R"(\d{13}-[0-9a-f]{8}\.jpg)"))) << media;
  EXPECT_EQ(readMedia(media).value, m.Media);
  // The batch timer is armed on the bridge's task just after the events.
  testing::waitUntil([&] { return clock.pendingTimers() > 0; });
  EXPECT_TRUE(app->agent->hasTimer(kJid));
  EXPECT_EQ(clock.pendingTimers(), 1u);

  // The same WhatsApp message again changes nothing.
  app->agent->OnIncoming(m);
  EXPECT_EQ(ev.size(), 2u);
  EXPECT_EQ(qAll("SELECT * FROM messages").size(), 1u);
  EXPECT_EQ(qAll("SELECT unread FROM conversations")[0].Int("unread"), 1);
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir.path / "medya")) files.push_back(f.path().filename());
  // The whole folder listing is compared, so a second file saved for the repeated message would
  // fail here even if no row points to it.
  EXPECT_EQ(files, std::vector<std::string>{media}) << "the duplicate leaves no copy of its media behind";
}

TEST_F(AgentTest, OptOutIsNotedForTextOnly) {
  testing::activeProfileSettings();
  agent->OnIncoming(text(kJid, "W1", "LÜTFEN DURDUR!!!"));
  EXPECT_EQ(conv(kJid).Int("followup_off"), 1);
  EXPECT_EQ(qAll("SELECT * FROM log WHERE text=?", {"müşteri takip mesajlarını reddetti: " + kJid}).size(), 1u);

  const std::string other = "905550000009@s.whatsapp.net";
  // The caption is a word that would count as an opt-out in a text message, so the kind alone
  // makes the difference.
  InMsg img = text(other, "W2", "stop");
  img.Kind = "image";
  img.Media = "bytes";
  agent->OnIncoming(img);
  EXPECT_EQ(conv(other).Int("followup_off"), 0) << "a caption is no opt-out";
  InMsg voice = text(other, "W3", "");
  voice.Kind = "audio";
  voice.Media = "OggS";
  agent->OnIncoming(voice);
  auto rows = qAll("SELECT media FROM messages WHERE jid=? ORDER BY id", {other});
  ASSERT_EQ(rows.size(), 2u);
  // The media was just the word "bytes", with no image signature, so the extension follows from
  // the message kind and not from the content.
  EXPECT_TRUE(rows[0].Str("media").ends_with(".jpg"));
  EXPECT_TRUE(rows[1].Str("media").ends_with(".ogg"));
}

TEST_F(AgentTest, BlockedChatsStoreProcessedAndArmNothing) {
  testing::activeProfileSettings();
  // Each statement puts one chat into a state that forbids replies. The message must still be
  // stored, but already marked processed, so that no later batch answers it.
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {{"agent off for the chat", "UPDATE conversations SET ai_enabled=0 WHERE jid=?"},
               {"paused", "UPDATE conversations SET paused_until=-1 WHERE jid=?"},
               {"handed over", "UPDATE conversations SET status='devredildi' WHERE jid=?"}};
  int n = 0;
  for (auto& c : cases) {
    // Every case gets its own chat, numbered by n. The increment waits until the message id is
    // built below, so chat 905550000000 gets B0, the next one B1, and so on.
    std::string jid = "90555000000" + std::to_string(n) + "@s.whatsapp.net";
    // The row must exist before the UPDATE, which would otherwise match nothing and leave the chat
    // open.
    upsertConversation(jid, "", "", false);
    mustRun(c.sql, {jid});
    events.clear();
    int commits = 0;
    {
      auto db = engineDb();
      std::lock_guard lk(db->mutex());
      // SQLite calls the hook at each commit, and returning 0 lets the commit go ahead; any other
      // value would turn it into a rollback. Inside the callback n is the pointer to commits, not
      // the loop counter. The lock is held just while the hook is set and is released before
      // OnIncoming uses the database.
      sqlite3_commit_hook(db->raw(), [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      }, &commits);
    }
    agent->OnIncoming(text(jid, "B" + std::to_string(n++), "merhaba"));
    {
      auto db = engineDb();
      std::lock_guard lk(db->mutex());
      // The hook points at a local of this loop pass, so it has to be removed before commits goes
      // out of scope.
      sqlite3_commit_hook(db->raw(), nullptr, nullptr);
    }
    EXPECT_EQ(commits, 1) << c.name << ": stored and marked in one commit";
    auto rows = qAll("SELECT processed FROM messages WHERE jid=?", {jid});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Int("processed"), 1) << c.name;
    EXPECT_FALSE(agent->hasTimer(jid)) << c.name;
    EXPECT_EQ(events.names(), (std::vector<std::string>{"message", "conversation"})) << c.name;
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);

  // The agent switched off in the settings blocks every chat.
  ASSERT_TRUE(setSettings(json::parse(R"({"agent":{"enabled":false}})")).ok());
  agent->OnIncoming(text(kJid, "B9", "merhaba"));
  EXPECT_EQ(qAll("SELECT processed FROM messages WHERE wa_id='B9'")[0].Int("processed"), 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// The window is 6000 ms here. The second message comes at 4000, so the timer is due at 10000: at
// 9999 it is still armed, and one millisecond later it is gone. A window that did not restart
// would have ended at 6000.
TEST_F(AgentTest, EachMessageRestartsTheBatchWindow) {
  testing::activeProfileSettings();
  agent->OnIncoming(text(kJid, "A1", "bir"));
  clock.advance(Millis(4000));
  agent->OnIncoming(text(kJid, "A2", "iki"));
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advance(Millis(5999));
  EXPECT_TRUE(agent->hasTimer(kJid)) << "the window starts again at the second message";
  clock.advance(Millis(1));
  EXPECT_FALSE(agent->hasTimer(kJid));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(AgentTest, OwnerOnThePhoneTakesOver) {
  testing::activeProfileSettings();
  agent->OnIncoming(text(kJid, "C1", "fiyat?"));
  agent->OnIncoming(text(kJid, "C2", "var mı"));
  ASSERT_TRUE(agent->hasTimer(kJid));
  events.clear();

  // The message is dated 5 ms before the clock, which tells apart the two times checked below:
  // last_human_at takes the message's own time, while the pause is counted from now.
  HumanMsg h{kJid, "H1", "text", "ben bakıyorum", clock.nowMs() - 5};
  agent->OnHuman(h);
  Row c = conv(kJid);
  // Three hours of pause, 3 × 3,600,000 = 10,800,000 ms.
  EXPECT_EQ(c.Int("paused_until"), clock.nowMs() + 3 * 3'600'000);
  EXPECT_EQ(c.Str("paused_reason"), "telefondan elle yazıldı");
  EXPECT_EQ(c.Int("last_human_at"), h.Ts);
  EXPECT_EQ(c.Str("name"), "Ayşe");
  // The customer's two waiting messages count as handled by the owner, so the agent won't answer
  // them once the pause ends.
  EXPECT_TRUE(qAll("SELECT * FROM messages WHERE direction='in' AND processed=0").empty());
  auto own = qAll("SELECT * FROM messages WHERE wa_id='H1'");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Str("author"), "insan");
  EXPECT_EQ(own[0].Int("processed"), 1);
  EXPECT_FALSE(agent->hasTimer(kJid));
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"message", "conversation"}));
  EXPECT_EQ(replyBlockReason(getConv(kJid), agentSettings(), clock.nowMs()), "geçici olarak susturuldu");

  // An indefinite pause stays indefinite; an unknown chat is created.
  mustRun("UPDATE conversations SET paused_until=-1 WHERE jid=?", {kJid});
  agent->OnHuman(HumanMsg{kJid, "H2", "text", "yine ben", clock.nowMs()});
  // A plain overwrite would have replaced -1 with a time three hours ahead and so let the agent
  // resume by itself.
  EXPECT_EQ(conv(kJid).Int("paused_until"), -1);
  agent->OnHuman(HumanMsg{"905550000077@s.whatsapp.net", "H3", "text", "selam", clock.nowMs()});
  EXPECT_EQ(conv("905550000077@s.whatsapp.net").Str("paused_reason"), "telefondan elle yazıldı");
}

}  // namespace
}  // namespace kvt
