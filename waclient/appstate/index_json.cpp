/*
 * Writes and reads the JSON string array that identifies an app-state entry. Encoding goes element
 * by element through encodeString, which fixes one exact spelling for each character. Decoding
 * runs a small recursive-free parser over the text with a single read position and stops at the
 * first error. Both directions judge non-ASCII bytes with utf8Seq, so they agree on what counts as
 * invalid UTF-8.
 */
#include "appstate/index_json.h"

#include <cstdint>

#include "util/format.h"

namespace wa::appstate {

namespace {

// Lowercase digits are part of the exact output; uppercase would change the bytes under the index
// MAC.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t utf8Seq(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // min is the smallest code point that needs this length; it serves to reject overlong forms at
  // the end.
  size_t n;
  uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. C0 80 decodes to 0, below the
  // minimum of 0x80, and fails; E2 80 A8 gives 0x2028 and passes with length 3.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Expects a code point that is not a surrogate; the parser replaces lone ones first. 0xE9 takes
// the two-byte branch and becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      // Moving on by one byte gives each bad byte its own escape: a text ending in E2 80 yields
      // two. A valid U+FFFD in the input is copied as its three bytes instead.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Parser for one text, used once, as the position is never reset. It holds only a view, so the
// text must outlive it. pos_ never passes the end, which the substr calls rely on.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  kvt::Result<std::vector<std::string>> parse() {
    std::vector<std::string> out;
    skipWS();
    if (literal("null")) return finish(std::move(out));
    if (!eat('[')) return fail("expected '[' at the start of the index");
    skipWS();
    // The empty array is accepted only here, before the loop. After a comma the loop demands
    // another element, so ["a",] is an error.
    if (eat(']')) return finish(std::move(out));
    for (;;) {
      skipWS();
      std::string item;
      if (!literal("null")) {
        if (auto e = string(item)) return e;
      }
      out.push_back(std::move(item));
      skipWS();
      if (eat(']')) break;
      if (!eat(',')) return fail("expected ',' or ']' in the index");
    }
    return finish(std::move(out));
  }

 private:
  // Every successful parse ends here, so anything but whitespace after the array or null is
  // rejected.
  kvt::Result<std::vector<std::string>> finish(std::vector<std::string> out) {
    skipWS();
    if (pos_ != s_.size()) return fail("unexpected data after the index");
    return out;
  }
  kvt::Error fail(std::string_view what) const {
    return kvt::errorf("%s (offset %d)", what, int64_t(pos_));
  }
  void skipWS() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Consumes the word only on a full match and does not check what follows; nullx is caught later
  // by the next expected character or by finish.
  bool literal(std::string_view w) {
    if (s_.substr(pos_, w.size()) == w) {
      pos_ += w.size();
      return true;
    }
    return false;
  }
  // Reads four hex digits in either case. On a bad digit the position has already moved, so a
  // caller that wants to go on must restore it.
  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  kvt::Error string(std::string& out) {
    if (!eat('"')) return fail("expected a string in the index");
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string in the index");
      uint8_t c = uint8_t(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail("control character in a string of the index");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return fail("unterminated escape in the index");
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return fail("invalid \\u escape in the index");
            if (cp >= 0xd800 && cp < 0xdc00) {
              // A high surrogate needs its low half; alone it reads as U+FFFD.
              size_t save = pos_;
              uint32_t lo;
              if (literal("\\u") && hex4(lo) && lo >= 0xdc00 && lo <= 0xdfff) {
                // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
              } else {
                pos_ = save;
                cp = 0xfffd;
              }
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              cp = 0xfffd;
            }
            appendUTF8(out, cp);
            break;
          }
          default: return fail("invalid escape in the index");
        }
        continue;
      }
      uint32_t cp;
      size_t n = utf8Seq(s_, pos_, cp);
      if (n == 0) {
        // Invalid bytes are replaced one at a time instead of failing the parse.
        appendUTF8(out, 0xfffd);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Elements are joined with a bare comma and no spaces; an empty index gives [].
std::string encodeIndexJSON(const std::vector<std::string>& index) {
  std::string out = "[";
  for (size_t i = 0; i < index.size(); ++i) {
    if (i) out += ',';
    encodeString(out, index[i]);
  }
  out += ']';
  return out;
}

kvt::Result<std::vector<std::string>> decodeIndexJSON(std::string_view json) {
  return Parser(json).parse();
}

}  // namespace wa::appstate
