/*
 * Sends a message and waits for the server's answer. SendMessage settles the message id and the
 * addresses, takes messageSendLock, records the message for later retries and registers a waiter,
 * then hands over to sendGroup, sendNewsletter, sendPeer or sendDM by the server part of the
 * address. Each of those builds and writes one node and returns the written bytes, which
 * awaitSendAnswer needs for a resend after a disconnect. The group and direct paths also return a
 * hash of the device list; if the server reports another one for a group or a user, the cached
 * list is dropped.
 */
#include "send/road.h"

#include <charconv>

#include "crypto/padding.h"
#include "client/hooks.h"
#include "client/msg_id_gen.h"
#include "client/msg_ids.h"
#include "client/tc_prune.h"
#include "groups/metadata.h"
#include "proto/codec.h"
#include "receive/broadcast.h"
#include "receive/msg_secrets.h"
#include "send/bot.h"
#include "send/common.h"
#include "send/encrypt.h"
#include "users/cs_tokens.h"
#include "users/tc_tokens.h"
#include "users/usync.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send {

using binary::Attrs;
using binary::Node;
using binary::Nodes;
using kvt::Error;
using waE2E = WAWebProtobufsE2E::Message;
namespace pb = WAWebProtobufsE2E;

namespace {

// What a send path leaves for the wait that follows: data holds the bytes as written, for a
// resend, and phash the hash of the devices encrypted for. Newsletter and peer sends leave phash
// empty.
struct Sent {
  std::string phash;
  std::string data;
};

bool hasNoSecretKinds(const waE2E& m) {
  return !m.has_reactionmessage() && !m.has_encreactionmessage() && !m.has_enceventresponsemessage() &&
         !m.has_pollupdatemessage();
}

bool wantsReportingToken(client::Client& cli, const waE2E& m) {
  return cli.options().SendReportingTokens && hasNoSecretKinds(m) && !m.messagecontextinfo().messagesecret().empty();
}

const JID& wasaBot() {
  static const JID bot(std::string(kWASABotUser), BotServer);
  return bot;
}

// Encrypts for the devices of the recipient and of the own account, then adds the tokens and
// writes the node. Nothing is written if encoding or encryption fails or no recipient device is
// covered.
kvt::Result<Sent> sendDM(const kvt::Context& ctx, client::Client& cli, const std::string& id, const waE2E& msg,
                         MessageDebugTimings& timings, const JID& own, const JID& to, const nodeExtraParams& extras) {
  int64_t start = cli.clock().nowMs();
  auto plain = marshalMessage(to, &msg);
  timings.Marshal = since(cli, start);
  if (plain.err) return plain.err;
  if (to == wasaBot()) {
    // The bot reads its own sealed layer; the own devices still get the plain device-sent copy.
    auto sealed = receive::encryptWASAMessage(ctx, cli, id, msg, to);
    if (sealed.err) return sealed.err;
    plain.value.plaintext = std::move(sealed.value);
  }

  auto prepared = prepareMessageNode(ctx, cli, to, id, msg, {to, own.ToNonAD()}, plain.value.plaintext,
                                     plain.value.deviceSent, timings, extras);
  if (prepared.err) return prepared.err;
  Sent out;
  out.phash = client::participantListHashV2(prepared.value.devices);

  // A message that reaches none of the recipient's devices is not a success.
  bool reachesRecipient = false;
  // Compares the user part only, because the entries name single devices. Own devices are in the
  // same list, so a node with entries can still miss the recipient; then the send stops before
  // anything is written.
  for (const auto& c : prepared.value.node.GetChildByTag("participants").GetChildren()) {
    const auto* j = c.Attrs.find("jid");
    if (j && j->jid() && j->jid()->User == to.User) reachesRecipient = true;
  }
  if (!reachesRecipient) return kvt::errorf("%w %s", ErrNoRecipientDevice, to.String());

  Node& node = prepared.value.node;
  Nodes content = node.GetChildren();
  if (wantsReportingToken(cli, msg))
    content.push_back(users::getMessageReportingToken(plain.value.plaintext, msg, own, to, id));
  // A tctoken is preferred, and a cstoken stands in when the lookup failed or gave nothing. If
  // that is empty too, the message goes out with neither, so token trouble does not stop a send.
  auto token = users::ensureTCToken(ctx, cli, to);
  if (token.err) cli.log()->warnf("Failed to get privacy token for %s: %v", to.String(), token.err);
  if (!token.err && token.value && !token.value->empty()) {
    content.push_back(Node{"tctoken", {}, binary::Bytes(*token.value)});
  } else if (std::string cs = users::generateCsToken(ctx, cli, to); !cs.empty()) {
    content.push_back(Node{"cstoken", {}, binary::Bytes(std::move(cs))});
  }
  node.Content = std::move(content);

  start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, node);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  out.data = std::move(data.value);

