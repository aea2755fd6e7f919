// Follow-up reminders: usable steps and waits, the placeholders, the due rule and the pass as the
// reminder loop runs it.
#include "agent/followup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "appt_fixture.h"
#include "base/messenger.h"
#include "shop/media.h"
#include "test_env.h"
#include "util/clock.h"

namespace kvt::testing {
namespace {

constexpr int64_t kMin = 60'000;
// The default first step as sent to "Ece Nur": only the first name is used, and the opt-out line
// follows after a blank line.
const std::string kStep1Out =
    "Merhaba Ece, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊\n\n"
    "(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)";
const std::string kStep2Out =
    "Merhaba Ece, dünkü konuşmamızı hatırlatmak istedim. Devam etmek isterseniz bu mesaja yazmanız yeterli.\n\n"
    "(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)";

// Records what would go to the chats and can be told to fail. Its methods lock because the loop
// test sends from the agent's thread while the test reads; the tests that tick by hand read the
// fields directly.
class FollowMessenger : public Messenger {
 public:
  void MarkRead(const std::string&, const std::vector<std::string>&) override {}
  std::string MeJid() override { return ""; }
  Result<std::string> SendImage(const std::string&, const std::string&, const std::string&) override {
    return Error("desteklenmiyor");
  }
  Result<std::string> SendText(const std::string& jid, const std::string& text) override {
    std::lock_guard lk(mu);
    // Logged before the failure check, so a failed attempt appears in log but not in sent.
    log.push_back("send " + jid);
    if (failNext > 0) {
      --failNext;
      return Error("WhatsApp bağlı değil");
    }
    sent.emplace_back(jid, text);
    // Ids count successful sends: the first is wa1, and a failure uses up no number.
    return "wa" + std::to_string(sent.size());
  }
  std::string Status() override {
    std::lock_guard lk(mu);
    return status;
  }
  void Typing(const std::string& jid, bool on) override {
    std::lock_guard lk(mu);
    log.push_back((on ? "typing-on " : "typing-off ") + jid);
  }
  size_t sentCount() {
    std::lock_guard lk(mu);
    return sent.size();
  }

  std::mutex mu;
  // The value that lets a reminder pass run; with another one, as in PassGates, nothing is sent.
  std::string status = "bagli";
  int failNext = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> log;
};

struct NoStop : Stopper {
  bool stop() override { return false; }
};

// Pauses return at once; the asked durations are kept.
class FollowupPauseClock : public Clock {
 public:
  std::vector<int64_t> slept;
  // Follow-ups are timed by Deps::now, not by this clock, so a constant is enough.
  int64_t nowMs() override { return 0; }
  // The callback is dropped and never runs. A message given to OnIncoming is stored and updates
  // the chat, but no reply turn follows it in these tests.
  std::shared_ptr<Stopper> afterFunc(Millis, std::function<void()>) override { return std::make_shared<NoStop>(); }
  bool sleep(Millis d, std::stop_token) override {
    slept.push_back(d.count());
    // True tells the caller that the pause ran to its end, so the pass goes on to send.
    return true;
  }
};

ReminderStep step(double after, const std::string& unit, const std::string& text = "t") { return {after, unit, text}; }

TEST(FollowUpSteps, UsableStepsAndWaits) {
  Reminders r;
  // The zero, blank and negative steps are dropped first, and only then is the list cut to two.
  // "a" and "b" remain although they stand fourth and fifth, and "third" falls to the cut.
  r.Steps = {step(0, "saat", "zero"), step(2, "saat", " \n"), step(-1, "gun", "neg"),
             step(3, "saat", "a"),    step(1, "gun", "b"),    step(5, "saat", "third")};
  auto steps = followUpSteps(r);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Text, "a");
  EXPECT_EQ(steps[1].Text, "b");
  // The look-back window is 48 hours plus the waits of the usable steps: 48 + 3 + 24 = 75 hours.
  // Without steps the 48 hours remain.
  EXPECT_EQ(followUpWindowMs(r), 48 * kHour + 3 * kHour + 24 * kHour);

