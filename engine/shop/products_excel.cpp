/*
 * Writes the product table as a styled workbook and reads such a workbook, or a CSV file, back
 * into products. kColumns ties the two directions together: the export writes its titles as the
 * header row, and the import looks the header texts up among the same titles, so a sheet may have
 * its columns in another order. readSheetRows reduces both file formats to rows of cell texts,
 * header first. importProducts then saves the rows through saveProduct inside one transaction and
 * hands picture files to the caller's callback, noting row problems as messages while the other
 * rows go on.
 */
#include "shop/products_excel.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/db.h"
#include "base/text.h"
#include "shop/catalog.h"
#include "shop/excel.h"
#include "shop/excel_export.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

// The title is both the header text written and the text matched on import; the key is the name
// under which the import asks for the cell.
struct Column {
  const char* title;
  const char* key;
  double width;
};
// The export writes cells by position, so this order must agree with the keys array and the fixed
// columns 0, 7 and 8 in exportProductTemplate.
constexpr Column kColumns[] = {
    {"No", "id", 7},
    {"Kategori", "category", 20},
    {"Ürün adı", "name", 32},
    {"Fiyat", "price", 14},
    {"Seçenekler ve fiyatları", "sizes", 36},
    {"Açıklama", "description", 48},
    {"Görsel tarifi", "visual_notes", 36},
    {"Stok", "stock", 10},
    {"Görsel dosyaları", "images", 36},
};

// The first row is the heading. A null cell is written as a formatted blank, which makes the
// all-null row a spacer. The row count is repeated in the loop that writes the help sheet.
const char* kHelp[12][3] = {
    {"Sütun", "Açıklama", "Örnek"},
    {"No", "Boş bırakın: yeni ürün eklenir. Dolu satır (uygulamadan gelen) o ürünü günceller. Değiştirmeyin.", ""},
    {"Kategori", "Ürün grubu. Temsilci müşteriye bu gruplarla anlatır.", "Spor Ayakkabı"},
    {"Ürün adı", "Zorunlu. Model, ürün veya hizmet adı.", "Beyaz Deri Sneaker"},
    {"Fiyat", "Tek fiyat varsa.", "1.250 TL"},
    {"Seçenekler ve fiyatları", "Ölçü, beden, renk, kapasite ve farklı fiyatlar.", "38–44 numara 1.450 TL"},
    {"Açıklama", "Malzeme, içerik, garanti, kullanım.", "Hakiki deri, 2 yıl garanti"},
    {"Görsel tarifi", "Müşteri fotoğraf atınca doğru ürünü bulmaya yardım eder.", "beyaz, bağcıklı, kalın taban"},
    {"Stok", "Var veya Tükendi. Boşsa Var sayılır.", "Var"},
    {"Görsel dosyaları",
     "İsteğe bağlı. Görselin tam yolu ya da bu Excel dosyasıyla aynı klasördeki dosya adı. Birden çoksa ; ile ayırın. "
     "Yalnız görseli olmayan ürünlere eklenir.",
     "sneaker-beyaz.jpg; sneaker-yan.jpg"},
    {nullptr, nullptr, nullptr},
    {"Not", "Satır silmek ürünü silmez; silmek için uygulamadaki Düzenle → Sil'i kullanın.", ""},
};

