// The checks of a pair-success request: the container's HMAC under the ADV secret, the
// primary's account signature over the device identity, and the device's own countersignature.
// Pure functions over bytes, so that the whole path from outside input is fuzzed alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/jid.h"
#include "util/error.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}  // namespace WAAdv

namespace wa::pair {

// Two bytes in front of what is signed or authenticated.
inline constexpr std::string_view kAccountSignaturePrefix{"\x06\x00", 2};
inline constexpr std::string_view kDeviceSignaturePrefix{"\x06\x01", 2};
inline constexpr std::string_view kHostedPrefix{"\x06\x05", 2};

// The answer the server gets when pairing is refused.
struct PairRefusal {
  int code = 0;
  std::string text;
};
inline const PairRefusal kRefuseInternal{500, "internal-error"};
inline const PairRefusal kRefuseHMAC{401, "hmac-mismatch"};
inline const PairRefusal kRefuseSignature{401, "signature-mismatch"};

// Refusals beside those of the container: a request that names no usable companion address,
// and one for a device that is paired already (or is being paired by an earlier request).
inline const kvt::Sentinel ErrPairSuccessDevice{"no valid device JID and LID in pair success message"};
inline const kvt::Sentinel ErrAlreadyPaired{"pair success message for a device that is already paired"};

// The companion's addresses as the server assigned them: a phone-number user and a LID user.
bool validPairDevice(const JID& deviceJID, const JID& deviceLID);

// A container that passed every check, with the device signature added.
struct CheckedIdentity {
  std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> identity;
  uint32_t keyIndex = 0;
};

// Parses and checks the "device-identity" bytes. On failure *refusal names the answer for the
// server and the error is the one the pairing reports.
kvt::Result<CheckedIdentity> checkDeviceIdentity(std::string_view advSecret,
                                                 const crypto::KeyPair& identity,
                                                 std::string_view container, PairRefusal* refusal);

// The account signature over prefix, details and the device's identity key.
bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& signedIdentity,
                            const crypto::KeyPair& identity, bool hosted);
// The device's signature over 0x06 0x01, details, its identity key and the account key.
kvt::Result<crypto::Signature64> generateDeviceSignature(
    const WAAdv::ADVSignedDeviceIdentity& signedIdentity, const crypto::KeyPair& identity);

}  // namespace wa::pair
