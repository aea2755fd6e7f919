/*
 * Answers a device that could not decrypt a message by finding that message again and encrypting
 * it for that device alone. tryHandleRetryReceipt limits how many run at once and settles the
 * acknowledgement, while handleRetryReceipt does the work: look up the message, count the request,
 * check who asks, add group or own-device layers, pick a session or prekey bundle, encrypt and
 * send. The two message kinds, E2E and Messenger, share these steps but differ in encoding and
 * envelope. Request counts and session recreation times are kept per client in RetryInState.
 */
#include "send/retry_in.h"

#include <exception>

#include "binary/attrs.h"
#include "client/errors.h"
#include "client/prekeys.h"
#include "groups/metadata.h"
#include "proto/armadilloutil/armadilloutil.h"
#include "proto/codec.h"
#include "receive/broadcast.h"
#include "receive/msg_secrets.h"
#include "receive/receipts.h"
#include "send/common.h"
#include "send/encrypt.h"
#include "send/messenger_mode.h"
#include "util/format.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace wa::send {

using binary::Attrs;
using binary::Node;
using binary::Nodes;
using kvt::Error;
using waE2E = WAWebProtobufsE2E::Message;
using MsgApp = WAMsgApplication::MessageApplication;
using Consumer = WAConsumerApplication::ConsumerApplication;

// Per client, each map under its own lock; never pruned, gone with the client.
struct RetryInState {
  std::mutex incomingRetryRequestCounterLock;
  // Requests seen per sender and message ID. The sender keeps its device part, so two devices of
  // one user are counted apart.
  std::map<std::pair<JID, std::string>, int> incomingRetryRequestCounter;
  std::mutex sessionRecreateHistoryLock;
  std::map<JID, int64_t> sessionRecreateHistory;  // Unix ms on the client's clock
};

namespace {

// Creates the state on first use; call_once makes handlers that run at the same time for one
// client share a single instance.
RetryInState& retryState(client::Client& cli) {
  SendState& st = sendState(cli);
  std::call_once(st.retryInOnce, [&] { st.retryIn = std::make_shared<RetryInState>(); });
  return *st.retryIn;
}

const JID& assistantBot() {
  static const JID bot("1807055946647697", BotServer);
  return bot;
}

// Reduces an address to its user for comparison: the device part goes and hosted servers fold into
// their ordinary ones, so device 5 of user 123 on HostedLIDServer becomes plain user 123 on
// HiddenUserServer.
JID userOf(JID j) {
  j = j.ToNonAD();
  if (j.Server == HostedServer) j.Server = DefaultUserServer;
  else if (j.Server == HostedLIDServer) j.Server = HiddenUserServer;
  return j;
}

// The same user on the other addressing (LID for a phone number and back); empty when unknown.
JID alternateOf(const kvt::Context& ctx, client::Client& cli, const JID& user) {
  auto lids = cli.store()->LIDs();
  if (!lids) return {};
  kvt::Result<JID> alt;
  if (user.Server == HiddenUserServer) alt = lids->GetPNForLID(storeCtx(ctx, cli), user);
  else if (user.Server == DefaultUserServer) alt = lids->GetLIDForPN(storeCtx(ctx, cli), user);
  else return {};
  // A failed lookup counts as unknown; checkRequester then has just the sender's own address to
  // match with.
  return alt.err ? JID() : userOf(alt.value);
}

// A resend goes only to a device of the own account, of the direct chat's other party, of a
// current member of the group, or of someone the status post is shown to now.
Error checkRequester(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt) {
  JID sender = userOf(receipt.Sender);
  const auto& dev = cli.store();
  JID ownPN = dev->GetJID(), ownLID = dev->GetLID();
  // Own devices pass before any list is fetched. The emptiness tests keep an account without a
  // phone number or LID from matching a sender with an empty user.
  if ((!ownPN.User.empty() && sender.User == ownPN.User && sender.Server == DefaultUserServer) ||
      (!ownLID.User.empty() && sender.User == ownLID.User && sender.Server == HiddenUserServer))
    return {};
  JID alt = alternateOf(ctx, cli, sender);
  // Members may be listed under either addressing, so each is normalized and compared with both
  // the sender and its alternate. An empty alternate must not count as a match.
  auto isSender = [&](const JID& u) {
    JID n = userOf(u);
    return n == sender || (!alt.IsEmpty() && n == alt);
  };
  // Every path in this branch returns, so a broadcast chat is judged by its current audience and
  // never as a group or direct chat.
  if (receipt.Chat.Server == BroadcastServer) {
    auto audience = receive::getBroadcastListParticipants(ctx, cli, receipt.Chat);
    if (audience.err) return kvt::errorf("failed to get broadcast list members: %w", audience.err);
    for (const auto& m : audience.value)
      if (isSender(m)) return {};
    return kvt::errorf("%w: %s is not in the audience of %s", ErrRetryFromOutsider, receipt.Sender.String(),
                       receipt.Chat.String());
  }
  if (receipt.IsGroup) {
    auto meta = groups::getCachedGroupData(ctx, cli, receipt.Chat);
    if (meta.err) return kvt::errorf("failed to get group members: %w", meta.err);
    for (const auto& m : meta.value.Members)
      if (isSender(m)) return {};
    return kvt::errorf("%w: %s is not a member of %s", ErrRetryFromOutsider, receipt.Sender.String(),
                       receipt.Chat.String());
  }
  // In a direct chat the chat itself names the other party, so the sender has to be that user on
  // one addressing or the other.
  if (isSender(receipt.Chat)) return {};
  return kvt::errorf("%w: %s is not the recipient of %s", ErrRetryFromOutsider, receipt.Sender.String(),
                     receipt.Chat.String());
}

// Used for logging; the message to resend is named by the id of the retry child instead.
std::string firstID(const events::Receipt& r) { return r.MessageIDs.empty() ? std::string() : r.MessageIDs[0]; }

// True for a cancelled or timed-out context and a lost connection, which say nothing about the
// request itself. Other failures are acknowledged, since handling the same receipt again would
// likely end the same way.
bool withholdsAck(const Error& err) {
  return is(err, kvt::ErrCanceled) || is(err, kvt::ErrDeadlineExceeded) || is(err, client::ErrWebsocketNotConnected);
}

}  // namespace