// Returns the extension with its dot. The cast to unsigned char is needed because tolower is
// undefined for negative values, which bytes of UTF-8 names can be.
std::string lowerExt(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

void to_json(json& j, const ProductImportResult& r) {
  j = json{{"added", r.added}, {"updated", r.updated}, {"skipped", r.skipped}, {"images", r.images},
           {"errors", r.errors}};
}

// Builds the workbook at the temporary path handed in by writeViaTemp and reports failure through
// the returned Error. With no products the result is a header and prepared blank rows, which
// serves as the empty template.
Error exportProductTemplate(const fs::path& path) {
  return writeViaTemp(path, [](const fs::path& tmp) -> Error {
    lxw_workbook* wb = workbook_new(tmp.c_str());
    if (!wb) return Error("Excel dosyası oluşturulamadı");
    lxw_format* head = workbook_add_format(wb);
    format_set_bold(head);
    format_set_font_color(head, 0xFFFFFF);
    format_set_pattern(head, LXW_PATTERN_SOLID);
    format_set_bg_color(head, 0x1F7A5C);
    lxw_format* body = workbook_add_format(wb);
    format_set_text_wrap(body);
    format_set_align(body, LXW_ALIGN_VERTICAL_TOP);

    lxw_worksheet* ws = workbook_add_worksheet(wb, "Ürünler");
    for (lxw_col_t c = 0; c < 9; ++c) {
      worksheet_set_column(ws, c, c, kColumns[c].width, nullptr);
      worksheet_write_string(ws, 0, c, kColumns[c].title, head);
    }
    worksheet_freeze_panes(ws, 1, 0);
    auto rows = qAll("SELECT * FROM products ORDER BY category, sort, id");
    lxw_row_t last = static_cast<lxw_row_t>(rows.size() + 500);  // 1-based row n+500 is index n+499
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row& r = rows[k];
      lxw_row_t y = static_cast<lxw_row_t>(k + 1);
      worksheet_write_number(ws, y, 0, static_cast<double>(r.Int("id")), body);
      const char* keys[] = {"category", "name", "price", "sizes", "description", "visual_notes"};
      for (lxw_col_t c = 1; c <= 6; ++c) worksheet_write_string(ws, y, c, r.Str(keys[c - 1]).c_str(), body);
      worksheet_write_string(ws, y, 7, r.Int("out_of_stock") != 0 ? "Tükendi" : "Var", body);
      // The picture column is exported empty, and the import leaves pictures alone when the cell
      // is empty, so an export read back adds none.
      worksheet_write_string(ws, y, 8, "", body);
    }
    // Blank cells carry the wrapping format into the rows to be filled in. With 3 products last is
    // 503: products take indexes 1 to 3, blanks 4 to 502, and the stock list below covers 1 to
    // 502.
    for (lxw_row_t y = static_cast<lxw_row_t>(rows.size() + 1); y < last; ++y)
      for (lxw_col_t c = 0; c < 9; ++c) worksheet_write_blank(ws, y, c, body);
    lxw_data_validation dv{};
    dv.validate = LXW_VALIDATION_TYPE_LIST;
    // The library finds the end of the list by the null entry.
    const char* values[] = {"Var", "Tükendi", nullptr};
    dv.value_list = const_cast<char**>(values);
    dv.ignore_blank = LXW_VALIDATION_ON;
    // The list is only an offer: with the error box off, Excel accepts other words too, and the
    // import interprets them.
    dv.show_error = LXW_VALIDATION_OFF;
    worksheet_data_validation_range(ws, 1, 7, last - 1, 7, &dv);

    lxw_worksheet* help = workbook_add_worksheet(wb, "Nasıl doldurulur");
    worksheet_set_column(help, 0, 0, 24, nullptr);
    worksheet_set_column(help, 1, 1, 80, nullptr);
    worksheet_set_column(help, 2, 2, 34, nullptr);
    for (lxw_row_t y = 0; y < 12; ++y) {
      lxw_format* f = y == 0 ? head : body;
      for (lxw_col_t c = 0; c < 3; ++c) {
        if (kHelp[y][c]) worksheet_write_string(help, y, c, kHelp[y][c], f);
        else worksheet_write_blank(help, y, c, f);
      }
    }
    // The file is written only here, so disk errors show up in this result. The call also frees
    // the workbook with its sheets and formats, so none of them may be used afterwards.
    lxw_error rc = workbook_close(wb);
    if (rc != LXW_NO_ERROR) return Error(std::string("Excel dosyası yazılamadı: ") + lxw_strerror(rc));
    return {};
  });
}

// Walks the text once with two flags: quoted is set between quotes, where separators and line
// breaks are plain content, and any records that the row had a quote or a separator. With ';' the
// line a;"b ""x""" gives the cells a and b "x". A quote that is never closed takes the rest of the
// text into its cell.
std::vector<std::vector<std::string>> parseCSV(std::string_view t, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  size_t i = 0;
  auto endRow = [&] {
    row.push_back(std::move(cell));
    cell.clear();
    // Only a line with nothing on it is dropped. A line holding just a separator gives two empty
    // cells and is kept, as is one holding just a pair of quotes.
    bool blank = row.size() == 1 && row[0].empty() && !any;
    if (!blank) rows.push_back(std::move(row));
    row.clear();
    any = false;
  };
  while (i < t.size()) {
    char c = t[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < t.size() && t[i + 1] == '"') {
          cell += '"';
          i += 2;
          continue;
        }
        quoted = false;
        ++i;
        continue;
      }
      cell += c;
      ++i;
      continue;
    }
    // A quote opens a quoted field only while the cell is still empty.
    if (c == '"' && cell.empty()) {
      quoted = true;
      any = true;
      ++i;
    } else if (c == sep) {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
      ++i;
    } else if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      // The carriage return of a CRLF pair is passed over so that the pair ends the row once; a
      // lone one ends the row itself.
      ++i;
    } else if (c == '\n' || c == '\r') {
      endRow();
      ++i;
    } else {
      cell += c;  // a stray quote inside a field is kept as it is
      ++i;
    }
  }
  // The last row may lack a line break; any covers a final cell that is a bare pair of quotes.
  if (!cell.empty() || !row.empty() || any) endRow();
  return rows;
}

