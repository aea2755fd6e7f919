/*
 * Drives the appointment channels through App::Handle and checks the replies, the stored rows, the
 * emitted events and the exported calendar text. The fixture puts a recording dialog and an event
 * recorder into an App and then registers the appointment handlers, so a test calls a channel by
 * name and reads the effects back from the database or from those recorders. Rows made by SQL or
 * by the booking helper bypass the channels, which lets a test set up states such as old reminder
 * counters. Slot lists and the default export period are tested relative to the real clock, the
 * rest with fixed dates.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "appt_fixture.h"
#include "base/secrets.h"
#include "base/sysinfo.h"

namespace kvt {
namespace {

using testing::ApptTest;

// Stands in for the file dialogs. Save keeps what it was asked, so a test can check the proposed
// name and filters, and hands back `answer`; an empty answer plays the user cancelling.
class CalendarDialogs : public Dialogs {
 public:
  std::string answer;
  std::string askedPath;
  std::vector<FileFilter> askedFilters;
  Result<std::vector<std::string>> Open(bool, const std::vector<FileFilter>&) override { return std::vector<std::string>{}; }
  Result<std::string> Save(const std::string& defaultPath, const std::vector<FileFilter>& filters) override {
    askedPath = defaultPath;
    askedFilters = filters;
    return answer;
  }
};

class ApptCalendar : public ApptTest {
 protected:
  App app;
  std::shared_ptr<CalendarDialogs> dialogs = std::make_shared<CalendarDialogs>();
  std::vector<std::pair<std::string, json>> events;

  void SetUp() override {
    ApptTest::SetUp();
    app.dialogs = dialogs;
    app.emit = [this](std::string_view name, const json& p) { events.emplace_back(std::string(name), p); };
    registerAppointments(app);
  }
  Result<json> h(const std::string& ch, std::vector<json> args = {}) { return app.Handle(ch, args); }
  // A future Monday at the given time (within the booking horizon).
  static int64_t nextMonday(int hour = 0, int minute = 0) {
    // The loop steps before it tests, so the result is one to seven days ahead: run on a Monday it
    // gives the Monday a week later, never today, whose earlier hours could already have passed.
    int64_t d = localMidnightMs(nowMs());
    do d = addDays(d, 1);
    while (weekdayOf(d) != 1);
    return parseHM(d, format("%d:%02d", hour, minute)).value();
  }
};

TEST_F(ApptCalendar, SaveChecksConflictsUnlessForced) {
  int64_t ayse = staff("Ayşe");
  int64_t d = at(2030, 3, 4);
  int64_t busyId = booking(d + 10 * 3'600'000, 30, "onayli", "", ayse);
  json base = {{"staff_id", ayse}, {"duration", 30}, {"customer_name", "Ali"}};

  json at1015 = base;
  // 10:15 to 10:45 cuts into the 10:00 to 10:30 booking; the refusal names the member and the id
  // of the row in the way, and emits nothing. The 10:30 start below only touches the booking's
  // end, which is no overlap.
  at1015["start_at"] = d + 10 * 3'600'000 + 15 * 60000;
  auto conflict = h("appt:save", {at1015});
  EXPECT_EQ(conflict.err.message(), format("çakışma: Ayşe bu saatte dolu (R%d)", busyId));
  EXPECT_TRUE(events.empty());

  json at1030 = base;
  at1030["start_at"] = d + 10 * 3'600'000 + 30 * 60000;
  auto ok = h("appt:save", {at1030});
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value["changes"], 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"appointment", nullptr}));
  auto row = apptRow(ok.value["lastInsertRowid"]);
  EXPECT_EQ(row->Str("source"), "isletme");
  EXPECT_EQ(row->Str("status"), "onayli");
  EXPECT_EQ(row->Str("service_name"), "Randevu");

  // Saving over its own time is no conflict with itself.
  json self = at1030;
  self["id"] = ok.value["lastInsertRowid"];
  EXPECT_TRUE(h("appt:save", {self}).ok());
  at1015["force"] = "1";
  EXPECT_TRUE(h("appt:save", {at1015}).ok());

  // No member chosen: the slot engine finds one, or there is no room.
  json anyone = {{"start_at", d + 12 * 3'600'000}, {"duration", 30}};
  // Ayşe is the only member and is free at 12:00, so the first save takes her; the second, for the
  // same time, finds nobody left.
  auto picked = h("appt:save", {anyone});
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(apptRow(picked.value["lastInsertRowid"])->Int("staff_id"), ayse);
  EXPECT_EQ(h("appt:save", {anyone}).err.message(), "çakışma: bu saatte boş yer yok");
  // Cancelled and no-show rows are saved without a check; an unknown status counts as confirmed.
  for (const char* st : {"iptal", "gelmedi"}) {
    json j = anyone;
    j["status"] = st;
    EXPECT_TRUE(h("appt:save", {j}).ok()) << st;
  }
  json unknown = anyone;
  unknown["status"] = "bekliyor";
  EXPECT_EQ(h("appt:save", {unknown}).err.message(), "çakışma: bu saatte boş yer yok");
}

TEST_F(ApptCalendar, SaveReadsDateTimeServiceAndPhone) {
  int64_t svc = service("Boya", 45);
  // The phone in the second case is matched with this conversation and the row gets its jid. The
  // number in the third case has no conversation, so its jid stays empty.
  qRun("INSERT INTO conversations (jid, phone, name, created_at) VALUES ('905551112233@s.whatsapp.net', '905551112233', 'Ali', 0)");
  // `minutes` is the length expected after the rules for `duration` ran: 3 is too short and
  // becomes 30 rather than the service's 45, 0 falls back to the service's 45, and 50 is kept. The
  // name of a service found by id wins over the `service_name` sent along. Times come in several
  // forms: "14.30" is 14:30 and "9" is 09:00. Phones are stored as digits only.
  struct Case {
    json obj;
    int64_t start, minutes;
    const char* service;
    const char* phone;
    const char* jid;
  } cases[] = {
      {{{"date", "04.03.2030"}, {"time", "14.30"}, {"service_id", svc}, {"duration", 3}, {"service_name", "eski"}},
       at(2030, 3, 4, 14, 30), 30, "Boya", "", ""},
      {{{"date", "2030-03-05"}, {"time", "9"}, {"service_id", svc}, {"duration", 0}, {"phone", "+90 555 111 22 33"}},
       at(2030, 3, 5, 9), 45, "Boya", "905551112233", "905551112233@s.whatsapp.net"},
      {{{"start_at", at(2030, 3, 6, 11)}, {"duration", 50}, {"service_name", "Özel"}, {"phone", "555 11 22"}},
       at(2030, 3, 6, 11), 50, "Özel", "5551122", ""},
  };
  for (const auto& c : cases) {
    auto r = h("appt:save", {c.obj});
    ASSERT_TRUE(r.ok()) << c.obj.dump() << r.err.message();
    auto row = apptRow(r.value["lastInsertRowid"]);
    EXPECT_EQ(row->Int("start_at"), c.start) << c.obj.dump();
    EXPECT_EQ(row->Int("end_at") - row->Int("start_at"), c.minutes * 60000) << c.obj.dump();
    EXPECT_EQ(row->Str("service_name"), c.service) << c.obj.dump();
    EXPECT_EQ(row->Str("phone"), c.phone) << c.obj.dump();
    EXPECT_EQ(row->Str("jid"), c.jid) << c.obj.dump();
  }
  EXPECT_EQ(h("appt:save", {json{{"date", "2030-03-04"}, {"time", "25:00"}}}).err.message(), "saat anlaşılamadı");
  EXPECT_EQ(h("appt:save", {json{{"date", "yarın"}}}).err.message(), "tarih anlaşılamadı: \"yarın\" (YYYY-AA-GG bekleniyor)");

  // Reminder counters survive an edit that keeps the start and are cleared by a move.
  int64_t id = booking(at(2030, 3, 7, 10), 30);
  qRun("UPDATE appointments SET reminded=1, remind_sent=1 WHERE id=?", {id});
  json edit = {{"id", id}, {"start_at", at(2030, 3, 7, 10)}, {"duration", 30}, {"customer_name", "Yeni Ad"}};
  ASSERT_TRUE(h("appt:save", {edit}).ok());
  EXPECT_EQ(apptRow(id)->Int("remind_sent"), 1);
  EXPECT_EQ(apptRow(id)->Str("customer_name"), "Yeni Ad");
  EXPECT_EQ(apptRow(id)->Str("source"), "musteri");
  // A move by a single minute is enough to clear both counters, so the reminders run afresh for
  // the new time.
  edit["start_at"] = at(2030, 3, 7, 10, 1);
  ASSERT_TRUE(h("appt:save", {edit}).ok());
  EXPECT_EQ(apptRow(id)->Int("reminded"), 0);
  EXPECT_EQ(apptRow(id)->Int("remind_sent"), 0);
  // An id without a row updates nothing and inserts nothing. `force` keeps the conflict check out
  // of the way, so the count of 0 comes from the update itself.
  edit["id"] = 9999;
  edit["force"] = true;
  EXPECT_EQ(h("appt:save", {edit}).value["changes"], 0);
}

// A range reads from the longest appointment's length before it, so a long one that began well
// before still shows and still blocks, and a year of short ones before the range stays out.
TEST_F(ApptCalendar, RangeFindsEveryOverlapWhateverCameBefore) {
  const int64_t from = at(2030, 3, 4), to = at(2030, 3, 11);
  for (int i = 0; i < 50; ++i) booking(at(2029, 3, 4) + i * 86400000LL, 30);
  struct Case {
    int64_t start;
    int minutes;
    bool shown;
  } cases[] = {
      {from - 3 * 86400000LL, 5 * 24 * 60, true},  // began three days before, lasts five
      {from - 60000, 2, true},                     // runs across the range's start
      {from - 30 * 60000, 30, false},              // ends as the range begins
      {at(2030, 3, 6, 10), 30, true},
      {to - 60000, 30, true},
      {to, 30, false},  // begins as the range ends
  };
  // Ids are gathered in table order and compared with the reply in order, so the shown cases have
  // to stay sorted by start time, as the list returns them.
  std::vector<int64_t> want;
  for (const auto& c : cases) {
    int64_t id = booking(c.start, c.minutes);
    if (c.shown) want.push_back(id);
  }
  auto list = h("appt:list", {json(from), json(to)});
  ASSERT_TRUE(list.ok());
  std::vector<int64_t> got;
  for (const auto& a : list.value) got.push_back(a["id"].get<int64_t>());
  EXPECT_EQ(got, want);

  int64_t mon = nextMonday();
  // Runs from Saturday 00:00 to Wednesday 00:00, so Monday has no slot and Wednesday, two days
  // after it, is whole again with 18.
  booking(mon - 2 * 86400000LL, 4 * 24 * 60);  // covers all of Monday
  auto slots = h("appt:slots", {json(ymd(mon)), json(0), json(0), json(0)});
  ASSERT_TRUE(slots.ok());
  EXPECT_EQ(slots.value["times"].size(), 0u);
  EXPECT_EQ(h("appt:slots", {json(ymd(addDays(mon, 2))), json(0), json(0), json(0)}).value["times"].size(), 18u);
}

TEST_F(ApptCalendar, ListStatusDeleteAndSlots) {
  int64_t ayse = staff("Ayşe");
  qRun("UPDATE staff SET color='#f00' WHERE id=?", {ayse});
  // A cancelled row is still listed. It is inserted before the 9:00 row but comes second, since
  // the order is by start.
  int64_t a = booking(at(2030, 3, 4, 10), 30, "iptal", "", ayse);
  int64_t b = booking(at(2030, 3, 4, 9), 30);
  booking(at(2030, 3, 5, 9), 30);
  auto list = h("appt:list", {json(at(2030, 3, 4)), json(at(2030, 3, 5))});
  ASSERT_EQ(list.value.size(), 2u);
  EXPECT_EQ(list.value[0]["id"], b);
  EXPECT_EQ(list.value[0]["staff_name"], "");
  EXPECT_EQ(list.value[1]["id"], a);
  EXPECT_EQ(list.value[1]["staff_name"], "Ayşe");
  EXPECT_EQ(list.value[1]["staff_color"], "#f00");

  // A status change refuses an unknown word, where a save would take it as confirmed.
  EXPECT_EQ(h("appt:setStatus", {json(a), json("x")}).err.message(), "geçersiz durum");
  EXPECT_EQ(h("appt:setStatus", {json(a), json("geldi")}).value["changes"], 1);
  EXPECT_EQ(apptRow(a)->Str("status"), "geldi");
  EXPECT_EQ(h("appt:delete", {json(b)}).value["changes"], 1);
  EXPECT_FALSE(apptRow(b));
  EXPECT_TRUE(events.empty());

  qRun("DELETE FROM appointments");
  qRun("DELETE FROM staff");
  int64_t mon = nextMonday();
  auto slots = h("appt:slots", {json(ymd(mon)), json(0), json(0), json(0)});
  ASSERT_TRUE(slots.ok());
  // Half-hour slots over nine open hours make 18. A service of 60 minutes has to end by closing
  // time, so it loses the last start and leaves 17.
  EXPECT_EQ(slots.value["times"].size(), 18u);
  EXPECT_EQ(slots.value["reason"], "");
  int64_t hour = service("Masaj", 60);
  qRun("UPDATE services SET active=0 WHERE id=?", {hour});  // looked up even when inactive
  EXPECT_EQ(h("appt:slots", {json(ymd(mon)), json(hour)}).value["times"].size(), 17u);
  auto sunday = h("appt:slots", {json(ymd(addDays(mon, -1)))});
  EXPECT_EQ(sunday.value, json::parse(R"({"times":[],"reason":"Pazar günleri kapalıyız"})"));
  EXPECT_FALSE(h("appt:slots", {json("x")}).ok());
}

TEST_F(ApptCalendar, ServicesAndStaff) {
  EXPECT_EQ(h("services:save", {json{{"name", "  "}}}).err.message(), "hizmet adı boş");
  auto made = h("services:save", {json{{"name", "Kesim"}, {"duration", "40"}, {"price", 250}, {"active", false}}});
  ASSERT_TRUE(made.ok());
  int64_t id = made.value["lastInsertRowid"];
  auto list = h("services:list");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["active"], 1);  // new services are active anyway
  EXPECT_EQ(list.value[0]["duration"], 40);
  EXPECT_EQ(list.value[0]["price"], "250");
  // Leaving `active` out of an update deactivates.
  ASSERT_TRUE(h("services:save", {json{{"id", id}, {"name", "Kesim"}, {"duration", 2}}}).ok());
  EXPECT_EQ(h("services:list").value[0]["active"], 0);
  EXPECT_EQ(h("services:list").value[0]["duration"], 2);
  // Switched on again first, so that the deletion below is what turns `active` to 0. The row
  // itself stays in the list.
  ASSERT_TRUE(h("services:save", {json{{"id", id}, {"name", "Kesim"}, {"active", "1"}}}).ok());
  EXPECT_EQ(h("services:delete", {json(id)}).value["changes"], 1);
  EXPECT_EQ(h("services:list").value[0]["active"], 0);

  EXPECT_EQ(h("staff:save", {json{{"name", ""}}}).err.message(), "personel adı boş");
  // The ids are cleaned up: 3, "2", 0 and "#5" become [2,3,5], sorted, with 0 dropped and the
  // number taken out of "#5". A value that is no array, like the "3" below, gives [].
  auto s1 = h("staff:save", {json{{"name", "Ayşe"}, {"service_ids", json::array({3, "2", 0, "#5"})}, {"color", "#0f0"}}});
  auto s2 = h("staff:save", {json{{"name", "Can"}, {"service_ids", "3"}}});
  ASSERT_TRUE(s1.ok() && s2.ok());
  int64_t ayse = s1.value["lastInsertRowid"], can = s2.value["lastInsertRowid"];
  EXPECT_EQ(h("staff:delete", {json(ayse)}).value["changes"], 1);
  auto staffList = h("staff:list").value;
  ASSERT_EQ(staffList.size(), 2u);
  EXPECT_EQ(staffList[0]["id"], can);  // active members first
  EXPECT_EQ(staffList[0]["service_ids"], "[]");
  EXPECT_EQ(staffList[1]["service_ids"], "[2,3,5]");
  EXPECT_EQ(staffList[1]["color"], "#0f0");
  ASSERT_TRUE(h("staff:save", {json{{"id", ayse}, {"name", "Ayşe Y"}, {"active", 1}, {"service_ids", {1}}}}).ok());
  EXPECT_EQ(activeStaff().size(), 2u);
}

TEST_F(ApptCalendar, IcsTextIsExact) {
  int64_t stamp = at(2025, 3, 14, 12, 30);  // 09:30 UTC
  // The ids are set by hand because the UID lines contain them. Row 7 is inserted first but starts
  // later, so it follows row 8 in the text. The note holds a real line break and one backslash,
  // which come out as \n and a doubled backslash.
  qRun("INSERT INTO appointments (id, customer_name, phone, service_name, start_at, end_at, status, note) VALUES "
       "(7, 'Yılmaz, Ali', '905551112233', 'Saç; Kesim', ?, ?, 'onayli', 'ilk satır\nikinci\\satır')",
       {at(2025, 3, 14, 12, 30), at(2025, 3, 14, 13)});
  qRun("INSERT INTO appointments (id, customer_name, phone, service_name, start_at, end_at, status, note) VALUES "
       "(8, 'Can', '', 'Sakal', ?, ?, 'gelmedi', '')",
       {at(2025, 3, 14, 9), at(2025, 3, 14, 9, 30)});
  qRun("INSERT INTO appointments (id, service_name, start_at, end_at, status) VALUES (9, 'x', ?, ?, 'iptal')",
       {at(2025, 3, 14, 15), at(2025, 3, 14, 16)});
  std::string want =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Riviziv//WhatsApp Vozuvoru//TR\r\nCALSCALE:GREGORIAN\r\n"
      "BEGIN:VEVENT\r\nUID:kvt-randevu-8@riviziv\r\nDTSTAMP:20250314T093000Z\r\nDTSTART:20250314T060000Z\r\n"
      "DTEND:20250314T063000Z\r\nSUMMARY:Sakal — Can\r\nDESCRIPTION:Can\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:kvt-randevu-7@riviziv\r\nDTSTAMP:20250314T093000Z\r\nDTSTART:20250314T093000Z\r\n"
      "DTEND:20250314T100000Z\r\nSUMMARY:Saç\\; Kesim — Yılmaz\\, Ali\r\n"
      "DESCRIPTION:Yılmaz\\, Ali 905551112233\\nilk satır\\nikinci\\\\satır\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  EXPECT_EQ(icsExport(at(2025, 3, 14), at(2025, 3, 15), [&] { return stamp; }), want);

  // Only cancelled rows: the head and the end line; a row ending exactly at `from` is out, one
  // that began before and ends inside is in.
  std::string empty =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Riviziv//WhatsApp Vozuvoru//TR\r\nCALSCALE:GREGORIAN\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(icsExport(at(2025, 3, 14, 15), at(2025, 3, 14, 16), [&] { return stamp; }), empty);
  EXPECT_EQ(icsExport(at(2025, 3, 14, 9, 30), at(2025, 3, 14, 12), [&] { return stamp; }), empty);
  EXPECT_NE(icsExport(at(2025, 3, 14, 9, 15), at(2025, 3, 14, 12)).find("kvt-randevu-8@"), std::string::npos);

  // Line breaks of any form are escaped; other control characters would break the line
  // structure and are dropped.
  qRun("UPDATE appointments SET note=? WHERE id=7", {std::string("a\r\nb\rc\x01\x1b[0m\td\x7f")});
  std::string text = icsExport(at(2025, 3, 14), at(2025, 3, 15));
  EXPECT_NE(text.find("DESCRIPTION:Yılmaz\\, Ali 905551112233\\na\\nb\\nc[0m\td\r\n"), std::string::npos) << text;
}

TEST_F(ApptCalendar, ExportChannelWritesTheDialogsPath) {
  std::string path = (env.path / "takvim.ics").string();
  int64_t now = nowMs();
  // Only the bookings 20 days back and 300 days ahead fall into the default period; those 40 days
  // back and 400 ahead lie outside it.
  booking(addDays(now, -20), 30);
  booking(addDays(now, -40), 30);
  booking(addDays(now, 300), 30);
  booking(addDays(now, 400), 30);

  dialogs->answer = "";
  auto cancelled = h("appt:exportIcs", {});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(dialogs->askedPath, "randevular-" + ymd(now) + ".ics");
  ASSERT_EQ(dialogs->askedFilters.size(), 1u);
  EXPECT_EQ(dialogs->askedFilters[0].Name, "Takvim");
  EXPECT_EQ(dialogs->askedFilters[0].Extensions, std::vector<std::string>{"ics"});
  EXPECT_FALSE(std::filesystem::exists(path));

  // No period given: one month back and one year ahead.
  dialogs->answer = path;
  auto done = h("appt:exportIcs", {});
  ASSERT_TRUE(done.ok()) << done.err.message();
  EXPECT_EQ(done.value, path);
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  std::string file = ss.str();
  size_t events = 0;
  for (size_t p = file.find("BEGIN:VEVENT"); p != std::string::npos; p = file.find("BEGIN:VEVENT", p + 1)) ++events;
  EXPECT_EQ(events, 2u);
  EXPECT_EQ(file.substr(file.size() - 15), "END:VCALENDAR\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0077 covers the group and other bits: the file holds customer names and phone numbers, so only
  // its owner gets access.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // An explicit period; nothing is left beside the file.
  auto narrow = h("appt:exportIcs", {json(addDays(now, 299)), json(addDays(now, 301))});
  // Only the booking 300 days ahead lies between day 299 and day 301. The file of two events is
  // replaced, not added to, so the first and the last match are the same one.
  ASSERT_TRUE(narrow.ok());
  std::stringstream s2;
  s2 << std::ifstream(path, std::ios::binary).rdbuf();
  EXPECT_EQ(s2.str().find("BEGIN:VEVENT"), s2.str().rfind("BEGIN:VEVENT"));
  for (auto& e : std::filesystem::directory_iterator(env.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // The folder "yok" does not exist, so the write fails. Only the start of the message is
  // compared, which leaves the detail after it free to differ.
  dialogs->answer = (env.path / "yok" / "takvim.ics").string();
  auto failed = h("appt:exportIcs", {});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.err.message().rfind("dosya yazılamadı: ", 0), 0u) << failed.err.message();
}

}  // namespace
}  // namespace kvt
