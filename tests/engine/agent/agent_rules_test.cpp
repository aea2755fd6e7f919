/*
 * Pins the rules that decide whether the agent may answer: the block reasons and their order, the
 * hourly reply limit, quiet hours, clamping of settings and opt-out phrases. The reply rule tests
 * start from a chat and settings that allow a reply and then change what a case is about. An empty
 * reason means the agent may answer. The hourly limit is counted from stored messages, so those
 * tests need the database fixture, while the quiet hours, clamping and phrase tests need no
 * fixture.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "agent/rules.h"
#include "agent_fixture.h"

namespace kvt {
namespace {

using testing::AgentTest;

// Settings under which nothing blocks: agent on, all chats in scope, and an active profile that
// exists in the list. Both profile parts are needed, since an ActiveProfile without a match counts
// as no connection.
Settings baseSettings() {
  Settings s;
  s.Agent.Enabled = true;
  s.Agent.ReplyScope = "herkes";
  s.Agent.MaxRepliesPerHour = 20;
  s.AI.ActiveProfile = "p1";
  Profile p;
  p.ID = "p1";
  s.AI.Profiles.push_back(p);
  return s;
}

Conversation openChat() {
  Conversation c;
  c.Jid = "905550000002@s.whatsapp.net";
  c.AIEnabled = 1;
  c.Status = "acik";
  return c;
}

// When several rules apply, the first one gives the reason. Cases that set more than one block fix
// that order: agent switch, profile, chat switch, pause, handover. A new rule placed among them
// can change the reason shown for such a chat.
TEST_F(AgentTest, ReplyRulesInTheirOrder) {
  const int64_t now = clock.nowMs();
  struct Case {
    const char* name;
    std::function<void(Conversation&, Settings&)> edit;
    const char* want;
  } cases[] = {
      {"open", [](Conversation&, Settings&) {}, ""},
      {"agent off wins over all",
       [](Conversation& c, Settings& s) {
         s.Agent.Enabled = false;
         s.AI.Profiles.clear();
         c.AIEnabled = 0;
         c.PausedUntil = -1;
       },
       "Temsilci genel olarak kapalı"},
      {"no profiles", [](Conversation&, Settings& s) { s.AI.Profiles.clear(); }, "Yapay zekâ bağlantısı seçilmemiş"},
      {"active names a deleted profile", [](Conversation&, Settings& s) { s.AI.ActiveProfile = "p2"; },
       "Yapay zekâ bağlantısı seçilmemiş"},
      {"chat off before pause",
       [](Conversation& c, Settings&) {
         c.AIEnabled = 0;
         c.PausedUntil = -1;
       },
       "Bu kişi için temsilci kapalı"},
      {"indefinite pause", [](Conversation& c, Settings&) { c.PausedUntil = -1; }, "süresiz durduruldu"},
      {"pause before handover",
       [now](Conversation& c, Settings&) {
         c.PausedUntil = now + 1000;
         c.Status = "devredildi";
       },
       "geçici olarak susturuldu"},
      {"pause ran out", [now](Conversation& c, Settings&) { c.PausedUntil = now - 1; }, ""},
      {"handed over", [](Conversation& c, Settings&) { c.Status = "devredildi"; }, "Konuşma insana devredildi"},
      {"saved contact excluded",
       [](Conversation& c, Settings& s) {
         c.IsSavedContact = 1;
         s.Agent.ReplyScope = "rehber_disi";
       },
       "Rehberdeki kişi (hariç tutuldu)"},
      {"unknown scope answers everyone",
       [](Conversation& c, Settings& s) {
         c.IsSavedContact = 1;
         s.Agent.ReplyScope = "baska";
       },
       ""},
      {"limit 0 blocks", [](Conversation&, Settings& s) { s.Agent.MaxRepliesPerHour = 0; },
       "Saatlik cevap sınırı (döngü koruması)"},
      {"negative limit clamps to 0", [](Conversation&, Settings& s) { s.Agent.MaxRepliesPerHour = -4; },
       "Saatlik cevap sınırı (döngü koruması)"},
  };
  for (auto& c : cases) {
    // Fresh copies for each case, so one edit can't leak into the next.
    Conversation conv = openChat();
    Settings s = baseSettings();
    c.edit(conv, s);
    EXPECT_EQ(replyBlockReason(conv, s, now), c.want) << c.name;
  }
}

TEST_F(AgentTest, HourlyLimitCountsTheLastHour) {
  const int64_t now = clock.nowMs();
  Conversation c = openChat();
  Settings s = baseSettings();
  // Exactly one hour old is already outside the window, so the boundary itself is not counted.
  agent->addMessage(c.Jid, "", "out", "temsilci", "text", "eski", "", true, now - 3'600'000);  // no longer counts
  for (int i = 0; i < 19; ++i) agent->addMessage(c.Jid, "", "out", "temsilci", "text", "r", "", true, now - 1000);
  // Neither the owner's own message nor a reply in another chat uses up this chat's limit, so the
  // count stays at 19.
  agent->addMessage(c.Jid, "", "out", "insan", "text", "owner", "", true, now - 1000);
  agent->addMessage("other@s.whatsapp.net", "", "out", "temsilci", "text", "r", "", true, now - 1000);
  EXPECT_EQ(replyBlockReason(c, s, now), "") << "19 of 20";
  // A picture counts like a text reply and brings the count to 20, which reaches the limit.
  agent->addMessage(c.Jid, "", "out", "temsilci", "image", "", "a.jpg", true, now - 10);
  EXPECT_EQ(replyBlockReason(c, s, now), "Saatlik cevap sınırı (döngü koruması)") << "20 of 20";
  // The limit is not rounded down: 20 replies are still fewer than 20.5, so one more is allowed.
  s.Agent.MaxRepliesPerHour = 20.5;
  EXPECT_EQ(replyBlockReason(c, s, now), "");
}

// Gives today's date at the given local time, in milliseconds since the epoch. The local zone is
// used because quiet hours are read in local time too.
int64_t localAt(int hour, int minute) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  // A negative value makes mktime work out whether daylight saving applies at that hour, instead
  // of reusing the flag of the current moment.
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm)) * 1000;
}

// The start hour is quiet and the end hour is not. A start later than the end runs over midnight,
// so 21 to 9 covers 23:30 and 8:59 but not 9:00. Equal hours mean no quiet time. Fractions are
// dropped: 21.9 acts as 21, so 21:05 is quiet, and 9.7 acts as 9, so 9:05 is not.
TEST(ReplyRules, QuietHours) {
  struct Case {
    double start, end;
    int hour, minute;
    bool quiet;
  } cases[] = {{21, 9, 23, 30, true}, {21, 9, 8, 59, true},  {21, 9, 9, 0, false},  {21, 9, 20, 59, false},
               {21, 9, 21, 0, true},  {21, 9, 0, 0, true},   {9, 17, 9, 0, true},   {9, 17, 16, 59, true},
               {9, 17, 17, 0, false}, {9, 17, 8, 59, false}, {22, 22, 22, 30, false}, {22, 22, 3, 0, false},
               {21.9, 9.7, 21, 5, true}, {21.9, 9.7, 9, 5, false}};
  for (auto& c : cases) {
    Reminders r;
    r.QuietStart = c.start;
    r.QuietEnd = c.end;
    EXPECT_EQ(inQuietHours(r, localAt(c.hour, c.minute)), c.quiet) << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
  }
}

TEST(ReplyRules, SettingsNumbersAreClamped) {
  Settings s;
  s.Agent.FirstDelayMin = 45;
  s.Agent.FirstDelayMax = 20;
  s.Agent.BatchWindow = -3;
  // NaN passes through ordinary less-than checks because every such comparison is false, so it is
  // tested apart from the negative values; it must end as 0.
  s.Agent.HumanPauseHours = std::numeric_limits<double>::quiet_NaN();
  s.Agent.MaxRepliesPerHour = -1;
  s.Reminders.QuietStart = -2;
  clampAgentNumbers(s);
  // A minimum above the maximum is mended by swapping the two, so 45 and 20 become 20 and 45.
  EXPECT_EQ(s.Agent.FirstDelayMin.v, 20);
  EXPECT_EQ(s.Agent.FirstDelayMax.v, 45);
  EXPECT_EQ(s.Agent.BatchWindow.v, 0);
  EXPECT_EQ(s.Agent.HumanPauseHours.v, 0);
  EXPECT_EQ(s.Agent.MaxRepliesPerHour.v, 0);
  EXPECT_EQ(s.Reminders.QuietStart.v, 0);
  // The part below a millisecond is cut off: 6000.9 becomes 6000.
  EXPECT_EQ(secondsToMillis(6.0009).count(), 6000);
  // Two different huge inputs giving the same result shows that both hit the cap.
  EXPECT_EQ(secondsToMillis(1e300).count(), secondsToMillis(1e299).count()) << "capped, not overflowed";
  EXPECT_EQ(hoursToMillis(1.5), 5'400'000);
  EXPECT_EQ(hoursToMillis(1e300), hoursToMillis(1e299)) << "capped, not overflowed";
  EXPECT_GT(hoursToMillis(1e300), 0);
}

TEST(ReplyRules, OptOutPhrases) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"LÜTFEN DURDUR!!!", true},       {"durdur lütfen", true},          {"  Stop 🙏 ", true},
               {"MESAJ ATMAYIN", true},           {"mesaj   atmayın.", true},       {"ISTEMIYORUM", true},
               {"İstemiyorum", true},             {"Not interested", true},       {"por favor pare", true},
               {"توقف", true},                    {"dur 2", true},                {"lütfen mesaj atmayın artık", false},
               {"artık mesaj atmayın", false},    {"durdurun", false},            {"lütfen", false},
               {"", false},                       {"dür", false}};
  for (auto& c : cases) EXPECT_EQ(isOptOut(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kvt
