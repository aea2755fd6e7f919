// Appointment reminders: the effective list, the due rule, the message text and the pass.
#include "appointments/appt_reminders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appt_fixture.h"
#include "base/i18n.h"
#include "base/messenger.h"
#include "test_env.h"
#include "util/clock.h"

namespace kvt::testing {
namespace {

// This has to stay equal to the built-in default text: only an unchanged default is replaced by
// its translation, which the English case below relies on. {ad} takes the first name, {tarih} the
// weekday and date, {saat} the start time.
const char* kDefaultText =
    "Merhaba {ad}, {tarih} {saat} için {hizmet} randevunuzu hatırlatırız. Değişiklik veya iptal için bu mesaja "
    "yazabilirsiniz 😊";

// Records texts; can be disconnected or made to fail the next sends.
class ReminderMessenger : public Messenger {
 public:
  std::string status = "bagli";
  int failNext = 0;
  std::vector<std::pair<std::string, std::string>> sent;

  void MarkRead(const std::string&, const std::vector<std::string>&) override {}
  std::string MeJid() override { return "905550000000@s.whatsapp.net"; }
  Result<std::string> SendImage(const std::string&, const std::string&, const std::string&) override {
    return Error("desteklenmiyor");
  }
  Result<std::string> SendText(const std::string& jid, const std::string& text) override {
    // A failing send counts down and records nothing, so `sent` holds delivered texts only and the
    // ids run on without a gap: the first success is "wa1".
    if (failNext > 0) {
      --failNext;
      return Error("WhatsApp bağlı değil");
    }
    sent.emplace_back(jid, text);
    return "wa" + std::to_string(sent.size());
  }
  std::string Status() override { return status; }
  void Typing(const std::string&, bool) override {}
};

// Sleeps return at once; the asked durations are kept.
class ReminderPauseClock : public Clock {
 public:
  std::vector<int64_t> slept;
  int64_t nowMs() override { return 0; }
  std::shared_ptr<Stopper> afterFunc(Millis, std::function<void()>) override { return nullptr; }
  bool sleep(Millis d, std::stop_token) override {
    slept.push_back(d.count());
    return true;
  }
};

// The default text is not blank because a reminder with a blank text is dropped from the list.
ApptReminder rem(double before, const std::string& unit, const std::string& text = "x") { return {before, unit, text}; }

Row apptRowOf(int64_t start, int64_t created, int64_t reminded) {
  Row r;
  r.cols = {{"start_at", start}, {"created_at", created}, {"reminded", reminded}};
  return r;
}

class ApptReminderTest : public ApptTest {
 protected:
  void SetUp() override {
    ApptTest::SetUp();
    m.status = "bagli";
  }

  // Appointments on, with the given reminder list.
  void reminders(const json& list) { appt(json{{"enabled", true}, {"reminders", list}}); }

  // Writes the row by SQL so that a test chooses `created`, on which the due rule depends: a
  // reminder moment that lies before the booking was made is passed over. Each appointment lasts
  // one hour.
  int64_t book(const std::string& jid, const std::string& name, int64_t start, int64_t created,
               const std::string& status = "onayli", int64_t staffId = 0) {
    return qRun("INSERT INTO appointments (jid, customer_name, service_name, staff_id, start_at, end_at, status, "
                "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
                {jid, name, "Saç kesimi", staffId, start, start + kHour, status, created, created})
        .value.lastInsertRowid;
  }

  void pass(int64_t now) {
    ApptReminderDeps d;
    d.messenger = &m;
    d.emit = [this](std::string_view name, const json& payload) { events.emplace_back(std::string(name), payload); };
    apptReminderPass(d, now);
  }

  // The first number counts the reminders dealt with, sent or passed over; the second counts those
  // sent. A single reminder passed over gives {1, 0}.
  std::pair<int64_t, int64_t> counters(int64_t id) {
    auto rows = qAll("SELECT reminded, remind_sent FROM appointments WHERE id=?", {id});
    return {rows.at(0).Int("reminded"), rows.at(0).Int("remind_sent")};
  }

