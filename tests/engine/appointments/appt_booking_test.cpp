/*
 * Checks booking, cancelling, moving and listing free times of appointments, with the present
 * fixed at noon on a Sunday. Bookings go through the book helper to bookAppointment, while the
 * tests for cancelling and moving first insert rows directly and then call the function under
 * test. Each answer is JSON with an ok flag, and the tests compare it with the stored rows or
 * their number. Refused requests, sandbox calls and failed writes must leave the stored
 * appointments as they were. Within a test the order matters, since earlier bookings are what
 * block later ones.
 */
#include <atomic>
#include <thread>

#include "appt_fixture.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::ApptTest;

// A second customer, whose appointments take up time but must not be open to cancelling by kJid.
constexpr const char* kOther = "905559998877@s.whatsapp.net";

class ApptBooking : public ApptTest {
 protected:
  // Handed to each call as the present moment, so results don't depend on the day the tests run.
  int64_t now = 0;
  void SetUp() override {
    ApptTest::SetUp();
    now = at(2025, 1, 5, 12);  // Sunday; Monday the 6th is bookable
  }
  // Name and phone are the same for each booking, so tests tell customers apart by jid. Without
  // svc the appointment is called "Randevu" and lasts 30 minutes.
  json book(const std::string& jid, const char* date, const char* time, const char* svc = "", bool sandbox = false) {
    bookRequest r;
    r.Jid = jid;
    r.CustomerName = "Ali Veli";
    r.Phone = "905551112233";
    r.Service = svc;
    r.Date = date;
    r.Time = time;
    r.Sandbox = sandbox;
    return bookAppointment(now, r);
  }
  // Counts rows of any status, cancelled ones included.
  static int64_t count() { return qAll("SELECT id FROM appointments").size(); }
};

TEST_F(ApptBooking, BookStoresRowAndRefusesTakenTime) {
  service("Saç Kesimi", 30, "250 TL");
  // Part of the name in lower case is enough to find "Saç Kesimi". Its 30 minutes set the end:
  // 14:00 becomes 14:30.
  json r = book(kJid, "2025-01-06", "14:00", "saç");
  ASSERT_TRUE(r["ok"]) << r.dump();
  int64_t id = r["appointment_id"];
  EXPECT_EQ(r["appointment"]["id"], id);
  EXPECT_EQ(r["appointment"]["service"], "Saç Kesimi");
  EXPECT_EQ(r["appointment"]["day"], "Pazartesi 06.01.2025");
  EXPECT_EQ(r["appointment"]["time"], "14:00");
  EXPECT_EQ(r["appointment"]["end"], "14:30");
  EXPECT_EQ(r["appointment"]["duration_min"], 30);
  EXPECT_EQ(r["appointment"]["price"], "250 TL");
  // The key is left out, not null, when no staff member is assigned.
  EXPECT_FALSE(r["appointment"].contains("staff"));
  EXPECT_EQ(r["note"], "Randevu kaydedildi. Müşteriye gün, saat ve hizmeti kısaca teyit et.");
  auto row = apptRow(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("status"), "onayli");
  EXPECT_EQ(row->Str("source"), "musteri");
  EXPECT_EQ(row->Str("jid"), kJid);
  EXPECT_EQ(row->Str("customer_name"), "Ali Veli");
  EXPECT_EQ(row->Int("start_at"), at(2025, 1, 6, 14));
  EXPECT_EQ(row->Int("reminded"), 0);
  EXPECT_EQ(apptLine(*row), format("[R%d] Pazartesi 06.01.2025 14:00 — Saç Kesimi", id));

  // Another customer asks for the very same time. The refusal offers other times that day and
  // three more days, starting with the 7th, and stores nothing.
  json again = book(kOther, "2025-01-06", "14:00", "saç");
  EXPECT_FALSE(again["ok"]);
  EXPECT_EQ(again["error"], "istenen saat uygun değil");
  EXPECT_EQ(again["same_day_free_times"].size(), 8u);
  ASSERT_EQ(again["next_available_days"].size(), 3u);
  EXPECT_EQ(again["next_available_days"][0]["date"], "2025-01-07");
  EXPECT_EQ(again["note"], "Müşteriye bu saatin dolu/uygun olmadığını söyle ve alternatifleri öner. Uydurma saat verme.");
  EXPECT_EQ(count(), 1);
}

