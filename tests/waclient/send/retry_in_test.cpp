// Retry receipts from other devices, end to end: the server delivers the receipt of a device
// that could not read what the client sent, the client resends to that device alone, and the
// simulated device reads the resend. Covers the nine-resend bound, session recreation by retry
// count and hour on the fake clock, the sender key in a group resend, the device-sent copy for
// the own devices, receipts that are acknowledged without a resend (unknown message, malformed,
// a device outside the chat), the status audience, and one resend of a Messenger-mode message.
#include "send/retry_in.h"

#include "receive/receipts.h"
#include "send/messenger_mode.h"
#include "send/retry_hooks.h"
#include "send_fixture.h"
#include "wa/msgr_v3.h"
#include "wa/retry_peer.h"

namespace wa::send::test {
namespace {

using Ask = fakes::RetryPeers::Ask;

// Plays the server and the asking devices against a real client: a receipt goes in over the
// scripted connection, and the client's answer is caught, decrypted with the simulated device's
// own keys and compared. The tests share one path: `up()` connects, a first send puts a message in
// the client's store, `deliver()` hands over a receipt and waits for its acknowledgement, and
// `acks.next()` then yields the resent stanza. That queue also holds the first send, so it has to
// be taken off before a test looks for a resend or for silence. Log lines serve as the signal that
// a refusal has been decided.
class RetryTest : public SendTest {
 protected:
  // The base set-up runs first because the handlers and the hooks are attached to its `cli`. Both
  // belong to that one client object, so a test that replaces the client has to attach them again.
  void SetUp() override {
    SendTest::SetUp();
    receive::registerReceiptHandlers(*cli);
    cli->hooks().retry = std::make_shared<SendRetryHooks>();
  }

  // Sends the receipt and waits for the client's acknowledgement of it.
  void deliver(fakes::ServerConn& s, const Node& receipt) {
    // A failed ASSERT in this void helper returns from the helper alone; the calling test goes on,
    // and its next check fails as well.
    ASSERT_FALSE(s.send(receipt));
    std::string id = attr(receipt, "id");
    // Matches on class and id, so acknowledgements of other stanzas in between do not count.
    auto ack = s.expect([&](const Node& n) { return n.Tag == "ack" && attr(n, "class") == "receipt" && attr(n, "id") == id; });
    ASSERT_TRUE(ack) << "every retry receipt is acknowledged";
  }

  // Counts pre-key bundle requests over the whole connection so far. A caller has to take the
  // number before its step and compare the difference.
  static size_t bundleRequests(fakes::ServerConn& s) {
    size_t n = 0;
    for (const auto& st : s.record())
      if (st.Tag == "iq" && attr(st, "xmlns") == "encrypt" && attr(st, "type") == "get") ++n;
    return n;
  }

  // The device must already be registered with `peers`, since the result of `find` is used
  // unchecked. The payload is opened as coming from the client's LID device, which is the sender
  // address the resends are encrypted under.
  Msg openMsg(const JID& device, const Node& enc) {
    auto plain = peers.find(device)->open(enc, ownLIDDevice);
    EXPECT_FALSE(plain.err) << plain.err.message();
    Msg m;
    EXPECT_FALSE(waproto::Decode(plain.value, &m));
    return m;
  }

  // A direct message that every device of 9200 read.
  std::string sentDM(const std::string& body) {
    tokenIssued(JID("9200", HiddenUserServer));
    auto r = sendNow(JID("200", DefaultUserServer), text(body));
    EXPECT_FALSE(r.err) << r.err.message();
    // Takes the original send off the queue, so that the next `acks.next()` in the test is the
    // answer to a receipt. The devices then open it, which leaves them with the session that a
    // retry without new keys relies on.
    auto node = acks.next();
    EXPECT_TRUE(node);
    if (node) openAll(*node, ownLIDDevice);
    return r.resp.ID;
  }

  // Writes the member list straight into the client's group cache, replacing an entry for the same
  // group. Members are users without a device number, and the own user 9100 belongs in the list.
  // The lock is held until `putLocked` has returned.
  void putGroup(const JID& g, std::vector<JID> members) {
    client::GroupCacheLock lk(cli->groupCache, {});
    client::groupMetaCache meta;
    meta.AddressingMode = "lid";
    meta.Members = std::move(members);
    cli->groupCache.putLocked(g, meta);
  }

