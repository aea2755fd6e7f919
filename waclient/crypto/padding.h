// The random padding of Signal-encrypted message plaintexts: 1 to 15 bytes, each equal to the
// padding length. Sub-protocol content (version 3) carries none.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::crypto {

// Appends n bytes of value n, n from the low four bits of a secure random byte (0 reads as 15).
std::string padMessage(std::string_view plaintext);
// Same, with the random byte given (tests).
std::string padMessageWith(std::string_view plaintext, uint8_t randomByte);

// The last byte k is the padding length and the last k bytes all equal k (k = 0 is valid).
bool isValidPadding(std::string_view plaintext);

// Version 3 is returned unchanged; otherwise the padding is checked and removed.
kvt::Result<std::string> unpadMessage(std::string_view plaintext, int version);

}  // namespace wa::crypto
