/*
 * Feeds already decrypted messages to the client and checks the side effects of their protocol
 * parts: receipts, stored keys and mappings, app state fetches and extra events. Most tests build
 * a MessageInfo that looks like the own phone, change one field to leave that case, and pass it
 * with a message through handle(). Results are then read from the events, the stanzas the fake
 * server recorded, or the device store. takenOf empties the event list while receiptsSent does
 * not, so event counts cover the time since the last look and receipt counts the whole connection.
 */
#include "decrypt_fixture.h"

#include "proto/codec.h"
#include "receive/protocol_msgs.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::receive::test {
namespace {

using Msg = WAWebProtobufsE2E::Message;

// Stands in for the app state hooks and turns each fetch into one string, such as "regular
// if-not-synced", so a test can compare names, flags and order in a single assertion.
class RecordingAppState final : public client::AppStateHooks {
 public:
  kvt::Error fetchAppState(const kvt::Context&, client::Client&, const std::string& name, bool full,
                           bool onlyIfNotSynced) override {
    // The lock lets a fetch be recorded on one thread while a test takes the list on another.
    std::lock_guard lk(mu);
    fetches.push_back(name + (full ? " full" : "") + (onlyIfNotSynced ? " if-not-synced" : ""));
    return {};
  }
  bool handleAppStateRecovery(const kvt::Context&, client::Client&, const std::string&,
                              const client::HookNode&) override {
    return true;
  }
  // Swaps in an empty list, so the next call returns only the fetches made after this one.
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(fetches, {});
  }
  std::mutex mu;
  std::vector<std::string> fetches;
};

// Helpers for sending a message in and reading receipts back. Tests that expect receipts need up()
// first and must hold on to the server it returns.
class ProtocolTest : public DecryptTest {
 protected:
  // A message from the own primary phone (device 0) to this companion.
  MessageInfo fromOwnPhone(const std::string& id) {
    // The sender has no device suffix, which makes it device 0. IsFromMe is set by hand and not
    // derived from the sender, so a test that changes the sender must also clear it where needed.
    MessageInfo info;
    info.ID = id;
    info.Sender = J("1111@s.whatsapp.net");
    info.Chat = info.Sender;
    info.IsFromMe = true;
    return info;
  }
  // Passes a copy of the message, so callers can reuse theirs, with a retry count of 0. The result
  // is true when an event handler failed.
  bool handle(const MessageInfo& info, const Msg& m) {
    return handleDecryptedMessage(kvt::Context(), *cli, info, std::make_shared<Msg>(m), 0);
  }
  std::vector<std::string> receiptsSent(fakes::ServerConn& server) {
    std::vector<std::string> out;
    for (const auto& s : server.record())
      if (s.Tag == "receipt") out.push_back(attr(s, "id") + " " + attr(s, "type") + " " + attr(s, "to"));
    return out;
  }
  // Waits (real-time cap) until the server saw n stanzas that match.
  void awaitReceipts(fakes::ServerConn& server, size_t n) {
    // With n at 0 this returns at once and proves nothing about absence, so a test that expects no
    // receipt must let pending work finish before it counts.
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(server.expect([](const binary::Node& s) { return s.Tag == "receipt"; }));
  }
};

TEST_F(ProtocolTest, ProtocolMessagesOfOthersOnlyBecomeEvents) {
  auto server = up();
  MessageInfo info = fromOwnPhone("P1");
  info.IsFromMe = false;
  info.Sender = J("2222@s.whatsapp.net");
  Msg m;
  // "x" is the byte 0x78, the tag of a varint field with no value after it, so it cannot be
  // parsed. Had the mapping been looked at, the failure would be logged, and the zero count below
  // shows it was not.
  m.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("x");
  EXPECT_FALSE(handle(info, m));
  EXPECT_EQ(takenOf<events::Message>().size(), 1u);
  EXPECT_EQ(log->count("Failed to unmarshal LID migration"), 0u);
}

