// Reading attributes: the rules behind AttrUtility's getters.
#include "binary/attrs.h"

#include <charconv>
#include <limits>

#include "util/format.h"

namespace wa::binary {
namespace {

// Turns a node's attribute values into typed results, recording each problem instead of stopping.
// GetJID and GetString look the key up in Attrs; the integer and bool getters parse the text
// GetString hands them, and the two time getters convert what GetInt64 hands them. Errors gathers
// the failures of these layers in the order met, and Error() folds them into one error. A getter
// that gets false from the one below adds nothing, since the failure is already recorded or the
// key was absent and not required.
kvt::Error parseError(std::string_view text, const kvt::Sentinel& kind) {
  return kvt::Error::withSentinel(kvt::format("parsing %q: %s", text, kind.text), kind);
}

// Takes a whole string of ASCII digits, with one leading sign for signed types: "+5" gives 5 as
// int64_t but ErrSyntax as uint64_t. Errors quote s as it came, sign included.
template <class T>
kvt::Result<T> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if constexpr (std::is_signed_v<T>) {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
  }
  // Catches a lone sign as well as an empty value.
  if (digits.empty()) return parseError(s, ErrSyntax);
  for (char c : digits)
    if (c < '0' || c > '9') return parseError(s, ErrSyntax);
  T v{};
  // from_chars reads the sign itself for signed types; give it back the minus.
  std::string_view in = neg ? s.substr(s.size() - digits.size() - 1) : digits;
  auto [p, ec] = std::from_chars(in.data(), in.data() + in.size(), v);
  if (ec == std::errc::result_out_of_range) return parseError(s, ErrRange);
  if (ec != std::errc() || p != in.data() + in.size()) return parseError(s, ErrSyntax);
  return v;
}

}  // namespace

std::string ErrorList::text() const {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ' ';
    out += errors[i].message();
  }
  return out + "]";
}

std::pair<wa::JID, bool> AttrUtility::GetJID(std::string_view key, bool require) {
  const Value* v = Attrs.find(key);
  if (!v) {
    if (require) Errors.push_back(kvt::errorf("didn't find required JID attribute '%s'", key));
    return {wa::JID{}, false};
  }
  // The value must already be held as a JID; a string is not parsed into one. A wrong type is
  // recorded even when require is false.
  if (const auto* j = v->jid()) return {*j, true};
  Errors.push_back(kvt::errorf("expected attribute '%s' to be JID, but was %T", key,
                               kvt::TypeName{v->typeName()}));
  return {wa::JID{}, false};
}

std::pair<std::string, bool> AttrUtility::GetString(std::string_view key, bool require) {
  const Value* v = Attrs.find(key);
  if (!v) {
    if (require) Errors.push_back(kvt::errorf("didn't find required attribute '%s'", key));
    return {std::string(), false};
  }
  if (const auto* s = v->text()) return {*s, true};
  Errors.push_back(kvt::errorf("expected attribute '%s' to be string, but was %T", key,
                               kvt::TypeName{v->typeName()}));
  return {std::string(), false};
}

// The require flag governs absence alone: a present value that does not parse, such as "12x", is
// recorded for optional reads too.
std::pair<int64_t, bool> AttrUtility::GetInt64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto r = parseDecimal<int64_t>(s);
  if (!r.ok()) {
    Errors.push_back(kvt::errorf("failed to parse int in attribute '%s': %w", key, r.err));
    return {0, false};
  }
  return {r.value, true};
}

std::pair<uint64_t, bool> AttrUtility::GetUint64(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {0, false};
  auto r = parseDecimal<uint64_t>(s);
  if (!r.ok()) {
    Errors.push_back(kvt::errorf("failed to parse uint in attribute '%s': %w", key, r.err));
    return {0, false};
  }
  return {r.value, true};
}

std::pair<bool, bool> AttrUtility::GetBool(std::string_view key, bool require) {
  auto [s, ok] = GetString(key, require);
  if (!ok) return {false, false};
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
    return {true, true};
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return {false, true};
  Errors.push_back(
      kvt::errorf("failed to parse bool in attribute '%s': %w", key, parseError(s, ErrSyntax)));
  return {false, false};
}

namespace {

// n units after the epoch; values that the clock cannot hold are refused, not wrapped.
template <class Unit>
std::pair<UnixTime, bool> timeOf(AttrUtility& a, std::string_view key, bool require) {
  auto [n, ok] = a.GetInt64(key, require);
  if (!ok) return {std::nullopt, false};
  // Zero is a successful read of no time, hence nullopt with true; the failures give nullopt with
  // false.
  if (n == 0) return {std::nullopt, true};
  using Clock = std::chrono::system_clock;
  // The largest count of whole Units the clock can hold: 9223372036 seconds if it ticks in
  // nanoseconds. The test must come before the final cast, whose multiplication could overflow.
  constexpr int64_t limit = std::chrono::duration_cast<Unit>(Clock::duration::max()).count();
  if (n > limit || n < -limit) {
    a.Errors.push_back(kvt::errorf("failed to parse int in attribute '%s': %w", key,
                                   parseError(std::to_string(n), ErrRange)));
    return {std::nullopt, false};
  }
  return {Clock::time_point(std::chrono::duration_cast<Clock::duration>(Unit(n))), true};
}

}  // namespace

std::pair<UnixTime, bool> AttrUtility::GetUnixTime(std::string_view key, bool require) {
  return timeOf<std::chrono::seconds>(*this, key, require);
}

std::pair<UnixTime, bool> AttrUtility::GetUnixMilli(std::string_view key, bool require) {
  return timeOf<std::chrono::milliseconds>(*this, key, require);
}

kvt::Error AttrUtility::Error() const {
  if (Errors.empty()) return {};
  ErrorList list{Errors};
  // Built before list is moved into the error. The list is a copy, so Errors stays filled and OK()
  // stays false afterwards.
  std::string text = list.text();
  return kvt::Error::typed(std::move(text), std::move(list), Errors);
}

// The reader keeps a reference to this node's map, so the node must outlive it.
AttrUtility Node::AttrGetter() const { return AttrUtility(Attrs); }

}  // namespace wa::binary
