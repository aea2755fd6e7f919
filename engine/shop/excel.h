// Reading Office Open XML packages: a ZIP archive reader with bounded entry sizes, a streaming
// XML tokenizer that refuses DTDs, and an XLSX workbook reader that yields a sheet's rows as the
// cells' displayed texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

struct zip;

namespace kvt {

// Inflated size caps: one entry, and everything read from one archive.
inline constexpr uint64_t kMaxZipEntryBytes = 256ull << 20;
inline constexpr uint64_t kMaxZipTotalBytes = 1ull << 30;
// Carried by the error of a read that hit one of those caps.
inline const Sentinel ErrZipLimit{"arşiv boyut sınırı aşıldı"};

struct ZipLimits {
  uint64_t entry = kMaxZipEntryBytes;
  uint64_t total = kMaxZipTotalBytes;
};

class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  static Result<std::unique_ptr<ZipArchive>> open(const std::filesystem::path& path, ZipLimits limits = {});

  // Entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  bool has(const std::string& name) const;
  // The whole inflated entry. An entry over the cap, or reading past the archive's budget, is
  // an error (never a silent truncation).
  Result<std::string> read(const std::string& name);

 private:
  ZipArchive() = default;
  ::zip* za_ = nullptr;
  ZipLimits limits_;
  std::vector<std::string> names_;
  uint64_t readSoFar_ = 0;
};

// The attributes of one start tag, names with any namespace prefix removed.
class XmlAttrs {
 public:
  explicit XmlAttrs(const char** raw) : raw_(raw) {}
  // The value of the first attribute whose local name is name; empty when there is none.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  const char** raw_;
};

// Token callbacks; element names are local names (prefix removed). Entities are decoded.
struct XmlEvents {
  std::function<void(std::string_view name, const XmlAttrs& attrs)> start;
  std::function<void(std::string_view name)> end;
  std::function<void(std::string_view text)> text;
};

// Tokenizes a whole document. Tokens before a fault have already been delivered when the
// error comes back. A document type declaration or entity declaration is refused, so no DTD
// is read and no entity is expanded beyond the five predefined ones and character references.
Error parseXml(std::string_view data, const XmlEvents& ev);

// A number as a spreadsheet shows it under a number format code: digit placeholders (0 # ?),
// decimals, thousands grouping, percent, scaling commas, exponents, sections for negative and
// zero values, quoted and escaped literal text and currency brackets. Separators are those of
// the code itself: "," groups thousands, "." marks decimals. Fractions show in general form.
std::string formatNumberCode(double v, std::string_view code);
// The code of a built-in number format id other than dates and times; "" for General and
// unknown ids.
std::string builtinFormatCode(int id);

// One row of a sheet: cell texts by column from A; blank cells at the end are left off.
using SheetRow = std::vector<std::string>;

class Workbook {
 public:
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  static Result<std::unique_ptr<Workbook>> open(const std::filesystem::path& path, ZipLimits limits = {});

  // Sheet names in workbook order.
  std::vector<std::string> sheetNames() const;
  // The index of the sheet with this exact name, or -1.
  int findSheet(std::string_view name) const;
  // The rows of a sheet from row 1 on; rows missing in between (or before the first) come as
  // empty rows. Cells hold their displayed texts.
  Result<std::vector<SheetRow>> rows(size_t sheet);

 private:
  Workbook() = default;
  struct Sheet {
    std::string name;
    std::string part;  // entry name of the worksheet part
  };
  std::string cellText(std::string_view type, std::string_view style, const std::string& value,
                       const std::string& inlineText) const;

  std::unique_ptr<ZipArchive> zip_;
  std::vector<Sheet> sheets_;
  std::vector<std::string> shared_;
  std::vector<int> xfNumFmt_;         // number format id per cell style index
  std::vector<std::pair<int, std::string>> customFmts_;
  bool date1904_ = false;
};

}  // namespace kvt
