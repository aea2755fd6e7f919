// The QR channel on the fake clock: codes from the server's references with their display
// times, rotation of the ADV secret, a newer batch replacing the running emitter, and the ways
// the channel ends.
#include "pair_fixture.h"

namespace wa::pair::test {
namespace {

// refs is how many references the server sends; seconds holds the expected display time of each
// code in turn, so its length also sets how many codes the test reads.
struct TimesCase {
  size_t refs;
  std::vector<int> seconds;
};

class QRTimes : public PairTest, public ::testing::WithParamInterface<TimesCase> {};

TEST_P(QRTimes, CodesOnTheClockThenTimeoutAndDisconnect) {
  // The channel has to be made before up() connects the client, because GetQRChannel refuses a
  // connected one.
  auto ch = qrChannel();
  auto server = up();
  const auto sent = refs(GetParam().refs);
  server->send(fakes::SimPhone::pairDevice("pd-1", sent));
  // The server's request is answered with an empty result under its own id, whether or not it
  // holds references.
  auto ack = server->expect([](const Node& n) { return n.Tag == "iq" && attr(n, "id") == "pd-1"; });
  ASSERT_TRUE(ack);
  EXPECT_EQ(attr(*ack, "type"), "result");
  EXPECT_TRUE(ack->GetChildren().empty());

  std::vector<std::string> shown;
  for (size_t i = 0; i < GetParam().seconds.size(); ++i) {
    auto item = next(ch);
    ASSERT_EQ(item.Event, "code") << i;
    EXPECT_EQ(item.Timeout, std::chrono::seconds(GetParam().seconds[i])) << i;
    auto qr = fakes::SimPhone::parseQR(item.Code, protocol::kQRLinkPrefix);
    ASSERT_TRUE(qr) << "code " << i << " does not parse";
    EXPECT_EQ(qr->ref, sent[i]);
    EXPECT_EQ(qr->noisePub, crypto::AsBytes(device->NoiseKey.Pub));
    EXPECT_EQ(qr->identityPub, crypto::AsBytes(device->IdentityKey.Pub));
    // Each code must carry the secret the device holds at that moment; a phone that scanned any
    // other could not authenticate the pairing.
    EXPECT_EQ(qr->advSecret, device->AdvSecretKey());
    EXPECT_EQ(qr->clientType, "9") << "desktop device on a web user agent";
    EXPECT_EQ(ch->size(), 0u) << "one code at a time";
    shown.push_back(item.Code);
    // The emitter sets its timer on its own thread after offering the code. Advancing before the
    // timer exists would leave it due one full display time later, and the next code would never
    // come.
    ASSERT_TRUE(clock->waitForTimerIn(item.Timeout));
    clock->advance(item.Timeout);
  }
  // The last code also gets its full display time. Only then does the timeout item follow, and
  // after it the end of the channel.
  EXPECT_EQ(next(ch).Event, "timeout");
  EXPECT_EQ(next(ch).Event, "closed");
  EXPECT_TRUE(clientClosedLink()) << "the emitter disconnects the client";
  // The secret is added by itself, since a search for whole codes would not find it logged alone.
  shown.push_back(adv64());
  expectNothingSecretLogged(shown);
}

// The 60 seconds belong to having six codes left, not to being first: six references last 60 + 5 *
// 20 = 160 seconds, five last 5 * 20 = 100. Without references the channel goes straight to the
// timeout.
INSTANTIATE_TEST_SUITE_P(Refs, QRTimes,
                         ::testing::Values(TimesCase{6, {60, 20, 20, 20, 20, 20}},
                                           TimesCase{5, {20, 20, 20, 20, 20}}, TimesCase{0, {}}));

TEST_F(PairTest, RotationOffersTheCurrentCodeAgainWithTheNewSecret) {
  auto ch = qrChannel();
  auto server = up();
  server->send(fakes::SimPhone::pairDevice("pd-1", refs(6)));
  auto first = next(ch);
  ASSERT_EQ(first.Event, "code");
  const std::string oldSecret = adv64();

  server->send(Node{"notification",
                    {{"from", JID("", DefaultUserServer)}, {"id", "n-1"}, {"type", "companion_reg_refresh"}},
                    binary::Nodes{Node{"pair-device-rotate-qr", {}, {}}}});
  // No clock movement is needed here: the rotation itself wakes the emitter while its first code
  // is still on display.
  auto again = next(ch);
  ASSERT_EQ(again.Event, "code");
  const std::string newSecret = adv64();
  EXPECT_NE(newSecret, oldSecret);
  // The rotation uses up no reference. The current one is offered again and still counts among the
  // six left, so it gets a fresh 60 seconds.
  EXPECT_EQ(again.Timeout, 60s) << "still six codes left";
  EXPECT_EQ(again.Code.find(oldSecret), std::string::npos);
  EXPECT_EQ(fakes::SimPhone::parseQR(again.Code, protocol::kQRLinkPrefix)->ref, refs(6)[0]);
  EXPECT_TRUE(server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "n-1"; }));

