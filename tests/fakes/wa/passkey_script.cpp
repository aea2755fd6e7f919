/*
 * Plays the far side of the linking with one key exchange held in the object. readPrologue()
 * decodes what the companion sent, continuation() then draws the primary's key pair and nonce, and
 * takeCompanionNonce() checks the commitment and turns both sides' values into the encryption key
 * and the code. openPairingRequest() uses that key, so these calls have to come in this order.
 * Each continuation() replaces the key pair and nonce, but the old key and code stay until
 * takeCompanionNonce() succeeds in deriving new ones. The static builders and readers share none
 * of this state.
 */
#include "passkey_script.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>

#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

namespace {

JID server() { return JID("", DefaultUserServer); }

std::string rnd(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n));
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// HKDF with SHA-256, extract and expand in one derive call. A null salt becomes 32 zero bytes,
// which is what HKDF defines for a missing salt with this hash. Any failing step gives an empty
// string, which callers can tell from a real key by its length.
std::string hkdf(const std::string& ikm, const std::string* salt, const std::string& info, size_t n) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                 EVP_PKEY_CTX_free);
  std::string out(n, '\0');
  const std::string zeros(32, '\0');
  const std::string& s = salt ? *salt : zeros;
  size_t len = n;
  if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(s.data()), int(s.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(ikm.data()), int(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()), int(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
    return {};
  return out;
}

std::string x25519Pub(const std::string& priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  std::string pub(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(k);
  return pub;
}

// The raw shared secret, or an empty string when either key cannot be loaded or the derivation
// fails. A private key that was never made is empty and ends up here as a failure too.
std::string x25519(const std::string& priv, const std::string& pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  std::string out;
  if (a && b) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    size_t len = 32;
    out.assign(32, '\0');
    if (EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer(ctx, b) <= 0 ||
        EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
      out.clear();
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return out;
}

// Expects the ciphertext followed by its 16-byte tag, so 48 bytes of data give 32 bytes of
// plaintext. Shorter data than a tag is refused first, since the size subtraction below would wrap
// around.
std::optional<std::string> gcmOpen(const std::string& key, const std::string& iv, const std::string& data) {
  if (data.size() < 16 || key.size() != 32) return std::nullopt;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(data.size() - 16, '\0');
  int len = 0, fin = 0;
  // The cipher is chosen first without key or IV, because the IV length has to be set before the
  // IV itself is loaded. The tag must be in place before the final call, which is the step that
  // verifies it; until then the decrypted bytes are unauthenticated, and they are dropped when it
  // fails.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) > 0 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) > 0 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(data.data()), int(out.size())) > 0 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<char*>(data.data() + data.size() - 16)) > 0 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) > 0;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

// Base32 of five bytes over the linking-code alphabet, shown as four, "-", four.
std::string codeText(const std::string& five) {
  static const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTVWXYZ";
  // Five bytes are 40 bits, which split evenly into eight 5-bit digits, highest first. The bytes
  // 00 00 00 00 01 give seven zero digits and a one, shown as "1111-1112", because the alphabet
  // starts at "1".
  uint64_t bits = 0;
  for (unsigned char c : five) bits = bits << 8 | c;
  std::string out;
  for (int shift = 35; shift >= 0; shift -= 5) out += alphabet[(bits >> shift) & 31];
  return out.substr(0, 4) + "-" + out.substr(4);
}

// The first direct child with the tag, or null; bytesOf() accepts that null, so a missing element
// reads as an empty string.
const Node* child(const Node& n, const std::string& tag) {
  for (const auto& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

std::string bytesOf(const Node* n) {
  const auto* b = n ? n->Content.bytes() : nullptr;
  return b ? b->str() : std::string();
}

}  // namespace

std::string PasskeyScript::optionsJSON() {
  return R"({"challenge":"Y2hhbGxlbmdl","timeout":60000,"rpId":"wa.test",)"
         R"("allowCredentials":[{"id":"Y3JlZA","type":"public-key","transports":["hybrid"]}],)"
         R"("userVerification":"preferred","extensions":{"appid":"x"}})";
}

Node PasskeyScript::requestNotification(std::string optionsContent, bool fromServer) {
  return Node{"notification",
              {{"from", fromServer ? server() : JID("4915550009", DefaultUserServer)},
               {"type", "passkey_prologue_request"},
               {"id", "pk-1"}},
              Nodes{Node{"passkey_request_options", {}, binary::Bytes(std::move(optionsContent))}}};
}

Node PasskeyScript::continuationNotification(std::string identity, bool fromServer) {
  return Node{"notification",
              {{"from", fromServer ? server() : JID("4915550009", DefaultUserServer)},
               {"type", "crsc_continuation"},
               {"id", "pk-2"}},
              Nodes{Node{"primary_ephemeral_identity", {}, binary::Bytes(std::move(identity))}}};
}

std::string PasskeyScript::identityBytes(std::string publicKey, std::string nonce) {
  WACompanionReg::PrimaryEphemeralIdentity id;
  id.set_publickey(std::move(publicKey));
  id.set_nonce(std::move(nonce));
  return id.SerializeAsString();
}

// Missing inner elements do not fail the read but leave their fields empty, so a test can check
// each one. Only a wrong tag, a missing "passkey_prologue" or undecodable protobuf bytes give
// nullopt.
std::optional<PasskeyScript::Prologue> PasskeyScript::readPrologue(const Node& iq) {
  const Node* pp = child(iq, "passkey_prologue");
  if (iq.Tag != "iq" || !pp) return std::nullopt;
  Prologue p;
  p.children = pp->GetChildren().size();
  p.credentialID = bytesOf(child(*pp, "credential_id"));
  p.assertionJSON = bytesOf(child(*pp, "webauthn_assertion"));
  p.payload = bytesOf(child(*pp, "prologue_payload"));
  // Kept optional so that an absent proof can be told from one that is present but empty.
  if (const Node* proof = child(*pp, "pairing_handoff_proof")) p.handoffProof = bytesOf(proof);
  WACompanionReg::ProloguePayload payload;
  if (!payload.ParseFromString(p.payload)) return std::nullopt;
  WACompanionReg::CompanionEphemeralIdentity id;
  if (!id.ParseFromString(payload.companionephemeralidentity())) return std::nullopt;
  p.companionPub = id.publickey();
  // -1 marks a device type that was not sent, which differs from an explicit 0;
  // takeCompanionNonce() later counts both as 0.
  p.deviceType = id.has_devicetype() ? int(id.devicetype()) : -1;
  p.ref = id.ref();
  p.commitment = payload.commitment().hash();
  return p;
}

std::string PasskeyScript::expectedHandoffProof(const std::string& qrAdvSecret, const std::string& payload) {
  // The ADV secret is not used as the MAC key directly: a 32-byte key is first derived from it
  // under its own label, and the MAC covers the payload bytes as they were sent.
  return hmac(hkdf(qrAdvSecret, nullptr, "shortcake-passkey-handoff-v1", 32), payload);
}

Node PasskeyScript::continuation() {
  primaryPriv_ = rnd(32);
  primaryPub_ = x25519Pub(primaryPriv_);
  nonce_ = rnd(32);
  return continuationNotification(identityBytes(primaryPub_, nonce_));
}

bool PasskeyScript::takeCompanionNonce(const Prologue& p, const std::string& companionNonce) {
  WACompanionReg::ProloguePayload payload;
  if (!payload.ParseFromString(p.payload)) return false;
  // The commitment is over the identity's encoded bytes as received, followed by the nonce.
  // Encoding the parsed identity again could give different bytes and so a different hash.
  if (sha256(payload.companionephemeralidentity() + companionNonce) != p.commitment) return false;
  std::string shared = x25519(primaryPriv_, p.companionPub);
  if (shared.empty()) return false;
  char salt[256];
  // The salt ties the key to the device type and ref, so both sides must format it identically.
  // Type 1 with ref "abc" gives "Companion Pairing 1 with ref abc".
  std::snprintf(salt, sizeof salt, "Companion Pairing %d with ref %s", p.deviceType < 0 ? 0 : p.deviceType,
                p.ref.c_str());
  std::string s(salt);
  key_ = hkdf(shared, &s, "Pairing Information Encryption Key", 32);
  // The code mixes both nonces and the primary's public key: the first five bytes of the primary's
  // nonce are XORed with the first five of this hash. A nonce byte 0x0F and a hash byte 0xF0 give
  // 0xFF.
  std::string h = sha256(companionNonce + primaryPub_);
  std::string five(5, '\0');
  for (size_t i = 0; i < 5; ++i) five[i] = char(uint8_t(nonce_[i]) ^ uint8_t(h[i]));
  code_ = codeText(five);
  return !key_.empty();
}

std::optional<PasskeyScript::PairingRequest> PasskeyScript::openPairingRequest(const std::string& encrypted) const {
  WACompanionReg::EncryptedPairingRequest enc;
  // The IV must be the 12 bytes usual for GCM. Before takeCompanionNonce() has succeeded key_ is
  // empty, and gcmOpen() then refuses it by its length, so the result is nullopt.
  if (!enc.ParseFromString(encrypted) || enc.iv().size() != 12) return std::nullopt;
  auto plain = gcmOpen(key_, enc.iv(), enc.encryptedpayload());
  if (!plain) return std::nullopt;
  WACompanionReg::PairingRequest req;
  if (!req.ParseFromString(*plain)) return std::nullopt;
  return PairingRequest{req.companionpublickey(), req.companionidentitykey(), req.advsecret()};
}

}  // namespace wa::fakes