// Chooses the reader by extension: .csv is parsed here, .xls is refused with advice to convert it,
// and every other name is tried as an XLSX workbook.
Result<std::vector<std::vector<std::string>>> readSheetRows(const fs::path& path) {
  std::string ext = lowerExt(path);
  if (ext == ".csv") {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path.string() + ": dosya okunamadı");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A byte order mark left in place would stick to the first header title and keep that column
    // from being recognised.
    if (startsWith(text, "\xEF\xBB\xBF")) text.erase(0, 3);
    std::string_view first(text);
    first = first.substr(0, first.find('\n'));
    // The first line decides the separator: "No;Kategori;Fiyat" has two semicolons and no comma,
    // so ';' is used. A tie goes to the comma.
    char sep = std::count(first.begin(), first.end(), ';') > std::count(first.begin(), first.end(), ',') ? ';' : ',';
    return parseCSV(text, sep);
  }
  if (ext == ".xls")
    return Error("eski .xls biçimi okunamıyor; dosyayı Excel'de \"Farklı kaydet → Excel Çalışma Kitabı (.xlsx)\" ile "
                 "kaydedip tekrar seçin");
  auto wb = Workbook::open(path);
  if (!wb.ok()) return errorf("Excel dosyası açılamadı: %w", wb.err);
  int sheet = wb.value->findSheet("Ürünler");
  // Without a sheet of the exported name the first one is read. A workbook with no sheets must be
  // caught before rows are asked for, and gives an empty result.
  if (sheet < 0) sheet = 0;
  if (wb.value->sheetNames().empty()) return std::vector<std::vector<std::string>>{};
  auto rows = wb.value->rows(static_cast<size_t>(sheet));
  if (!rows.ok()) return rows.err;
  return std::move(rows.value);
}

