// The receiving side of Messenger-mode (version 3) messages, written apart from the client:
// each simulated device decrypts its "enc", reads the MessageTransport (padding, device-sent
// data, sender-key distribution), takes the group body when there is one, opens the
// MessageApplication and its consumer message, and checks the message node's franking tag
// with the franking key it found inside.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "binary/node.h"
#include "peer_rx.h"
#include "types/jid.h"
#include "util/error.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace wa::fakes {

struct V3Opened {
  std::string encType;                     // "pkmsg" or "msg"
  binary::Attrs encAttrs;                  // of the device's "enc"
  WAMsgTransport::MessageTransport device;  // the device's own transport
  std::optional<WAMsgTransport::MessageTransport> body;  // the group body, for a group node
  WAMsgApplication::MessageApplication app;
  std::optional<WAConsumerApplication::ConsumerApplication> consumer;
  std::string armadillo;  // the encoded Armadillo message, when that is the sub-protocol
  kvt::Error err;         // the first check that failed
};

class MsgrV3 {
 public:
  explicit MsgrV3(PeerRx& peers) : peers_(peers) {}

  // Every device named in the node's "participants".
  std::map<JID, V3Opened> open(const binary::Node& message, const JID& sender);
  // The device's own "enc" in the participants, or the node's one "enc" (a resend).
  V3Opened openDirect(const binary::Node& message, const JID& device, const JID& sender);

 private:
  V3Opened openOne(const binary::Node& message, const binary::Node& enc, const JID& device, const JID& sender);
  PeerRx& peers_;
};

// The franking tag as this side computes it.
std::string frankingTagOf(const std::string& key, const std::string& messageApplication);

}  // namespace wa::fakes
