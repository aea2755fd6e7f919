/*
 * Turns documents into text, stores that text in pieces and finds the pieces that fit a question.
 * A file passes from addDocumentFile through extractText, which picks a reader by extension, to
 * indexDocument, which normalises, chunks and stores the result. The state lives in three tables:
 * documents, doc_chunks and the full-text index doc_fts, whose rowid is the chunk's id. On the way
 * back, ftsQuery turns a message into search terms, searchDocs ranks the chunks of active
 * documents, and docsPromptSection or searchDocumentsTool presents them.
 */
#include "shop/docs.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <mutex>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/args.h"
#include "base/channels.h"
#include "base/db.h"
#include "base/text.h"
#include "shop/excel.h"

namespace kvt {

// ---- Text extraction ----

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return Error(format("dosya okunamadı: %s", std::string(std::strerror(errno))));
  std::string out;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread answers 0 both at the end and on a failure. Without this test a file that broke off
  // halfway would pass as complete.
  if (std::ferror(f.get())) return Error(format("dosya okunamadı: %s", std::string(std::strerror(errno))));
  return out;
}

Error textTooLong() { return Error(format("belgenin metni çok uzun: en çok %d MB metin alınır", kMaxDocTextBytes >> 20)); }

constexpr ZipLimits kDocZipLimits{kMaxDocXmlEntryBytes, kMaxDocXmlBytes};

}  // namespace

// The dot is looked for in the last path part only, so "v1.2/readme" has no extension. The result
// keeps its dot and is lower case: "A.PDF" gives ".pdf".
std::string fileExtension(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string out;
  for (uint32_t r : runes(last.substr(dot))) appendUtf8(out, lowerRune(r));
  return out;
}

// The extension alone decides, not the content. From a Word file only the main document part is
// read, from PowerPoint the slides. The text comes back raw; normalizeDocText runs later, in
// indexDocument.
Result<std::string> extractText(const std::string& path) {
  std::string ext = fileExtension(path);
  if (ext == ".pdf") return extractPDF(path);
  if (ext == ".docx")
    return extractOOXML(path, [](const std::string& n) { return n == "word/document.xml"; }, "p");
  if (ext == ".pptx")
    return extractOOXML(
        path, [](const std::string& n) { return startsWith(n, "ppt/slides/slide") && endsWith(n, ".xml"); }, "p");
  if (ext == ".xlsx") return extractXLSX(path);
  if (ext == ".txt" || ext == ".md" || ext == ".csv" || ext == ".htm" || ext == ".html") {
    auto data = readWholeFile(path);
    if (!data.ok()) return data.err;
    std::string text = decodeText(data.value);
    if (ext == ".htm" || ext == ".html") return stripHTML(text);
    return text;
  }
  return Error(format("desteklenmeyen dosya türü: %s (PDF, Word, Excel, PowerPoint, metin)", ext));
}

bool validUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min, cp;
    // The lead byte gives the length and the smallest code point that needs it. 0xC0 and 0xC1
    // could only start overlong forms, and bytes above 0xF4 would exceed U+10FFFF, so they fail
    // here.
    if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below the three-byte minimum
    // 0x800, and is refused as overlong. Surrogates are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Bytes that are not valid UTF-8 are read one by one as Turkish Latin-5. That set differs from
