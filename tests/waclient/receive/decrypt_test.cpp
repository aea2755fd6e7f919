/*
 * Drives encrypted messages through a paired client and checks what comes out on three sides: the
 * events dispatched, the answers the server got for the message id, and the sessions left in the
 * store. The client first uploads its pre-keys, because a simulated peer can only start a session
 * from that upload. The peer then seals plaintexts, the test sends them as nodes and lets the
 * client go idle before looking. Taking events empties the recorder, whereas the recorded retry
 * calls pile up for the whole test.
 */
#include "decrypt_fixture.h"

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/msg_secret_key.h"
#include "crypto/padding.h"
#include "receive/protocol_msgs.h"

namespace wa::receive::test {
namespace {

const JID kPeer = JID("8888", 0, 3, HiddenUserServer);
// The key under which the store files this peer's session: the signal user, a colon and the device
// number, 3 for kPeer.
const std::string kPeerAddr = kPeer.SignalAddressUser() + ":3";

// Every row of the outcome table: the events and the one answer of each node.
TEST_F(DecryptTest, EachOutcomeGetsExactlyOneAnswer) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto first = seal(*p, text("hello"));
  // The peer never receives a reply, and in the Signal protocol a session that has had none keeps
  // sending pre-key messages. The table below therefore labels the second sealed message "pkmsg"
  // too.
  ASSERT_EQ(first.type, "pkmsg");
  // Decrypts and unpads well but is not a valid protobuf: the bytes announce field 1 with a length
  // of 5, and only the two bytes "ab" follow. The literal is split because "\x05ab" would be read
  // as one long hex escape.
  auto undecodable = seal(*p, fakes::peerPad("\x0a\x05" "ab"));
  auto later = seal(*p, text("later"));
  auto tampered = seal(*p, text("bad"));
  const JID bot("867051314767696", 0, 0, BotServer);

  struct Case {
    const char* name;
    binary::Node node;
    std::vector<std::string> answer;
    std::vector<std::string> retry;  // retry-hook calls
    std::vector<std::string> eventTypes;
    bool failHandler = false;
  };
  // A retry is asked for only in the tampered row; the unavailable one goes to the phone instead,
  // and a message whose parts are all of unknown type is still receipted. In the last row
  // decryption succeeds and the recorder stores the event before it reports failure, so "msg" is
  // expected although nothing is answered.
  const Case cases[] = {
      {"pkmsg decrypts", message("A1", kPeer, {enc("pkmsg", first.data)}), {"receipt inactive"}, {}, {"msg"}},
      {"no children", message("A2", kPeer, {}), {"ack 488"}, {}, {}},
      {"undecodable v2 part", message("A3", kPeer, {enc("pkmsg", undecodable.data)}), {"ack 491"}, {}, {}},
      {"unavailable", message("A4", kPeer, {binary::Node{"unavailable", {{"type", "view_once"}}, {}}}), {"ack"},
       {"immediateRequestMessageFromPhone"}, {"undecryptable"}},
      {"unknown type and no type", message("A5", kPeer, {enc("frob", "x"), enc("", "y")}), {"receipt inactive"}, {}, {}},
      {"tampered msg", message("A6", kPeer, {enc(tampered.type, fakes::tamper(tampered.data))}), {"ack"},
       {"sendRetryReceipt"}, {"undecryptable"}},
      {"bot part without secret", message("A7", bot, {enc("msmsg", "sealed")}), {"ack 495"}, {}, {"undecryptable"}},
      {"bot part that is not bytes", message("A8", bot, {binary::Node{"enc", {{"type", "msmsg"}, {"v", "2"}}, {}}}),
       {"ack"}, {}, {}},
      {"handler fails", message("A9", kPeer, {enc(later.type, later.data)}), {}, {}, {"msg"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFail([&c](const Event&) { return c.failHandler; });
    // The retry hook keeps its calls across rows, so only those from this position on belong to
    // the current one.
    const size_t before = retryCalls().size();
    ASSERT_FALSE(server->send(c.node));
    // Sending only hands the node over; the answers and events are complete once the client has
    // gone idle.
    idle();
    // Comparing the full list, not just looking for the answer in it, is what catches a second
    // answer to the same message.
    EXPECT_EQ(answers(*server, attr(c.node, "id")), c.answer);
    auto calls = retryCalls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.retry);
    std::vector<std::string> types;
    // Taking the events also empties the recorder for the next row. Event types other than these
    // two are left out of the comparison.
    for (const auto& e : taken()) {
      if (e.is<events::Message>()) types.push_back("msg");
      if (e.is<events::UndecryptableMessage>()) types.push_back("undecryptable");
    }
    EXPECT_EQ(types, c.eventTypes);
  }
}

TEST_F(DecryptTest, MessageEventCarriesContentAndRetryCount) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("hello"));
  // The retry count sits on the encrypted part and the push name on the message node around it;
  // both must end up in the one event.
  server->send(message("B1", kPeer, {enc(m.type, m.data, 2, {{"count", "2"}})}, {{"notify", "Peer"}}));
  idle();
  auto got = takenOf<events::Message>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message->conversation(), "hello");
  EXPECT_EQ(got[0].RetryCount, 2);
  EXPECT_EQ(got[0].Info.ID, "B1");
  EXPECT_EQ(got[0].Info.PushName, "Peer");
  EXPECT_FALSE(sessionOf(kPeerAddr).empty());
}

