/*
 * Decodes UTF-8 into code points, changes or filters them, and encodes them again. trLower,
 * trFold, trimSpace and cleanOutsideName take this path, so invalid bytes turn into U+FFFD there,
 * while runeLen, cutRunesTo and replaceAll work on the bytes as they stand. Turkish capitals pass
 * through turkishUpper before the general lowerRune, and folding applies plainLatin last. No state
 * is kept between calls.
 */
#include "base/text.h"

namespace kvt {

std::vector<uint32_t> runes(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t r;
    size_t n;
    if (c < 0x80) { r = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { r = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { r = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { r = c & 0x07; n = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    // A sequence cut off by the end of the text is rejected before its missing bytes are read.
    bool ok = i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) ok = false;
      else r = (r << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs n bytes. A smaller result is an overlong form: C0 80
    // decodes to 0, below 0x80, and is refused.
    static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
      out.push_back(0xFFFD);
      // Only the first byte is given up, so a good character after it survives: E2 82 41 reads as
      // U+FFFD, U+FFFD, A.
      ++i;
      continue;
    }
    out.push_back(r);
    i += n;
  }
  return out;
}

// Splits the code point into groups of six bits, lowest last: U+015F becomes C5 9F. The value is
// not checked, so callers pass valid code points.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

std::string fromRunes(const std::vector<uint32_t>& rs) {
  std::string out;
  out.reserve(rs.size());
  for (uint32_t r : rs) appendUtf8(out, r);
  return out;
}

// Counts the bytes that are not continuation bytes. On invalid UTF-8 this can differ from runes():
// a lone 0x80 counts as 0 here but decodes to one U+FFFD.
size_t runeLen(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cutRunesTo(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where character n + 1 starts, so no character is split; a text of n or fewer comes
      // back whole.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// Blocks whose cases lie a fixed distance apart add an offset; blocks of alternating pairs go by
// parity, the capital being even in some and odd in others. Whatever matches no rule is returned
// unchanged.
uint32_t lowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, which has no case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 0x69;  // İ
    if (r == 0x178) return 0xFF;  // Ÿ
    if (r == 0x131 || r == 0x138 || r == 0x149 || r == 0x17F) return r;
    // In these two runs the capitals are odd, unlike the rest of the block.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2) ? r + 1 : r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x180 && r <= 0x24F) {
    // Latin Extended-B: the regular pairs only.
    if ((r >= 0x1CD && r <= 0x1DC)) return (r % 2) ? r + 1 : r;
    if ((r >= 0x1DE && r <= 0x1EF) || (r >= 0x1F8 && r <= 0x21F) || (r >= 0x222 && r <= 0x233) ||
        (r >= 0x246 && r <= 0x24F))
      return (r % 2 == 0) ? r + 1 : r;
    // The digraphs come as capital, title and small form in a row, so the first is two steps from
    // the small one and the second one step.
    switch (r) {
      case 0x1C4: case 0x1C7: case 0x1CA: case 0x1F1: return r + 2;
      case 0x1C5: case 0x1C8: case 0x1CB: case 0x1F2: return r + 1;
      default: return r;
    }
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r == 0x386) return 0x3AC;
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x3D8 && r <= 0x3EF) return (r % 2 == 0) ? r + 1 : r;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
    return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x4C0) return 0x4CF;
  if (r >= 0x4C1 && r <= 0x4CE) return (r % 2) ? r + 1 : r;
  if (r >= 0x531 && r <= 0x556) return r + 48;
  if (r >= 0x10A0 && r <= 0x10C5) return r + 7264;
  if (r >= 0x1E00 && r <= 0x1EFF) {
    // Must come before the next test, whose range contains it.
    if (r == 0x1E9E) return 0xDF;
    if (r >= 0x1E96 && r <= 0x1E9F) return r;
    return (r % 2 == 0) ? r + 1 : r;
  }
  if (r >= 0x2160 && r <= 0x216F) return r + 16;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 26;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 32;
  return r;
}

namespace {
uint32_t turkishUpper(uint32_t r) {
  switch (r) {
    case 0x130: return 'i';    // İ
    case 'I': return 0x131;    // ı
    case 0x15E: return 0x15F;  // Ş
    case 0x11E: return 0x11F;  // Ğ
    case 0xDC: return 0xFC;    // Ü
    case 0xD6: return 0xF6;    // Ö
    case 0xC7: return 0xE7;    // Ç
    default: return r;
  }
}
// Knows small letters only, so it has to come after lower-casing.
uint32_t plainLatin(uint32_t r) {
  switch (r) {
    case 0x131: return 'i';
    case 0x15F: return 's';
    case 0x11F: return 'g';
    case 0xFC: return 'u';
    case 0xF6: return 'o';
    case 0xE7: return 'c';
    case 0xE2: return 'a';
    case 0xEE: return 'i';
    case 0xFB: return 'u';
    default: return r;
  }
}
}  // namespace

std::string trLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (uint32_t r : runes(s)) appendUtf8(out, lowerRune(turkishUpper(r)));
  return out;
}