  // Device 0 is left out of the printed form: this one reads "9200@lid", while device 3 of the
  // same user reads "9200:3@lid". The expected attributes and log texts depend on that.
  const JID dev{"9200", 0, 0, HiddenUserServer};
  fakes::RetryPeers retry{peers};
};

TEST_F(RetryTest, AtMostNineResendsPerDeviceAndMessage) {
  addUser("200", "9200", {0, 3});
  auto server = up();
  std::string id = sentDM("merhaba");

  // Rounds 1 to 9 each get a resend. Round 10 is still acknowledged, as `deliver` checks, but ends
  // in the log line and no stanza.
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    Ask ask{dev, id};
    ask.count = 1;  // the bound counts receipts, not this attribute
    deliver(*server, retry.receipt(ask));
    if (i == 10) {
      ASSERT_TRUE(log->waitFor("Dropping retry request from 9200@lid for " + id + ": internal retry counter is 10"));
      // Silence can only be checked by waiting a little. The log line is awaited first, so the
      // client has already decided to drop the receipt when these 50 ms begin.
      EXPECT_FALSE(acks.next(std::chrono::milliseconds(50)));
      break;
    }
    auto resent = acks.next();
    ASSERT_TRUE(resent);
    EXPECT_EQ(attr(*resent, "to"), "9200@lid");
    EXPECT_EQ(attr(*resent, "id"), id);
    EXPECT_EQ(attr(*resent, "t"), "1700000000");
    EXPECT_EQ(attr(*resent, "device_fanout"), "false");
    EXPECT_FALSE(resent->GetOptionalChildByTag("participants").second) << "the resend goes to one device";
    const Node& enc = resent->GetChildByTag("enc");
    EXPECT_EQ(attr(enc, "v"), "2");
    // Echoes the count attribute of the receipt, which stays 1 in all rounds, and not the client's
    // internal counter.
    EXPECT_EQ(attr(enc, "count"), "1");
    EXPECT_EQ(openMsg(dev, enc).conversation(), "merhaba");
  }
  // The bound belongs to the asking device: another device of the user is still answered.
  deliver(*server, retry.receipt(Ask{JID("9200", 0, 3, HiddenUserServer), id}));
  auto other = acks.next();
  ASSERT_TRUE(other);
  EXPECT_EQ(attr(*other, "to"), "9200:3@lid");
}

// The steps run in order on one client and one clock, so each inherits the time of the last
// recreation. Step two recreates the session; 59 minutes later a retry is still within the hour; 2
// more minutes make 61, and keys are fetched again. Reordering the rows changes what they prove.
TEST_F(RetryTest, SessionRecreationByCountAndHour) {
  addUser("200", "9200", {0});
  auto server = up();
  std::string id = sentDM("tekrar");
  const std::string countReason = "retry count > 1 and over an hour since last recreation";
  const std::string noSession = "we don't have a Signal session with them";
  struct Step {
    std::string name;
    int count;
    bool keysInReceipt;
    bool clientLosesSession;
    // Added to the clock before the receipt is sent; the advances of earlier steps stay in effect.
    kvt::Millis advance;
    bool fetch;
    // The log text that must appear exactly once more in this step. Empty means that the log is
    // not checked.
    std::string reason;
  };
  using namespace std::chrono;
  const std::vector<Step> steps{
      {"first retry uses the session", 1, false, false, 0ms, false, ""},
      {"second retry fetches fresh keys", 2, false, false, 0ms, true, countReason},
      {"within the hour the session is used", 3, false, false, minutes(59), false, ""},
      {"past the hour keys are fetched again", 3, false, false, minutes(2), true, countReason},
      {"a bundle in the receipt is used as it is", 4, true, false, 0ms, false, ""},
      {"without a session keys come whatever the count", 1, false, true, 0ms, true, noSession},
      {"and again on the next retry", 1, false, true, 0ms, true, noSession},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.advance.count()) clock->advance(s.advance);
    // Removes the client's session directly from its store, under the store's mutex because the
    // client is running meanwhile. The last two steps show that the hour does not hold back a
    // fetch when there is no session at all.
    if (s.clientLosesSession) {
      std::lock_guard lk(signal->mu_);
      signal->sessions.erase("9200_1:0");
    }
    peers.republish(dev, &keys);
    size_t before = bundleRequests(*server);
    // Two steps share each reason, so the text may already be in the log. Only the growth by one
    // shows that this step caused it.
    size_t reasons = s.reason.empty() ? 0 : log->count(s.reason);
    Ask ask{dev, id};
    ask.count = s.count;
    ask.withKeys = s.keysInReceipt;
    deliver(*server, retry.receipt(ask));
    auto resent = acks.next();
    ASSERT_TRUE(resent);
    const Node& enc = resent->GetChildByTag("enc");
    EXPECT_EQ(attr(enc, "count"), std::to_string(s.count));
    // Read after the resend has arrived: a bundle has to be fetched before anything can be
    // encrypted with it, so a request belonging to this step is already on record.
    EXPECT_EQ(bundleRequests(*server), before + (s.fetch ? 1 : 0));
    if (!s.reason.empty()) {
      EXPECT_EQ(log->count(s.reason), reasons + 1);
    }
    // A fetched bundle and one carried in the receipt both start a new session, which shows as a
    // "pkmsg" with the device identity beside it. The reverse is not checked, because a Signal
    // session also keeps sending "pkmsg" until the other side has replied.
    bool fresh = s.fetch || s.keysInReceipt;
    if (fresh) {
      EXPECT_EQ(attr(enc, "type"), "pkmsg");
      EXPECT_TRUE(resent->GetOptionalChildByTag("device-identity").second);
    }
    EXPECT_EQ(openMsg(dev, enc).conversation(), "tekrar");
  }
}

