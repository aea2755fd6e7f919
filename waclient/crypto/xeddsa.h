// XEdDSA signatures over Curve25519 keys, as the Signal protocol makes and checks them.
#pragma once

#include <string_view>

#include "crypto/keys.h"
#include "util/error.h"

namespace wa::crypto {

// Signs with a Curve25519 private key (clamped before use, so the signature matches the public
// key derived from it).
kvt::Result<Signature64> XEdDSASign(const Key32& priv, std::string_view message);
// True when the signature is valid for the 32-byte public key.
bool XEdDSAVerify(const Key32& pub, std::string_view message, std::string_view signature);

// 0x05 followed by the key: the form the Signal protocol signs and serializes.
std::string SerializedPublicKey(const Key32& pub);

}  // namespace wa::crypto
