/*
 * Builds the certificate chains a fake server presents in the login handshake, and the facts that
 * make a client trust them. TrustChain makes one root and one intermediate key pair when it is
 * constructed. chain() then encodes an intermediate and a leaf, signs the encoded bytes with the
 * root and intermediate keys, and bends the one detail the requested fault names. facts() hands
 * the matching public root and serial to the client, so a chain and the facts it is checked
 * against must come from the same object. Failures while building a chain abort the process
 * instead of reaching a test as a bad chain.
 */
#include "wa/trust.h"

#include <curve.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal_protocol.h>

#include <cstdlib>

#include "crypto/signal_context.h"
#include "proto/codec.h"
#include "waCert/WACert.pb.h"

namespace wa::fakes {

namespace {

using Details = WACert::CertChain::NoiseCertificate::Details;

// Signs with the raw private key bytes by way of libsignal's curve functions. The key is released
// before the result is checked, and the signature is copied into a string before its buffer is
// freed.
std::string sign(const std::string& priv, const std::string& message) {
  auto& sc = crypto::SharedSignalContext();
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, reinterpret_cast<const uint8_t*>(priv.data()), priv.size(), sc.raw()) != 0)
    std::abort();
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(sc.raw(), &sig, key, reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || !sig) std::abort();
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(sig)), signal_buffer_len(sig));
  signal_buffer_free(sig);
  return out;
}

std::string encode(const Details& d) {
  auto r = waproto::Encode(d);
  if (r.err) std::abort();
  return r.value;
}

}  // namespace

std::pair<std::string, std::string> newX25519() {
  std::string priv(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(priv.data()), 32);
  // X25519 clamping: the low three bits are cleared, the top bit is cleared and the next one set.
  // A first byte of 0xFF becomes 0xF8, a last byte of 0x00 becomes 0x40.
  priv[0] = static_cast<char>(priv[0] & 248);
  priv[31] = static_cast<char>((priv[31] & 127) | 64);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), 32);
  std::string pub(32, '\0');
  size_t len = 32;
  if (!k || !EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len)) std::abort();
  EVP_PKEY_free(k);
  return {priv, pub};
}

TrustChain::TrustChain(uint32_t rootSerial) : rootSerial_(rootSerial) {
  std::tie(rootPriv_, rootPub_) = newX25519();
  std::tie(interPriv_, interPub_) = newX25519();
}

std::string TrustChain::chain(std::string_view staticPub, int64_t nowSec, CertFault fault) const {
  if (fault == CertFault::Garbage) return std::string("\x0a\xff\xff", 3);
  Details inter;
  inter.set_serial(kIntermediateSerial);
  // Only the reference is off by one; the signature still covers the changed details, so the
  // serial check is what has to catch it.
  inter.set_issuerserial(fault == CertFault::IssuerMismatch ? rootSerial_ + 1 : rootSerial_);
  inter.set_key(interPub_);
  inter.set_notbefore(fault == CertFault::NotYetValid ? nowSec + 60 : nowSec - 3600);
  inter.set_notafter(nowSec + 3600);

  Details leaf;
  leaf.set_serial(7777);
  leaf.set_issuerserial(fault == CertFault::LeafIssuerMismatch ? kIntermediateSerial + 1 : kIntermediateSerial);
  leaf.set_key(fault == CertFault::LeafNotStatic ? newX25519().second : std::string(staticPub));
  leaf.set_notbefore(nowSec - 3600);
  if (fault == CertFault::Expired) leaf.set_notafter(nowSec - 60);
  else if (fault != CertFault::NoNotAfter) leaf.set_notafter(nowSec + 3600);

  WACert::CertChain c;
  // Each certificate's details are encoded once, and the same bytes are both embedded and signed.
  // Encoding them a second time for the signature could yield other bytes.
  std::string interBytes = encode(inter), leafBytes = encode(leaf);
  c.mutable_intermediate()->set_details(interBytes);
  std::string interSig = sign(fault == CertFault::WrongRoot ? newX25519().first : rootPriv_, interBytes);
  if (fault == CertFault::ShortSignature) interSig.pop_back();
  c.mutable_intermediate()->set_signature(interSig);
  c.mutable_leaf()->set_details(leafBytes);
  std::string leafSig = sign(fault == CertFault::BadLeafSignature ? newX25519().first : interPriv_, leafBytes);
  if (fault == CertFault::ShortLeafSignature) leafSig.pop_back();
  if (fault != CertFault::MissingParts) c.mutable_leaf()->set_signature(leafSig);
  auto out = waproto::Encode(c);
  if (out.err) std::abort();
  return out.value;
}

std::shared_ptr<const protocol::Facts> TrustChain::facts(const protocol::Facts& base) const {
  // Works on a copy, so base keeps its own root key and serial.
  auto f = std::make_shared<protocol::Facts>(base);
  f->rootKey = rootPub_;
  f->issuerSerial = rootSerial_;
  return f;
}

}  // namespace wa::fakes
