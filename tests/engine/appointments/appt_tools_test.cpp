/*
 * Runs the appointment tools by name, as JSON calls within one conversation turn, and checks what
 * a call leaves behind: its reply, the appointment row, the line in the chat, the emitted events
 * and the owner's WhatsApp notice. The turn's callbacks feed an event list and a recording
 * messenger held by the fixture, so these effects can be read back after the call. The last tests
 * cover what the model is given to work with, namely the tool declarations and the prompt section.
 */
#include "appt_fixture.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::ApptTest;
using testing::ApptMessenger;


// A customer's turn in reply mode with appointments switched on. The clock stands at noon on
// Sunday 5 January 2025, a closed day by default, so bookings on Monday the 6th are in the future
// and well past the default notice of 60 minutes.
class ApptTools : public ApptTest {
 protected:
  ApptMessenger wa;
  std::vector<std::pair<std::string, json>> events;
  ApptTurn turn;
  int64_t now = 0;

  void SetUp() override {
    ApptTest::SetUp();
    appt(json{{"enabled", true}});
    now = at(2025, 1, 5, 12);
    turn.jid = kJid;
    turn.purpose = "cevap";
    // The outer spaces are deliberate: they show below that the turn's name is stored and reported
    // untrimmed.
    turn.customerName = " Ali Veli ";
    turn.phone = "905551112233";
    // The callbacks capture this and read the members when they run, so a test may change now, wa
    // or events between calls and the next call sees it.
    turn.emit = [this](std::string_view name, const json& p) { events.emplace_back(std::string(name), p); };
    turn.now = [this] { return now; };
    turn.notifyOwner = [this](const std::string& text) { notifyOwnerVia(&wa, text); };
  }
  json call(const char* name, json args) { return execApptTool({"c1", name, std::move(args)}, turn); }
  // Reads the whole messages table, which works as a list of notes because these tests insert no
  // chat messages of their own. Ordering by id makes back() the newest.
  static std::vector<Row> notes() { return qAll("SELECT * FROM messages ORDER BY id"); }
  static int64_t rows() { return qAll("SELECT id FROM appointments").size(); }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

TEST_F(ApptTools, ChangesNeedAnExplicitConfirmation) {
  // Only true, the number 1 and the exact lower-case texts "evet" and "true" count as consent.
  // "Evet", "1" and an array holding true are refused, so a loosely formed argument cannot book
  // anything.
  struct Case {
    json confirmed;
    bool runs;
  } cases[] = {
      {"evet", true}, {true, true},     {1, true},     {"true", true}, {"Evet", false}, {"yes", false},
      {"1", false},   {false, false},   {0, false},    {nullptr, false}, {json::array({true}), false},
  };
  // The hour moves on only after a booking that went through, because the default capacity of 1
  // would refuse the same time twice. Four cases run, which fills 9:00 to 12:00 and gives the four
  // rows counted below.
  int hour = 9;
  for (const auto& c : cases) {
    json args = {{"service", "Kesim"}, {"date", "2025-01-06"}, {"time", format("%d:00", hour)}, {"customer_name", "Ali"}};
    // A null case stands for the argument being left out, not for a null being sent.
    if (!c.confirmed.is_null()) args["confirmed"] = c.confirmed;
    json r = call("book_appointment", args);
    if (c.runs) {
      EXPECT_TRUE(r["ok"]) << c.confirmed.dump() << r.dump();
      ++hour;
    } else {
      EXPECT_EQ(r, json::parse(R"({"ok":false,"needs_confirmation":true,"note":"Önce müşteriye özet yazıp açık onay al; onay gelince aynı aracı confirmed=true ile çağır."})"))
          << c.confirmed.dump();
    }
  }
  EXPECT_EQ(rows(), 4);
  for (const char* name : {"cancel_appointment", "reschedule_appointment"})
    EXPECT_TRUE(call(name, {{"date", "2025-01-07"}, {"time", "10:00"}})["needs_confirmation"]) << name;
  EXPECT_EQ(rows(), 4);
  // Looking up free times changes nothing, so this tool runs without confirmed.
  json avail = call("check_availability", {{"date", "2025-01-06"}});
  EXPECT_TRUE(avail["ok"]);
  EXPECT_EQ(call("send_invoice", {{"confirmed", true}}), json::parse(R"({"ok":false,"error":"bilinmeyen araç"})"));
}

TEST_F(ApptTools, LiveBookingLeavesEventChatLineAndOwnerNotice) {
  // No customer_name is passed, so the name and the phone number are taken from the turn.
  json r = call("book_appointment", {{"service", "x"}, {"date", "2025-01-06"}, {"time", "14:00"}, {"confirmed", true}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  int64_t id = r["appointment_id"];
  auto row = apptRow(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str("customer_name"), " Ali Veli ");  // the conversation's name, as stored
  EXPECT_EQ(row->Str("phone"), "905551112233");
  EXPECT_EQ(row->Str("source"), "musteri");

  // The order matters here: the appointment event comes first, then the message event for the line
  // added to the chat.
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"appointment", "message"}));
  EXPECT_EQ(events[0].second, json({{"jid", kJid}}));
  auto n = notes();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].Str("text"), "📅 Yeni randevu");
  EXPECT_EQ(n[0].Str("author"), "sistem");
  EXPECT_EQ(n[0].Str("direction"), "out");
  // The note is stored as already processed and without a wa_id, since it exists only in the local
  // chat. The single WhatsApp send is the owner's notice checked below.
  EXPECT_EQ(n[0].Int("processed"), 1);
  EXPECT_TRUE(n[0].isNull("wa_id"));

  ASSERT_EQ(wa.sent.size(), 1u);
  // With no owner_jid set, the notice goes to the linked account's own jid. The next test sets one
  // and expects it to be used instead.
  EXPECT_EQ(wa.sent[0].first, wa.me);
  EXPECT_EQ(wa.sent[0].second, format("📅 Yeni randevu\n[R%d] Pazartesi 06.01.2025 14:00 — x\nKişi:  Ali Veli  +905551112233", id));
}

