// The message node of one send and its per-device encryption: the device fan-out of the chat's
// and the own account's users, a Signal session per device (built from a pre-key bundle where
// none exists, trusting a changed identity once), the device-sent copy for the own devices and
// the optional children. Also the per-client state of the send layer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "send/road.h"
#include "send/ring.h"
#include "store/signal_suite.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::send {

// What the send layer keeps per client: the Signal suite over the device's stores and the
// recent-send ring. Made on first use.
struct RetryInState;  // send/retry_in.cpp
struct SendState {
  std::shared_ptr<store::SignalSuite> suite;
  kvt::Error suiteErr;
  std::unique_ptr<RecentMessages> ring;
  // The incoming-retry counters and session recreation history, made on first use.
  std::once_flag retryInOnce;
  std::shared_ptr<RetryInState> retryIn;
};
SendState& sendState(client::Client& cli);
// The suite, or the error that kept it from being made (an uninitialized device).
kvt::Result<store::SignalSuite*> signalSuite(client::Client& cli);
RecentMessages& recentMessages(client::Client& cli);

// Extra children and attributes of an outgoing message node.
struct nodeExtraParams {
  std::optional<binary::Node> botNode;
  std::optional<binary::Node> metaNode;
  std::vector<binary::Node> additionalNodes;
  std::string addressingMode;
  JID peerRecipientPN;
};

struct MarshaledMessage {
  std::string plaintext;
  std::optional<std::string> deviceSent;  // none for groups and newsletters
};
// msg may be null only for a newsletter target (both results then empty).
kvt::Result<MarshaledMessage> marshalMessage(const JID& to, const WAWebProtobufsE2E::Message* msg);

std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::Attrs getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
// "" (none), "1" edit, "2" pin, "7" sender revoke, "8" admin revoke.
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);

kvt::Result<binary::Node> makeDeviceIdentityNode(client::Client& cli);

struct PreparedNode {
  binary::Node node;
  std::vector<JID> devices;  // what the participant hash covers
};
// participants: user JIDs without device part.
kvt::Result<PreparedNode> prepareMessageNode(const kvt::Context& ctx, client::Client& cli, const JID& to,
                                             const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                             const std::vector<JID>& participants,
                                             const std::string& plaintext,
                                             const std::optional<std::string>& deviceSent,
                                             MessageDebugTimings& timings, const nodeExtraParams& extras);

kvt::Result<binary::Nodes> getMessageContent(client::Client& cli, binary::Node base,
                                             const WAWebProtobufsE2E::Message& msg,
                                             const binary::Attrs& msgAttrs, bool includeIdentity,
                                             const nodeExtraParams& extras);

struct EncryptedDevices {
  binary::Nodes to;  // one "to" node per device that could be encrypted for
  bool includeIdentity = false;
};
kvt::Result<EncryptedDevices> encryptMessageForDevices(const kvt::Context& ctx, client::Client& cli,
                                                       const std::vector<JID>& devices,
                                                       const std::string& id, const std::string& plaintext,
                                                       const std::optional<std::string>& deviceSent,
                                                       const binary::Attrs& encAttrs);

struct EncNode {
  binary::Node node;
  bool includeIdentity = false;
};
// sctx carries the send's session cache when there is one; existing maps session address text
// to whether a session was stored (null: ask the store).
kvt::Result<EncNode> encryptMessageForDevice(const kvt::Context& ctx, client::Client& cli,
                                             const store::Ctx& sctx, std::string_view plaintext,
                                             const JID& to, const std::optional<store::PreKeyBundle>& bundle,
                                             const binary::Attrs& encAttrs,
                                             const std::map<std::string, bool>* existing);
kvt::Result<EncNode> encryptMessageForDeviceAndWrap(const kvt::Context& ctx, client::Client& cli,
                                                    const store::Ctx& sctx, std::string_view plaintext,
                                                    const JID& wireJID, const JID& encryptionJID,
                                                    const std::optional<store::PreKeyBundle>& bundle,
                                                    const binary::Attrs& encAttrs,
                                                    const std::map<std::string, bool>* existing);

kvt::Result<binary::Node> preparePeerMessageNode(const kvt::Context& ctx, client::Client& cli, const JID& to,
                                                 const std::string& id, const WAWebProtobufsE2E::Message& msg,
                                                 MessageDebugTimings& timings);

// Forgets the stored identity and session of the device and reports an implicit identity
// change.
kvt::Error clearUntrustedIdentity(const kvt::Context& ctx, client::Client& cli, const JID& device);
// Moves the Signal state of a phone-number device to its LID address; failures are logged.
void migrateSessionStore(const kvt::Context& ctx, client::Client& cli, const JID& pn, const JID& lid);

}  // namespace wa::send
