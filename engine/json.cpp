/*
 * Turns JSON values into text and back, and reads members without throwing on a wrong shape.
 * encodeJson scans the value first, refuses non-finite numbers, and copies and rewrites it only if
 * a whole number is stored as a real. decodeJson checks the nesting depth before it parses.
 */
#include "json.h"

#include <charconv>
#include <cmath>

#include "util/format.h"
#include "util/json_depth.h"

namespace kvt {

namespace {

// Up to this size a double holds every whole number exactly; larger reals are left as they are.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53

// Returns an error for a non-finite number; sets needsFix when a whole real is present.
Error scan(const json& v, bool& needsFix) {
  switch (v.type()) {
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return Error(format("unsupported value: %v", d));
      if (d == std::trunc(d) && std::fabs(d) <= kMaxExact) needsFix = true;
      return {};
    }
    case json::value_t::object:
    case json::value_t::array:
      for (const auto& e : v) {
        if (auto err = scan(e, needsFix)) return err;
      }
      return {};
    default:
      return {};
  }
}

// Rewrites in place at every depth: 3.0 becomes 3, while 2.5 and 1e300 stay reals.
void fixWhole(json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == std::trunc(d) && std::fabs(d) <= kMaxExact) {
      if (d == 0 && std::signbit(d)) v = 0;
      else v = static_cast<int64_t>(d);
    }
  } else if (v.is_structured()) {
    for (auto& e : v) fixWhole(e);
  }
}

}  // namespace

Result<std::string> encodeJson(const json& v) {
  bool needsFix = false;
  if (auto err = scan(v, needsFix)) return err;
  if (!needsFix) return v.dump(-1, ' ', false, json::error_handler_t::replace);
  json copy = v;
  fixWhole(copy);
  return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

Error jsonTooDeep() { return Error(format("JSON en çok %d düzey iç içe olabilir", kMaxJsonDepth)); }

bool jsonDepthOk(std::string_view text, int maxDepth) { return kvt::jsonDepthWithin(text, maxDepth); }

Result<json> decodeJson(std::string_view text) {
  // Checked on the raw text, before a nested value exists that recursive walks such as scan would
  // have to descend.
  if (!jsonDepthOk(text)) return jsonTooDeep();
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  return v;
}

std::string numberText(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= kMaxExact) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return formatFloatV(d);
}

// The result points into obj or to one shared null, so it must not be kept longer than obj.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string memberStr(const json& obj, const char* key) {
  const json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void readBool(const json& obj, const char* key, bool& out) {
  const json& v = member(obj, key);
  // A missing or non-boolean member leaves out untouched, so the caller's default stands.
  if (v.is_boolean()) out = v.get<bool>();
}

std::string jsonStringBody(std::string_view text) {
  std::string quoted = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  // Drops the surrounding quotes that dump adds: a"b is dumped as "a\"b" and returned as a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace kvt