TEST_F(ProtocolTest, HistorySyncReceiptFollowsTheManualOptions) {
  // Both cases use manual download, and the second switches the receipt off, so the expected count
  // is 1 and then 0.
  struct Case {
    bool manual, noReceipt;
    size_t receipts;
  };
  for (const Case& c : {Case{true, false, 1}, Case{true, true, 0}}) {
    client::ClientOptions opts;
    opts.ManualHistorySyncDownload = c.manual;
    opts.DisableManualHistorySyncReceipt = c.noReceipt;
    // Options are given when the client is made, so each case needs its own client and connection.
    cli = make(opts);
    auto server = up();
    Msg m;
    m.mutable_protocolmessage()->mutable_historysyncnotification()->set_chunkorder(1);
    EXPECT_FALSE(handle(fromOwnPhone("HS"), m));
    awaitReceipts(*server, c.receipts);
    // This has to come before the count: otherwise the case that expects no receipt could pass
    // merely because one had not been sent yet.
    cli.reset();  // joins the receipt task
    EXPECT_EQ(receiptsSent(*server).size(), c.receipts);
    if (c.receipts) {
      EXPECT_EQ(receiptsSent(*server)[0], "HS hist_sync 1111@s.whatsapp.net");
    }
  }
}

TEST_F(ProtocolTest, PeerCategoryGetsPeerReceiptAndEmptyIDSendsNothing) {
  auto server = up();
  MessageInfo info = fromOwnPhone("PM");
  // The category alone selects the peer_msg receipt here, as this revoke carries no history sync
  // notification.
  info.Category = "peer";
  Msg m;
  m.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
  EXPECT_FALSE(handle(info, m));
  awaitReceipts(*server, 1);
  EXPECT_EQ(receiptsSent(*server), std::vector<std::string>{"PM peer_msg 1111@s.whatsapp.net"});
  // An empty ID yields neither an error nor a stanza. The count below stays at 1, which is the
  // receipt for PM.
  EXPECT_FALSE(SendProtocolMessageReceipt(kvt::Context(), *cli, "", "peer_msg"));
  idle();
  EXPECT_EQ(receiptsSent(*server).size(), 1u);
}

TEST_F(ProtocolTest, PlaceholderResendAnswersBecomeEvents) {
  auto server = up();
  // Each answer carries a complete web message as serialized bytes, with its own key and time, and
  // that inner ID is the one the resulting event must show.
  auto item = [](const std::string& id) {
    WAWebProtobufsWeb::WebMessageInfo w;
    w.mutable_key()->set_remotejid("2222@s.whatsapp.net");
    w.mutable_key()->set_id(id);
    w.set_messagetimestamp(kT);
    w.mutable_message()->set_conversation("resent " + id);
    return w.SerializeAsString();
  };
  // A nullopt adds a result without a resend response, which keeps its place in the list and so
  // tests the numbering in the warning.
  auto build = [&](const std::vector<std::optional<std::string>>& items) {
    Msg m;
    auto* resp = m.mutable_protocolmessage()->mutable_peerdataoperationrequestresponsemessage();
    resp->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PeerDataOperationRequestType(4));
    resp->set_stanzaid("REQ");
    for (const auto& it : items) {
      auto* r = resp->add_peerdataoperationresult();
      if (it) r->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(*it);
    }
    return m;
  };
  // The missing answer in the middle must not stop the ones after it. It is reported as item #2,
  // so the warning counts from 1.
  EXPECT_FALSE(handle(fromOwnPhone("PR"), build({item("X1"), std::nullopt, item("X2")})));
  auto got = takenOf<events::Message>();
  ASSERT_EQ(got.size(), 3u);  // two answers, then the protocol message itself
  EXPECT_EQ(got[0].Info.ID, "X1");
  // The request's stanza ID is copied to the event, which lets a consumer match the resent message
  // to what it asked for.
  EXPECT_EQ(got[0].UnavailableRequestID, "REQ");
  EXPECT_EQ(got[1].Info.ID, "X2");
  EXPECT_EQ(got[2].Info.ID, "PR");
  EXPECT_EQ(warnings("Missing response in item #2 of response to REQ"), 1u);

  // A failing handler of the first answer: the later ones still go out, the message does not.
  setFail([](const Event& e) {
    const auto* m = e.as<events::Message>();
    return m && m->Info.ID == "X1";
  });
  EXPECT_TRUE(handle(fromOwnPhone("PR2"), build({item("X1"), item("X2")})));
  got = takenOf<events::Message>();
  // The two are X1 and X2. An event whose handler fails is still recorded, so the one missing is
  // PR2 itself.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Info.ID, "X2");

  // From a companion device the response is ignored.
  setFail(nullptr);
  MessageInfo companion = fromOwnPhone("PR3");
  // IsFromMe stays true, so the device number alone makes the difference. The one event below is
  // PR3, and X1 is not unpacked.
  companion.Sender.Device = 7;
  EXPECT_FALSE(handle(companion, build({item("X1")})));
  EXPECT_EQ(takenOf<events::Message>().size(), 1u);
}