  JID storage = users::resolveTCTokenStorageLID(ctx, cli, to);
  int64_t senderTS = users::getTCTokenSenderTS(cli, storage);
  if (users::shouldSendTCTokenInChatAction(to) &&
      client::shouldSendNewTCToken(cli.clock(), TimeFromUnixMilli(senderTS))) {
    // The weak pointer lets the client go away before the task runs. The time is taken here, so a
    // late task still gets the moment of the send.
    std::weak_ptr<client::Client> weak = cli.weak_from_this();
    int64_t now = cli.clock().nowMs();
    (void)cli.spawn("privacy token", [weak, to, now](const kvt::Context& bg) {
      if (auto c = weak.lock()) users::issuePrivacyTokenAndSave(bg, *c, to, now);
    });
  }
  return out;
}

// Encrypts the message once with the group's sender key and hands that key over in
// pairwise-encrypted entries. Two plaintexts are thus in play: distPlain goes to
// prepareMessageNode for the pairwise part, while the real message becomes the single skmsg node
// appended to it.
kvt::Result<Sent> sendGroup(const kvt::Context& ctx, client::Client& cli, const std::vector<JID>& participants,
                            const std::string& id, const waE2E& msg, const JID& own, const JID& to,
                            MessageDebugTimings& timings, const nodeExtraParams& extras) {
  int64_t start = cli.clock().nowMs();
  auto plain = marshalMessage(to, &msg);
  timings.Marshal = since(cli, start);
  if (plain.err) return plain.err;

  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  JID self = cli.store()->GetLID();
  if (self.IsEmpty()) self = own;  // no LID known yet: the own device address keeps the key apart
  store::SignalAddress sender{self.SignalAddressUser(), self.Device};
  std::string group = to.String();
  store::Ctx sctx = storeCtx(ctx, cli);
  // Must come before GroupEncrypt: the distribution message carries the current place in the key
  // chain, and encrypting moves the chain on. Made afterwards, it would leave a device that gets
  // the key now unable to read this message.
  auto skdm = suite.value->CreateSenderKeyDistribution(sctx, group, sender);
  if (skdm.err)
    return kvt::errorf("failed to create sender key distribution message to send %s to %s: %w", id, group, skdm.err);
  waE2E dist;
  dist.mutable_senderkeydistributionmessage()->set_groupid(group);
  dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdm.value);
  auto distPlain = waproto::Encode(dist);
  if (distPlain.err)
    return kvt::errorf("failed to marshal sender key distribution message to send %s to %s: %w", id, group,
                       distPlain.err);

  start = cli.clock().nowMs();
  auto ct = suite.value->GroupEncrypt(sctx, group, sender, crypto::padMessage(plain.value.plaintext));
  timings.GroupEncrypt = since(cli, start);
  if (ct.err) return kvt::errorf("failed to encrypt group message to send %s to %s: %w", id, group, ct.err);

  auto prepared = prepareMessageNode(ctx, cli, to, id, msg, participants, distPlain.value, std::nullopt, timings, extras);
  if (prepared.err) return prepared.err;
  Sent out;
  out.phash = client::participantListHashV2(prepared.value.devices);
  Node& node = prepared.value.node;
  node.Attrs.set("phash", out.phash);
  Attrs encAttrs{{"v", "2"}, {"type", "skmsg"}};
  if (std::string mt = getMediaTypeFromMessage(msg); !mt.empty()) encAttrs.set("mediatype", mt);
  Nodes content = node.GetChildren();
  content.push_back(Node{"enc", std::move(encAttrs), binary::Bytes(std::move(ct.value))});
  if (wantsReportingToken(cli, msg))
    content.push_back(users::getMessageReportingToken(plain.value.plaintext, msg, own, to, id));
  node.Content = std::move(content);

  start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, node);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  out.data = std::move(data.value);
  return out;
}

