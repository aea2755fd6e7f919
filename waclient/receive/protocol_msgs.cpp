/*
 * Carries out what a decrypted message asks of the client itself and then passes the message to
 * the application. handleDecryptedMessage runs the protocol parts first: the message secret is
 * stored, a sender-key distribution is given to the signal suite, and a protocol message from the
 * user's own account may start a history sync, store LID mappings or keys, or answer an earlier
 * request. Receipts and the app state fetches after a key share run as spawned tasks, so they do
 * not hold up the message. Mind the two meanings of the results: dispatchEvent and
 * handleDecryptedMessage return true on failure, while the protocol functions return true on
 * success.
 */
#include "receive/protocol_msgs.h"

#include "client/session.h"
#include "proto/codec.h"
#include "receive/history.h"
#include "store/signal_suite.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::receive {

using client::Client;
using kvt::Context;
using kvt::Error;

namespace {

// The message itself, or the user's own message relayed from another of the user's devices.
const WAWebProtobufsE2E::Message& innerMessage(const WAWebProtobufsE2E::Message& msg) {
  if (msg.has_devicesentmessage() && msg.devicesentmessage().has_message()) return msg.devicesentmessage().message();
  return msg;
}

// Two digits a byte, high half first: the byte 0x2F gives "2F". The loop variable is unsigned so
// that bytes from 0x80 up do not become negative table indexes.
std::string hexUpper(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string hexLower(std::string_view b) {
  std::string s = hexUpper(b);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends the receipt from a task of its own, with copies of the context, id and type, since the
// caller's strings may be gone when it runs. The send uses the caller's context, not the one given
// to the task, and a failure is just logged.
void receiptTask(const Context& ctx, Client& cli, const std::string& id, const std::string& type) {
  Client* c = &cli;
  (void)cli.spawn("protocol receipt", [c, ctx, id, type](const Context&) {
    if (Error e = SendProtocolMessageReceipt(ctx, *c, id, type))
      c->log()->warnf("Failed to send acknowledgement for protocol message %s: %v", id, e);
  });
}

// handleAppStateSyncKeyShare fetches the collections one after another in this order.
constexpr const char* kKeyShareCollections[] = {"critical_block", "critical_unblock_low", "regular_high", "regular",
                                                "regular_low"};

}  // namespace

bool handleDecryptedMessage(const Context& ctx, Client& cli, const MessageInfo& info,
                            std::shared_ptr<const WAWebProtobufsE2E::Message> msg, int retryCount) {
  // The meaning flips here: false from the protocol parts becomes true, a failure, for the caller,
  // and no Message event is dispatched. The parts must also run before msg is moved into the event
  // below.
  if (!processProtocolParts(ctx, cli, info, *msg)) return true;
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = std::move(msg);
  evt.RetryCount = retryCount;
  evt.UnwrapRaw();
  return cli.dispatchEvent(Event(std::move(evt)));
}

bool processProtocolParts(const Context& ctx, Client& cli, const MessageInfo& info,
                          const WAWebProtobufsE2E::Message& msg) {
  // Gets the outer message, as the secret is read from the outer context info; the steps after it
  // work on the inner one.
  storeMessageSecret(ctx, cli, info, msg);
  const auto& m = innerMessage(msg);
  if (m.has_senderkeydistributionmessage()) {
    const auto& skdm = m.senderkeydistributionmessage();
    if (info.IsGroup) {
      JID sender = info.Sender;
      // When the sender is known by phone number and the alternative is a LID, the key is filed
      // under the LID. A sender 222 on DefaultUserServer with the alternative 111 on
      // HiddenUserServer is processed as 111; without such an alternative it stays 222.
      if (sender.Server == DefaultUserServer && info.SenderAlt.Server == HiddenUserServer) sender = info.SenderAlt;
      handleSenderKeyDistributionMessage(ctx, cli, info.Chat, sender, skdm.axolotlsenderkeydistributionmessage());
    } else {
      cli.log()->warnf("Got sender key distribution message in non-group chat %s from %s (skdm group ID %s)",
                       info.Chat.String(), info.Sender.String(), skdm.groupid());
    }
  }
  // Comes after the key distribution, so a protocol message that fails does not keep the sender
  // key from being processed.
  if (m.has_protocolmessage()) return handleProtocolMessage(ctx, cli, info, m);
  return true;
}

void storeMessageSecret(const Context& ctx, Client& cli, const MessageInfo& info,
                        const WAWebProtobufsE2E::Message& msg) {
  // Protobuf getters return defaults for unset fields, so a message without context info ends up
  // here with an empty secret and nothing is stored.
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  if (secret.empty()) return;
  JID chat = info.Chat;
  const auto& m = innerMessage(msg);
  // A root secret that the user distributes belongs to the chat named inside the message, not to
  // the chat the message arrived in. The override is taken just for the user's own messages, so
  // other senders cannot choose the chat a secret is filed under.
  if (m.has_rootsecretdistributemessage() && !m.rootsecretdistributemessage().chatjid().empty() && info.IsFromMe) {
    const std::string& text = m.rootsecretdistributemessage().chatjid();
    auto parsed = ParseJID(text);
    if (parsed.err) {
      cli.log()->warnf("Failed to parse chat JID %s from root secret distribute message: %v", text, parsed.err);
      // Storing nothing is preferred to filing the secret under the wrong chat.
      return;
    }
    chat = parsed.value;
  }
  auto secrets = cli.store() ? cli.store()->MsgSecrets() : nullptr;
  if (!secrets) return;
  // The secret is filed under chat, sender and message ID together, so a later lookup needs the
  // same three. A failed write is logged and does not stop the message.
  if (Error e = secrets->PutMessageSecret(storeCtx(ctx, cli), chat, info.Sender, info.ID, secret))
    cli.log()->errorf("Failed to store message secret key for %s: %v", info.ID, e);
}

void handleSenderKeyDistributionMessage(const Context& ctx, Client& cli, const JID& chat, const JID& sender,
                                        std::string_view axolotlSKDM) {
  auto suite = cli.signalSuite();
  if (!suite) {
    cli.log()->errorf("Failed to process sender key distribution message from %s for %s: %v", sender.String(),
                      chat.String(), Error("signal protocol is not available"));
    return;
  }
  // A sender key belongs to one device of the sender, so the device number is part of the address.
  // The chat's string form is the group name, and must be built the same way wherever the key is
  // used.
  const store::SignalAddress addr{sender.SignalAddressUser(), sender.Device};
  Error e = suite->ProcessSenderKeyDistribution(storeCtx(ctx, cli), chat.String(), addr, axolotlSKDM);
  if (e) {
    // The bridge names a parse failure by its text; everything else is a processing failure.
    if (e.message().rfind("failed to parse", 0) == 0)
      cli.log()->errorf("Failed to parse sender key distribution message from %s for %s: %v", sender.String(),
                        chat.String(), e);
    else
      cli.log()->errorf("Failed to process sender key distribution message from %s for %s: %v", sender.String(),
                        chat.String(), e);
    return;
  }
  cli.log()->debugf("Processed sender key distribution message from %s in %s", addr.String(), chat.String());
}

// Acts on protocol messages from the user's own account; those of others are passed over and count
// as handled. The steps are independent, so one message may set off several of them. Only the two
// peer-data responses can turn the result to false.
bool handleProtocolMessage(const Context& ctx, Client& cli, const MessageInfo& info,
                           const WAWebProtobufsE2E::Message& msg) {
  if (!info.IsFromMe) return true;
  bool ok = true;
  const auto& pm = msg.protocolmessage();
  const auto& opts = cli.options();
  if (pm.has_historysyncnotification()) {
    if (!opts.ManualHistorySyncDownload) {
      // The notification is copied because pm is a reference into the message, which the queued
      // work may outlive.
      auto notif = std::make_shared<WAWebProtobufsE2E::HistorySyncNotification>(pm.historysyncnotification());
      queueHistorySyncNotification(ctx, cli, std::move(notif));
    }
    // By default the notification is queued and a receipt goes out. With manual download the
    // queueing is left out but the receipt is still sent, unless DisableManualHistorySyncReceipt
    // is set as well.
    if (!(opts.ManualHistorySyncDownload && opts.DisableManualHistorySyncReceipt))
      receiptTask(ctx, cli, info.ID, "hist_sync");
  }
  if (pm.has_lidmigrationmappingsyncmessage())
    storeLIDSyncMessage(ctx, cli, pm.lidmigrationmappingsyncmessage().encodedmappingpayload());
  // Responses to peer data requests are accepted from device 0 alone, the user's primary device;
  // the key share below has no such condition.
  if (info.Sender.Device == 0) {
    const auto& resp = pm.peerdataoperationrequestresponsemessage();
    switch (static_cast<int>(resp.peerdataoperationrequesttype())) {
      case 4:
        ok = handlePlaceholderResendResponse(cli, resp);
        break;
      case 8:
      {
        // The recovery layer reads the response itself, from the node the hook takes.
        auto bytes = waproto::Encode(resp);
        if (!bytes.ok()) {
          cli.log()->warnf("Failed to pass app state recovery on: %v", bytes.err);
          break;
        }
        auto results = std::make_shared<const binary::Node>(client::recoveryHookNode(info.Sender, bytes.value));
        ok = cli.hooks().appState->handleAppStateRecovery(ctx, cli, resp.stanzaid(), results);
      }
        break;
      default:
        break;
    }
  }
  if (pm.has_appstatesynckeyshare()) {
    // The copy and the shared pointer to the client keep both alive until the task has run, since
    // the message may be released before that.
    auto share = std::make_shared<WAWebProtobufsE2E::AppStateSyncKeyShare>(pm.appstatesynckeyshare());
    // The client's own context, not the caller's: the fetches outlive the message's handling
    // and end with the client.
    (void)cli.spawn("app state key share", [self = cli.shared_from_this(), share](const Context& bg) {
      handleAppStateSyncKeyShare(bg, *self, *share);
    });
  }
  // Sent even when ok is false, and in addition to a "hist_sync" receipt for the same ID.
  if (info.Category == "peer") receiptTask(ctx, cli, info.ID, "peer_msg");
  return ok;
}

// Records the migration time and the phone-to-LID pairs sent by the user's own account. A payload
// that does not decode changes nothing; after that the two parts are independent, and a failed
// save of the time does not stop the pairs.
void storeLIDSyncMessage(const Context& ctx, Client& cli, std::string_view payload) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload decoded;
  if (Error e = waproto::Decode(payload, &decoded)) {
    cli.log()->errorf("Failed to unmarshal LID migration mapping sync payload: %v", e);
    return;
  }
  auto& dev = *cli.store();
  const store::Ctx sctx = storeCtx(ctx, cli);
  // The device keeps a signed count: a larger one is clamped, not wrapped to a negative one.
  const int64_t ts = static_cast<int64_t>(std::min<uint64_t>(decoded.chatdbmigrationtimestamp(), INT64_MAX));
  // The first non-zero time is kept. Later messages cannot replace it, and a zero is never
  // written. A value of 2^63 was clamped above to 9223372036854775807.
  if (dev.LIDMigrationTimestamp() == 0 && ts != 0) {
    dev.SetLIDMigrationTimestamp(ts);
    if (Error e = dev.Save(sctx))
      cli.log()->errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp=%d): %v", ts, e);
    else
      cli.log()->debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp=%d)", ts);
  }
  // The LID comes first in each pair and the phone number second: an entry with assignedlid 111
  // and pn 222 becomes 111 on HiddenUserServer and 222 on DefaultUserServer. Swapping them would
  // reverse the mapping.
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(decoded.pntolidmappings_size());
  for (const auto& m : decoded.pntolidmappings())
    pairs.push_back({JID(std::to_string(m.assignedlid()), HiddenUserServer), JID(std::to_string(m.pn()), DefaultUserServer)});
  auto lids = dev.LIDs();
  // A missing store is turned into an ordinary error, so both cases share the log line below.
  Error e = lids ? lids->PutManyLIDMappings(sctx, pairs) : Error("no LID store");
  if (e)
    cli.log()->errorf("Failed to store phone number to LID mappings from sync message (pair_count=%d): %v",
                      pairs.size(), e);
  else
    cli.log()->debugf("Stored PN-LID mappings from sync message (pair_count=%d)", pairs.size());
}