TEST_F(ProtocolTest, KeyShareStoresKeysAndFetchesFiveCollections) {
  auto appState = std::make_shared<RecordingAppState>();
  cli->hooks().appState = appState;
  // The raw id gives the fingerprint a field to store, as the test later requires the stored
  // fingerprint not to be empty.
  auto share = [](const std::string& id, int64_t ts) {
    WAWebProtobufsE2E::AppStateSyncKeyShare s;
    auto* k = s.add_keys();
    k->mutable_keyid()->set_keyid(id);
    k->mutable_keydata()->set_keydata("data-" + id);
    k->mutable_keydata()->set_timestamp(ts);
    k->mutable_keydata()->mutable_fingerprint()->set_rawid(5);
    return s;
  };
  // Called directly and not through handle(), so no event or receipt is involved, only the key
  // store and the hook.
  handleAppStateSyncKeyShare(kvt::Context(), *cli, share("\x01\xab", 10));
  auto stored = device->AppStateKeys()->GetAppStateSyncKey(sctx, "\x01\xab");
  ASSERT_TRUE(stored.value);
  EXPECT_EQ(stored.value->Data, "data-\x01\xab");
  EXPECT_EQ(stored.value->Timestamp, 10);
  EXPECT_FALSE(stored.value->Fingerprint.empty());
  // Nobody asked for this key, so each collection is fetched only if it was not synced before. The
  // comparison includes the order, with critical_block first.
  const std::vector<std::string> ifNotSynced{"critical_block if-not-synced", "critical_unblock_low if-not-synced",
                                             "regular_high if-not-synced", "regular if-not-synced",
                                             "regular_low if-not-synced"};
  EXPECT_EQ(appState->taken(), ifNotSynced);

  {
    // Requests are filed under the key ID in lowercase hex, so the bytes 02 cd become "02cd". The
    // block gives the lock back before the handler, which consults the same map, runs.
    std::unique_lock lk(cli->appStateKeyRequestsLock);
    cli->appStateKeyRequests["02cd"] = 0;
  }
  handleAppStateSyncKeyShare(kvt::Context(), *cli, share("\x02\xcd", 11));
  // For a key that had been requested the if-not-synced condition is dropped, so collections that
  // were synced earlier are fetched too.
  EXPECT_EQ(appState->taken(), (std::vector<std::string>{"critical_block", "critical_unblock_low", "regular_high",
                                                         "regular", "regular_low"}));
}

TEST_F(ProtocolTest, LIDSyncStoresPairsAndSetsTheMigrationTimeOnce) {
  auto payload = [](uint64_t ts, std::vector<std::pair<uint64_t, uint64_t>> pairs) {
    WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload p;
    if (ts) p.set_chatdbmigrationtimestamp(ts);
    for (auto [pn, lid] : pairs) {
      auto* m = p.add_pntolidmappings();
      m->set_pn(pn);
      m->set_assignedlid(lid);
      // The latest LID is made to differ from the assigned one so the test can tell them apart:
      // for 3001 they are 7002 and 7001, and the store must hold 7001.
      m->set_latestlid(lid + 1);
    }
    Msg m;
    m.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
        p.SerializeAsString());
    return m;
  };
  EXPECT_FALSE(handle(fromOwnPhone("L1"), payload(1234, {{3001, 7001}})));
  EXPECT_EQ(device->LIDMigrationTimestamp(), 1234);
  // The later sync brings 999, but the stored time stays 1234. Its pair is still saved, so keeping
  // the time does not mean skipping the message.
  EXPECT_FALSE(handle(fromOwnPhone("L2"), payload(999, {{3002, 7002}})));
  EXPECT_EQ(device->LIDMigrationTimestamp(), 1234);
  EXPECT_EQ(device->LIDs()->GetLIDForPN(sctx, J("3001@s.whatsapp.net")).value, J("7001@lid"));
  EXPECT_EQ(device->LIDs()->GetLIDForPN(sctx, J("3002@s.whatsapp.net")).value, J("7002@lid"));
}

