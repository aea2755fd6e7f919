// Nesting depth of a JSON text, checked before parsing so that deep input never recurses.
#pragma once

#include <string_view>

namespace kvt {

// True when no array or object in text nests deeper than maxDepth (strings are skipped).
bool jsonDepthWithin(std::string_view text, int maxDepth);

}  // namespace kvt
