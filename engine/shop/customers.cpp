/*
 * Builds the customer list with one SQL statement and hands it out as rows, as JSON text for the
 * list channel and as an xlsx workbook for the export channel. The export goes from the save
 * dialog through exportCustomers and writeViaTemp to writeCustomers, which reads the list afresh,
 * so the sheet keeps the order of the query. Apart from that, knownCustomerName picks a name for a
 * single chat and passes each candidate through cleanPersonName before accepting it.
 */
#include "shop/customers.h"

#include <xlsxwriter.h>

#include <clocale>
#include <cwctype>

#include "base/channels.h"
#include "base/i18n.h"
#include "base/text.h"
#include "shop/excel_export.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

// A chat without messages shows its creation time as first and last message; the order is by
// the newest message, chats without one last.
constexpr const char* kCustomersSql = R"SQL(
SELECT jid, phone, is_saved_contact, status, created_at, name, msg_count,
  CASE WHEN msg_first > 0 THEN msg_first ELSE created_at END AS first_ts,
  CASE WHEN msg_last > 0 THEN msg_last WHEN msg_first > 0 THEN msg_first ELSE created_at END AS last_ts,
  order_count, appt_count, address
FROM (SELECT c.jid, c.phone, c.is_saved_contact, c.status, c.created_at,
  COALESCE(NULLIF(c.name, ''),
    (SELECT o.customer_name FROM orders o WHERE o.jid = c.jid AND COALESCE(o.customer_name, '') <> ''
      ORDER BY o.id DESC LIMIT 1),
    (SELECT a.customer_name FROM appointments a WHERE a.jid = c.jid AND COALESCE(a.customer_name, '') <> ''
      ORDER BY a.id DESC LIMIT 1),
    '') AS name,
  c.msg_count, c.first_ts AS msg_first, c.last_ts AS msg_last,
  (SELECT COUNT(*) FROM orders o WHERE o.jid = c.jid AND o.status IS NOT 'iptal') AS order_count,
  (SELECT COUNT(*) FROM appointments a WHERE a.jid = c.jid AND a.status IS NOT 'iptal') AS appt_count,
  COALESCE((SELECT o.address FROM orders o WHERE o.jid = c.jid AND COALESCE(o.address, '') <> ''
    ORDER BY o.id DESC LIMIT 1), '') AS address
FROM conversations c)
ORDER BY msg_last IS NULL, msg_last DESC
)SQL";

struct CustomerColumn {
  const char* header;
  double width;
};
// The order is tied to the cell indexes in writeCustomers: 0 to 4 are texts, 5 to 7 numbers, 8 the
// address. Moving a column here without moving its cell puts values under the wrong heading.
// Headers are translated at export time.
constexpr CustomerColumn kCustomerColumns[] = {
    {"Ad Soyad", 24}, {"Telefon", 16}, {"Rehberde", 10}, {"İlk mesaj", 18}, {"Son mesaj", 18},
    {"Mesaj", 8},     {"Sipariş", 8},  {"Randevu", 8},   {"Son adres", 50},
};

// Row 0 holds the headings and customers start at row 1. Once the workbook exists, every path has
// to reach workbook_close, since that call also releases it.
Error writeCustomers(const fs::path& file) {
  lxw_workbook* wb = workbook_new(file.c_str());
  if (!wb) return Error("çalışma kitabı oluşturulamadı");
  std::string sheet = L("Müşteriler");
  lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.c_str());
  if (!ws) ws = workbook_add_worksheet(wb, nullptr);  // a translation the writer refuses as a name
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_col_t c = 0;
  for (const auto& col : kCustomerColumns) {
    worksheet_write_string(ws, 0, c, L(col.header).c_str(), bold);
    worksheet_set_column(ws, c, c, col.width, nullptr);
    ++c;
  }
  worksheet_set_row(ws, 0, LXW_DEF_ROW_HEIGHT, bold);
  const std::string yes = L("Evet"), no = L("Hayır");
  lxw_row_t row = 1;
  for (const auto& r : listCustomers()) {
    std::string phone = r.Str("phone");
    // A chat without a phone number gets an empty cell instead of a lone plus sign.
    if (!phone.empty()) phone = "+" + phone;
    const std::string texts[] = {r.Str("name"), phone, r.Int("is_saved_contact") == 1 ? yes : no,
                                 fmtDate(r.Int("first_ts")), fmtDate(r.Int("last_ts"))};
    for (lxw_col_t i = 0; i < 5; ++i) worksheet_write_string(ws, row, i, texts[i].c_str(), nullptr);
    worksheet_write_number(ws, row, 5, static_cast<double>(r.Int("msg_count")), nullptr);
    worksheet_write_number(ws, row, 6, static_cast<double>(r.Int("order_count")), nullptr);
    worksheet_write_number(ws, row, 7, static_cast<double>(r.Int("appt_count")), nullptr);
    worksheet_write_string(ws, row, 8, r.Str("address").c_str(), nullptr);
    ++row;
  }
  // The file is assembled and written here, so a full disk or an unwritable path shows up in this
  // result. The call also frees wb with its sheets and formats, which must not be used afterwards.
  lxw_error err = workbook_close(wb);
  if (err != LXW_NO_ERROR) return Error(lxw_strerror(err));
  return {};
}

