/*
 * Checks the lookups a booking rests on: reading the appointment settings, finding a service or
 * staff member by a typed name, and parsing dates and clock times. The tests store settings or
 * rows with the fixture's helpers and call the engine functions directly, with no tool call in
 * between. Rules are mostly kept as tables of input beside the expected result.
 */
#include "appt_fixture.h"

#include "base/sysinfo.h"
#include "base/text.h"

namespace kvt {
namespace {

using testing::ApptTest;

TEST_F(ApptTest, SettingsDefaultsAndClamps) {
  ApptSettings d = getApptSettings();
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.SlotStep.v, 30);
  EXPECT_EQ(d.MinNoticeMin.v, 60);
  EXPECT_EQ(d.HorizonDays.v, 30);
  EXPECT_EQ(d.Capacity.v, 1);
  EXPECT_EQ(d.DefaultDuration.v, 30);
  EXPECT_TRUE(d.AllowCancel && d.NotifyOwner && d.ReminderEnabled);
  EXPECT_EQ(d.Hours.size(), 7u);
  EXPECT_TRUE(d.Hours["sun"].Closed);
  EXPECT_EQ(d.Hours["sat"].Open, "10:00");
  ASSERT_EQ(d.Reminders.size(), 1u);  // built by the settings migration
  EXPECT_EQ(d.Reminders[0].windowMs(), 24 * 3'600'000);

  // Bad values do not all fall back the same way: slot_step 3 returns to the default 30, while
  // default_duration 0 comes out as 15, the slot step of the same row. Numbers stored as text are
  // read too, and "2,5" with a decimal comma is a capacity of 2.5.
  struct Case {
    const char* stored;
    double step, dur, horizon, cap, notice;
  } cases[] = {
      {R"({"slot_step":3})", 30, 30, 30, 1, 60},
      {R"({"slot_step":15,"default_duration":0})", 15, 15, 30, 1, 60},
      {R"({"horizon_days":0,"capacity":0})", 30, 30, 30, 1, 60},
      {R"({"slot_step":"20","capacity":"2,5"})", 20, 30, 30, 2.5, 60},
      // A negative notice is clamped: it would offer times that have already begun.
      {R"({"min_notice_min":-10})", 30, 30, 30, 1, 0},
  };
  for (const auto& c : cases) {
    ApptSettings s = apptSettingsFrom(deepMerge(settingsDefault("appointments"), json::parse(c.stored)));
    EXPECT_EQ(s.SlotStep.v, c.step) << c.stored;
    EXPECT_EQ(s.DefaultDuration.v, c.dur) << c.stored;
    EXPECT_EQ(s.HorizonDays.v, c.horizon) << c.stored;
    EXPECT_EQ(s.Capacity.v, c.cap) << c.stored;
    EXPECT_EQ(s.MinNoticeMin.v, c.notice) << c.stored;
  }

  // A stored day that only says closed keeps the default hours; missing days keep theirs.
  appt(json::parse(R"({"hours":{"mon":{"closed":true}}})"));
  ApptSettings s = getApptSettings();
  EXPECT_EQ(s.Hours.size(), 7u);
  EXPECT_TRUE(s.Hours["mon"].Closed);
  EXPECT_EQ(s.Hours["mon"].Open, "09:00");
  EXPECT_EQ(s.Hours["tue"].Close, "18:00");

