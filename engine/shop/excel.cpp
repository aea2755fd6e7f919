/*
 * Turns an XLSX workbook into rows of display text, the way a spreadsheet would show each cell.
 * Workbook::open goes through ZipArchive for the package parts, follows the relationship files
 * from the root to the workbook part, then loads the sheet list, shared strings and number
 * formats. Only after that can Workbook::rows parse a sheet, because cellText looks up string and
 * style indexes in those tables. XML goes through parseXml, which hands local element names to
 * callbacks that build up state in captured variables. Numbers end in serialToText for dates and
 * times, or in formatNumberCode, which splits, tokenises and applies a format code. Failures come
 * back as Result or Error values, and the archive counts inflated bytes over its whole life.
 */
#include "shop/excel.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "base/text.h"
#include "util/format.h"

namespace kvt {

// ---- ZIP ----

namespace {

std::string zipErrorText(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The message belongs to the zip_error_t, so it is copied into a string before zip_error_fini
  // releases it.
  std::string s = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return s;
}

}  // namespace

ZipArchive::~ZipArchive() {
  // zip_discard closes the archive without writing anything back. The null check covers an object
  // whose handle was never set.
  if (za_) zip_discard(za_);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const std::filesystem::path& path, ZipLimits limits) {
  int code = 0;
  ::zip* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) return Error(zipErrorText(code));
  // The handle goes into its owner right after opening, so later exits release it through the
  // destructor.
  std::unique_ptr<ZipArchive> a(new ZipArchive());
  a->za_ = za;
  a->limits_ = limits;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    // An entry whose name cannot be had still gets an empty string, so positions in names_ match
    // the entry indexes of the archive.
    a->names_.emplace_back(name ? name : "");
  }
  return a;
}

bool ZipArchive::has(const std::string& name) const { return zip_name_locate(za_, name.c_str(), 0) >= 0; }

// Inflates one entry into memory under two limits: one for the single entry and one for all reads
// of this archive together. On an error the partly filled buffer is dropped and just the error
// returns.
Result<std::string> ZipArchive::read(const std::string& name) {
  zip_int64_t idx = zip_name_locate(za_, name.c_str(), 0);
  if (idx < 0) return Error(format("arşivde %s yok", name));
  zip_stat_t st;
  zip_stat_init(&st);
  // Cheap early refusal by the declared size, before anything is inflated. A missing size is no
  // error here, since the loop below counts for itself.
  if (zip_stat_index(za_, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > limits_.entry)
    return Error::withSentinel(format("arşiv girdisi çok büyük: %s", name), ErrZipLimit);
  zip_file_t* zf = zip_fopen_index(za_, static_cast<zip_uint64_t>(idx), 0);
  if (!zf) return Error(format("%s açılamadı: %s", name, zip_strerror(za_)));
  std::string out;
  char buf[64 * 1024];
  Error err;
  for (;;) {
    zip_int64_t got = zip_fread(zf, buf, sizeof buf);
    if (got < 0) {
      err = Error(format("%s okunamadı: %s", name, zip_file_strerror(zf)));
      break;
    }
    if (got == 0) break;
    // The declared size may lie: count what actually inflates.
    if (out.size() + static_cast<uint64_t>(got) > limits_.entry) {
      err = Error::withSentinel(format("arşiv girdisi çok büyük: %s", name), ErrZipLimit);
      break;
    }
    // The total covers earlier reads too and never goes down, so reading the same part twice uses
    // the budget twice. Both checks come before the append, and a size exactly at a limit still
    // passes.
    if (readSoFar_ + static_cast<uint64_t>(got) > limits_.total) {
      err = Error::withSentinel("arşivin açılmış boyutu sınırı aşıyor", ErrZipLimit);
      break;
    }
    readSoFar_ += static_cast<uint64_t>(got);
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(zf);
  if (err) return err;
  return out;
}

// ---- XML ----

namespace {

// Drops the namespace prefix, so "x:row" and "row" both arrive as "row" whichever prefix the
// producing program chose.
std::string_view localName(const char* n) {
  std::string_view s(n);
  auto p = s.rfind(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The user data of the expat callbacks. It lives on the stack of parseXml, and fault holds the
// reason when our side, not expat, ended the parse.
struct ParseState {
  XML_Parser p;
  const XmlEvents* ev;
  std::string fault;
};

void stopWith(ParseState* st, std::string why) {
  // The first reason wins: expat may still deliver some callbacks after a stop, and a later fault
  // must not replace the real cause. XML_FALSE makes the stop final, not resumable.
  if (st->fault.empty()) st->fault = std::move(why);
  XML_StopParser(st->p, XML_FALSE);
}

// Runs a handler body and turns an exception into a stopped parse. The callers are C code in
// expat, and an exception must not unwind through its frames.
template <class F>
void guarded(void* ud, F&& f) {
  auto* st = static_cast<ParseState*>(ud);
  try {
    f(st);
  } catch (const std::exception& e) {
    stopWith(st, e.what());
  } catch (...) {
    stopWith(st, "bilinmeyen hata");
  }
}

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  guarded(ud, [&](ParseState* st) {
    if (st->ev->start) st->ev->start(localName(name), XmlAttrs(attrs));
  });
}
void XMLCALL onEnd(void* ud, const XML_Char* name) {
  guarded(ud, [&](ParseState* st) {
    if (st->ev->end) st->ev->end(localName(name));
  });
}
// Expat may deliver one run of text in several calls, split at line ends, entities or buffer
// edges. Receivers therefore have to append and not assign.
void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  guarded(ud, [&](ParseState* st) {
    if (st->ev->text) st->ev->text(std::string_view(s, static_cast<size_t>(len)));
  });
}
// A document type declaration ends the parse at once. Entities are declared inside one, so entity
// expansion never gets started; the entity handler below is a second stop.
void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stopWith(static_cast<ParseState*>(ud), "XML belge türü bildirimi kabul edilmiyor");
}
void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  stopWith(static_cast<ParseState*>(ud), "XML varlık bildirimi kabul edilmiyor");
}

}  // namespace

