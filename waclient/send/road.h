// The send road: the one entry point through which the client sends a message to a chat, from
// validation and addressing through the send lock, encryption and the server's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::send {

struct MessageDebugTimings {
  kvt::Millis LIDFetch{0}, Queue{0}, Marshal{0}, GetParticipants{0}, GetDevices{0}, GroupEncrypt{0},
      PeerEncrypt{0}, Send{0}, Resp{0}, Retry{0};
};
// The timings as one object of a structured log event, in field order, durations in
// milliseconds; LIDFetch, GetParticipants, GroupEncrypt and Retry only when not zero.
std::string timingsLogObject(const MessageDebugTimings& t);

struct SendRequestExtra {
  std::string ID;
  JID InlineBotJID;
  bool Peer = false;
  kvt::Millis Timeout{0};  // zero: 75 s; negative: no limit
  std::string MediaHandle;
  std::optional<MsgMetaInfo> Meta;
  std::optional<std::vector<binary::Node>> AdditionalNodes;
  bool CheckPermissions = false;
};

struct SendResponse {
  Time Timestamp{};
  std::string ID;
  uint64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  JID Sender;
  JID Chat;
};

// The response is filled as far as the send got, also when err is set.
struct SendResult {
  SendResponse resp;
  kvt::Error err;
};

inline constexpr kvt::Millis kDefaultSendTimeout{75'000};

// The send errors; the others are the client's (client/errors.h).
inline const kvt::Sentinel& ErrRecipientHasDevice = client::ErrRecipientHasDevicePart;
inline const kvt::Sentinel& ErrNoSendPermission = client::ErrGroupSendForbidden;
// A direct message that no device of the recipient could get: it is not sent.
inline const kvt::Sentinel ErrNoRecipientDevice{"no device of the recipient could be encrypted for"};

// At most one extra; more is an error.
SendResult SendMessage(const kvt::Context& ctx, client::Client& cli, const JID& to,
                       const WAWebProtobufsE2E::Message& msg, const std::vector<SendRequestExtra>& extra = {});

// A protocol message to the own primary device (not recorded for retries).
SendResult SendPeerMessage(const kvt::Context& ctx, client::Client& cli, const WAWebProtobufsE2E::Message& msg);

// The server's answer to a message node written at writtenMs: waits up to the timeout (negative:
// no limit); after a dropped connection the same bytes go out once more, within what is left of
// the timeout. Sets the Resp and Retry timings.
kvt::Result<client::NodePtr> awaitSendAnswer(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                             const std::shared_ptr<kvt::OneShot<client::NodePtr>>& answer,
                                             kvt::Millis timeout, int64_t writtenMs, const std::string& data,
                                             MessageDebugTimings& timings);
// Server id and time of the answer into out; a non-zero "error" is returned as an error.
kvt::Error readSendAnswer(const binary::Node& answer, SendResponse& out);

}  // namespace wa::send
