// A test root of trust for the login handshake: a root key pair made at run time, an
// intermediate certificate signed by it and a leaf over the server's static key, each with
// XEdDSA signatures over the encoded details, and every way a chain can be wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/facts.h"

namespace wa::fakes {

enum class CertFault {
  None,
  WrongRoot,           // the intermediate is signed by another key
  LeafNotStatic,       // the leaf names another key than the server's static one
  Expired,             // the leaf's notAfter lies in the past
  NoNotAfter,          // the leaf has no notAfter
  NotYetValid,         // the intermediate's notBefore lies in the future
  IssuerMismatch,      // the intermediate names another issuer than the root's serial
  LeafIssuerMismatch,  // the leaf names another issuer than the intermediate's serial
  ShortSignature,      // the intermediate's signature has 63 bytes
  ShortLeafSignature,  // the leaf's signature has 63 bytes
  BadLeafSignature,    // the leaf is signed by another key than the intermediate's
  MissingParts,        // the leaf has no signature
  Garbage,             // not a chain at all
};

class TrustChain {
 public:
  static constexpr uint32_t kIntermediateSerial = 4242;
  explicit TrustChain(uint32_t rootSerial);

  const std::string& rootPublic() const { return rootPub_; }
  uint32_t rootSerial() const { return rootSerial_; }

  // The encoded chain for a server whose static public key is staticPub, valid for an hour
  // around nowSec (Unix seconds) unless the fault says otherwise.
  std::string chain(std::string_view staticPub, int64_t nowSec, CertFault fault = CertFault::None) const;

  // base with this root key and serial.
  std::shared_ptr<const protocol::Facts> facts(const protocol::Facts& base) const;

 private:
  std::string rootPriv_, rootPub_, interPriv_, interPub_;
  uint32_t rootSerial_;
};

// A clamped random X25519 private key and its public key.
std::pair<std::string, std::string> newX25519();

}  // namespace wa::fakes