// Expat passes names and values alternating in one null-terminated array, hence the step of two.
// The result points into expat's memory and holds only during the callback, so callers copy what
// they keep. A missing attribute and an empty one look the same here; has() tells them apart.
std::string_view XmlAttrs::get(std::string_view name) const {
  for (const char** a = raw_; a && a[0]; a += 2)
    if (localName(a[0]) == name) return a[1];
  return {};
}

bool XmlAttrs::has(std::string_view name) const {
  for (const char** a = raw_; a && a[0]; a += 2)
    if (localName(a[0]) == name) return true;
  return false;
}

// Parses a complete document held in memory and calls the handlers synchronously, so whatever they
// capture needs to live only until the return. Handlers that ran before an error have already
// changed their state, so on failure the caller must drop what it collected.
Error parseXml(std::string_view data, const XmlEvents& ev) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return Error("XML ayrıştırıcı oluşturulamadı");
  ParseState st{p, &ev, {}};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, onStart, onEnd);
  XML_SetCharacterDataHandler(p, onText);
  XML_SetStartDoctypeDeclHandler(p, onDoctype);
  XML_SetEntityDeclHandler(p, onEntityDecl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  Error err;
  // Feeding 1 MiB pieces keeps each length within the int that XML_Parse takes.
  constexpr size_t kPiece = 1 << 20;
  size_t off = 0;
  // The body runs once even for empty data. That single final call makes expat report a document
  // without a root element instead of letting it pass as success.
  do {
    size_t n = std::min(kPiece, data.size() - off);
    bool last = off + n == data.size();
    if (XML_Parse(p, data.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // Our own reason comes first, because expat's message for a stopped parse would merely say
      // that parsing was aborted.
      if (!st.fault.empty()) err = Error(st.fault);
      else
        err = Error(format("XML hatası (satır %d): %s", static_cast<int64_t>(XML_GetCurrentLineNumber(p)),
                           std::string(XML_ErrorString(XML_GetErrorCode(p)))));
      break;
    }
    off += n;
  } while (off < data.size());
  XML_ParserFree(p);
  return err;
}

// ---- XLSX ----

namespace {

// The grid limits of the XLSX format; the last column is XFD. They bound row and column numbers
// taken from the file before these size any vector.
constexpr size_t kMaxRows = 1048576;
constexpr size_t kMaxCols = 16384;

// Keeps the trailing slash so that a name can be appended directly: "xl/workbook.xml" gives "xl/",
// and a part at the root gives "".
std::string dirOf(const std::string& part) {
  auto p = part.rfind('/');
  return p == std::string::npos ? "" : part.substr(0, p + 1);
}

// A relationship target resolved against the folder of the part that owns it.
std::string resolveTarget(const std::string& base, std::string_view target) {
  // A leading slash means the package root, so the base is left out. Otherwise "../media/a.png"
  // with base "xl/worksheets/" becomes "xl/media/a.png" once the loop has resolved the dots.
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1)) : base + std::string(target);
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string seg = joined.substr(i, j - i);
    if (seg == "..") {
      // A ".." above the package root is ignored, so the result never starts with "..".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out;
}

struct Rel {
  std::string type, target;
};

// Maps relationship ids to resolved part names. A missing relationship part is normal and gives an
// empty map, after which the callers fall back to default part names.
Result<std::map<std::string, Rel>> readRels(ZipArchive& z, const std::string& relsPart, const std::string& base) {
  std::map<std::string, Rel> rels;
  if (!z.has(relsPart)) return rels;
  auto data = z.read(relsPart);
  if (!data.ok()) return data.err;
  XmlEvents ev;
  ev.start = [&](std::string_view n, const XmlAttrs& a) {
    // External targets, such as web links, name nothing in the package and would only resolve to
    // nonsense part names.
    if (n != "Relationship" || a.get("TargetMode") == "External") return;
    rels[std::string(a.get("Id"))] = Rel{std::string(a.get("Type")), resolveTarget(base, a.get("Target"))};
  };
  if (auto err = parseXml(data.value, ev)) return err;
  return rels;
}

// Compares the end of the type because the URI in front of it differs between the transitional and
// strict forms of the format. With several matches the smallest id wins, since the map is ordered
// by id.
std::optional<std::string> relOfType(const std::map<std::string, Rel>& rels, std::string_view typeSuffix) {
  for (const auto& [id, r] : rels)
    if (endsWith(r.type, typeSuffix)) return r.target;
  return std::nullopt;
}

// Text runs of a shared or inline string, without the phonetic runs.
struct RichText {
  bool inT = false;
  // Phonetic runs hold t elements of their own, so being inside a t is not enough; text counts
  // only while this depth is zero.
  int inPh = 0;
  void start(std::string_view n) {
    if (n == "rPh") ++inPh;
    else if (n == "t") inT = true;
  }
  void end(std::string_view n) {
    if (n == "rPh") --inPh;
    else if (n == "t") inT = false;
  }
  bool collecting() const { return inT && inPh == 0; }
};

// Ids of date formats that a file may use without spelling out a code; 27 to 36 and 50 to 58 are
// the East Asian ones. Id 22 shows date and time and so appears in both functions.
bool isBuiltinDate(int id) { return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58); }
bool isBuiltinTime(int id) { return (id >= 18 && id <= 22) || (id >= 45 && id <= 47); }