TEST_F(RetryTest, GroupResendCarriesTheOwnSenderKey) {
  addUser("200", "9200", {0});
  auto server = up();
  const JID g("120363011", GroupServer);
  putGroup(g, {JID("9200", HiddenUserServer), JID("9100", HiddenUserServer)});
  auto r = sendNow(g, text("grup"));
  ASSERT_FALSE(r.err) << r.err.message();
  auto first = acks.next();
  ASSERT_TRUE(first);
  openAll(*first, ownLIDDevice);

  // The device loses its state and asks, with a fresh bundle.
  retry.loseSessions(dev);
  Ask ask{dev, r.resp.ID, g};
  // Without its sessions the device could not read anything encrypted under the old one. The
  // bundle in the receipt lets the client start a new session with it.
  ask.withKeys = true;
  deliver(*server, retry.receipt(ask));
  auto resent = acks.next();
  ASSERT_TRUE(resent);
  EXPECT_EQ(attr(*resent, "to"), g.String());
  EXPECT_EQ(attr(*resent, "participant"), "9200@lid");
  EXPECT_EQ(attr(*resent, "device_fanout"), "") << "absent for groups";
  // One encrypted payload holds both the text and the sender key, so a device without any group
  // state can read the resend and follow the group afterwards.
  Msg m = openMsg(dev, resent->GetChildByTag("enc"));
  EXPECT_EQ(m.conversation(), "grup");
  ASSERT_TRUE(m.has_senderkeydistributionmessage());
  EXPECT_EQ(m.senderkeydistributionmessage().groupid(), g.String());

  // The key is the own LID's sender key of the group: with it alone the device reads the next
  // group message.
  ASSERT_FALSE(peers.find(dev)->takeSenderKey(
      g.String(), ownLIDDevice, m.senderkeydistributionmessage().axolotlsenderkeydistributionmessage()));
  // Sent after the key was handed over. A sender key chain runs only forward, so the key taken
  // from the resend covers this later message.
  ASSERT_FALSE(sendNow(g, text("sonraki")).err);
  auto next = acks.next();
  ASSERT_TRUE(next);
  // The group ciphertext is taken from the last child of the stanza.
  auto body = peers.find(dev)->openGroup(g.String(), ownLIDDevice, next->GetChildren().back().Content.bytes()->view());
  ASSERT_FALSE(body.err) << body.err.message();
  Msg nm;
  ASSERT_FALSE(waproto::Decode(body.value, &nm));
  EXPECT_EQ(nm.conversation(), "sonraki");

  // The resend adds the sender key to what it encrypts. The copy kept under chat and id must not
  // pick it up, or a later resend would start from an altered message.
  auto kept = recentMessages(*cli).getRecentMessage(g, r.resp.ID);
  ASSERT_TRUE(kept.wa);
  EXPECT_FALSE(kept.wa->has_senderkeydistributionmessage()) << "the stored message is left as it was";
}