// Newsletter messages go out as plaintext with no per-device encryption. The type comes from the
// outer message, while the body and media type come from content, which differs for edits.
kvt::Result<std::string> sendNewsletter(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                        const waE2E& msg, const std::string& mediaHandle,
                                        MessageDebugTimings& timings, const JID& to) {
  Attrs attrs{{"to", to}, {"id", id}, {"type", getTypeFromMessage(msg)}};
  if (!mediaHandle.empty()) attrs.set("media_id", mediaHandle);
  const waE2E* content = &msg;
  // An edit sends just the new message nested inside the wrapper. A revoke, or an edit with
  // nothing nested, leaves content null, so no media type is set. For a revoke the target is named
  // by the node id, which SendMessage took from the message key.
  if (msg.has_editedmessage()) {
    attrs.set("edit", "3");
    const auto& inner = msg.editedmessage().message();
    content = inner.has_protocolmessage() && inner.protocolmessage().has_editedmessage()
                  ? &inner.protocolmessage().editedmessage()
                  : nullptr;
  } else if (msg.has_protocolmessage() && msg.protocolmessage().type() == pb::ProtocolMessage_Type_REVOKE) {
    attrs.set("edit", "8");
    content = nullptr;
  }
  int64_t start = cli.clock().nowMs();
  auto plain = marshalMessage(to, content);
  timings.Marshal = since(cli, start);
  if (plain.err) return plain.err;
  Attrs ptAttrs;
  if (content)
    if (std::string mt = getMediaTypeFromMessage(*content); !mt.empty()) ptAttrs.set("mediatype", mt);
  Node node{"message", std::move(attrs),
            Nodes{Node{"plaintext", std::move(ptAttrs), binary::Bytes(std::move(plain.value.plaintext))}}};
  start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, node);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  return data.value;
}

kvt::Result<std::string> sendPeer(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                  const waE2E& msg, MessageDebugTimings& timings, const JID& to) {
  auto node = preparePeerMessageNode(ctx, cli, to, id, msg, timings);
  if (node.err) return node.err;
  int64_t start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, node.value);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  return data.value;
}

// A closed stream shows up as an answer: either the one shared end node, recognised by its
// address, or a stream:error node.
bool isDisconnect(const client::NodePtr& n) { return n == client::streamEndNode() || n->Tag == "stream:error"; }

std::string attrText(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

}  // namespace

// Returns the server's answer, handing data to retryFrame if the connection drops while waiting. A
// negative timeout waits without limit; otherwise the time already used is taken off the resend's
// share. If the first wait fails, the waiter is unregistered before the error goes back.
kvt::Result<client::NodePtr> awaitSendAnswer(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                             const std::shared_ptr<kvt::OneShot<client::NodePtr>>& answer,
                                             kvt::Millis timeout, int64_t written, const std::string& data,
                                             MessageDebugTimings& timings) {
  auto waitFor = [&](const kvt::Context& base, kvt::Millis limit, client::NodePtr* out) -> Error {
    if (limit.count() < 0) return answer->wait(base, out);
    auto [limited, cancel] = base.withTimeout(cli.clock(), limit);
    Error err = answer->wait(limited, out);
    cancel();
    if (!err) return {};
    // A limited wait can fail for two reasons: if the caller's own context is done, its error is
    // returned, otherwise the failure is reported as ErrMessageTimedOut.
    if (base.done()) return base.err();
    return client::ErrMessageTimedOut;
  };
  client::NodePtr resp;
  Error werr = waitFor(ctx, timeout, &resp);
  timings.Resp = since(cli, written);
  if (werr) {
    cli.cancelResponse(id, answer);
    return werr;
  }
  if (!isDisconnect(resp)) return resp;
  // The timeout counts from the write; the resend after a drop gets only what is left of it.
  int64_t retryStart = cli.clock().nowMs();
  kvt::Millis left{-1};
  if (timeout.count() >= 0) {
    // With a timeout of 10,000 ms and a drop 4,000 ms after the write, 6,000 ms are left. Nothing
    // left is a timeout at once, without a resend. A left of -1 stands for no limit and reaches
    // retryFrame as 0.
    left = timeout - kvt::Millis(retryStart - written);
    if (left.count() <= 0) return Error(client::ErrMessageTimedOut);
  }
  kvt::Context rctx = ctx;
  kvt::CancelFunc rcancel;
  if (left.count() > 0) std::tie(rctx, rcancel) = ctx.withTimeout(cli.clock(), left);
  auto retried = cli.retryFrame(rctx, "message send", id, resp, left.count() > 0 ? left : kvt::Millis(0), data);
  // Has to be read before rcancel, which would itself mark rctx as done and make an ordinary
  // failure look like a timeout.
  bool limitHit = left.count() > 0 && rctx.done() && !ctx.done();
  if (left.count() > 0) rcancel();
  timings.Retry = since(cli, retryStart);
  if (retried.err)
    return limitHit || is(retried.err, client::ErrInfoQueryTimedOut) ? Error(client::ErrMessageTimedOut)
                                                                     : retried.err;
  return retried.value;
}