  ReminderMessenger m;
  std::vector<std::pair<std::string, json>> events;
};

TEST(ApptReminderList, TakesTheFirstTwoUsableLongestFirst) {
  ApptSettings s;
  // Three of the six are unusable: 0 and -1 are no time ahead, and one text is only blanks. Of the
  // rest, the two hours and the one day come first in stored order, so the three days is cut
  // although it is longest. Only then are the two sorted by length, 24 hours before 2.
  s.Reminders = {rem(2, "saat", "a"), rem(0, "gun", "zero"), rem(-1, "gun", "neg"), rem(1, "gun", " \t\n"),
                 rem(1, "gun", "b"),  rem(3, "gun", "third")};
  auto list = apptReminderList(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Text, "b");
  EXPECT_EQ(list[1].Text, "a");

  // Equal windows keep their stored order; "Gun" is not days.
  s.Reminders = {rem(24, "Gun", "first"), rem(1, "gun", "second")};
  list = apptReminderList(s);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Text, "first");
  EXPECT_EQ(list[1].Text, "second");
}

TEST(ApptReminderDue, Table) {
  // Windows of 24 and 2 hours. A window opens at the exact moment, so with 24 h left the reminder
  // is due, with 25 h it is not.
  const std::vector<ApptReminder> list = {rem(1, "gun"), rem(2, "saat")};
  const int64_t start = 1'000 * kHour;
  // `wantP` is the index in `list` to send now, or -1 for none, and `wantN` is the new count of
  // reminders dealt with. Booked 5 hours ahead, the day reminder's moment was already past at
  // booking, so the count goes to 1 and nothing is sent. After a break of the engine with 1 hour
  // left, both windows are open, so index 1 goes out and the count jumps from 0 to 2. Once the
  // start is reached, the count stays as it was.
  struct Case {
    const char* what;
    int64_t created, now, reminded;
    int wantP;
    int64_t wantN;
  } cases[] = {
      {"booked days ahead, 25 h left", start - 72 * kHour, start - 25 * kHour, 0, -1, 0},
      {"booked days ahead, 24 h left", start - 72 * kHour, start - 24 * kHour, 0, 0, 1},
      {"first sent, 3 h left", start - 72 * kHour, start - 3 * kHour, 1, -1, 1},
      {"first sent, 2 h left", start - 72 * kHour, start - 2 * kHour, 1, 1, 2},
      {"booked 5 h before: the day reminder is passed over", start - 5 * kHour, start - 5 * kHour, 0, -1, 1},
      {"booked 90 min before: both passed over at once", start - 90 * 60'000, start - 90 * 60'000, 0, -1, 2},
      {"engine off from 30 h to 1 h: only the nearest goes", start - 72 * kHour, start - kHour, 0, 1, 2},
      {"start reached", start - 72 * kHour, start, 0, -1, 0},
      {"all dealt with", start - 72 * kHour, start - kHour, 2, -1, 2},
  };
  for (const auto& c : cases) {
    auto [p, n] = apptReminderDue(apptRowOf(start, c.created, c.reminded), list, c.now);
    EXPECT_EQ(p, c.wantP) << c.what;
    EXPECT_EQ(n, c.wantN) << c.what;
  }
}

TEST_F(ApptReminderTest, QuietWindowMayWrapPastMidnight) {
  auto local = [](int h, int mi) { return at(2026, 12, 16, h, mi); };
  // The window includes its start and excludes its end: for 21 to 9, 23:30 and 8:59 are quiet and
  // 9:00 is not. Equal ends, 22 to 22, mean no quiet time at all. Fractions are cut off: 21.9 and
  // 9.9 act as 21 and 9, so 21:00 is quiet and 9:30 is not.
  struct Case {
    double start, end;
    int h, mi;
    bool quiet;
  } cases[] = {
      {21, 9, 23, 30, true}, {21, 9, 8, 59, true},   {21, 9, 9, 0, false}, {21, 9, 20, 59, false},
      {9, 17, 9, 0, true},   {9, 17, 17, 0, false},  {22, 22, 22, 0, false}, {21.9, 9.9, 21, 0, true},
      {21.9, 9.9, 9, 30, false},
  };
  for (const auto& c : cases) {
    Reminders r;
    r.QuietStart = c.start;
    r.QuietEnd = c.end;
    EXPECT_EQ(apptQuietHours(r, local(c.h, c.mi)), c.quiet) << c.start << "-" << c.end << " at " << c.h << ":" << c.mi;
  }
}

TEST_F(ApptReminderTest, FillsTheTemplateOnOneLine) {
  int64_t st = staff("Elif");
  int64_t start = at(2026, 11, 12, 15, 0);
  // The blanks around the name and the second name are there to show that {ad} is trimmed and cut
  // to its first word, "Ayşe". The second row has neither name nor member, so both placeholders
  // come out empty there.
  book("a@s.whatsapp.net", "  Ayşe Nur ", start, 0, "onayli", st);
  book("b@s.whatsapp.net", "", start, 0, "onayli", 0);
  auto rows = qAll("SELECT * FROM appointments ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);

  EXPECT_EQ(fillApptTemplate(kDefaultText, rows[0]),
            "Merhaba Ayşe, Perşembe 12.11.2026 15:00 için Saç kesimi randevunuzu hatırlatırız. Değişiklik veya iptal "
            "için bu mesaja yazabilirsiniz 😊");
  EXPECT_EQ(fillApptTemplate("{personel} / {ad}{ad} {bilinmeyen}", rows[0]), "Elif / AyşeAyşe {bilinmeyen}");
  // An empty name closes up with its comma; the line break becomes one blank.
  EXPECT_EQ(fillApptTemplate("Merhaba {ad},\n\n  {saat} {personel}randevunuz var.  ", rows[1]),
            "Merhaba, 15:00 randevunuz var.");
  // A value that looks like a placeholder is not filled again.
  qRun("UPDATE appointments SET service_name='{ad}' WHERE id=?", {rows[0].Int("id")});
  EXPECT_EQ(fillApptTemplate("{hizmet}", qAll("SELECT * FROM appointments ORDER BY id")[0]), "{ad}");

  // The unchanged default goes out in the interface language.
  ASSERT_TRUE(setSettings(json{{"ui_lang", "en"}}).ok());
  std::string en = fillApptTemplate(kDefaultText, rows[0]);
  EXPECT_EQ(en.find("Merhaba"), std::string::npos) << en;
  EXPECT_NE(en.find("Ayşe"), std::string::npos) << en;
  EXPECT_NE(en.find("15:00"), std::string::npos) << en;
}

TEST_F(ApptReminderTest, HasUpcomingAppt) {
  int64_t now = at(2026, 12, 16, 12, 0);
  int64_t id = book("a@s.whatsapp.net", "Ayşe", at(2026, 12, 17, 10, 0), now);
  book("b@s.whatsapp.net", "Can", now, now);
  EXPECT_TRUE(hasUpcomingAppt("a@s.whatsapp.net", now));
  EXPECT_FALSE(hasUpcomingAppt("b@s.whatsapp.net", now));  // starts now: not ahead
  EXPECT_FALSE(hasUpcomingAppt("c@s.whatsapp.net", now));
  qRun("UPDATE appointments SET status='iptal' WHERE id=?", {id});
  EXPECT_FALSE(hasUpcomingAppt("a@s.whatsapp.net", now));
}

// The default list: one reminder one day ahead.
TEST_F(ApptReminderTest, TomorrowAtTenIsRemindedTwentyFourHoursBefore) {
  appt(json{{"enabled", true}});
  ASSERT_EQ(apptReminderList(getApptSettings()).size(), 1u);
  int64_t start = at(2026, 12, 17, 10, 0);
  int64_t id = book("a@s.whatsapp.net", "Ayşe Nur", start, at(2026, 12, 10, 12, 0));

  pass(start - 24 * kHour - 60'000);
  EXPECT_TRUE(m.sent.empty());

  int64_t now = start - 24 * kHour;
  pass(now);
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0].first, "a@s.whatsapp.net");
  EXPECT_EQ(m.sent[0].second,
            "Merhaba Ayşe, Perşembe 17.12.2026 10:00 için Saç kesimi randevunuzu hatırlatırız. Değişiklik veya iptal "
            "için bu mesaja yazabilirsiniz 😊");
  // A sent reminder is also stored as an outgoing chat message, already marked processed, with the
  // id the messenger returned and the pass's own time as `ts`. No conversation row is created for
  // it.
  auto msgs = qAll("SELECT * FROM messages");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Str("jid"), "a@s.whatsapp.net");
  EXPECT_EQ(msgs[0].Str("wa_id"), "wa1");
  EXPECT_EQ(msgs[0].Str("direction"), "out");
  EXPECT_EQ(msgs[0].Str("author"), "temsilci");
  EXPECT_EQ(msgs[0].Str("kind"), "text");
  EXPECT_EQ(msgs[0].Str("text"), m.sent[0].second);
  EXPECT_EQ(msgs[0].Int("processed"), 1);
  EXPECT_EQ(msgs[0].Int("ts"), now);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "message");
  EXPECT_EQ(events[0].second, (json{{"jid", "a@s.whatsapp.net"}}));
  EXPECT_EQ(counters(id), std::make_pair(int64_t(1), int64_t(1)));
  EXPECT_TRUE(qAll("SELECT * FROM conversations").empty());

  pass(now + 60'000);
  pass(start - kHour);
  EXPECT_EQ(m.sent.size(), 1u);
}