std::string trFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // IŞIK becomes ışık and then isik, so it compares equal to a text typed without Turkish letters.
  for (uint32_t r : runes(s)) appendUtf8(out, plainLatin(lowerRune(turkishUpper(r))));
  return out;
}

bool isSpaceRune(uint32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The text is decoded and encoded again, so invalid bytes inside it are replaced as well.
std::string trimSpace(std::string_view s) {
  auto rs = runes(s);
  size_t b = 0, e = rs.size();
  while (b < e && isSpaceRune(rs[b])) ++b;
  while (e > b && isSpaceRune(rs[e - 1])) --e;
  return fromRunes(std::vector<uint32_t>(rs.begin() + b, rs.begin() + e));
}

namespace {
// Unicode general category Cf (format), which takes in the bidi marks, embeddings and isolates,
// the zero-width characters, the soft hyphen and the byte order mark.
bool isFormatRune(uint32_t r) {
  static const struct { uint32_t lo, hi; } kFormatRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& f : kFormatRanges)
    if (r >= f.lo && r <= f.hi) return true;
  return false;
}
}  // namespace

std::string cleanOutsideName(std::string_view s) {
  std::vector<uint32_t> kept;
  bool pendingSpace = false;
  // Decoded piecewise so a huge name costs no more than the part that is kept.
  for (size_t i = 0; i < s.size() && kept.size() < kOutsideNameMax;) {
    // The first byte tells how many bytes to hand to runes(); substr shortens the piece at the end
    // of the text.
    size_t n = 1;
    unsigned char c = s[i];
    if (c >= 0xC0 && c < 0xE0) n = 2;
    else if (c >= 0xE0 && c < 0xF0) n = 3;
    else if (c >= 0xF0) n = 4;
    auto rs = runes(s.substr(i, n));
    uint32_t r = rs.empty() ? 0xFFFD : rs[0];
    // A sequence that does not decode whole reads as one U+FFFD for its first byte; decoding
    // goes on at the next byte.
    i += rs.size() == 1 ? n : 1;
    // Tested before the control characters, since tab and newline are both: dropping them there
    // would join two words.
    if (isSpaceRune(r)) {
      // The space is only remembered and is written before the next kept character, so runs shrink
      // to one and leading or trailing ones vanish.
      pendingSpace = !kept.empty();
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || isFormatRune(r)) continue;
    if (pendingSpace) kept.push_back(' ');
    pendingSpace = false;
    // The space just added may have taken the last place. With 99 kept it becomes the 100th, the
    // letter is left out, and the loop below removes the space again.
    if (kept.size() < kOutsideNameMax) kept.push_back(r);
  }
  while (!kept.empty() && kept.back() == ' ') kept.pop_back();
  return fromRunes(kept);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without moving on, so the loop would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  // The search goes on behind the match in the source, so inserted text is not searched again: aaa
  // with aa replaced by b gives ba.
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string_view::npos);
  return out;
}

}  // namespace kvt
