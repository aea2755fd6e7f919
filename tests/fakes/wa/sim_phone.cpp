/*
 * Plays the phone's half of linking a companion, building server requests as nodes and checking
 * the companion's answers. With a QR text, parseQR yields the identity key and ADV secret that
 * pairSuccess signs and authenticates, and checkPairDeviceSign then verifies the countersigned
 * answer. With a typed code, the order is answerHello, codeNotification, openFinish, since each
 * leaves member state that the next one reads; the secret openFinish returns can then go to
 * pairSuccess. The identity pair is made once per SimPhone and ties all these steps together,
 * while the ephemeral pair is renewed by each codeNotification.
 */
#include "wa/sim_phone.h"

#include <curve.h>
#include <signal_protocol.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/signal_context.h"
#include "proto/codec.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::fakes {

namespace {

using u8 = unsigned char;
const u8* u(std::string_view s) { return reinterpret_cast<const u8*>(s.data()); }

// Aborts instead of returning when the generator fails, so callers can use the result as key, salt
// or IV without a check.
std::string rnd(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<u8*>(out.data()), int(n)) != 1) std::abort();
  return out;
}

// Clamps the random scalar as X25519 defines: the low three bits and the top bit are cleared and
// bit 254 is set, so a first byte of 0xff becomes 0xf8 and a last byte of 0xff becomes 0x7f. The
// clamped bytes are what is kept, so key agreement and xeddsaSign work from the same scalar.
void keyPair(std::array<uint8_t, 32>& priv, std::array<uint8_t, 32>& pub) {
  std::string r = rnd(32);
  std::memcpy(priv.data(), r.data(), 32);
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  size_t len = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1) std::abort();
  EVP_PKEY_free(k);
}

// Returns the raw 32-byte shared point, or an empty string on any failure, including a peer key
// that is not 32 bytes. openFinish relies on the empty result to notice that no companion key was
// unwrapped.
std::string x25519(const std::array<uint8_t, 32>& priv, std::string_view pub) {
  if (pub.size() != 32) return {};
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(pub), 32);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = c && b && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<u8*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok ? out : std::string();
}

std::string hmac(std::string_view key, std::string_view data) {
  u8 out[32];
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), u(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// Stretches the short typed code into a 32-byte AES-256 key with 131072 rounds. The salt travels
// in front of the wrapped key, so the receiver can repeat the derivation from the code alone.
std::string pbkdf2(std::string_view code, std::string_view salt) {
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(code.data(), int(code.size()), u(salt), int(salt.size()), 131072, EVP_sha256(),
                    32, reinterpret_cast<u8*>(out.data()));
  return out;
}

// CTR mode only XORs a key stream, so this one function both wraps and unwraps, and the output is
// as long as the input. The key must be 32 bytes and the IV 16. Nothing is authenticated: a wrong
// code yields 32 other bytes and no error, which shows only when openFinish tries the key bundle.
std::string aesCtr(std::string_view key, std::string_view iv, std::string_view data) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(data.size(), '\0');
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, u(key), u(iv));
  EVP_EncryptUpdate(c, reinterpret_cast<u8*>(out.data()), &n, u(data), int(data.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// HKDF-SHA256 through the older key-derivation interface; no salt when salt is empty.
std::string hkdf(std::string_view key, std::string_view salt, std::string_view info) {
  // Always asks for 32 bytes, enough for an AES-256 key or the ADV secret; a failing step gives an
  // empty string.
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, u(key), int(key.size())) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(c, u(salt), int(salt.size())) == 1) &&
            EVP_PKEY_CTX_add1_hkdf_info(c, u(info), int(info.size())) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<u8*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  return ok ? out : std::string();
}