TEST_F(ApptReminderTest, FailedSendIsRetriedAtTheNextTick) {
  reminders(json::array({{{"before", 2}, {"unit", "saat"}, {"text", "Hatırlatma {ad}"}}}));
  int64_t start = at(2026, 12, 17, 14, 0);
  int64_t id = book("a@s.whatsapp.net", "Ayşe", start, at(2026, 12, 10, 12, 0));
  // At 12:30, the time of the first pass, the first appointment is 90 minutes away and this one
  // exactly 120, so the 2-hour reminder is due for both.
  int64_t other = book("b@s.whatsapp.net", "Can", start + 30 * 60'000, at(2026, 12, 10, 12, 0));

  m.failNext = 1;  // the first row fails, the pass goes on with the next
  int64_t now = start - 90 * 60'000;
  pass(now);
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0].first, "b@s.whatsapp.net");
  // A failed send leaves the row's counters alone and stores no message. That is what makes the
  // next pass pick it up again, while the other row, already at 1, is not sent twice.
  EXPECT_EQ(counters(id), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(counters(other), std::make_pair(int64_t(1), int64_t(1)));
  EXPECT_EQ(qAll("SELECT * FROM messages WHERE jid='a@s.whatsapp.net'").size(), 0u);
  EXPECT_EQ(events.size(), 1u);

  pass(now + 60'000);
  ASSERT_EQ(m.sent.size(), 2u);
  EXPECT_EQ(m.sent[1], std::make_pair(std::string("a@s.whatsapp.net"), std::string("Hatırlatma Ayşe")));
  EXPECT_EQ(counters(id), std::make_pair(int64_t(1), int64_t(1)));
  EXPECT_EQ(qAll("SELECT * FROM messages").size(), 2u);
}

TEST_F(ApptReminderTest, NothingGoesOutInQuietHours) {
  reminders(json::array({{{"before", 1}, {"unit", "gun"}, {"text", "R {saat}"}}}));
  // Due at 22:30 the day before, inside the default 21-9 window.
  int64_t start = at(2026, 12, 17, 22, 30);
  int64_t id = book("a@s.whatsapp.net", "Ayşe", start, at(2026, 12, 10, 12, 0));
  // Booked inside the quiet window after its reminder moment: the pass-over waits too.
  int64_t late = book("b@s.whatsapp.net", "Can", at(2026, 12, 17, 9, 30), at(2026, 12, 16, 23, 0));

  // The three passes cover the due moment itself, the hours after midnight and the last minute of
  // the window. The counters must not move either, or the reminder would be lost when the window
  // ends.
  for (int64_t now : {at(2026, 12, 16, 22, 30), at(2026, 12, 17, 3, 0), at(2026, 12, 17, 8, 59)}) pass(now);
  EXPECT_TRUE(m.sent.empty());
  EXPECT_EQ(counters(id).first, 0);
  EXPECT_EQ(counters(late).first, 0);

  // At 9:00 the window is over. The first row still has 13.5 hours left, so its reminder goes out
  // late. The second was booked at 23:00, when its reminder moment had been gone since 9:30 that
  // morning, so it is counted as dealt with but not sent.
  pass(at(2026, 12, 17, 9, 0));
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0], std::make_pair(std::string("a@s.whatsapp.net"), std::string("R 22:30")));
  EXPECT_EQ(counters(id), std::make_pair(int64_t(1), int64_t(1)));
  EXPECT_EQ(counters(late), std::make_pair(int64_t(1), int64_t(0)));
}

