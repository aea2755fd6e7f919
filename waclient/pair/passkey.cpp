/*
 * Carries out the companion's side of passkey linking as a chain of steps that must run in order.
 * The server's request yields a handoff key and a new ADV secret; the application's response
 * commits to an ephemeral key and a nonce; the continuation reveals the nonce, derives an
 * encryption key and produces the code to compare; the confirmation sends the device's keys under
 * that encryption key. Between steps the state sits in the client's passkeyHandoffKey,
 * passkeyLinkingCache and passkeySkipHandoffUX. Cached objects are filled first and then published
 * through shared pointers, so a step works on the snapshot it loaded.
 */
#include "pair/passkey.h"

#include <openssl/crypto.h>

#include "client/errors.h"
#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/x25519.h"
#include "pair/pair_nodes.h"
#include "pair/phone_code.h"
#include "proto/codec.h"
#include "store/client_payload.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::pair {

using binary::Node;
using binary::Nodes;
using kvt::Context;
using kvt::Error;

namespace {

// The "from" attribute is the server JID, and the JID text for the warnings.
std::pair<bool, std::string> sender(const Node& node) {
  // Without a "from" the sender counts as foreign and the warning text is empty.
  const auto* from = node.Attrs.find("from");
  if (!from) return {false, ""};
  const JID* jid = from->jid();
  return {jid && *jid == serverJID(), from->toString()};
}

// OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
// optimised away. The string keeps its length and holds zero bytes afterwards.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

client::InfoQuery mdQuery(std::string type, Node content) {
  client::InfoQuery q;
  q.Namespace = "md";
  q.Type = std::move(type);
  q.To = serverJID();
  q.Content = Nodes{std::move(content)};
  return q;
}

// Bytes of the child, or the error for the wrong content type.
kvt::Result<std::string> contentBytes(const Node& child, std::string_view tag) {
  // The error names the content's type and the tag but not the content, which may be pairing
  // material.
  const auto* b = child.Content.bytes();
  if (!b)
    return kvt::errorf("unexpected content type %T for <%s> node", kvt::TypeName{child.Content.typeName()}, tag);
  return b->str();
}

}  // namespace

// Runs when the last shared holder lets go, so a step that loaded the key can finish with intact
// bytes after the client's pointer was cleared.
PasskeyHandoffKey::~PasskeyHandoffKey() { wipe(hmac); }

PasskeyLinkingCache::~PasskeyLinkingCache() {
  OPENSSL_cleanse(keyPair.Priv.data(), keyPair.Priv.size());
  wipe(companionNonce);
  wipe(encryptionKey);
}

// Five bytes are 40 bits, which the linking-code encoder turns into eight symbols of five bits,
// shown as two groups of four.
std::string passkeyConfirmationCode(std::string_view fiveBytes) {
  return formatLinkingCode(encodeLinkingCode(fiveBytes));
}

// --- the request ---

kvt::Result<WebAuthnPublicKey> parsePasskeyNotification(const Node& node) {
  auto [opts, found] = node.GetOptionalChildByTag("passkey_request_options");
  if (!found) return client::ElementMissingError{"passkey_request_options", "passkey notification"}.err();
  auto data = contentBytes(opts, "passkey_request_options");
  if (data.err) return data.err;
  WebAuthnPublicKey out;
  Error err = FromJSON(data.value, out);
  // Wiped before the error is looked at, so the raw JSON is cleared whether or not it parsed.
  wipe(data.value);
  if (err) return kvt::errorf("failed to unmarshal <passkey_request_options> content: %w", err);
  return out;
}

kvt::Result<WebAuthnPublicKey> getPasskeyRequestOptions(const Context& ctx, client::Client& cli) {
  auto answer = cli.sendIQ(ctx, mdQuery("get", Node{"passkey_request_options", {}, {}}));
  if (answer.err) return answer.err;
  // The answer to the query carries the same child as the notification, so one parser serves both.
  return parsePasskeyNotification(*answer.value);
}

