// HKDF-SHA256 (RFC 5869) and PBKDF2-HMAC-SHA256 (RFC 8018), each in one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::crypto {

// The most HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr size_t kHkdfMaxLength = 255 * 32;

// length bytes of HKDF-SHA256 over key; an absent salt is hash-length zero bytes. A length of
// 0 gives no bytes; one above kHkdfMaxLength is an error.
kvt::Result<std::string> hkdfSha256(std::string_view key, std::optional<std::string_view> salt,
                                    std::string_view info, size_t length);

// length bytes of PBKDF2 with HMAC-SHA256. Zero iterations, or a count or length above
// what the library takes (INT_MAX), is an error; a length of 0 gives no bytes.
kvt::Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                      uint32_t iterations, size_t length);

}  // namespace wa::crypto