// The date and time parts a format code shows, ignoring quoted text, escapes and brackets.
void customKinds(std::string_view code, bool& date, bool& time, bool& seconds) {
  // Only the first section is examined, as dates are not negative and the later sections would add
  // nothing about the kind.
  auto semi = code.find(';');
  if (semi != std::string_view::npos) code = code.substr(0, semi);
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == '[') ++bracket;
    else if (c == ']') bracket = bracket > 0 ? bracket - 1 : 0;
    else if (bracket == 0) {
      // Setting bit 0x20 folds ASCII letters to lower case. An m may mean month or minute, so it
      // decides nothing here: "dd.mm" counts through its d and "mm:ss" through its s.
      char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'y') date = true;
      if (l == 'h') time = true;
      if (l == 's') time = seconds = true;
    }
  }
}

// Days since 1970-01-01 to a civil date.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day falls at the end, so
  // month lengths follow one formula. For day 0: z is 719468, era 4, doe 135080, yoe 369, doy 306
  // and mp 10, which gives d 1, m 1 and, after the final step, y 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them.
  if (m <= 2) ++y;
}

// Turns a spreadsheet serial into "dd.mm.yyyy", "hh:mm" or both, with seconds on request. In the
// 1900 system 44927.5 is day 44927, less 25569 is Unix day 19358, so it reads "01.01.2023 12:00".
std::string serialToText(double serial, bool date1904, bool date, bool time, bool seconds) {
  // Written as a negated range so that NaN fails it too. The bound also keeps the cast to an
  // integer defined and the year within the text buffer.
  if (!(serial >= 0 && serial < 3e6)) return format("%v", serial);
  int64_t days = static_cast<int64_t>(std::floor(serial));
  int64_t secs = std::llround((serial - static_cast<double>(days)) * 86400.0);
  // Rounding can fill the day: a fraction of 0.999999 gives 86399.9 seconds, which rounds to 86400
  // and must become 00:00 of the next day, not 24:00.
  if (secs >= 86400) {
    ++days;
    secs -= 86400;
  }
  std::string out;
  if (date) {
    int64_t y;
    unsigned m, d;
    if (!date1904 && days == 60) {
      y = 1900, m = 2, d = 29;  // the spreadsheet calendar's own leap day
    } else {
      // Day 1 is 1900-01-01 (1904-01-02 in the 1904 system); 1970-01-01 is day 25569.
      int64_t unixDays = date1904 ? days - 24107 : (days < 60 ? days - 25568 : days - 25569);
      civilFromDays(unixDays, y, m, d);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld", d, m, static_cast<long long>(y));
    out = buf;
  }
  if (time) {
    char buf[32];
    if (seconds)
      std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                    static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    else
      std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(secs / 3600),
                    static_cast<long long>(secs / 60 % 60));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Fifteen significant digits hide binary noise: 0.1 + 0.2 shows as 0.3. A negative zero loses its
// sign.
std::string generalNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  std::string s(buf);
  return s == "-0" ? "0" : s;
}

// ---- number formats

// The sections of a format code, split at semicolons outside quotes, escapes and brackets.
std::vector<std::string_view> formatSections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  int bracket = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, underscore or asterisk belongs to it, so a semicolon
      // there does not split.
      ++i;
    } else if (c == '[') {
      ++bracket;
    } else if (c == ']') {
      bracket = bracket > 0 ? bracket - 1 : 0;
    } else if (c == ';' && bracket == 0) {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so there is always at least one section. For "0;" the
  // second section is empty, which makes negative numbers show as nothing.
  out.push_back(code.substr(start));
  return out;
}

// One piece of a section: a digit placeholder ('0', '#', '?'), the decimal point, the exponent
// mark, or literal text.
struct FmtTok {
  // Gen stands for the word General inside a section, where the number is printed in general form.
  enum Kind { Digit, Point, Exp, Lit, Gen } kind;
  char ph = 0;       // the placeholder of a Digit
  bool plus = false; // E+ rather than E-
  std::string text;  // a literal
};

struct ParsedFmt {
  std::vector<FmtTok> toks;
  bool group = false;  // thousands separators
  int percent = 0;
  int scale = 0;       // trailing commas: each divides by 1000
  bool fraction = false;
};