TEST_F(ApptReminderTest, PassSkipsWhatIsNotDue) {
  reminders(json::array({{{"before", 1}, {"unit", "gun"}, {"text", "R"}}}));
  int64_t now = at(2026, 12, 16, 12, 0);
  int64_t created = at(2026, 12, 1, 12, 0);
  int64_t due = book("a@s.whatsapp.net", "Ayşe", at(2026, 12, 17, 10, 0), created);
  book("b@s.whatsapp.net", "Can", at(2026, 12, 17, 10, 0), created, "geldi");
  book("c@s.whatsapp.net", "Ece", now, created);                  // starts now
  book("", "Telefon", at(2026, 12, 17, 10, 0), created);          // no chat
  book("d@s.whatsapp.net", "Deniz", at(2026, 12, 18, 10, 0), created);  // not due yet

  // Each entry sets one condition that stops the pass. The settings carry over from entry to
  // entry, so the third turns the reminders back on, leaving the switched-off appointments as the
  // only cause, and the last turns appointments on again with a list that has no usable reminder.
  struct Off {
    const char* what;
    std::function<void()> set;
  } offs[] = {
      {"not connected", [&] { m.status = "kapali"; }},
      {"reminders off", [&] { appt(json{{"reminder_enabled", false}}); }},
      {"appointments off", [&] { appt(json{{"enabled", false}, {"reminder_enabled", true}}); }},
      {"empty list", [&] { reminders(json::array({{{"before", 0}, {"unit", "gun"}, {"text", "R"}}})); }},
  };
  for (const auto& o : offs) {
    o.set();
    pass(now);
    EXPECT_TRUE(m.sent.empty()) << o.what;
    m.status = "bagli";
  }
  EXPECT_EQ(counters(due).first, 0);

  reminders(json::array({{{"before", 1}, {"unit", "gun"}, {"text", "R"}}}));
  pass(now);
  ASSERT_EQ(m.sent.size(), 1u);
  EXPECT_EQ(m.sent[0].first, "a@s.whatsapp.net");
}

