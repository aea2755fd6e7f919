// Simulated devices that receive what the client sends: each has its own keys, publishes a
// pre-key bundle and keeps its own in-memory Signal state on the Signal library directly (not
// through the client's store bridge), so a test reads the plaintext every device got.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "binary/node.h"
#include "types/jid.h"
#include "util/error.h"

namespace wa::fakes {

class PreKeyServer;

class PeerDevice {
 public:
  // jid: the device as the client addresses it on the wire.
  explicit PeerDevice(JID jid);
  ~PeerDevice();
  PeerDevice(const PeerDevice&) = delete;
  PeerDevice& operator=(const PeerDevice&) = delete;

  const JID& jid() const { return jid_; }
  // The "user" node of a bundle answer for this device (with a fresh one-time key).
  binary::Node bundle();
  // As after a reinstall: new identity and keys, every session and sender key forgotten.
  void resetIdentity();

  // Decrypts one "enc" ("pkmsg" or "msg") from the sender and checks and strips the padding
  // (padded false: returns the plaintext as it is, for version 3).
  kvt::Result<std::string> open(const binary::Node& enc, const JID& sender, bool padded = true);
  // Takes a sender-key distribution message of the sender for the group.
  kvt::Error takeSenderKey(std::string_view group, const JID& sender, std::string_view skdm);
  // Decrypts a group ciphertext ("skmsg") and strips the padding.
  kvt::Result<std::string> openGroup(std::string_view group, const JID& sender, std::string_view data,
                                     bool padded = true);
  int sessions() const;
  // Loses every session and sender key but keeps its identity and keys (as after a restore).
  void forgetSessions();

  struct Impl;

 private:
  JID jid_;
  std::unique_ptr<Impl> impl_;
};

// A set of receiving devices with their bundles on the fake pre-key server.
class PeerRx {
 public:
  // Adds a device and serves its bundle.
  PeerDevice& add(const JID& device, PreKeyServer* keys);
  PeerDevice* find(const JID& device);
  // Re-serves the device's bundle (after resetIdentity).
  void republish(const JID& device, PreKeyServer* keys);
  // Makes the device reachable under a second wire address too (a phone-number device whose
  // session the client keeps under its LID), with its bundle served under that address.
  void alias(const JID& wire, const JID& device, PreKeyServer* keys);

  // What each device named in the node's "participants" read from its "enc", decoded from the
  // padded protobuf; for a group node, the group message after taking the distributed key.
  struct Opened {
    std::string encType;     // "pkmsg" or "msg"
    std::string plaintext;   // the encoded Message (unpadded)
    kvt::Error err;
  };
  std::map<JID, Opened> open(const binary::Node& message, const JID& sender);

 private:
  std::map<JID, std::unique_ptr<PeerDevice>> devices_;
  std::map<JID, JID> aliases_;
};

}  // namespace wa::fakes
