#include "crypto/keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "crypto/xeddsa.h"

namespace wa::crypto {

Key32 Clamp(Key32 priv) {
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return priv;
}

Key32 PublicKeyOf(const Key32& priv) {
  Key32 pub{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t n = pub.size();
  // X25519 of a 32-byte scalar with the base point cannot fail; a failure here means OpenSSL is
  // unusable, which no caller could recover from.
  if (!k || EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != pub.size()) std::abort();
  EVP_PKEY_free(k);
  return pub;
}

KeyPair NewKeyPair() {
  Key32 priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) std::abort();
  return NewKeyPairFromPrivateKey(Clamp(priv));
}

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  KeyPair kp;
  kp.Priv = priv;
  kp.Pub = PublicKeyOf(priv);
  return kp;
}

PreKey CreateSignedPreKey(const KeyPair& identity, uint32_t keyID) {
  PreKey pk;
  pk.Pair = NewKeyPair();
  pk.KeyID = keyID;
  auto sig = XEdDSASign(identity.Priv, SerializedPublicKey(pk.Pair.Pub));
  if (!sig.ok()) std::abort();  // only a broken crypto provider fails here
  pk.Signature = sig.value;
  return pk;
}

std::optional<Key32> ToKey32(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Key32 k;
  std::memcpy(k.data(), bytes.data(), 32);
  return k;
}

std::optional<Signature64> ToSignature64(std::string_view bytes) {
  if (bytes.size() != 64) return std::nullopt;
  Signature64 s;
  std::memcpy(s.data(), bytes.data(), 64);
  return s;
}

}  // namespace wa::crypto
