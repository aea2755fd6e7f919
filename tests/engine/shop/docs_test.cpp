/*
 * Follows a document from file to prompt: extracting its text, decoding and normalising it,
 * cutting it into chunks, storing and searching them, and the docs: channels on top. extractText
 * gives plain text, indexDocument spreads it over the documents, doc_chunks and doc_fts tables,
 * and searchDocs, docsPromptSection and searchDocumentsTool read it back by way of ftsQuery. Tests
 * of the store need an EngineDb opened first, while the channel tests get their database from
 * newApp. Many expected values are Turkish texts shown to the user or the model, compared word for
 * word, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "app/app.h"
#include "base/db.h"
#include "base/text.h"
#include "doc_fixtures.h"
#include "shop/docs.h"
#include "shop/excel.h"
#include "test_env.h"

namespace kvt {
namespace {

using testing::EngineDb;
using testing::minimalPdf;
using testing::slideXml;
using testing::TempDataDir;
using testing::wPara;
using testing::writeBytes;
using testing::writeZip;

// ---- extraction ----

class Files : public ::testing::Test {
 protected:
  // The folder has to exist before put() or writeZip can create a file in it. DocsChannels
  // overrides this and calls it first.
  void SetUp() override { std::filesystem::create_directories(dir.path); }
  std::string put(const std::string& name, const std::string& bytes) {
    auto p = (dir.path / name).string();
    writeBytes(p, bytes);
    return p;
  }
  // gtest builds a new fixture object for each test, so files of one test cannot reach another.
  TempDataDir dir;
};

// The type is chosen by the extension alone, whatever its case: ".TXT" and ".HTM" work like their
// lower-case forms. A file without an extension is refused with the same message, whose empty slot
// leaves two spaces in a row.
TEST_F(Files, DispatchesOnTheExtension) {
  EXPECT_EQ(extractText(put("a.TXT", "düz metin")).value, "düz metin");
  EXPECT_EQ(extractText(put("a.md", "\xEF\xBB\xBF# başlık")).value, "# başlık");
  EXPECT_EQ(extractText(put("a.HTM", "<p>a &amp;lt; b</p>")).value, " a &lt; b ");
  for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{
           {"eski.doc", ".doc"}, {"eski.xls", ".xls"}, {"uzantisiz", ""}}) {
    EXPECT_EQ(extractText(put(name, "x")).err.message(),
              "desteklenmeyen dosya türü: " + ext + " (PDF, Word, Excel, PowerPoint, metin)")
        << name;
  }
  // The extension comes back in lower case with its dot. A dot in a folder name does not count,
  // and a backslash ends a folder name just as a slash does.
  EXPECT_EQ(fileExtension("klasör.v2/Belge.PDF"), ".pdf");
  EXPECT_EQ(fileExtension("a.b/c"), "");
  EXPECT_EQ(fileExtension("x.y\\z"), "");
  EXPECT_TRUE(extractText((dir.path / "yok.txt").string()).err);
}

TEST(DocText, DecodesUtf8OrTurkishSingleBytes) {
  // ğ ü ş ı ö ç İ Ğ Ş in Windows-1254.
  EXPECT_EQ(decodeText("\xF0\xFC\xFE\xFD\xF6\xE7\xDD\xD0\xDE"), "ğüşıöçİĞŞ");
  EXPECT_EQ(decodeText("\xEF\xBB\xBFşeker"), "şeker");
  // Windows-1254 has the euro sign at 80, but here the byte becomes the code point U+0080, written
  // C2 80 in UTF-8.
  EXPECT_EQ(decodeText("fiyat \x80 \xA0"), "fiyat \xC2\x80 \xC2\xA0");  // 80-9F stay ISO 8859-1
  // C3 opens a two-byte sequence, but 28 cannot continue it, so the whole input is read again byte
  // by byte: C3 becomes "Ã" and 28 the bracket.
  EXPECT_EQ(decodeText("\xC3\x28"), "\xC3\x83(") << "broken UTF-8 falls back to single bytes";
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(validUtf8("\xC0\xAF"));      // overlong
  EXPECT_TRUE(validUtf8("İstanbul 😀"));
}

// Decoded output is not scanned again, so "&amp;lt;" ends as "&lt;" and not as "<". A tag leaves
// one space, and a lower-case script or style block leaves one space for all of its content.
// Entities outside the known set, such as &copy;, stay as written.
TEST(DocText, StripsHtmlInOnePass) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"a &amp;lt; b", "a &lt; b"},
      {"<SCRIPT>x</SCRIPT>", " x "},
      {"a<script type=\"t\">var s = '<b>';\n</script>b", "a b"},
      {"<style>p{}</style><b>kalın</b>&nbsp;&quot;&#39;&gt;&copy;", "  kalın  \"'>&copy;"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripHTML(c.in), c.want) << c.in;
}

// CRLF becomes a line feed, runs of spaces, tabs and no-break spaces shrink to one space, and
// lines are trimmed. Several empty lines in a row become one, and those at either end go. In the
// second case the spaces, tab and no-break space between x and y end up as a single space.
TEST(DocText, Normalises) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\r\n\r\n\r\n\r\nb", "a\n\nb"},
      {"  x \t\xC2\xA0 y  \n\n z ", "x y\n\nz"},
      {"\n\n a\nb\n\n\n", "a\nb"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDocText(c.in), c.want) << c.in;
}

TEST(DocText, NaturalOrder) {
  // Runs of digits compare as numbers: plain text order would put "slide10" before "slide2",
  // because '1' sorts before '2'.
  EXPECT_TRUE(natLess("slide2.xml", "slide10.xml"));
  EXPECT_TRUE(natLess("slide10.xml", "slide11.xml"));
  EXPECT_FALSE(natLess("slide10.xml", "slide9.xml"));
  std::vector<std::string> names;
  // Built from 12 down to 1, so an unsorted result cannot pass by chance.
  for (int i = 12; i >= 1; --i) names.push_back("ppt/slides/slide" + std::to_string(i) + ".xml");
  natSort(names);
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(names[i - 1], "ppt/slides/slide" + std::to_string(i) + ".xml");
  // An inconsistent trio still sorts without running out of range.
  std::vector<std::string> odd = {"c2", "b", "a10", "c2", "b", "a10"};
  natSort(odd);
  EXPECT_EQ(odd.size(), 6u);
}

TEST_F(Files, DocxMainPartOnlyWithTables) {
  std::string body = testing::docxBody(
      wPara("Başlık") + "<w:p><w:r><w:t>bir</w:t><w:tab/><w:t>iki</w:t><w:br/><w:t>üç</w:t></w:r></w:p>" +
      "<w:tbl><w:tr><w:tc>" + wPara("A") + "</w:tc><w:tc>" + wPara("B") + "</w:tc></w:tr></w:tbl>" +
      "<w:p><w:r><w:instrText>yok sayılır</w:instrText></w:r></w:p>");
  auto p = (dir.path / "a.docx").string();
  // The footer comes first in the archive, so the main part has to be found by its name and not by
  // its position.
  ASSERT_TRUE(writeZip(p, {{"word/footer1.xml", testing::docxBody(wPara("altbilgi"))}, {"word/document.xml", body}}));
  auto r = extractText(p);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // A paragraph ends with a line feed, a cell adds " | " after its own paragraphs, and the row
  // adds one more line feed. The field instruction is left out, but its paragraph still ends the
  // text with a line feed.
  EXPECT_EQ(r.value, "Başlık\nbir\tiki\nüç\nA\n | B\n | \n\n");

  EXPECT_TRUE(extractText(put("bozuk.docx", "not a zip")).err.message().rfind("dosya açılamadı: ", 0) == 0);
  // Writes over the same file, this time without word/document.xml. The empty text is turned into
  // an error later, by indexDocument.
  ASSERT_TRUE(writeZip(p, {{"word/other.xml", body}}));
  EXPECT_EQ(extractText(p).value, "") << "no main part is no error here";
}

TEST_F(Files, PptxSlidesInNaturalOrderAndDamagedParts) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Stored in reverse order, so the expected text appears only if the slides are sorted naturally.
  // The notes page and the .rels file added below must add nothing.
  for (int i = 12; i >= 1; --i) entries.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slideXml("s" + std::to_string(i)));
  entries.emplace_back("ppt/notesSlides/notesSlide1.xml", slideXml("not"));
  entries.emplace_back("ppt/slides/_rels/slide1.xml.rels", "<Relationships/>");
  auto p = (dir.path / "a.pptx").string();
  ASSERT_TRUE(writeZip(p, entries));
  std::string want;
  for (int i = 1; i <= 12; ++i) want += "s" + std::to_string(i) + "\n\n";
  EXPECT_EQ(extractText(p).value, want);

  // A damaged slide keeps what was read before the fault; the next slide is still read.
  ASSERT_TRUE(writeZip(p, {{"ppt/slides/slide1.xml", "<p:sld><a:p><a:t>önce</a:t></a:p><a:p><a:t>sonra"},
                           {"ppt/slides/slide2.xml", slideXml("iki")}}));
  // The closed paragraph gives "önce" and its line feed, the broken one only "sonra". The line
  // feed that ends a slide then follows, so one separates the two slides here where an intact
  // slide has two.
  EXPECT_EQ(extractText(p).value, "önce\nsonra\niki\n\n");
}

TEST_F(Files, ExpansionBombsAreRefused) {
  auto p = (dir.path / "bomba.pptx").string();
  // Text: each slide alone fits, the document passes the cap at its second slide.
  const std::string text = std::string(kMaxDocTextBytes / 2 + 1, 'A');
  const std::string slide = "<p:sld><a:p><a:t>" + text + "</a:t></a:p></p:sld>";
  ASSERT_TRUE(writeZip(p, {{"ppt/slides/slide1.xml", slide}, {"ppt/slides/slide2.xml", slide},
                           {"ppt/slides/slide3.xml", slide}}));
  EXPECT_EQ(extractText(p).err.message(), "belgenin metni çok uzun: en çok 16 MB metin alınır");
  // Markup without text: the inflated size of an entry is capped.
  std::string markup;
  markup.reserve(kMaxDocXmlEntryBytes + 16);
  markup = "<p:sld>";
  while (markup.size() <= kMaxDocXmlEntryBytes) markup += "<a:p/><a:p/><a:p/><a:p/>";
  markup += "</p:sld>";
  // Such repetitive markup packs into a small archive, so the size of the file on disk would not
  // reveal it; the limit has to watch the inflated bytes.
  ASSERT_TRUE(writeZip(p, {{"ppt/slides/slide1.xml", markup}}));
  auto r = extractText(p);
  EXPECT_TRUE(is(r.err, ErrZipLimit)) << r.err.message();
  // Word documents share the caps.
  auto d = (dir.path / "bomba.docx").string();
  // Both paragraphs sit in one part, so the cap has to hold within a part as well as across
  // slides.
  ASSERT_TRUE(writeZip(d, {{"word/document.xml", testing::docxBody(wPara(text) + wPara(text))}}));
  EXPECT_EQ(extractText(d).err.message(), "belgenin metni çok uzun: en çok 16 MB metin alınır");
}

TEST_F(Files, XlsxSheetsWithHeaderLabels) {
  auto p = (dir.path / "f.xlsx").string();
  lxw_workbook* wb = workbook_new(p.c_str());
  // The first row supplies the labels, and cells below are written as "label: value". The row with
  // " 55 " has no product, so it starts directly with "Fiyat: 55": an empty cell leaves no label
  // behind, and the value is trimmed.
  lxw_worksheet* s1 = workbook_add_worksheet(wb, "Fiyatlar");
  worksheet_write_string(s1, 0, 0, "Ürün", nullptr);
  worksheet_write_string(s1, 0, 1, "Fiyat", nullptr);
  worksheet_write_string(s1, 1, 0, "Çay", nullptr);
  worksheet_write_number(s1, 1, 1, 40, nullptr);
  worksheet_write_string(s1, 2, 0, "  ", nullptr);  // a row of blanks writes nothing
  worksheet_write_string(s1, 3, 1, " 55 ", nullptr);
  worksheet_write_string(s1, 3, 2, "ek", nullptr);  // no header above: value alone
  lxw_worksheet* s2 = workbook_add_worksheet(wb, "Başsız");
  // Nothing stands in the first row of this sheet, so the value comes out without a label.
  worksheet_write_string(s2, 1, 0, "değer", nullptr);
  // libxlsxwriter writes the file only on closing, which also frees the workbook, so extraction
  // has to wait for this.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  auto r = extractText(p);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value,
            "## Fiyatlar\nÜrün | Fiyat\nÜrün: Çay | Fiyat: 40\nFiyat: 55 | ek\n\n"
            "## Başsız\ndeğer\n\n");
  auto bad = extractText(put("bozuk.xlsx", "nope"));
  // Only the prefix is fixed; the reason after it is left open.
  EXPECT_EQ(bad.err.message().rfind("Excel açılamadı: ", 0), 0u) << bad.err.message();
}

TEST_F(Files, PdfTextAndItsFailures) {
  auto text = extractText(put("a.pdf", minimalPdf("BT /F1 18 Tf 72 700 Td (Kargo ucreti 50 TL) Tj ET")));
  ASSERT_TRUE(text.ok()) << text.err.message();
  // Searched for and not compared whole, as the white space around text taken from a PDF depends
  // on the layout.
  EXPECT_NE(text.value.find("Kargo ucreti 50 TL"), std::string::npos) << text.value;

  // This page only fills a rectangle. The file opens without trouble but holds no letters, so the
  // user gets advice on what to do instead of an empty document.
  auto scanned = extractText(put("tarama.pdf", minimalPdf("0 0 1 rg 72 72 200 200 re f")));
  EXPECT_EQ(scanned.err.message(),
            "PDF'te seçilebilir metin yok (taranmış görsel olabilir). Metni Word/metin olarak ekleyin veya "
            "Temsilciyi Eğit ekranına yazın");
  // The log is a database table, so it has to be open before the broken file is read.
  testing::EngineDb logDb;
  EXPECT_EQ(extractText(put("bozuk.pdf", "%PDF-1.4 garbage")).err.message().rfind("PDF açılamadı: ", 0), 0u);
  // What poppler says about the broken file goes to the engine's log, not to standard error.
  auto notes = qAll("SELECT text FROM log WHERE level='warn' AND substr(text, 1, 5)='PDF: '");
  EXPECT_FALSE(notes.empty());
  // Keeps one damaged file from flooding the log.
  EXPECT_LE(notes.size(), 20u);
  EXPECT_EQ(extractText((dir.path / "yok.pdf").string()).err.message().rfind("PDF açılamadı: ", 0), 0u);
}

// ---- chunks and queries ----

std::vector<size_t> lengths(const std::vector<std::string>& chunks) {
  // Counted in code points, the unit of the 900-character chunk limit; bytes would give other
  // numbers for Turkish letters.
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(runeLen(c));
  return out;
}

TEST(DocChunks, CutsLinesAndJoinsShortOnes) {
  // With no place to break, the line is cut hard at 900, 900 and the remaining 200.
  EXPECT_EQ(lengths(chunkText(std::string(2000, 'x'))), (std::vector<size_t>{900, 900, 200}));

  std::string dotted = std::string(699, 'a') + "." + std::string(600, 'b');
  auto c = chunkText(dotted);
  // The full stop is character 700, late enough to cut at, and it stays with the first chunk. The
  // 600 letters after it form the second.
  ASSERT_EQ(lengths(c), (std::vector<size_t>{700, 600}));
  EXPECT_EQ(c[0].back(), '.');

  // A space before character 452 is not a cut point; the code points count, not the bytes.
  std::string early = std::string(400, 'a') + " " + std::string(599, 'b');
  // The space is character 401, so the cut falls at the full 900 instead.
  EXPECT_EQ(lengths(chunkText(early)), (std::vector<size_t>{900, 100}));
  std::string turkish;
  for (int i = 0; i < 1000; ++i) turkish += "ş";
  // "ş" takes two bytes, so this line is 2000 bytes long, and counting bytes would give three
  // chunks instead of two.
  EXPECT_EQ(lengths(chunkText(turkish)), (std::vector<size_t>{900, 100}));

  EXPECT_EQ(chunkText(std::string(450, 'a') + "\n" + std::string(449, 'b')).size(), 1u);  // exactly 900
  // The line feed that joins two lines counts too: 450 + 1 + 450 is one over the limit.
  EXPECT_EQ(chunkText(std::string(450, 'a') + "\n" + std::string(450, 'b')).size(), 2u);  // 901
  EXPECT_EQ(chunkText("a\n\nb"), (std::vector<std::string>{"a\n\nb"}));

  // A long line first closes the chunk gathered so far.
  auto mixed = chunkText("kısa\n" + std::string(1000, 'z'));
  // The short line stays alone as a chunk of 4; it is not topped up from the long line, which is
  // cut by itself into 900 and 100.
  EXPECT_EQ(lengths(mixed), (std::vector<size_t>{4, 900, 100}));
}

TEST(DocQuery, StemsStopWordsAndLimits) {
  // Words are folded to lower-case ASCII, stop words and single letters are dropped, and the rest
  // are shortened into quoted prefix terms. In these cases 6 letters keep 5, 8 keep 5, 9 keep 6
  // and 12 keep 8, so "ücreti" searches for "ucret" and also finds its other endings. Equal stems
  // appear once. An empty result means that the message holds nothing worth searching for.
  struct {
    std::string in, want;
  } cases[] = {
      {"Kargo ücreti ne kadar?", R"("kargo"* OR "ucret"*)"},
      {"merhaba, var mı?", ""},
      {"a b c ?!", ""},
      {"şişe ŞİŞE", R"("sise"*)"},
      {"kullanım kullanıcı", R"("kulla"* OR "kullan"*)"},
      {"abcdefghi abcdefghijkl", R"("abcdef"* OR "abcdefgh"*)"},
      {"x\" OR y* NEAR(", R"("or"* OR "near"*)"},  // operators end up quoted as plain words
      {"\"kargo\" AND the", R"("kargo"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ftsQuery(c.in), c.want) << c.in;
}

TEST(DocQuery, TwelveTermsAtMost) {
  std::vector<std::string> words;
  std::string msg;
  for (int i = 0; i < 14; ++i) {
    words.push_back(std::string(1, static_cast<char>('a' + i)) + "z");
    msg += words.back() + " ";
  }
  std::string want;
  for (int i = 0; i < 12; ++i) want += (i ? " OR " : "") + ("\"" + words[i] + "\"*");
  // The leading "az" repeats the first word. If it took up a place of its own, "lz", the twelfth
  // term, would be missing.
  EXPECT_EQ(ftsQuery("az " + msg), want) << "a repeated stem is not counted again";
}

// ---- the store ----

int64_t rowsIn(const char* table) { return qAll(std::string("SELECT COUNT(*) AS n FROM ") + table)[0].Int("n"); }

TEST(DocStore, IndexesSearchesAndDeletes) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  auto cargo = indexDocument("Kargo Politikası", "metin", 10, "Kargo ücreti 50 TL, 500 TL üzeri ücretsiz.\n\nİade 14 gün.");
  ASSERT_TRUE(cargo.ok()) << cargo.err.message();
  auto glass = indexDocument("Ürünler", "txt", 10, "Şişeler cam, kapaklar metal.");
  ASSERT_TRUE(glass.ok());

  auto rows = qAll("SELECT * FROM documents WHERE id = ?", {cargo.value});
  ASSERT_EQ(rows.size(), 1u);
  // chars counts code points of the text, so the Turkish letters count once each; it is
  // independent of the size argument, 10 here.
  EXPECT_EQ(rows[0].Int("chars"), static_cast<int64_t>(runeLen("Kargo ücreti 50 TL, 500 TL üzeri ücretsiz.\n\nİade 14 gün.")));
  EXPECT_EQ(rows[0].Int("chunks"), 1);
  EXPECT_EQ(rows[0].Int("active"), 1);
  // A row of doc_fts carries the id of its chunk as rowid; that link is the only way from an index
  // row back to its document.
  auto body = qAll("SELECT body FROM doc_fts WHERE rowid = (SELECT id FROM doc_chunks WHERE doc_id = ?)", {cargo.value});
  ASSERT_EQ(body.size(), 1u);
  // The folded name stands on a line of its own before the chunk text: 16 letters and spaces plus
  // the line feed make 17.
  EXPECT_EQ(body[0].Str("body").substr(0, 17), "kargo politikasi\n");

  auto hits = searchDocs("Kargo ücreti ne kadar?", 5);
  ASSERT_TRUE(hits && hits->size() == 1);
  EXPECT_EQ((*hits)[0].doc, "Kargo Politikası");
  EXPECT_EQ(json((*hits)[0]), (json{{"doc", "Kargo Politikası"}, {"text", (*hits)[0].text}}));
  auto glassHits = searchDocs("şişe", 5);
  ASSERT_TRUE(glassHits && glassHits->size() == 1);
  EXPECT_EQ((*glassHits)[0].doc, "Ürünler");
  EXPECT_TRUE(searchDocs("politika", 5)->size() == 1) << "the name is searchable in every chunk";
  // No value means that the message had no usable word, whereas the empty list below means that a
  // search was made and found nothing. Callers tell the two apart: docs:search answers null for
  // the first and an empty array for the second.
  EXPECT_FALSE(searchDocs("merhaba, var mı?", 5).has_value());
  EXPECT_TRUE(searchDocs("bulunmayan", 5)->empty());

  // After normalising, two characters are left, which is too few; "abc" further down is accepted.
  EXPECT_EQ(indexDocument("x", "metin", 2, " ab \n").err.message(), "belgede okunabilir metin bulunamadı");

  ASSERT_FALSE(deleteDocument(cargo.value));
  // What remains in the three tables belongs to the other document, so the count of 1 also shows
  // that the refused text above stored nothing.
  EXPECT_EQ(rowsIn("documents"), 1);
  EXPECT_EQ(rowsIn("doc_chunks"), 1);
  EXPECT_EQ(rowsIn("doc_fts"), 1);
  EXPECT_TRUE(searchDocs("kargo", 5)->empty());
}

TEST(DocStore, RanksByBm25) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  ASSERT_TRUE(indexDocument("A", "metin", 1, "iade bir kez geçer, sonra başka şeyler anlatılır ve uzar gider.").ok());
  // Shorter and with the word three times, this one ranks first although it was stored second.
  ASSERT_TRUE(indexDocument("B", "metin", 1, "iade iade iade").ok());
  auto hits = searchDocs("iade", 5);
  ASSERT_TRUE(hits && hits->size() == 2);
  EXPECT_EQ((*hits)[0].doc, "B");
  EXPECT_EQ(searchDocs("iade", 1)->size(), 1u);

  // Inactive documents that rank above every active one do not crowd the active ones out.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(indexDocument("K" + std::to_string(i), "metin", 1, "iade iade iade iade").ok());
  // Only the flag changes, so their chunks stay in doc_fts and still match. The limit of 5
  // therefore has to be applied to active documents only.
  mustRun("UPDATE documents SET active = 0 WHERE name LIKE 'K%'");
  hits = searchDocs("iade", 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].doc, "B");
  EXPECT_EQ((*hits)[1].doc, "A");
}

TEST(DocStore, FailuresLeaveNothingHalfDone) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  auto id = indexDocument("Kalan", "metin", 1, "kalacak metin");
  ASSERT_TRUE(id.ok());
  // Deleting is one transaction: a refused last statement keeps the chunks and the index rows.
  mustRun("CREATE TRIGGER keep BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'kilitli'); END");
  // The trigger makes the removal of the documents row fail, so the call returns an error and
  // whatever was already deleted has to come back.
  EXPECT_TRUE(deleteDocument(id.value));
  EXPECT_EQ(rowsIn("doc_chunks"), 1);
  EXPECT_EQ(rowsIn("doc_fts"), 1);
  EXPECT_EQ(searchDocs("kalacak", 5)->size(), 1u);
  mustRun("DROP TRIGGER keep");

  // Indexing is all or nothing.
  mustRun("DROP TABLE doc_fts");
  // Without the index table the call must fail, and the counts of 1 below are those of "Kalan"
  // alone: neither a documents row nor a chunk of the new text may remain.
  EXPECT_TRUE(indexDocument("Yarım", "metin", 1, "yarım kalmamalı").err);
  EXPECT_EQ(rowsIn("documents"), 1);
  EXPECT_EQ(rowsIn("doc_chunks"), 1);
}

std::string textOfChars(size_t n) {
  // Lines of 99 letters and a line feed, so the normalised text keeps exactly n characters.
  std::string s;
  while (s.size() + 100 <= n) s += std::string(99, 'k') + "\n";
  // For n = 250 this adds 50 letters to two full lines. n should not be a multiple of 100, since
  // the text would then end in a line feed, which normalising removes.
  s += std::string(n - s.size(), 'k');
  return s;
}

TEST(DocStore, PromptSectionWholeOrSearched) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  // With no documents there is no section at all, not even its heading.
  EXPECT_EQ(docsPromptSection("x").text, "");
  const std::string head =
      "## Belgelerden bilgiler\nAşağıdakiler işletmenin yüklediği belgelerden alındı. Soruya buradan cevap "
      "verebilirsin; burada yoksa uydurma.\n";

  auto a = indexDocument("Kargo", "metin", 1, "Kargo ücreti 50 TL.");
  // The first text has 19 characters, so this one gets 7981 and the two come to 8000 together.
  auto b = indexDocument("Dolgu", "metin", 1, textOfChars(8000 - runeLen("Kargo ücreti 50 TL.")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(activeDocChars(), 8000);
  auto whole = docsPromptSection("hiç ilgisiz");
  // 8000 characters still go into the prompt whole, whatever the message says; the 8003 reached
  // below switch to searching.
  EXPECT_FALSE(whole.search);
  std::string want = head + "\n### Kargo\nKargo ücreti 50 TL.\n\n### Dolgu\n";
  // The stored chunks are read back in seq order because the section writes each of them followed
  // by a line feed, not the original text.
  for (const auto& r : qAll("SELECT text FROM doc_chunks WHERE doc_id = ? ORDER BY seq", {b.value}))
    want += r.Str("text") + "\n";
  EXPECT_EQ(whole.text, want);

  // Refused as too short, so it adds nothing to the total and the next text brings it to exactly
  // 8003.
  auto c = indexDocument("Bir", "metin", 1, "x");
  EXPECT_TRUE(c.err);
  ASSERT_TRUE(indexDocument("Tek", "metin", 1, "abc").ok());
  EXPECT_EQ(activeDocChars(), 8003);
  auto searched = docsPromptSection("Kargo ücreti ne kadar?");
  EXPECT_TRUE(searched.search);
  // In search mode a hit is headed by the document name in brackets, and the other documents are
  // left out.
  EXPECT_EQ(searched.text, head + "\n[Kargo]\nKargo ücreti 50 TL.\n");
  // "merhaba" gives no search terms, but the section still appears with a note, so the model
  // learns that nothing relevant was found.
  EXPECT_EQ(docsPromptSection("merhaba").text, head + "(Son mesajla ilgili belge parçası bulunamadı.)\n");

  // Five hits of 900 characters come to the 4,500-character bound exactly.
  mustRun("UPDATE documents SET active = 0");
  // Inactive documents count as none: the section is empty even for a word that one of them
  // contains.
  EXPECT_EQ(docsPromptSection("kargo").text, "");
  // Each text is 5 + 895 = 900 characters and so a single chunk. Ten of them match, so the five
  // expected below are a limit and not all there is.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(indexDocument("Uzun", "metin", 1, "uzun " + std::string(895, 'u')).ok());
  auto capped = docsPromptSection("uzun");
  EXPECT_TRUE(capped.search);
  std::string five = head;
  for (int i = 0; i < 5; ++i) five += "\n[Uzun]\nuzun " + std::string(895, 'u') + "\n";
  EXPECT_EQ(capped.text, five);
}

TEST(DocStore, SearchToolResult) {
  EngineDb db;
  ASSERT_TRUE(db.ok);
  ASSERT_TRUE(indexDocument("İade", "metin", 1, "İade süresi 14 gündür.").ok());
  EXPECT_EQ(searchDocumentsTool("iade süresi"),
            (json{{"ok", true}, {"results", json::array({{{"doc", "İade"}, {"text", "İade süresi 14 gündür."}}})}}));
  json none = {{"ok", true}, {"results", json::array()}, {"note", "Belgelerde bulunamadı; bilmiyorsan uydurma, ekip arkadaşına sor."}};
  // A search without hits and a message without search terms give the model the same answer: ok
  // stays true, with an empty list and a note not to invent anything.
  EXPECT_EQ(searchDocumentsTool("kargo"), none);
  EXPECT_EQ(searchDocumentsTool("merhaba"), none);
}

// ---- channels ----

class DocDialogs : public Dialogs {
 public:
  // Set by the test before the call: a list for chosen files, an empty list for a closed dialog,
  // or an error. The fields below record what the last Open was asked for and how often it was
  // called.
  Result<std::vector<std::string>> answer;
  std::vector<FileFilter> seen;
  bool multiple = false;
  int calls = 0;
  Result<std::vector<std::string>> Open(bool m, const std::vector<FileFilter>& filters) override {
    ++calls;
    multiple = m;
    seen = filters;
    return answer;
  }
  // Documents are only opened here, so a save request would show up as an error.
  Result<std::string> Save(const std::string&, const std::vector<FileFilter>&) override { return Error("yok"); }
};

// Runs the docs: channels through a whole App. Its data lives in a subfolder, apart from the files
// that the tests import. A failed assertion in SetUp keeps the test body from running with an
// empty app.
class DocsChannels : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    dialogs = std::make_shared<DocDialogs>();
    auto made = newApp(dir.path / "veri", std::make_shared<memSecrets>(), dialogs, nullptr, [](std::string_view, const json&) {}, &clock);
    ASSERT_TRUE(made.ok()) << made.err.message();
    app = made.value;
  }
  Result<json> call(const std::string& ch, std::vector<json> args = {}) { return app->Handle(ch, args); }

  // Members are destroyed in reverse order, so app goes first. It was given the address of clock,
  // which therefore has to be declared before it.
  FakeClock clock;
  std::shared_ptr<DocDialogs> dialogs;
  std::shared_ptr<App> app;
};

TEST_F(DocsChannels, AddsEveryKindAndManagesDocuments) {
  std::vector<std::string> paths;
  paths.push_back(put("sss.txt", "Kargo ücreti 50 TL, 500 TL üzeri ücretsiz."));
  auto docx = (dir.path / "politika.docx").string();
  ASSERT_TRUE(writeZip(docx, {{"word/document.xml", testing::docxBody(wPara("İade süresi 14 gün."))}}));
  paths.push_back(docx);
  auto pptx = (dir.path / "sunum.pptx").string();
  ASSERT_TRUE(writeZip(pptx, {{"ppt/slides/slide1.xml", slideXml("Yeni sezon kataloğu")}}));
  paths.push_back(pptx);
  auto xlsx = (dir.path / "fiyat.xlsx").string();
  lxw_workbook* wb = workbook_new(xlsx.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Fiyatlar");
  worksheet_write_string(ws, 0, 0, "Ürün", nullptr);
  worksheet_write_string(ws, 1, 0, "Çay bardağı", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  paths.push_back(xlsx);
  paths.push_back(put("hakkinda.html", "<html><body><h1>Hakkımızda</h1><p>1990'dan beri</p></body></html>"));
  paths.push_back(put("broşür.pdf", minimalPdf("BT /F1 18 Tf 72 700 Td (Toptan satis yapilir) Tj ET")));
  // The one unsupported type must end up in "failed" without stopping the other six.
  paths.push_back(put("eski.doc", "binary"));

  auto added = call("docs:add", {json(paths)});
  ASSERT_TRUE(added.ok()) << added.err.message();
  ASSERT_EQ(added.value["added"].size(), 6u) << added.value.dump();
  // Results keep the order of the paths, so the PDF, the sixth supported file, has index 5.
  EXPECT_EQ(added.value["added"][5]["name"], "broşür.pdf");
  EXPECT_EQ(added.value["failed"],
            (json::array({{{"name", "eski.doc"},
                           {"error", "desteklenmeyen dosya türü: .doc (PDF, Word, Excel, PowerPoint, metin)"}}})));
  EXPECT_EQ(dialogs->calls, 0);

  auto list = call("docs:list");
  ASSERT_EQ(list.value.size(), 6u);
  // The list runs the other way, newest first: index 0 is the PDF added last, 5 the text file and
  // 4 the Word file.
  EXPECT_EQ(list.value[0]["name"], "broşür.pdf");
  EXPECT_EQ(list.value[0]["kind"], "pdf");
  EXPECT_EQ(list.value[5]["kind"], "txt");
  EXPECT_EQ(list.value[5]["size"], static_cast<int64_t>(std::filesystem::file_size(paths[0])));
  int64_t txtId = list.value[5]["id"];
  int64_t docxId = list.value[4]["id"];

  auto found = call("docs:search", {json("Kargo ücreti ne kadar?")});
  ASSERT_TRUE(found.ok());
  ASSERT_GE(found.value.size(), 1u) << found.value.dump();
  EXPECT_EQ(found.value[0], (json{{"doc", "sss.txt"}, {"text", "Kargo ücreti 50 TL, 500 TL üzeri ücretsiz."}}));
  EXPECT_TRUE(call("docs:search", {json("merhaba")}).value.is_null());

  EXPECT_EQ(call("docs:text", {json(docxId)}).value, "İade süresi 14 gün.");

  auto off = call("docs:setActive", {json(txtId), json(false)});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off.value["changes"], 1);
  // Empty and not null: the word can be searched for, but the only document that has it is
  // switched off.
  EXPECT_TRUE(call("docs:search", {json("kargo")}).value.empty());
  call("docs:setActive", {json(txtId), json(true)});
  EXPECT_EQ(call("docs:search", {json("kargo")}).value.size(), 1u);

  // Numbers from the page may arrive as floating point, so an id given as a double has to work as
  // well.
  EXPECT_TRUE(call("docs:delete", {json(static_cast<double>(txtId))}).value.is_null());
  EXPECT_EQ(call("docs:list").value.size(), 5u);
  EXPECT_TRUE(call("docs:search", {json("kargo")}).value.empty());
  // Asking for the text of a deleted document gives an empty string and no error.
  EXPECT_EQ(call("docs:text", {json(txtId)}).value, "");
}

TEST_F(DocsChannels, TypedTexts) {
  auto id = call("docs:addText", {json("   "), json("Çalışma saatleri 09:00-18:00\r\n\r\n\r\nPazar kapalı")});
  ASSERT_TRUE(id.ok()) << id.err.message();
  auto row = qAll("SELECT * FROM documents WHERE id = ?", {id.value.get<int64_t>()});
  ASSERT_EQ(row.size(), 1u);
  // A title of blanks falls back to "Not"; other titles are trimmed, as the last check shows.
  EXPECT_EQ(row[0].Str("name"), "Not");
  EXPECT_EQ(row[0].Str("kind"), "metin");
  // size is the byte length of the text as typed, with its carriage returns, although the stored
  // text is the normalised one.
  EXPECT_EQ(row[0].Int("size"), static_cast<int64_t>(std::string("Çalışma saatleri 09:00-18:00\r\n\r\n\r\nPazar kapalı").size()));
  EXPECT_EQ(call("docs:text", {id.value}).value, "Çalışma saatleri 09:00-18:00\n\nPazar kapalı");
  EXPECT_EQ(call("docs:addText", {json(" Başlık "), json("ab")}).err.message(), "belgede okunabilir metin bulunamadı");
  auto titled = call("docs:addText", {json(" Başlık "), json("abc")});
  EXPECT_EQ(qAll("SELECT name FROM documents WHERE id = ?", {titled.value.get<int64_t>()})[0].Str("name"), "Başlık");
}

TEST_F(DocsChannels, AddWithoutPathsAsksTheShell) {
  dialogs->answer = std::vector<std::string>{put("a.txt", "bir metin"), put("b.csv", "x")};
  // An empty list opens the dialog just like a missing argument, which the later calls use.
  auto r = call("docs:add", {json::array()});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(dialogs->calls, 1);
  EXPECT_TRUE(dialogs->multiple);
  ASSERT_EQ(dialogs->seen.size(), 1u);
  EXPECT_EQ(dialogs->seen[0].Name, "Belgeler");
  EXPECT_EQ(dialogs->seen[0].Extensions,
            (std::vector<std::string>{"pdf", "docx", "xlsx", "pptx", "txt", "md", "csv", "html", "htm"}));
  EXPECT_EQ(r.value["added"].size(), 1u);
  // The extension is accepted, but a single character is too little text; the other chosen file is
  // still added.
  EXPECT_EQ(r.value["failed"], (json::array({{{"name", "b.csv"}, {"error", "belgede okunabilir metin bulunamadı"}}})));

  dialogs->answer = std::vector<std::string>{};
  // Closing the dialog without a choice is no error and gives two empty lists, while an error from
  // the dialog itself is passed on.
  EXPECT_EQ(call("docs:add").value, (json{{"added", json::array()}, {"failed", json::array()}}));
  dialogs->answer = Error("pencere açılamadı");
  EXPECT_EQ(call("docs:add").err.message(), "pencere açılamadı");

  // Too large a file is refused before anything is read.
  auto big = dir.path / "buyuk.txt";
  { std::ofstream f(big); }
  // Growing the empty file sets its size to one byte over the limit without writing its content.
  std::filesystem::resize_file(big, kMaxDocFileBytes + 1);
  auto r2 = call("docs:add", {json::array({big.string(), (dir.path / "yok.txt").string()})});
  // Both files fail, each with an entry of its own, and the call itself still returns a result.
  // The name given is only the last part of the path.
  ASSERT_EQ(r2.value["failed"].size(), 2u);
  EXPECT_EQ(r2.value["failed"][0]["error"], "dosya 50 MB'tan büyük");
  EXPECT_EQ(r2.value["failed"][1]["name"], "yok.txt");
}

}  // namespace
}  // namespace kvt