TEST_F(DecryptTest, RedeliveredMessageIsIgnoredAndReceipted) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  // Sealed once and sent twice, so the second delivery holds the very same ciphertext. A Signal
  // message key serves one message only, so the repeat cannot yield the text again; it is logged
  // and still receipted.
  auto m = seal(*p, text("once"));
  server->send(message("C1", kPeer, {enc(m.type, m.data)}));
  server->send(message("C1", kPeer, {enc(m.type, m.data)}));
  idle();
  EXPECT_EQ(takenOf<events::Message>().size(), 1u);
  EXPECT_EQ(answers(*server, "C1"), (std::vector<std::string>{"receipt inactive", "receipt inactive"}));
  EXPECT_EQ(warnings("Ignoring message C1"), 1u);
}

// A tampered message changes no stored state, and the session still opens the real one after.
TEST_F(DecryptTest, TamperedMessagesLeaveTheStoreAsItWas) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto first = seal(*p, text("one"));
  // A tampered pre-key message: the identity the library saves before the MAC check is rolled back.
  server->send(message("D0", kPeer, {enc(first.type, fakes::tamper(first.data))}));
  idle();
  EXPECT_TRUE(sessionOf(kPeerAddr).empty());
  EXPECT_TRUE(device->Identities()->IsTrustedIdentity(sctx, kPeerAddr, crypto::Key32{}).value);
  // Opening the untouched original needs the same one-time pre-key, so this also shows that the
  // failed attempt did not use it up.
  server->send(message("D1", kPeer, {enc(first.type, first.data)}));
  idle();
  const std::string session = sessionOf(kPeerAddr);
  ASSERT_FALSE(session.empty());
  auto second = seal(*p, text("two"));
  server->send(message("D2", kPeer, {enc(second.type, fakes::tamper(second.data))}));
  idle();
  // The stored session is compared as a whole: no ratchet step from the failed attempt may be
  // saved, or the genuine message that follows might not open.
  EXPECT_EQ(sessionOf(kPeerAddr), session);
  server->send(message("D3", kPeer, {enc(second.type, second.data)}));
  idle();
  auto got = takenOf<events::Message>();
  // The recorder has not been emptied since the start, so the two events are those of D1 and D3;
  // neither tampered message may add one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message->conversation(), "two");
}

TEST_F(DecryptTest, StatelessPreKeyMessageStoresNoSession) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("fleeting"));
  // The "state" attribute belongs to the encrypted part. With "false" the message is opened and
  // dispatched as usual, but the session it sets up is not kept.
  server->send(message("E1", kPeer, {enc(m.type, m.data, 2, {{"state", "false"}})}));
  idle();
  EXPECT_EQ(takenOf<events::Message>().size(), 1u);
  EXPECT_TRUE(sessionOf(kPeerAddr).empty());
  EXPECT_EQ(answers(*server, "E1"), std::vector<std::string>{"receipt inactive"});
}

