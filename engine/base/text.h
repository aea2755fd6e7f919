// Text helpers shared by the engine's areas: UTF-8 runes and Turkish-aware folding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

// Decodes UTF-8; an invalid byte reads as U+FFFD.
std::vector<uint32_t> runes(std::string_view s);
void appendUtf8(std::string& out, uint32_t r);
std::string fromRunes(const std::vector<uint32_t>& rs);
size_t runeLen(std::string_view s);
// The first n code points.
std::string cutRunesTo(std::string_view s, size_t n);

// Unicode simple lower-case mapping of one code point.
uint32_t lowerRune(uint32_t r);
// Turkish lower-casing: İ→i, I→ı and the other Turkish capitals first, then simple lower case.
std::string trLower(std::string_view s);
// Turkish folding for comparisons: trLower, then ı ş ğ ü ö ç â î û to plain Latin letters.
std::string trFold(std::string_view s);

// ASCII and Unicode white space.
bool isSpaceRune(uint32_t r);
// Trims ASCII and Unicode white space at both ends.
std::string trimSpace(std::string_view s);

// A name that comes from outside (push name, contact card, business or verified name), made safe
// to store and to show the owner or the model: control, bidi and other format characters removed,
// invalid UTF-8 replaced, white space runs collapsed to one space and trimmed, cut to
// kOutsideNameMax code points.
inline constexpr size_t kOutsideNameMax = 100;
std::string cleanOutsideName(std::string_view s);

// Every occurrence of `from` replaced by `to`, left to right.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

inline bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
inline bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// ASCII letters lower-cased, every other byte kept.
inline std::string asciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace kvt
