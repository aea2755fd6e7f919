// Linking by an eight-character code typed on the phone: the code, the companion's ephemeral
// key wrapped under a key stretched from the code, and the record of the one pending linking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/jid.h"
#include "util/error.h"

namespace wa::pair {

inline constexpr std::string_view kLinkingCodeAlphabet = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
inline constexpr uint32_t kLinkCodeRounds = 131072;
inline constexpr size_t kWrappedKeySize = 80;  // salt 32, IV 16, key 32
inline constexpr std::string_view kBundleKeyInfo = "link_code_pairing_key_bundle_encryption_key";
inline constexpr std::string_view kAdvSecretInfo = "adv_secret";

// Five bytes in base32 over the code alphabet: eight symbols, no padding.
std::string encodeLinkingCode(std::string_view fiveBytes);
// "ABCD-EFGH" from the eight symbols.
std::string formatLinkingCode(std::string_view code);
// The ASCII digits of a phone number, in order.
std::string phoneDigits(std::string_view number);

// salt || iv || the key encrypted with AES-256-CTR under PBKDF2(code, salt).
kvt::Result<std::string> wrapLinkCodeKey(std::string_view code, std::string_view salt,
                                         std::string_view iv, std::string_view key);
// The 32-byte key from the first 80 bytes of wrapped; shorter input is an error naming its length.
kvt::Result<std::string> unwrapLinkCodeKey(std::string_view code, std::string_view wrapped);

struct CompanionEphemeralKey {
  crypto::KeyPair keyPair;
  std::string wrapped;  // 80 bytes
  std::string code;     // eight symbols
};
// A fresh key pair, its public key wrapped under a fresh code. A failing random source aborts.
CompanionEphemeralKey generateCompanionEphemeralKey();

// The one pending phone-code linking; the secrets are wiped when it is dropped.
struct PhoneLinkingCache {
  JID jid;
  crypto::KeyPair keyPair;
  std::string linkingCode;
  std::string pairingRef;
  ~PhoneLinkingCache();
};

}  // namespace wa::pair
