/*
 * Links a companion through a short code shown to the owner. PairPhone wraps a fresh ephemeral
 * public key under a key stretched from the code, sends it and, once the server answers with a
 * ref, publishes a PhoneLinkingCache. The later notification is handled in a task of the pairing:
 * it must name the same ref, and the cached code unwraps the primary's ephemeral key. Two X25519
 * secrets and a random contribution then form the new ADV secret, and an encrypted bundle gives
 * the primary what it needs to reach the same value.
 */
#include "pair/phone_code.h"

#include <openssl/crypto.h>

#include "client/core.h"
#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/x25519.h"
#include "pair/pair_nodes.h"
#include "pair/pairing.h"
#include "util/uuid.h"

namespace wa::pair {

using kvt::Context;
using kvt::Error;

// Reads five bytes as one 40-bit big-endian number and writes it as eight base-32 symbols. The
// bytes 00 00 00 00 21 make 33, so the last two symbols have index 1 and the six before them index
// 0. Missing bytes count as zero and bytes after the fifth are ignored.
std::string encodeLinkingCode(std::string_view fiveBytes) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 5; ++i) bits = bits << 8 | uint8_t(i < fiveBytes.size() ? fiveBytes[i] : 0);
  std::string out(8, '\0');
  // Filled from the right, because the lowest five bits belong to the last symbol.
  for (int i = 7; i >= 0; --i) {
    out[size_t(i)] = kLinkingCodeAlphabet[bits & 31];
    bits >>= 5;
  }
  return out;
}

// Text that is not eight characters long comes back unchanged, without a dash.
std::string formatLinkingCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