void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                           const client::HookNode& node) {
  // The acknowledgement is deferred until the outcome is known; ack reads withhold through the
  // pointer when it is finally called.
  auto ack = receive::maybeDeferredAck(cli, ctx, node);
  bool withhold = false;
  try {
    auto sema = cli.retrySema();
    if (sema && sema->acquire(ctx)) {
      ack(&withhold);
      return;
    }
    // Gives the slot back on every way out of the try block, exceptions included, and so before
    // the final ack below.
    struct Release {
      std::shared_ptr<kvt::WeightedSemaphore> s;
      ~Release() {
        if (s) s->release();
      }
    } release{sema};
    if (Error err = handleRetryReceipt(ctx, cli, receipt, *node)) {
      cli.log()->errorf("Failed to handle retry receipt for %s/%s from %s: %v", receipt.Chat.String(),
                        firstID(receipt), receipt.Sender.String(), err);
      withhold = withholdsAck(err);
    }
  } catch (const std::exception& e) {
    cli.log()->errorf("Retry receipt handler panicked: %v\n%s", e.what(), "(no stack trace)");
  } catch (...) {
    // Exceptions stop here and leave withhold false, so a receipt that makes the handler throw is
    // still acknowledged.
    cli.log()->errorf("Retry receipt handler panicked: %v\n%s", "unknown exception", "(no stack trace)");
  }
  ack(&withhold);
}

// Rebuilds a stored message from its bytes. The format decides which of the two pointers is set,
// "fb" for a MessageApplication and "wa" for an E2E message; any other format is an error.
kvt::Result<RecentMessage> parseRecentMessage(const std::string& format, const std::string& plaintext) {
  RecentMessage out;
  Error err;
  if (format == "fb") {
    auto m = std::make_shared<MsgApp>();
    err = waproto::Decode(plaintext, m.get());
    out.fb = std::move(m);
  } else if (format == "wa") {
    auto m = std::make_shared<waE2E>();
    err = waproto::Decode(plaintext, m.get());
    out.wa = std::move(m);
  } else {
    err = kvt::errorf("unknown format in retry store: %s", format);
  }
  if (err) return kvt::errorf("failed to unmarshal payload in retry store: %w", err);
  return out;
}