// Returns the counts and row messages, or an Error when the file cannot be read, has no rows or no
// name column, or when the database is closed or the transaction fails. An empty attach is
// allowed: products are still saved, and each picture found gets a message.
Result<ProductImportResult> importProducts(const fs::path& path, const AttachImage& attach) {
  auto read = readSheetRows(path);
  if (!read.ok()) return read.err;
  const auto& rows = read.value;
  if (rows.empty()) return Error("dosya boş");
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < rows[0].size(); ++i) {
    // Folding both sides lets headers match despite differences in case and Turkish letters; the
    // prefixes below are written in folded form. When two columns match the same key, the later
    // one wins.
    std::string h = trFold(trimSpace(rows[0][i]));
    for (const auto& c : kColumns)
      if (trFold(c.title) == h) col[c.key] = i;
    if (startsWith(h, "secenek")) col["sizes"] = i;
    if (startsWith(h, "gorsel dosya")) col["images"] = i;
  }
  if (!col.count("name"))
    return Error("\"Ürün adı\" sütunu bulunamadı; uygulamadan indirdiğiniz şablonu kullanın");
  ProductImportResult res;
  fs::path folder = path.parent_path();
  auto db = engineDb();
  if (!db) return Error("veritabanı açık değil");
  // One transaction: an import is kept whole or not at all, and is far faster than a commit per row.
  Error txErr = db->tx([&]() -> Error {
    for (size_t ri = 1; ri < rows.size(); ++ri) {
      const auto& row = rows[ri];
      // Counts the header as row 1, so the first product row is reported as 2.
      int64_t r = static_cast<int64_t>(ri + 1);
      auto cell = [&](const char* key) -> std::string {
        auto it = col.find(key);
        // A missing column and a row shorter than the header both read as empty text.
        if (it == col.end() || it->second >= row.size()) return "";
        return trimSpace(row[it->second]);
      };
      std::string name = cell("name");
      // A row without a name is counted and reported only if some cell holds text; wholly empty
      // rows, like the template's prepared ones, pass silently.
      if (name.empty()) {
        std::string joined;
        for (const auto& c : row) joined += c;
        if (!joined.empty()) {
          ++res.skipped;
          res.errors.push_back(format("%d. satır: ürün adı boş, atlandı", r));
        }
        continue;
      }
      json rec = {{"category", cell("category")}, {"name", name},          {"price", cell("price")},
                  {"sizes", cell("sizes")},       {"description", cell("description")},
                  {"visual_notes", cell("visual_notes")}};
      std::string stock = trFold(cell("stock"));
      // "Tükendi" folds to a text starting with "tuk". An empty cell or any unlisted word means in
      // stock.
      rec["out_of_stock"] = startsWith(stock, "tuk") || stock == "yok" || stock == "0" || stock == "hayir";
      std::string idText = cell("id");
      // A number cell may arrive as "12.0"; cutting the ending leaves "12" for the integer parse.
      if (idText.size() >= 2 && idText.compare(idText.size() - 2, 2, ".0") == 0) idText.resize(idText.size() - 2);
      int64_t id = 0;
      auto conv = std::from_chars(idText.data(), idText.data() + idText.size(), id);
      // The whole text must be a number of at least 1: "12a" stops the parse early, "-5" is too
      // small and an overflow sets ec. Such a row is treated as having no number and is saved as a
      // new product.
      bool numbered = conv.ec == std::errc() && conv.ptr == idText.data() + idText.size() && !idText.empty() && id >= 1;
      bool existing = false;
      if (numbered) {
        auto found = qAll("SELECT sort FROM products WHERE id=?", {id});
        if (!found.empty()) {
          existing = true;
          rec["id"] = id;
          // The sheet has no sort column, so the stored value is carried into the record. A number
          // with no product behind it stays out of the record, and the row is added as new.
          rec["sort"] = found[0].Int("sort");
        } else {
          res.errors.push_back(format("%d. satır: #%d numaralı ürün bulunamadı, yeni ürün olarak eklendi", r, id));
        }
      }
      auto saved = saveProduct(rec);
      if (!saved.ok()) {
        res.errors.push_back(format("%d. satır: %v", r, saved.err));
        // The failed row is noted and the loop goes on, so it does not undo the rows before it.
        continue;
      }
      existing ? ++res.updated : ++res.added;
      std::string images = cell("images");
      if (images.empty()) continue;
      // Pictures go only to a product that has none, so importing the same sheet again does not
      // double them.
      if (!qAll("SELECT 1 FROM product_images WHERE product_id=? LIMIT 1", {saved.value}).empty()) continue;
      std::string part;
      std::vector<std::string> parts;
      // Names are separated by ';' or by a line break inside the cell.
      for (char c : images) {
        if (c == ';' || c == '\n') {
          parts.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      }
      // The last name has no separator after it; if it is empty, the loop below drops it.
      parts.push_back(part);
      for (auto p : parts) {
        // Quotes around a copied path are removed after trimming.
        p = trimSpace(p);
        while (!p.empty() && p.front() == '"') p.erase(0, 1);
        while (!p.empty() && p.back() == '"') p.pop_back();
        if (p.empty()) continue;
        fs::path file(p);
        // A picture is named by an absolute path or inside the spreadsheet's own folder.
        bool outside = false;
        // Whole path components are compared, so "a..b.jpg" passes while "../b.jpg" is marked, as
        // is an absolute path with ".." in it.
        for (const auto& el : file)
          if (el == "..") outside = true;
        if (file.is_relative()) file = folder / file;
        std::error_code ec;
        if (outside) {
          res.errors.push_back(format("%d. satır: görsel eklenemedi: %v", r, Error("klasör dışına çıkan yol kabul edilmez")));
          continue;
        }
        // With the error code passed in, a failed lookup counts as not found instead of throwing
        // out of the transaction.
        if (!fs::is_regular_file(file, ec)) {
          res.errors.push_back(format("%d. satır: görsel bulunamadı: %s", r, file.filename().string()));
          continue;
        }
        if (!attach) {
          res.errors.push_back(format("%d. satır: görsel eklenemedi: %v", r, Error("görsel ekleme hazır değil")));
          continue;
        }
        if (auto err = attach(saved.value, file)) {
          res.errors.push_back(format("%d. satır: görsel eklenemedi: %v", r, err));
          continue;
        }
        ++res.images;
      }
    }
    return {};
  });
  if (txErr) return errorf("ürünler kaydedilemedi: %w", txErr);
  return res;
}

}  // namespace kvt
