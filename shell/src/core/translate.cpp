/*
 * Looks up a text by its Turkish wording in a tab-separated table, parsed into a map on first use.
 * A table line holds the key and then its translations in the order of kTableLanguages. The
 * language picks the column, and the key itself is the answer when the row or the cell is missing.
 */
#include "translate.h"

#include <array>
#include <map>

namespace shell {

extern const char kTranslationTable[];

namespace {

constexpr std::array<std::string_view, 5> kTableLanguages = {"en", "es", "pt", "id", "ar"};

using Row = std::array<std::string, kTableLanguages.size()>;

// Read once; never changed afterwards, so any thread may look up.
const std::map<std::string, Row, std::less<>>& translation_rows() {
  static const auto rows = [] {
    std::map<std::string, Row, std::less<>> out;
    std::string_view table = kTranslationTable;
    while (!table.empty()) {
      const size_t end = table.find('\n');
      std::string_view line = table.substr(0, end);
      table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
      if (line.empty()) continue;
      size_t tab = line.find('\t');
      std::string key(line.substr(0, tab));
      Row row;
      for (auto& text : row) {
        // A short line leaves its remaining cells empty, which shell_text treats as untranslated.
        if (tab == std::string_view::npos) break;
        line = line.substr(tab + 1);
        tab = line.find('\t');
        text = std::string(line.substr(0, tab));
      }
      // When a key is listed twice, the first row stays.
      out.emplace(std::move(key), std::move(row));
    }
    return out;
  }();
  return rows;
}

}  // namespace

std::string shell_text(std::string_view lang, std::string_view turkish) {
  if (lang == "tr") return std::string(turkish);
  size_t col = 0;  // English
  for (size_t i = 0; i < kTableLanguages.size(); ++i) {
    if (lang == kTableLanguages[i]) col = i;
  }
  const auto& rows = translation_rows();
  auto it = rows.find(turkish);
  if (it == rows.end() || it->second[col].empty()) return std::string(turkish);
  return it->second[col];
}

}  // namespace shell
