// Messenger-mode sending: a sub-protocol application message (a consumer or Armadillo message)
// wrapped in a MessageApplication and, per device, in a version-3 MessageTransport, with a
// franking tag over the application bytes. Shares the send lock, the recent-send ring and the
// answer handling with the ordinary road.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "send/road.h"
#include "store/signal_suite.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf
namespace WAConsumerApplication {
class ConsumerApplication;
}  // namespace WAConsumerApplication
namespace WAMsgApplication {
class MessageApplication_Metadata;
}  // namespace WAMsgApplication
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace wa::send {

using TransportPayload = WAMsgTransport::MessageTransport_Payload;
using TransportSKDM = WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
using TransportDSM = WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;

// Node attributes derived from an application message; empty means not set.
struct messageAttrs {
  std::string Type = {}, MediaType = {}, Edit = {}, DecryptFail = {}, PollType = {};
  bool operator==(const messageAttrs&) const = default;
};

// msg is a ConsumerApplication, an Armadillo message or another sub-protocol message.
messageAttrs getAttrsFromFBMessage(const google::protobuf::MessageLite& msg);
messageAttrs getAttrsFromFBConsumerMessage(const WAConsumerApplication::ConsumerApplication& msg);

// HMAC-SHA256 keyed with the franking key over the encoded MessageApplication.
std::string frankingTag(std::string_view frankingKey, std::string_view messageApplication);

// The sub-protocol envelope (version 2) around an encoded MessageApplication.
std::unique_ptr<TransportPayload> applicationTransportPayload(std::string messageApplication);

// Sends a Messenger-mode message. cli may be null (ErrClientIsNil); metadata may be null.
// Only ID, Timeout and Peer of the extra count.
SendResult SendFBMessage(const kvt::Context& ctx, client::Client* cli, const JID& to,
                         const google::protobuf::MessageLite& message,
                         const WAMsgApplication::MessageApplication_Metadata* metadata,
                         const std::vector<SendRequestExtra>& extra = {});

struct fbSendParams {
  JID to;
  JID own;  // the store's device JID
  messageAttrs attrs;
  std::string frankingTag;
};

struct SentV3 {
  std::string data;   // the bytes written, for a resend after a drop
  std::string phash;  // the participant hash the answer should match
};
kvt::Result<SentV3> sendGroupV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                const std::string& messageApplication, MessageDebugTimings& timings,
                                const fbSendParams& p);
kvt::Result<SentV3> sendDMV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                             const std::string& messageApplication, MessageDebugTimings& timings,
                             const fbSendParams& p);

struct PreparedNodeV3 {
  binary::Node node;
  std::vector<JID> devices;
};
// users: user JIDs without device part whose devices receive the message.
kvt::Result<PreparedNodeV3> prepareMessageNodeV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                                 const TransportPayload* payload, const TransportSKDM* skdm,
                                                 MessageDebugTimings& timings, const fbSendParams& p,
                                                 const std::vector<JID>& users);

kvt::Result<binary::Nodes> encryptMessageForDevicesV3(const kvt::Context& ctx, client::Client& cli,
                                                      const std::vector<JID>& devices, const std::string& id,
                                                      const TransportPayload* payload, const JID& own,
                                                      const TransportSKDM* skdm, const TransportDSM* dsm,
                                                      const binary::Attrs& encAttrs);

// existing maps session address text to whether a session was stored (null: ask the store).
kvt::Result<binary::Node> encryptMessageForDeviceAndWrapV3(
    const kvt::Context& ctx, client::Client& cli, const store::Ctx& sctx, const TransportPayload* payload,
    const TransportSKDM* skdm, const TransportDSM* dsm, const std::optional<store::PreKeyBundle>& bundle,
    const binary::Attrs& encAttrs, const JID& device, const std::map<std::string, bool>* existing = nullptr);
kvt::Result<binary::Node> encryptMessageForDeviceV3(
    const kvt::Context& ctx, client::Client& cli, const store::Ctx& sctx, const TransportPayload* payload,
    const TransportSKDM* skdm, const TransportDSM* dsm, const std::optional<store::PreKeyBundle>& bundle,
    const binary::Attrs& encAttrs, const JID& device, const std::map<std::string, bool>* existing = nullptr);

}  // namespace wa::send
