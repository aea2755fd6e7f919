// The checks of a pair-success container: any bytes end in a refusal with its answer or in a
// checked identity, never a crash. With an odd first byte the rest is put in a container with
// a valid HMAC, so that the parsing behind the HMAC is reached as well.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/keys.h"
#include "crypto/mac.h"
#include "pair/pair_success.h"
#include "waAdv/WAAdv.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string adv(32, '\x42');
  static const wa::crypto::KeyPair identity = wa::crypto::NewKeyPair();
  std::string input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && (uint8_t(input[0]) & 1)) {
    WAAdv::ADVSignedDeviceIdentityHMAC c;
    const bool hosted = uint8_t(input[0]) & 2;
    c.set_details(input.substr(1));
    if (hosted) c.set_accounttype(WAAdv::HOSTED);
    c.set_hmac(wa::crypto::hmacSha256(adv, (hosted ? std::string("\x06\x05", 2) : std::string()) + c.details()));
    input = c.SerializeAsString();
  }
  wa::pair::PairRefusal refusal;
  auto r = wa::pair::checkDeviceIdentity(adv, identity, input, &refusal);
  if (r.ok() == (refusal.code != 0)) std::abort();
  if (!r.ok() && refusal.code != 500 && refusal.code != 401) std::abort();
  return 0;
}
