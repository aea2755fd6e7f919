// X25519 key agreement (RFC 7748) on raw 32-byte keys.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::crypto {

// The public key of a private scalar (clamped internally; the scalar itself is not changed).
// Empty when the key is not 32 bytes.
std::string x25519PublicKey(std::string_view priv);
// The shared secret of priv and pub; an error for wrong sizes and for an all-zero result.
kvt::Result<std::string> x25519(std::string_view priv, std::string_view pub);

}  // namespace wa::crypto