// Keeps ASCII digits alone: "+12 34-56" becomes "123456", which PairPhone then refuses as too
// short.
std::string phoneDigits(std::string_view number) {
  std::string out;
  for (char c : number)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// The result is salt, IV and ciphertext in a row, the layout unwrapLinkCodeKey cuts apart again.
// CTR keeps the length, so a 32-byte salt, a 16-byte IV and a 32-byte key give 80 bytes.
kvt::Result<std::string> wrapLinkCodeKey(std::string_view code, std::string_view salt,
                                         std::string_view iv, std::string_view key) {
  auto linkKey = crypto::pbkdf2Sha256(code, salt, kLinkCodeRounds, 32);
  if (!linkKey.ok()) return kvt::errorf("failed to create link cipher: %w", linkKey.err);
  auto enc = crypto::ctrTransform(linkKey.value, iv, key);
  OPENSSL_cleanse(linkKey.value.data(), linkKey.value.size());
  if (!enc.ok()) return kvt::errorf("failed to create link cipher: %w", enc.err);
  std::string out(salt);
  out += iv;
  out += enc.value;
  return out;
}

kvt::Result<std::string> unwrapLinkCodeKey(std::string_view code, std::string_view wrapped) {
  // Checked before the fixed offsets below are cut out, since substr throws when its start lies
  // past the end.
  if (wrapped.size() < kWrappedKeySize)
    return kvt::errorf("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d",
                       wrapped.size());
  // The salt comes from the message, so the stretched key differs from the one that wrapped the
  // companion's own key even though the code is the same.
  auto linkKey = crypto::pbkdf2Sha256(code, wrapped.substr(0, 32), kLinkCodeRounds, 32);
  if (!linkKey.ok()) return kvt::errorf("failed to create link cipher: %w", linkKey.err);
  // CTR carries no authentication tag: a wrong code yields 32 different bytes here and not an
  // error.
  auto plain = crypto::ctrTransform(linkKey.value, wrapped.substr(32, 16), wrapped.substr(48, 32));
  OPENSSL_cleanse(linkKey.value.data(), linkKey.value.size());
  if (!plain.ok()) return kvt::errorf("failed to create link cipher: %w", plain.err);
  return plain.value;
}

CompanionEphemeralKey generateCompanionEphemeralKey() {
  CompanionEphemeralKey out;
  out.keyPair = crypto::NewKeyPair();
  // The salt and IV sizes are fixed by the offsets unwrapLinkCodeKey uses, 0 to 32 and 32 to 48.
  std::string salt = kvt::randomBytes(32);
  std::string iv = kvt::randomBytes(16);
  std::string five = kvt::randomBytes(5);
  out.code = encodeLinkingCode(five);
  auto wrapped = wrapLinkCodeKey(out.code, salt, iv, crypto::AsBytes(out.keyPair.Pub));
  // Only a broken crypto library fails here, like a failing random source.
  if (!wrapped.ok()) std::abort();
  out.wrapped = std::move(wrapped.value);
  return out;
}

PhoneLinkingCache::~PhoneLinkingCache() {
  OPENSSL_cleanse(keyPair.Priv.data(), keyPair.Priv.size());
  OPENSSL_cleanse(linkingCode.data(), linkingCode.size());
}

// --- the client side ---

std::shared_ptr<const PhoneLinkingCache> Pairing::linking() const {
  // Hands out a shared pointer, so the caller reads its snapshot without the lock and keeps it
  // alive if setLinking swaps in another.
  std::lock_guard lk(linkingMu_);
  return linking_;
}

void Pairing::setLinking(std::shared_ptr<const PhoneLinkingCache> l) {
  // Declared outside the locked block so that, if this was the last reference, the old cache is
  // wiped and freed after the mutex is released.
  std::shared_ptr<const PhoneLinkingCache> old;
  {
    std::lock_guard lk(linkingMu_);
    old = std::move(linking_);
    linking_ = std::move(l);
  }
}

bool Pairing::hasPendingPhoneLinking() const { return linking() != nullptr; }

kvt::Result<std::string> Pairing::PairPhone(const Context& ctx, std::string_view phone,
                                            bool showPushNotification, const PairClientType& clientType,
                                            const std::string& clientDisplayName) {
  auto cli = cli_.lock();
  if (!cli) return kvt::Error(client::ErrClientIsNil);
  CompanionEphemeralKey eph = generateCompanionEphemeralKey();
  std::string digits = phoneDigits(phone);
  // The length test comes first and so guarantees that digits[0] exists. A leading zero marks a
  // national form or a 00 prefix, not a number that starts with its country code.
  if (digits.size() < 7) return kvt::Error(client::ErrPhoneNumberTooShort);
  if (digits[0] == '0') return kvt::Error(client::ErrInternationalPhoneNumberRequired);
  JID account(digits, DefaultUserServer);

  client::InfoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = serverJID();
  q.Content = binary::Nodes{binary::Node{
      "link_code_companion_reg",
      {{"jid", account},
       {"stage", "companion_hello"},
       {"should_show_push_notification", showPushNotification ? "true" : "false"}},
      binary::Nodes{
          bytesNode("link_code_pairing_wrapped_companion_ephemeral_pub", eph.wrapped),
          bytesNode("companion_server_auth_key_pub", crypto::AsBytes(cli->store()->NoiseKey.Pub)),
          binary::Node{"companion_platform_id", {}, clientType},
          binary::Node{"companion_platform_display", {}, clientDisplayName},
          bytesNode("link_code_pairing_nonce", std::string(1, '\0')),
      }}};
  auto answer = cli->sendIQ(ctx, std::move(q));
  if (!answer.ok()) return answer.err;

  // The two tags are a path: the ref is looked up inside the link_code_companion_reg child.
  auto [ref, found] = answer.value->GetOptionalChildByTag("link_code_companion_reg", "link_code_pairing_ref");
  if (!found)
    return client::ElementMissingError{"link_code_pairing_ref", "code link registration response"}.err();
  const binary::Bytes* refBytes = ref.Content.bytes();
  if (!refBytes)
    return kvt::errorf("unexpected type %T in content of link_code_pairing_ref tag",
                       kvt::TypeName{ref.Content.typeName()});

  // Filled completely before setLinking publishes it as const, and only after the server accepted
  // the request, so a failed attempt leaves an earlier linking untouched.
  auto cache = std::make_shared<PhoneLinkingCache>();
  cache->jid = account;
  cache->keyPair = eph.keyPair;
  cache->linkingCode = eph.code;
  cache->pairingRef = refBytes->str();
  setLinking(std::move(cache));
  // Formatted before the code is cleansed below. The cache has its own copies of the key and the
  // code, so wiping these locals does not affect it.
  std::string shown = formatLinkingCode(eph.code);
  OPENSSL_cleanse(eph.keyPair.Priv.data(), eph.keyPair.Priv.size());
  OPENSSL_cleanse(eph.code.data(), eph.code.size());
  return shown;
}

void Pairing::tryHandleCodePairNotification(const Context& ctx, const NodePtr& node) {
  (void)ctx;
  // The task holds the Pairing through this pointer, so it exists until the handling ends. The
  // work runs under the task's own context, not under that of the notification call.
  auto self = shared_from_this();
  tasks_->spawn("code pair notification", [self, node](const Context& taskCtx) {
    if (Error err = self->handleCodePairNotification(taskCtx, node)) {
      // Locked again because the client may have gone while the handling ran; the failure is then
      // dropped without a log line.
      if (auto cli = self->cli_.lock()) cli->log()->errorf("Failed to handle code pair notification: %s", err);
    }
  });
}

Error Pairing::handleCodePairNotification(const Context& ctx, const NodePtr& node) {
  auto cli = cli_.lock();
  if (!cli) return client::ErrClientIsNil;
  auto regFound = node->GetOptionalChildByTag("link_code_companion_reg");
  const binary::Node& reg = regFound.first;
  if (!regFound.second) return client::ElementMissingError{"link_code_companion_reg", "notification"}.err();
  auto cache = linking();
  if (!cache) return Error("received code pair notification without a pending pairing");
  cli->pairedFlag() = false;

  auto bytesOf = [&](std::string_view tag) -> const binary::Bytes* {
    auto [child, ok] = reg.GetOptionalChildByTag(tag);
    return ok ? child.Content.bytes() : nullptr;
  };
  const binary::Bytes* refBytes = bytesOf("link_code_pairing_ref");
  std::string ref = refBytes ? refBytes->str() : std::string();
  // A notification left over from an earlier request carries another ref and stops here, before
  // any key is used. A missing ref becomes an empty string and goes through the same comparison.
  if (ref != cache->pairingRef) return Error("pairing ref mismatch in code pair notification");
  const binary::Bytes* wrappedPrimary = bytesOf("link_code_pairing_wrapped_primary_ephemeral_pub");
  if (!wrappedPrimary)
    return client::ElementMissingError{"link_code_pairing_wrapped_primary_ephemeral_pub", "notification"}.err();
  if (wrappedPrimary->size() < kWrappedKeySize)
    return kvt::errorf("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: %d",
                       wrappedPrimary->size());
  const binary::Bytes* primaryIdentity = bytesOf("primary_identity_pub");
  if (!primaryIdentity) return client::ElementMissingError{"primary_identity_pub", "notification"}.err();

  // Travels inside the encrypted bundle and also enters the secret below, so the primary can
  // repeat the derivation.
  std::string advContribution = kvt::randomBytes(32);
  std::string bundleSalt = kvt::randomBytes(32);
  std::string bundleNonce = kvt::randomBytes(12);

  auto primaryEphemeral = unwrapLinkCodeKey(cache->linkingCode, wrappedPrimary->view());
  if (!primaryEphemeral.ok()) return primaryEphemeral.err;
  const store::Device& dev = *cli->store();
  auto ephemeralShared = crypto::x25519(crypto::AsBytes(cache->keyPair.Priv), primaryEphemeral.value);
  if (!ephemeralShared.ok()) return kvt::errorf("failed to compute ephemeral shared secret: %w", ephemeralShared.err);

  auto bundleKey = crypto::hkdfSha256(ephemeralShared.value, bundleSalt, kBundleKeyInfo, 32);
  if (!bundleKey.ok()) return kvt::errorf("failed to create key bundle cipher: %w", bundleKey.err);
  auto gcm = crypto::Gcm::prepare(bundleKey.value);
  OPENSSL_cleanse(bundleKey.value.data(), bundleKey.value.size());
  if (!gcm.ok()) return kvt::errorf("failed to create key bundle cipher: %w", gcm.err);
  // The order is part of the protocol: companion identity, primary identity, contribution. With 32
  // bytes each that is 96 bytes of plaintext.
  std::string plain(crypto::AsBytes(dev.IdentityKey.Pub));
  plain += primaryIdentity->view();
  plain += advContribution;
  // The salt and nonce go in front, 32 + 12 = 44 bytes, because the primary needs both before it
  // can open the rest.
  std::string wrappedBundle = bundleSalt + bundleNonce;
  Error sealed = gcm.value.seal(bundleNonce, plain, {}, wrappedBundle);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (sealed) return kvt::errorf("failed to create key bundle GCM: %w", sealed);

  auto identityShared = crypto::x25519(crypto::AsBytes(dev.IdentityKey.Priv), primaryIdentity->view());
  if (!identityShared.ok()) return kvt::errorf("failed to compute identity shared key: %w", identityShared.err);
  // The primary has to join the three parts in this same order. The ephemeral secret ties the
  // result to this linking and the identity secret to the long-term keys of both sides.
  std::string material = ephemeralShared.value + identityShared.value + advContribution;
  auto adv = crypto::hkdfSha256(material, std::nullopt, kAdvSecretInfo, 32);
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(ephemeralShared.value.data(), ephemeralShared.value.size());
  OPENSSL_cleanse(identityShared.value.data(), identityShared.value.size());
  if (!adv.ok()) return kvt::errorf("failed to derive ADV secret: %w", adv.err);
  // Set before the finish request is sent, because the pair-success that follows is checked under
  // this secret and may come quickly. If the request fails, the new secret stays in the store.
  cli->store()->SetAdvSecretKey(std::move(adv.value));

  client::InfoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = serverJID();
  q.Content = binary::Nodes{binary::Node{
      "link_code_companion_reg",
      {{"jid", cache->jid}, {"stage", "companion_finish"}},
      binary::Nodes{
          bytesNode("link_code_pairing_wrapped_key_bundle", wrappedBundle),
          bytesNode("companion_identity_public", crypto::AsBytes(dev.IdentityKey.Pub)),
          bytesNode("link_code_pairing_ref", ref),
      }}};
  // The query's error is the whole result; the content of the answer is not read.
  return cli->sendIQ(ctx, std::move(q)).err;
}

}  // namespace wa::pair