// Latin-1 in the six letters of the switch; the other bytes already equal their code points. So
// 0xFE becomes U+015F, ş.
std::string decodeText(std::string_view bytes) {
  if (startsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (validUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    uint32_t r = b;
    switch (b) {
      case 0xD0: r = 0x011E; break;
      case 0xDD: r = 0x0130; break;
      case 0xDE: r = 0x015E; break;
      case 0xF0: r = 0x011F; break;
      case 0xFD: r = 0x0131; break;
      case 0xFE: r = 0x015F; break;
      default: break;
    }
    appendUtf8(out, r);
  }
  return out;
}

std::string stripHTML(std::string_view html) {
  // The script and style alternatives stand first so that their content goes too; the general tag
  // pattern would remove just the tags and leave the code as text. A space replaces each match, so
  // "a<br>b" does not become "ab".
  static const RE2 tags("(?s)<script.*?</script>|<style.*?</style>|<[^>]+>");
  std::string s(html);
  RE2::GlobalReplace(&s, tags, " ");
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  out.reserve(s.size());
  std::string_view rest(s);
  // One pass from left to right, never looking again at what was written: "&amp;lt;" becomes
  // "&lt;" and not "<". Replacing entity by entity over the whole string would decode it twice.
  while (!rest.empty()) {
    bool hit = false;
    if (rest[0] == '&') {
      for (const auto& [from, to] : kEntities) {
        if (startsWith(rest, from)) {
          out += to;
          rest.remove_prefix(from.size());
          hit = true;
          break;
        }
      }
    }
    if (!hit) {
      out += rest[0];
      rest.remove_prefix(1);
    }
  }
  return out;
}

namespace {

// poppler reports what it finds wrong in a file on standard error unless told otherwise; a broken
// file can produce many such lines, so each extraction logs only its first few.
constexpr int kPopplerLogLines = 20;
// One budget per thread, so extractions running side by side do not use up each other's lines.
thread_local int popplerLogBudget = kPopplerLogLines;

void popplerToLog(const std::string& msg, void*) {
  if (popplerLogBudget <= 0) return;
  --popplerLogBudget;
  logf("warn", "PDF: %s", trimSpace(msg));
}

}  // namespace

Result<std::string> extractPDF(const std::string& path) {
  static std::once_flag routed;
  // The error function is a process-wide setting of poppler, hence installed once; the budget, in
  // contrast, is refilled for each file.
  std::call_once(routed, [] { poppler::set_debug_error_function(popplerToLog, nullptr); });
  popplerLogBudget = kPopplerLogLines;
  auto data = readWholeFile(path);
  if (!data.ok()) return errorf("PDF açılamadı: %w", data.err);
  std::string text;
  try {
    poppler::byte_array buf(data.value.begin(), data.value.end());
    data.value.clear();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&buf));
    if (!doc) return errorf("PDF açılamadı: %w", Error("belge yüklenemedi (bozuk ya da PDF değil)"));
    if (doc->is_locked()) return errorf("PDF açılamadı: %w", Error("belge parola korumalı"));
    int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> pg(doc->create_page(i));
      // A page that cannot be opened fails the whole document, unlike the Office readers, which
      // skip an unreadable part.
      if (!pg) return errorf("PDF okunamadı: %w", Error(format("%d. sayfa açılamadı", i + 1)));
      poppler::byte_array u = pg->text().to_utf8();
      text.append(u.data(), u.size());
    }
  } catch (const std::exception& e) {
    return errorf("PDF okunamadı: %v", std::string(e.what()));
  } catch (...) {
    return errorf("PDF okunamadı: %v", std::string("bilinmeyen hata"));
  }
  // A scan yields blank text without any error from poppler. It is reported here, so the user
  // learns the reason instead of getting the general message of indexDocument.
  if (trimSpace(text).empty())
    return Error(
        "PDF'te seçilebilir metin yok (taranmış görsel olabilir). Metni Word/metin olarak ekleyin veya Temsilciyi "
        "Eğit ekranına yazın");
  return text;
}

// Compares the first run of digits by its length, then falls back to plain text order.
// "slide2.xml" comes before "slide10.xml" because one digit is fewer than two; "slide10.xml" and
// "slide12.xml" have equal runs, and text order is right for them.
bool natLess(std::string_view a, std::string_view b) {
  auto digits = [](std::string_view s) -> std::string_view {
    size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    return s.substr(i, j - i);
  };
  auto da = digits(a), db = digits(b);
  if (!da.empty() && !db.empty() && da.size() != db.size()) return da.size() < db.size();
  return a < b;
}

void natSort(std::vector<std::string>& names) {
  // Bottom-up merge sort: it never reads out of range whatever the comparison answers, which
  // std::sort does not promise for a comparison that is not a strict weak order.
  std::vector<std::string> tmp(names.size());
  for (size_t width = 1; width < names.size(); width *= 2) {
    // Each round merges neighbouring runs of the given width from names into tmp. A last run
    // without a partner is copied through, so tmp is complete before the swap. The right-hand
    // element is taken only when strictly smaller, which keeps equal names in their order.
    for (size_t lo = 0; lo < names.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, names.size()), hi = std::min(lo + 2 * width, names.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = natLess(names[j], names[i]) ? std::move(names[j++]) : std::move(names[i++]);
      while (i < mid) tmp[k++] = std::move(names[i++]);
      while (j < hi) tmp[k++] = std::move(names[j++]);
    }
    names.swap(tmp);
  }
}

