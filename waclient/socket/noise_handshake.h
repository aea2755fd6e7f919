// The Noise XX handshake (Noise_XX_25519_AESGCM_SHA256) in the framework's building blocks:
// the symmetric state (hash, chaining key, cipher, nonce counter) with mix-hash, mix-key,
// encrypt/decrypt-and-hash and split, and the initiator's three message steps over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aes.h"
#include "util/error.h"

namespace wa::socket {

// The service's protocol name: 28 bytes padded with zeros to the hash length.
inline constexpr std::string_view kNoiseProtocolName{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// Bytes 0..7 zero, then the counter big-endian.
std::string noiseNonce(uint32_t counter);

class NoiseHandshake {
 public:
  // A 32-byte name is the initial hash as it is; any other length is hashed. The cipher starts
  // keyed with that hash.
  void start(std::string_view name, std::string_view prologue);
  // hash = SHA-256(hash ‖ data)
  void authenticate(std::string_view data);
  // Seals with the current key and the hash as associated data, then mixes the ciphertext in.
  kvt::Result<std::string> encrypt(std::string_view plain);
  // The counter advances also when opening fails; the hash changes only on success.
  kvt::Result<std::string> decrypt(std::string_view ciphertext);
  kvt::Error mixSharedSecretIntoKey(std::string_view priv, std::string_view pub);
  kvt::Error mixIntoKey(std::string_view data);

  struct Keys {
    crypto::Gcm write;
    crypto::Gcm read;
  };
  // The transport keys: the first is the initiator's sending key.
  kvt::Result<Keys> split();

  const std::string& hash() const { return hash_; }
  uint32_t counter() const { return counter_.load(); }

 private:
  std::string hash_;
  std::string salt_;
  crypto::Gcm key_;
  std::atomic<uint32_t> counter_{0};
};

// The initiator's side of XX: -> e; <- e, ee, s, es; -> s, se. The framework also mixes the
// first message's payload into the hash even when it is empty; the service's handshake does
// not, so that step is a switch (on only for the framework's published vectors).
class XXInitiator {
 public:
  struct Options {
    bool hashFirstPayload = false;
  };
  XXInitiator(NoiseHandshake& hs, std::string staticPriv, std::string ephemeralPriv, Options opts);
  XXInitiator(NoiseHandshake& hs, std::string staticPriv, std::string ephemeralPriv)
      : XXInitiator(hs, std::move(staticPriv), std::move(ephemeralPriv), Options{}) {}

  const std::string& ephemeralPublic() const { return ePub_; }
  const std::string& staticPublic() const { return sPub_; }

  // The first message: the ephemeral key, then the payload in the clear.
  std::string writeHello(std::string_view payload = {});
  struct ServerHello {
    std::string serverStatic;
    std::string payload;
  };
  // The responder's parts: ephemeral key, encrypted static key, encrypted payload.
  kvt::Result<ServerHello> readServerHello(std::string_view ephemeral,
                                           std::string_view encryptedStatic,
                                           std::string_view encryptedPayload);
  struct Finish {
    std::string encryptedStatic;
    std::string encryptedPayload;
  };
  kvt::Result<Finish> writeFinish(std::string_view payload);

 private:
  NoiseHandshake& hs_;
  std::string sPriv_, sPub_, ePriv_, ePub_, remoteEphemeral_;
  Options opts_;
};

}  // namespace wa::socket
