// Sending end to end against simulated devices that decrypt: the fan-out of a direct message,
// the addressing by LID, pre-key messages with the device identity, a changed identity trusted
// again, hosted devices, group sender keys with the participant hash, the server's answers
// (error, hash mismatch, silence, a dropped connection) and the refusals before anything is sent.
#include "send_fixture.h"

#include "client/msg_ids.h"
#include "types/events.h"

namespace wa::send::test {
namespace {

// The message is addressed by phone number, but the stanza and the response must name the LID,
// 9200@lid, with the number carried along in peer_recipient_pn. Devices 0, 3 and 7 of the
// recipient and the sender's own phone make four copies.
TEST_F(SendTest, DirectMessageReachesEveryOtherDeviceWithTheRightPlaintext) {
  addUser("200", "9200", {0, 3, 7});
  auto server = up();
  const JID recipient("9200", HiddenUserServer);

  auto r = sendNow(JID("200", DefaultUserServer), text("merhaba"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.resp.Chat, recipient);
  EXPECT_EQ(r.resp.Sender, ownLIDDevice);
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(attr(*node, "to"), "9200@lid");
  EXPECT_EQ(attr(*node, "peer_recipient_pn"), "200@s.whatsapp.net");
  EXPECT_EQ(attr(*node, "id"), r.resp.ID);
  EXPECT_EQ(attr(*node, "type"), "text");
  EXPECT_TRUE(node->GetOptionalChildByTag("device-identity").second) << "first messages are pre-key messages";

  // Each copy is opened as its own device would open it, with the sending device's LID as the
  // sender, so a copy encrypted for the wrong device or under the wrong address fails here.
  auto got = openAll(*node, ownLIDDevice);
  std::set<JID> reached;
  for (const auto& [jid, m] : got) reached.insert(jid);
  EXPECT_EQ(reached, (std::set<JID>{JID("9200", 0, 0, HiddenUserServer), JID("9200", 0, 3, HiddenUserServer),
                                    JID("9200", 0, 7, HiddenUserServer), ownPhone}))
      << "the sending device itself gets nothing";
  for (const auto& [jid, m] : got) {
    // User 9100 is the sender's own account. Its copy wraps the text together with the destination
    // chat, which the bare message does not name; the recipient's devices get the text unwrapped.
    if (jid.User == "9100") {
      ASSERT_TRUE(m.has_devicesentmessage()) << "own devices get the device-sent copy";
      EXPECT_EQ(m.devicesentmessage().destinationjid(), "9200@lid");
      EXPECT_EQ(m.devicesentmessage().message().conversation(), "merhaba");
    } else {
      EXPECT_FALSE(m.has_devicesentmessage());
      EXPECT_EQ(m.conversation(), "merhaba");
    }
  }
  for (const auto& to : node->GetChildByTag("participants").GetChildren())
    EXPECT_EQ(attr(to.GetChildByTag("enc"), "type"), "pkmsg");

  // The sessions now exist: an image reuses them (no second bundle request) and is media typed.
  // Until a device answers, its session keeps sending pre-key messages.
  Msg image;
  image.mutable_imagemessage()->set_caption("foto");
  auto r2 = sendNow(JID("200", DefaultUserServer), image);
  ASSERT_FALSE(r2.err) << r2.err.message();
  auto node2 = acks.next();
  ASSERT_TRUE(node2);
  EXPECT_EQ(attr(*node2, "type"), "media");
  for (const auto& to : node2->GetChildByTag("participants").GetChildren())
    EXPECT_EQ(attr(to.GetChildByTag("enc"), "mediatype"), "image");
  // The record covers both sends, so a count of one shows that the first send fetched the bundles
  // of all four devices in a single request and that the image needed none.
  size_t bundleRequests = 0;
  for (const auto& st : server->record())
    if (st.Tag == "iq" && attr(st, "xmlns") == "encrypt" && attr(st, "type") == "get") ++bundleRequests;
  EXPECT_EQ(bundleRequests, 1u);
  for (const auto& [jid, m] : openAll(*node2, ownLIDDevice)) {
    // The own phone's copy has to be unwrapped before its caption can be compared with the others.
    const Msg& inner = jid.User == "9100" ? m.devicesentmessage().message() : m;
    EXPECT_EQ(inner.imagemessage().caption(), "foto") << jid.String();
  }
  // Both messages are kept for retries under the LID chat.
  EXPECT_FALSE(recentMessages(*cli).getRecentMessage(recipient, r.resp.ID).IsEmpty());
}

TEST_F(SendTest, ChangedIdentityIsTrustedAgainAndReported) {
  addUser("200", "9200", {0});
  auto server = up();
  // A promise takes one value only, so a second identity event would throw in the handler instead
  // of passing unnoticed.
  std::promise<events::IdentityChange> changed;
  cli->AddEventHandler([&](const Event& e) {
    if (const auto* c = e.as<events::IdentityChange>()) changed.set_value(*c);
  });
  ASSERT_FALSE(sendNow(JID("200", DefaultUserServer), text("bir")).err);
  ASSERT_TRUE(acks.next());

  // The peer reinstalls: new identity, and the client has lost its session.
  const JID dev("9200", 0, 0, HiddenUserServer);
  // The new bundle must be published before the next send, because that send fetches it once it
  // finds no session.
  peers.find(dev)->resetIdentity();
  peers.republish(dev, &keys);
  {
    // Only the session is erased. The old identity stays stored, so the fetched bundle contradicts
    // it and the send has to clear it and try again. With the session left in place, the client
    // would encrypt with it and not notice the change. The lock is needed because the client
    // shares this store.
    std::lock_guard lk(signal->mu_);
    signal->sessions.erase("9200_1:0");
  }
  auto r = sendNow(JID("200", DefaultUserServer), text("iki"));
  ASSERT_FALSE(r.err) << r.err.message();
  auto node = acks.next();
  ASSERT_TRUE(node);
  // The order is checked as well as the members, since the next line takes the first participant
  // to be the changed device.
  ASSERT_EQ(participantJIDs(*node), (std::vector<JID>{dev, ownPhone}));
  EXPECT_EQ(attr(node->GetChildByTag("participants").GetChildren()[0].GetChildByTag("enc"), "type"), "pkmsg");
  EXPECT_TRUE(node->GetOptionalChildByTag("device-identity").second);
  EXPECT_EQ(openAll(*node, ownLIDDevice)[dev].conversation(), "iki");

  // The event may have fired already during the send; the promise keeps its value, so asking for
  // the future this late loses nothing.
  auto f = changed.get_future();
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  auto evt = f.get();
  EXPECT_EQ(evt.JID, dev);
  // The change came to light while encrypting, not through a notice from the server, and the event
  // says so.
  EXPECT_TRUE(evt.Implicit);
  EXPECT_EQ(log->count("clearing stored identity and retrying"), 1u);
}

// User 300 has an ordinary device 0 and a hosted device 99, which is addressed on a server of its
// own. The direct message must reach both, and the group message to the same user only device 0.
TEST_F(SendTest, HostedDevicesAreLeftOutOfGroupsOnly) {
  addUser("200", "9200", {0});
  addUser("300", "9300", {0, 99}, {99});
  auto server = up();
  const JID hosted("9300", 0, 99, HostedLIDServer);

  ASSERT_FALSE(sendNow(JID("300", DefaultUserServer), text("dm")).err);
  auto dm = acks.next();
  ASSERT_TRUE(dm);
  auto dmDevices = participantJIDs(*dm);
  EXPECT_NE(std::find(dmDevices.begin(), dmDevices.end(), hosted), dmDevices.end());
  EXPECT_EQ(openAll(*dm, ownLIDDevice)[hosted].conversation(), "dm");

  const JID g("120363001", GroupServer);
  {
    // The member list is put straight into the cache, under its lock, so the test decides the
    // members and the addressing mode itself.
    client::GroupCacheLock lk(cli->groupCache, {});
    client::groupMetaCache meta;
    meta.AddressingMode = "lid";
    meta.Members = {JID("9200", HiddenUserServer), JID("9300", HiddenUserServer), JID("9100", HiddenUserServer)};
    cli->groupCache.putLocked(g, meta);
  }
  Msg image;
  image.mutable_imagemessage()->set_caption("grup");
  auto r = sendNow(g, image);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.resp.Sender, ownLIDDevice);
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(attr(*node, "addressing_mode"), "lid");
  const std::vector<JID> expected{JID("9200", 0, 0, HiddenUserServer), JID("9300", 0, 0, HiddenUserServer), ownPhone};
  auto devices = participantJIDs(*node);
  // Compared as sets, because the order of the participants is not what is tested here.
  EXPECT_EQ(std::set<JID>(devices.begin(), devices.end()), std::set<JID>(expected.begin(), expected.end()));
  // The server's hash covers every device of the members but hosted ones, the sender included.
  std::vector<JID> hashed = expected;
  // The sending device gets no key copy but does count for the hash: three recipients plus the
  // sender make four JIDs. Leaving it out, or adding the hosted device, would give a different
  // hash.
  hashed.push_back(ownLIDDevice);
  EXPECT_EQ(attr(*node, "phash"), fakes::participantHash(hashed));
  const auto& kids = node->GetChildren();
  ASSERT_FALSE(kids.empty());
  // The group ciphertext is one enc node shared by all devices and placed last, after the
  // participants with their individually encrypted copies of the sender key.
  EXPECT_EQ(kids.back().Tag, "enc");
  EXPECT_EQ(attr(kids.back(), "type"), "skmsg");
  EXPECT_EQ(attr(kids.back(), "mediatype"), "image");
  for (const auto& to : node->GetChildByTag("participants").GetChildren())
    EXPECT_EQ(attr(to.GetChildByTag("enc"), "mediatype"), "") << "the key copies carry no media type";
  for (const auto& [jid, m] : openAll(*node, ownLIDDevice)) EXPECT_EQ(m.imagemessage().caption(), "grup") << jid.String();

  // A second group message reads with the same sender key.
  ASSERT_FALSE(sendNow(g, text("yine")).err);
  auto again = acks.next();
  ASSERT_TRUE(again);
  for (const auto& [jid, m] : openAll(*again, ownLIDDevice)) EXPECT_EQ(m.conversation(), "yine") << jid.String();
}

// Each case sends one message whose answer is fixed beforehand by its ID, then checks the error,
// the response fields, the warning and the cache. A hash mismatch is not a failed send: the
// message counts as sent, and only the cached list behind the hash is dropped so that it is loaded
// anew.
TEST_F(SendTest, ServerAnswers) {
  addUser("200", "9200", {0});
  auto server = up();
  const JID g("120363002", GroupServer);
  auto putGroup = [&] {
    client::GroupCacheLock lk(cli->groupCache, {});
    client::groupMetaCache meta;
    meta.AddressingMode = "lid";
    meta.Members = {JID("9200", HiddenUserServer), JID("9100", HiddenUserServer)};
    cli->groupCache.putLocked(g, meta);
  };
  auto cachedGroup = [&] {
    client::GroupCacheLock lk(cli->groupCache, {});
    return cli->groupCache.findLocked(g) != nullptr;
  };
  auto cachedDevices = [&](const JID& u) {
    // acquire returns an error, so false means that the lock is held. EXPECT is used because
    // ASSERT cannot return from a lambda that yields a value. The lock is released by hand, and so
    // before the result is returned.
    EXPECT_FALSE(cli->userDevicesCacheLock.acquire({}));
    bool found = cli->userDevicesCache.count(u) > 0;
    cli->userDevicesCacheLock.release();
    return found;
  };
  struct Case {
    std::string name;
    bool group;
    fakes::AckServer::Policy policy;
    std::string err;  // expected error text, empty for success
    bool cacheDropped;
  };
  auto ok = fakes::AckServer::ok();
  ok.serverID = 77;
  ok.t = 1'800'000'000;
  // This text cannot equal a hash the client computes, so the answer always counts as a mismatch.
  auto forced = fakes::AckServer::ok("2:forced");
  forced.t = 1'800'000'000;
  auto e479 = fakes::AckServer::error(479);
  e479.t = 1'800'000'000;
  // The order matters for the direct cases: the first two expect the recipient's device list to be
  // cached still, and the third drops it.
  const std::vector<Case> cases{
      {"ok with time and server id", false, ok, "", false},
      {"error 479", false, e479, "server returned error 479", false},
      {"direct hash mismatch", false, forced, "", true},
      {"group hash mismatch", true, forced, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The group is cached anew right before its send, so its absence afterwards can only come from
    // the answer.
    if (c.group) putGroup();
    SendRequestExtra extra;
    // The position in the table gives the IDs ID-0 to ID-3. This works because c refers to the
    // element itself; for a copy the pointer difference would mean nothing.
    extra.ID = "ID-" + std::to_string(&c - cases.data());
    acks.set(extra.ID, c.policy);
    JID to = c.group ? g : JID("200", DefaultUserServer);
    // The log runs on through all cases, so each one counts from where it stood: the third case
    // raises the count from 0 to 1, the fourth from 1 to 2.
    size_t warnings = log->count("Server returned different participant list hash");
    auto r = sendNow(to, text("x"), {extra});
    ASSERT_TRUE(acks.next());
    EXPECT_EQ(r.err ? r.err.message() : "", c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(is(r.err, client::ErrServerReturnedError));
    }
    EXPECT_EQ(r.resp.ID, extra.ID);
    // The server's time is taken over in every case, the 479 error included, so a failed send
    // still reports when the server answered.
    EXPECT_EQ(r.resp.Timestamp, Time(std::chrono::seconds(1'800'000'000)));
    EXPECT_EQ(r.resp.ServerID, c.policy.serverID);
    EXPECT_EQ(log->count("Server returned different participant list hash"), warnings + (c.cacheDropped ? 1 : 0));
    // A group send is judged by the group cache and a direct one by the recipient's device list,
    // which is kept under the LID even though the send named the phone number.
    if (c.group) EXPECT_EQ(cachedGroup(), !c.cacheDropped);
    else EXPECT_EQ(cachedDevices(JID("9200", HiddenUserServer)), !c.cacheDropped);
  }
}

// No timeout is given, so the default of 75 s applies. It runs on the fake clock, and the test
// does not really wait that long.
TEST_F(SendTest, SilenceTimesOutAndTheNextSendGoesThrough) {
  addUser("200", "9200", {0});
  auto server = up();
  tokenIssued(JID("9200", HiddenUserServer));
  SendRequestExtra extra;
  extra.ID = "SILENT";
  acks.set("SILENT", fakes::AckServer::silence());
  auto f = sendAsync(JID("200", DefaultUserServer), text("sessiz"), {extra});
  ASSERT_TRUE(acks.next());
  // The timer must exist before the clock moves. If the clock were advanced first, the timer would
  // start from the later time and the send would still be waiting.
  ASSERT_TRUE(clock->waitForTimerIn(75s));
  clock->advance(75s);
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  auto r = f.get();
  EXPECT_TRUE(is(r.err, client::ErrMessageTimedOut));
  // A waiter left behind after the timeout would go on expecting an answer to a message that was
  // given up.
  EXPECT_EQ(cli->responseWaiterCount(), 0u);
  EXPECT_FALSE(sendNow(JID("200", DefaultUserServer), text("sonra")).err) << "the send lock was released";
}

TEST_F(SendTest, DroppedConnectionResendsOnceWithinWhatIsLeftOfTheTimeout) {
  addUser("200", "9200", {0});
  auto server = up();
  tokenIssued(JID("9200", HiddenUserServer));
  SendRequestExtra extra;
  extra.ID = "DROPPED";
  extra.Timeout = 10s;

  // Resent after the reconnect, answered: success with the answer's time.
  acks.set("DROPPED", fakes::AckServer::drop());
  auto f = sendAsync(JID("200", DefaultUserServer), text("tekrar"), {extra});
  auto first = acks.next();
  ASSERT_TRUE(first);
  // The send must have noticed the disconnection before the test goes on. The new policy is then
  // set before connecting, because the resend follows the reconnect and would otherwise be dropped
  // again.
  ASSERT_TRUE(log->waitFor("DROPPED (message send) was interrupted by websocket disconnection"));
  acks.set("DROPPED", fakes::AckServer::ok());
  ASSERT_FALSE(cli->connect({}));
  auto server2 = connector->next();
  ASSERT_TRUE(server2);
  auto resent = acks.next();
  ASSERT_TRUE(resent);
  // Whole nodes are compared, ciphertext and ID included, so encrypting the message a second time
  // would show up as a difference.
  EXPECT_EQ(*resent, *first) << "the same bytes go out again";
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  EXPECT_FALSE(f.get().err);
  EXPECT_EQ(acks.arrivals("DROPPED"), 2);

  // 6 of the 10 seconds pass before the drop: the resent message waits only the 4 left.
  extra.ID = "DROPPED2";
  // Only the ID changes, so the timeout of 10 s still applies. The server stays silent on both
  // connections, which leaves the moment of the drop to the test.
  acks.set("DROPPED2", fakes::AckServer::silence());
  auto g = sendAsync(JID("200", DefaultUserServer), text("sinir"), {extra});
  ASSERT_TRUE(acks.next());
  ASSERT_TRUE(clock->waitForTimerIn(10s));
  // At 6 s the timer has 4 s to go, so the send is still waiting when the connection closes.
  clock->advance(6s);
  server2->close();
  ASSERT_TRUE(log->waitFor("DROPPED2 (message send) was interrupted by websocket disconnection"));
  ASSERT_FALSE(cli->connect({}));
  auto server3 = connector->next();
  ASSERT_TRUE(server3);
  ASSERT_TRUE(acks.next()) << "resent once";
  // 10 s less the 6 already spent leaves 4. A resend that started a full timeout again would set a
  // timer of 10 s, and this wait would not find the one it asks for.
  ASSERT_TRUE(clock->waitForTimerIn(4s));
  clock->advance(4s);
  ASSERT_EQ(g.wait_for(kCap), std::future_status::ready);
  EXPECT_TRUE(is(g.get().err, client::ErrMessageTimedOut));
  // One original and one resend; the timeout does not lead to a third attempt.
  EXPECT_EQ(acks.arrivals("DROPPED2"), 2);
}

// The users are set up to fail at different stages: 500 has no LID, 400 has a LID but no devices,
// and 600 has a device whose key bundle is empty. The other cases are refused for the address or
// the extras alone. No answers are prepared, since none of these messages may reach the server.
TEST_F(SendTest, RefusalsSendNothing) {
  addUser("200", "9200", {0});
  dir.add(user("400", "9400", {}));  // on WhatsApp with no devices
  lids->PutLIDMapping({}, JID("9400", HiddenUserServer), JID("400", DefaultUserServer));
  dir.add(user("500", "", {0}));      // no LID anywhere
  addUser("600", "9600", {0});
  keys.setBundle(JID("9600", 0, 0, HiddenUserServer), Node{"user", {}, {}});  // no usable bundle
  auto server = up();
  struct Case {
    std::string name;
    JID to;
    std::vector<SendRequestExtra> extra;
    std::string err;
  };
  SendRequestExtra notABot;
  // An ordinary user's phone number, so it is well formed as a JID but does not name a bot.
  notABot.InlineBotJID = JID("200", DefaultUserServer);
  const std::vector<Case> cases{
      {"two extras", JID("200", DefaultUserServer), {SendRequestExtra{}, SendRequestExtra{}},
       "only one extra parameter may be provided to SendMessage"},
      {"a device JID", JID("200", 0, 2, DefaultUserServer), {}, "message recipient must be a user JID with no device part"},
      {"no LID from the server", JID("500", DefaultUserServer), {},
       "recipient is not on WhatsApp: no LID found for 500@s.whatsapp.net from server"},
      {"a user without devices", JID("400", DefaultUserServer), {},
       "no device of the recipient could be encrypted for 9400@lid"},
      {"no device could be encrypted for", JID("600", DefaultUserServer), {},
       "no device of the recipient could be encrypted for 9600@lid"},
      {"unknown server", JID("x", "example"), {}, "can't send message to unknown server example"},
      {"an inline bot that is no bot", JID("200", DefaultUserServer), {notABot}, "invalid inline bot ID"},
      {"a broadcast list", JID("1600000000", BroadcastServer), {},
       "failed to get broadcast list members: sending to non-status broadcast lists is not yet supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sendNow(c.to, text("hayir"), c.extra);
    EXPECT_EQ(r.err.message(), c.err);
  }
  // One check after the loop covers all the cases, because a stanza sent by any of them would
  // still be queued here.
  EXPECT_FALSE(acks.next(50ms)) << "no message stanza went out";
  EXPECT_EQ(cli->responseWaiterCount(), 0u);

  // The sessions cannot be read: the send fails saying so, before anything goes out.
  {
    std::lock_guard lk(signal->mu_);
    // User 200 can normally be reached, so the store error is the only reason for this send to
    // fail.
    signal->failSessions = kvt::Error("disk gone");
  }
  EXPECT_EQ(sendNow(JID("200", DefaultUserServer), text("hayir")).err.message(),
            "failed to prefetch sessions: failed to prefetch sessions: disk gone");
  EXPECT_FALSE(acks.next(50ms));
  {
    std::lock_guard lk(signal->mu_);
    // Cleared again so that the checks below fail for the missing device ID and not for the store.
    signal->failSessions = {};
  }

  // Comes last because without its own ID the device can send nothing more. Both ways of sending
  // must report the same error.
  device->SetID(std::nullopt);
  EXPECT_TRUE(is(sendNow(JID("200", DefaultUserServer), text("x")).err, client::ErrNoDeviceJID));
  EXPECT_TRUE(is(SendPeerMessage({}, *cli, text("x")).err, client::ErrNoDeviceJID));
}

// A peer message goes to the account's own phone alone. It must arrive as a bare protocol message
// with the peer attributes, and it must not enter the recent-send ring.
TEST_F(SendTest, PeerMessageGoesToTheOwnPhoneUnrecorded) {
  addUser("200", "9200", {0});
  auto server = up();
  ASSERT_FALSE(sendNow(JID("200", DefaultUserServer), text("once")).err);  // makes the phone's session
  ASSERT_TRUE(acks.next());

  Msg req;
  req.mutable_protocolmessage()->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  // The lambda borrows req and cli. That holds even if an assertion below returns early, because
  // the future of std::async waits for its task when it is destroyed.
  auto f = std::async(std::launch::async, [&] { return SendPeerMessage(fakes::boundedContext(), *cli, req); });
  auto node = acks.next();
  ASSERT_TRUE(node);
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.err) << r.err.message();
  // The stanza is addressed to the account's phone number, while the encryption runs between the
  // LIDs: the copy is opened by ownPhone with ownLIDDevice as the sender.
  EXPECT_EQ(attr(*node, "to"), "100@s.whatsapp.net");
  EXPECT_EQ(attr(*node, "category"), "peer");
  EXPECT_EQ(attr(*node, "push_priority"), "high");
  // With a single recipient, enc sits directly under the message and there is no participants list
  // to go through.
  auto opened = peers.find(ownPhone)->open(node->GetChildByTag("enc"), ownLIDDevice);
  ASSERT_FALSE(opened.err) << opened.err.message();
  Msg m;
  ASSERT_FALSE(waproto::Decode(opened.value, &m));
  EXPECT_EQ(m.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST);
  // The lookup uses the chat the stanza was addressed to and the ID that was really sent, so an
  // empty result means that the message was not recorded under that key.
  EXPECT_TRUE(recentMessages(*cli).getRecentMessage(JID("100", DefaultUserServer), r.resp.ID).IsEmpty());
}

}  // namespace
}  // namespace wa::send::test
