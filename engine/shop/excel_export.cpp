/*
 * Writes the orders table to an xlsx workbook and offers that as the orders:export channel. The
 * channel handler asks for a target path and passes it to exportOrders, which hands writeOrders to
 * writeViaTemp so that the workbook goes through that helper. writeOrders walks kOrderColumns
 * twice, for the header and for each order, so titles and cells stay in the same column order. The
 * date helpers are shared with other exports.
 */
#include "shop/excel_export.h"

#include <xlsxwriter.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "base/args.h"
#include "base/channels.h"
#include "base/db.h"
#include "base/sysinfo.h"
#include "util/format.h"

namespace kvt {

namespace fs = std::filesystem;

std::string fmtLocalDateTime(int64_t ms) {
  std::tm tm = localTm(ms);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

std::string localDateYMD() {
  std::tm tm = localTm(nowMs());
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

namespace {

// All orders, newest first, items decoded (anything but a list gives an empty list).
std::vector<std::pair<Row, json>> ordersNewestFirst() {
  std::vector<std::pair<Row, json>> out;
  for (auto& r : qAll("SELECT * FROM orders ORDER BY id DESC")) {
    auto items = decodeJson(r.Str("items"));
    // A damaged or non-list items field still leaves the order in the export, only with an empty
    // items cell.
    json list = items.ok() && items.value.is_array() ? items.value : json::array();
    out.emplace_back(std::move(r), std::move(list));
  }
  return out;
}

// Joins the order lines into one cell: a product "Kazak" of size "M" with quantity 2, then "Atkı"
// with neither, gives "Kazak (M) x2; Atkı x1". Entries that are not objects are skipped.
std::string itemsText(const json& items) {
  std::string out;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    std::string size = argStr(it, "size");
    std::string qty = argStr(it, "quantity");
    if (qty.empty() || qty == "0") qty = "1";
    std::string piece = format("%s%s x%s", argStr(it, "product"), size.empty() ? "" : " (" + size + ")", qty);
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

// One column of the sheet. The field is a row column name, except "date" and "items", which
// writeOrders computes.
struct OrderColumn {
  const char* title;
  const char* field;
  double width;
};
constexpr OrderColumn kOrderColumns[] = {
    {"No", "id", 6},           {"Tarih", "date", 18},   {"Durum", "status", 12},  {"Ad Soyad", "customer_name", 22},
    {"Telefon", "phone", 16},  {"Ürünler", "items", 50}, {"Adres", "address", 50}, {"Ödeme", "payment", 16},
    {"Toplam", "total", 12},   {"Not", "note", 30},
};

// Row 0 holds the titles and orders start at row 1.
Error writeOrders(const fs::path& file) {
  lxw_workbook* wb = workbook_new(file.c_str());
  if (!wb) return Error("çalışma kitabı oluşturulamadı");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Siparişler");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_col_t c = 0;
  for (const auto& col : kOrderColumns) {
    worksheet_write_string(ws, 0, c, col.title, bold);
    worksheet_set_column(ws, c, c, col.width, nullptr);
    ++c;
  }
  worksheet_set_row(ws, 0, LXW_DEF_ROW_HEIGHT, bold);
  lxw_row_t row = 1;
  for (const auto& [r, items] : ordersNewestFirst()) {
    c = 0;
    for (const auto& col : kOrderColumns) {
      std::string f = col.field;
      if (f == "id") {
        worksheet_write_number(ws, row, c, static_cast<double>(r.Int("id")), nullptr);
      } else {
        // The date cell is built from created_at and written as text, as are the totals, so only
        // the id is a numeric cell.
        std::string v = f == "date" ? fmtLocalDateTime(r.Int("created_at")) : f == "items" ? itemsText(items) : r.Str(f);
        worksheet_write_string(ws, row, c, v.c_str(), nullptr);
      }
      ++c;
    }
    ++row;
  }
  // The file is produced here, and the call also frees the workbook with its sheets and formats,
  // so none of them may be used afterwards.
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) return Error(lxw_strerror(err));
  return {};
}

}  // namespace

Error exportOrders(const fs::path& path) { return writeViaTemp(path, writeOrders); }

void registerOrderExport(ChannelTable& app) {
  // The handler keeps a reference to app, so the table must outlive it.
  app.on("orders:export", [&app](const std::vector<json>&) -> Result<json> {
    auto chosen = app.dialogs->Save("siparisler-" + localDateYMD() + ".xlsx", {FileFilter{"Excel", {"xlsx"}}});
    if (!chosen.ok()) return chosen.err;
    // An empty path is answered with null and nothing is written.
    if (chosen.value.empty()) return json(nullptr);
    if (auto err = exportOrders(chosen.value)) return err;
    return json(chosen.value);
  });
}

}  // namespace kvt
