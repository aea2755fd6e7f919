// The system prompt of a reply turn, built afresh from the shop's settings, catalogue and
// knowledge. Always Turkish; one line names the language to answer in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"
#include "settings.h"

namespace kvt {

// style: "tools" or "markers"; nowMs: the agent's clock.
std::string buildSystemPrompt(const std::string& style, bool priceList, int64_t nowMs, const Settings& s);

std::string scopeWords();
std::string knowledgeText();
std::string catalogText();
// "5 Mart 2026 Perşembe 14:07" in local time.
std::string trFullDate(int64_t ms);

// Whether appointments are switched on in the stored settings.
bool appointmentsEnabled();

}  // namespace kvt
