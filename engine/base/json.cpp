/*
 * Encodes, decodes and reads JSON values for the engine. Encoding goes through CompactWriter,
 * which walks a value recursively and appends to one string; encodeJson, appendJson and
 * appendJsonString are thin entries to it. A binary value with a special subtype carries text that
 * is already JSON, and the writer copies it through. Decoding checks the nesting depth before
 * parsing, and the member readers then take fields from the result without failing on wrong types.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "util/format.h"
#include "util/json_depth.h"

namespace kvt {

namespace {

// Up to this size a double holds every whole number exactly; the limit also keeps the cast to
// int64_t in range.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53
// The binary subtype that marks a pre-encoded answer's text.
constexpr std::uint64_t kPreEncodedSubtype = 0x4a53;

// The length of the well-formed UTF-8 text at the start of s (shortest forms only, no
// surrogates, nothing above U+10FFFF).
size_t wellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // The allowed range of the second byte, narrowed below for the lead bytes where the full range
    // would admit forbidden forms.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 followed by less than A0 would be a longer form of a two-byte character; ED followed by
      // more than 9F would be a surrogate, as ED A0 80 is U+D800.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 followed by less than 90 would encode something below U+10000; F4 followed by more than
      // 8F would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The length test comes first so that a sequence cut off at the end is never read past it.
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return i;
    i += len;
  }
  return i;
}

// Writes a value as the library's compact writer does (text kept as UTF-8, ill-formed text
// replaced), with whole reals written as integers, in one pass over the value: the library's
// writer checks and copies each character on its own, the bulk of a large answer's time.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  // Appends as it goes, so after an error out_ still holds the part written before the bad number.
  // The error passes up through the enclosing arrays and objects.
  Error value(const json& v) {
    switch (v.type()) {
      case json::value_t::null: out_ += "null"; return {};
      case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return {};
      case json::value_t::number_integer: return integer(v.get<int64_t>());
      case json::value_t::number_unsigned: return integer(v.get<uint64_t>());
      case json::value_t::number_float: {
        double d = v.get<double>();
        // Must precede the cast below, which is undefined for infinity and NaN.
        if (!std::isfinite(d)) return Error(format("unsupported value: %v", d));
        if (d == std::trunc(d) && std::fabs(d) <= kMaxExact) return integer(static_cast<int64_t>(d));  // -0 too
        out_ += v.dump();
        return {};
      }
      case json::value_t::string: text(v.get_ref<const std::string&>()); return {};
      case json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          if (auto err = value(e)) return err;
        }
        out_ += ']';
        return {};
      }
      case json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          text(it.key());
          out_ += ':';
          if (auto err = value(it.value())) return err;
        }
        out_ += '}';
        return {};
      }
      case json::value_t::binary: {
        const auto& b = v.get_binary();
        // The bytes go in unquoted and unchecked; bad text here would spoil the whole surrounding
        // document.
        if (b.has_subtype() && b.subtype() == kPreEncodedSubtype) {
          out_.append(reinterpret_cast<const char*>(b.data()), b.size());
          return {};
        }
        out_ += v.dump(-1, ' ', false, json::error_handler_t::replace);
        return {};
      }
      default: out_ += v.dump(-1, ' ', false, json::error_handler_t::replace); return {};
    }
  }

  void text(std::string_view s) {
    // One bad byte sends the entire text through the library, which puts in the replacement
    // characters; well-formed text takes the faster path below.
    if (wellFormedUtf8(s) != s.size()) {
      out_ += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
    out_ += '"';
    size_t run = 0;  // start of the characters not yet written
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // Ordinary characters are only passed over and later copied as one run. For a"b, the quote
      // at index 1 writes the run "a", then the escape, and moves run to 2; the tail "b" is
      // written after the loop.
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out_.append(esc, sizeof esc);
        }
      }
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

 private:
  template <typename T>
  Error integer(T n) {
    // The longest 64-bit integers take 20 characters. to_chars adds no terminator, so the end
    // comes from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return {};
  }

  std::string& out_;
};

}  // namespace

Result<std::string> encodeJson(const json& v) {
  std::string out;
  if (auto err = CompactWriter(out).value(v)) return err;
  return out;
}

// On error, out keeps what was appended so far; encodeJson drops its partial text instead.
Error appendJson(std::string& out, const json& v) { return CompactWriter(out).value(v); }

void appendJsonString(std::string& out, std::string_view text) { CompactWriter(out).text(text); }

json preEncodedJson(const std::string& text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kPreEncodedSubtype);
}

bool isPreEncodedJson(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kPreEncodedSubtype;
}

// Lets code that inspects an answer work on both kinds. Carried text that is malformed or too deep
// yields null, not an error.
json decodePreEncoded(const json& v) {
  if (!isPreEncodedJson(v)) return v;
  const auto& b = v.get_binary();
  auto decoded = decodeJson(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return decoded.ok() ? std::move(decoded.value) : json();
}

Error jsonTooDeep() { return Error(format("JSON en çok %d düzey iç içe olabilir", kMaxJsonDepth)); }

bool jsonDepthOk(std::string_view text, int maxDepth) { return kvt::jsonDepthWithin(text, maxDepth); }

Result<json> decodeJson(std::string_view text) {
  if (!jsonDepthOk(text)) return jsonTooDeep();
  // With exceptions turned off, a syntax error comes back as a discarded value, which is turned
  // into an error before it can reach a caller.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  return v;
}

// Uses the same whole-number rule as the writer, so 42.0 gives "42", but a number that is not
// finite is formatted here and not refused.
std::string numberText(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kMaxExact) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return formatFloatV(d);
}

const json& member(const json& obj, const char* key) {
  // A shared null that outlives the call, so a reference can be returned for a missing member. A
  // found member is a reference into obj and is valid only as long as obj is.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string memberStr(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The caller sets the default in out beforehand; a number or text such as "true" leaves it
// standing.
void readBool(const json& obj, const char* key, bool& out) {
  const json& v = member(obj, key);
  if (v.is_boolean()) out = v.get<bool>();
}

std::string jsonStringBody(std::string_view text) {
  std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  // Cuts the quotes the library put around the text. An empty text encodes as two quotes and
  // leaves an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace kvt
