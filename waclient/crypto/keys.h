// Curve25519 key pairs and pre-keys of the linked device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wa::crypto {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};
  bool operator==(const KeyPair&) const = default;
};

struct PreKey {
  KeyPair Pair;
  uint32_t KeyID = 0;
  std::optional<Signature64> Signature;  // only on the signed pre-key
  bool operator==(const PreKey&) const = default;
};

// Clears the low three bits of the first byte and the top bit of the last, sets its next bit.
Key32 Clamp(Key32 priv);
// 32 secure random bytes, clamped, and their public key. A failing random source aborts.
KeyPair NewKeyPair();
// Keeps the private key as given and derives its public key.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// The public key of a private key (X25519 base-point multiplication).
Key32 PublicKeyOf(const Key32& priv);
// A new pre-key signed by this identity key pair: XEdDSA over 0x05 followed by its public key.
PreKey CreateSignedPreKey(const KeyPair& identity, uint32_t keyID);

// Bytes held in a text, as the stores pass them; none when the length differs.
std::optional<Key32> ToKey32(std::string_view bytes);
std::optional<Signature64> ToSignature64(std::string_view bytes);
template <size_t N>
std::string_view AsBytes(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace wa::crypto
