// The server and primary phone's side of a passkey linking, scripted for tests: the request
// notification, the checks of the companion's prologue (commitment, handoff proof), the
// continuation with the primary's ephemeral identity, the confirmation code, and opening the
// encrypted pairing request. Its crypto is written on OpenSSL directly, apart from the client's.
#pragma once

#include <optional>
#include <string>

#include "binary/node.h"

namespace wa::fakes {

class PasskeyScript {
 public:
  // The options the request carries (JSON, as the server sends them).
  static std::string optionsJSON();
  // A "passkey_prologue_request" notification; from the server unless told otherwise.
  static binary::Node requestNotification(std::string optionsContent, bool fromServer = true);
  // A "crsc_continuation" notification carrying an encoded identity as given.
  static binary::Node continuationNotification(std::string identityBytes, bool fromServer = true);
  // An encoded PrimaryEphemeralIdentity with keys of the given lengths.
  static std::string identityBytes(std::string publicKey, std::string nonce);

  // What the companion committed to in its prologue.
  struct Prologue {
    std::string credentialID;
    std::string assertionJSON;
    std::string payload;  // the ProloguePayload bytes
    std::optional<std::string> handoffProof;
    size_t children = 0;
    std::string companionPub;
    int deviceType = -1;
    std::string ref;
    std::string commitment;
  };
  // Reads a "passkey_prologue" request; none when it is not one or does not decode.
  static std::optional<Prologue> readPrologue(const binary::Node& iq);
  // The handoff proof expected for the prologue when the QR codes carried this ADV secret.
  static std::string expectedHandoffProof(const std::string& qrAdvSecret, const std::string& payload);

  // Makes the primary's ephemeral key and nonce and the continuation for them.
  binary::Node continuation();
  // Takes the companion nonce: checks the commitment, derives the encryption key and the code.
  // False when the commitment does not match or the exchange fails.
  bool takeCompanionNonce(const Prologue& prologue, const std::string& nonce);
  // "ABCD-EFGH", after takeCompanionNonce.
  const std::string& code() const { return code_; }

  struct PairingRequest {
    std::string noisePub, identityPub, advSecret;
  };
  // Opens an "encrypted_pairing_request" payload; none when it does not decrypt.
  std::optional<PairingRequest> openPairingRequest(const std::string& encrypted) const;

 private:
  std::string primaryPriv_, primaryPub_, nonce_, key_, code_;
};

}  // namespace wa::fakes