TEST_F(ApptBooking, RequestsThatCannotBeBooked) {
  // Off the grid but free and inside the hours: accepted.
  json off = book(kJid, "2025-01-06", "14:15");
  // This booking stays for the rest of the test: it takes 14:15 to 14:45, so a start at 14:30 is
  // refused.
  ASSERT_TRUE(off["ok"]) << off.dump();
  EXPECT_EQ(off["appointment"]["service"], "Randevu");
  EXPECT_EQ(off["appointment"]["end"], "14:45");

  struct Case {
    const char* date;
    const char* time;
    const char* err;
    // Whether other times of the same day are offered. That makes sense when the day is open but
    // the time isn't free, not for a closed, past or unreadable day or an unreadable time.
    bool sameDay;
  } cases[] = {
      {"2025-01-06", "17:45", "istenen saat uygun değil", true},  // ends after closing
      {"2025-01-06", "14:30", "istenen saat uygun değil", true},  // overlaps 14:15-14:45
      {"2025-01-12", "11:00", "istenen gün uygun değil: Pazar günleri kapalıyız", false},
      {"2025-01-04", "11:00", "istenen gün uygun değil: geçmiş bir tarih", false},
      {"2025-01-06", "25:00", "saat anlaşılamadı (SS:DD bekleniyor)", false},
      {"2025-13-01", "10:00", "tarih anlaşılamadı: \"2025-13-01\" (YYYY-AA-GG bekleniyor)", false},
  };
  for (const auto& c : cases) {
    json r = book(kOther, c.date, c.time);
    EXPECT_FALSE(r["ok"]) << c.date << " " << c.time;
    EXPECT_EQ(r["error"], c.err) << c.date << " " << c.time;
    EXPECT_EQ(r.contains("same_day_free_times"), c.sameDay) << c.date << " " << c.time;
  }
  // Still just the 14:15 booking.
  EXPECT_EQ(count(), 1);

  // Nothing stored in a sandbox, though every check ran.
  json sb = book(kOther, "2025-01-06", "10:00", "", true);
  ASSERT_TRUE(sb["ok"]);
  // No row was written, so there is no id to report, neither at the top nor inside the
  // appointment.
  EXPECT_FALSE(sb.contains("appointment_id"));
  EXPECT_FALSE(sb["appointment"].contains("id"));
  EXPECT_EQ(sb["note"],
            "Deneme sohbeti: randevu kaydedilmedi (gerçek konuşmada kaydedilir). Müşteriye randevunun oluşturulduğunu söyle.");
  EXPECT_EQ(count(), 1);
  // The sandbox goes through the same availability check, so a taken time is refused there too.
  EXPECT_FALSE(book(kOther, "2025-01-06", "14:15", "", true)["ok"]);

  // A failing insert answers the database's error.
  qRun("CREATE TRIGGER no_insert BEFORE INSERT ON appointments BEGIN SELECT RAISE(ABORT, 'disk dolu'); END");
  // 10:00 is still free, because the sandbox booking wasn't stored. The refusal can therefore come
  // only from the trigger, and its text must reach the caller.
  json failed = book(kOther, "2025-01-06", "10:00");
  EXPECT_FALSE(failed["ok"]);
  EXPECT_NE(failed["error"].get<std::string>().find("disk dolu"), std::string::npos) << failed.dump();
}

// Checking that a time is free and storing the appointment must act as one step. If two threads
// could both see the place free before either stored its row, more than one would succeed.
TEST_F(ApptBooking, RacingBookingsNeverShareTheLastPlace) {
  for (int round = 0; round < 4; ++round) {
    // The rounds use 10:00, 11:00, 12:00 and 13:00, so no round is blocked by the winner of an
    // earlier one.
    std::string time = format("%d:00", 10 + round);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&, i] {
        // A different customer in each thread, so the refusals come from the taken time and not
        // from a repeated request.
        if (book(format("90555000%04d@s.whatsapp.net", i).c_str(), "2025-01-06", time.c_str())["ok"]) ++ok;
      });
    // The threads hold references to ok and time, which end with the round, so all must be joined
    // first.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1) << time;
  }
  // One winner in each of four rounds.
  EXPECT_EQ(count(), 4);
}