// Reads the chosen parts in natural order and gathers the text with three callbacks that share
// out, inT and over. The paragraph argument names the element whose end becomes a line feed; table
// cells end in " | ".
Result<std::string> extractOOXML(const std::string& path, const std::function<bool(const std::string&)>& entryFilter,
                                 std::string_view paragraph) {
  auto z = ZipArchive::open(path, kDocZipLimits);
  if (!z.ok()) return errorf("dosya açılamadı: %w", z.err);
  std::vector<std::string> entries;
  for (const auto& n : z.value->names())
    if (entryFilter(n)) entries.push_back(n);
  natSort(entries);

  std::string out;
  bool inT = false;
  XmlEvents ev;
  ev.start = [&](std::string_view n, const XmlAttrs&) {
    if (n == "t") inT = true;
    else if (n == "br") out += '\n';
    else if (n == "tab") out += '\t';
  };
  ev.end = [&](std::string_view n) {
    if (n == "t") inT = false;
    else if (n == paragraph) out += '\n';
    else if (n == "tc") out += " | ";
  };
  bool over = false;
  ev.text = [&](std::string_view t) {
    if (!inT || over) return;
    // Written as a subtraction so that the sum cannot overflow. The min is needed because line
    // feeds, tabs and cell marks are added without this check and can carry out past the cap; the
    // unsigned difference would then wrap to a huge allowance.
    if (t.size() > kMaxDocTextBytes - std::min(out.size(), kMaxDocTextBytes)) over = true;
    else out.append(t);
  };
  for (const auto& name : entries) {
    auto data = z.value->read(name);
    if (!data.ok()) {
      // An unreadable part is skipped, but a size cap is never passed over in silence.
      if (is(data.err, ErrZipLimit)) return data.err;
      continue;
    }
    // A part whose XML broke off inside a t element leaves the flag set, and the next part would
    // begin by collecting text that lies outside any t.
    inT = false;
    parseXml(data.value, ev);  // what was read before a fault stays
    // The callbacks cannot return an error, so the overflow they noted is turned into one here,
    // after each part.
    if (over || out.size() >= kMaxDocTextBytes) return textTooLong();
    out += '\n';
  }
  return out;
}

// Takes the first row of each sheet as headings and puts them before the values below. Under "Ad"
// and "Fiyat", a row with "Çay" and "20" becomes "Ad: Çay | Fiyat: 20", so a line still makes
// sense when chunking parts it from its heading row.
Result<std::string> extractXLSX(const std::string& path) {
  auto wb = Workbook::open(path, kDocZipLimits);
  if (!wb.ok()) return errorf("Excel açılamadı: %w", wb.err);
  std::string out;
  auto names = wb.value->sheetNames();
  for (size_t s = 0; s < names.size(); ++s) {
    auto rows = wb.value->rows(s);
    if (!rows.ok()) {
      if (is(rows.err, ErrZipLimit)) return rows.err;
      continue;
    }
    out += "## " + names[s] + "\n";
    // Null only for a sheet without rows, where the loop below does not run and the pointer is not
    // followed.
    const SheetRow* header = rows.value.empty() ? nullptr : &rows.value[0];
    for (size_t r = 0; r < rows.value.size(); ++r) {
      std::string line;
      bool any = false;
      const SheetRow& row = rows.value[r];
      for (size_t c = 0; c < row.size(); ++c) {
        std::string v = trimSpace(row[c]);
        if (v.empty()) continue;
        if (any) line += " | ";
        any = true;
        // Cells beyond the heading row, or under an empty heading, are written without a label, as
        // is the first row itself.
        if (r > 0 && c < header->size() && !(*header)[c].empty()) line += (*header)[c] + ": " + v;
        else line += v;
      }
      if (any) out += line + "\n";
      if (out.size() > kMaxDocTextBytes) return textTooLong();
    }
    out += "\n";
  }
  return out;
}