// Searches from cheapest to dearest: the recent-send ring under the chat's address, the ring under
// its alternate address, then either the application's callback or the retry store, depending on
// UseRetryMessageStore.
kvt::Result<RecentMessage> getMessageForRetry(const kvt::Context& ctx, client::Client& cli,
                                              const events::Receipt& receipt, const std::string& id) {
  const JID& chat = receipt.Chat;
  RecentMessage found = recentMessages(cli).getRecentMessage(chat, id);
  if (!found.IsEmpty()) {
    cli.log()->debugf("Found message in local cache to accept retry receipt for %s/%s from %s", chat.String(), id,
                      receipt.Sender.String());
    return found;
  }
  JID alt;
  auto lids = cli.store()->LIDs();
  // The message may have been sent under the phone number while the receipt names the LID, or the
  // other way round. Unlike in alternateOf, a lookup error ends the search here.
  if (lids && (chat.Server == HiddenUserServer || chat.Server == DefaultUserServer)) {
    auto a = chat.Server == HiddenUserServer ? lids->GetPNForLID(storeCtx(ctx, cli), chat)
                                             : lids->GetLIDForPN(storeCtx(ctx, cli), chat);
    if (a.err) return kvt::errorf("failed to get alternate JID for %s: %w", chat.String(), a.err);
    alt = a.value;
  }
  if (!alt.IsEmpty()) {
    found = recentMessages(cli).getRecentMessage(alt, id);
    if (!found.IsEmpty()) {
      cli.log()->debugf("Found message in local cache with alternate chat JID %s to accept retry receipt for %s/%s from %s",
                        alt.String(), chat.String(), id, receipt.Sender.String());
      return found;
    }
  }
  if (!cli.options().UseRetryMessageStore) {
    const auto& supply = cli.options().GetMessageForRetry;
    auto msg = supply ? supply(receipt.Sender, chat, id) : nullptr;
    // Without a callback, or when it has no such message, the result is empty rather than an
    // error; handleRetryReceipt turns that into its own "couldn't find message" error.
    if (!msg) return RecentMessage{};
    cli.log()->debugf("Found message in GetMessageForRetry to accept retry receipt for %s/%s from %s", chat.String(),
                      id, receipt.Sender.String());
    return RecentMessage{std::move(msg), nullptr};
  }
  auto buffer = cli.store()->EventBuffer();
  if (!buffer) return kvt::errorf("failed to get message from retry store: %w", store::ErrDeletedDevice);
  // Both addresses go into the query, since the row may have been written under either one.
  auto row = buffer->GetOutgoingEvent(storeCtx(ctx, cli), chat, alt, id);
  if (row.err) return kvt::errorf("failed to get message from retry store: %w", row.err);
  return parseRecentMessage(row.value.Format, row.value.Plaintext);
}

// Decides whether to fetch a fresh bundle when the receipt brought none. A failure to read the
// session store yields an empty decision, so the resend goes on without a new bundle.
RecreateDecision shouldRecreateSession(const kvt::Context& ctx, client::Client& cli, int retryCount,
                                       const JID& device) {
  auto suite = signalSuite(cli);
  if (suite.err) return {};
  RetryInState& st = retryState(cli);
  // Held across the store query and the update, so two receipts from one device cannot both decide
  // on the basis of the same old timestamp.
  std::lock_guard lk(st.sessionRecreateHistoryLock);
  auto has = suite.value->ContainsSession(storeCtx(ctx, cli), {device.SignalAddressUser(), device.Device});
  if (has.err) return {};
  int64_t now = cli.clock().nowMs();
  // Without a session nothing can be encrypted unless a bundle is fetched, so neither the retry
  // count nor the interval matters here.
  if (!has.value) {
    st.sessionRecreateHistory[device] = now;
    return {"we don't have a Signal session with them", true};
  }
  // A first retry keeps the existing session; only from the second on is the session itself
  // suspected.
  if (retryCount < 2) return {};
  auto it = st.sessionRecreateHistory.find(device);
  // The comparison is strict: after a recreation at time T, a request at exactly T plus the
  // interval is still refused, and one a millisecond later is accepted. The time is noted at the
  // decision, so a failed fetch also starts the interval.
  if (it == st.sessionRecreateHistory.end() || it->second + kSessionRecreateIntervalMs < now) {
    st.sessionRecreateHistory[device] = now;
    return {"retry count > 1 and over an hour since last recreation", true};
  }
  return {};
}

