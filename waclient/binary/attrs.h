// The typed reader of a node's attributes. Getters never stop the caller: each problem is
// recorded, and the caller checks OK() or returns Error() when it has read what it needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary/node.h"
#include "types/records.h"
#include "util/error.h"

namespace wa::binary {

// What the number parsing of the getters reports, wrapped in their errors.
inline const kvt::Sentinel ErrSyntax{"invalid syntax"};
inline const kvt::Sentinel ErrRange{"value out of range"};

// A point in time read from an attribute; nullopt is the zero time (no time at all).
using UnixTime = std::optional<std::chrono::system_clock::time_point>;

// The time as the records keep it; the zero time for none.
inline Time toTime(const UnixTime& t) {
  return t ? std::chrono::time_point_cast<std::chrono::microseconds>(*t) : Time{};
}

// A list of errors that is itself an error: "[first second ...]".
struct ErrorList {
  std::vector<kvt::Error> errors;
  std::string text() const;
};

class AttrUtility {
 public:
  explicit AttrUtility(const binary::Attrs& attrs) : Attrs(attrs) {}

  const binary::Attrs& Attrs;     // the node's own map
  std::vector<kvt::Error> Errors;  // in the order met

  std::pair<wa::JID, bool> GetJID(std::string_view key, bool require);
  std::optional<wa::JID> OptionalJID(std::string_view key) {
    auto [j, ok] = GetJID(key, false);
    return ok ? std::optional<wa::JID>(std::move(j)) : std::nullopt;
  }
  wa::JID OptionalJIDOrEmpty(std::string_view key) { return GetJID(key, false).first; }
  wa::JID JID(std::string_view key) { return GetJID(key, true).first; }

  std::pair<std::string, bool> GetString(std::string_view key, bool require);
  std::string OptionalString(std::string_view key) { return GetString(key, false).first; }
  std::string String(std::string_view key) { return GetString(key, true).first; }

  std::pair<int64_t, bool> GetInt64(std::string_view key, bool require);
  int64_t OptionalInt(std::string_view key) { return GetInt64(key, false).first; }
  int64_t Int(std::string_view key) { return GetInt64(key, true).first; }
  int64_t Int64(std::string_view key) { return GetInt64(key, true).first; }

  std::pair<uint64_t, bool> GetUint64(std::string_view key, bool require);
  uint64_t Uint64(std::string_view key) { return GetUint64(key, true).first; }

  std::pair<bool, bool> GetBool(std::string_view key, bool require);
  bool OptionalBool(std::string_view key) { return GetBool(key, false).first; }
  bool Bool(std::string_view key) { return GetBool(key, true).first; }

  std::pair<binary::UnixTime, bool> GetUnixTime(std::string_view key, bool require);
  binary::UnixTime OptionalUnixTime(std::string_view key) { return GetUnixTime(key, false).first; }
  binary::UnixTime UnixTime(std::string_view key) { return GetUnixTime(key, true).first; }

  std::pair<binary::UnixTime, bool> GetUnixMilli(std::string_view key, bool require);
  binary::UnixTime OptionalUnixMilli(std::string_view key) { return GetUnixMilli(key, false).first; }
  binary::UnixTime UnixMilli(std::string_view key) { return GetUnixMilli(key, true).first; }

  bool OK() const { return Errors.empty(); }
  // No error when none was recorded, else the recorded errors as one ErrorList error.
  kvt::Error Error() const;
};

}  // namespace wa::binary
