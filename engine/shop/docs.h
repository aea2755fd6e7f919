// The document knowledge base: text extraction, chunks, full-text search.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "util/error.h"

namespace kvt {

struct ChannelTable;

inline constexpr uint64_t kMaxDocFileBytes = 52428800;
// Text taken from one document at most (far more than a 50 MB file of real text and pictures
// holds), and the inflated XML read from one Office document to find it.
inline constexpr size_t kMaxDocTextBytes = 16u << 20;
inline constexpr uint64_t kMaxDocXmlEntryBytes = 32ull << 20;
inline constexpr uint64_t kMaxDocXmlBytes = 64ull << 20;
inline constexpr size_t kMaxChunkChars = 900;
inline constexpr size_t kMaxQueryTerms = 12;
inline constexpr int64_t kWholeKnowledgeChars = 8000;
inline constexpr size_t kPromptHits = 5;
inline constexpr size_t kPromptHitChars = 4500;

// ---- Text extraction ----

// Plain text of a file, chosen by its extension.
Result<std::string> extractText(const std::string& path);
// The lower-cased extension of the last path element with its dot ("" when there is none).
std::string fileExtension(std::string_view path);
// UTF-8 when valid (a byte-order mark dropped), else ISO 8859-1 with the Turkish letters of
// Windows-1254.
std::string decodeText(std::string_view bytes);
bool validUtf8(std::string_view s);
std::string stripHTML(std::string_view html);
Result<std::string> extractPDF(const std::string& path);
Result<std::string> extractOOXML(const std::string& path, const std::function<bool(const std::string&)>& entryFilter,
                                 std::string_view paragraph);
// Names compared with their first digit runs ordered by length: slide2 before slide10.
bool natLess(std::string_view a, std::string_view b);
// Sorts with natLess; safe also where natLess is not a consistent order.
void natSort(std::vector<std::string>& names);
Result<std::string> extractXLSX(const std::string& path);
std::string normalizeDocText(std::string_view text);

// ---- Knowledge base ----

struct DocHit {
  std::string doc;
  std::string text;
};
void to_json(json& j, const DocHit& h);

const std::vector<std::string>& docStopwords();

// {"id", "name"} of the new document.
Result<json> addDocumentFile(const std::string& path);
std::vector<std::string> chunkText(std::string_view text);
Result<int64_t> indexDocument(const std::string& name, const std::string& kind, int64_t size, std::string_view text);
// Deletes the document with its chunks and index rows in one transaction.
Error deleteDocument(int64_t id);
std::string ftsQuery(std::string_view text);
// nullopt when the text has no searchable word.
std::optional<std::vector<DocHit>> searchDocs(std::string_view text, int64_t limit);
int64_t activeDocChars();

struct DocsSection {
  std::string text;
  bool search = false;  // the knowledge base was searched: offer the search tool
};
DocsSection docsPromptSection(std::string_view lastMessage);

// The result of the search_documents tool for its query text.
json searchDocumentsTool(const std::string& query);

// docs:list, docs:add, docs:addText, docs:setActive, docs:delete, docs:search, docs:text.
void registerDocs(ChannelTable& app);

}  // namespace kvt