// Breaks one section into tokens in display order and gathers what changes the number as a whole
// in flags and counters. An unclosed quote or bracket runs to the end of the section instead of
// failing.
ParsedFmt parseSection(std::string_view sec) {
  ParsedFmt f;
  // Adjacent literals are merged into one token, which also puts the bytes of a multi-byte
  // character back together.
  auto lit = [&](std::string t) {
    if (!f.toks.empty() && f.toks.back().kind == FmtTok::Lit) f.toks.back().text += t;
    else f.toks.push_back(FmtTok{FmtTok::Lit, 0, false, std::move(t)});
  };
  bool seenPoint = false, seenExp = false;
  for (size_t i = 0; i < sec.size(); ++i) {
    char c = sec[i];
    if (c == '"') {
      size_t e = sec.find('"', i + 1);
      if (e == std::string_view::npos) e = sec.size();
      lit(std::string(sec.substr(i + 1, e - i - 1)));
      i = e;
    } else if (c == '\\') {
      if (i + 1 < sec.size()) lit(std::string(1, sec[++i]));
    } else if (c == '_') {
      ++i;
      lit(" ");  // room for the next character: a blank
    } else if (c == '*') {
      ++i;  // fill to the column width: nothing in a text
    } else if (c == '[') {
      size_t e = sec.find(']', i);
      if (e == std::string_view::npos) e = sec.size();
      std::string_view in = sec.substr(i + 1, e - i - 1);
      // [$€-41F] names a currency symbol (before the hyphen); colours and conditions show nothing.
      if (!in.empty() && in[0] == '$') lit(std::string(in.substr(1, in.find('-') == std::string_view::npos ? in.npos : in.find('-') - 1)));
      i = e;
    } else if (c == '0' || c == '#' || c == '?') {
      f.toks.push_back(FmtTok{FmtTok::Digit, c, false, {}});
    } else if (c == '.' && !seenPoint && !seenExp) {
      seenPoint = true;
      f.toks.push_back(FmtTok{FmtTok::Point, 0, false, {}});
    } else if (c == ',') {
      // Between digit placeholders: grouping; after the last one: scaling by a thousand.
      bool before = false, after = false;
      // A comma counts as grouping or scaling only if a digit placeholder came before it.
      for (const auto& t : f.toks)
        if (t.kind == FmtTok::Digit) before = true;
      // Looks past further commas for a placeholder. In "0.0,," neither comma finds one, so scale
      // becomes 2 and 12345678 shows as 12.3; in "#,##0" the comma finds one and turns on
      // grouping.
      for (size_t j = i + 1; j < sec.size() && !after; ++j) {
        char d = sec[j];
        if (d == '0' || d == '#' || d == '?') after = true;
        else if (d != ',') break;
      }
      if (before && after && !seenPoint) f.group = true;
      else if (before && !after) ++f.scale;
      else lit(",");
    } else if (c == '%') {
      // The percent sign is printed as a literal and also counted, because each one multiplies the
      // number by 100.
      ++f.percent;
      lit("%");
    } else if ((c == 'E' || c == 'e') && i + 1 < sec.size() && (sec[i + 1] == '+' || sec[i + 1] == '-') && !seenExp) {
      seenExp = true;
      f.toks.push_back(FmtTok{FmtTok::Exp, 0, sec[i + 1] == '+', {}});
      ++i;
    } else if (c == '/') {
      f.fraction = true;
      lit("/");
    } else if (c == '@') {
      // The text placeholder: a number section does not show it.
    } else if ((c == 'G' || c == 'g') && sec.substr(i).size() >= 7 &&
               (sec.substr(i, 7) == "General" || sec.substr(i, 7) == "general")) {
      f.toks.push_back(FmtTok{FmtTok::Gen, 0, false, {}});
      // The loop's own increment takes the seventh letter of the word.
      i += 6;
    } else {
      // Multi-byte characters (₺, €) pass through byte by byte.
      lit(std::string(1, c));
    }
  }
  return f;
}

// The digits of a ≥ 0 rounded half away from zero to `decimals` places, as it reads in decimal
// (15 significant digits, as spreadsheets keep them): integer digits ("0" for none) and exactly
// `decimals` fraction digits.
std::pair<std::string, std::string> decimalDigits(double a, int decimals) {
  char buf[64];
  // One digit before the point and fourteen after it give the fifteen digits. Rounding then works
  // on this decimal text: 1.005 is stored slightly below its value, yet it reads 1.00500000000000
  // and becomes 1.01 at two places.
  std::snprintf(buf, sizeof buf, "%.14e", a);
  std::string mant;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') mant += *p;
  int exp = *p == 'e' ? std::atoi(p + 1) : 0;
  if (a == 0) exp = 0, mant = std::string(15, '0');
  // The digits with the point after `point` of them; zeros added on either side as needed.
  int point = exp + 1;
  if (point < 0) {
    mant.insert(0, size_t(-point), '0');
    point = 0;
  }
  if (size_t(point) > mant.size()) mant.append(size_t(point) - mant.size(), '0');
  size_t keep = size_t(point) + size_t(decimals);
  if (keep < mant.size()) {
    bool up = mant[keep] >= '5';
    mant.resize(keep);
    // Carries the rounding leftwards through nines. For 9.96 at one place, 99 turns into 00 with
    // the carry left over, so a 1 goes in front and the point moves: 10 and 0.
    for (size_t i = keep; up && i-- > 0;) {
      if (mant[i] == '9') {
        mant[i] = '0';
      } else {
        ++mant[i];
        up = false;
      }
    }
    if (up) {
      mant.insert(0, 1, '1');
      ++point;
    }
  } else {
    mant.append(keep - mant.size(), '0');
  }
  std::string ip = mant.substr(0, size_t(point)), fp = mant.substr(size_t(point));
  // Strips leading zeros from the integer part but leaves a single "0", which applySection takes
  // as no integer digits.
  size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  return {ip, fp};
}