void handleAppStateSyncKeyShare(const Context& ctx, Client& cli, const WAWebProtobufsE2E::AppStateSyncKeyShare& share) {
  // Stays true for keys nobody asked for. One requested key turns it off for all the fetches: with
  // three keys of which one was requested, all five collections are fetched with false.
  bool onlyResyncIfNotSynced = true;
  cli.log()->debugf("Got %d new app state keys", share.keys_size());
  auto keys = cli.store()->AppStateKeys();
  const store::Ctx sctx = storeCtx(ctx, cli);
  {
    // A shared lock is enough, as the request map is just read. The block ends before the fetches,
    // so the lock is not held while they run.
    std::shared_lock lk(cli.appStateKeyRequestsLock);
    for (const auto& key : share.keys()) {
      const std::string& keyID = key.keyid().keyid();
      std::string fingerprint;
      if (key.keydata().has_fingerprint()) {
        auto enc = waproto::Encode(key.keydata().fingerprint());
        if (enc.err) {
          cli.log()->errorf("Failed to marshal fingerprint of app state sync key %X: %v", kvt::Bytes{keyID}, enc.err);
          // The key is skipped whole rather than stored without its fingerprint, and does not
          // count as a requested key that arrived.
          continue;
        }
        fingerprint = std::move(enc.value);
      }
      // The request map is looked up by lower-case hex, so the raw key ID has to be converted in
      // the same way.
      const bool requested = cli.appStateKeyRequests.count(hexLower(keyID)) > 0;
      const std::string& data = key.keydata().keydata();
      const int64_t ts = key.keydata().timestamp();
      if (!keys) {
        cli.log()->errorf("Failed to store app state sync key %X: %v", kvt::Bytes{keyID}, Error("no app state key store"));
        if (requested) onlyResyncIfNotSynced = false;
        continue;
      }
      // The lookup serves the log alone: whether it fails, finds nothing or finds other data, the
      // new key is written afterwards.
      auto existing = keys->GetAppStateSyncKey(sctx, keyID);
      if (existing.err)
        cli.log()->warnf("Failed to check for existing app state sync key %X: %v", kvt::Bytes{keyID}, existing.err);
      else if (existing.value && existing.value->Data != data)
        cli.log()->warnf(
            "Received app state sync key %X with different data than the stored key (stored ts: %d, new ts: %d, "
            "requested: %t)",
            kvt::Bytes{keyID}, existing.value->Timestamp, ts, requested);
      Error e = keys->PutAppStateSyncKey(sctx, keyID, store::AppStateSyncKey{data, fingerprint, ts});
      // Cleared before the write result is checked, so a requested key that could not be stored
      // also lifts the restriction.
      if (requested) onlyResyncIfNotSynced = false;
      if (e)
        cli.log()->errorf("Failed to store app state sync key %X: %v", kvt::Bytes{keyID}, e);
      else
        cli.log()->debugf("Received app state sync key %X (ts: %d, requested: %t)", kvt::Bytes{keyID}, ts, requested);
    }
  }
  // Runs after all keys were put, so a fetch can use each key that was stored. A collection that
  // fails is logged and the next is still tried.
  for (const char* name : kKeyShareCollections) {
    if (Error e = cli.hooks().appState->fetchAppState(ctx, cli, name, false, onlyResyncIfNotSynced))
      cli.log()->errorf("Failed to do initial fetch of app state %s: %v", name, e);
  }
}

