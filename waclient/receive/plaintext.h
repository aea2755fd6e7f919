// Content that does not end as a plain Signal-decrypted message: channel (newsletter) messages
// carried in the clear, and version-3 parts holding a sub-protocol transport.
#pragma once

#include <memory>
#include <string_view>

#include "binary/node.h"
#include "client/core.h"
#include "types/events.h"
#include "types/records.h"
#include "util/context.h"

namespace wa::receive {

// Decodes the node's "plaintext" child and dispatches the message. True when a handler failed;
// false also when there was nothing to dispatch.
bool handlePlaintextMessage(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info,
                            const binary::Node& node);

struct ArmadilloOutcome {
  bool handlerFailed = false;
  bool decodeFailed = false;
};
// One decrypted part of version 3.
ArmadilloOutcome handleDecryptedArmadillo(const kvt::Context& ctx, client::Client& cli,
                                          const MessageInfo& info, std::string_view plaintext,
                                          int retryCount);

// The transport of a version-3 part and the application it carries. The result keeps the
// transport also when it carries an application, so that a sender-key distribution beside
// the payload is seen. Info and RetryCount are left empty.
kvt::Result<events::FBMessage> decodeArmadillo(std::string_view data);
kvt::Result<events::FBMessage> decodeFBArmadillo(const WAMsgTransport::MessageTransport& transport);
kvt::Result<events::FBMessage> DecodeFBApplication(std::shared_ptr<const WAMsgApplication::MessageApplication> app);
kvt::Result<events::FBMessage> decodeIGArmadillo(const WAMsgTransport::MessageTransport& transport);

}  // namespace wa::receive
