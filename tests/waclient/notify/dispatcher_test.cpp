// The dispatcher over a scripted connection: acknowledgements, the routing table, and the
// handlers that live beside it.
#include <gtest/gtest.h>

#include "client/errors.h"
#include "client/msg_ids.h"
#include "notify/dispatcher.h"
#include "notify_fixture.h"
#include "pair/pairing.h"
#include "types/events.h"

namespace wa::notify::test {
namespace {

using fakes::notification;

// Sends notification stanzas to a client, over a scripted connection or straight into a handler,
// and checks the acknowledgement, the events, the store writes and the log lines that follow. Over
// the connection a test calls up(), sends, waits for the ack by id, and lets the client settle
// with idle() or a waiting helper before it reads what the handlers left behind. The direct
// handler calls need no connection, and their results are read as soon as the handler returns. A
// test that needs other client options or a scripted parse replaces cli through makeClient first,
// since up() connects whichever client is current.
TEST_F(NotifyTest, EveryKindIsAcknowledgedWithClassIdToAndType) {
  auto server = up();
  struct Case {
    std::string type;
    const char* log;  // a debug line the handler writes, or null
  };
  const std::vector<Case> cases = {
      {"status", "did not contain child with tag 'set'"},
      {"picture", nullptr},
      {"devices", "No device list cached for"},
      {"fbid:devices", nullptr},
      {"mediaretry", nullptr},
      {"newsletter", nullptr},
      {"mex", nullptr},
      {"privacy_token", "didn't contain <tokens> tag"},
      {"passkey_prologue_request", nullptr},
      {"companion_reg_refresh", "Unrecognized companion reg refresh notification"},
      // Not a notification type of its own: the element lives inside account_sync.
      {"blocklist", "Unhandled notification with type blocklist"},
      {"something_new", "Unhandled notification with type something_new"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The twelve cases get the ids n1 to n12 over one connection, so ackOf cannot match the ack of
    // an earlier case.
    const std::string id = "n" + std::to_string(++i);
    // send gives back an error that reads as false when the stanza went out, hence ASSERT_FALSE on
    // success here and in the tests below.
    ASSERT_FALSE(server->send(notification(c.type, pn("4915550001"), {}, 1700000000, id)));
    auto ack = server->expect(ackOf(id));
    ASSERT_TRUE(ack);
    EXPECT_EQ(attr(*ack, "class"), "notification");
    EXPECT_EQ(attr(*ack, "to"), "4915550001@s.whatsapp.net");
    EXPECT_EQ(attr(*ack, "type"), c.type);
    // The ack can leave before the handler has finished, so the client has to settle before the
    // log is read.
    idle();
    if (c.log) {
      // The log is not cleared between cases, so this proves something only because the expected
      // texts differ: the two unhandled kinds share a prefix and are told apart by the type at the
      // end.
      EXPECT_TRUE(log->contains(c.log)) << c.log;
    }
  }
  // Without a type: acknowledged, nothing else.
  ASSERT_FALSE(server->send(notification("", pn("4915550001"), {}, 1700000000, "untyped")));
  auto ack = server->expect(ackOf("untyped"));
  ASSERT_TRUE(ack);
  // Looked up directly, because attr() gives "" for a missing attribute as well as for an empty
  // one, and here the attribute has to be missing.
  EXPECT_EQ(ack->Attrs.find("type"), nullptr);
  // waitEvents(0) has its count met from the start and returns at once, so without this wait an
  // event that came late would go unseen.
  idle();
  // Only the channel road speaks up for an empty notification: a live update with no messages.
  for (const auto& evt : waitEvents(0)) EXPECT_TRUE(evt.is<events::NewsletterLiveUpdate>());
}

// The group road with a scripted parse: pairs and redacted phones stored, the event dispatched,
// and under SynchronousAck a refused event withholds the acknowledgement.
class GroupRoadTest : public NotifyTest {
 protected:
  // The base SetUp has to run first, as it builds the connector and the device that makeClient
  // uses. The client it makes with default options is then replaced by this one.
  void SetUp() override {
    NotifyTest::SetUp();
    client::ClientOptions opts;
    opts.SynchronousAck = true;
    DispatcherDeps deps;
    // parseFails is read when a group notification is parsed, not when the hook is installed, so a
    // test can send a good stanza and then a bad one over the same client.
    deps.parseGroupNotification = [this](client::Client&, const Node&) -> kvt::Result<groups::GroupNotification> {
      if (parseFails) return kvt::Error("bad group stanza");
      groups::GroupNotification g;
      events::GroupInfo info;
      info.JID = JID("120363000000000001", GroupServer);
      g.event = Event(info);
      // One pair and one redacted phone for the same LID user, 777, so a test can follow them into
      // two separate stores.
      g.lidPairs = {store::LIDMapping{lid("777"), pn("4915550077")}};
      g.redactedPhones = {store::RedactedPhoneEntry{lid("777"), "+49∙∙∙∙∙77"}};
      return g;
    };
    cli = makeClient(opts, std::move(deps));
  }
  bool parseFails = false;
};

TEST_F(GroupRoadTest, StoresWhatTheParseRevealsAndDispatches) {
  auto server = up();
  ASSERT_FALSE(server->send(notification("w:gp2", JID("120363000000000001", GroupServer), {}, 1, "g1")));
  ASSERT_TRUE(server->expect(ackOf("g1")));
  // No idle() is needed: under SynchronousAck the ack is sent after the handler is done, so the
  // event and both store writes are in place once g1 is acknowledged.
  EXPECT_EQ(eventsOf<events::GroupInfo>().size(), 1u);
  EXPECT_EQ(lids->pairs().at("4915550077"), "777");
  EXPECT_EQ(stores->redacted.at(lid("777")), "+49∙∙∙∙∙77");
}

// A failed store write costs a log line but neither the event nor the ack. The levels differ: a
// lost LID mapping is an error, a lost redacted phone only a warning.
TEST_F(GroupRoadTest, StoreFailuresStillDispatch) {
  lids->failMany = kvt::Error("disk full");
  stores->failRedacted = kvt::Error("disk full");
  auto server = up();
  ASSERT_FALSE(server->send(notification("w:gp2", JID("120363000000000001", GroupServer), {}, 1, "g1")));
  ASSERT_TRUE(server->expect(ackOf("g1")));
  EXPECT_EQ(eventsOf<events::GroupInfo>().size(), 1u);
  EXPECT_EQ(logged("Failed to store LID mappings from group notification: disk full", kvt::LogLevel::Error), 1u);
  EXPECT_EQ(logged("Failed to store redacted phones from group notification: disk full", kvt::LogLevel::Warn), 1u);
}

TEST_F(GroupRoadTest, RefusedEventWithholdsTheAckAndParseErrorsDispatchNothing) {
  auto server = up();
  refuseEvents = true;
  ASSERT_FALSE(server->send(notification("w:gp2", JID("120363000000000001", GroupServer), {}, 1, "g1")));
  idle();
  // With a wait of 0ms this looks only at what has already arrived, which is enough after idle().
  // The loop at the end of the test checks the same again once a later ack has come.
  EXPECT_FALSE(server->expect(ackOf("g1"), 0ms));
  // The fixture's event handler stores an event before it refuses it, so the refused one is still
  // counted. Taking it here also empties the list for the second half.
  EXPECT_EQ(takeEvents().size(), 1u);

  refuseEvents = false;
  parseFails = true;
  // The first notification stored the pair for 777 although its event was refused. Without this
  // clear, the check for an empty map below would fail on that old pair.
  lids->pnToLID.clear();
  ASSERT_FALSE(server->send(notification("w:gp2", JID("120363000000000001", GroupServer), {}, 1, "g2")));
  // A parse error is not a refused event: the notification is acknowledged even under
  // SynchronousAck, and only the event and the store writes are missing.
  ASSERT_TRUE(server->expect(ackOf("g2")));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(log->contains("Failed to parse group notification: bad group stanza"));
  EXPECT_TRUE(lids->pairs().empty());
  // Stanzas leave in order: g1's acknowledgement would stand before g2's.
  for (const auto& n : server->record()) EXPECT_FALSE(ackOf("g1")(n));
}

// --- server_sync ---

Node serverSync(const std::vector<std::string>& names, const std::string& id = "s1") {
  Nodes cols;
  // The children keep the order of the names, which the tests rely on when they compare the order
  // of the fetches. The version is the same for all and is not checked.
  for (const auto& n : names) cols.push_back(Node{"collection", {{"name", n}, {"version", "12"}}, {}});
  return notification("server_sync", JID("", DefaultUserServer), std::move(cols), 1, id);
}

TEST_F(NotifyTest, ServerSyncStopsAtALostConnectionAndWithholdsTheSynchronousAck) {
  client::ClientOptions opts;
  opts.SynchronousAck = true;
  // The replacement has to come before up(), or the connection would belong to the client without
  // SynchronousAck.
  cli = makeClient(opts);
  appState->errors["regular"] = client::DisconnectedError{"info query", nullptr}.err();
  auto server = up();
  ASSERT_FALSE(server->send(serverSync({"critical_block", "regular", "regular_low"})));
  idle();
  // The failing collection is listed because the fake records a name before it looks up its error.
  // The missing regular_low is what shows that the loop stopped.
  EXPECT_EQ(appState->fetched, (std::vector<std::string>{"critical_block", "regular"}));
  EXPECT_TRUE(log->contains("not trying to sync other states"));
  // A later notification's acknowledgement shows that s1's was withheld, not late.
  ASSERT_FALSE(server->send(notification("x", JID("", DefaultUserServer), {}, 1, "s2")));
  ASSERT_TRUE(server->expect(ackOf("s2")));
  for (const auto& n : server->record()) EXPECT_FALSE(ackOf("s1")(n));
}

TEST_F(NotifyTest, ServerSyncGoesOnAfterOtherFailures) {
  // Two kinds of failure that must not end the loop: a rate limit, logged as a fetch that was not
  // made, and any other error, logged at Error level. Only the lost connection of the test above
  // stops it.
  appState->errors["critical_block"] = client::ErrAppStateRateLimited;
  appState->errors["regular"] = kvt::Error("patch does not verify");
  auto server = up();
  // Without SynchronousAck the ack leaves at once and the fetches run in a task.
  ASSERT_FALSE(server->send(serverSync({"critical_block", "regular", "regular_low"})));
  ASSERT_TRUE(server->expect(ackOf("s1")));
  // The ack says nothing about the fetches here, so the test waits until the third name is
  // recorded. Getting there also shows that the first two errors were passed over.
  EXPECT_EQ(appState->waitFetched(3), (std::vector<std::string>{"critical_block", "regular", "regular_low"}));
  EXPECT_TRUE(log->waitFor("Not syncing app state after notification: app state fetch is rate limited"));
  EXPECT_EQ(logged("Failed to sync app state after notification: patch does not verify", kvt::LogLevel::Error), 1u);
}

// --- encrypt ---

TEST_F(NotifyTest, PreKeyCountBelowFiveUploads) {
  struct Case {
    std::optional<int64_t> value;
    bool upload;
    bool warning;
  };
  // The limit lies between 4 and 5: 4 uploads and 5 does not. Zero is a real count and uploads,
  // while a missing value must not be taken for zero: it gives a warning and no upload.
  for (const auto& c : {Case{4, true, false}, Case{0, true, false}, Case{5, false, false},
                        Case{std::nullopt, false, true}}) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
    // Both records are emptied so that the exact counts below belong to this case alone.
    uploads.clear();
    log->clear();
    handleEncryptNotification({}, *cli, fakes::preKeyCount(c.value), [this](const kvt::Context&, client::Client&, bool i) {
      uploads.push_back(i);
    });
    // One call with false is expected, meaning that an upload caused by a low count is not marked
    // as the initial one.
    EXPECT_EQ(uploads, c.upload ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(logged("Didn't get number of OTKs left", kvt::LogLevel::Warn), c.warning ? 1u : 0u);
  }
  // Without a count child the notification itself is read, which has no value either.
  log->clear();
  Node bare = notification("encrypt", JID("", DefaultUserServer));
  handleEncryptNotification({}, *cli, bare, [this](const kvt::Context&, client::Client&, bool i) { uploads.push_back(i); });
  EXPECT_EQ(logged("Didn't get number of OTKs left", kvt::LogLevel::Warn), 1u);
}

TEST_F(NotifyTest, IdentityChangeDeletesEveryFormOfTheUserAndDispatches) {
  // The only mapping in this test. It lets the first two cases reach the other form of the user,
  // from phone number to LID and back, while 4915550002 has none and stays with one form.
  lids->pnToLID["4915550001"] = "555";
  struct Case {
    JID from;
    std::vector<std::string> deleted;
  };
  // The sender's own form is deleted first, then the other one, and within a form identities go
  // before sessions. The device numbers 3 and 2 do not show up in the deleted names, since the
  // deletes cover the whole user.
  const std::vector<Case> cases = {
      // A phone-number sender with a known LID: the sessions may live under either.
      {pn("4915550001", 3),
       {"identities 4915550001", "sessions 4915550001", "identities 555_1", "sessions 555_1"}},
      // A LID sender: the LID's own address user, not the bare number.
      {lid("555", 2), {"identities 555_1", "sessions 555_1", "identities 4915550001", "sessions 4915550001"}},
      {pn("4915550002"), {"identities 4915550002", "sessions 4915550002"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.String());
    // eventsOf does not remove what it reads, so the event of the previous case has to be dropped
    // for the count of one to hold.
    takeEvents();
    // The upload callback is left empty, as an identity change does not call it.
    handleEncryptNotification({}, *cli, fakes::identityChange(c.from, 1700000123), {});
    EXPECT_EQ(stores->takeDeleted(), c.deleted);
    auto changes = eventsOf<events::IdentityChange>();
    ASSERT_EQ(changes.size(), 1u);
    // Unlike the deletes, the event keeps the full sender with its device, for example device 3 in
    // the first case.
    EXPECT_EQ(changes[0].JID, c.from);
    EXPECT_EQ(changes[0].Timestamp, Time(std::chrono::seconds(1700000123)));
    EXPECT_FALSE(changes[0].Implicit);
  }
}

TEST_F(NotifyTest, IdentityChangeStoreFailuresStillDispatchAndNoIdentityChangesNothing) {
  stores->failDeletes = kvt::Error("locked");
  // This sender has no LID, so there is one delete of each sort and each warning is expected once.
  // The failed identity delete does not keep the session delete from being tried.
  handleEncryptNotification({}, *cli, fakes::identityChange(pn("4915550002"), 5), {});
  EXPECT_EQ(logged("Failed to delete all identities of 4915550002@s.whatsapp.net from store after identity change: locked",
                   kvt::LogLevel::Warn), 1u);
  EXPECT_EQ(logged("Failed to delete all sessions of 4915550002@s.whatsapp.net", kvt::LogLevel::Warn), 1u);
  EXPECT_EQ(eventsOf<events::IdentityChange>().size(), 1u);

  // The fake records failed deletes too, so both lists have to be emptied before the unknown
  // notification can be shown to add nothing.
  takeEvents();
  stores->takeDeleted();
  handleEncryptNotification({}, *cli, notification("encrypt", pn("4915550002"), Nodes{Node{"other", {}, {}}}), {});
  EXPECT_TRUE(stores->takeDeleted().empty());
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(log->contains("Got unknown encryption notification from server"));
}

TEST_F(NotifyTest, IdentityChangeReissuesAnExchangedTrustedContactToken) {
  // This account issued its token to the contact yesterday.
  const int64_t issuedMs = clock->nowMs() - 24 * 3600 * 1000;
  store::PrivacyToken tok;
  tok.User = pn("4915550003");
  tok.Token = "tok";
  tok.Timestamp = Time(std::chrono::milliseconds(issuedMs));
  tok.SenderTimestamp = Time(std::chrono::milliseconds(issuedMs));
  // Stored under the user without a device, while the notification comes from device 1. The fake
  // looks tokens up by the exact JID, so the token is found only if the handler drops the device
  // first.
  stores->tokens[tok.User] = tok;
  auto server = up();
  ASSERT_FALSE(server->send(fakes::identityChange(pn("4915550003", 1), 1700000000)));
  ASSERT_TRUE(server->expect(ackOf("n1")));
  auto iq = server->expect(fakes::stanza("iq", "privacy"));
  ASSERT_TRUE(iq);
  const auto& token = iq->GetChildByTag("tokens", "token");
  EXPECT_EQ(attr(token, "jid"), "4915550003@s.whatsapp.net");
  // The request repeats the time of the earlier issue, not the current time or that of the
  // notification.
  EXPECT_EQ(attr(token, "t"), std::to_string(issuedMs / 1000));
  EXPECT_EQ(waitEvents(1).size(), 1u);
}

// --- picture, status, account_sync ---

TEST_F(NotifyTest, PictureChildrenBecomeEventsOrAreSkipped) {
  // Four children for two events: a complete set, a delete without an author, an unknown tag, and
  // a set that has only a jid. The JIDs all differ, so the checks can tell which children came
  // through.
  Node n = notification("picture", pn("4915550001"),
                        Nodes{Node{"set", {{"jid", pn("4915550001")}, {"id", "p9"}, {"author", pn("4915550002")}}, {}},
                              Node{"delete", {{"jid", pn("4915550004")}}, {}},
                              Node{"other", {{"jid", pn("4915550005")}}, {}},
                              Node{"set", {{"jid", pn("4915550006")}}, {}}},
                        1700000001);
  handlePictureNotification({}, *cli, n);
  auto pics = eventsOf<events::Picture>();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0].JID, pn("4915550001"));
  EXPECT_EQ(pics[0].PictureID, "p9");
  EXPECT_EQ(pics[0].Author, pn("4915550002"));
  EXPECT_FALSE(pics[0].Remove);
  EXPECT_EQ(pics[0].Timestamp, Time(std::chrono::seconds(1700000001)));
  EXPECT_EQ(pics[1].JID, pn("4915550004"));
  EXPECT_TRUE(pics[1].Remove);
  EXPECT_TRUE(pics[1].Author.IsEmpty());
  // Counted once although two children were skipped, so they do not both write this line.
  EXPECT_EQ(logged("Ignoring picture change notification with unexpected attributes", kvt::LogLevel::Debug), 1u);
}

TEST_F(NotifyTest, StatusTextNeedsASetChildWithBytes) {
  // The text has a letter outside ASCII, so the check on Status also shows that the bytes arrive
  // unchanged.
  handleStatusNotification({}, *cli, notification("status", pn("4915550001"), Nodes{fakes::text("set", "Müsait")}, 7));
  auto about = eventsOf<events::UserAbout>();
  ASSERT_EQ(about.size(), 1u);
  EXPECT_EQ(about[0].JID, pn("4915550001"));
  EXPECT_EQ(about[0].Status, "Müsait");
  EXPECT_EQ(about[0].Timestamp, Time(std::chrono::seconds(7)));

  // The same tag, but its content is a list of nodes instead of bytes. It gives a warning and no
  // event.
  handleStatusNotification({}, *cli, notification("status", pn("4915550001"), Nodes{Node{"set", {}, Nodes{}}}));
  EXPECT_EQ(logged("Set status notification has unexpected content", kvt::LogLevel::Warn), 1u);
  // Still one, left from the first call, as nothing has emptied the list in between.
  EXPECT_EQ(eventsOf<events::UserAbout>().size(), 1u);
}

TEST_F(NotifyTest, AccountSyncHandlesEachChildAndLogsUnknownOnes) {
  auto server = up();
  // The unknown item stands first to show that it does not stop the ones after it. The device hash
  // is computed from the very list it is sent with, so the two agree.
  Node n = notification(
      "account_sync", own.ToNonAD(),
      Nodes{Node{"mystery", {}, {}},
            fakes::ownDevices(client::participantListHashV2({own}), {own}),
            Node{"picture", {}, {}},
            Node{"blocklist", {{"dhash", "h2"}, {"prev_dhash", "h1"}, {"action", "modify"}},
                 Nodes{Node{"item", {{"jid", pn("4915550009")}, {"action", "block"}}, {}},
                       Node{"item", {{"action", "block"}}, {}}}},
            Node{"blocklist", {{"dhash", "h3"}}, {}}},
      1700000002, "a1");
  ASSERT_FALSE(server->send(n));
  ASSERT_TRUE(server->expect(ackOf("a1")));
  // Three events from five children: one picture and two blocklists. The unknown item and the
  // device list are checked through the log and the cache instead.
  auto all = waitEvents(3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(log->contains("Unhandled account sync item mystery"));
  auto pics = eventsOf<events::Picture>();
  ASSERT_EQ(pics.size(), 1u);
  // The picture child carries no jid, so the event falls back to the account's own JID without a
  // device.
  EXPECT_EQ(pics[0].JID, own.ToNonAD());
  EXPECT_EQ(pics[0].Timestamp, Time(std::chrono::seconds(1700000002)));
  auto lists = eventsOf<events::Blocklist>();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].Action, "modify");
  EXPECT_EQ(lists[0].DHash, "h2");
  EXPECT_EQ(lists[0].PrevDHash, "h1");
  // The second item has no jid. It is dropped with one warning, and the rest of the list is still
  // dispatched.
  ASSERT_EQ(lists[0].Changes.size(), 1u);
  EXPECT_EQ(lists[0].Changes[0].JID, pn("4915550009"));
  EXPECT_EQ(lists[0].Changes[0].Action, "block");
  EXPECT_EQ(logged("Unexpected data in blocklist event child", kvt::LogLevel::Warn), 1u);
  // An element without children still gives its event.
  EXPECT_EQ(lists[1].DHash, "h3");
  EXPECT_TRUE(lists[1].Changes.empty());
  // The own device list, sent from the own JID, is mirrored under the own LID.
  ASSERT_FALSE(cli->userDevicesCacheLock.acquire({}));
  EXPECT_EQ(cli->userDevicesCache[own.ToNonAD()].devices, std::vector<JID>{own});
  // The list was sent with the phone-number JID of device 7, and the mirrored entry keeps that
  // device number under the LID user.
  EXPECT_EQ(cli->userDevicesCache[ownLID.ToNonAD()].devices, std::vector<JID>{lid(ownLID.User, 7)});
  cli->userDevicesCacheLock.release();
}

TEST_F(NotifyTest, PairingNotificationsReachThePairing) {
  auto pairing = pair::Pairing::create(cli);
  DispatcherDeps deps;
  deps.pairing = pairing;
  // This path does not go through makeClient, which would fill in a recording uploader, so one
  // that does nothing is given by hand.
  deps.uploadPreKeys = [](const kvt::Context&, client::Client&, bool) {};
  installNotificationDispatcher(*cli, deps);
  // A known key of the right length makes the rotation visible: afterwards it must differ and
  // still be 32 bytes long.
  device->SetAdvSecretKey(std::string(32, 'a'));
  auto server = up();
  ASSERT_FALSE(server->send(notification("companion_reg_refresh", JID("", DefaultUserServer),
                                         Nodes{Node{"pair-device-rotate-qr", {}, {}}}, 1, "r1")));
  ASSERT_TRUE(server->expect(ackOf("r1")));
  idle();
  EXPECT_NE(device->AdvSecretKey(), std::string(32, 'a'));
  EXPECT_EQ(device->AdvSecretKey().size(), 32u);

  // The phone-code step runs in the pairing's task; without its element it fails there.
  ASSERT_FALSE(server->send(notification("link_code_companion_reg", JID("", DefaultUserServer), {}, 1, "l1")));
  ASSERT_TRUE(server->expect(ackOf("l1")));
  EXPECT_TRUE(log->waitFor("Failed to handle code pair notification: missing <link_code_companion_reg> element"));
  // The task logs while it holds the client: ended here, the client is not torn down on that
  // task's thread while the program exits (its threads' random generators then outlived
  // OpenSSL's cleanup, a leak report).
  pairing->tasks().wait();
}

}  // namespace
}  // namespace wa::notify::test
