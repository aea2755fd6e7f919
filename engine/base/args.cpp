/*
 * Turns the loosely typed JSON arguments of a channel call into C++ values. The plain readers fall
 * back to an empty or zero value, while the record id readers return a Result, because a mistyped
 * id must not quietly become 0, which means no record. Args::id and memberId both end in recordId,
 * so the same rule holds for positional arguments and object members.
 */
#include "base/args.h"

#include <cstdio>

#include "base/settings.h"

namespace kvt {

std::string fixed6(double d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // Rounding can leave a negative zero: -0.0000004 prints as "-0.000000" and would otherwise come
  // out as "-0".
  if (s == "-0") s = "0";
  return s;
}

std::string Args::str(size_t i) const {
  const json* v = at(i);
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_null()) return "";
  return fixed6(parseNum(*v));
}

double Args::num(size_t i) const {
  const json* v = at(i);
  return v ? parseNum(*v).v : 0.0;
}

bool Args::boolean(size_t i) const {
  const json* v = at(i);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  // Any text but the empty one is true here, "0" and "false" included; truthy below treats "0" as
  // false.
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return false;
}

json Args::obj(size_t i) const {
  const json* v = at(i);
  if (v && v->is_object()) return *v;
  return json::object();
}

std::vector<std::string> Args::strs(size_t i) const {
  const json* v = at(i);
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  // A non-text element keeps its place as "", so the result is as long as the array.
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

bool Args::missing(size_t i) const {
  const json* v = at(i);
  return !v || v->is_null();
}

Result<int64_t> Args::id(size_t i) const { return recordId(at(i)); }

Result<int64_t> recordId(const json* v) {
  const Error bad("geçersiz kayıt numarası");
  if (!v || v->is_null()) return int64_t(0);
  // is_number_integer() is true for unsigned values as well, so they are kept out here: read as
  // int64_t, one past the range would turn negative.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t n = v->get<int64_t>();
    if (n < 0) return {0, bad};
    return n;
  }
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    // The cast below is exact only up to 2^63-1, so larger values are refused first.
    if (n > uint64_t(INT64_MAX)) return {0, bad};
    return int64_t(n);
  }
  double d;
  if (v->is_number_float()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return int64_t(0);
    d = parseNumText(s).v;
    // A zero counts only when the text is made of signs, zeros and separators: "0,00" is id 0, but
    // a text with a letter in it that reads as 0 is an error.
    if (d == 0 && s.find_first_not_of("+-0.,") != std::string::npos) return {0, bad};
  } else {
    return {0, bad};
  }
  // 2^63 is the first double past the range; a conversion of anything at or above it is undefined.
  if (!std::isfinite(d) || d < 0 || d >= 9223372036854775808.0 || std::floor(d) != d) return {0, bad};
  // The value is whole and in range by now: 12.0 gives 12, while 12.5 was refused above.
  return static_cast<int64_t>(d);
}

Result<int64_t> memberId(const json& obj, const std::string& key) {
  if (!obj.is_object()) return int64_t(0);
  auto it = obj.find(key);
  // An absent member is passed on as a null pointer, which recordId reads as 0.
  return recordId(it == obj.end() ? nullptr : &*it);
}

double mNum(const json& obj, const std::string& key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  return parseNum(*it).v;
}

}  // namespace kvt

namespace kvt {

std::string argStr(const json& m, const std::string& key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Integers pass through double here, so those beyond 2^53 can lose their last digits.
  if (it->is_number()) return numberText(it->get<double>());
  return it->dump();
}

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !s.empty() && s != "0";
  }
  return false;
}

}  // namespace kvt