  // Waits shorter than 15 minutes are raised to that: 0.1 hours would be 6 minutes. Units other
  // than the exact "gun" count as hours, so "hafta" and "Gun" give 2 hours. Fractions of a
  // millisecond are cut off: 0.3333333 hours is 1,199,999.88 ms and becomes 1,199,999.
  struct Case {
    double after;
    const char* unit;
    int64_t ms;
  } cases[] = {
      {3, "saat", 3 * kHour},  {1, "gun", 24 * kHour},  {0.1, "saat", 15 * kMin},   {0.005, "gun", 15 * kMin},
      {1.5, "gun", 36 * kHour}, {2, "hafta", 2 * kHour}, {2, "Gun", 2 * kHour},      {0.3333333, "saat", 1'199'999},
  };
  for (const auto& c : cases) EXPECT_EQ(waitMs(step(c.after, c.unit)), c.ms) << c.after << " " << c.unit;
  EXPECT_EQ(followUpWindowMs(Reminders{}), 48 * kHour);
}

TEST(FollowUpTemplate, FillsNameAndBusiness) {
  // The settings are stored in the engine's database, so one must be open before the business name
  // can be set.
  EngineDb db;
  ASSERT_TRUE(db.ok);
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "  Di Zedivavu "}}}}).ok());
  // Only the first word of the name is used, and the business name is trimmed. White space, line
  // breaks included, shrinks to one blank and disappears before a comma, so an empty name leaves
  // "Merhaba, nasılsınız?". Placeholders that are misspelt or not closed stay as they are.
  struct Case {
    const char *text, *name, *want;
  } cases[] = {
      {"Merhaba {ad}, nasılsınız?", "  Ece Nur ", "Merhaba Ece, nasılsınız?"},
      {"Merhaba {ad}, nasılsınız?", "", "Merhaba, nasılsınız?"},
      {"{ad} merhaba", "", "merhaba"},
      {"{ad} merhaba", "Ece", "Ece merhaba"},
      {"Selam\n{ad}!", "Can", "Selam Can!"},
      {"{ad}{ad}", "Can", "Can Can"},
      {"{isletme} ekibi: {ad} ,", "Ece", "Di Zedivavu ekibi: Ece,"},
      {"Hi {ad}", "a\\1b$0 c", "Hi a\\1b$0"},  // the name goes in literally
      {"{AD} {ad", "Ece", "{AD} {ad"},
  };
  for (const auto& c : cases) {
    Conversation conv;
    conv.Name = c.name;
    EXPECT_EQ(fillTemplate(c.text, conv), c.want) << c.text << " / " << c.name;
  }
}

// Runs reminder passes by hand on the test's own thread. The date comes from t and pauses return
// at once, so days of waiting take no real time and each result can be read right after the tick.
class FollowUpTest : public ApptTest {
 protected:
  void SetUp() override {
    ApptTest::SetUp();
    std::filesystem::create_directories(env.path / "medya");
    setMediaDir(env.path / "medya");
    Agent::Deps d;
    d.messenger = &wa;
    d.clock = &pause;
    d.emit = [this](std::string_view name, const json& p) { events.emplace_back(std::string(name), p); };
    // A fixed middle value makes the random pauses exact: 2,500 ms of typing and 6,500 ms after a
    // send.
    d.rand = [] { return 0.5; };
    d.now = [this] { return t; };
    agent = std::make_unique<Agent>(std::move(d));
  }
  // The agent holds pointers to wa and pause and calls back into this fixture, so it is destroyed
  // before them.
  void TearDown() override { agent.reset(); }

  // lastIn is the customer's last message and lastOut the last reply, in milliseconds. A chat is
  // waiting for its customer when lastOut is the later one.
  void chat(const std::string& jid, int64_t lastIn, int64_t lastOut, const std::string& name = "Ece Nur") {
    mustRun("INSERT INTO conversations(jid, phone, name, last_in_at, last_out_at, created_at) VALUES(?,?,?,?,?,0)",
            {jid, jid.substr(0, jid.find('@')), name, lastIn, lastOut});
  }
  void tick(int64_t now) {
    t = now;
    agent->reminderTick();
  }
  // Ticks once a minute from `from` (inclusive) until something is sent or `to` has passed;
  // the time of the tick that sent, or 0.
  int64_t firstSendBetween(int64_t from, int64_t to) {
    size_t before = wa.sentCount();
    // Works to the minute, like the loop, and ends at the first tick that sends, so later ticks
    // cannot add a second message.
    for (int64_t now = from; now <= to; now += kMin) {
      tick(now);
      if (wa.sentCount() > before) return now;
    }
    return 0;
  }
  static void steps(const json& only) {
    // Replaces the whole list of steps, so the given step is the only one left.
    ASSERT_TRUE(setSettings(json{{"reminders", {{"steps", json::array({only})}}}}).ok());
  }
  Row conv(const std::string& jid) { return qAll("SELECT * FROM conversations WHERE jid=?", {jid}).at(0); }
  std::set<std::string> sentTo() {
    std::set<std::string> out;
    for (const auto& [jid, text] : wa.sent) out.insert(jid);
    return out;
  }