// A peer that reinstalled: the new identity is trusted, the change dispatched and logged, and
// the old session replaced.
TEST_F(DecryptTest, ChangedIdentityIsTrustedAndReported) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("before"));
  server->send(message("F1", kPeer, {enc(m.type, m.data)}));
  idle();
  // Copied before the identity changes, to show at the end that the stored session is a different
  // one.
  const std::string oldSession = sessionOf(kPeerAddr);
  p->resetIdentity();
  // Takes the second one-time key of the upload, as the first was used by the session before the
  // reset.
  ASSERT_FALSE(p->startSession("9999", 5, bundle(1)));
  auto again = seal(*p, text("after"));
  server->send(message("F2", kPeer, {enc(again.type, again.data)}));
  idle();
  // Polls until the change event is there or the time limit passes, since the event need not have
  // arrived when the client is idle. It looks without taking, so the message events remain for the
  // check after it.
  auto change = [&] {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    for (;;) {
      {
        // Held only while looking: the recorder needs the same lock to add the event being waited
        // for.
        std::lock_guard lk(mu);
        for (const auto& e : events)
          if (const auto* c = e.as<events::IdentityChange>()) return std::optional<events::IdentityChange>(*c);
      }
      if (ctx.done()) return std::optional<events::IdentityChange>();
      std::this_thread::yield();
    }
  }();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->JID, kPeer);
  EXPECT_TRUE(change->Implicit);
  EXPECT_EQ(warnings("clearing stored identity and retrying"), 1u);
  auto got = takenOf<events::Message>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message->conversation(), "after");
  EXPECT_NE(sessionOf(kPeerAddr), oldSession);
  EXPECT_EQ(answers(*server, "F2"), std::vector<std::string>{"receipt inactive"});
}

TEST_F(DecryptTest, ChangedIdentityWithoutAutoTrustAsksForRetry) {
  client::ClientOptions opts;
  opts.SynchronousAck = true;
  opts.AutoTrustIdentity = false;
  // Options are given when a client is created, so the fixture's client is replaced, and that has
  // to happen before connecting because the connection and the upload belong to the client.
  cli = make(opts);
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("before"));
  server->send(message("G1", kPeer, {enc(m.type, m.data)}));
  p->resetIdentity();
  ASSERT_FALSE(p->startSession("9999", 5, bundle(1)));
  auto again = seal(*p, text("after"));
  server->send(message("G2", kPeer, {enc(again.type, again.data)}));
  idle();
  // A plain ack together with a retry request, where the test before, with trust given
  // automatically, ended in a receipt for the same sequence.
  EXPECT_EQ(answers(*server, "G2"), std::vector<std::string>{"ack"});
  EXPECT_EQ(retryCalls(), std::vector<std::string>{"sendRetryReceipt"});
}

// A group: the sender key arrives inside a pre-key message, then a sender-key message.
TEST_F(DecryptTest, GroupSenderKeyThenGroupMessage) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  const JID group("123-456", GroupServer);
  // Has to come before groupEncrypt: it creates the sender key that the group message is then
  // sealed with.
  auto skdm = p->senderKeyDistribution(group.String());
  ASSERT_FALSE(skdm.err);
  WAWebProtobufsE2E::Message dist;
  dist.mutable_senderkeydistributionmessage()->set_groupid(group.String());
  dist.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(skdm.value);
  auto direct = seal(*p, fakes::peerPad(dist.SerializeAsString()));
  auto sk = p->groupEncrypt(group.String(), text("to all"));
  ASSERT_FALSE(sk.err);
  // In a group the "from" attribute names the group, so the sender has to be given as the
  // participant.
  binary::Attrs inGroup{{"participant", kPeer}};
  // The order of the parts matters: the first one delivers the key that the second one needs.
  server->send(message("H1", group, {enc(direct.type, direct.data), enc("skmsg", sk.value)}, inGroup));
  idle();
  auto got = takenOf<events::Message>();
  // Each part dispatches its own event, the key distribution first and the text second, yet the
  // node as a whole gets one receipt.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message->conversation(), "to all");
  EXPECT_EQ(answers(*server, "H1"), std::vector<std::string>{"receipt inactive"});

  auto next = p->groupEncrypt(group.String(), text("again"));
  // Carries no key this time, so it opens only if the sender key from H1 was stored.
  server->send(message("H2", group, {enc("skmsg", next.value)}, inGroup));
  idle();
  ASSERT_EQ(takenOf<events::Message>().size(), 1u);
}

