/*
 * Checks the customer list, the cleaning of person names, the known-name lookup and the
 * spreadsheet export against rows written straight into the conversations, messages, orders and
 * appointments tables. The insert helpers work on the engine's open database, so a test that
 * stores rows first opens one, with EngineDb or newApp. fixture() feeds both list tests and the
 * export test, so changing one of its rows moves the expected values in all three.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/app.h"
#include "base/db.h"
#include "base/settings.h"
#include "export_fakes.h"
#include "shop/customers.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::ChosenDialogs;
using testing::EngineDb;
using testing::readSheet;
using testing::TempDataDir;

void conv(const char* jid, const char* phone, const char* name, int saved, int64_t created) {
  mustRun("INSERT INTO conversations (jid, phone, name, is_saved_contact, created_at) VALUES (?, ?, ?, ?, ?)",
          {jid, phone, name, saved, created});
}
// ts is in milliseconds: the 9000 of b@s comes out of the export as nine seconds past midnight.
void addMessage(const char* jid, int64_t ts) {
  mustRun("INSERT INTO messages (jid, direction, author, text, ts) VALUES (?, 'in', 'musteri', 'x', ?)", {jid, ts});
}
// Orders all get created_at 1, so time cannot tell them apart and the one inserted last has to
// count as the latest.
void order(const char* jid, const char* name, const char* address, const char* status) {
  mustRun("INSERT INTO orders (jid, customer_name, address, status, created_at) VALUES (?, ?, ?, ?, 1)",
          {jid, name, address, status});
}
void appt(const char* jid, const char* name, const char* status) {
  mustRun("INSERT INTO appointments (jid, customer_name, start_at, end_at, status) VALUES (?, ?, 1, 2, ?)",
          {jid, name, status});
}

// a: own name, two messages; b: name from its latest named order, a cancelled order still
// gives the latest address; c: name from an appointment; d: no messages at all.
void fixture() {
  conv("a@s", "905550000001", "Ali Veli", 1, 100);
  addMessage("a@s", 1000);
  addMessage("a@s", 5000);
  conv("b@s", "905550000002", "", 0, 200);
  addMessage("b@s", 9000);
  // Three orders, of which the cancelled one is left out of order_count (2) but still supplies the
  // address. The name skips the last order because its name is empty, and the address skips the
  // middle one for the same reason.
  order("b@s", "Eski Ad", "Eski adres", "yeni");
  order("b@s", "Yeni Ad", "", "teslim");
  order("b@s", "", "Son adres", "iptal");
  // Cancelled, so appt_count stays 0; the name is not used either, as an order already gives one.
  appt("b@s", "Randevu Adı", "iptal");
  conv("c@s", "", "", 0, 300);
  addMessage("c@s", 3000);
  appt("c@s", "Canan Kaya", "onayli");
  // Without a name this later appointment must not hide "Canan Kaya", yet it still counts towards
  // appt_count 2.
  appt("c@s", "", "onayli");
  conv("d@s", "905550000004", "", 0, 400);
}

TEST(Customers, ListGathersNamesCountsTimesAndOrder) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  fixture();
  auto rows = listCustomers();
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Str("jid"));
  // Sorted by last message, 9000, 5000, 3000, and not by insertion, which would put a@s first. The
  // chat without messages comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"b@s", "a@s", "c@s", "d@s"}));

  // One entry for each row in the order just checked; the size assertion above keeps want[i] in
  // range. For d@s both times are its created_at, 400.
  struct Want {
    const char* name;
    int64_t msgs, first, last, orders, appts;
    const char* address;
  } want[] = {
      {"Yeni Ad", 1, 9000, 9000, 2, 0, "Son adres"},
      {"Ali Veli", 2, 1000, 5000, 0, 0, ""},
      {"Canan Kaya", 1, 3000, 3000, 0, 2, ""},
      {"", 0, 400, 400, 0, 0, ""},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(rows[i].Str("name"), want[i].name);
    EXPECT_EQ(rows[i].Int("msg_count"), want[i].msgs);
    EXPECT_EQ(rows[i].Int("first_ts"), want[i].first);
    EXPECT_EQ(rows[i].Int("last_ts"), want[i].last);
    EXPECT_EQ(rows[i].Int("order_count"), want[i].orders);
    EXPECT_EQ(rows[i].Int("appt_count"), want[i].appts);
    EXPECT_EQ(rows[i].Str("address"), want[i].address);
  }
  // These columns are not compared above, so only their presence in the JSON is checked.
  json j = rows[0].toJson();
  for (const char* k : {"jid", "phone", "is_saved_contact", "status", "created_at"}) EXPECT_TRUE(j.contains(k)) << k;
}

// Chats whose messages carry no time, with or without a creation time: the times fall back to
// the creation time, and such chats come after those with timed messages, before those without
// any message. The page's list is the same as the rows.
TEST(Customers, TimesFallBackToTheChatsCreation) {
  TempDataDir dir;
  // Opens the database that the insert helpers and listCustomers() then use, so it has to come
  // before fixture().
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                     [](std::string_view, const json&) {}, &RealClock::instance());
  ASSERT_TRUE(made.ok()) << made.err.message();
  fixture();
  conv("e@s", "", "", 0, 500);
  // A ts of 0 means no time: the message is counted, but both times come from created_at, 500.
  addMessage("e@s", 0);
  // With only a jid there is no creation time to fall back on, so the times stay NULL instead of
  // turning into 0.
  mustRun("INSERT INTO conversations (jid) VALUES ('f@s')");
  addMessage("f@s", 0);
  mustRun("INSERT INTO conversations (jid) VALUES ('g@s')");
  auto rows = listCustomers();
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.Str("jid"));
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3), (std::vector<std::string>{"b@s", "a@s", "c@s"}));
  // Compared as sets because the order inside each of these two groups is left open.
  EXPECT_EQ((std::set<std::string>(order.begin() + 3, order.begin() + 5)), (std::set<std::string>{"e@s", "f@s"}));
  EXPECT_EQ((std::set<std::string>(order.begin() + 5, order.end())), (std::set<std::string>{"d@s", "g@s"}));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Str("jid"));
    if (r.Str("jid") == "e@s") {
      EXPECT_EQ(r.Int("first_ts"), 500);
      EXPECT_EQ(r.Int("last_ts"), 500);
      EXPECT_EQ(r.Int("msg_count"), 1);
    } else if (r.Str("jid") == "f@s" || r.Str("jid") == "g@s") {
      EXPECT_TRUE(r.isNull("first_ts"));
      EXPECT_TRUE(r.isNull("last_ts"));
    }
  }
  auto listed = made.value->Handle("customers:list", {});
  ASSERT_FALSE(listed.err);
  // Both sides are encoded first, so the comparison is on the text the page would get.
  EXPECT_EQ(encodeJson(listed.value).value, encodeJson(rowsToJson(rows)).value);
}

TEST(Customers, CleanPersonName) {
  // Digits and other signs vanish without splitting a word ("Meh3met" gives "Mehmet"), while an
  // apostrophe or hyphen stays only inside a name. Four words still pass as a name; five give an
  // empty string, as does input with no letters.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Ayşe   Gül  ", "Ayşe Gül"},
      {"O'Brien Jean-Luc", "O'Brien Jean-Luc"},
      {"Çağrı Öztürk", "Çağrı Öztürk"},
      {"Meh3met", "Mehmet"},
      {"Ali 12345 😀", "Ali"},
      {"Dr. Ahmet", "Dr Ahmet"},
      {"-'Zeynep.'", "Zeynep"},
      {"Bir İki Üç Dört", "Bir İki Üç Dört"},
      {"Bir İki Üç Dört Beş", ""},
      {"12345 !!!", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPersonName(c.in), c.want) << c.in;
}

TEST(Customers, KnownNameUsesOnlyContactsThenOrdersThenAppointments) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  conv("p@s", "1", "Profil Adı", 0, 1);  // the customer's own WhatsApp name: not used
  conv("s@s", "2", "Rehber Kişi", 1, 1);
  // Cleaning "555 123" leaves nothing, which is why the lookup goes on to the orders.
  conv("x@s", "3", "555 123", 1, 1);  // a contact saved as digits gives way to the order
  order("x@s", "Sipariş Adı", "", "yeni");
  conv("y@s", "4", "", 0, 1);
  appt("y@s", "Randevu Kişi", "onayli");
  EXPECT_EQ(knownCustomerName("p@s"), "");
  EXPECT_EQ(knownCustomerName("s@s"), "Rehber Kişi");
  EXPECT_EQ(knownCustomerName("x@s"), "Sipariş Adı");
  EXPECT_EQ(knownCustomerName("y@s"), "Randevu Kişi");
  EXPECT_EQ(knownCustomerName(""), "");
}

TEST(Customers, ExportWritesNineColumnsAtTheChosenPath) {
  // The export prints local time, so the zone is fixed to make 9000 ms read 00:00:09. tzset()
  // makes the C library take up the changed variable; the end of the test puts the zone back the
  // same way.
  setenv("TZ", "UTC0", 1);
  tzset();
  TempDataDir dir;
  auto dialogs = std::make_shared<ChosenDialogs>();
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), dialogs, nullptr, [](std::string_view, const json&) {},
                     &RealClock::instance());
  ASSERT_TRUE(made.ok()) << made.err.message();
  auto app = made.value;
  fixture();
  conv("z@s", "", "Zaman Yok", 0, 0);  // no messages and no creation time: empty dates

  auto listed = app->Handle("customers:list", {});
  ASSERT_FALSE(listed.err);
  EXPECT_EQ(decodePreEncoded(listed.value).size(), 5u);

  // The fake dialog answers with this path, and the channel returns it once the file is written.
  dialogs->savePath = (dir.path / "musteriler.xlsx").string();
  auto res = app->Handle("customers:export", {});
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value, dialogs->savePath);
  // rfind with position 0 tests for a prefix; the rest of the suggested name is left open.
  EXPECT_EQ(dialogs->saveDefaults[0].rfind("Müşteriler-", 0), 0u);
  EXPECT_EQ(dialogs->filters[0][0].Name, "Excel");

  auto s = readSheet(dialogs->savePath);
  EXPECT_EQ(s.name, "Müşteriler");
  const char* headers[] = {"Ad Soyad", "Telefon", "Rehberde", "İlk mesaj", "Son mesaj",
                           "Mesaj",    "Sipariş", "Randevu",  "Son adres"};
  const double widths[] = {24, 16, 10, 18, 18, 8, 8, 8, 50};
  // Widths are keyed from 1, hence i + 1. The tolerance of one unit allows for the padding that
  // xlsx files add to a column width.
  for (int i = 0; i < 9; ++i) {
    std::string ref = std::string(1, char('A' + i)) + "1";
    EXPECT_EQ(s.at(ref), headers[i]);
    EXPECT_TRUE(s.cells[ref].styled);
    EXPECT_NEAR(s.widths[i + 1], widths[i], 1.0);
  }
  EXPECT_TRUE(s.at("J1").empty());
  // Row 2 is b@s (newest message), row 3 a@s, row 4 c@s, then the chats without messages.
  EXPECT_EQ(s.at("A2"), "Yeni Ad");
  EXPECT_EQ(s.at("B2"), "+905550000002");
  EXPECT_EQ(s.at("C2"), "Hayır");
  EXPECT_EQ(s.at("D2"), "01.01.1970 00:00:09");
  EXPECT_EQ(s.at("G2"), "2");
  // Counts are numeric cells so that a spreadsheet can add them up; the phone in B3 is text, which
  // keeps its plus sign.
  EXPECT_TRUE(s.cells["G2"].number);
  EXPECT_EQ(s.at("I2"), "Son adres");
  EXPECT_EQ(s.at("C3"), "Evet");
  EXPECT_EQ(s.at("F3"), "2");
  EXPECT_TRUE(s.cells["F3"].number);
  EXPECT_FALSE(s.cells["B3"].number);
  EXPECT_EQ(s.at("B4"), "");  // no lone plus sign
  EXPECT_EQ(s.at("H4"), "2");
  // Row 5 is d@s, created at 400, so the chat created at 0 follows it in row 6.
  EXPECT_EQ(s.at("A6"), "Zaman Yok");
  EXPECT_EQ(s.at("D6"), "");
  EXPECT_EQ(s.at("E6"), "");

  // In English the sheet and the headers follow the interface language.
  ASSERT_TRUE(setSettings(json{{"ui_lang", "en"}}).ok());
  fs::path en = dir.path / "en.xlsx";
  // Called directly with a path, it needs no dialog; success is an empty error.
  ASSERT_FALSE(exportCustomers(en));
  auto se = readSheet(en.string());
  EXPECT_NE(se.name, "Müşteriler");
  EXPECT_NE(se.at("A1"), "Ad Soyad");

  // An empty path stands for a closed dialog: the channel answers null and reports no error.
  dialogs->savePath.clear();
  EXPECT_TRUE(app->Handle("customers:export", {}).value.is_null());
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kvt