TEST_F(RetryTest, OwnDeviceGetsTheDeviceSentCopy) {
  addUser("200", "9200", {0});
  auto server = up();
  std::string id = sentDM("kendime");
  Ask ask{ownPhone, id};
  // The receipt comes from an own device, so its sender does not name the chat; the recipient
  // attribute does.
  ask.recipient = JID("9200", HiddenUserServer);
  deliver(*server, retry.receipt(ask));
  auto resent = acks.next();
  ASSERT_TRUE(resent);
  EXPECT_EQ(attr(*resent, "to"), "9100@lid");
  EXPECT_EQ(attr(*resent, "recipient"), "9200@lid");
  Msg m = openMsg(ownPhone, resent->GetChildByTag("enc"));
  ASSERT_TRUE(m.has_devicesentmessage());
  EXPECT_EQ(m.devicesentmessage().destinationjid(), "9200@lid");
  EXPECT_FALSE(m.devicesentmessage().has_phash());
  EXPECT_EQ(m.devicesentmessage().message().conversation(), "kendime");
  // The type follows the inner message, although the payload is wrapped in a device-sent message.
  EXPECT_EQ(attr(*resent, "type"), "text");
}

TEST_F(RetryTest, ReceiptsAcknowledgedWithoutResend) {
  addUser("200", "9200", {0});
  addUser("300", "9300", {0});
  auto server = up();
  std::string dm = sentDM("ozel");
  const JID g("120363012", GroupServer);
  putGroup(g, {JID("9200", HiddenUserServer), JID("9100", HiddenUserServer)});
  auto gr = sendNow(g, text("uyeler"));
  ASSERT_FALSE(gr.err);
  // Takes the group message off the queue; left there, it would look like a resend in the silence
  // checks below.
  ASSERT_TRUE(acks.next());
  const JID outsider("9300", 0, 0, HiddenUserServer);

  // Builds by hand the receipts that are malformed: one with no retry child, one whose retry child
  // has no count.
  auto bare = [&](binary::Attrs retryAttrs, bool withRetry) {
    Nodes kids;
    if (withRetry) kids.push_back(Node{"retry", std::move(retryAttrs), {}});
    // Names a real message and a device that received it, so the malformed content is the sole
    // reason for the refusal.
    return Node{"receipt", {{"from", dev}, {"id", dm}, {"type", "retry"}, {"t", "1700000000"}}, std::move(kids)};
  };
  struct Case {
    std::string name;
    Node receipt;
    std::string logged;
  };
  // The expected texts all differ, so a wait cannot be satisfied by the line of an earlier row. In
  // the last row the id exists, but under the chat with 9200; asked for from 9300 it is not found.
  const std::vector<Case> cases{
      {"unknown message", retry.receipt(Ask{dev, "NOPE"}), "couldn't find message NOPE"},
      {"no retry child", bare({}, false), "missing <retry> element in retry receipt"},
      {"retry without count", bare({{"id", dm}, {"t", "1700000000"}}, true),
       "[didn't find required attribute 'count']"},
      {"outsider asks for a group message", retry.receipt(Ask{outsider, gr.resp.ID, g}),
       "retry receipt from a device outside the chat: 9300@lid is not a member of 120363012@g.us"},
      {"outsider asks for someone else's direct message", retry.receipt(Ask{outsider, dm}),
       "couldn't find message " + dm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(*server, c.receipt);
    ASSERT_TRUE(log->waitFor(c.logged));
    // The failures add up over the rows: the pointer difference is the row's index, so the first
    // row expects 1 and the fifth expects 5.
    EXPECT_EQ(log->count("Failed to handle retry receipt"), static_cast<size_t>(&c - cases.data() + 1));
    EXPECT_FALSE(acks.next(std::chrono::milliseconds(50))) << "nothing is resent";
  }
  // The outsider's receipts count towards its bound before it is looked at: the tenth is
  // dropped unexamined.
  for (int i = 2; i <= 10; ++i) deliver(*server, retry.receipt(Ask{outsider, gr.resp.ID, g}));
  // The table delivered one group request from the outsider and the loop nine more, which makes
  // the tenth.
  ASSERT_TRUE(log->waitFor("Dropping retry request from 9300@lid for " + gr.resp.ID + ": internal retry counter is 10"));
}

// A status post is resent to a device of someone it is shown to now, under the own sender
// key as for a group; a device outside the audience is refused.
TEST_F(RetryTest, StatusPostIsResentWithinItsAudience) {
  addUser("200", "9200", {0});
  addUser("300", "9300", {0});
  const JID viewer("200", 0, 0, DefaultUserServer), hidden("300", 0, 0, DefaultUserServer);
  // The receipts in this test come from phone-number addresses. The aliases let those addresses
  // stand for the LID devices, so `openMsg` can find the viewer by the address it asked from.
  peers.alias(viewer, dev, &keys);
  peers.alias(hidden, JID("9300", 0, 0, HiddenUserServer), &keys);
  {
    // Both users are named contacts before the client connects, so the hide list alone tells
    // viewer and hidden user apart.
    std::lock_guard lk(signal->mu_);
    signal->contacts[JID("200", DefaultUserServer)].FullName = "Ayşe";
    signal->contacts[JID("300", DefaultUserServer)].FullName = "Can";
  }
  auto server = up();
  hideStatusFrom(*server, {JID("300", DefaultUserServer)});
  const JID status = StatusBroadcastAddress();
  auto r = sendNow(status, text("indirim"));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(acks.next());

  // The viewer could not read the post and asks for it again.
  deliver(*server, retry.receipt(Ask{viewer, r.resp.ID, status}));
  auto resent = acks.next();
  ASSERT_TRUE(resent) << "a viewer of the post is answered";
  EXPECT_EQ(attr(*resent, "to"), "status@broadcast");
  EXPECT_EQ(attr(*resent, "participant"), viewer.String());
  Msg m = openMsg(viewer, resent->GetChildByTag("enc"));
  EXPECT_EQ(m.conversation(), "indirim");
  EXPECT_EQ(m.senderkeydistributionmessage().groupid(), "status@broadcast");

  // Same post and same form of receipt as the viewer's; only the asking user differs.
  deliver(*server, retry.receipt(Ask{hidden, r.resp.ID, status}));
  ASSERT_TRUE(log->waitFor(
      "retry receipt from a device outside the chat: 300@s.whatsapp.net is not in the audience of status@broadcast"));
  EXPECT_FALSE(acks.next(50ms)) << "nothing went to the hidden device";
}

TEST_F(RetryTest, CallerSuppliesAMessageTheRingLostAndMayVetoAResend) {
  addUser("200", "9200", {0});
  std::vector<std::string> asked;
  client::ClientOptions opts;
  opts.EnableAutoReconnect = false;
  // Consulted for ids the client has not kept, with the asking device and the chat as separate
  // arguments. The null result for another id leads to the "couldn't find message" refusal tested
  // last.
  opts.GetMessageForRetry = [](const JID& requester, const JID& chat, const std::string& id) {
    EXPECT_EQ(requester, JID("9200", 0, 0, HiddenUserServer));
    EXPECT_EQ(chat, JID("9200", HiddenUserServer));
    return id == "OLD1" ? std::make_shared<const Msg>(text("eski")) : nullptr;
  };
  // Records id, count and text, as in "OLD1 1 eski", and lets only OLD1 through. It runs on the
  // client's side, so the test reads the list after the cancellation has been logged.
  opts.PreRetryCallback = [&](const events::Receipt&, const std::string& id, int count, const Msg* m) {
    asked.push_back(id + " " + std::to_string(count) + " " + (m ? m->conversation() : "-"));
    return id == "OLD1";
  };
  // The options are given at creation, so the fixture's client is disconnected and replaced. The
  // new one starts without receipt handlers and retry hooks, which are attached again before it
  // connects.
  cli->Disconnect();
  cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), opts);
  receive::registerReceiptHandlers(*cli);
  cli->hooks().retry = std::make_shared<SendRetryHooks>();
  auto server = up();
  std::string dm = sentDM("yeni");

  // This client never sent OLD1, so the text can only come from the callback.
  deliver(*server, retry.receipt(Ask{dev, "OLD1"}));
  auto resent = acks.next();
  ASSERT_TRUE(resent) << "the supplied message is resent";
  EXPECT_EQ(attr(*resent, "id"), "OLD1");
  EXPECT_EQ(openMsg(dev, resent->GetChildByTag("enc")).conversation(), "eski");

  // The message was just sent and is still kept, so nothing but the veto can stop this resend.
  deliver(*server, retry.receipt(Ask{dev, dm}));
  ASSERT_TRUE(log->waitFor("Cancelled retry receipt in PreRetryCallback"));
  EXPECT_FALSE(acks.next(std::chrono::milliseconds(50))) << "the veto stops the resend";
  EXPECT_EQ(asked, (std::vector<std::string>{"OLD1 1 eski", dm + " 1 yeni"}));

  deliver(*server, retry.receipt(Ask{dev, "GONE"}));
  ASSERT_TRUE(log->waitFor("couldn't find message GONE"));
}