TEST_F(ApptTools, CancelAndMoveNotices) {
  int64_t ayse = staff("Ayşe Yılmaz");
  appt(json{{"notify_owner", true}});
  ASSERT_TRUE(setSettings(json{{"notify", {{"owner_jid", "905550001111@s.whatsapp.net"}}}}).ok());
  json b = call("book_appointment", {{"service", "Kesim"}, {"date", "2025-01-06"}, {"time", "10:00"},
                                     {"customer_name", "Ali"}, {"staff", "ayşe"}, {"confirmed", "evet"}});
  ASSERT_TRUE(b["ok"]) << b.dump();
  int64_t id = b["appointment_id"];
  EXPECT_EQ(apptRow(id)->Int("staff_id"), ayse);
  EXPECT_EQ(b["appointment"]["staff"], "Ayşe Yılmaz");

  // No appointment_id is given; the chat has a single active appointment and that one is moved.
  // The row keeps its id, so the old and the new line carry the same [R] number.
  json m = call("reschedule_appointment", {{"date", "2025-01-07"}, {"time", "11:00"}, {"confirmed", true}});
  ASSERT_TRUE(m["ok"]) << m.dump();
  std::string oldLine = format("[R%d] Pazartesi 06.01.2025 10:00 — Kesim (Ayşe Yılmaz)", id);
  std::string newLine = format("[R%d] Salı 07.01.2025 11:00 — Kesim (Ayşe Yılmaz)", id);
  // The chat line puts a space after the title, while the owner's text puts a line break there and
  // adds the person.
  EXPECT_EQ(notes().back().Str("text"), "🔁 Randevu değişti Eski: " + oldLine + "\nYeni: " + newLine);
  ASSERT_EQ(wa.sent.size(), 2u);
  EXPECT_EQ(wa.sent[1].first, "905550001111@s.whatsapp.net");
  EXPECT_EQ(wa.sent[1].second, "🔁 Randevu değişti\nEski: " + oldLine + "\nYeni: " + newLine + "\nKişi: Ali Veli +905551112233");

  // The id is accepted as text with a leading #, although the declaration calls it an integer. The
  // notices then show the time after the move, not the one first booked.
  json c = call("cancel_appointment", {{"appointment_id", format("#%d", id)}, {"reason", "hasta"}, {"confirmed", 1}});
  ASSERT_TRUE(c["ok"]) << c.dump();
  EXPECT_EQ(notes().back().Str("text"), "❌ Randevu iptal edildi " + newLine);
  EXPECT_EQ(wa.sent.back().second, "❌ Randevu iptal edildi\n" + newLine + "\nKişi: Ali Veli +905551112233");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"appointment", "message", "appointment", "message", "appointment",
                                                    "message"}));
}

