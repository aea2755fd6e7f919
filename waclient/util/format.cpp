/*
 * Turns a format string and an array of tagged arguments into text. vformat copies plain
 * characters and parses each directive into a Spec, then takes the next argument, renders it by
 * verb and kind, and hands the body to pad for the width. Arguments are consumed strictly from
 * left to right, with '*' taking one as well. Bad directives do not fail: they leave a "%!" marker
 * in the output. The UTF-8 helpers let widths and precisions count characters, and let quote tell
 * valid text from stray bytes.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kvt {

namespace {

// Here -1 means "not given", which differs from 0: "%.0s" prints nothing, while "%s" prints the
// whole text.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" counts as 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text that already fills the width is never cut. Left alignment wins over zero fill, and zeros
// are used only for numeric bodies: -5 with "%04d" has length 2 and a fill of 2, giving "-005".
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  size_t len = runeCount(body);
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = sp.width - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
      out += body[0];
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// When both flags are set, '+' wins over the space; negative numbers keep just their '-'.
std::string intText(int64_t v, const Spec& sp) {
  std::string s = std::to_string(v);
  if (v >= 0 && sp.plus) s.insert(s.begin(), '+');
  else if (v >= 0 && sp.space) s.insert(s.begin(), ' ');
  return s;
}

std::string hexOf(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string hexInt(uint64_t v, bool upper) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Handles NaN and infinities itself, so their spelling does not depend on snprintf. Without a
// precision, 'g' gives the shortest round-trip text and the other verbs use 6 digits. The doubled
// %% leaves one literal percent sign, so precision 2 and verb 'f' build "%.2f".
std::string floatWith(double d, char verb, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (verb == 'g' && prec < 0) return formatFloatV(d);
  char fmtbuf[16];
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec < 0 ? 6 : prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, d);
  return buf;
}

// Picks one to four bytes by the size of r and does not check that r is a valid code point.
void appendRune(std::string& s, uint32_t r) {
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 rune; returns its length, or 0 for an invalid sequence.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0x80) { r = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest value each length may encode; this rejects overlong forms such as C0 80, which
  // would decode to 0. Surrogates and values above 0x10FFFF are refused too.
  static const uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Decides what quote copies as it is; control, invisible and private-use characters are escaped
// instead.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

std::string typeOf(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: return "string";
    case FmtArg::Kind::Int: return "int";
    case FmtArg::Kind::Uint: return "uint";
    case FmtArg::Kind::Float: return "float64";
    case FmtArg::Kind::Bool: return "bool";
    case FmtArg::Kind::Err: return "*errors.errorString";
    case FmtArg::Kind::Type: return std::string(a.str());
    case FmtArg::Kind::Bytes: return "[]uint8";
    case FmtArg::Kind::Null: return "<nil>";
  }
  return "";
}

std::string plain(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str:
    case FmtArg::Kind::Type:
    case FmtArg::Kind::Bytes: return std::string(a.str());
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Float: return floatWith(a.f(), 'g', -1);
    case FmtArg::Kind::Bool: return a.i() ? "true" : "false";
    case FmtArg::Kind::Err: return *a.err() ? a.err()->message() : "<nil>";
    case FmtArg::Kind::Null: return "<nil>";
  }
  return "";
}

// Stops at the first byte of the character after the limit, so a character is not split: "héllo"
// cut to 2 gives "hé", which is 3 bytes.
std::string truncRunes(std::string s, int prec) {
  if (prec < 0) return s;
  size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == static_cast<size_t>(prec)) break;
      ++n;
    }
  }
  s.resize(i);
  return s;
}

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form, then places the decimal
// point itself. Zero returns early, with its sign kept.
std::string formatFloatV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci = [-]D[.DDD]e[+-]XX
  bool neg = sci[0] == '-';
  // The sign goes first, so that digits[0] below is a digit.
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  // Exponents from -4 to 5 print in plain form: 250000 has exponent 5 and stays plain, while
  // 1000000 has exponent 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow "0.".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // 1234.5 has digits "12345" and exponent 3, so four digits go before the point. 250000 has
    // only "25" for six places and is filled up with four zeros.
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out += '.';
      out.append(digits, intLen, std::string::npos);
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    // An invalid sequence costs one byte, written as \xNN; decoding resumes at the next byte, so
    // valid text after it survives.
    if (n == 0) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      ++i;
      continue;
    }
    i += n;
    // The continue statements in this switch go on with the outer loop and skip the printable
    // check below.
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      appendRune(out, r);
    } else {
      char b[16];
      if (r < 0x80) std::snprintf(b, sizeof b, "\\x%02x", r);
      else if (r < 0x10000) std::snprintf(b, sizeof b, "\\u%04x", r);
      else std::snprintf(b, sizeof b, "\\U%08x", r);
      out += b;
    }
  }
  out += '"';
  return out;
}

// Argument lifetimes are the caller's concern: args refer to strings and errors without copying
// them, except for a sentinel. Arguments left over at the end are ignored.
std::string vformat(std::string_view fmt, const FmtArg* args, size_t n, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // A leading 0 is taken here as a flag, so "%05d" sets zero and leaves 5 for the width.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    // Reads a number or '*' into dst, and leaves dst alone when neither is there. A '*' uses up an
    // argument even when that is missing or not a signed integer, and then yields 0.
    auto readNum = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        dst = argi < n && args[argi].kind() == FmtArg::Kind::Int ? static_cast<int>(args[argi].i()) : 0;
        ++argi;
        ++i;
        return;
      }
      int v = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        v = (v < 0 ? 0 : v * 10) + (fmt[i] - '0');
        ++i;
      }
      if (v >= 0) dst = v;
    };
    readNum(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // Set before reading, so a point with no digits, as in "%.f", means precision 0.
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // A literal percent sign is handled before the argument check because it consumes none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    using K = FmtArg::Kind;
    switch (verb) {
      case 'w':
        // An Error holding no error is not kept as a cause, though it still prints as "<nil>".
        if (a.kind() == K::Err && wrapped && *a.err()) wrapped->push_back(*a.err());
        [[fallthrough]];
      case 'v':
      case 's':
        if (a.kind() == K::Int) pad(out, intText(a.i(), sp), sp, true);
        else if (a.kind() == K::Float) pad(out, sp.prec >= 0 ? floatWith(a.f(), 'g', sp.prec) : formatFloatV(a.f()), sp, true);
        else pad(out, truncRunes(plain(a), sp.prec), sp, false);
        break;
      case 'd':
        if (a.kind() == K::Int) pad(out, intText(a.i(), sp), sp, true);
        else if (a.kind() == K::Uint) pad(out, std::to_string(a.u()), sp, true);
        else if (a.kind() == K::Bool) pad(out, a.i() ? "1" : "0", sp, true);
        else pad(out, plain(a), sp, false);
        break;
      case 'q':
        // An integer is taken as a code point, so 65 prints as 'A' in single quotes.
        if (a.kind() == K::Int || a.kind() == K::Uint) {
          std::string r;
          appendRune(r, static_cast<uint32_t>(a.kind() == K::Int ? a.i() : a.u()));
          pad(out, "'" + r + "'", sp, false);
        } else {
          pad(out, quote(plain(a)), sp, false);
        }
        break;
      case 'x':
      case 'X': {
        bool up = verb == 'X';
        std::string body;
        // Adding 1 before negating avoids overflow for the smallest int64_t, which has no positive
        // counterpart. For -255 this gives 254, then 255, so the text is "-ff".
        if (a.kind() == K::Int) body = a.i() < 0 ? "-" + hexInt(static_cast<uint64_t>(-(a.i() + 1)) + 1, up) : hexInt(a.i(), up);
        else if (a.kind() == K::Uint) body = hexInt(a.u(), up);
        else if (a.kind() == K::Bool) body = a.i() ? "1" : "0";
        else body = hexOf(plain(a), up);
        if (sp.sharp) body = (up ? "0X" : "0x") + body;
        pad(out, body, sp, true);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        double d = a.kind() == K::Float ? a.f() : a.kind() == K::Int ? static_cast<double>(a.i())
                                               : a.kind() == K::Uint ? static_cast<double>(a.u()) : 0;
        std::string body = floatWith(d, static_cast<char>(verb == 'F' ? 'f' : verb), sp.prec);
        // Positive infinity already carries its '+', and NaN fails d >= 0, so neither gains a
        // sign.
        if (d >= 0 && sp.plus && body[0] != '+') body.insert(body.begin(), '+');
        pad(out, body, sp, true);
        break;
      }
      case 't':
        pad(out, a.kind() == K::Bool ? (a.i() ? "true" : "false") : plain(a), sp, false);
        break;
      case 'c': {
        std::string r;
        appendRune(r, static_cast<uint32_t>(a.kind() == K::Int ? a.i() : a.u()));
        pad(out, r, sp, false);
        break;
      }
      case 'T':
        pad(out, typeOf(a), sp, false);
        break;
      default:
        // An unknown verb still consumes its argument and shows it: 5 with "%z" gives "%!z(5)".
        out += "%!";
        out += verb;
        out += '(' + plain(a) + ')';
        break;
    }
  }
  return out;
}

}  // namespace kvt
