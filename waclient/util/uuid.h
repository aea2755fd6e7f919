// Random (version 4) UUIDs from the system's secure random source.
#pragma once

#include <string>

namespace kvt {

std::string newUUID();
// n secure random bytes.
std::string randomBytes(size_t n);

}  // namespace kvt
