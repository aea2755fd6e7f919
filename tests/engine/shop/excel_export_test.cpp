/*
 * Runs the order export end to end: orders go in through SQL, come out through the app handler or
 * a direct call, and the written workbook is read back cell by cell. A separate test pins what the
 * temp-file writer leaves in the folder after a failed and a successful write. The app tests call
 * newApp first, because the SQL and export calls after it are not handed the app and rely on what
 * it set up. The dialogs object is shared with the app, so the first export test steers the save
 * dialog by changing its fields between calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "app/app.h"
#include "base/db.h"
#include "export_fakes.h"
#include "shop/excel_export.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::ChosenDialogs;
using testing::readSheet;
using testing::TempDataDir;

int countEntries(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  return n;
}

// Switches the process to UTC for one scope, so the expected date texts hold on a machine in any
// time zone. The destructor puts the former TZ back, or removes it if there was none; had_ keeps
// an unset TZ apart from an empty one.
class UtcZone {
 public:
  UtcZone() {
    // The text is copied into old_ because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) old_ = tz, had_ = true;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(WriteViaTemp, ReplacesOnlyOnSuccessAndFollowsTheUmask) {
  TempDataDir dir;
  fs::create_directories(dir.path);
  fs::path target = dir.path / "out.xlsx";
  std::ofstream(target) << "older";

  // A writer that fails half way leaves the older file and no temporary behind.
  Error err = writeViaTemp(target, [](const fs::path& tmp) {
    std::ofstream(tmp) << "partial";
    return Error("disk dolu");
  });
  EXPECT_EQ(err.message(), "disk dolu");
  EXPECT_EQ(slurp(target), "older");
  EXPECT_EQ(countEntries(dir.path), 1);

  // With umask 077 a file requested as 0666 ends up as 0600, which is the owner read and write
  // checked below. The mask belongs to the whole process, so it is put back before the checks run.
  mode_t old = ::umask(077);
  err = writeViaTemp(target, [](const fs::path& tmp) {
    std::ofstream(tmp) << "new";
    return Error();
  });
  ::umask(old);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(countEntries(dir.path), 1);

  // A folder that does not exist is an error, not a file somewhere else.
  err = writeViaTemp(dir.path / "yok" / "x.xlsx", [](const fs::path&) { return Error(); });
  EXPECT_TRUE(err);
}

TEST(OrderExport, NewestFirstWithItemsAndDates) {
  UtcZone utc;
  TempDataDir dir;
  auto dialogs = std::make_shared<ChosenDialogs>();
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), dialogs, nullptr, [](std::string_view, const json&) {},
                     &RealClock::instance());
  ASSERT_TRUE(made.ok()) << made.err.message();
  auto app = made.value;

  struct Case {
    const char* items;
    const char* want;
  } cases[] = {
      {R"([{"product":"Çay","size":"1 kg","quantity":2}])", "Çay (1 kg) x2"},
      {R"([{"product":"Çay"}])", "Çay x1"},
      {R"([{"product":"Çay","quantity":"0"}])", "Çay x1"},
      {R"([{"product":"Çay","quantity":0}])", "Çay x1"},
      {R"([{"product":"A","quantity":1500000},"text",{"product":"B","size":"","quantity":"3"}])", "A x1500000; B x3"},
      {R"([])", ""},
      {"not json", ""},
  };
  int64_t ts = 0;
  for (const auto& c : cases) {
    mustRun("INSERT INTO orders (jid, customer_name, phone, address, items, payment, total, note, status, created_at) "
            "VALUES ('j', 'Ayşe', '905551112233', 'Adres', ?, 'kapıda', '120 TL', 'not', 'yeni', ?)",
            {c.items, ts});
    ts += 3723000;  // one hour, two minutes and three seconds later each
  }

  dialogs->savePath = (dir.path / "siparisler.xlsx").string();
  auto res = app->Handle("orders:export", {});
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value, dialogs->savePath);
  ASSERT_EQ(dialogs->filters.size(), 1u);
  EXPECT_EQ(dialogs->filters[0][0].Name, "Excel");
  EXPECT_EQ(dialogs->filters[0][0].Extensions, std::vector<std::string>{"xlsx"});
  EXPECT_EQ(dialogs->saveDefaults[0].rfind("siparisler-", 0), 0u);

  auto sheet = readSheet(dialogs->savePath);
  EXPECT_EQ(sheet.name, "Siparişler");
  const char* titles[] = {"No", "Tarih", "Durum", "Ad Soyad", "Telefon", "Ürünler", "Adres", "Ödeme", "Toplam", "Not"};
  const double widths[] = {6, 18, 12, 22, 16, 50, 50, 16, 12, 30};
  for (int i = 0; i < 10; ++i) {
    // i = 0 gives A1 and i = 9 gives J1, so one letter is enough for ten columns. The widths read
    // from the sheet are keyed from 1, hence i + 1 there.
    std::string ref = std::string(1, char('A' + i)) + "1";
    EXPECT_EQ(sheet.at(ref), titles[i]);
    EXPECT_TRUE(sheet.cells[ref].styled);
    EXPECT_NEAR(sheet.widths[i + 1], widths[i], 1.0);
  }
  EXPECT_NE(sheet.row1Attrs.find("customFormat=\"1\""), std::string::npos);

  // The newest order (highest id) is row 2; the oldest, made at millisecond 0, is the last row.
  int n = static_cast<int>(std::size(cases));
  // Rows and orders run in opposite directions: with seven cases, k = 0 is sheet row 2 and case 6,
  // whose id is 7, while k = 6 is row 8 with id 1.
  for (int k = 0; k < n; ++k) {
    std::string r = std::to_string(k + 2);
    int orderIdx = n - 1 - k;
    EXPECT_EQ(sheet.at("A" + r), std::to_string(orderIdx + 1));
    EXPECT_TRUE(sheet.cells["A" + r].number);
    EXPECT_EQ(sheet.at("F" + r), cases[orderIdx].want) << "row " << r;
    EXPECT_EQ(sheet.at("C" + r), "yeni");
    EXPECT_EQ(sheet.at("I" + r), "120 TL");
  }
  EXPECT_EQ(sheet.at("B" + std::to_string(n + 1)), "01.01.1970 00:00:00");
  EXPECT_EQ(sheet.at("B" + std::to_string(n)), "01.01.1970 01:02:03");

  // An empty savePath makes the handler return null, while an error from the dialog reaches the
  // caller with its text unchanged.
  dialogs->savePath.clear();
  EXPECT_TRUE(app->Handle("orders:export", {}).value.is_null());
  dialogs->fail = Error("bu çalışma kipinde dosya penceresi yok");
  EXPECT_EQ(app->Handle("orders:export", {}).err.message(), "bu çalışma kipinde dosya penceresi yok");
}

TEST(OrderExport, NoOrdersGivesTheHeaderOnly) {
  TempDataDir dir;
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                     [](std::string_view, const json&) {}, &RealClock::instance());
  ASSERT_TRUE(made.ok());
  fs::path out = dir.path / "bos.xlsx";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the export
  // worked.
  ASSERT_FALSE(exportOrders(out));
  auto sheet = readSheet(out.string());
  EXPECT_EQ(sheet.cells.size(), 10u);
  EXPECT_EQ(sheet.at("J1"), "Not");
  // A path in a missing folder fails with the writer's error and writes nothing.
  EXPECT_TRUE(exportOrders(dir.path / "yok" / "x.xlsx"));
  EXPECT_FALSE(fs::exists(dir.path / "yok"));
}

}  // namespace
}  // namespace kvt