// Expects the ciphertext with its 16-byte tag at the end, so 112 bytes in give 96 out. No nonce
// length is set, which leaves GCM's default of 12 bytes.
std::optional<std::string> gcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  std::string_view ct = sealed.substr(0, sealed.size() - 16), tag = sealed.substr(sealed.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int n = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<u8*>(out.data()), &n, u(ct), int(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<u8*>(out.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

std::string xeddsaSign(const std::array<uint8_t, 32>& priv, std::string_view msg) {
  signal_context* ctx = crypto::SharedSignalContext().raw();
  ec_private_key* key = nullptr;
  if (curve_decode_private_point(&key, priv.data(), 32, ctx) != 0) std::abort();
  signal_buffer* sig = nullptr;
  int rc = curve_calculate_signature(ctx, &sig, key, u(msg), msg.size());
  SIGNAL_UNREF(key);
  if (rc != 0 || !sig) std::abort();
  std::string out(reinterpret_cast<const char*>(signal_buffer_data(sig)), signal_buffer_len(sig));
  signal_buffer_free(sig);
  return out;
}

// The Signal library reads public keys in serialized form, a type byte 0x05 and then the 32 key
// bytes, so the prefix is put back here for a raw key.
bool xeddsaVerify(std::string_view pub, std::string_view msg, std::string_view sig) {
  std::string serialized = "\x05" + std::string(pub);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, u(serialized), serialized.size(), crypto::SharedSignalContext().raw()) != 0)
    return false;
  int rc = curve_verify_signature(key, u(msg), msg.size(), u(sig), sig.size());
  SIGNAL_UNREF(key);
  // The library returns 1 for a match, 0 for a mismatch and a negative code for an error, so a
  // plain truth test would accept errors.
  return rc == 1;
}

std::optional<std::string> unbase64(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<u8*>(out.data()), u(s), int(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. A 32-byte
  // key is 44 characters with one '=': 33 bytes come back and 32 remain.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

std::string view(const std::array<uint8_t, 32>& a) { return std::string(reinterpret_cast<const char*>(a.data()), 32); }

JID serverJID() { return JID("", DefaultUserServer); }

// Accepts content held as bytes or as text, and gives an empty string for a node with children or
// nothing, so callers' length checks also catch missing content.
std::string contentOf(const binary::Node& n) {
  if (const auto* b = n.Content.bytes()) return b->str();
  if (const auto* t = n.Content.text()) return *t;
  return {};
}

// Looks at direct children only and takes the first match; null when there is none.
const binary::Node* child(const binary::Node& parent, std::string_view tag) {
  for (const auto& c : parent.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

binary::Node bytesNode(std::string tag, std::string data) {
  return binary::Node{std::move(tag), {}, binary::Bytes(std::move(data))};
}

}  // namespace

std::string simBase64(std::string_view data) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count. For
  // 32 bytes the buffer is 4 * 11 + 1 = 45, and the resize leaves 44.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<u8*>(out.data()), u(data), int(data.size()));
  out.resize(size_t(n));
  return out;
}

SimPhone::SimPhone() : SimPhone(Account{}) {}

// The identity pair lives as long as the object, so signatures made by pairSuccess and the checks
// in checkPairDeviceSign and openFinish refer to the same account key.
SimPhone::SimPhone(Account account) : account_(std::move(account)) { keyPair(priv_, pub_); }

JID SimPhone::companionJID() const {
  return JID(account_.pnUser, 0, account_.companionDevice, DefaultUserServer);
}
JID SimPhone::companionLID() const {
  return JID(account_.lidUser, 0, account_.companionDevice, HiddenUserServer);
}

std::optional<SimPhone::QRText> SimPhone::parseQR(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last field comma is npos, and substr cuts the oversized count to the end of the text.
    // Empty fields are kept as empty parts, so they still count towards the five.
    parts.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 5) return std::nullopt;
  QRText out{parts[0], "", "", "", parts[4]};
  auto noise = unbase64(parts[1]), id = unbase64(parts[2]), adv = unbase64(parts[3]);
  if (!noise || !id || !adv || noise->size() != 32 || id->size() != 32 || adv->size() != 32)
    return std::nullopt;
  out.noisePub = *noise;
  out.identityPub = *id;
  out.advSecret = *adv;
  return out;
}

binary::Node SimPhone::pairDevice(const std::string& id, const std::vector<std::string>& refs) {
  binary::Nodes children;
  for (const auto& r : refs) children.push_back(bytesNode("ref", r));
  return binary::Node{"iq",
                      {{"from", serverJID()}, {"id", id}, {"type", "set"}, {"xmlns", "md"}},
                      binary::Nodes{binary::Node{"pair-device", {}, std::move(children)}}};
}

// Builds three layers from the inside out: the details, the signed identity around them, and the
// container whose HMAC covers the serialized identity. Each fault spoils one layer and leaves the
// others valid, so a test can tell which check of the client rejects the request.
binary::Node SimPhone::pairSuccess(const std::string& id, std::string_view advSecret,
                                   std::string_view companionIdentityPub, Fault fault,
                                   int64_t serverTime) const {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(424242);
  details.set_timestamp(uint64_t(serverTime));
  details.set_keyindex(account_.keyIndex);
  details.set_accounttype(account_.hostedAccount ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(account_.hostedDevice ? WAAdv::HOSTED : WAAdv::E2EE);
  std::string detailBytes = details.SerializeAsString();

  // The length is given because "\x06\x00" read as a C string would stop at the zero and lose the
  // second byte. This prefix follows hostedDevice, while the one under the HMAC follows
  // hostedAccount, so the two can be tested separately.
  std::string signedMsg = account_.hostedDevice ? std::string("\x06\x05", 2) : std::string("\x06\x00", 2);
  signedMsg += detailBytes;
  signedMsg += companionIdentityPub;
  WAAdv::ADVSignedDeviceIdentity signedId;
  signedId.set_details(detailBytes);
  signedId.set_accountsignaturekey(view(pub_));
  if (fault == Fault::WrongSignature) {
    std::array<uint8_t, 32> otherPriv{}, otherPub{};
    keyPair(otherPriv, otherPub);
    // The account key in the message stays the phone's own, so the signature is well formed but
    // does not match it.
    signedId.set_accountsignature(xeddsaSign(otherPriv, signedMsg));
  } else {
    signedId.set_accountsignature(xeddsaSign(priv_, signedMsg));
  }
  // Both length faults are applied before serialization, so the HMAC below covers the altered
  // bytes and still matches; only the length is wrong. The key grows to 1 + 32 = 33 bytes, the
  // signature shrinks to 63.
  if (fault == Fault::ShortSignatureKey) signedId.set_accountsignaturekey("\x05" + view(pub_));
  if (fault == Fault::ShortSignature) signedId.set_accountsignature(signedId.accountsignature().substr(0, 63));
  std::string signedBytes = signedId.SerializeAsString();

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signedBytes);
  if (account_.hostedAccount) container.set_accounttype(WAAdv::HOSTED);
  std::string authenticated = account_.hostedAccount ? std::string("\x06\x05", 2) : std::string();
  authenticated += signedBytes;
  container.set_hmac(hmac(fault == Fault::WrongHMAC ? rnd(32) : std::string(advSecret), authenticated));
  // Every byte here has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  std::string containerBytes = fault == Fault::BadContainer ? std::string("\xff\xff\xff", 3)
                                                            : container.SerializeAsString();

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);
  props.set_issyncdpurelidsession(true);

  return binary::Node{
      "iq",
      {{"from", serverJID()}, {"id", id}, {"type", "set"}, {"xmlns", "md"}, {"t", std::to_string(serverTime)}},
      binary::Nodes{binary::Node{
          "pair-success",
          {},
          binary::Nodes{
              bytesNode("device-identity", containerBytes),
              binary::Node{"device", {{"jid", companionJID()}, {"lid", companionLID()}}, {}},
              binary::Node{"biz", {{"name", account_.businessName}}, {}},
              binary::Node{"platform", {{"name", account_.platform}}, {}},
              bytesNode("client-props", props.SerializeAsString()),
          }}}};
}

// Stops at the first mismatch and names it; an empty error means that the answer passed.
kvt::Error SimPhone::checkPairDeviceSign(const binary::Node& answer,
                                         std::string_view companionIdentityPub) const {
  const auto* type = answer.Attrs.find("type");
  if (answer.Tag != "iq" || !type || type->toString() != "result") return kvt::Error("not an iq result");
  const binary::Node* sign = child(answer, "pair-device-sign");
  const binary::Node* di = sign ? child(*sign, "device-identity") : nullptr;
  if (!di) return kvt::Error("no pair-device-sign/device-identity");
  const auto* keyIndex = di->Attrs.find("key-index");
  if (!keyIndex || keyIndex->toString() != std::to_string(account_.keyIndex))
    return kvt::Error("wrong key-index");
  WAAdv::ADVSignedDeviceIdentity signedId;
  if (!signedId.ParseFromString(contentOf(*di))) return kvt::Error("device identity does not parse");
  if (signedId.has_accountsignaturekey()) return kvt::Error("account signature key sent back");
  if (signedId.accountsignature().size() != 64) return kvt::Error("account signature missing");
  // The companion signs this prefix, the details, its own identity key and the account key, in
  // that order. The account key comes from pub_ because the answer must leave it out.
  std::string msg("\x06\x01", 2);
  msg += signedId.details();
  msg += companionIdentityPub;
  msg += view(pub_);
  if (!xeddsaVerify(companionIdentityPub, msg, signedId.devicesignature()))
    return kvt::Error("device signature does not verify");
  return {};
}

// Has to run before codeNotification, which needs the wrapped key kept here. Members are written
// only after every check has passed, so a rejected hello leaves the earlier state as it was.
kvt::Result<binary::Node> SimPhone::answerHello(const binary::Node& helloIQ, const std::string& pairingRef) {
  const binary::Node* reg = child(helloIQ, "link_code_companion_reg");
  if (!reg) return kvt::Error("no link_code_companion_reg");
  const auto* stage = reg->Attrs.find("stage");
  if (!stage || stage->toString() != "companion_hello") return kvt::Error("not a hello");
  const binary::Node* wrapped = child(*reg, "link_code_pairing_wrapped_companion_ephemeral_pub");
  const binary::Node* noise = child(*reg, "companion_server_auth_key_pub");
  const binary::Node* platform = child(*reg, "companion_platform_id");
  if (!wrapped || !noise || !platform) return kvt::Error("hello lacks a part");
  std::string w = contentOf(*wrapped);
  // 80 bytes are a 32-byte salt, a 16-byte IV and the 32-byte encrypted key, the layout
  // codeNotification slices.
  if (w.size() != 80) return kvt::Error("wrapped key is not 80 bytes");
  companionWrapped_ = w;
  helloNoise_ = contentOf(*noise);
  helloPlatform_ = contentOf(*platform);
  const auto* jid = reg->Attrs.find("jid");
  // A hello without a usable jid leaves the user empty and is still answered.
  helloUser_ = jid && jid->jid() ? jid->jid()->User : std::string();
  binary::Node answer = iqResult(helloIQ);
  answer.Content = binary::Nodes{binary::Node{"link_code_companion_reg", {},
                                              binary::Nodes{bytesNode("link_code_pairing_ref", pairingRef)}}};
  return answer;
}

binary::Node SimPhone::codeNotification(const std::string& id, std::string_view typedCode,
                                        const std::string& pairingRef, size_t wrappedLength) {
  const std::string& w = companionWrapped_;
  // Without an earlier hello the companion's key stays empty; the notification is still built, and
  // openFinish then reports that there is no shared secret.
  companionEphPub_ = w.size() == 80 ? aesCtr(pbkdf2(typedCode, w.substr(0, 32)), w.substr(32, 16), w.substr(48, 32))
                                    : std::string();
  // Each call replaces the ephemeral pair, so a finish request can be opened only if it answers
  // the latest notification.
  keyPair(ephPriv_, ephPub_);
  std::string salt = rnd(32), iv = rnd(16);
  std::string wrapped = salt + iv + aesCtr(pbkdf2(typedCode, salt), iv, view(ephPub_));
  // Extends with random bytes when a longer value is wanted; the resize then only cuts. 90 adds 10
  // bytes, 79 drops the last key byte, and 80 changes nothing.
  if (wrappedLength > wrapped.size()) wrapped += rnd(wrappedLength - wrapped.size());
  wrapped.resize(wrappedLength);
  return binary::Node{
      "notification",
      {{"from", serverJID()}, {"id", id}, {"type", "link_code_companion_reg"}, {"t", "1700000100"}},
      binary::Nodes{binary::Node{"link_code_companion_reg",
                                 {{"stage", "primary_hello"}},
                                 binary::Nodes{bytesNode("link_code_pairing_ref", pairingRef),
                                               bytesNode("link_code_pairing_wrapped_primary_ephemeral_pub", wrapped),
                                               bytesNode("primary_identity_pub", view(pub_))}}}};
}

// Needs the ephemeral keys left by codeNotification. If the two sides used different codes, their
// shared secrets differ and the bundle's tag check fails.
kvt::Result<std::string> SimPhone::openFinish(const binary::Node& finishIQ) {
  const binary::Node* reg = child(finishIQ, "link_code_companion_reg");
  if (!reg) return kvt::Error("no link_code_companion_reg");
  const auto* stage = reg->Attrs.find("stage");
  if (!stage || stage->toString() != "companion_finish") return kvt::Error("not a finish");
  const binary::Node* bundle = child(*reg, "link_code_pairing_wrapped_key_bundle");
  const binary::Node* identity = child(*reg, "companion_identity_public");
  if (!bundle || !identity) return kvt::Error("finish lacks a part");
  std::string b = contentOf(*bundle);
  // 156 bytes are a 32-byte HKDF salt, a 12-byte nonce, 96 bytes of ciphertext and a 16-byte tag.
  if (b.size() != 156) return kvt::Error("wrapped bundle is not 156 bytes");
  std::string ephShared = x25519(ephPriv_, companionEphPub_);
  if (ephShared.empty()) return kvt::Error("no ephemeral shared secret");
  auto plain = gcmOpen(hkdf(ephShared, b.substr(0, 32), "link_code_pairing_key_bundle_encryption_key"),
                       b.substr(32, 12), b.substr(44));
  if (!plain) return kvt::Error("key bundle does not open");
  if (plain->size() != 96) return kvt::Error("key bundle is not 96 bytes");
  std::string companionIdentity = plain->substr(0, 32);
  // The identity key sent in the clear must equal the one sealed in the bundle, which ties it to
  // the holder of the shared secret.
  if (companionIdentity != contentOf(*identity)) return kvt::Error("identity keys differ");
  if (plain->substr(32, 32) != view(pub_)) return kvt::Error("primary identity differs");
  std::string identityShared = x25519(priv_, companionIdentity);
  // The input is the ephemeral secret, the identity secret and the bundle's last 32 bytes, 96 in
  // all. The companion must join them in the same order to reach the same ADV secret.
  return hkdf(ephShared + identityShared + plain->substr(64, 32), "", "adv_secret");
}

// Copies the request's id so that the sender can match the answer to it; a request without an id
// gets an answer without one.
binary::Node SimPhone::iqResult(const binary::Node& request) {
  binary::Attrs attrs{{"from", serverJID()}, {"type", "result"}};
  if (const auto* id = request.Attrs.find("id")) attrs.set("id", *id);
  return binary::Node{"iq", std::move(attrs), {}};
}

}  // namespace wa::fakes