// Renders a number that is not negative; the sign is up to formatNumberCode. It scales first, then
// sorts the placeholders into integer, fraction and exponent groups, fills each group, and finally
// walks the tokens in order to place the results between the literals.
std::string applySection(const ParsedFmt& f, double a) {
  for (int i = 0; i < f.percent; ++i) a *= 100;
  for (int i = 0; i < f.scale; ++i) a /= 1000;
  // The percent steps can overflow to infinity, which has no digits to lay out.
  if (!std::isfinite(a)) return generalNumber(a);
  std::vector<size_t> intPh, fracPh, expPh;
  size_t expAt = f.toks.size();
  bool inFrac = false;
  for (size_t i = 0; i < f.toks.size(); ++i) {
    const auto& t = f.toks[i];
    if (t.kind == FmtTok::Point) inFrac = true;
    if (t.kind == FmtTok::Exp) expAt = i;
    if (t.kind != FmtTok::Digit) continue;
    (i > expAt ? expPh : inFrac ? fracPh : intPh).push_back(i);
  }
  // Scientific: the mantissa gets as many integer digits as there are placeholders (1 normally,
  // 3 for the engineering form ##0.0E+0).
  int exponent = 0;
  if (expAt < f.toks.size() && a != 0) {
    int step = std::max<int>(1, int(intPh.size()));
    // The exponent is rounded down to a multiple of the step. For 12345 under ##0.0E+0 the step is
    // 3 and floor(4/3) is 1, so the exponent is 3 and the result 12.3E+3. The floor also serves
    // small numbers: 0.00012 gets -6 and shows as 120.0E-6.
    exponent = int(std::floor(std::floor(std::log10(a)) / step)) * step;
    a /= std::pow(10.0, exponent);
    // For example, 999960 scales to 999.96, which rounds to 1000.0 and has four integer digits
    // where three fit. The exponent goes from 3 to 6 and the result is 1.0E+6.
    if (decimalDigits(a, int(fracPh.size())).first.size() > size_t(step)) {  // rounding reached the next step
      exponent += step;
      a /= std::pow(10.0, step);
    }
    if (!std::isfinite(a)) return generalNumber(a);  // a subnormal value beyond the powers of ten
  }
  auto [ip, fp] = decimalDigits(a, int(fracPh.size()));
  // An integer part of zero counts as no digits, so the placeholder decides: 0.5 shows as .5 under
  // "#.0" and as 0.5 under "0.0".
  if (ip == "0") ip.clear();
  // Integer digits run right to left over the placeholders; the first one takes the rest.
  std::vector<std::string> intOut(intPh.size());
  for (size_t k = intPh.size(); k-- > 0;) {
    char ph = f.toks[intPh[k]].ph;
    // Under "00" the number 1234 gives 4 to the last placeholder and 123 to the first, so no digit
    // is lost. Under "000" the number 7 runs out of digits and the rest fill as 007.
    if (k == 0) {
      intOut[k] = ip;
      if (ip.empty()) intOut[k] = ph == '0' ? "0" : ph == '?' ? " " : "";
    } else if (!ip.empty()) {
      intOut[k] = ip.substr(ip.size() - 1);
      ip.pop_back();
    } else {
      intOut[k] = ph == '0' ? "0" : ph == '?' ? " " : "";
    }
  }
  if (f.group && !intOut.empty()) {
    std::string all;
    // Grouping needs the integer digits as one string, so they are joined and put back at the
    // first placeholder; the others stay empty.
    for (auto& s : intOut) all += s, s.clear();
    std::string grouped;
    int n = 0;
    for (size_t i = all.size(); i-- > 0;) {
      // Only digits count toward the groups of three; blanks from '?' pass through. The comma is
      // added just before a further digit, so 123456 gets one comma and no leading one.
      if (all[i] >= '0' && all[i] <= '9') {
        if (n > 0 && n % 3 == 0) grouped.insert(0, 1, ',');
        ++n;
      }
      grouped.insert(0, 1, all[i]);
    }
    intOut[0] = grouped;
  }
  // Fraction digits: trailing zeros under '#' vanish, under '?' become blanks.
  std::vector<std::string> fracOut(fracPh.size());
  bool trailing = true;
  for (size_t k = fracPh.size(); k-- > 0;) {
    char ph = f.toks[fracPh[k]].ph, d = fp[k];
    // Works from the right until a digit has to stay. Under "0.0##" the value 1.5 has the digits
    // 500; both '#' zeros vanish and 1.5 remains.
    if (trailing && d == '0' && ph != '0') {
      fracOut[k] = ph == '?' ? " " : "";
    } else {
      trailing = false;
      fracOut[k] = std::string(1, d);
    }
  }
  std::string expDigits = std::to_string(std::abs(exponent));
  // Pads to the number of placeholders, so E+00 shows an exponent of 3 as 03. A longer exponent is
  // kept whole.
  if (expDigits.size() < expPh.size()) expDigits.insert(0, expPh.size() - expDigits.size(), '0');

  std::string out;
  size_t ii = 0, fi = 0;
  bool expShown = false;
  for (size_t i = 0; i < f.toks.size(); ++i) {
    const auto& t = f.toks[i];
    switch (t.kind) {
      case FmtTok::Lit: out += t.text; break;
      case FmtTok::Gen: out += generalNumber(a); break;
      case FmtTok::Point: out += '.'; break;
      case FmtTok::Exp:
        out += 'E';
        if (exponent < 0) out += '-';
        else if (t.plus) out += '+';
        break;
      case FmtTok::Digit:
        if (i > expAt) {
          // The whole exponent goes out at its first placeholder; the following ones add nothing.
          if (!expShown) out += expDigits;
          expShown = true;
        } else if (fi < fracPh.size() && fracPh[fi] == i) {
          out += fracOut[fi++];
        } else if (ii < intPh.size()) {
          out += intOut[ii++];
        }
        break;
    }
  }
  return out;
}

}  // namespace