  ASSERT_TRUE(clock->waitForTimerIn(60s));
  clock->advance(60s);
  auto second = next(ch);
  ASSERT_EQ(second.Event, "code");
  // Codes are put together when they are offered, so the ones after the rotation carry the new
  // secret too. A list prepared at the start would still hold the old one.
  EXPECT_EQ(fakes::SimPhone::parseQR(second.Code, protocol::kQRLinkPrefix)->advSecret, device->AdvSecretKey());
  EXPECT_EQ(second.Timeout, 20s);

  // A refresh without a known child changes nothing but is acknowledged.
  server->send(Node{"notification",
                    {{"from", JID("", DefaultUserServer)}, {"id", "n-2"}, {"type", "companion_reg_refresh"}},
                    binary::Nodes{Node{"something-else", {}, {}}}});
  EXPECT_TRUE(server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "n-2"; }));
  EXPECT_EQ(adv64(), newSecret);
  EXPECT_TRUE(log->contains("Unrecognized companion reg refresh notification"));
  // Other types go on to the router that was installed before.
  server->send(Node{"notification", {{"from", JID("", DefaultUserServer)}, {"id", "n-3"}, {"type", "account_sync"}}, {}});
  EXPECT_TRUE(server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "n-3"; }));
  EXPECT_EQ(adv64(), newSecret);
  auto rows = container->GetAllDevices(sctx);
  EXPECT_TRUE(rows.value.empty()) << "a rotation before pairing is never saved";
  expectNothingSecretLogged({oldSecret, newSecret, first.Code, again.Code, second.Code});
}

TEST_F(PairTest, NewReferencesReplaceTheRunningEmitter) {
  auto ch = qrChannel();
  auto server = up();
  server->send(fakes::SimPhone::pairDevice("pd-1", refs(6, "old")));
  ASSERT_EQ(next(ch).Event, "code");
  // Makes sure the first batch's emitter is really running on its timer before the second batch
  // arrives.
  ASSERT_TRUE(clock->waitForTimerIn(60s));
  server->send(fakes::SimPhone::pairDevice("pd-2", refs(6, "new")));
  auto fresh = next(ch);
  ASSERT_EQ(fresh.Event, "code");
  EXPECT_EQ(fakes::SimPhone::parseQR(fresh.Code, protocol::kQRLinkPrefix)->ref, refs(6, "new")[0]);
  EXPECT_EQ(fresh.Timeout, 60s);
  // The replaced emitter's timer went with it; only the new batch goes on.
  ASSERT_TRUE(clock->waitForTimerIn(60s));
  // Were the old timer still set, this step would fire it as well and bring an "old" code next to
  // the new one.
  clock->advance(60s);
  auto item = next(ch);
  ASSERT_EQ(item.Event, "code");
  EXPECT_EQ(fakes::SimPhone::parseQR(item.Code, protocol::kQRLinkPrefix)->ref, refs(6, "new")[1]);
  idle();
  EXPECT_EQ(ch->size(), 0u) << "the old emitter offered nothing more";
}