  FollowMessenger wa;
  FollowupPauseClock pause;
  int64_t t = 0;
  std::vector<std::pair<std::string, json>> events;
  std::unique_ptr<Agent> agent;
};

// The default steps (3 hours, then one day) and quiet hours 21 to 9.
TEST_F(FollowUpTest, FirstAfterThreeHoursSecondADayAfterIt) {
  const std::string jid = "905551112233@s.whatsapp.net";
  chat(jid, at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 1));

  int64_t first = firstSendBetween(at(2026, 12, 16, 10, 1), at(2026, 12, 16, 14, 0));
  // Three hours after the reply at 10:01, not after the customer's message at 10:00.
  EXPECT_EQ(first, at(2026, 12, 16, 13, 1));
  ASSERT_EQ(wa.sent.size(), 1u);
  EXPECT_EQ(wa.sent[0], std::make_pair(jid, kStep1Out));
  EXPECT_EQ(wa.log, (std::vector<std::string>{"typing-on " + jid, "typing-off " + jid, "send " + jid}));
  // The first pause is the typing before the send, the second the gap after it.
  EXPECT_EQ(pause.slept, (std::vector<int64_t>{2500, 6500}));

  auto msgs = qAll("SELECT * FROM messages");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Str("jid"), jid);
  EXPECT_EQ(msgs[0].Str("wa_id"), "wa1");
  EXPECT_EQ(msgs[0].Str("direction"), "out");
  EXPECT_EQ(msgs[0].Str("author"), "temsilci");
  EXPECT_EQ(msgs[0].Str("kind"), "text");
  EXPECT_EQ(msgs[0].Str("text"), kStep1Out);
  EXPECT_EQ(msgs[0].Int("processed"), 1);
  EXPECT_EQ(msgs[0].Int("ts"), first);
  EXPECT_EQ(conv(jid).Int("reminder_stage"), 1);
  // The follow-up counts as the chat's last outgoing message, and that is the time from which the
  // next wait is measured.
  EXPECT_EQ(conv(jid).Int("last_out_at"), first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("message"), json{{"jid", jid}}));

  // The second step's wait runs from the first follow-up.
  tick(at(2026, 12, 16, 20, 0));
  // One minute short of 24 hours after 13:01. The tick at 20:00 before it lies outside quiet hours
  // too, so only the wait holds the message back.
  tick(at(2026, 12, 17, 13, 0));
  EXPECT_EQ(wa.sent.size(), 1u);
  tick(at(2026, 12, 17, 13, 1));
  ASSERT_EQ(wa.sent.size(), 2u);
  EXPECT_EQ(wa.sent[1], std::make_pair(jid, kStep2Out));
  EXPECT_EQ(conv(jid).Int("reminder_stage"), 2);

  // Two per silence.
  tick(at(2026, 12, 18, 14, 0));
  EXPECT_EQ(wa.sent.size(), 2u);

  // A new customer message starts a new series.
  InMsg m;
  m.Jid = jid;
  m.Phone = "905551112233";
  m.PushName = "Ece Nur";
  m.WaID = "in1";
  m.Kind = "text";
  m.Text = "Tekrar merhaba";
  m.Ts = at(2026, 12, 18, 15, 0);
  agent->OnIncoming(m);
  EXPECT_EQ(conv(jid).Int("reminder_stage"), 0);
  // Stands in for the agent's reply, since no turn runs here. Without it the customer would have
  // written last, and such a chat gets no follow-up.
  mustRun("UPDATE conversations SET last_out_at=? WHERE jid=?", {at(2026, 12, 18, 15, 1), jid});
  EXPECT_EQ(firstSendBetween(at(2026, 12, 18, 18, 0), at(2026, 12, 18, 18, 5)), at(2026, 12, 18, 18, 1));
}