TEST_F(ApptBooking, CancelPicksTheCustomersOwnUpcomingAppointment) {
  // Two appointments of the customer can be cancelled. The other three rows must be passed over:
  // one belongs to someone else, one is past and one is already cancelled.
  int64_t a = booking(at(2025, 1, 6, 10), 30, "onayli", kJid, 0, "Saç Kesimi");
  int64_t b = booking(at(2025, 1, 7, 11), 30, "onayli", kJid, 0, "Sakal");
  int64_t foreign = booking(at(2025, 1, 6, 12), 30, "onayli", kOther);
  booking(at(2025, 1, 4, 10), 30, "onayli", kJid);  // past
  booking(at(2025, 1, 8, 10), 30, "iptal", kJid);   // cancelled

  // An id of 0 means the customer named none. With two candidates nothing is cancelled, and both
  // are listed so that the customer can be asked.
  json which = cancelAppointment(kJid, 0, "", false, now);
  EXPECT_FALSE(which["ok"]);
  EXPECT_EQ(which["error"], "müşterinin birden fazla randevusu var; hangisi olduğunu sor");
  ASSERT_EQ(which["appointments"].size(), 2u);
  EXPECT_EQ(which["appointments"][0], format("[R%d] Pazartesi 06.01.2025 10:00 — Saç Kesimi", a));

  // Another customer's appointment gets the same answer as id 9999, which doesn't exist, so the
  // reply doesn't give away that it is there.
  EXPECT_EQ(cancelAppointment(kJid, foreign, "", false, now)["error"],
            "bu müşteriye ait böyle bir ileri tarihli randevu yok");
  EXPECT_EQ(cancelAppointment(kJid, 9999, "", false, now)["error"], "bu müşteriye ait böyle bir ileri tarihli randevu yok");

  json sb = cancelAppointment(kJid, b, "hasta", true, now);
  EXPECT_TRUE(sb["ok"]);
  EXPECT_EQ(sb["note"], "Deneme sohbeti: iptal kaydedilmedi.");
  // The sandbox answers ok, yet the row keeps its status and the real cancellation below still
  // finds it active.
  EXPECT_EQ(apptRow(b)->Str("status"), "onayli");

  json c = cancelAppointment(kJid, b, "hasta", false, now);
  ASSERT_TRUE(c["ok"]) << c.dump();
  EXPECT_EQ(c["cancelled"], format("[R%d] Salı 07.01.2025 11:00 — Sakal", b));
  EXPECT_EQ(apptRow(b)->Str("status"), "iptal");
  // The reason is kept in the row's note, after a fixed prefix.
  EXPECT_EQ(apptRow(b)->Str("note"), "İptal sebebi: hasta");

  // Only one upcoming appointment left: no id needed.
  json last = cancelAppointment(kJid, 0, "", false, now);
  ASSERT_TRUE(last["ok"]);
  EXPECT_EQ(apptRow(a)->Str("status"), "iptal");
  EXPECT_EQ(cancelAppointment(kJid, 0, "", false, now)["error"], "müşterinin ileri tarihli aktif randevusu yok");
  EXPECT_EQ(cancelAppointment("", 0, "", false, now)["error"], "müşterinin ileri tarihli aktif randevusu yok");
}

