// A simulated primary phone that links a fresh companion: it reads a QR text, signs the
// companion's identity for its account and builds the server's pair-success request, or runs
// the phone-code exchange (unwraps the companion's key with the typed code, answers with its
// own, opens the key bundle and derives the ADV secret). Its crypto is written on OpenSSL and
// the Signal library's curve functions directly, apart from the client's code, so that a
// fault in the client is not mirrored here. It also makes each wrong answer a phone could give.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"
#include "util/error.h"

namespace wa::fakes {

class SimPhone {
 public:
  // The account the companion joins and what the pair-success request tells it.
  struct Account {
    std::string pnUser = "15550001234";
    std::string lidUser = "987654321012345";
    uint16_t companionDevice = 7;  // the device number the server assigns the companion
    std::string businessName = "Vexa Bakery";
    std::string platform = "android";
    uint32_t keyIndex = 3;
    bool hostedAccount = false;  // container authenticated over 0x06 0x05
    bool hostedDevice = false;   // account signature over 0x06 0x05
  };

  // What a pair-success request may get wrong.
  enum class Fault {
    None,
    WrongHMAC,         // container authenticated with another secret
    WrongSignature,    // account signature by another key
    ShortSignatureKey, // account signature key of 33 bytes
    ShortSignature,    // account signature of 63 bytes
    BadContainer,      // container bytes that are no message
  };

  // The fields of a QR text behind the link prefix.
  struct QRText {
    std::string ref, noisePub, identityPub, advSecret, clientType;  // keys decoded
  };

  SimPhone();
  explicit SimPhone(Account account);

  const Account& account() const { return account_; }
  std::string identityPub() const { return std::string(reinterpret_cast<const char*>(pub_.data()), 32); }
  JID companionJID() const;
  JID companionLID() const;

  // None when the text is not prefix + five comma-separated fields with 32-byte keys.
  static std::optional<QRText> parseQR(std::string_view text, std::string_view prefix);
  // The server's pair-device request with these references.
  static binary::Node pairDevice(const std::string& id, const std::vector<std::string>& refs);

  // The server's pair-success request for the companion whose identity key and ADV secret are
  // given (as a scanned QR code or a code linking told them).
  binary::Node pairSuccess(const std::string& id, std::string_view advSecret,
                           std::string_view companionIdentityPub, Fault fault = Fault::None,
                           int64_t serverTime = 1'700'000'123) const;

  // Checks the companion's answer: its countersigned identity carries no account key, the
  // given details and account signature, and a device signature by the companion's key.
  kvt::Error checkPairDeviceSign(const binary::Node& answer, std::string_view companionIdentityPub) const;

  // --- phone code ---
  // Reads the companion's hello and keeps its wrapped key; the answer carries the reference.
  kvt::Result<binary::Node> answerHello(const binary::Node& helloIQ, const std::string& pairingRef);
  // The owner typed a code: the companion's key as that code unwraps it, and the notification
  // with the phone's own ephemeral key wrapped under the same code (cut or padded to length).
  binary::Node codeNotification(const std::string& id, std::string_view typedCode,
                                const std::string& pairingRef, size_t wrappedLength = 80);
  // Opens the companion's finish request: the key bundle under the shared secret, the keys in
  // it, and the ADV secret both sides now hold. An error when the bundle does not open.
  kvt::Result<std::string> openFinish(const binary::Node& finishIQ);
  // The finish request's id and the answer the server gives it.
  static binary::Node iqResult(const binary::Node& request);

  // What the phone saw of the companion in the hello.
  std::string helloNoisePub() const { return helloNoise_; }
  std::string helloPlatformID() const { return helloPlatform_; }
  std::string helloAccountUser() const { return helloUser_; }

 private:
  Account account_;
  std::array<uint8_t, 32> priv_{}, pub_{};
  std::array<uint8_t, 32> ephPriv_{}, ephPub_{};
  std::string companionWrapped_, companionEphPub_;
  std::string helloNoise_, helloPlatform_, helloUser_;
};

// Standard base64 with padding, written here so the fake does not share the client's.
std::string simBase64(std::string_view data);

}  // namespace wa::fakes
