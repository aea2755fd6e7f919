// Simulated peer devices that send to the client: each is a Signal device of its own on the
// Signal library with in-memory stores, written apart from the client's store bridge. A peer
// starts a session from the pre-key bundle the client uploaded and produces pre-key, normal
// and group messages and sender-key distributions, which tests wrap into message stanzas.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binary/node.h"
#include "util/error.h"

namespace wa::fakes {

// The keys another device needs to start a session with the client.
struct PeerBundle {
  uint32_t registrationID = 0;
  uint32_t deviceID = 0;
  std::optional<uint32_t> preKeyID;
  std::array<uint8_t, 32> preKeyPub{};
  uint32_t signedPreKeyID = 0;
  std::array<uint8_t, 32> signedPreKeyPub{};
  std::array<uint8_t, 64> signature{};
  std::array<uint8_t, 32> identity{};
};

// The bundle from the client's pre-key upload ("iq" of xmlns "encrypt"): its keyIndex-th
// one-time key, or the signed pre-key alone when keyIndex is past the list.
kvt::Result<PeerBundle> bundleFromUpload(const binary::Node& iq, size_t keyIndex);

class SimPeer {
 public:
  // A device whose Signal address is name:device (name = the JID's Signal address user).
  static std::unique_ptr<SimPeer> create(std::string name, uint32_t device);
  ~SimPeer();
  SimPeer(const SimPeer&) = delete;
  SimPeer& operator=(const SimPeer&) = delete;

  const std::string& name() const;
  uint32_t device() const;

  // Starts a session with the client's address from its bundle.
  kvt::Error startSession(std::string_view remoteName, uint32_t remoteDevice, const PeerBundle& bundle);
  struct Sealed {
    std::string type;  // "pkmsg" until the client has answered, then "msg"
    std::string data;
  };
  kvt::Result<Sealed> encrypt(std::string_view remoteName, uint32_t remoteDevice, std::string_view plaintext);

  // This device's sender key in the group: the distribution message's bytes.
  kvt::Result<std::string> senderKeyDistribution(std::string_view group);
  kvt::Result<std::string> groupEncrypt(std::string_view group, std::string_view plaintext);

  // A reinstalled app: a new identity key and no sessions or sender keys.
  void resetIdentity();

  // Receiving, for comparisons with the library alone: this device's bundle (a fresh one-time
  // key each call) and the decryption of what another device sent it.
  PeerBundle ownBundle();
  kvt::Result<std::string> decrypt(std::string_view remoteName, uint32_t remoteDevice, const Sealed& msg);

  struct Impl;

 private:
  explicit SimPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The peer side's own padding (n bytes of value n, 1 <= n <= 15).
std::string peerPad(std::string_view plaintext, uint8_t n = 4);
// One byte flipped inside the ciphertext body, so that its MAC no longer matches.
std::string tamper(std::string data);

}  // namespace wa::fakes
