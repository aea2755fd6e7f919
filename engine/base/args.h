// The positional arguments of one channel call, with readers that never fail.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "util/error.h"

namespace kvt {

class Args {
 public:
  Args(const std::vector<json>& a) : a_(a) {}  // NOLINT

  std::string str(size_t i) const;
  double num(size_t i) const;
  bool boolean(size_t i) const;
  json obj(size_t i) const;  // never null: an empty object when not an object
  std::vector<std::string> strs(size_t i) const;
  bool missing(size_t i) const;
  // The argument as a record id (see recordId).
  Result<int64_t> id(size_t i) const;
  size_t size() const { return a_.size(); }

 private:
  const json* at(size_t i) const { return i < a_.size() ? &a_[i] : nullptr; }
  const std::vector<json>& a_;
};

// One member of a decoded object read with the tolerant number rule.
double mNum(const json& obj, const std::string& key);
// A record id given to a channel: a whole number from 0 to 2^63-1, also as text; missing, null
// and "" read as 0 (no record, or a new one). Anything else, a fraction, a negative number or one
// past the range, is the error "geçersiz kayıt numarası".
Result<int64_t> recordId(const json* v);
// The member of an object as a record id.
Result<int64_t> memberId(const json& obj, const std::string& key);
// A number as a whole count or position: the whole part, 0 for NaN, values past the range held
// at its ends.
inline int64_t truncId(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}
// A number printed in fixed point with six decimals, trailing zeros and point stripped.
std::string fixed6(double d);

}  // namespace kvt

namespace kvt {

// One value of a JSON argument map as text: missing or null give "", texts themselves, numbers
// in plain digits when whole (up to 2^53) else in shortest form, booleans as true/false.
std::string argStr(const json& m, const std::string& key);
// The truth rule of record flags: true, a number other than 0, or a text other than "" and "0".
bool truthy(const json& v);

}  // namespace kvt