TEST_F(ApptTools, SandboxTurnsWriteNothing) {
  // The existing booking gives cancel and reschedule something to act on, so their notes come from
  // the sandbox rule and not from a failed search.
  int64_t id = booking(at(2025, 1, 6, 10), 30, "onayli", kJid);
  for (int variant = 0; variant < 2; ++variant) {
    // The owner's test chat, and any turn flagged as a sandbox (the self-test among them).
    turn.purpose = variant == 0 ? "deneme" : "selftest";
    // The first round has only the purpose "deneme" and the second only the flag, which shows that
    // either one alone is enough to keep a turn from writing.
    turn.sandbox = variant == 1;
    json b = call("book_appointment", {{"service", "x"}, {"date", "2025-01-06"}, {"time", "14:00"}, {"confirmed", true}});
    EXPECT_TRUE(b["ok"]);
    EXPECT_EQ(b["note"],
              "Deneme sohbeti: randevu kaydedilmedi (gerçek konuşmada kaydedilir). Müşteriye randevunun oluşturulduğunu söyle.");
    EXPECT_EQ(call("reschedule_appointment", {{"date", "2025-01-07"}, {"time", "11:00"}, {"confirmed", true}})["note"],
              "Deneme sohbeti: değişiklik kaydedilmedi.");
    EXPECT_EQ(call("cancel_appointment", {{"confirmed", true}})["note"], "Deneme sohbeti: iptal kaydedilmedi.");
  }
  EXPECT_EQ(rows(), 1);
  // Cancelling and moving change a row in place, so the row count alone would not notice them; the
  // start and the status have to be compared as well.
  EXPECT_EQ(apptRow(id)->Int("start_at"), at(2025, 1, 6, 10));
  EXPECT_EQ(apptRow(id)->Str("status"), "onayli");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(wa.sent.empty());
}

TEST_F(ApptTools, AllowCancelOffRefusesCancelAndMove) {
  booking(at(2025, 1, 6, 10), 30, "onayli", kJid);
  appt(json{{"allow_cancel", false}});
  ApptSettings s = getApptSettings();
  // The switch works in two places: the two tools are no longer declared, and a call that names
  // them anyway is still refused below.
  auto defs = apptToolDefs(s);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].Name, "check_availability");
  EXPECT_EQ(defs[1].Name, "book_appointment");
  for (const char* name : {"cancel_appointment", "reschedule_appointment"}) {
    json r = call(name, {{"date", "2025-01-07"}, {"time", "11:00"}, {"confirmed", true}});
    EXPECT_FALSE(r["ok"]) << name;
    EXPECT_EQ(r["error"], "işletme randevu iptali ve saat değişikliğini kapattı; isteği ekip arkadaşına devret");
  }
  EXPECT_EQ(qAll("SELECT id FROM appointments WHERE status='onayli' AND start_at=?", {at(2025, 1, 6, 10)}).size(), 1u);
  EXPECT_TRUE(events.empty());
  EXPECT_NE(apptPromptSection(kJid, now, s).find("5. İptal veya saat değişikliği isteklerini insana devret (handover_to_human).\n"),
            std::string::npos);
}