std::string formatNumberCode(double v, std::string_view code) {
  // Spreadsheet programs keep format codes under 256 characters; a longer one is no format.
  if (!std::isfinite(v) || code.size() > 255) return generalNumber(v);
  auto secs = formatSections(code);
  size_t pick = 0;
  // One section serves all numbers. With two, negatives take the second and zero stays with the
  // first; zero has its own section only from three on.
  if (v < 0 && secs.size() >= 2) pick = 1;
  else if (v == 0 && secs.size() >= 3) pick = 2;
  ParsedFmt f = parseSection(secs[pick]);
  // Fractions are beyond this reader: their number shows in general form.
  if (f.fraction) return generalNumber(v);
  // The absolute value is passed because the choice of section already settled the sign: -5 under
  // "0;(0)" gives (5), with no minus.
  std::string body = applySection(f, std::fabs(v));
  // The first section shows the minus itself; a negative section writes its own sign, if any.
  if (v < 0 && pick == 0 && body.find_first_of("123456789") != std::string::npos) body.insert(0, "-");
  // Blanks that only align the column carry nothing in a text.
  size_t b = body.find_first_not_of(' '), e = body.find_last_not_of(' ');
  return b == std::string::npos ? "" : body.substr(b, e - b + 1);
}

// Codes for ids that a file may use without defining them. An empty result tells cellText to show
// the number in general form; date and time ids never get this far.
std::string builtinFormatCode(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);(\"$\"#,##0)";
    case 6: return "\"$\"#,##0_);[Red](\"$\"#,##0)";
    case 7: return "\"$\"#,##0.00_);(\"$\"#,##0.00)";
    case 8: return "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 41: return "_(* #,##0_);_(* \\(#,##0\\);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* \\(#,##0\\);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* \\(#,##0.00\\);_(* \"-\"??_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* \\(#,##0.00\\);_(\"$\"* \"-\"??_);_(@_)";
    case 48: return "##0.0E+0";
    default: return "";
  }
}

namespace {

// Accepts a string only if all of it is a number that fits the type, so "12a", "" and an overflow
// fail. On failure the output may keep its old value, which callers use as their default.
template <class T>
bool parseInt(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "B12" to column 1 (0-based) and row 12; false when it is not a cell reference in range.
bool parseRef(std::string_view ref, size_t& col, size_t& row) {
  size_t i = 0, c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits in base 26 counted from one: "AA" is 1 * 26 + 1 = 27, so column 26 from
    // zero. The check inside the loop keeps c from overflowing on a long run of letters.
    c = c * 26 + static_cast<size_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > kMaxCols) return false;
    ++i;
  }
  if (i == 0) return false;
  col = c - 1;
  // A reference of letters alone is accepted with row 0, a number no real row has.
  if (i == ref.size()) {
    row = 0;
    return true;
  }
  if (!parseInt(ref.substr(i), row) || row == 0 || row > kMaxRows) return false;
  return true;
}

}  // namespace

Workbook::~Workbook() = default;

