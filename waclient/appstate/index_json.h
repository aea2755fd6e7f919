// The JSON array of strings that keys an app-state entry. The encoding is byte-exact because
// the index MAC covers it: compact, with <, >, &, U+2028 and U+2029 escaped and each byte of
// invalid UTF-8 written as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace wa::appstate {

std::string encodeIndexJSON(const std::vector<std::string>& index);
// A JSON array of strings (or null, giving no elements); null elements read as "".
kvt::Result<std::vector<std::string>> decodeIndexJSON(std::string_view json);

}  // namespace wa::appstate