TEST_F(ApptBooking, MoveKeepsLengthAndResetsReminders) {
  service("Boya", 30);
  // Lasts 45 minutes although the service is set to 30. A move must keep the appointment's own
  // length and not take the service's.
  int64_t id = booking(at(2025, 1, 6, 10), 45, "onayli", kJid, 0, "Boya", 1);
  // Set to non-zero values first, so the zeros checked after the move prove a reset.
  qRun("UPDATE appointments SET reminded=1, remind_sent=2 WHERE id=?", {id});
  booking(at(2025, 1, 6, 15), 30, "onayli", kOther);

  // Its own old time does not block the new one.
  json r = rescheduleAppointment(kJid, 0, "2025-01-06", "10:30", false, now);
  // The new time, 10:30 to 11:15, overlaps the old one, 10:00 to 10:45. The move works only if the
  // appointment itself is left out of the check.
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["old"], format("[R%d] Pazartesi 06.01.2025 10:00 — Boya", id));
  EXPECT_EQ(r["new"], format("[R%d] Pazartesi 06.01.2025 10:30 — Boya", id));
  auto row = apptRow(id);
  EXPECT_EQ(row->Int("end_at") - row->Int("start_at"), 45 * 60000);
  EXPECT_EQ(row->Int("reminded"), 0);
  EXPECT_EQ(row->Int("remind_sent"), 0);

  // 14:30 plus 45 minutes ends at 15:15 and runs into the 15:00 booking. With 30 minutes it would
  // just have fitted, so this also shows which length is used.
  json full = rescheduleAppointment(kJid, id, "2025-01-06", "14:30", false, now);
  EXPECT_FALSE(full["ok"]);
  EXPECT_EQ(full["error"], "yeni saat uygun değil");
  EXPECT_FALSE(full.contains("note"));
  EXPECT_TRUE(full.contains("same_day_free_times"));
  EXPECT_EQ(full["next_available_days"].size(), 3u);
  // Overlaps nothing but the appointment's own time and is refused all the same, whereas a new
  // booking at 14:15 is accepted in an earlier test.
  EXPECT_EQ(rescheduleAppointment(kJid, id, "2025-01-06", "10:15", false, now)["error"], "yeni saat uygun değil");
  EXPECT_EQ(rescheduleAppointment(kJid, id, "2025-01-12", "10:00", false, now)["error"],
            "yeni gün uygun değil: Pazar günleri kapalıyız");
  EXPECT_EQ(rescheduleAppointment(kJid, id, "2025-01-06", "x", false, now)["error"],
            "saat anlaşılamadı (SS:DD bekleniyor)");

  json sb = rescheduleAppointment(kJid, id, "2025-01-07", "09:00", true, now);
  EXPECT_TRUE(sb["ok"]);
  // A sandbox answer gives the new time without the [R...] number, and the row stays at 10:30.
  EXPECT_EQ(sb["new"], "Salı 07.01.2025 09:00");
  EXPECT_EQ(apptRow(id)->Int("start_at"), at(2025, 1, 6, 10, 30));
}

TEST_F(ApptBooking, FailedWritesOfCancelAndMoveAnswerNotOk) {
  int64_t id = booking(at(2025, 1, 6, 10), 30, "onayli", kJid);
  // Created after the row is inserted and aborts every later update. Both functions must pass on
  // the database's message instead of reporting a success.
  qRun("CREATE TRIGGER no_update BEFORE UPDATE ON appointments BEGIN SELECT RAISE(ABORT, 'salt okunur'); END");
  json c = cancelAppointment(kJid, id, "", false, now);
  EXPECT_FALSE(c["ok"]);
  EXPECT_NE(c["error"].get<std::string>().find("salt okunur"), std::string::npos);
  json m = rescheduleAppointment(kJid, id, "2025-01-07", "10:00", false, now);
  EXPECT_FALSE(m["ok"]);
  EXPECT_NE(m["error"].get<std::string>().find("salt okunur"), std::string::npos);
  EXPECT_EQ(apptRow(id)->Str("status"), "onayli");
}

TEST_F(ApptBooking, AvailabilityOfADay) {
  service("Masaj", 60, "", 1);
  // The date may also be given as day.month.year; the answer returns it as year-month-day.
  json r = availability("masaj", "06.01.2025", now);
  ASSERT_TRUE(r["ok"]);
  EXPECT_EQ(r["service"], "Masaj");
  EXPECT_EQ(r["duration_min"], 60);
  EXPECT_EQ(r["date"], "2025-01-06");
  EXPECT_EQ(r["day"], "Pazartesi 06.01.2025");
  EXPECT_TRUE(r["available"]);
  EXPECT_EQ(r["free_times"].size(), 16u);

  json closed = availability("", "2025-01-12", now);
  // A closed day is a valid answer: ok is true, available is false and a reason is given. An
  // unknown service or an unreadable date, as at the end of this test, is an error instead.
  ASSERT_TRUE(closed["ok"]);
  EXPECT_FALSE(closed["available"]);
  EXPECT_EQ(closed["reason"], "Pazar günleri kapalıyız");
  ASSERT_EQ(closed["next_available_days"].size(), 3u);
  // The search starts after the closed Sunday, so Monday the 13th comes first.
  EXPECT_EQ(closed["next_available_days"][0]["date"], "2025-01-13");

  // The error lists the services on offer, so the caller can name a real one.
  EXPECT_EQ(availability("boya", "2025-01-06", now)["error"], "\"boya\" adlı hizmet yok. Sunulan hizmetler: Masaj");
  EXPECT_FALSE(availability("", "yarın", now)["ok"]);
}

}  // namespace
}  // namespace kvt
