// Simulated devices that cannot read what the client sent them (they lost their sessions, or
// never had the group's sender key) and answer with retry receipts, as the server delivers
// them: from the device (or the group with the device as participant), type "retry", with a
// "retry" child and, when asked, the device's fresh pre-key bundle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "binary/node.h"
#include "peer_rx.h"
#include "types/jid.h"

namespace wa::fakes {

class RetryPeers {
 public:
  explicit RetryPeers(PeerRx& peers) : peers_(peers) {}

  struct Ask {
    JID device;
    std::string id;
    JID group = {};      // empty for a direct message
    JID recipient = {};  // set by another own device asking about a direct message to this chat
    int count = 0;    // 0: one more than this device asked for the id before
    bool withKeys = false;
    int64_t t = 1'700'000'000;  // the message's time (Unix seconds)
  };
  // The receipt stanza; a missing device is an empty stanza.
  binary::Node receipt(const Ask& ask);

  // The device forgets every session and sender key (its keys stay).
  void loseSessions(const JID& device);

  // What the device makes of the "enc" it was sent in the node (a fan-out or a resend): the
  // plaintext it read (unpadded, or as it is for version 3), or the error and the retry receipt it answers with.
  struct Outcome {
    std::string plaintext;
    kvt::Error err;
    std::optional<binary::Node> retry;
  };
  Outcome receive(const binary::Node& message, const JID& device, const JID& sender, bool withKeys = false);

  int asked(const JID& device, const std::string& id) const;

 private:
  PeerRx& peers_;
  std::map<std::pair<JID, std::string>, int> asked_;
};

}  // namespace wa::fakes