TEST_F(ProtocolTest, LIDSyncMigrationTimeBeyondASignedCountIsClamped) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload p;
  // The field is unsigned and the stored time signed. A plain cast of this value would give -1, so
  // the largest signed value is stored instead.
  p.set_chatdbmigrationtimestamp(UINT64_MAX);
  Msg m;
  m.mutable_protocolmessage()->mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
      p.SerializeAsString());
  EXPECT_FALSE(handle(fromOwnPhone("L9"), m));
  EXPECT_EQ(device->LIDMigrationTimestamp(), INT64_MAX);
}

TEST_F(ProtocolTest, MessageSecretChatFollowsRootSecretOnlyForOwnMessages) {
  Msg inner;
  inner.mutable_rootsecretdistributemessage()->set_chatjid("555-777@g.us");
  Msg m;
  // The secret is in the outer message while the chat it belongs to is named inside the
  // device-sent wrapper, so both levels have to be read.
  m.mutable_messagecontextinfo()->set_messagesecret("s3cret");
  *m.mutable_devicesentmessage()->mutable_message() = inner;
  MessageInfo own = fromOwnPhone("S1");
  EXPECT_FALSE(handle(own, m));
  // Filed under the group named in the message, not under own.Chat, together with the sender and
  // message ID.
  EXPECT_EQ(device->MsgSecrets()->GetMessageSecret(sctx, J("555-777@g.us"), own.Sender, "S1").value.Secret, "s3cret");

  // The same message from someone else: the chat named inside is disregarded and the secret goes
  // under the chat it arrived in.
  MessageInfo other = fromOwnPhone("S2");
  other.IsFromMe = false;
  other.Sender = other.Chat = J("2222@s.whatsapp.net");
  EXPECT_FALSE(handle(other, m));
  EXPECT_EQ(device->MsgSecrets()->GetMessageSecret(sctx, other.Chat, other.Sender, "S2").value.Secret, "s3cret");
}

TEST_F(ProtocolTest, SenderKeyDistributionOnlyInGroupsUnderTheLID) {
  auto p = fakes::SimPeer::create("8888", 3);
  const JID group("123-456", GroupServer);
  // The distribution is created for the same group string that the message names and that the key
  // is later looked up by.
  auto skdm = p->senderKeyDistribution(group.String());
  ASSERT_FALSE(skdm.err);
  Msg m;
  m.mutable_senderkeydistributionmessage()->set_groupid(group.String());
  m.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdm.value);

  // IsGroup is left false, so the distribution is skipped with a warning, yet the call still
  // reports no handler failure.
  MessageInfo direct;
  direct.ID = "K0";
  direct.Sender = J("2222:3@s.whatsapp.net");
  direct.Chat = J("2222@s.whatsapp.net");
  EXPECT_FALSE(handle(direct, m));
  EXPECT_EQ(warnings("Got sender key distribution message in non-group chat"), 1u);

  MessageInfo inGroup;
  inGroup.ID = "K1";
  inGroup.IsGroup = true;
  inGroup.Chat = group;
  inGroup.Sender = J("2222:3@s.whatsapp.net");
  // The sender arrives under a phone number with its LID as the alternative. The key must be
  // stored under the LID, in Signal address form plus ":3" for the device.
  inGroup.SenderAlt = J("8888:3@lid");
  EXPECT_FALSE(handle(inGroup, m));
  EXPECT_FALSE(device->SenderKeys()->GetSenderKey(sctx, group.String(), J("8888:3@lid").SignalAddressUser() + ":3").value.empty());
  // Nothing may be stored under the phone number, or a lookup by that address would find a second
  // record for the same sender.
  EXPECT_TRUE(device->SenderKeys()->GetSenderKey(sctx, group.String(), "2222:3").value.empty());
}

}  // namespace
}  // namespace wa::receive::test
