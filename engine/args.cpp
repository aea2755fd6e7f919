/*
 * Reads positional JSON arguments and object members as plain C++ values, giving an empty or zero
 * value where one is missing. Numbers go through parseNum, and a number asked for as text is
 * printed by fixed6.
 */
#include "args.h"

#include <cstdio>

#include "settings.h"

namespace kvt {

std::string fixed6(double d) {
  // The largest double has 309 digits before the point; with sign, point and six decimals it still
  // fits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  std::string s(buf);
  // "inf" and "nan" have no point and stay whole. 2.500000 becomes "2.5" and 100.000000 becomes
  // "100", its own zeros kept because stripping stops at the point.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A tiny negative such as -0.0000001 rounds to "-0.000000" and is stripped to "-0".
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
  // Elements that are not texts become "" so the others keep their positions.
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

bool Args::missing(size_t i) const {
  const json* v = at(i);
  return !v || v->is_null();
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
  if (it->is_number()) return numberText(it->get<double>());
  return it->dump();
}

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Unlike Args::boolean, the text "0" is false here; "false" is still true in both.
    return !s.empty() && s != "0";
  }
  return false;
}

}  // namespace kvt
