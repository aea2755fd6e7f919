/*
 * Scans the text once with a depth counter instead of recursion, stopping at the first bracket too
 * deep: "[[1]]" with a limit of 1 fails at the second '['.
 */
#include "util/json_depth.h"

#include <cstddef>

namespace kvt {

bool jsonDepthWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // Stray closers cannot push the count below zero and hide later nesting.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace kvt