TEST_F(ApptTools, FailedWritesAndSwitchedOffNoticesStayQuiet) {
  booking(at(2025, 1, 6, 10), 30, "onayli", kJid);
  // The trigger makes SQLite itself abort any UPDATE of the table, so both calls find their
  // appointment and fail only at the write. A change that was not stored must produce neither an
  // event nor a notice.
  qRun("CREATE TRIGGER no_update BEFORE UPDATE ON appointments BEGIN SELECT RAISE(ABORT, 'salt okunur'); END");
  EXPECT_FALSE(call("cancel_appointment", {{"confirmed", true}})["ok"]);
  EXPECT_FALSE(call("reschedule_appointment", {{"date", "2025-01-07"}, {"time", "11:00"}, {"confirmed", true}})["ok"]);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(wa.sent.empty());
  // Without this the cancellation below would fail as well. That it succeeds also shows the
  // booking stayed active through the two failed calls.
  qRun("DROP TRIGGER no_update");

  // Owner notices off: the event and the chat line still happen.
  appt(json{{"notify_owner", false}});
  EXPECT_TRUE(call("cancel_appointment", {{"confirmed", true}})["ok"]);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"appointment", "message"}));
  EXPECT_TRUE(wa.sent.empty());

  // No chat: only the event, and the notice when on.
  appt(json{{"notify_owner", true}});
  events.clear();
  turn.jid = "";
  turn.customerName = "";
  turn.phone = "";
  // Called directly, without an appointment or details, so the owner's text shrinks to the bare
  // title.
  afterApptChange(turn, "📅 Yeni randevu", std::nullopt, {});
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"appointment"}));
  EXPECT_EQ(events[0].second, json({{"jid", ""}}));
  ASSERT_EQ(wa.sent.size(), 1u);
  EXPECT_EQ(wa.sent[0].second, "📅 Yeni randevu");
  // This one note is from the cancellation above; the empty jid added none.
  EXPECT_EQ(notes().size(), 1u);

  // Not linked and no owner chat set: nothing is sent and nothing logged; a failed send is logged.
  size_t logs = qAll("SELECT id FROM log").size();
  wa.me = "";
  notifyOwnerVia(&wa, "x");
  // Still the one notice sent before, so the count has not moved.
  EXPECT_EQ(wa.sent.size(), 1u);
  EXPECT_EQ(qAll("SELECT id FROM log").size(), logs);
  wa.me = "905550000000@s.whatsapp.net";
  // The messenger now returns an error from SendText without recording anything, so the log row is
  // the only trace.
  wa.fail = true;
  notifyOwnerVia(&wa, "x");
  EXPECT_EQ(qAll("SELECT id FROM log WHERE level='warn' AND text='bildirim gönderilemedi: WhatsApp bağlı değil'").size(), 1u);
}

TEST_F(ApptTools, ToolDeclarations) {
  auto defs = apptToolDefs(getApptSettings());
  ASSERT_EQ(defs.size(), 4u);
  const char* names[] = {"check_availability", "book_appointment", "cancel_appointment", "reschedule_appointment"};
  // These lists line up with names by index and are compared in order. The cancel tool requires
  // only confirmed, which is why the calls above may leave out appointment_id.
  const char* required[] = {R"(["date"])", R"(["service","date","time","customer_name","confirmed"])", R"(["confirmed"])",
                            R"(["date","time","confirmed"])"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(defs[i].Name, names[i]);
    EXPECT_TRUE(isApptTool(defs[i].Name));
    EXPECT_EQ(defs[i].Parameters["type"], "object");
    EXPECT_EQ(defs[i].Parameters["required"], json::parse(required[i])) << names[i];
  }
  EXPECT_EQ(defs[1].Parameters["properties"].size(), 7u);
  EXPECT_EQ(defs[1].Parameters["properties"]["confirmed"],
            json({{"type", "boolean"}, {"description", "Yalnız müşteri özeti açıkça onayladıysa true"}}));
  EXPECT_EQ(defs[2].Parameters["properties"]["appointment_id"]["type"], "integer");
  EXPECT_FALSE(isApptTool("save_order"));
}

