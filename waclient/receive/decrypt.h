// Decryption of a message node's encrypted parts through the device's Signal sessions and
// sender keys, and the one answer the server gets for the node: a delivery receipt, an ack
// with an error code, a retry receipt with a plain ack, or nothing when the connection is
// going down or a handler failed. Also the optional buffer that makes decryption idempotent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "store/interfaces.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::receive {

inline const kvt::Sentinel ErrEventAlreadyProcessed{"event was already processed"};
inline const kvt::Sentinel ErrEventBufferDatabase{"event buffer database error"};

inline constexpr int kAckNothingHandled = 488;
inline constexpr int kAckDecodeFailed = 491;
inline constexpr int kAckBotDecryptFailed = 495;

// Decrypts every part of the node, dispatches the events and sends the node's one answer.
void decryptMessages(client::Client& cli, const kvt::Context& ctx, const std::shared_ptr<MessageInfo>& info,
                     const client::NodePtr& node);

struct Decrypted {
  std::string plaintext;
  std::optional<store::Hash32> hash;  // set only with the event buffer on
  kvt::Error err;
};

Decrypted decryptDM(client::Client& cli, const kvt::Context& ctx, const binary::Node& child, const JID& from,
                    bool isPreKey, Time timestamp);
Decrypted decryptGroupMsg(client::Client& cli, const kvt::Context& ctx, const binary::Node& child,
                          const JID& from, const JID& chat, Time timestamp);

// The decrypt function runs inside one store transaction with the Signal lock held, so the
// store writes of a decryption that fails are rolled back.
using DecryptFunc = std::function<kvt::Result<std::string>(const store::Ctx& ctx)>;
Decrypted bufferedDecrypt(client::Client& cli, const kvt::Context& ctx, std::string_view ciphertext,
                          Time timestamp, const DecryptFunc& decrypt, const std::vector<std::string>& extras);
// SHA-256 over the ciphertext, a zero byte before each extra, then two zero bytes.
store::Hash32 bufferHash(std::string_view ciphertext, const std::vector<std::string>& extras);

// Deletes the stored identity and session of the address and dispatches IdentityChange.
kvt::Error clearUntrustedIdentity(client::Client& cli, const store::Ctx& ctx, const JID& jid);

}  // namespace wa::receive
