/*
 * Checks the layers of workbook reading from the bottom up: zip entries, XML events, number format
 * codes and then whole workbooks. The inputs are built on the spot, either with libxlsxwriter or
 * as a zip of handwritten XML parts, and are read back through the engine's own readers. The
 * workbook tests compare displayed texts, not stored values, so they depend on the formatting
 * rules pinned just before them. Failure cases look for an error at the exact call that should
 * give it, such as opening the package or reading one sheet.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "doc_fixtures.h"
#include "shop/excel.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::TempDataDir;
using testing::writeBytes;
using testing::writeZip;

TEST(Zip, ReadsEntriesAndRefusesOversizedOnes) {
  TempDataDir dir;
  std::filesystem::create_directories(dir.path);
  auto p = dir.path / "a.zip";
  ASSERT_TRUE(writeZip(p, {{"b/one.txt", "hello"}, {"a/two.txt", std::string(4000, 'x')}}));

  auto z = ZipArchive::open(p);
  ASSERT_TRUE(z.ok()) << z.err.message();
  // Names come in the order they were stored, not sorted: b/one.txt stays ahead of a/two.txt.
  EXPECT_EQ(z.value->names(), (std::vector<std::string>{"b/one.txt", "a/two.txt"}));
  auto one = z.value->read("b/one.txt");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value, "hello");
  EXPECT_TRUE(z.value->read("missing").err);

  // Entry cap and archive budget both give an error that names the limit, never a short read.
  auto small = ZipArchive::open(p, ZipLimits{1000, 1u << 20});
  ASSERT_TRUE(small.ok());
  auto big = small.value->read("a/two.txt");
  EXPECT_TRUE(is(big.err, ErrZipLimit)) << big.err.message();
  // The second limit is for the archive as a whole: the 5 bytes of one.txt fit into 3000, the 4000
  // bytes of two.txt do not, although the entry cap alone would let them pass.
  auto budget = ZipArchive::open(p, ZipLimits{1u << 20, 3000});
  ASSERT_TRUE(budget.ok());
  EXPECT_TRUE(budget.value->read("b/one.txt").ok());
  EXPECT_TRUE(is(budget.value->read("a/two.txt").err, ErrZipLimit));

  writeBytes(dir.path / "not.zip", "plain text, not an archive");
  EXPECT_TRUE(ZipArchive::open(dir.path / "not.zip").err);
  EXPECT_TRUE(ZipArchive::open(dir.path / "absent.zip").err);
}

// Flattens the parser's events into one string, so that a test can compare order, names and text
// in a single check. Of the attributes only id is logged, which keeps the namespace declarations
// out of the expected text.
struct Collected {
  std::string log;
  // The callbacks hold this, so the Collected object must stay alive and in place until the parse
  // is over.
  XmlEvents events() {
    XmlEvents ev;
    ev.start = [this](std::string_view n, const XmlAttrs& a) {
      log += "<" + std::string(n);
      if (a.has("id")) log += " id=" + std::string(a.get("id"));
      log += ">";
    };
    ev.end = [this](std::string_view n) { log += "</" + std::string(n) + ">"; };
    ev.text = [this](std::string_view t) { log += t; };
    return ev;
  }
};

TEST(Xml, LocalNamesEntitiesAndPartialDelivery) {
  Collected c;
  // Prefixes are dropped from elements and attributes alike: w:a arrives as a, and r:id is found
  // as id. The entity and the numeric reference arrive decoded, with 305 being the dotless ı.
  auto err = parseXml(R"(<w:a xmlns:w="u" xmlns:r="v" r:id="7"><w:t>x &amp; y &#305;</w:t></w:a>)", c.events());
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(c.log, "<a id=7><t>x & y ı</t></a>");

  Collected broken;
  EXPECT_TRUE(parseXml("<a><t>kept</t><b></a>", broken.events()));
  // Events delivered before the error stay delivered. The 15 characters compared end just after
  // the < of the next tag, so the check does not fix what follows the point where the nesting
  // breaks.
  EXPECT_EQ(broken.log.substr(0, 15), "<a><t>kept</t><") << broken.log;
}

TEST(Xml, RefusesDocumentTypesAndEntities) {
  // Entity expansion (billion laughs) and external entities never get a chance: any DTD is refused.
  const char* cases[] = {
      R"(<!DOCTYPE a [<!ENTITY x "xxxxxxxx"><!ENTITY y "&x;&x;&x;&x;">]><a>&y;</a>)",
      R"(<!DOCTYPE a [<!ENTITY e SYSTEM "file:///etc/passwd">]><a>&e;</a>)",
      R"(<!DOCTYPE a SYSTEM "http://127.0.0.1:1/x.dtd"><a/>)",
  };
  for (const char* doc : cases) {
    Collected c;
    EXPECT_TRUE(parseXml(doc, c.events())) << doc;
    // An expanded entity would show up as a run of x, and a password file that was read in would
    // show the word root. Both are searched for besides the error, because events may arrive
    // before a parse fails.
    EXPECT_EQ(c.log.find("xxxx"), std::string::npos) << doc;
    EXPECT_EQ(c.log.find("root"), std::string::npos) << doc;
  }
}

// Pairs a value and a format code with the text a spreadsheet shows. The trailing comma in #,##0,
// divides by a thousand, so 1234567 becomes 1234.567 and rounds to 1,235. With ##0.0E+0 the
// exponent moves in steps of three, so 12345 gives 12.3E+3. An empty section, as for -3 in the
// code with sıfır, shows nothing at all.
TEST(NumberFormats, DisplayedTexts) {
  struct Case {
    double v;
    const char* code;
    const char* shown;
  } cases[] = {
      {1250, "#,##0.00", "1,250.00"},
      {-1234567.891, "#,##0.00", "-1,234,567.89"},
      {0.5, "#,##0", "1"},
      {0, "#,##0", "0"},
      {0.18, "0%", "18%"},
      {0.07512, "0.00%", "7.51%"},
      {2.675, "0.00", "2.68"},  // as the decimal text reads, not the binary value
      {0.999, "0.00", "1.00"},
      {99.5, "0", "100"},
      {0.25, "#.00", ".25"},
      {5, "000", "005"},
      {3.1, "0.###", "3.1"},
      {3, "0.0#", "3.0"},
      {1250.5, "#,##0.00\" TL\"", "1,250.50 TL"},
      {1250.5, "#,##0.00 \\T\\L", "1,250.50 TL"},
      {99.9, "[$₺-41F]#,##0.00", "₺99.90"},
      {99.9, "[$-409]#,##0.00", "99.90"},
      {12.5, "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)", "$12.50"},
      {-12.5, "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)", "($12.50)"},
      {0, "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)", "-"},
      {-3, "0;;\"sıfır\"", ""},
      {0, "0;-0;\"sıfır\"", "sıfır"},
      {1234567, "#,##0,", "1,235"},
      {1500000, "0.0,,\" M\"", "1.5 M"},
      {12345.678, "0.00E+00", "1.23E+04"},
      {0.000123, "0.0E+0", "1.2E-4"},
      {99999, "0.00E+00", "1.00E+05"},
      {12345, "##0.0E+0", "12.3E+3"},
      {42, "General", "42"},
      {-42.5, "General\" kg\"", "-42.5 kg"},
      {0.5, "# ?/?", "0.5"},  // fractions: general form
      {1e20, "#,##0", "100,000,000,000,000,000,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatNumberCode(c.v, c.code), c.shown) << c.v << " " << c.code;
  // Hostile codes give some text, never a crash or a run away.
  for (std::string code : {std::string(300, '0'), std::string(200, '%') + "0", std::string("0.0E+0"), std::string("\""),
                           std::string("[$"), std::string("\\"), std::string(";;;;;"), std::string("_")})
    for (double v : {1e308, -1e308, 5e-324, 0.0})
      (void)formatNumberCode(v, code);
  EXPECT_EQ(formatNumberCode(1250, std::string(256, '#')), "1250");
  // A cell style can name its format by number alone, as format 22 does in the workbook test
  // below; number 0 yields an empty code.
  EXPECT_EQ(builtinFormatCode(4), "#,##0.00");
  EXPECT_EQ(builtinFormatCode(0), "");
}

class WorkbookTest : public ::testing::Test {
 protected:
  // The folder must exist before a test starts, since the workbook writer creates files but not
  // directories.
  void SetUp() override { std::filesystem::create_directories(dir.path); }
  TempDataDir dir;
};

TEST_F(WorkbookTest, SheetsInOrderWithDisplayedTexts) {
  auto path = (dir.path / "w.xlsx").string();
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* a = workbook_add_worksheet(wb, "Fiyatlar");
  lxw_worksheet* b = workbook_add_worksheet(wb, "Ürünler");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* stamp = workbook_add_format(wb);
  format_set_num_format_index(stamp, 22);
  worksheet_write_string(a, 0, 0, "Ürün", nullptr);
  worksheet_write_string(a, 0, 1, "Fiyat", nullptr);
  worksheet_write_string(a, 1, 0, "Çay", nullptr);
  worksheet_write_number(a, 1, 1, 40, nullptr);
  worksheet_write_number(a, 1, 2, 12.5, nullptr);
  worksheet_write_blank(a, 1, 4, date);  // a styled blank at the end is left off
  // Row 3 is empty; row 4 has a gap at column B.
  worksheet_write_number(a, 3, 0, 45292, date);  // 2024-01-01
  // The fraction of a date serial is the time of day: 0.75 of 24 hours is 18:00.
  worksheet_write_number(a, 3, 2, 45292.75, stamp);
  worksheet_write_boolean(a, 3, 3, 1, nullptr);
  // Rows and columns count from 0 here, so this cell is B3. Reading the sheet must therefore give
  // two empty rows and one empty cell before the text.
  worksheet_write_string(b, 2, 1, "ikinci", nullptr);
  // Closing is what writes the file and frees the workbook with its sheets and formats, so none of
  // those pointers may be used afterwards.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  auto w = Workbook::open(path);
  ASSERT_TRUE(w.ok()) << w.err.message();
  EXPECT_EQ(w.value->sheetNames(), (std::vector<std::string>{"Fiyatlar", "Ürünler"}));
  EXPECT_EQ(w.value->findSheet("Ürünler"), 1);
  EXPECT_EQ(w.value->findSheet("yok"), -1);

  auto rows = w.value->rows(0);
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  std::vector<SheetRow> want = {
      {"Ürün", "Fiyat"},
      {"Çay", "40", "12.5"},
      {},
      {"01.01.2024", "", "01.01.2024 18:00", "TRUE"},
  };
  EXPECT_EQ(rows.value, want);

  auto second = w.value->rows(1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value, (std::vector<SheetRow>{{}, {}, {"", "ikinci"}}));
  EXPECT_TRUE(w.value->rows(2).err);
}

TEST_F(WorkbookTest, InlineStringsAndBrokenPackages) {
  // Constant-memory mode writes inline strings instead of the shared table.
  auto path = (dir.path / "inline.xlsx").string();
  lxw_workbook_options opts = {};
  // In this mode a row is flushed once a later one is begun, so cells have to be written in row
  // order.
  opts.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opts);
  lxw_worksheet* s = workbook_add_worksheet(wb, "S");
  worksheet_write_string(s, 0, 0, "satır bir", nullptr);
  worksheet_write_string(s, 1, 1, "iki", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  auto w = Workbook::open(path);
  ASSERT_TRUE(w.ok()) << w.err.message();
  auto rows = w.value->rows(0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value, (std::vector<SheetRow>{{"satır bir"}, {"", "iki"}}));

  // A package without a workbook part, and a sheet whose cell reference is out of range.
  writeZip(dir.path / "empty.xlsx", {{"a.txt", "x"}});
  EXPECT_TRUE(Workbook::open(dir.path / "empty.xlsx").err);
  // The smallest set of parts that opens: the sheet's r:id is looked up in the relationships,
  // whose target is relative to the xl folder and leads to sheet1.xml.
  const std::string wbXml =
      R"(<workbook xmlns:r="r"><sheets><sheet name="A" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  writeZip(dir.path / "bad.xlsx", {{"xl/workbook.xml", wbXml},
                                   {"xl/_rels/workbook.xml.rels", rels},
                                   {"xl/worksheets/sheet1.xml",
                                    R"(<worksheet><sheetData><row r="1"><c r="ZZZZ1"><v>1</v></c></row></sheetData></worksheet>)"}});
  auto bad = Workbook::open(dir.path / "bad.xlsx");
  // Opening succeeds because the faulty cell lies in the sheet part; the error comes only when the
  // rows are asked for.
  ASSERT_TRUE(bad.ok()) << bad.err.message();
  EXPECT_TRUE(bad.value->rows(0).err);
}

}  // namespace
}  // namespace kvt