void handlePasskeyNotification(const Context& ctx, client::Client& cli, const Node& node) {
  auto [fromServer, from] = sender(node);
  if (!fromServer) {
    cli.log()->warnf("Ignoring passkey notification from non-server JID %s", from);
    return;
  }
  auto opts = parsePasskeyNotification(node);
  if (opts.err) {
    cli.log()->warnf("Failed to parse passkey notification: %v", opts.err);
    // An unreadable notification does not end the linking: the options are asked for by query
    // instead. Only when that fails too is an error event sent, naming both causes, and the stored
    // secret is then left as it was.
    auto fetched = getPasskeyRequestOptions(ctx, cli);
    if (fetched.err) {
      cli.log()->warnf("Failed to fetch passkey options: %v", fetched.err);
      cli.dispatchEvent(events::PairPasskeyError{
          kvt::errorf("failed to parse passkey notification: %w (fetching key also failed: %w)", opts.err,
                      fetched.err),
          false});
      return;
    }
    cli.log()->debugf("Successfully fetched passkey options after failing to parse notification");
    opts = std::move(fetched);
  }

  store::Device& dev = *cli.store();
  // The handoff key has to be derived from this secret before SetAdvSecretKey replaces it below.
  // Deriving it afterwards would tie it to a secret that no displayed QR code carried, and the
  // proof made from it would match nothing. The string is a local copy, so wiping it leaves the
  // store's value alone.
  std::string adv = dev.AdvSecretKey();
  auto handoff = crypto::hkdfSha256(adv, std::nullopt, kPasskeyHandoffInfo, 32);
  wipe(adv);
  // HKDF of 32 bytes fails only with a broken crypto library, like a failing random source.
  if (handoff.err) std::abort();
  auto key = std::make_shared<PasskeyHandoffKey>();
  key->hmac = std::move(handoff.value);
  // Starts the validity window that SendPasskeyResponse checks, by the same client clock.
  key->tsMs = cli.clock().nowMs();
  cli.passkeyHandoffKey.store(std::move(key));
  // The QR codes' secret has served its purpose; the one the primary will check is new.
  dev.SetAdvSecretKey(kvt::randomBytes(32));
  cli.dispatchEvent(events::PairPasskeyRequest{std::move(opts.value)});
}

// --- the response ---

kvt::Result<std::string> getCompanionRef(const Context& ctx, client::Client& cli) {
  auto answer = cli.sendIQ(ctx, mdQuery("get", Node{"ref", {}, {}}));
  if (answer.err) return answer.err;
  auto [ref, found] = answer.value->GetOptionalChildByTag("ref");
  if (!found) return client::ElementMissingError{"ref", "get ref response"}.err();
  return contentBytes(ref, "ref");
}

Error SendPasskeyResponse(const Context& ctx, client::Client& cli, const WebAuthnResponse& resp) {
  // The encoder of the records writes every value it is given; it has no failure of its own.
  std::string assertion = ToJSON(resp);
  // Fetched before any state is touched, so a failure here leaves an earlier linking cache in
  // place.
  auto ref = getCompanionRef(ctx, cli);
  if (ref.err) return kvt::errorf("failed to get companion ref: %w", ref.err);

  auto cache = std::make_shared<PasskeyLinkingCache>();
  cache->keyPair = crypto::NewKeyPair();
  cache->companionNonce = kvt::randomBytes(32);
  cache->pairingRef = ref.value;
  // Kept in the cache because the continuation mixes this number into its key salt. It has to be
  // the value announced here, even if the device properties change in between.
  cache->deviceType = static_cast<int>(store::DefaultDeviceProps()->platformtype());

  WACompanionReg::CompanionEphemeralIdentity identity;
  identity.set_publickey(std::string(crypto::AsBytes(cache->keyPair.Pub)));
  identity.set_devicetype(static_cast<WACompanionReg::DeviceProps::PlatformType>(cache->deviceType));
  identity.set_ref(cache->pairingRef);
  auto identityBytes = waproto::Encode(identity);
  if (identityBytes.err) return kvt::errorf("failed to marshal CompanionEphemeralIdentity: %w", identityBytes.err);

  // The commitment is the SHA-256 of the encoded identity followed by the nonce. The nonce stays
  // private until the continuation, when the primary can hash the same bytes and see that the
  // ephemeral key was fixed beforehand. The hash and the prologue share one encoded string,
  // because a second encoding need not give identical bytes.
  crypto::Sha256 h;
  h.update(identityBytes.value);
  h.update(cache->companionNonce);
  WACompanionReg::ProloguePayload prologue;
  prologue.set_companionephemeralidentity(identityBytes.value);
  prologue.mutable_commitment()->set_hash(h.finish());
  auto prologueBytes = waproto::Encode(prologue);
  if (prologueBytes.err) return kvt::errorf("failed to marshal ProloguePayload: %w", prologueBytes.err);

  // Published before the prologue is sent, because the continuation may arrive before this query's
  // answer has been handled and fails without a cache.
  cli.passkeyLinkingCache.store(cache);

  Nodes children{bytesNode("credential_id", resp.RawID), bytesNode("webauthn_assertion", std::move(assertion)),
                 bytesNode("prologue_payload", prologueBytes.value)};
  // The proof is an HMAC over the exact prologue bytes, added while the handoff key is fresh: at
  // an age of 299,999 ms it is still used, at 300,000 ms it is left out. The flag stored alongside
  // is later copied into the confirmation event.
  auto handoff = cli.passkeyHandoffKey.load();
  if (handoff && handoff->Valid(cli.clock().nowMs())) {
    children.push_back(bytesNode("pairing_handoff_proof", crypto::hmacSha256(handoff->hmac, prologueBytes.value)));
    cli.passkeySkipHandoffUX.store(true);
  } else {
    cli.passkeySkipHandoffUX.store(false);
  }
  auto answer = cli.sendIQ(ctx, mdQuery("set", Node{"passkey_prologue", {}, std::move(children)}));
  if (answer.err) return kvt::errorf("failed to send passkey response: %w", answer.err);
  // Dropped after a successful send only, so a repeated call after a failure can still add the
  // proof while the key is valid.
  cli.passkeyHandoffKey.store(nullptr);
  return {};
}

