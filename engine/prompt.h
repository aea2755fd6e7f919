// The system prompt of a reply turn.
#pragma once

#include <cstdint>
#include <string>

#include "settings.h"

namespace kvt {

// style is "tools" or "markers"; now is Unix ms.
std::string buildSystemPrompt(const std::string& style, bool priceList, int64_t now, const Settings& s);

}  // namespace kvt
