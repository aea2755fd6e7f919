// Linking a companion with a passkey: the server's request, the response, the continuation and
// the confirmation. The application runs the WebAuthn assertion on the request's options and
// hands it to SendPasskeyResponse; after the continuation it confirms the shown code with
// SendPasskeyConfirmation (or the QR channel does so itself when the handoff proof was sent).
// Every value handled here is pairing material: none of it is logged or put into an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "binary/node.h"
#include "client/core.h"
#include "crypto/keys.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::pair {

inline constexpr int64_t kPasskeyHandoffValidMs = 300'000;
inline constexpr std::string_view kPasskeyHandoffInfo = "shortcake-passkey-handoff-v1";
inline constexpr std::string_view kPasskeyEncryptionKeyInfo = "Pairing Information Encryption Key";

// The key made from the ADV secret that the QR codes carried when the request arrived.
struct PasskeyHandoffKey {
  std::string hmac;  // 32 bytes
  int64_t tsMs = 0;  // when it was made (client clock)
  bool Valid(int64_t nowMs) const { return nowMs - tsMs < kPasskeyHandoffValidMs; }
  ~PasskeyHandoffKey();
};

// The one passkey linking in progress.
struct PasskeyLinkingCache {
  crypto::KeyPair keyPair;  // the companion's ephemeral key pair
  std::string companionNonce;  // 32 random bytes
  std::string pairingRef;
  int deviceType = 0;  // platform type of the device properties at the time
  std::string encryptionKey;  // empty until the continuation has been handled
  ~PasskeyLinkingCache();
};

// The primary's ephemeral identity from a continuation notification.
struct PrimaryEphemeralIdentity {
  std::string publicKey;  // 32 bytes
  std::string nonce;      // 32 bytes
};

// "passkey_prologue_request": acts only on a notification from the server.
void handlePasskeyNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);
// "crsc_continuation": acts only on a notification from the server; a failure is dispatched
// as PairPasskeyError with Continuation set.
void tryHandlePasskeyContinuationNotification(const kvt::Context& ctx, client::Client& cli,
                                              const binary::Node& node);
kvt::Error handlePasskeyContinuationNotification(const kvt::Context& ctx, client::Client& cli,
                                                 const binary::Node& node);

// The application's assertion over the request options; commits to a fresh ephemeral key.
kvt::Error SendPasskeyResponse(const kvt::Context& ctx, client::Client& cli, const WebAuthnResponse& resp);
// After the code was confirmed: the device's keys and ADV secret, encrypted for the primary.
kvt::Error SendPasskeyConfirmation(const kvt::Context& ctx, client::Client& cli);

kvt::Result<std::string> getCompanionRef(const kvt::Context& ctx, client::Client& cli);
kvt::Result<WebAuthnPublicKey> getPasskeyRequestOptions(const kvt::Context& ctx, client::Client& cli);
kvt::Result<WebAuthnPublicKey> parsePasskeyNotification(const binary::Node& node);
kvt::Result<PrimaryEphemeralIdentity> parsePasskeyContinuationNotification(const binary::Node& node);
// Five bytes as the code shown to the owner: "ABCD-EFGH" over the linking-code alphabet.
std::string passkeyConfirmationCode(std::string_view fiveBytes);

}  // namespace wa::pair