// Dispatches each message in the response as an event of its own. Items that are missing, do not
// decode or do not parse are skipped with a warning and leave the result true; just a failing
// event handler makes it false.
bool handlePlaceholderResendResponse(Client& cli,
                                     const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp) {
  const std::string& reqID = resp.stanzaid();
  cli.log()->debugf("Handling response to placeholder resend request %s with %d items", reqID,
                    resp.peerdataoperationresult_size());
  bool ok = true;
  int i = 0;
  for (const auto& item : resp.peerdataoperationresult()) {
    // Counted before the checks, so the number in a warning is the item's place in the response
    // starting at 1, skipped items included.
    ++i;
    if (!item.has_placeholdermessageresendresponse()) {
      cli.log()->warnf("Missing response in item #%d of response to %s", i, reqID);
      continue;
    }
    auto web = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>();
    if (Error e = waproto::Decode(item.placeholdermessageresendresponse().webmessageinfobytes(), web.get())) {
      cli.log()->warnf("Failed to unmarshal protobuf web message in item #%d of response to %s: %v", i, reqID, e);
      continue;
    }
    auto evt = client::ParseWebMessage(cli, JID(), web);
    if (evt.err) {
      cli.log()->warnf("Failed to parse web message info in item #%d of response to %s: %v", i, reqID, evt.err);
      continue;
    }
    events::Message m = *evt.value;
    // Set on the copy before the dispatch, so that a handler can match the message to the request
    // it answers.
    m.UnavailableRequestID = reqID;
    if (cli.dispatchEvent(Event(std::move(m)))) ok = false;
  }
  return ok;
}

Error SendProtocolMessageReceipt(const Context& ctx, Client& cli, const std::string& id, const std::string& type) {
  // An empty ID is no error: there is nothing to acknowledge.
  if (id.empty()) return {};
  // Addressed to the user's own account without a device part, since these messages come from the
  // user's other devices.
  JID to = cli.store() ? cli.store()->GetJID().ToNonAD() : JID();
  return cli.sendNode(ctx, binary::Node{"receipt", {{"id", id}, {"type", type}, {"to", to}}, {}});
}

}  // namespace wa::receive