TEST_F(FollowUpTest, NothingGoesOutInQuietHours) {
  // Due at 21:30, inside the window: held back until 09:00.
  chat("a@s.whatsapp.net", at(2026, 12, 16, 18, 29), at(2026, 12, 16, 18, 30));
  for (int64_t now : {at(2026, 12, 16, 21, 30), at(2026, 12, 16, 23, 59), at(2026, 12, 17, 3, 0), at(2026, 12, 17, 8, 59)})
    tick(now);
  EXPECT_TRUE(wa.sent.empty());
  EXPECT_TRUE(wa.log.empty()) << "no typing either";
  EXPECT_EQ(conv("a@s.whatsapp.net").Int("reminder_stage"), 0);
  // The end of quiet hours is already open: 09:00 sends, 08:59 did not. The overdue message is
  // kept, not skipped.
  tick(at(2026, 12, 17, 9, 0));
  EXPECT_EQ(wa.sent.size(), 1u);
}

TEST_F(FollowUpTest, SkipsChatsThatMustNotBeFollowedUp) {
  int64_t in = at(2026, 12, 16, 10, 0), out = at(2026, 12, 16, 10, 1), now = at(2026, 12, 16, 14, 0);
  // Each chat starts as a copy of "plain@s", due since 13:01, so the one changed column decides
  // the outcome. "human-wrote@s" shows that a person's message counts as an answer even if the
  // agent never wrote, and "answered@s" that a customer who wrote last is not reminded.
  struct Case {
    const char* jid;
    const char* set;  // applied to the chat row; empty for none
    bool gets;
  } cases[] = {
      {"order@s", "status='siparis'", false},
      {"ai-off@s", "ai_enabled=0", false},
      {"paused@s", "paused_until=-1", false},
      {"paused-later@s", "paused_until=9999999999999", true},  // a timed pause does not stop follow-ups
      {"opted-out@s", "followup_off=1", false},
      {"answered@s", "last_in_at=last_out_at+1", false},
      {"never-written@s", "last_out_at=0", false},
      {"human-wrote@s", "last_out_at=0, last_human_at=last_in_at+60000", true},
      {"old@s", "last_in_at=1, last_out_at=2", false},  // outside the look-back window
      {"handed-over@s", "status='devredildi'", false},  // until a person gives it back
      {"plain@s", "", true},
  };
  for (const auto& c : cases) {
    chat(c.jid, in, out);
    if (*c.set) mustRun(std::string("UPDATE conversations SET ") + c.set + " WHERE jid=?", {c.jid});
  }
  // A confirmed appointment ahead holds back follow-ups; a cancelled or past one does not.
  chat("appt@s", in, out);
  chat("appt-cancelled@s", in, out);
  chat("appt-past@s", in, out);
  // The three bookings differ in state or date, so only the confirmed one that is still ahead can
  // hold its chat back.
  booking(at(2026, 12, 20, 11, 0), 30, "onayli", "appt@s");
  booking(at(2026, 12, 20, 11, 0), 30, "iptal", "appt-cancelled@s");
  booking(at(2026, 12, 15, 11, 0), 30, "onayli", "appt-past@s");

  tick(now);
  std::set<std::string> want = {"appt-cancelled@s", "appt-past@s"};
  for (const auto& c : cases)
    if (c.gets) want.insert(c.jid);
  // Compares the full set, so a chat that wrongly gets a message fails the test just like one that
  // is left out.
  EXPECT_EQ(sentTo(), want);
  EXPECT_EQ(conv("opted-out@s").Int("reminder_stage"), 0);
  EXPECT_EQ(conv("appt@s").Int("reminder_stage"), 0);
}