// Loads everything the cells refer to, but no sheet contents; rows() reads those on demand from
// the archive kept in zip_. Relationships come first, since they give the names of the other
// parts. Missing strings or styles are tolerated, while a part that exists but cannot be read or
// parsed fails the whole open.
Result<std::unique_ptr<Workbook>> Workbook::open(const std::filesystem::path& path, ZipLimits limits) {
  auto z = ZipArchive::open(path, limits);
  if (!z.ok()) return z.err;
  std::unique_ptr<Workbook> wb(new Workbook());
  wb->zip_ = std::move(z.value);
  ZipArchive& zip = *wb->zip_;

  auto root = readRels(zip, "_rels/.rels", "");
  if (!root.ok()) return root.err;
  std::string wbPart = relOfType(root.value, "/officeDocument").value_or("xl/workbook.xml");
  if (!zip.has(wbPart)) return Error("çalışma kitabı bölümü yok");
  std::string base = dirOf(wbPart);
  // The relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" has
  // "xl/_rels/workbook.xml.rels".
  auto rels = readRels(zip, base + "_rels/" + wbPart.substr(base.size()) + ".rels", base);
  if (!rels.ok()) return rels.err;

  auto wbXml = zip.read(wbPart);
  if (!wbXml.ok()) return wbXml.err;
  {
    std::string root;
    XmlEvents ev;
    ev.start = [&](std::string_view n, const XmlAttrs& a) {
      if (root.empty()) root = n;
      if (n == "workbookPr") {
        auto v = a.get("date1904");
        wb->date1904_ = v == "1" || v == "true";
      } else if (n == "sheet") {
        std::string part;
        // This is the r:id attribute without its prefix. An id that does not resolve leaves the
        // part empty, so the sheet is still listed and only rows() reports it.
        if (auto it = rels.value.find(std::string(a.get("id"))); it != rels.value.end()) part = it->second.target;
        wb->sheets_.push_back(Sheet{std::string(a.get("name")), part});
      }
    };
    if (auto err = parseXml(wbXml.value, ev)) return err;
    // Another kind of package (a Word document, a presentation) is no workbook.
    if (root != "workbook") return Error("çalışma kitabı bölümü yok");
  }

  std::string ssPart = relOfType(rels.value, "/sharedStrings").value_or(base + "sharedStrings.xml");
  if (zip.has(ssPart)) {
    auto data = zip.read(ssPart);
    if (!data.ok()) return data.err;
    RichText rt;
    bool inSi = false;
    XmlEvents ev;
    ev.start = [&](std::string_view n, const XmlAttrs&) {
      if (n == "si") {
        inSi = true;
        // Cells refer to shared strings by position, so an entry is added for each si element,
        // even one without text.
        wb->shared_.emplace_back();
      } else if (inSi) {
        rt.start(n);
      }
    };
    ev.end = [&](std::string_view n) {
      if (n == "si") inSi = false, rt = RichText{};
      else if (inSi) rt.end(n);
    };
    ev.text = [&](std::string_view t) {
      if (inSi && rt.collecting()) wb->shared_.back().append(t);
    };
    if (auto err = parseXml(data.value, ev)) return err;
  }

  std::string stPart = relOfType(rels.value, "/styles").value_or(base + "styles.xml");
  if (zip.has(stPart)) {
    auto data = zip.read(stPart);
    if (!data.ok()) return data.err;
    bool inXfs = false;
    XmlEvents ev;
    ev.start = [&](std::string_view n, const XmlAttrs& a) {
      // Only the xf elements inside cellXfs are collected, because the style number of a cell
      // indexes that list; cellStyleXfs holds xf elements as well and would shift the positions.
      if (n == "cellXfs") inXfs = true;
      else if (n == "xf" && inXfs) {
        int id = 0;
        // A missing or unreadable id leaves 0, the general format. The entry is added regardless,
        // so later styles keep their index.
        parseInt(a.get("numFmtId"), id);
        wb->xfNumFmt_.push_back(id);
      } else if (n == "numFmt") {
        int id = 0;
        if (parseInt(a.get("numFmtId"), id)) wb->customFmts_.emplace_back(id, std::string(a.get("formatCode")));
      }
    };
    ev.end = [&](std::string_view n) {
      if (n == "cellXfs") inXfs = false;
    };
    if (auto err = parseXml(data.value, ev)) return err;
  }
  return wb;
}

// In workbook order; the position of a name is the index that rows() expects.
std::vector<std::string> Workbook::sheetNames() const {
  std::vector<std::string> out;
  for (const auto& s : sheets_) out.push_back(s.name);
  return out;
}

// Matches the exact name, case included, and returns -1 when there is none.
int Workbook::findSheet(std::string_view name) const {
  for (size_t i = 0; i < sheets_.size(); ++i)
    if (sheets_[i].name == name) return static_cast<int>(i);
  return -1;
}