TEST_F(ApptReminderTest, PausesAfterEachSentReminder) {
  reminders(json::array({{{"before", 1}, {"unit", "gun"}, {"text", "R"}}}));
  int64_t now = at(2026, 12, 16, 12, 0);
  book("a@s.whatsapp.net", "Ayşe", at(2026, 12, 17, 10, 0), 0);
  book("b@s.whatsapp.net", "Can", at(2026, 12, 17, 11, 0), 0);
  book("c@s.whatsapp.net", "Ece", at(2026, 12, 17, 11, 30), 0);
  m.failNext = 1;  // a failed send goes on at once

  ReminderPauseClock clock;
  ApptReminderDeps d;
  d.messenger = &m;
  d.clock = &clock;
  // A fixed 0.5 makes the random pause the same each time, 5000 ms.
  d.rand = [] { return 0.5; };
  apptReminderPass(d, now);
  EXPECT_EQ(m.sent.size(), 2u);
  // Two texts went out and two pauses followed, one of them after the last row; the failed first
  // row added none.
  EXPECT_EQ(clock.slept, (std::vector<int64_t>{5000, 5000}));
  EXPECT_EQ(qAll("SELECT * FROM messages").size(), 2u);  // stored without an emit function
}

}  // namespace
}  // namespace kvt::testing