// Carries out one resend. An empty error means the receipt is dealt with, which includes requests
// dropped by the counter or cancelled by the callback.
Error handleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                         const Node& node) {
  auto [retry, hasRetry] = node.GetOptionalChildByTag("retry");
  if (!hasRetry) return client::ElementMissingError{"retry", "retry receipt"}.err();
  auto ag = retry.AttrGetter();
  std::string id = ag.String("id");
  binary::UnixTime ts = ag.UnixTime("t");
  int64_t count64 = ag.Int("count");
  if (!ag.OK()) return ag.Error();
  // The count comes from the other side and is clamped to 0..1000 before narrowing to int: 1500
  // becomes 1000 and -3 becomes 0.
  int retryCount = count64 > 1000 ? 1000 : count64 < 0 ? 0 : static_cast<int>(count64);
  const JID& sender = receipt.Sender;
  const JID& chat = receipt.Chat;

  auto found = getMessageForRetry(ctx, cli, receipt, id);
  if (found.err) return found.err;
  if (found.value.IsEmpty()) return kvt::errorf("couldn't find message %s", id);
  const RecentMessage& msg = found.value;

  // Decoded just to derive the type and media type further down; the bytes resent come from the
  // stored MessageApplication.
  std::unique_ptr<Consumer> consumer;
  if (msg.fb && msg.fb->payload().has_subprotocol() && msg.fb->payload().subprotocol().has_consumermessage()) {
    consumer = std::make_unique<Consumer>();
    if (Error err = armadilloutil::Unmarshal(consumer.get(), &msg.fb->payload().subprotocol().consumermessage(), 1))
      return kvt::errorf("failed to decode consumer message for retry: %w", err);
  }

  // Counted before anything else can fail, so every later failure counts towards the bound.
  int counter = 0;
  {
    RetryInState& st = retryState(cli);
    std::lock_guard lk(st.incomingRetryRequestCounterLock);
    makeRoomFor(st.incomingRetryRequestCounter, std::make_pair(sender, id));
    // A new entry starts at zero, so the first request gives 1.
    counter = ++st.incomingRetryRequestCounter[{sender, id}];
  }
  // Requests up to and including kMaxIncomingRetries are answered; the next one is dropped without
  // an error and therefore acknowledged. This bound relies on our own count, not on the one the
  // receipt claims.
  if (counter > kMaxIncomingRetries) {
    cli.log()->warnf("Dropping retry request from %s for %s: internal retry counter is %d", sender.String(), id,
                     counter);
    return {};
  }
  // Runs after counting, so refused requests use up the bound too.
  if (Error err = checkRequester(ctx, cli, receipt)) return err;

  // The extra layers go into a copy or a new wrapper: the stored message is shared.
  std::shared_ptr<const waE2E> waMsg = msg.wa;
  std::optional<TransportSKDM> skdm;
  std::optional<TransportDSM> dsm;
  // The device may lack our sender key for the group, so the resend carries it along. If creating
  // it fails, the message still goes out without it.
  if (receipt.IsGroup) {
    auto suite = signalSuite(cli);
    JID self = cli.store()->GetLID();
    if (self.IsEmpty()) self = cli.store()->GetJID();  // no LID known yet (Messenger accounts)
    kvt::Result<std::string> dist = suite.err ? kvt::Result<std::string>(suite.err) : kvt::Result<std::string>();
    if (!suite.err) {
      dist = suite.value->CreateSenderKeyDistribution(storeCtx(ctx, cli), chat.String(),
                                                      {self.SignalAddressUser(), self.Device});
    }
    if (dist.err) {
      cli.log()->warnf("Failed to create sender key distribution message to include in retry of %s in %s to %s: %v",
                       id, chat.String(), sender.String(), dist.err);
    } else if (waMsg) {
      // The stored message may be in use elsewhere and is const, so the key is added to a deep
      // copy.
      auto copy = std::make_shared<waE2E>(*waMsg);
      copy->mutable_senderkeydistributionmessage()->set_groupid(chat.String());
      copy->mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(dist.value);
      waMsg = std::move(copy);
    } else {
      // A Messenger message is left untouched; its key travels beside it in the transport layer.
      skdm.emplace();
      skdm->set_groupid(chat.String());
      skdm->set_axolotlsenderkeydistributionmessage(dist.value);
    }
  } else if (receipt.IsFromMe) {
    // One of our own devices asks about a direct chat, so the message is wrapped with its
    // destination; otherwise that device could not tell which chat it belongs to.
    if (waMsg) {
      auto wrapper = std::make_shared<waE2E>();
      wrapper->mutable_devicesentmessage()->set_destinationjid(chat.String());
      *wrapper->mutable_devicesentmessage()->mutable_message() = *waMsg;
      waMsg = std::move(wrapper);
    } else {
      dsm.emplace();
      dsm->set_destinationjid(chat.String());
    }
  }

  // Gets the message with its extra layers, or null for a Messenger message. Without a callback
  // the resend goes ahead.
  if (const auto& ask = cli.options().PreRetryCallback; ask && !ask(receipt, id, retryCount, waMsg.get())) {
    cli.log()->debugf("Cancelled retry receipt in PreRetryCallback");
    return {};
  }

  std::string plaintext, tag;
  if (waMsg) {
    kvt::Result<std::string> plain;
    // The comparison drops the device part, so each device of the bot takes this road.
    if (sender.ToNonAD() == assistantBot()) plain = receive::encryptWASAMessage(ctx, cli, id, *waMsg, assistantBot());
    else plain = waproto::Encode(*waMsg);
    if (plain.err) return kvt::errorf("failed to prepare message for retry: %w", plain.err);
    plaintext = std::move(plain.value);
  } else {
    auto plain = waproto::Encode(*msg.fb);
    if (plain.err) return kvt::errorf("failed to marshal consumer message: %w", plain.err);
    plaintext = std::move(plain.value);
    // Computed over the very bytes that are wrapped in the payload below; encoding the message
    // again for either use could make the two disagree.
    tag = frankingTag(msg.fb->metadata().frankingkey(), plaintext);
  }

  // Stays empty when the receipt has no keys and no recreation is due; encryption then relies on
  // the existing session.
  std::optional<store::PreKeyBundle> bundle;
  // A bundle in the receipt takes precedence and saves the fetch. The recreation history is
  // neither consulted nor updated in that case.
  if (node.GetOptionalChildByTag("keys").second) {
    auto b = client::nodeToPreKeyBundle(sender.Device, node);
    if (b.err) return kvt::errorf("failed to read prekey bundle in retry receipt: %w", b.err);
    bundle = std::move(b.value);
  } else if (auto d = shouldRecreateSession(ctx, cli, retryCount, sender); d.recreate) {
    cli.log()->debugf("Fetching prekeys for %s for handling retry receipt with no prekey bundle because %s",
                      sender.String(), d.reason);
    auto keys = client::fetchPreKeys(ctx, cli, {sender});
    if (keys.err) return keys.err;
    auto it = keys.value.find(sender);
    // The response can fail as a whole, for this device, or by leaving the device or its bundle
    // out; each case ends the resend with its own error.
    if (it != keys.value.end() && it->second.err) return kvt::errorf("failed to fetch prekeys: %w", it->second.err);
    if (it == keys.value.end() || !it->second.bundle)
      return kvt::errorf("didn't get prekey bundle for %s (response size: %d)", sender.String(), keys.value.size());
    bundle = it->second.bundle;
  }

  std::string type, mediaType;
  if (waMsg) {
    type = getTypeFromMessage(*waMsg);
    mediaType = getMediaTypeFromMessage(*waMsg);
  } else if (consumer) {
    messageAttrs a = getAttrsFromFBMessage(*consumer);
    type = a.Type;
    mediaType = a.MediaType;
  } else {
    // A Messenger message that is not a consumer message goes out as "text" with no media type.
    type = "text";
  }
  Attrs encAttrs;
  if (!mediaType.empty()) encAttrs.set("mediatype", mediaType);

  Nodes content;
  if (waMsg) {
    // Stays the phone number address if the LID lookup fails or finds nothing.
    JID target = sender;
    if (sender.Server == DefaultUserServer) {
      auto lid = cli.store()->LIDs()->GetLIDForPN(storeCtx(ctx, cli), sender);
      if (lid.err) {
        cli.log()->warnf("Failed to get LID for %s: %v", sender.String(), lid.err);
      } else if (!lid.value.IsEmpty()) {
        JID l = lid.value;
        // The mapping is between users, so the device number is carried over to address the same
        // device.
        l.Device = sender.Device;
        // Must come before encryption, which looks for the session under the LID; a session left
        // under the phone number would not be found there.
        migrateSessionStore(ctx, cli, sender, l);
        target = l;
      }
    }
    auto enc = encryptMessageForDevice(ctx, cli, storeCtx(ctx, cli), plaintext, target, bundle, encAttrs, nullptr);
    if (enc.err) return kvt::errorf("failed to encrypt message for retry: %w", enc.err);
    // Echoes the clamped retry count on the encrypted node.
    enc.value.node.Attrs.set("count", retryCount);
    auto c = getMessageContent(cli, std::move(enc.value.node), *waMsg, Attrs{{"type", type}},
                               enc.value.includeIdentity, nodeExtraParams{});
    if (c.err) return kvt::errorf("failed to encrypt message for retry: %w", c.err);
    content = std::move(c.value);
  } else {
    auto payload = applicationTransportPayload(plaintext);
    auto enc = encryptMessageForDeviceV3(ctx, cli, storeCtx(ctx, cli), payload.get(), skdm ? &*skdm : nullptr,
                                         dsm ? &*dsm : nullptr, bundle, encAttrs, sender);
    if (enc.err) return kvt::errorf("failed to encrypt message for retry: %w", enc.err);
    enc.value.Attrs.set("count", retryCount);
    content.push_back(std::move(enc.value));
    // The tag stands beside the encrypted node rather than inside it, so it can be read without
    // decrypting the message.
    content.push_back(Node{"franking", {}, Nodes{Node{"franking_tag", {}, binary::Bytes(tag)}}});
  }

  Attrs attrs;
  // The reply goes back to wherever the receipt came from, taken from the node as it stands.
  if (const auto* from = node.Attrs.find("from")) attrs.set("to", *from);
  attrs.set("type", type);
  attrs.set("id", id);
  // The time in the retry child, in whole seconds, not the time of this resend; 0 if it is absent.
  attrs.set("t", ts ? static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(ts->time_since_epoch()).count())
                    : int64_t{0});
  // Outside groups this marks the message as meant for the one device, not to be spread to the
  // user's others.
  if (!receipt.IsGroup) attrs.set("device_fanout", false);
  // Copied from the receipt only when present, so the resend is routed and labelled like the
  // request it answers.
  for (const char* key : {"participant", "recipient", "edit"})
    if (const auto* v = node.Attrs.find(key)) attrs.set(key, *v);
  Node out{"message", std::move(attrs), std::move(content)};
  // The error is wrapped, so withholdsAck still recognizes a lost connection or a cancelled
  // context inside it.
  if (auto sent = cli.sendNodeAndGetData(ctx, out); sent.err) return kvt::errorf("failed to send retry message: %w", sent.err);
  cli.log()->debugf("Sent retry #%d for %s/%s to %s", retryCount, chat.String(), id, sender.String());
  return {};
}

}  // namespace wa::send