// Works in two passes: the first turns CRLF into LF and each run of blanks into one space, the
// second trims lines and limits empty ones. The second relies on the first having left LF as the
// line end.
std::string normalizeDocText(std::string_view text) {
  // Line ends and runs of blanks.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      s += '\n';
      i += 2;
      continue;
    }
    bool blank = false;
    while (i < text.size()) {
      // The no-break space is two bytes in UTF-8 and must be matched as a pair; dropping one byte
      // alone would leave broken text.
      if (text[i] == ' ' || text[i] == '\t') ++i;
      else if (text.compare(i, 2, "\xC2\xA0") == 0) i += 2;
      else break;
      blank = true;
    }
    if (blank) {
      s += ' ';
      continue;
    }
    s += text[i++];
  }
  // Trimmed lines, at most one empty line in a row.
  std::string out;
  out.reserve(s.size());
  int breaks = 0;  // line feeds since the last non-empty line
  size_t pos = 0;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string line = trimSpace(std::string_view(s).substr(pos, nl == std::string::npos ? nl : nl - pos));
    if (!line.empty()) {
      // Line feeds are written only once another non-empty line follows, so leading and trailing
      // ones disappear. Four in a row, that is three empty lines, become two line feeds and so one
      // empty line.
      if (!out.empty()) out.append(static_cast<size_t>(std::min(breaks, 2)), '\n');
      out += line;
      breaks = 0;
    }
    if (nl == std::string::npos) break;
    ++breaks;
    pos = nl + 1;
  }
  return trimSpace(out);
}

// ---- Knowledge base ----

void to_json(json& j, const DocHit& h) { j = json{{"doc", h.doc}, {"text", h.text}}; }

// ftsQuery compares these with tokens that went through trFold and consist of a-z and 0-9, so a
// new entry has to be spelled in that form to take effect.
const std::vector<std::string>& docStopwords() {
  static const std::vector<std::string> words = {
      "ve",      "ile",     "bir",   "bu",   "su",    "mi",     "mu",    "ne",    "de",     "da",
      "ki",      "icin",    "gibi",  "var",  "yok",   "mı",     "musunuz", "misiniz", "merhaba", "selam",
      "acaba",   "ben",     "sen",   "siz",  "biz",   "olur",   "olarak", "kadar", "daha",   "cok",
      "nasil",   "neden",   "nedir", "hangi", "kac",  "sistem", "notu",  "musteri", "the",   "and"};
  return words;
}

// Packs whole lines into a chunk until the next one would exceed kMaxChunkChars. Lengths count
// code points, not bytes, so a letter is never split. Each chunk is trimmed, and blank ones are
// dropped.
std::vector<std::string> chunkText(std::string_view text) {
  std::vector<std::string> chunks;
  std::vector<uint32_t> cur;
  auto close = [&] {
    std::string t = trimSpace(fromRunes(cur));
    if (!t.empty()) chunks.push_back(std::move(t));
    cur.clear();
  };
  auto all = runes(text);
  size_t pos = 0;
  for (;;) {
    size_t end = pos;
    while (end < all.size() && all[end] != '\n') ++end;
    // The line is all[pos, end); long lines are cut from the front by moving pos.
    auto at = [&](size_t i) { return all.begin() + static_cast<std::ptrdiff_t>(i); };
    while (end - pos > kMaxChunkChars) {
      size_t cut = kMaxChunkChars;
      // Looks back from the limit for a full stop or space to cut behind, but not below 452
      // characters; without one the cut falls at the limit, even inside a word. The character at
      // the cut stays with the piece.
      for (size_t i = kMaxChunkChars; i >= 452; --i) {
        if (all[pos + i - 1] == '.' || all[pos + i - 1] == ' ') {
          cut = i;
          break;
        }
      }
      // The lines gathered so far precede this piece in the text and must be stored first, or the
      // chunk order would no longer follow the document.
      close();
      std::string piece = trimSpace(fromRunes(std::vector<uint32_t>(at(pos), at(pos + cut))));
      if (!piece.empty()) chunks.push_back(std::move(piece));
      pos += cut;
    }
    // The 1 stands for the line feed that joins the line to the chunk. The rest of a long line
    // also arrives here and can share a chunk with the lines after it.
    if (cur.size() + 1 + (end - pos) > kMaxChunkChars) close();
    if (!cur.empty()) cur.push_back('\n');
    cur.insert(cur.end(), at(pos), at(end));
    if (end >= all.size()) break;
    pos = end + 1;
  }
  close();
  return chunks;
}

