/*
 * Tests moving the product list out to a spreadsheet and back in from xlsx and csv files. Each
 * database test starts from its own EngineDb, fills or imports products, and then checks the
 * counters, the messages or the stored rows. Importing takes a callback that receives a product id
 * and an image path; the tests use it to record what gets attached and to look at the database in
 * the middle of an import. Images are named in the sheet relative to the folder the sheet lies in.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "base/db.h"
#include "doc_fixtures.h"
#include "shop/catalog.h"
#include "shop/excel.h"
#include "shop/products_excel.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

TEST(ProductSheets, TemplateRoundTrip) {
  testing::EngineDb env;
  saveProduct(json{{"name", "Papatya"}, {"category", "Nevresim"}, {"price", "900 TL"}, {"out_of_stock", true}});
  saveProduct(json{{"name", "Şal"}, {"description", "ipek"}});
  fs::path x = env.path / "urun-listesi.xlsx";
  ASSERT_FALSE(exportProductTemplate(x));
  auto wb = Workbook::open(x);
  ASSERT_TRUE(wb.ok()) << wb.err.message();
  EXPECT_EQ(wb.value->sheetNames(), (std::vector<std::string>{"Ürünler", "Nasıl doldurulur"}));
  auto rows = wb.value->rows(0).value;
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"No", "Kategori", "Ürün adı", "Fiyat", "Seçenekler ve fiyatları",
                                               "Açıklama", "Görsel tarifi", "Stok", "Görsel dosyaları"}));
  EXPECT_EQ(rows[1][2], "Şal");  // ordered by category: the empty one first
  EXPECT_EQ(rows[2][7], "Tükendi");
  auto help = wb.value->rows(1).value;
  EXPECT_EQ(help[5][2], "38–44 numara 1.450 TL");

  // The exported No column carries the product ids, so importing the untouched template updates
  // both products and adds none. The stock text Tükendi has to turn back into the flag, which the
  // last check confirms.
  auto res = importProducts(x, nullptr);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(json(res.value), json::parse(R"({"added":0,"updated":2,"skipped":0,"images":0,"errors":[]})"));
  EXPECT_EQ(qAll("SELECT COUNT(*) AS n FROM products")[0].Int("n"), 2);
  EXPECT_EQ(qAll("SELECT out_of_stock FROM products WHERE name='Papatya'")[0].Int("out_of_stock"), 1);
}

TEST(ProductSheets, CsvImportRules) {
  testing::EngineDb env;
  int64_t twelve = 0;
  for (int i = 0; i < 12; ++i) twelve = saveProduct(json{{"name", "p" + std::to_string(i)}}).value;
  // Twelve saves into a fresh database must end at id 12, because the sheet below refers to that
  // number.
  ASSERT_EQ(twelve, 12);
  fs::path pic = env.path / "resim.png";
  writeFile(pic, "not checked here");
  fs::path csv = env.path / "liste.csv";
  // Starts with a UTF-8 byte order mark, which must not become part of the first heading. Headings
  // match regardless of case, Turkish letters included. The id 12.0 is read as 12, but #12 is not
  // read as a number and quietly adds a product, as the unknown 99 does with a message. A quoted
  // field may contain the separator, and both TÜKENDİ and 0 mean out of stock.
  writeFile(csv,
            "\xEF\xBB\xBFNo;ÜRÜN ADI;Stok;Görsel dosyaları;Seçenek listesi\n"
            "12.0;Yeni ad;TÜKENDİ;resim.png;S-M\n"
            "#12;İkinci;Var;;\n"
            "99;Üçüncü;hayır;\"yok.png; ../dışarı.png\";\n"
            ";;Var;;\n"
            "\n"
            "\"Tırnaklı; ad\";Dört;0;;\n");
  std::vector<std::pair<int64_t, fs::path>> attached;
  auto res = importProducts(csv, [&](int64_t id, const fs::path& f) -> Error {
    attached.emplace_back(id, f);
    return {};
  });
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.updated, 1);
  EXPECT_EQ(res.value.added, 3);
  EXPECT_EQ(res.value.skipped, 1);
  EXPECT_EQ(res.value.images, 1);
  // Row numbers in messages count the heading as row 1, so the row with 99 is the fourth. A bad
  // image costs only that image: the product of row 4 is still added.
  EXPECT_EQ(res.value.errors,
            (std::vector<std::string>{"4. satır: #99 numaralı ürün bulunamadı, yeni ürün olarak eklendi",
                                      "4. satır: görsel bulunamadı: yok.png",
                                      "4. satır: görsel eklenemedi: klasör dışına çıkan yol kabul edilmez",
                                      "5. satır: ürün adı boş, atlandı"}));
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].first, 12);
  auto p12 = qAll("SELECT name, out_of_stock, sizes FROM products WHERE id=12")[0];
  EXPECT_EQ(p12.Str("name"), "Yeni ad");
  EXPECT_EQ(p12.Int("out_of_stock"), 1);
  EXPECT_EQ(p12.Str("sizes"), "S-M");
  EXPECT_EQ(qAll("SELECT out_of_stock FROM products WHERE name='Dört'")[0].Int("out_of_stock"), 1);

  writeFile(csv, "Product name,Price\nx,1\n");
  EXPECT_EQ(importProducts(csv, nullptr).err.message(),
            "\"Ürün adı\" sütunu bulunamadı; uygulamadan indirdiğiniz şablonu kullanın");
  writeFile(csv, "");
  EXPECT_EQ(importProducts(csv, nullptr).err.message(), "dosya boş");
  // No such file was created, so the refusal rests on the extension and comes before any attempt
  // to open it.
  EXPECT_NE(importProducts(env.path / "eski.xls", nullptr).err.message().find("eski .xls biçimi okunamıyor"),
            std::string::npos);
}

TEST(ProductSheets, WorkbookOfAnotherProgramShowsDisplayedTexts) {
  // Written by openpyxl (tests/engine/fixtures/make_openpyxl_workbook.py): the sheet "Ürünler"
  // after another one, inline strings, built-in and custom number formats.
  testing::EngineDb env;
  auto res = importProducts(fs::path(KVT_TEST_FIXTURES) / "openpyxl-urunler.xlsx", nullptr);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.added, 6);
  struct Want {
    const char *name, *price, *description;
  } want[] = {{"Nevresim", "1,250.00", "Stokta"},   {"Yastık", "1,250.50 TL", "18%"},
              {"Şal", "18.5", "7.50%"},             {"Battaniye", "1,234,567", "01.03.2024"},
              {"Havlu", "₺99.90", "(1,500.00)"},    {"Örtü", "42", "003"}};
  // Price and description are stored as the text the spreadsheet shows, so a price keeps its
  // separators and currency sign instead of being reduced to a number.
  for (const auto& w : want) {
    auto rows = qAll("SELECT price, description, category FROM products WHERE name=?", {w.name});
    ASSERT_EQ(rows.size(), 1u) << w.name;
    EXPECT_EQ(rows[0].Str("price"), w.price) << w.name;
    EXPECT_EQ(rows[0].Str("description"), w.description) << w.name;
    EXPECT_EQ(rows[0].Str("category"), "Ev Tekstili") << w.name;
  }
}

TEST(ProductSheets, AnOfficePackageThatIsNoWorkbook) {
  testing::EngineDb env;
  // A valid zip package with an xlsx name whose root relationship leads to a Word document. The
  // name and the zip container are both acceptable, so the import has to notice that the workbook
  // part is absent.
  fs::path docx = env.path / "urunler.xlsx";
  const std::string rels =
      R"(<Relationships><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
      R"(relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  ASSERT_TRUE(testing::writeZip(docx, {{"_rels/.rels", rels}, {"word/document.xml", testing::docxBody("")}}));
  auto res = importProducts(docx, nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.message(), "Excel dosyası açılamadı: çalışma kitabı bölümü yok");
}

TEST(ProductSheets, AnImportIsSeenWholeOrNotAtAll) {
  testing::EngineDb env;
  fs::path csv = env.path / "buyuk.csv";
  std::string text = "Ürün adı;Görsel dosyaları\n";
  // Only row 1500 of 3000 names an image, so the callback runs once, in the middle of the import.
  // The file must exist, or the callback would not be reached.
  for (int i = 1; i <= 3000; ++i) text += "Ürün " + std::to_string(i) + (i == 1500 ? ";resim.png" : ";") + "\n";
  writeFile(csv, text);
  writeFile(env.path / "resim.png", "x");
  // A second connection, as after a kill: halfway through, nothing of the import is stored yet.
  auto other = Db::open(env.path / "veri.sqlite");
  ASSERT_TRUE(other.ok()) << other.err.message();
  // The value -1 tells a callback that never ran, or a query that failed, apart from a real count
  // of 0.
  int64_t seenHalfway = -1;
  auto res = importProducts(csv, [&](int64_t, const fs::path&) -> Error {
    auto n = other.value->query("SELECT COUNT(*) AS n FROM products");
    if (n.ok()) seenHalfway = n.value[0].Int("n");
    return {};
  });
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.added, 3000);
  // Zero at the halfway point and 3000 afterwards together show that the rows become visible in
  // one commit.
  EXPECT_EQ(seenHalfway, 0);
  EXPECT_EQ(other.value->query("SELECT COUNT(*) AS n FROM products").value[0].Int("n"), 3000);
}

TEST(ProductSheets, CsvParsing) {
  // Covers the quoting rules in one text: a separator inside quotes is data, a doubled quote
  // stands for one, and a quote in the middle of an unquoted field is kept as it is. Both line
  // endings work, and the empty line gives no row.
  EXPECT_EQ(parseCSV("a,\"b,c\",\"d\"\"e\"\r\n\nx,y\"z\n", ','),
            (std::vector<std::vector<std::string>>{{"a", "b,c", "d\"e"}, {"x", "y\"z"}}));
  testing::EngineDb env;
  fs::path csv = env.path / "c.csv";
  writeFile(csv, "Ürün adı,Fiyat;x\nA,1;2\n");  // as many commas as semicolons: comma
  auto rows = readSheetRows(csv).value;
  EXPECT_EQ(rows[1], (std::vector<std::string>{"A", "1;2"}));
}

}  // namespace
}  // namespace kvt