// A chat handed to a person waits for that person: no follow-up on the agent's clock until the
// chat is given back to the agent, then the series goes on.
TEST_F(FollowUpTest, NoneWhileHandedOverUntilGivenBack) {
  const std::string jid = "905551112233@s.whatsapp.net";
  chat(jid, at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 1));
  // handover() is called outside tick(), so the agent's time has to be set by hand.
  t = at(2026, 12, 16, 10, 2);
  agent->handover(jid, "müşteri insanla görüşmek istedi");
  // Ends a minute before quiet hours begin, and the next search starts when they end. The silence
  // is therefore due to the handover and not to the hour.
  EXPECT_EQ(firstSendBetween(at(2026, 12, 16, 13, 0), at(2026, 12, 16, 20, 59)), 0);
  EXPECT_EQ(firstSendBetween(at(2026, 12, 17, 9, 0), at(2026, 12, 17, 12, 0)), 0);
  EXPECT_EQ(conv(jid).Int("reminder_stage"), 0);
  // Given back from the panel (conv:resume).
  mustRun("UPDATE conversations SET paused_until=0, paused_reason='', "
          "status=CASE WHEN status='devredildi' THEN 'acik' ELSE status END WHERE jid=?",
          {jid});
  // The wait ran out long ago and the chat is still inside the look-back window, so the first tick
  // after the return sends.
  EXPECT_EQ(firstSendBetween(at(2026, 12, 17, 12, 1), at(2026, 12, 17, 12, 5)), at(2026, 12, 17, 12, 1));
  EXPECT_EQ(conv(jid).Int("reminder_stage"), 1);
}

TEST_F(FollowUpTest, OptOutReplyStopsTheSeries) {
  const std::string jid = "905551112233@s.whatsapp.net";
  chat(jid, at(2026, 12, 16, 9, 0), at(2026, 12, 16, 9, 1));
  InMsg m;
  m.Jid = jid;
  m.Phone = "905551112233";
  m.PushName = "Ece";
  m.WaID = "in1";
  m.Kind = "text";
  // The opt-out word is recognised with a capital letter, a further word and punctuation around
  // it.
  m.Text = "Dur lütfen!";
  m.Ts = at(2026, 12, 16, 10, 0);
  agent->OnIncoming(m);
  // Makes the chat due again at 13:01. Without this it would be skipped because the customer wrote
  // last, and the test would prove nothing about the opt-out.
  mustRun("UPDATE conversations SET last_out_at=? WHERE jid=?", {at(2026, 12, 16, 10, 1), jid});
  tick(at(2026, 12, 16, 14, 0));
  EXPECT_TRUE(wa.sent.empty());
}

TEST_F(FollowUpTest, PassGates) {
  const std::string jid = "a@s.whatsapp.net";
  chat(jid, at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 1));
  int64_t now = at(2026, 12, 16, 14, 0);
  // Each gate is closed alone and opened again before the next. The chat stays due at the same
  // time throughout, so an empty result comes from that gate.
  struct Gate {
    const char* what;
    std::function<void()> set, reset;
  } gates[] = {
      {"not connected", [&] { wa.status = "baglaniyor"; }, [&] { wa.status = "bagli"; }},
      {"follow-ups off", [&] { setSettings(json{{"reminders", {{"enabled", false}}}}); },
       [&] { setSettings(json{{"reminders", {{"enabled", true}}}}); }},
      {"agent off", [&] { setSettings(json{{"agent", {{"enabled", false}}}}); },
       [&] { setSettings(json{{"agent", {{"enabled", true}}}}); }},
      {"no usable step",
       [&] { steps(json{{"after", 0}, {"unit", "saat"}, {"text", "x"}}); },
       [&] { steps(json{{"after", 3}, {"unit", "saat"}, {"text", "Selam {ad}"}}); }},
      {"saved contact, scope outside the address book",
       [&] {
         setSettings(json{{"agent", {{"reply_scope", "rehber_disi"}}}});
         mustRun("UPDATE conversations SET is_saved_contact=1");
       },
       [&] { setSettings(json{{"agent", {{"reply_scope", "herkes"}}}}); }},
  };
  for (const auto& g : gates) {
    g.set();
    tick(now);
    EXPECT_TRUE(wa.sent.empty()) << g.what;
    EXPECT_EQ(conv(jid).Int("reminder_stage"), 0) << g.what;
    g.reset();
  }
  // With every gate open the same chat gets its message, which shows it was due all along. The
  // text is the step set by the reset of the "no usable step" gate.
  tick(now);
  ASSERT_EQ(wa.sent.size(), 1u);
  EXPECT_EQ(wa.sent[0].second, "Selam Ece\n\n(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)");
}