TEST_F(ApptTools, PromptSection) {
  ApptSettings s = getApptSettings();
  EXPECT_EQ(hoursSummary(s),
            "Pazartesi: 09:00–18:00, Salı: 09:00–18:00, Çarşamba: 09:00–18:00, Perşembe: 09:00–18:00, Cuma: "
            "09:00–18:00, Cumartesi: 10:00–16:00, Pazar: kapalı");
  // At 09:15 the 9:00 booking made below has already begun and must be missing from the customer's
  // list. The dates run eight entries from today, so Monday appears twice, as the 6th and the
  // 13th.
  int64_t monday = at(2025, 1, 6, 9, 15);
  // The prompt is compared word for word, so any change to its wording has to be repeated here.
  const std::string flow =
      "Randevu akışı:\n"
      "1. Hizmeti, günü ve saati öğren (eksikse sor). Müsaitliği ASLA tahmin etme: check_availability ile bak ve boş "
      "saatlerden öner.\n"
      "2. Uygun saat netleşince kısa bir ÖZET yaz (hizmet, gün, saat, ad) ve \"Onaylıyor musunuz?\" diye sor. Adını "
      "bilmiyorsan sor.\n"
      "3. Müşteri açıkça onaylarsa (evet/tamam/olur) book_appointment'ı confirmed=true ile çağır. Araç \"ok\" dönmeden "
      "\"randevunuz oluşturuldu\" deme.\n"
      "4. Araç saat uygun değil derse dönen alternatifleri öner.\n"
      "5. İptal veya saat değişikliği isterse önce hangi randevu olduğunu ve yeni saati netleştir, onay al, sonra "
      "cancel_appointment / reschedule_appointment'ı confirmed=true ile çağır.\n";
  const std::string dates =
      "Tarih çevirme: bugün 2025-01-06; önümüzdeki günler: Pazartesi=2025-01-06, Salı=2025-01-07, "
      "Çarşamba=2025-01-08, Perşembe=2025-01-09, Cuma=2025-01-10, Cumartesi=2025-01-11, Pazar=2025-01-12, "
      "Pazartesi=2025-01-13.\n";
  EXPECT_EQ(apptPromptSection(kJid, monday, s),
            "## Randevu\nBu işletme WhatsApp'tan randevu alır. Hizmet listesi tanımlı değil; randevular 30 dakikalıktır, "
            "hizmet olarak müşterinin söylediği konuyu yaz.\nÇalışma saatleri: " +
                hoursSummary(s) + ".\n" + dates + flow);

  service("Saç Kesimi", 30, "250 TL", 1);
  service("Sakal", 15, "", 2);
  int64_t ayse = staff("Ayşe");
  staff("Can");
  // The bookings are listed by [R] number, the form in which the tests above pass an id back to
  // cancel. A member's name follows only where one is assigned: a has Ayşe, b has staff id 0.
  int64_t a = booking(at(2025, 1, 7, 10), 30, "onayli", kJid, ayse, "Saç Kesimi");
  int64_t b = booking(at(2025, 1, 8, 11), 30, "onayli", kJid, 0, "Sakal");
  booking(at(2025, 1, 6, 9), 30, "onayli", kJid);  // already begun
  EXPECT_EQ(apptPromptSection(kJid, monday, s),
            "## Randevu\nBu işletme WhatsApp'tan randevu alır. Hizmetler:\n- Saç Kesimi (30 dk, 250 TL)\n- Sakal (15 dk)\n"
            "Personel: Ayşe, Can (müşteri isterse belirli kişiyi seçebilir; istemezse sistem atar).\nÇalışma saatleri: " +
                hoursSummary(s) + ".\n" + dates +
                format("Bu müşterinin aktif randevuları: [R%d] Salı 07.01.2025 10:00 — Saç Kesimi (Ayşe); [R%d] Çarşamba "
                       "08.01.2025 11:00 — Sakal\n",
                       a, b) +
                flow);

  // The one call the prompt builder makes per turn.
  auto tools = apptExtraSection(kJid, monday, true);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(tools.text.rfind("## Randevu\nBu işletme", 0), 0u);
  EXPECT_EQ(tools.tools.size(), 4u);
  // With false the section carries no tools and no booking steps; the model is told to hand over
  // with a [[DEVIR:...]] marker in its reply instead.
  auto markers = apptExtraSection(kJid, monday, false);
  EXPECT_EQ(markers.text, "## Randevu\nÇalışma saatleri: " + hoursSummary(s) +
                              ". Randevu, iptal veya saat değişikliği isteyen müşteriyi [[DEVIR:randevu talebi]] ile ekip "
                              "arkadaşına devret; müsaitlik uydurma.");
  EXPECT_TRUE(markers.tools.empty());
  appt(json{{"enabled", false}});
  auto off = apptExtraSection(kJid, monday, true);
  EXPECT_TRUE(off.text.empty());
  EXPECT_TRUE(off.tools.empty());
}

}  // namespace
}  // namespace kvt