// --- the continuation ---

kvt::Result<PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const Node& node) {
  auto [child, found] = node.GetOptionalChildByTag("primary_ephemeral_identity");
  if (!found)
    return client::ElementMissingError{"primary_ephemeral_identity", "passkey continuation notification"}.err();
  auto data = contentBytes(child, "primary_ephemeral_identity");
  if (data.err) return data.err;
  WACompanionReg::PrimaryEphemeralIdentity pb;
  if (Error err = waproto::Decode(data.value, &pb))
    return kvt::errorf("failed to unmarshal primary ephemeral identity: %w", err);
  // The continuation feeds this key to X25519 and indexes the first five bytes of the nonce, so
  // both lengths are settled before the values leave the parser.
  if (pb.publickey().size() != 32)
    return kvt::errorf("unexpected public key length %d primary ephemeral identity", pb.publickey().size());
  if (pb.nonce().size() != 32)
    return kvt::errorf("unexpected nonce length %d primary ephemeral identity", pb.nonce().size());
  return PrimaryEphemeralIdentity{pb.publickey(), pb.nonce()};
}

Error handlePasskeyContinuationNotification(const Context& ctx, client::Client& cli, const Node& node) {
  // One snapshot serves the whole call: the key, the nonce and the ref below belong to the same
  // linking even if another one is stored meanwhile.
  auto cache = cli.passkeyLinkingCache.load();
  if (!cache) return Error("received passkey continuation notification without a linking cache");
  auto primary = parsePasskeyContinuationNotification(node);
  if (primary.err) return kvt::errorf("failed to parse passkey continuation notification: %w", primary.err);
  auto shared = crypto::x25519(crypto::AsBytes(cache->keyPair.Priv), primary.value.publicKey);
  if (shared.err) return kvt::errorf("failed to compute shared secret: %w", shared.err);

  // The nonce is revealed only now that the primary's key and nonce are in hand, so neither of
  // them could be chosen to fit it.
  auto sent = cli.sendIQ(ctx, mdQuery("set", bytesNode("companion_nonce", cache->companionNonce)));
  if (sent.err) {
    wipe(shared.value);
    return kvt::errorf("failed to send companion nonce: %w", sent.err);
  }

  // With device type 1 and ref "abc" the salt reads "Companion Pairing 1 with ref abc". The
  // primary has to build the same text, so any change in wording or spacing gives a different key.
  std::string salt = kvt::format("Companion Pairing %d with ref %s", cache->deviceType, cache->pairingRef);
  auto key = crypto::hkdfSha256(shared.value, salt, kPasskeyEncryptionKeyInfo, 32);
  wipe(shared.value);
  if (key.err) std::abort();  // only a broken crypto library fails a 32-byte HKDF

  // The published cache is never changed in place: the one with the key replaces it.
  auto next = std::make_shared<PasskeyLinkingCache>();
  next->keyPair = cache->keyPair;
  next->companionNonce = cache->companionNonce;
  next->pairingRef = cache->pairingRef;
  next->deviceType = cache->deviceType;
  next->encryptionKey = std::move(key.value);
  // Stored before the event goes out, so a handler that confirms at once finds the encryption key.
  cli.passkeyLinkingCache.store(next);

  // The hash covers the companion's nonce followed by the primary's public key. Its first five
  // bytes are XORed with the first five of the primary's nonce, for example 0x3A with 0xF0 giving
  // 0xCA, so the code depends on contributions from both sides.
  std::string hash = crypto::sha256(cache->companionNonce + primary.value.publicKey);
  std::string code(5, '\0');
  for (size_t i = 0; i < 5; ++i) code[i] = char(uint8_t(primary.value.nonce[i]) ^ uint8_t(hash[i]));
  events::PairPasskeyConfirmation evt{passkeyConfirmationCode(code), cli.passkeySkipHandoffUX.load()};
  wipe(code);
  cli.dispatchEvent(std::move(evt));
  return {};
}