TEST_F(RetryTest, MessengerModeResend) {
  dir.add(user("200", "9200", {0}));
  const JID pnDev("200", 0, 0, DefaultUserServer);
  const JID pnPhone("100", 0, 0, DefaultUserServer);
  // Devices are registered under phone-number addresses here, which are the addresses the
  // Messenger-mode receipts come from.
  peers.add(pnDev, &keys);
  peers.add(pnPhone, &keys);
  auto server = up();
  WAConsumerApplication::ConsumerApplication c;
  c.mutable_payload()->mutable_content()->mutable_imagemessage();
  // The send runs on its own thread so the test can put a limit on the wait. A future from
  // `std::async` also waits in its destructor, so the bounded context is what ends a send that
  // hangs.
  auto f = std::async(std::launch::async, [&] { return SendFBMessage(fakes::boundedContext(), cli.get(), JID("200", DefaultUserServer), c, nullptr); });
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(acks.next());
  fakes::MsgrV3 v3{peers};

  // The recipient's device lost its session before it could read the message.
  retry.loseSessions(pnDev);
  Ask ask{pnDev, r.resp.ID};
  ask.withKeys = true;
  deliver(*server, retry.receipt(ask));
  auto resent = acks.next();
  ASSERT_TRUE(resent);
  std::vector<std::string> tags;
  for (const auto& k : resent->GetChildren()) tags.push_back(k.Tag);
  // The exact list also shows that no device identity is attached, unlike the "pkmsg" resends of
  // ordinary messages above.
  EXPECT_EQ(tags, (std::vector<std::string>{"enc", "franking"}));
  EXPECT_EQ(attr(*resent, "type"), "media");
  const Node& enc = resent->GetChildByTag("enc");
  EXPECT_EQ(attr(enc, "v"), "3");
  EXPECT_EQ(attr(enc, "type"), "pkmsg");
  EXPECT_EQ(attr(enc, "count"), "1");
  EXPECT_EQ(attr(enc, "mediatype"), "image");
  auto o = v3.openDirect(*resent, pnDev, ownDevice);
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_TRUE(o.consumer && o.consumer->payload().content().has_imagemessage());
  // The recipient gets no destination; that part is reserved for the own devices, as the second
  // half shows.
  EXPECT_FALSE(o.device.protocol().integral().has_dsm());

  // The own phone asks too and learns the destination.
  Ask own{pnPhone, r.resp.ID};
  // This receipt brings no keys: only the recipient's device lost its sessions, and the phone
  // still has its own.
  own.recipient = JID("200", DefaultUserServer);
  deliver(*server, retry.receipt(own));
  auto toPhone = acks.next();
  ASSERT_TRUE(toPhone);
  auto p = v3.openDirect(*toPhone, pnPhone, ownDevice);
  ASSERT_FALSE(p.err) << p.err.message();
  ASSERT_TRUE(p.device.protocol().integral().has_dsm());
  EXPECT_EQ(p.device.protocol().integral().dsm().destinationjid(), "200@s.whatsapp.net");
  EXPECT_FALSE(p.device.protocol().integral().dsm().has_phash());
}

}  // namespace
}  // namespace wa::send::test
