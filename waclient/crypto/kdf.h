// HKDF-SHA256 (RFC 5869) in one call.
#pragma once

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

}  // namespace wa::crypto