  // The unit "gun" counts 24 hours and "saat" one. 0.1 saat would be 360'000 ms but gives 900'000,
  // so short lead times are raised to a floor of fifteen minutes, and 0 ends there too.
  struct Rem {
    double before;
    const char* unit;
    int64_t ms;
  } rems[] = {{2, "gun", 48 * 3'600'000LL}, {3, "saat", 3 * 3'600'000LL}, {0.1, "saat", 900'000}, {0, "gun", 900'000}};
  for (const auto& r : rems) EXPECT_EQ((ApptReminder{r.before, r.unit, ""}.windowMs()), r.ms) << r.before << r.unit;
}

TEST_F(ApptTest, FindServiceResolvesTypedNames) {
  // No services: the free-text service.
  auto free1 = findService("  ", 45);
  EXPECT_EQ(free1.value.Name, "Randevu");
  EXPECT_EQ(free1.value.Duration, 45);
  EXPECT_EQ(findService(" Masaj ", 30).value.Name, "Masaj");
  EXPECT_EQ(findService("Masaj", 30).value.ID, 0);

  int64_t one = service("Saç Kesimi", 30, "250 TL", 1);
  EXPECT_EQ(findService("", 30).value.ID, one);  // a single service answers an empty name
  // A second row ends the single-service shortcut, so the empty name below becomes an error. Its
  // duration of 0 is for the list check at the end.
  int64_t two = service("Sakal Tıraşı", 0, "", 2);

  // Matching ignores case and works both ways: "kesim" is part of a stored name, while "saç kesimi
  // ve boya" contains one. "s" occurs in both names, so it is refused with the candidates listed.
  // A null err means success, and id is compared only then.
  struct Case {
    const char* in;
    int64_t id;
    const char* err;
  } cases[] = {
      {"SAÇ KESİMİ", one, nullptr},
      {"kesim", one, nullptr},
      {"saç kesimi ve boya", one, nullptr},
      {"tıraş", two, nullptr},
      {"s", 0, "birden fazla hizmet eşleşti; müşteriye hangisi olduğunu sor: Saç Kesimi, Sakal Tıraşı"},
      {"boya", 0, "\"boya\" adlı hizmet yok. Sunulan hizmetler: Saç Kesimi, Sakal Tıraşı"},
      {"", 0, "\"\" adlı hizmet yok. Sunulan hizmetler: Saç Kesimi, Sakal Tıraşı"},
  };
  for (const auto& c : cases) {
    auto r = findService(c.in, 30);
    if (c.err) {
      EXPECT_EQ(r.err.message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.message();
      EXPECT_EQ(r.value.ID, c.id) << c.in;
    }
  }
  // A stored duration of 0 is offered as 30 minutes; order follows `sort`.
  auto list = activeServices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Price, "250 TL");
  EXPECT_EQ(list[1].Duration, 30);
  qRun("UPDATE services SET active=0 WHERE id=?", {two});
  EXPECT_EQ(activeServices().size(), 1u);
}

TEST_F(ApptTest, StaffByNameAndServices) {
  int64_t ayse = staff("Ayşe Yılmaz", "[2]");
  int64_t mehmet = staff("Mehmet", "not json");
  EXPECT_EQ(findStaffByName("ayse"), ayse);
  EXPECT_EQ(findStaffByName("Ayşe Yılmaz Demir"), ayse);
  EXPECT_EQ(findStaffByName("MEHMET"), mehmet);
  EXPECT_EQ(findStaffByName("Zeynep"), 0);
  EXPECT_EQ(findStaffByName("  "), 0);
  EXPECT_EQ(staffName(ayse), "Ayşe Yılmaz");
  EXPECT_EQ(staffName(0), "");
  EXPECT_EQ(staffName(999), "");

  auto list = activeStaff();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].does(2));
  // Id 0 is what findService gives a free-text service, so even a member with a restricted list
  // can take it.
  EXPECT_TRUE(list[0].does(0));
  EXPECT_FALSE(list[0].does(1));
  EXPECT_TRUE(list[1].Services.empty());  // unreadable list = every service
  EXPECT_TRUE(list[1].does(7));
  qRun("UPDATE staff SET active=0 WHERE id=?", {ayse});
  EXPECT_EQ(activeStaff().size(), 1u);
  EXPECT_EQ(staffName(ayse), "Ayşe Yılmaz");  // inactive members keep their name
}

TEST_F(ApptTest, DatesAndClockTimes) {
  int64_t jan6 = at(2025, 1, 6);
  for (const char* ok : {"2025-01-06", "06.01.2025", "6.1.2025", "06/01/2025", "  2025-01-06\n"}) {
    auto r = parseDate(ok);
    EXPECT_TRUE(r.ok()) << ok;
    EXPECT_EQ(r.value, jan6) << ok;
  }
  // The year-first form needs two-digit fields, and so do slashes: "6/1/2025" is refused although
  // "6.1.2025" passes. 31.02.2025 has the right shape but names no real day.
  for (const char* bad : {"2025-1-6", "31.02.2025", "2025-13-01", "6/1/2025", "06.01.25", "yarın", ""}) {
    auto r = parseDate(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  EXPECT_EQ(parseDate(" 31.02.2025 ").err.message(), "tarih anlaşılamadı: \"31.02.2025\" (YYYY-AA-GG bekleniyor)");
  EXPECT_TRUE(parseDate("29.02.2024").ok());

  // parseHM takes only the date from this value; the 12:34 must not show up in the results.
  int64_t noon = at(2025, 1, 6, 12, 34);
  struct Case {
    const char* in;
    int h, m;  // -1 = refused
  } cases[] = {{"14:30", 14, 30}, {" 9.05 ", 9, 5}, {"14", 14, 0}, {"0:00", 0, 0}, {"14:30:00", -1, 0},
               {"2 pm", -1, 0},   {"24:00", -1, 0}, {"9:5", -1, 0}, {"", -1, 0},     {"123", -1, 0}};
  for (const auto& c : cases) {
    auto r = parseHM(noon, c.in);
    if (c.h < 0) {
      EXPECT_FALSE(r) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, at(2025, 1, 6, c.h, c.m)) << c.in;
    }
  }

  EXPECT_EQ(trDay(at(2025, 1, 6, 15)), "Pazartesi 06.01.2025");
  EXPECT_EQ(trDay(at(2025, 1, 12)), "Pazar 12.01.2025");
  EXPECT_EQ(localMidnightMs(noon), jan6);
  // January has 31 days, so 6 + 26 = 32 lands on 1 February.
  EXPECT_EQ(ymd(addDays(jan6, 26)), "2025-02-01");
  EXPECT_EQ(hhmm(noon), "12:34");
  EXPECT_EQ(trFold("Saç Kesimi"), "sac kesimi");
}

}  // namespace
}  // namespace kvt