TEST_F(PairTest, StatusEventsEndOrKeepTheChannel) {
  // evt is dispatched to a new channel, item is the name the reader gets, and closes tells whether
  // the channel ends with it.
  struct Case {
    Event evt;
    std::string item;
    bool closes;
  };
  kvt::Error cause("linking failed for a test");
  // The item's name does not decide whether the channel closes: PairError and PairPasskeyError
  // both arrive as "error", but only the first ends it. A plain disconnect is reported as
  // "timeout".
  const std::vector<Case> cases = {
      {events::Connected{}, "err-unexpected-state", true},
      {events::LoggedOut{}, "err-unexpected-state", true},
      {events::TemporaryBan{}, "err-unexpected-state", true},
      {events::ConnectFailure{}, "err-unexpected-state", true},
      {events::ClientOutdated{}, "err-client-outdated", true},
      {events::Disconnected{}, "timeout", true},
      {events::PairSuccess{}, "success", true},
      {events::PairError{{}, {}, "", "", nullptr, cause}, "error", true},
      {events::QRScannedWithoutMultidevice{}, "err-scanned-without-multidevice", false},
      {events::PairPasskeyError{cause, false}, "error", false},
      {events::PairPasskeyConfirmation{"1234", false}, "passkey-confirmation", false},
      {events::PairPasskeyRequest{}, "passkey-request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item + (c.closes ? " closing" : " open"));
    // A new channel for each case, since most of these events close the one they reach. No
    // connection is needed, as the events are dispatched straight to the client.
    auto ch = qrChannel();
    cli->dispatchEvent(c.evt);
    auto item = next(ch);
    EXPECT_EQ(item.Event, c.item);
    if (c.item == "error") {
      EXPECT_EQ(item.Error.message(), cause.message());
    }
    EXPECT_EQ(ch->closed(), c.closes);
    if (c.closes) {
      // This event alone would leave a channel open and deliver an item, so reading "closed" shows
      // that the channel no longer listens.
      cli->dispatchEvent(events::QRScannedWithoutMultidevice{});
      EXPECT_EQ(next(ch).Event, "closed") << "events after the close are dropped";
    }
  }
}

TEST_F(PairTest, ContextEndMattersOnlyOnceCodesAreShown) {
  auto ch = qrChannel();
  // The context is watched by the emitter, which starts only with the first batch of references.
  // Ending it earlier has no effect until then.
  appCancel();
  EXPECT_FALSE(ch->closed()) << "no emitter yet";
  auto server = up();
  server->send(fakes::SimPhone::pairDevice("pd-1", refs(6)));
  // The context is already over, yet the first code still comes out; the end is noticed only when
  // the emitter waits.
  EXPECT_EQ(next(ch).Event, "code");
  EXPECT_EQ(next(ch).Event, "closed") << "no final item";
  EXPECT_TRUE(clientClosedLink());
}

TEST_F(PairTest, AReaderThatStopsLosesTheChannel) {
  auto ch = qrChannel();
  auto server = up();
  // Twenty references: the first nine are each shown for 20 seconds.
  server->send(fakes::SimPhone::pairDevice("pd-1", refs(20)));
  // The count of codes left goes from twenty down to twelve during this test, so it never reaches
  // the six that would give 60 seconds.
  ASSERT_TRUE(clock->waitForTimerIn(20s));
  for (size_t i = 1; i < kQRChannelCapacity; ++i) {
    clock->advance(20s);
    // A new timer means that the emitter has stored its next code. With the first one, the loop
    // fills the channel exactly to its capacity without reading.
    ASSERT_TRUE(clock->waitForTimerIn(20s)) << i;
  }
  clock->advance(20s);  // the ninth code finds no room
  // A full channel does not block the emitter: it gives up, closes the channel and disconnects the
  // client.
  EXPECT_TRUE(clientClosedLink());
  EXPECT_TRUE(ch->closed());
  // Closing keeps what was already stored, so a late reader still gets those codes before the end.
  for (size_t i = 0; i < kQRChannelCapacity; ++i) EXPECT_EQ(next(ch).Event, "code");
  EXPECT_EQ(next(ch).Event, "closed");
}

TEST_F(PairTest, RequestsTheIQHandlerSkips) {
  auto ch = qrChannel();
  auto server = up();
  // From a user, or with two children: ignored without an answer.
  Node fromUser = fakes::SimPhone::pairDevice("ignored-1", refs(6));
  fromUser.Attrs.set("from", JID("15550001234", DefaultUserServer));
  server->send(fromUser);
  Node twoChildren = fakes::SimPhone::pairDevice("ignored-2", refs(6));
  auto kids = twoChildren.GetChildren();
  kids.push_back(Node{"pair-device", {}, {}});
  twoChildren.Content = kids;
  server->send(twoChildren);
  // Children that are no usable reference are skipped with a warning.
  Node mixed = fakes::SimPhone::pairDevice("pd-1", refs(1));
  auto parts = mixed.GetChildren()[0].GetChildren();
  // Both odd children go in at the front, the second before the first: "hint" ends up at index 0,
  // the nested "ref" at 1 and the usable reference at 2. The warnings below name these positions.
  parts.insert(parts.begin(), Node{"ref", {}, binary::Nodes{Node{"nested", {}, {}}}});
  parts.insert(parts.begin(), Node{"hint", {}, binary::Bytes(std::string("x"))});
  mixed.Content = binary::Nodes{Node{"pair-device", {}, parts}};
  server->send(mixed);
  idle();

  // Seven characters cover the common start of both ignored ids.
  for (const auto& n : server->record()) EXPECT_NE(attr(n, "id").substr(0, 7), "ignored");
  EXPECT_TRUE(server->expect([](const Node& n) { return attr(n, "id") == "pd-1"; }));
  EXPECT_TRUE(log->contains("pair-device node contains unexpected child tag hint at index 0"));
  EXPECT_TRUE(log->contains("pair-device node contains unexpected child content type []binary.Node at index 1"));
  auto item = next(ch);
  ASSERT_EQ(item.Event, "code");
  // Display time follows the usable references, not the children: three were sent, but one code
  // left gives 20 seconds.
  EXPECT_EQ(item.Timeout, 20s) << "one usable reference";
  EXPECT_EQ(ch->size(), 0u);
}

TEST_F(PairTest, QRChannelOnlyBeforeConnectingAnUnpairedDevice) {
  auto server = up();
  auto late = pairing->GetQRChannel({});
  EXPECT_TRUE(kvt::is(late.err, client::ErrQRChannelAfterConnect));
  // Disconnects first, so that the stored ID is the only reason left for a refusal.
  cli->disconnect();
  device->SetID(phone.companionJID());
  auto paired = pairing->GetQRChannel({});
  EXPECT_TRUE(kvt::is(paired.err, client::ErrQRChannelWithStoredID));
  EXPECT_EQ(paired.err.message(), "GetQRChannel can only be called when there's no user ID in the client's Store");
}

TEST(QRText, ClientTypeOptionWins) {
  EXPECT_EQ(getQRClientType("1"), "1");
  // Without the option the type is worked out from the device, which gives "9" here as in the
  // codes above.
  EXPECT_EQ(getQRClientType(""), "9");
  // Six codes left give the long time; with seven or one it is the short one.
  EXPECT_EQ(qrDisplayTime(6), 60s);
  EXPECT_EQ(qrDisplayTime(7), 20s);
  EXPECT_EQ(qrDisplayTime(1), 20s);
}

}  // namespace
}  // namespace wa::pair::test
