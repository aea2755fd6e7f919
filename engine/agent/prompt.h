// The system prompt of a reply turn, built afresh from the shop's settings, catalogue and
// knowledge. Always Turkish; one line names the language to answer in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "model/models.h"

namespace kvt {

// style: "tools" or "markers"; nowMs: the agent's clock. spare: room kept for what the caller
// appends (the extra sections), so a large catalogue is copied once.
std::string buildSystemPrompt(const std::string& style, bool priceList, int64_t nowMs, const Settings& s,
                              size_t spare = 0);
// The same text, with the catalogue's escaped form and where it lies: a model request copies the
// catalogue's escape instead of escaping it anew each turn.
SystemText systemPromptParts(const std::string& style, bool priceList, int64_t nowMs, const Settings& s,
                             size_t spare = 0);

std::string scopeWords();
std::string knowledgeText();
std::string catalogText();
// The catalogue text and its escaped form as held in memory, made again only after a product or
// a picture changed.
std::shared_ptr<const EscapedText> catalogPiece();
// "5 Mart 2026 Perşembe 14:07" in local time.
std::string trFullDate(int64_t ms);

// The extra sections of a turn (appointments, customer name, documents) joined by blank lines,
// and the tool declarations that go with them ("tools" style only).
struct ExtraSections {
  std::string text;
  std::vector<ToolDef> tools;
};
ExtraSections extraSections(const std::string& style, const std::string& jid, const std::string& query,
                            int64_t nowMs);
// The declaration of the document search tool.
ToolDef searchDocumentsDef();
// The system prompt of a turn: the main prompt and, when there are any, the extra sections.
std::string joinSystemPrompt(std::string mainPrompt, const std::string& extra);

// Whether appointments are switched on in the stored settings.
bool appointmentsEnabled();

}  // namespace kvt