// Server id and time are stored before the error code is looked at, so they reach the caller even
// with a refusal. A missing error attribute reads as 0, which means success.
Error readSendAnswer(const Node& resp, SendResponse& out) {
  auto ag = resp.AttrGetter();
  out.ServerID = ag.GetUint64("server_id", false).first;
  if (auto t = ag.OptionalUnixTime("t")) out.Timestamp = binary::toTime(t);
  if (int64_t code = ag.OptionalInt("error"); code != 0)
    return kvt::errorf("%w %d", client::ErrServerReturnedError, code);
  return {};
}

// Checks and completes the request before taking the lock, then sends and waits under it. The
// recipient must not name a device unless this is a peer send, and the store must hold an own
// device id. Errors come back in r.err; fields of r.resp filled before a failure stay set.
SendResult SendMessage(const kvt::Context& ctx, client::Client& cli, const JID& toIn, const waE2E& msgIn,
                       const std::vector<SendRequestExtra>& extras) {
  SendResult r;
  if (extras.size() > 1) {
    r.err = Error("only one extra parameter may be provided to SendMessage");
    return r;
  }
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras[0];
  JID to = toIn;
  if (to.Device > 0 && !req.Peer) {
    r.err = ErrRecipientHasDevice;
    return r;
  }
  const auto& device = cli.store();
  std::optional<JID> ownID = device ? device->ID() : std::nullopt;
  if (!ownID) {
    r.err = client::ErrNoDeviceJID;
    return r;
  }
  JID own = *ownID;
  // Zero means the default here, so an unlimited wait has to be asked for with a negative value.
  if (req.Timeout.count() == 0) req.Timeout = kDefaultSendTimeout;
  if (req.ID.empty()) req.ID = client::GenerateMessageID(&cli);

  // Newsletter edits and revokes go out under the id of the message they change, so the generated
  // or given id is replaced by the one in the protocol message's key.
  if (to.Server == NewsletterServer) {
    if (msgIn.has_editedmessage()) {
      const auto& inner = msgIn.editedmessage().message();
      req.ID = inner.has_protocolmessage() && inner.protocolmessage().has_key() ? inner.protocolmessage().key().id()
                                                                              : std::string();
    } else if (msgIn.has_protocolmessage() && msgIn.protocolmessage().type() == pb::ProtocolMessage_Type_REVOKE) {
      req.ID = msgIn.protocolmessage().key().id();
    }
  }
  r.resp.ID = req.ID;
  MessageDebugTimings& timings = r.resp.DebugTimings;

  if (!req.InlineBotJID.IsEmpty() && !req.InlineBotJID.IsBot()) {
    r.err = client::ErrInvalidInlineBotID;
    return r;
  }
  bool botSend = !req.InlineBotJID.IsEmpty() || to.IsBot();
  // The ring later shares this copy with retries, so the secret and bot metadata are filled in on
  // it first. That leaves the caller's message untouched, and a resend carries the same secret.
  // Once recorded, it must not change.
  auto msg = std::make_shared<waE2E>(msgIn);
  if (botSend || (cli.options().SendReportingTokens && hasNoSecretKinds(*msg))) {
    auto* mci = msg->mutable_messagecontextinfo();
    if (mci->messagesecret().empty()) mci->set_messagesecret(kvt::randomBytes(32));
  }
  if (botSend && !msg->messagecontextinfo().has_botmetadata())
    msg->mutable_messagecontextinfo()->mutable_botmetadata()->set_personaid(
        std::string(to == wasaBot() ? kWASAPersona : kDefaultBotPersona));

  nodeExtraParams np;
  if (!req.InlineBotJID.IsEmpty()) {
    auto bot = prepareInlineBotPayload(ctx, cli, *msg, req.InlineBotJID, req.ID);
    if (bot.err) {
      r.err = bot.err;
      return r;
    }
    np.botNode = std::move(bot.value);
  }

  // Addressing.
  std::vector<JID> groupMembers;
  std::optional<client::groupMetaCache> groupMeta;
  // Settles whom to encrypt for and which own address to appear under. Groups in lid mode use the
  // own LID, as do community announcement groups when Meta is given, though these are marked pn;
  // other groups and broadcast lists keep the own device id.
  if (to.Server == GroupServer) {
    int64_t start = cli.clock().nowMs();
    auto meta = groups::getCachedGroupData(ctx, cli, to);
    timings.GetParticipants = since(cli, start);
    if (meta.err) {
      r.err = kvt::errorf("failed to get group members: %w", meta.err);
      return r;
    }
    groupMeta = meta.value;
    groupMembers = meta.value.Members;
    if (meta.value.AddressingMode == "lid") {
      own = device->GetLID();
      np.addressingMode = "lid";
    } else if (meta.value.CommunityAnnouncementGroup && req.Meta) {
      own = device->GetLID();
      np.addressingMode = "pn";
    }
  } else if (to.Server == BroadcastServer) {
    int64_t start = cli.clock().nowMs();
    auto members = receive::getBroadcastListParticipants(ctx, cli, to);
    timings.GetParticipants = since(cli, start);
    if (members.err) {
      r.err = kvt::errorf("failed to get broadcast list members: %w", members.err);
      return r;
    }
    groupMembers = std::move(members.value);
  } else if (to.Server == HiddenUserServer) {
    own = device->GetLID();
    auto pn = device->LIDs()->GetPNForLID(storeCtx(ctx, cli), to);
    if (pn.err) cli.log()->warnf("Failed to get peer recipient PN for %s: %v", to.String(), pn.err);
    else np.peerRecipientPN = pn.value;
  } else if (to.Server == BotServer) {
    own = device->GetLID();
  } else if (to.Server == DefaultUserServer && !req.Peer) {
    // A phone-number recipient must be turned into a LID: first from the local store, then by
    // asking the server, and with no result the send fails. Afterwards to is the LID, so the ring,
    // the secret store and the dispatch below all work with that address; peer sends skip this and
    // keep the phone number.
    int64_t start = cli.clock().nowMs();
    auto lid = device->LIDs()->GetLIDForPN(storeCtx(ctx, cli), to);
    if (lid.err) {
      r.err = kvt::errorf("failed to get LID for PN %s: %w", to.String(), lid.err);
      return r;
    }
    JID found = lid.value;
    if (found.IsEmpty()) {
      cli.log()->debugf("LID for %s not found, fetching user info", to.String());
      auto info = users::GetUserInfo(ctx, cli, {to});
      if (info.err) {
        r.err = kvt::errorf("failed to get user info for %s to fill LID cache: %w", to.String(), info.err);
        return r;
      }
      if (auto it = info.value.find(to); it != info.value.end()) found = it->second.LID;
      if (found.IsEmpty()) {
        r.err = kvt::errorf("%w: no LID found for %s from server", client::ErrRecipientNotOnWhatsApp, to.String());
        return r;
      }
    }
    timings.LIDFetch = since(cli, start);
    cli.log()->debugf("Replacing SendMessage destination with LID %s -> %s", to.String(), found.String());
    np.peerRecipientPN = to;
    to = found;
    own = device->GetLID();
  }
  if (req.Meta) {
    Attrs ma;
    if (req.Meta->DeprecatedLIDSession) ma.set("deprecated_lid_session", *req.Meta->DeprecatedLIDSession);
    if (!req.Meta->ThreadMessageID.empty()) {
      ma.set("thread_msg_id", req.Meta->ThreadMessageID);
      ma.set("thread_msg_sender_jid", req.Meta->ThreadMessageSenderJID);
    }
    np.metaNode = Node{"meta", std::move(ma), {}};
  }
  if (req.AdditionalNodes) np.additionalNodes = *req.AdditionalNodes;
  r.resp.Sender = own;
  r.resp.Chat = to;

  // From here on one send at a time.
  int64_t start = cli.clock().nowMs();
  // Waiting for other sends can be cut short by ctx. The hold lasts until return, so it covers
  // encryption, the write and the wait for the answer.
  if (Error err = cli.messageSendLock.acquire(ctx)) {
    r.err = err;
    return r;
  }
  LockHold hold{cli.messageSendLock};
  timings.Queue = since(cli, start);

  // Recorded before the write, since a retry receipt can come as soon as the message is out. A
  // failure here stops the send, unlike the secret below, whose loss is only logged. Peer messages
  // are not recorded.
  if (!req.Peer) {
    if (Error err = recentMessages(cli).addRecentMessage(ctx, to, req.ID, msg, nullptr)) {
      r.err = err;
      return r;
    }
  }
  if (const std::string& secret = msg->messagecontextinfo().messagesecret(); !secret.empty()) {
    if (Error err = device->MsgSecrets()->PutMessageSecret(storeCtx(ctx, cli), to, own, req.ID, secret))
      cli.log()->warnf("Failed to store message secret key for outgoing message %s: %v", req.ID, err);
    else
      cli.log()->debugf("Stored message secret key for outgoing message %s", req.ID);
  }
  if (req.CheckPermissions && groupMeta && !groupMeta->CanSend(own, *msg)) {
    r.err = ErrNoSendPermission;
    return r;
  }

  // Registered before anything is written, otherwise a quick answer could arrive with nobody
  // waiting for it. If the send fails, the waiter is withdrawn below.
  auto answer = cli.waitResponse(req.ID);
  kvt::Result<Sent> sent;
  if (to.Server == GroupServer || to.Server == BroadcastServer) {
    sent = sendGroup(ctx, cli, groupMembers, req.ID, *msg, own, to, timings, np);
  } else if (to.Server == NewsletterServer) {
    auto d = sendNewsletter(ctx, cli, req.ID, *msg, req.MediaHandle, timings, to);
    sent = d.err ? kvt::Result<Sent>(d.err) : kvt::Result<Sent>(Sent{"", d.value});
  } else if (to.Server == DefaultUserServer || to.Server == HiddenUserServer || to.Server == BotServer) {
    if (req.Peer) {
      auto d = sendPeer(ctx, cli, req.ID, *msg, timings, to);
      sent = d.err ? kvt::Result<Sent>(d.err) : kvt::Result<Sent>(Sent{"", d.value});
    } else {
      sent = sendDM(ctx, cli, req.ID, *msg, timings, own, to, np);
    }
  } else {
    sent = kvt::errorf("%w %s", client::ErrUnknownServer, to.Server);
  }
  if (sent.err) {
    cli.cancelResponse(req.ID, answer);
    r.err = sent.err;
    return r;
  }

  auto answered =
      awaitSendAnswer(ctx, cli, req.ID, answer, req.Timeout, cli.clock().nowMs(), sent.value.data, timings);
  if (answered.err) {
    r.err = answered.err;
    return r;
  }
  const client::NodePtr& resp = answered.value;
  // A server error is kept in r.err without returning, so the hash check below still runs.
  r.err = readSendAnswer(*resp, r.resp);

  // A different hash means the server counts other devices than were encrypted for. The message is
  // not sent again; the cached group or device data is dropped so that the next send does not
  // reuse it. The fresh context keeps a cancelled ctx from blocking this cleanup.
  std::string serverHash = attrText(*resp, "phash");
  if (!serverHash.empty() && serverHash != sent.value.phash) {
    cli.log()->warnf(
        "Server returned different participant list hash (%s != %s) when sending to %s. Some devices may not have "
        "received the message.",
        sent.value.phash, serverHash, to.String());
    if (to.Server == GroupServer) {
      client::GroupCacheLock lk(cli.groupCache, kvt::Context());
      if (lk.ok()) cli.groupCache.eraseLocked(to);
    } else if (to.Server == BotServer || to.Server == HiddenUserServer || to.Server == HostedServer ||
               to.Server == HostedLIDServer || to.Server == DefaultUserServer) {
      if (!cli.userDevicesCacheLock.acquire(kvt::Context())) {
        cli.userDevicesCache.erase(to);
        cli.userDevicesCacheLock.release();
      }
    }
  }
  return r;
}

// Addresses the own account without a device. The Peer flag keeps the message from being moved to
// a LID, recorded for retries or sent through sendDM.
SendResult SendPeerMessage(const kvt::Context& ctx, client::Client& cli, const waE2E& msg) {
  JID own = cli.store() ? cli.store()->GetJID() : JID();
  if (own.IsEmpty()) return {{}, client::ErrNoDeviceJID};
  SendRequestExtra extra;
  extra.Peer = true;
  return SendMessage(ctx, cli, own.ToNonAD(), msg, {extra});
}

}  // namespace wa::send