TEST_F(DecryptTest, GroupMessageWithoutSenderKey) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  const JID group("123-456", GroupServer);
  // Creates the sender key on the peer's side and drops the distribution message, so the client
  // has nothing to open the group part with.
  ASSERT_FALSE(p->senderKeyDistribution(group.String()).err);
  auto sk = p->groupEncrypt(group.String(), text("lost"));
  auto direct = seal(*p, text("direct"));
  binary::Attrs inGroup{{"participant", kPeer}};
  struct Case {
    const char* id;
    Nodes parts;
    bool unavailable;
  };
  // Both rows fail on the group part. Alone, it is reported as unavailable; with a direct part
  // beside it, it is not. In the second row the direct part does not earn the node a receipt: the
  // failed part decides, and the answer is a plain ack.
  const Case cases[] = {
      {"I1", {enc("skmsg", sk.value, 2, {{"decrypt-fail", "hide"}})}, true},
      {"I2", {enc(direct.type, direct.data), enc("skmsg", sk.value)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server->send(message(c.id, group, c.parts, inGroup));
    idle();
    auto und = takenOf<events::UndecryptableMessage>();
    ASSERT_EQ(und.size(), 1u);
    EXPECT_EQ(und[0].IsUnavailable, c.unavailable);
    EXPECT_EQ(answers(*server, c.id), std::vector<std::string>{"ack"});
  }
  // The two calls are the sum over both rows, one each.
  EXPECT_EQ(retryCalls(), (std::vector<std::string>{"sendRetryReceipt", "sendRetryReceipt"}));
}

// A phone-number sender: without a known LID its own session is used (with a warning); once
// the LID is known the state moves there and SenderAlt becomes the LID.
TEST_F(DecryptTest, PhoneNumberSenderMovesToItsLID) {
  auto server = connectAndUpload();
  const JID pn("2222", 0, 3, DefaultUserServer);
  // The peer is created under its LID, but the messages name the phone number as sender, and that
  // decides which address the client looks under.
  auto p = peer(kPeer, 0);
  auto m1 = seal(*p, text("before lid"));
  server->send(message("K1", pn, {enc(m1.type, m1.data)}));
  idle();
  EXPECT_EQ(warnings("No LID found for 2222:3@s.whatsapp.net"), 1u);
  EXPECT_FALSE(sessionOf("2222:3").empty());

  ASSERT_FALSE(device->LIDs()->PutLIDMapping(sctx, JID("8888", HiddenUserServer), JID("2222", DefaultUserServer)));
  // Comes from the same peer session as the first message, whose one-time key is already spent. It
  // can be opened only with the session saved under the phone number, so that session must have
  // been carried over.
  auto m2 = seal(*p, text("via lid"));
  server->send(message("K2", pn, {enc(m2.type, m2.data)}));
  idle();
  auto got = takenOf<events::Message>();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Message->conversation(), "via lid");
  EXPECT_EQ(got[1].Info.SenderAlt, kPeer);
  EXPECT_FALSE(sessionOf(kPeerAddr).empty());
  // The state is moved, not copied: the old address is left without a session.
  EXPECT_TRUE(sessionOf("2222:3").empty());
  EXPECT_EQ(answers(*server, "K2"), std::vector<std::string>{"receipt inactive"});
}