Result<json> addDocumentFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) return Error(format("dosya bilgisi okunamadı: %s", ec.message()));
  if (!std::filesystem::is_regular_file(st)) return Error("dosya bilgisi okunamadı: bir dosya değil");
  uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return Error(format("dosya bilgisi okunamadı: %s", ec.message()));
  // Checked before extraction, so an oversized file is not loaded into memory.
  if (size > kMaxDocFileBytes) return Error("dosya 50 MB'tan büyük");
  auto text = extractText(path);
  if (!text.ok()) return text.err;
  std::string name = std::filesystem::path(path).filename().string();
  std::string kind = fileExtension(path);
  if (!kind.empty()) kind.erase(0, 1);
  auto id = indexDocument(name, kind, static_cast<int64_t>(size), text.value);
  if (!id.ok()) return id.err;
  return json{{"id", id.value}, {"name", name}};
}

// Stores the document, its chunks and their index entries in one transaction, so that a failure in
// the middle does not leave a document with part of its text. The chars column counts code points
// of the normalised text, which activeDocChars later sums.
Result<int64_t> indexDocument(const std::string& name, const std::string& kind, int64_t size, std::string_view text) {
  std::string norm = normalizeDocText(text);
  if (runeLen(norm) < 3) return Error("belgede okunabilir metin bulunamadı");
  auto chunks = chunkText(norm);
  auto db = engineDb();
  if (!db) return Error("database is not open");
  int64_t id = 0;
  // The folded name goes in front of every indexed chunk, so a question that mentions the document
  // finds its chunks even if their text lacks the word. doc_chunks keeps the text without it.
  std::string prefix = trFold(name) + "\n";
  Error err = db->tx([&]() -> Error {
    auto doc = db->run(
        "INSERT INTO documents(name, kind, size, chars, chunks, active, created_at) VALUES(?, ?, ?, ?, ?, 1, ?)",
        {name, kind, size, static_cast<int64_t>(runeLen(norm)), static_cast<int64_t>(chunks.size()), nowMs()});
    if (!doc.ok()) return doc.err;
    id = doc.value.lastInsertRowid;
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto c = db->run("INSERT INTO doc_chunks(doc_id, seq, text) VALUES(?, ?, ?)", {id, static_cast<int64_t>(i), chunks[i]});
      if (!c.ok()) return c.err;
      // The index row takes the chunk's id as its rowid. searchDocs joins on it and deleteDocument
      // finds the rows by it.
      auto f = db->run("INSERT INTO doc_fts(rowid, body) VALUES(?, ?)", {c.value.lastInsertRowid, prefix + chunks[i]});
      if (!f.ok()) return f.err;
    }
    return {};
  });
  if (err) return err;
  return id;
}

Error deleteDocument(int64_t id) {
  auto db = engineDb();
  if (!db) return Error("database is not open");
  return db->tx([&]() -> Error {
    // The index goes first because its rows are found through doc_chunks; with the chunks already
    // deleted, the subquery would be empty and the entries would stay behind.
    if (auto r = db->run("DELETE FROM doc_fts WHERE rowid IN (SELECT id FROM doc_chunks WHERE doc_id = ?)", {id}); !r.ok())
      return r.err;
    if (auto r = db->run("DELETE FROM doc_chunks WHERE doc_id = ?", {id}); !r.ok()) return r.err;
    if (auto r = db->run("DELETE FROM documents WHERE id = ?", {id}); !r.ok()) return r.err;
    return {};
  });
}