void tryHandlePasskeyContinuationNotification(const Context& ctx, client::Client& cli, const Node& node) {
  auto [fromServer, from] = sender(node);
  if (!fromServer) {
    cli.log()->warnf("Ignoring passkey continuation notification from non-server JID %s", from);
    return;
  }
  // Failures reach the application with the flag true; those of the request step carry false.
  if (Error err = handlePasskeyContinuationNotification(ctx, cli, node)) {
    cli.log()->warnf("Failed to handle passkey continuation notification: %v", err);
    cli.dispatchEvent(events::PairPasskeyError{err, true});
  }
}

// --- the confirmation ---

Error SendPasskeyConfirmation(const Context& ctx, client::Client& cli) {
  // The two checks tell the stages apart: no cache means no response is pending, an empty key
  // means the continuation has not been handled yet.
  auto cache = cli.passkeyLinkingCache.load();
  if (!cache) return Error("no passkey linking cache available");
  if (cache->encryptionKey.empty()) return Error("passkey linking cache does not have an encryption key yet");

  const store::Device& dev = *cli.store();
  WACompanionReg::PairingRequest req;
  req.set_companionpublickey(std::string(crypto::AsBytes(dev.NoiseKey.Pub)));
  req.set_companionidentitykey(std::string(crypto::AsBytes(dev.IdentityKey.Pub)));
  // This is the secret handlePasskeyNotification put in place, not the one the QR codes showed.
  req.set_advsecret(dev.AdvSecretKey());
  auto plain = waproto::Encode(req);
  // The message's copy of the secret is overwritten before the encoding error is checked, so both
  // outcomes pass through it.
  req.mutable_advsecret()->assign(32, '\0');
  if (plain.err) return kvt::errorf("failed to marshal PairingRequest: %w", plain.err);

  // GCM must not see the same nonce twice under one key, and a repeated call reuses the cached
  // key, so each call draws 12 new bytes. They travel beside the payload because the primary needs
  // them to decrypt.
  std::string iv = kvt::randomBytes(12);
  std::string sealed;
  auto gcm = crypto::Gcm::prepare(cache->encryptionKey);
  Error encErr = gcm.err ? gcm.err : gcm.value.seal(iv, plain.value, {}, sealed);
  wipe(plain.value);
  if (encErr) return kvt::errorf("failed to encrypt PairingRequest: %w", encErr);

  WACompanionReg::EncryptedPairingRequest enc;
  enc.set_encryptedpayload(std::move(sealed));
  enc.set_iv(iv);
  auto encBytes = waproto::Encode(enc);
  if (encBytes.err) return kvt::errorf("failed to marshal EncryptedPairingRequest: %w", encBytes.err);

  auto answer = cli.sendIQ(ctx, mdQuery("set", bytesNode("encrypted_pairing_request", std::move(encBytes.value))));
  // On failure the cache stays, so the confirmation can be tried again.
  if (answer.err) return answer.err;
  // Only the cache this call used is dropped; a linking started meanwhile stays.
  auto expected = cache;
  // A failed exchange overwrites its first argument, hence the separate copy of the pointer.
  cli.passkeyLinkingCache.compare_exchange_strong(expected, nullptr);
  return {};
}

}  // namespace wa::pair
