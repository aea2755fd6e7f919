#include "args.h"

#include <cstdio>

#include "settings.h"

namespace kvt {

std::string fixed6(double d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.6f", d);
  std::string s(buf);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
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