// Builds an OR of quoted prefix terms: "kargo fiyatlari" gives "kargo"* OR "fiyatl"*. The quotes
// make words such as "not" or "near" plain terms instead of search operators. Empty when no usable
// word is left.
std::string ftsQuery(std::string_view text) {
  std::string folded = trFold(text);
  const auto& stop = docStopwords();
  std::vector<std::string> stems;
  std::string out;
  size_t i = 0;
  while (i < folded.size() && stems.size() < kMaxQueryTerms) {
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < folded.size() && !word(folded[i])) ++i;
    size_t j = i;
    while (j < folded.size() && word(folded[j])) ++j;
    std::string tok = folded.substr(i, j - i);
    i = j;
    if (tok.size() <= 1 || std::find(stop.begin(), stop.end(), tok) != stop.end()) continue;
    // Cuts endings so that inflected forms meet in one prefix: 12 letters become 8, 9 become 6,
    // and 6 stay at 5 because of the lower bound.
    if (tok.size() > 5) tok.resize(std::max<size_t>(5, 2 * tok.size() / 3));
    // Tested after the cut, so two forms of one word take a single place among the kMaxQueryTerms.
    if (std::find(stems.begin(), stems.end(), tok) != stems.end()) continue;
    if (!out.empty()) out += " OR ";
    out += "\"" + tok + "\"*";
    stems.push_back(std::move(tok));
  }
  return out;
}

// nullopt means that the text held no searchable word, an empty vector that nothing matched;
// docs:search passes this difference on as null or an empty array.
std::optional<std::vector<DocHit>> searchDocs(std::string_view text, int64_t limit) {
  std::string q = ftsQuery(text);
  if (q.empty()) return std::nullopt;
  std::vector<DocHit> hits;
  // Ranked in the index first; only the top rows are joined to their chunk and document.
  if (limit > 0) {
    // Fetches four times the limit to leave room for inactive documents, which the index does not
    // know about: a limit of 8 reads 32 rows. The outer joins keep index rows without a chunk or
    // document, so the row count below still tells whether the index had more matches.
    int64_t top = limit * 4;
    auto rows = qAll("SELECT c.text AS text, d.name AS name, d.active AS active FROM"
                     " (SELECT rowid, rank FROM doc_fts WHERE doc_fts MATCH ? ORDER BY rank LIMIT ?) f"
                     " LEFT JOIN doc_chunks c ON c.id = f.rowid"
                     " LEFT JOIN documents d ON d.id = c.doc_id"
                     " ORDER BY f.rank",
                     {q, top});
    for (const auto& r : rows) {
      if (r.Int("active") != 1) continue;
      hits.push_back(DocHit{r.Str("name"), r.Str("text")});
      if (static_cast<int64_t>(hits.size()) == limit) return hits;
    }
    // Every match was seen: fewer hits than the limit is the whole answer.
    if (static_cast<int64_t>(rows.size()) < top) return hits;
    hits.clear();  // inactive documents crowd the top: rank the active ones alone
  }
  for (const auto& r : qAll("SELECT c.text AS text, d.name AS name FROM doc_fts"
                            " JOIN doc_chunks c ON c.id = doc_fts.rowid"
                            " JOIN documents d ON d.id = c.doc_id"
                            " WHERE doc_fts MATCH ? AND d.active = 1"
                            " ORDER BY bm25(doc_fts) LIMIT ?",
                            {q, limit}))
    hits.push_back(DocHit{r.Str("name"), r.Str("text")});
  return hits;
}

int64_t activeDocChars() {
  auto rows = qAll("SELECT COALESCE(SUM(chars), 0) AS n FROM documents WHERE active = 1");
  return rows.empty() ? 0 : rows[0].Int("n");
}

