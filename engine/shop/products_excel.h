// The catalogue as a spreadsheet: the template that doubles as the export, and the import of
// XLSX and CSV files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "util/error.h"

namespace kvt {

struct ProductImportResult {
  int64_t added = 0, updated = 0, skipped = 0, images = 0;
  std::vector<std::string> errors;
};
void to_json(json& j, const ProductImportResult& r);

Error exportProductTemplate(const std::filesystem::path& path);
// Rows of a CSV or XLSX file as cell texts.
Result<std::vector<std::vector<std::string>>> readSheetRows(const std::filesystem::path& path);
// Parses CSV text: standard quoting, lenient about stray quotes, blank lines skipped.
std::vector<std::vector<std::string>> parseCSV(std::string_view text, char sep);

// Attaches one picture file to a product (copies it into the media folder).
using AttachImage = std::function<Error(int64_t productId, const std::filesystem::path& file)>;
Result<ProductImportResult> importProducts(const std::filesystem::path& path, const AttachImage& attach);

}  // namespace kvt
