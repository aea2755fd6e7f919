#include "appt_fixture.h"

namespace kvt {
namespace {

using testing::ApptTest;

// Monday 6 January 2025, asked on the Sunday before.
class ApptSlots : public ApptTest {
 protected:
  int64_t mon = 0, now = 0;
  void SetUp() override {
    ApptTest::SetUp();
    mon = at(2025, 1, 6);
    now = at(2025, 1, 5, 12);
  }
  FreeSlots free(int minutes, int64_t service = 0, int64_t wanted = 0, int64_t excluded = 0) {
    return freeSlots(mon, minutes, service, wanted, excluded, getApptSettings(), now);
  }
  int64_t t(int h, int m = 0) { return at(2025, 1, 6, h, m); }
};

TEST_F(ApptSlots, DefaultDayAndNotice) {
  auto s30 = free(30);
  ASSERT_EQ(s30.Slots.size(), 18u);
  EXPECT_EQ(times(s30.Slots).front(), "09:00");
  EXPECT_EQ(times(s30.Slots).back(), "17:30");
  EXPECT_EQ(s30.Slots[0].StaffID, 0);
  auto s60 = free(60);
  ASSERT_EQ(s60.Slots.size(), 17u);
  EXPECT_EQ(times(s60.Slots).back(), "17:00");

  // Today at 10:10 with 60 minutes' notice: 11:00 is before 11:10.
  auto today = freeSlots(mon, 30, 0, 0, 0, getApptSettings(), t(10, 10));
  ASSERT_FALSE(today.Slots.empty());
  EXPECT_EQ(times(today.Slots).front(), "11:30");

  EXPECT_EQ(free(600).Reason, "o gün boş saat kalmadı");
  EXPECT_EQ(slotTimes(s30.Slots, 2), (std::vector<std::string>{"09:00", "09:30"}));
}

TEST_F(ApptSlots, DaysWithoutWindow) {
  ApptSettings s = getApptSettings();
  struct Case {
    int64_t day;
    const char* reason;
  } cases[] = {
      {at(2025, 1, 12), "Pazar günleri kapalıyız"},
      {at(2025, 1, 4), "geçmiş bir tarih"},
      {at(2025, 2, 5), "en fazla 30 gün sonrası için randevu alınabiliyor"},
      {at(2025, 2, 4), ""},  // today plus exactly 30 days
  };
  for (const auto& c : cases) EXPECT_EQ(freeSlots(c.day, 30, 0, 0, 0, s, now).Reason, c.reason) << ymd(c.day);

  appt(json::parse(R"({"closed_dates":["2025-01-06 Yılbaşı tatili"],"hours":{"tue":{"open":"18:00","close":"09:00"}}})"));
  s = getApptSettings();
  EXPECT_EQ(dayWindow(mon, s).Reason, "o gün işletme kapalı (tatil/izin)");
  EXPECT_EQ(freeSlots(at(2025, 1, 7), 30, 0, 0, 0, s, now).Reason, "çalışma saati tanımlı değil");
  // A day key that is missing altogether counts as open 09:00 to 18:00.
  s.Hours.erase("wed");
  DayWindow w = dayWindow(at(2025, 1, 8), s);
  EXPECT_EQ(w.Reason, "");
  EXPECT_EQ(hhmm(w.Open) + "-" + hhmm(w.Close), "09:00-18:00");
}

TEST_F(ApptSlots, CapacityMode) {
  int64_t id = booking(t(10), 30);
  auto has = [](const FreeSlots& f, const char* hm) {
    auto ts = slotTimes(f.Slots, 100);
    return std::find(ts.begin(), ts.end(), hm) != ts.end();
  };
  EXPECT_FALSE(has(free(30), "10:00"));
  EXPECT_TRUE(has(free(30), "10:30"));  // touching is not overlapping
  EXPECT_FALSE(has(free(60), "09:30"));
  EXPECT_TRUE(has(free(30), "09:30"));
  EXPECT_TRUE(has(free(30, 0, 0, id), "10:00"));  // a move does not block itself

  for (const char* st : {"gelmedi", "iptal"}) {
    qRun("UPDATE appointments SET status=? WHERE id=?", {st, id});
    EXPECT_TRUE(has(free(30), "10:00")) << st;
  }
  qRun("UPDATE appointments SET status='geldi' WHERE id=?", {id});
  EXPECT_FALSE(has(free(30), "10:00"));

  appt(json{{"capacity", 2}});
  EXPECT_TRUE(has(free(30), "10:00"));
  booking(t(10, 15), 30);
  EXPECT_FALSE(has(free(30), "10:00"));
  EXPECT_EQ(busyBetween(t(9), t(18), 0).size(), 2u);
}

TEST_F(ApptSlots, StaffMode) {
  int64_t m1 = staff("Bir", "[1]");
  int64_t m2 = staff("İki", "[]");
  ApptSettings s = getApptSettings();
  auto st = activeStaff();
  auto pick = [&](int64_t service, int64_t wanted, const std::vector<busy>& b) {
    return slotStaff(t(10), t(10, 30), service, wanted, s, st, b);
  };
  EXPECT_EQ(pick(2, 0, {}), std::make_pair(m2, true));
  EXPECT_EQ(pick(1, 0, {}), std::make_pair(m1, true));
  EXPECT_EQ(pick(1, 0, {{9, t(10), t(10, 30), m1}}), std::make_pair(m2, true));
  EXPECT_EQ(pick(1, 0, {{9, t(10), t(10, 30), m1}, {8, t(10), t(10, 30), m2}}), std::make_pair(int64_t(0), false));
  // Entries without a member, or of a member no longer active, block nobody.
  EXPECT_EQ(pick(1, 0, {{9, t(10), t(10, 30), 0}, {8, t(10), t(10, 30), 77}}), std::make_pair(m1, true));
  // A wanted member is the only one tried; an unknown wish is no wish.
  EXPECT_EQ(pick(1, m2, {{8, t(10), t(10, 30), m2}}), std::make_pair(m2, false));
  EXPECT_EQ(pick(1, 555, {}), std::make_pair(m1, true));

  // A wanted member who does not do the service leaves the whole day busy.
  EXPECT_EQ(free(30, 2, m1).Reason, "o gün boş saat kalmadı");
  // Staff mode ignores capacity: two members, two overlapping appointments.
  booking(t(10), 30, "onayli", "", m1);
  auto f = free(30, 1);
  ASSERT_FALSE(f.Slots.empty());
  auto it = std::find_if(f.Slots.begin(), f.Slots.end(), [&](const Slot& x) { return x.Start == t(10); });
  ASSERT_NE(it, f.Slots.end());
  EXPECT_EQ(it->StaffID, m2);
}

TEST_F(ApptSlots, NextAvailableSkipsClosedDays) {
  int64_t sat = at(2025, 1, 11);
  json days = nextAvailable(sat, 30, 0, 0, now, getApptSettings(), 3);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0]["date"], "2025-01-11");
  EXPECT_EQ(days[1]["date"], "2025-01-13");
  EXPECT_EQ(days[1]["day"], "Pazartesi 13.01.2025");
  EXPECT_EQ(days[2]["date"], "2025-01-14");
  EXPECT_EQ(days[0]["times"].size(), 8u);
  EXPECT_EQ(days[0]["times"][0], "10:00");
  // Past the horizon nothing is found.
  EXPECT_TRUE(nextAvailable(at(2025, 3, 1), 30, 0, 0, now, getApptSettings(), 3).empty());
}

}  // namespace
}  // namespace kvt