// Small knowledge goes into the prompt whole, document by document; above kWholeKnowledgeChars
// only the chunks that match the last message do. Without active documents the section is empty,
// heading included.
DocsSection docsPromptSection(std::string_view lastMessage) {
  int64_t total = activeDocChars();
  if (total == 0) return {};
  DocsSection s;
  s.text =
      "## Belgelerden bilgiler\nAşağıdakiler işletmenin yüklediği belgelerden alındı. Soruya buradan cevap "
      "verebilirsin; burada yoksa uydurma.\n";
  if (total <= kWholeKnowledgeChars) {
    for (const auto& d : qAll("SELECT id, name FROM documents WHERE active = 1 ORDER BY id")) {
      s.text += "\n### " + d.Str("name") + "\n";
      for (const auto& c : qAll("SELECT text FROM doc_chunks WHERE doc_id = ? ORDER BY seq, id", {d.Int("id")}))
        s.text += c.Str("text") + "\n";
    }
    return s;
  }
  // Set before the search, so it is true even when no chunk matched.
  s.search = true;
  auto hits = searchDocs(lastMessage, static_cast<int64_t>(kPromptHits));
  if (!hits || hits->empty()) {
    s.text += "(Son mesajla ilgili belge parçası bulunamadı.)\n";
    return s;
  }
  size_t used = 0;
  for (const auto& h : *hits) {
    size_t n = runeLen(h.text);
    // Hits come best first, and the first one that does not fit ends the list; a shorter but
    // weaker hit is not moved up. The bracketed document names are not counted.
    if (used + n > kPromptHitChars) break;
    used += n;
    s.text += "\n[" + h.doc + "]\n" + h.text + "\n";
  }
  return s;
}

// Finding nothing is still ok: true, with an empty list and a note telling the model not to invent
// an answer. A query without searchable words gets the same reply.
json searchDocumentsTool(const std::string& query) {
  auto hits = searchDocs(query, static_cast<int64_t>(kPromptHits));
  if (hits && !hits->empty()) return json{{"ok", true}, {"results", *hits}};
  return json{{"ok", true},
              {"results", json::array()},
              {"note", "Belgelerde bulunamadı; bilmiyorsan uydurma, ekip arkadaşına sor."}};
}

// ---- Channels ----

void registerDocs(ChannelTable& app) {
  app.on("docs:list", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM documents ORDER BY id DESC"));
  });
  app.on("docs:add", [&app](const Args& a) -> Result<json> {
    std::vector<std::string> paths = a.strs(0);
    if (paths.empty()) {
      if (!app.dialogs) return Error("bu çalışma kipinde dosya penceresi yok");
      auto picked = app.dialogs->Open(
          true, {FileFilter{"Belgeler", {"pdf", "docx", "xlsx", "pptx", "txt", "md", "csv", "html", "htm"}}});
      if (!picked.ok()) return picked.err;
      paths = std::move(picked.value);
    }
    json added = json::array(), failed = json::array();
    // Each file succeeds or fails by itself, and the caller gets both lists. A closed dialog
    // leaves no paths, so both are empty.
    for (const auto& p : paths) {
      auto r = addDocumentFile(p);
      if (r.ok()) added.push_back(r.value);
      else failed.push_back(json{{"name", std::filesystem::path(p).filename().string()}, {"error", r.err.message()}});
    }
    return json{{"added", added}, {"failed", failed}};
  });
  app.on("docs:addText", [](const Args& a) -> Result<json> {
    std::string name = trimSpace(a.str(0));
    if (name.empty()) name = "Not";
    std::string text = a.str(1);
    auto id = indexDocument(name, "metin", static_cast<int64_t>(text.size()), text);
    if (!id.ok()) return id.err;
    return json(id.value);
  });
  app.on("docs:setActive", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    // Only the flag changes; chunks and index entries stay, so switching a document back on needs
    // no new indexing. That is why each search has to test active itself.
    auto r = qRun("UPDATE documents SET active = ? WHERE id = ?", {a.boolean(1) ? 1 : 0, id.value});
    if (!r.ok()) return r.err;
    return r.value.toJson();
  });
  app.on("docs:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    if (auto err = deleteDocument(id.value)) return err;
    return json(nullptr);
  });
  app.on("docs:search", [](const Args& a) -> Result<json> {
    auto hits = searchDocs(a.str(0), 8);
    if (!hits) return json(nullptr);
    return json(*hits);
  });
  app.on("docs:text", [](const Args& a) -> Result<json> {
    std::string out;
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    // Rebuilt from the stored chunks, in order, with an empty line between them. It is therefore
    // the normalised text with visible chunk borders, not the file's own layout.
    for (const auto& r : qAll("SELECT text FROM doc_chunks WHERE doc_id = ? ORDER BY seq, id", {id.value})) {
      if (!out.empty()) out += "\n\n";
      out += r.Str("text");
    }
    return json(out);
  });
}

}  // namespace kvt