// Picks the display text by cell type, with everything not listed treated as a number. For a
// number the style indexes xfNumFmt_, and the format id found there leads to a date, a format code
// or the general form. With id 4, for example, 1234.5 shows as 1,234.50.
std::string Workbook::cellText(std::string_view type, std::string_view style, const std::string& value,
                               const std::string& inlineText) const {
  if (type == "inlineStr") return inlineText;
  if (type == "s") {
    size_t i = 0;
    // An index that is broken or past the table gives an empty cell and does not fail the sheet.
    if (!parseInt(std::string_view(value), i) || i >= shared_.size()) return "";
    return shared_[i];
  }
  if (type == "b") return value == "1" ? "TRUE" : value == "0" ? "FALSE" : value;
  if (type == "str" || type == "e" || type == "d") return value;
  // A number: shown as a date or time when its style says so, else in general form.
  double v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v);
  // Text that is not entirely a number is passed on as it stands; a cell without a value comes out
  // empty here.
  if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) return value;
  size_t xf = 0;
  int fmt = 0;
  // A missing or out-of-range style keeps format 0, the general form.
  if (!style.empty() && parseInt(style, xf) && xf < xfNumFmt_.size()) fmt = xfNumFmt_[xf];
  bool date = false, time = false, seconds = false;
  bool custom = false;
  // A code defined in the file takes precedence over the built-in meaning of the same id.
  for (const auto& [id, code] : customFmts_) {
    if (id == fmt) {
      customKinds(code, date, time, seconds);
      custom = true;
      break;
    }
  }
  if (!custom) {
    date = isBuiltinDate(fmt);
    time = isBuiltinTime(fmt);
    seconds = fmt == 19 || fmt == 21 || fmt == 46 || fmt == 47;
  }
  if (date || time) return serialToText(v, date1904_, date, time, seconds);
  std::string code;
  for (const auto& [id, c] : customFmts_)
    if (id == fmt) code = c;
  if (!custom) code = builtinFormatCode(fmt);
  if (code.empty()) return generalNumber(v);
  return formatNumberCode(v, code);
}

// Returns one entry per row number, so index 0 is row 1 and gaps in the file become empty rows.
// Each call reads and parses the sheet again, and its bytes count toward the archive's total
// limit.
Result<std::vector<SheetRow>> Workbook::rows(size_t sheet) {
  if (sheet >= sheets_.size()) return Error("sayfa yok");
  const Sheet& sh = sheets_[sheet];
  if (sh.part.empty()) return Error(format("%s sayfasının bölümü yok", sh.name));
  auto data = zip_->read(sh.part);
  if (!data.ok()) return data.err;

  std::vector<SheetRow> out;
  size_t rowNo = 0;       // 1-based number of the current row
  size_t nextCol = 0;     // column of a cell without a reference
  bool inCell = false, inV = false, inIs = false;
  std::string type, style, value, inl;
  size_t col = 0;
  RichText rt;
  std::string fault;

  XmlEvents ev;
  ev.start = [&](std::string_view n, const XmlAttrs& a) {
    // A fault does not stop the parser; it turns the handlers into no-ops for the rest of the
    // document, and the message is returned afterwards.
    if (!fault.empty()) return;
    if (n == "row") {
      size_t r = 0;
      if (a.has("r")) {
        if (!parseInt(a.get("r"), r) || r == 0 || r > kMaxRows) {
          fault = format("geçersiz satır numarası: %s", std::string(a.get("r")));
          return;
        }
      } else {
        // A row without a number follows the one before it.
        r = rowNo + 1;
        if (r > kMaxRows) {
          fault = "sayfada çok fazla satır var";
          return;
        }
      }
      rowNo = r;
      nextCol = 0;
      // Grows only, so a row number that comes out of order does not cut off rows already read.
      if (out.size() < rowNo) out.resize(rowNo);
    } else if (n == "c") {
      // A cell that comes before any row is put in row 1, which keeps the rowNo - 1 below from
      // wrapping around.
      if (rowNo == 0) {
        rowNo = 1;
        if (out.empty()) out.resize(1);
      }
      col = nextCol;
      if (a.has("r")) {
        // The row half of the reference only has to be valid; the cell is stored under its
        // enclosing row element.
        size_t refRow = 0;
        if (!parseRef(a.get("r"), col, refRow)) {
          fault = format("geçersiz hücre başvurusu: %s", std::string(a.get("r")));
          return;
        }
      } else if (col >= kMaxCols) {
        fault = "satırda çok fazla hücre var";
        return;
      }
      // A cell without a reference follows its neighbour: after D5 it lands in column E.
      nextCol = col + 1;
      inCell = true;
      type = std::string(a.get("t"));
      style = std::string(a.get("s"));
      value.clear();
      inl.clear();
    } else if (inCell && n == "v") {
      inV = true;
    } else if (inCell && n == "is") {
      inIs = true;
      rt = RichText{};
    } else if (inIs) {
      rt.start(n);
    }
  };
  ev.end = [&](std::string_view n) {
    if (!fault.empty()) return;
    if (n == "c" && inCell) {
      inCell = false;
      // The text is made at the end of the cell, when value and inline text are complete.
      std::string text = cellText(type, style, value, inl);
      SheetRow& row = out[rowNo - 1];
      // Skipped columns become empty strings, so a position in the row is always the column
      // number.
      if (row.size() <= col) row.resize(col + 1);
      row[col] = std::move(text);
    } else if (n == "v") {
      inV = false;
    } else if (n == "is") {
      inIs = false;
    } else if (inIs) {
      rt.end(n);
    }
  };
  ev.text = [&](std::string_view t) {
    if (inV) value.append(t);
    else if (inIs && rt.collecting()) inl.append(t);
  };
  Error err = parseXml(data.value, ev);
  // Checked before the XML error, because the fault arose first and names the real problem.
  if (!fault.empty()) return Error(fault);
  if (err) return err;
  // Drops empty cells at the end of each row, which often exist for their formatting alone. Empty
  // rows stay, so row numbers still hold.
  for (auto& row : out)
    while (!row.empty() && row.back().empty()) row.pop_back();
  return out;
}

}  // namespace kvt