TEST_F(FollowUpTest, FailedSendKeepsTheStageAndIsRetried) {
  ASSERT_TRUE(setSettings(json{{"reminders", {{"opt_out_line", false}}}, {"ui_lang", "en"}}).ok());
  chat("a@s", at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 1), "Ann Lee");
  chat("b@s", at(2026, 12, 16, 10, 0), at(2026, 12, 16, 10, 1), "Bob");
  wa.failNext = 1;
  int64_t now = at(2026, 12, 16, 14, 0);
  tick(now);
  ASSERT_EQ(wa.sent.size(), 1u);
  // The order in which a pass takes the chats is left open: whichever came first met the failure.
  std::string failed = wa.sent[0].first == "a@s" ? "b@s" : "a@s";
  EXPECT_EQ(conv(failed).Int("reminder_stage"), 0);
  EXPECT_EQ(conv(failed).Int("last_out_at"), at(2026, 12, 16, 10, 1));
  EXPECT_TRUE(qAll("SELECT * FROM messages WHERE jid=?", {failed}).empty());
  // 2,500 for the failed chat's typing, then 2,500 and 6,500 for the one that went through.
  EXPECT_EQ(pause.slept, (std::vector<int64_t>{2500, 2500, 6500})) << "no pause after a failed send";

  // The stage and last_out_at of the failed chat did not move, so it is still due at the next
  // tick.
  tick(now + kMin);
  ASSERT_EQ(wa.sent.size(), 2u);
  EXPECT_EQ(wa.sent[1].first, failed);
  EXPECT_EQ(conv(failed).Int("reminder_stage"), 1);
  // The default step in the interface language.
  EXPECT_EQ(wa.sent[1].second.rfind("Hi ", 0), 0u) << wa.sent[1].second;
}

// The real loop on a fake clock: the first tick a minute after the start sends what is due.
TEST(FollowUpLoop, FirstTickSendsAndTheAgentStopsMidPause) {
  // Quiet hours depend on local time, so the zone is fixed before mktime turns the date below into
  // a timestamp.
  setenv("TZ", "Europe/Istanbul", 1);
  tzset();
  EngineDb db;
  ASSERT_TRUE(db.ok);
  std::filesystem::create_directories(db.path / "medya");
  setMediaDir(db.path / "medya");
  std::tm tm{};
  // Years count from 1900 and months from 0, so this is 16 December 2026, 14:00. With tm_isdst at
  // -1, mktime works out daylight saving itself.
  tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 16, tm.tm_hour = 14, tm.tm_isdst = -1;
  int64_t start = int64_t(std::mktime(&tm)) * 1000;
  mustRun("INSERT INTO conversations(jid, name, last_in_at, last_out_at) VALUES('a@s', 'Ece', ?, ?)",
          {start - 4 * kHour, start - 4 * kHour + kMin});
  FakeClock clock(start);
  FollowMessenger wa;
  Agent::Deps d;
  d.messenger = &wa;
  d.clock = &clock;
  d.rand = [] { return 0.5; };
  // One clock both wakes the loop and dates the chats, unlike in the fixture above, so advancing
  // it moves the two together.
  d.now = [&] { return clock.nowMs(); };
  auto agent = std::make_unique<Agent>(std::move(d));
  agent->startReminders();
  // The loop's thread must be asleep before time moves, otherwise its minute would start after the
  // advance and the tick would come late.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(Millis(59'999));
  // Real time for the loop's thread to send too early, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wa.sentCount(), 0u);
  clock.advance(Millis(1));
  // The typing pause runs on the same clock: keep time moving until the message is out.
  testing::waitUntil([&] {
    if (wa.sentCount() > 0) return true;
    // Half-second steps carry the pass through its typing pause. They end once the send is seen,
    // which leaves the pass in the longer pause after it.
    clock.advance(Millis(500));
    return false;
  });
  ASSERT_EQ(wa.sentCount(), 1u);
  // The stage is written on the loop's thread just after the send returns.
  auto stage = [] { return qAll("SELECT reminder_stage FROM conversations").at(0).Int("reminder_stage"); };
  testing::waitUntil([&] { return stage() != 0; });
  EXPECT_EQ(stage(), 1);
  // The agent ends while the pass pauses after the send.
  agent.reset();
}

}  // namespace
}  // namespace kvt::testing