bool keptMark(uint32_t c) { return c == '\'' || c == '-' || c == '.'; }

// Unicode classes come from the C.UTF-8 locale; the process locale stays "C".
locale_t utf8Locale() {
  // Created once and kept for the life of the process. It is null where the system lacks this
  // locale, and the two tests below then recognise ASCII characters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
bool isLocaleLetter(uint32_t c) {
  locale_t l = utf8Locale();
  return l ? iswalpha_l(static_cast<wint_t>(c), l) != 0 : (c < 0x80 && std::iswalpha(static_cast<wint_t>(c)));
}
bool isLocaleSpace(uint32_t c) {
  locale_t l = utf8Locale();
  // U+0085 and the no-break space U+00A0 are added by hand. If the latter did not count as a
  // space, cleanPersonName would drop it and join two names into one word.
  return l ? iswspace_l(static_cast<wint_t>(c), l) != 0 || c == 0x85 || c == 0xA0
           : (c < 0x80 && std::iswspace(static_cast<wint_t>(c)));
}

}  // namespace

std::vector<Row> listCustomers() { return qAll(kCustomersSql); }

std::string fmtDate(int64_t ms) { return ms <= 0 ? std::string() : fmtLocalDateTime(ms); }

Error exportCustomers(const fs::path& path) { return writeViaTemp(path, writeCustomers); }

// Splits at spaces, drops foreign characters inside a word and trims marks from its ends. "O'Neil.
// (42)" gives "O'Neil": the full stop is trimmed, and the second word vanishes because nothing of
// it is left.
std::string cleanPersonName(const std::string& text) {
  std::vector<std::string> words;
  std::vector<uint32_t> cur;
  auto flush = [&] {
    size_t b = 0, e = cur.size();
    while (b < e && keptMark(cur[b])) ++b;
    while (e > b && keptMark(cur[e - 1])) --e;
    if (e > b) {
      std::string w;
      for (size_t i = b; i < e; ++i) appendUtf8(w, cur[i]);
      words.push_back(std::move(w));
    }
    cur.clear();
  };
  for (uint32_t c : runes(text)) {
    if (isLocaleSpace(c)) {
      flush();
      continue;
    }
    // Other characters are skipped without ending the word, so "Al7i" becomes "Ali".
    if (isLocaleLetter(c) || keptMark(c)) cur.push_back(c);
  }
  // The last word has no space after it and would be lost without this call.
  flush();
  // Five or more words reject the whole text; it is not cut down to four.
  if (words.empty() || words.size() > 4) return "";
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Candidates are ranked: the saved contact's name, then the newest named order, then the newest
// named appointment. The first one that survives cleaning wins, so a contact saved as digits only
// falls through to the order.
std::string knownCustomerName(const std::string& jid) {
  if (jid.empty()) return "";
  std::vector<std::string> candidates;
  for (const auto& r : qAll("SELECT name FROM conversations WHERE jid = ? AND is_saved_contact = 1", {jid}))
    candidates.push_back(r.Str("name"));
  for (const char* sql :
       {"SELECT customer_name FROM orders WHERE jid = ? AND COALESCE(customer_name, '') <> '' ORDER BY id DESC LIMIT 1",
        "SELECT customer_name FROM appointments WHERE jid = ? AND COALESCE(customer_name, '') <> '' "
        "ORDER BY id DESC LIMIT 1"})
    for (const auto& r : qAll(sql, {jid})) candidates.push_back(r.Str("customer_name"));
  for (const auto& c : candidates)
    if (auto n = cleanPersonName(c); !n.empty()) return n;
  return "";
}

void registerCustomers(ChannelTable& app) {
  app.on("customers:list", [](const std::vector<json>&) -> Result<json> { return qJsonText(kCustomersSql); });
  // The handler holds app by reference, so the table must outlive it.
  app.on("customers:export", [&app](const std::vector<json>&) -> Result<json> {
    auto chosen = app.dialogs->Save(L("Müşteriler") + "-" + localDateYMD() + ".xlsx", {FileFilter{"Excel", {"xlsx"}}});
    if (!chosen.ok()) return chosen.err;
    // An empty path without an error means that no file was chosen; the answer is then null and
    // nothing is written.
    if (chosen.value.empty()) return json(nullptr);
    if (auto err = exportCustomers(chosen.value)) return err;
    return json(chosen.value);
  });
}

}  // namespace kvt