// The LID of a phone-number sender that only the store knows is found while the message's
// push-name task runs beside it: that task works on a copy of the info.
TEST_F(DecryptTest, PushNameTasksRunBesideTheLIDLookup) {
  auto server = connectAndUpload();
  const JID pn("2222", 0, 3, DefaultUserServer);
  ASSERT_FALSE(device->LIDs()->PutLIDMapping(sctx, JID("8888", HiddenUserServer), JID("2222", DefaultUserServer)));
  auto p = peer(kPeer, 0);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) {
    auto m = seal(*p, text("ad " + std::to_string(i)));
    ASSERT_FALSE(server->send(message("PN" + std::to_string(i), pn, {enc(m.type, m.data)}, {{"notify", "Ayşe"}})));
  }
  idle();
  // Counts without taking, so the message events stay in the recorder for the loop at the end.
  auto pushNames = [&] {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& e : events) n += e.is<events::PushName>();
    return n;
  };
  // Twenty messages bring the same name, but only the first of them changes it, so exactly one
  // event is expected.
  ASSERT_TRUE(eventually([&] { return pushNames() == 1; }));
  cli.reset();  // joins the name tasks
  size_t messages = 0;
  for (const auto& e : taken()) {
    if (const auto* m = e.as<events::Message>()) {
      ++messages;
      EXPECT_EQ(m->Info.SenderAlt, kPeer);
    } else if (const auto* n = e.as<events::PushName>()) {
      EXPECT_EQ(n->NewPushName, "Ayşe");
      // The alternative JID of the name event has no device, while SenderAlt in the message events
      // keeps device 3.
      EXPECT_EQ(n->JIDAlt, JID("8888", HiddenUserServer));
    }
  }
  EXPECT_EQ(messages, size_t(kMessages));
}

// A bot's reply to an edited question may be sealed under the edit's target id or under the
// reply's own id; either opens, and only what opens under neither is refused with 495.
TEST_F(DecryptTest, BotReplyToAnEditOpensUnderEitherId) {
  auto server = connectAndUpload();
  const JID bot("867051314767696", 0, 0, BotServer);
  const JID ownLID = device->GetLID();
  const std::string secret(32, '\x5a');
  // Filed under the id of the question, Q1. The reply names that id as target_id in its "meta"
  // child, which is how the secret is found again.
  ASSERT_FALSE(device->MsgSecrets()->PutMessageSecret(sctx, bot, ownLID.ToNonAD(), "Q1", secret));
  // Seals a reply the way a bot would: a base key is derived from the stored secret, then a
  // message key bound to the bot, the given id and the own LID. GCM checks integrity, so trying a
  // different id fails outright and never gives garbled text. Unlike the plaintexts of the peers,
  // this one is not padded.
  auto sealFor = [&](const std::string& id, const std::string& body) {
    auto material = crypto::hkdfSha256(secret, std::nullopt, "Bot Message", 32).value;
    auto k = crypto::generateMsgSecretKey(crypto::EncSecretBotMsg, bot, id, ownLID, material);
    WAWebProtobufsE2E::Message m;
    m.set_conversation(body);
    const std::string iv(12, '\x07');
    WAWebProtobufsE2E::MessageSecretMessage sealed;
    sealed.set_enciv(iv);
    sealed.set_encpayload(crypto::gcmEncrypt(k.key, iv, m.SerializeAsString(), k.additionalData).value);
    return sealed.SerializeAsString();
  };
  auto reply = [&](const std::string& id, const std::string& sealed) {
    return message(id, bot,
                   {binary::Node{"bot", {{"edit", "last"}, {"edit_target_id", "E1"}, {"sender_timestamp_ms", "1700000000123"}}, {}},
                    binary::Node{"meta", {{"target_id", "Q1"}}, {}}, enc("msmsg", sealed)});
  };
  struct Case {
    const char* name;
    binary::Node node;
    std::string body;  // empty: refused
  };
  // All three replies say they edit E1. R1 is sealed under that id and R2 under its own; R3 uses
  // X9, which the reply mentions nowhere, so both attempts fail.
  const Case cases[] = {
      {"sealed under the edit target", reply("R1", sealFor("E1", "hedef")), "hedef"},
      {"sealed under its own id", reply("R2", sealFor("R2", "kendi")), "kendi"},
      {"sealed under neither", reply("R3", sealFor("X9", "yok")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(server->send(c.node));
    idle();
    const std::string id = attr(c.node, "id");
    auto got = taken();
    if (c.body.empty()) {
      EXPECT_EQ(answers(*server, id), std::vector<std::string>{"ack 495"});
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].is<events::UndecryptableMessage>());
      continue;
    }
    EXPECT_EQ(answers(*server, id), std::vector<std::string>{"receipt inactive"});
    ASSERT_EQ(got.size(), 1u);
    const auto* m = got[0].as<events::Message>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Message->conversation(), c.body);
  }
  // The log line appears once, for R2: the edit target is tried first and the own id only after
  // that fails.
  EXPECT_EQ(log->count("Decrypted bot message R2 using own ID instead of edit target ID E1"), 1u);
}

TEST_F(DecryptTest, EventBufferReturnsPlaintextUntilHandledThenAlreadyProcessed) {
  client::ClientOptions opts;
  opts.EnableDecryptedEventBuffer = true;
  opts.SynchronousAck = true;
  cli = make(opts);
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("buffered"));
  binary::Node child = enc(m.type, m.data);
  // Twice before handling: the same plaintext, decrypted once.
  int calls = 0;
  // Stands in for the real decryption and counts its runs, which makes a result served from the
  // buffer visible.
  DecryptFunc fn = [&](const store::Ctx&) -> kvt::Result<std::string> {
    ++calls;
    return std::string("plain");
  };
  auto a = bufferedDecrypt(*cli, kvt::Context(), m.data, {}, fn, {"normal", "x"});
  auto b = bufferedDecrypt(*cli, kvt::Context(), m.data, {}, fn, {"normal", "x"});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.plaintext, "plain");
  EXPECT_EQ(b.plaintext, "plain");
  ASSERT_TRUE(a.hash);
  // The hash covers the ciphertext followed by the labels, each set off by zero bytes: 1 + 6 + 1 +
  // 1 + 2 makes 11. The length has to be given because the text would otherwise end at its first
  // zero byte.
  std::string want = crypto::sha256(m.data + std::string("\0normal\0x\0\0", 11));
  EXPECT_EQ(std::string(a.hash->begin(), a.hash->end()), want);

  // Through the handler: the first delivery is handled, a redelivery is ignored as processed.
  server->send(message("L1", kPeer, {child}));
  server->send(message("L1", kPeer, {child}));
  idle();
  EXPECT_EQ(takenOf<events::Message>().size(), 1u);
  EXPECT_EQ(answers(*server, "L1"), (std::vector<std::string>{"receipt inactive", "receipt inactive"}));
}

TEST_F(DecryptTest, CancelledContextAnswersNothing) {
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("x"));
  // Tampered on purpose: under a live context this message would bring an undecryptable event, a
  // retry request and an ack, so their absence can only come from the cancelled context.
  auto node = std::make_shared<binary::Node>(message("M1", kPeer, {enc(m.type, fakes::tamper(m.data))}));
  auto info = parseMessageInfo(*cli, *node);
  ASSERT_FALSE(info.err);
  auto [ctx, cancel] = kvt::Context().withCancel();
  cancel();
  // Called directly instead of through the server, because this is the way to hand in a context
  // that is already cancelled.
  decryptMessages(*cli, ctx, info.value, node);
  idle();
  EXPECT_TRUE(answers(*server, "M1").empty());
  EXPECT_TRUE(takenOf<events::UndecryptableMessage>().empty());
}

TEST_F(DecryptTest, AsyncRetryReceiptAndAckBothLeave) {
  // Default options leave out SynchronousAck, which the fixture's own client has set.
  cli = make({});
  auto server = connectAndUpload();
  auto p = peer(kPeer, 0);
  auto m = seal(*p, text("x"));
  server->send(message("N1", kPeer, {enc(m.type, fakes::tamper(m.data))}));
  EXPECT_TRUE(server->expect([](const binary::Node& n) { return n.Tag == "ack" && attr(n, "id") == "N1"; }));
  idle();
  cli.reset();  // joins the client's tasks
  // Read only after the client is gone, when no task can add a call any more. The hook itself
  // belongs to the fixture and outlives the client.
  EXPECT_EQ(retryCalls(), std::vector<std::string>{"sendRetryReceipt"});
}

}  // namespace
}  // namespace wa::receive::test
