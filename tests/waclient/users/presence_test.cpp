/*
 * Checks both directions of presence traffic: incoming chatstate and presence stanzas must turn
 * into events, and the send functions must put the right stanza on the wire. For the incoming
 * side, deliver pushes a node through the fake server and waits for its handling, after which the
 * collected events and the log are compared with a table of cases. For the outgoing side, the
 * tests call a function on the client and read what the server recorded. Events, log lines and the
 * server record pile up during a test, so expectations compare against an earlier size or count
 * over the whole test.
 */
#include "users/presence.h"

#include "users/tc_tokens.h"
#include "users_fixture.h"

namespace wa::users::test {
namespace {

// A stand-in for the receive layer's parser: the chat from "from", the sender from
// "participant" when present.
kvt::Result<MessageSource> testSource(client::Client&, const Node& node) {
  // The getter remembers failures instead of returning them, so the attributes can be read in a
  // row and checked once through OK. Until that check passes, src may hold unusable addresses.
  auto ag = node.AttrGetter();
  MessageSource src;
  src.Chat = ag.JID("from");
  // Without a participant the chat itself is the sender, which is the one-to-one case.
  src.Sender = src.Chat;
  if (node.Attrs.find("participant")) {
    src.Sender = ag.JID("participant");
    src.IsGroup = true;
  }
  if (!ag.OK()) return ag.Error();
  return src;
}

class PresenceTest : public UsersTest {
 protected:
  void SetUp() override {
    UsersTest::SetUp();
    // Handlers and event recording are in place before the connection comes up, so no stanza can
    // arrive that nobody handles or records.
    registerUserHandlers(*cli, testSource);
    recordEvents();
    server = up();
  }
  // Hands one node to the client as if the server had sent it and returns once the handlers are
  // done, so a test may look at events and log straight afterwards. The void return type is needed
  // because the ASSERT macros return from the function they stand in.
  void deliver(Node n) {
    ASSERT_FALSE(server->send(n));
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    // The node reaches the queue on the io thread; wait until it was taken in and handled.
    auto flushed = std::make_shared<kvt::OneShot<bool>>();
    // The flag is set by a task on the io thread. waitIdle comes after it, because an idle check
    // made too early could find the queue still empty and return before the node was in it.
    cli->io().post([flushed] { flushed->set(true); });
    ASSERT_FALSE(flushed->wait(ctx, nullptr));
    ASSERT_FALSE(cli->waitIdle(ctx));
    cancel();
  }
  std::shared_ptr<fakes::ServerConn> server;
};

TEST_F(PresenceTest, ChatStatesBecomeEvents) {
  const JID chat = pn("4915550001");
  struct Case {
    const char* name;
    Nodes children;
    bool dispatched;
    std::string state, media, log;
  };
  const Case cases[] = {
      {"composing with media", {Node{"composing", {{"media", "audio"}}, {}}}, true, "composing", "audio", ""},
      {"paused", {Node{"paused", {}, {}}}, true, "paused", "", ""},
      {"unknown state", {Node{"recording", {}, {}}}, true, "recording", "", "Unrecognized chat presence state recording"},
      {"two children", {Node{"paused", {}, {}}, Node{"paused", {}, {}}}, false, "", "",
       "unexpected number of children in element (2)"},
      {"no children", {}, false, "", "", "unexpected number of children in element (0)"},
  };
  for (const auto& c : cases) {
    // Events from earlier cases stay in the list, so each case is judged by how much the list
    // grew. On a dispatch the new event is the last one, which is why evs.back() is read below.
    size_t before = collect().size();
    deliver(Node{"chatstate", {{"from", chat}}, c.children});
    auto evs = collect();
    ASSERT_EQ(evs.size() - before, c.dispatched ? 1u : 0u) << c.name;
    if (c.dispatched) {
      const auto* e = evs.back().as<events::ChatPresence>();
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->State, c.state) << c.name;
      EXPECT_EQ(e->Media, c.media) << c.name;
      EXPECT_EQ(e->Chat, chat) << c.name;
    }
    if (!c.log.empty()) {
      // Counts run over the whole test, so a result of 1 here relies on each case having its own
      // log text.
      EXPECT_EQ(log->count(c.log), 1u) << c.name;
    }
  }
  // With no "from" attribute testSource returns an error. That is the third parse failure, after
  // the cases with two children and with none; the unknown state is logged under another text and
  // still dispatched.
  deliver(Node{"chatstate", {}, Nodes{Node{"paused", {}, {}}}});
  EXPECT_EQ(log->count("Failed to parse chat state update: "), 3u) << "two counts and the source";
}

TEST_F(PresenceTest, PresenceStanzasBecomeEvents) {
  const JID from = pn("4915550001");
  struct Case {
    const char* name;
    binary::Attrs attrs;
    bool dispatched;
    bool unavailable;
    int64_t lastSeen;  // Unix seconds; 0: none
  };
  const Case cases[] = {
      {"available", {{"from", from}}, true, false, 0},
      {"unavailable with last", {{"from", from}, {"type", "unavailable"}, {"last", "1797379200"}}, true, true, 1797379200},
      {"last deny", {{"from", from}, {"type", "unavailable"}, {"last", "deny"}}, true, true, 0},
      {"unknown type counts as available", {{"from", from}, {"type", "probe"}}, true, false, 0},
      {"malformed last", {{"from", from}, {"last", "abc"}}, false, false, 0},
      {"no from", {{"type", "unavailable"}}, false, false, 0},
  };
  for (const auto& c : cases) {
    size_t before = collect().size();
    deliver(Node{"presence", c.attrs, {}});
    auto evs = collect();
    ASSERT_EQ(evs.size() - before, c.dispatched ? 1u : 0u) << c.name;
    // The checks below read the newest event, which would belong to an earlier case if this one
    // dispatched nothing.
    if (!c.dispatched) continue;
    const auto* e = evs.back().as<events::Presence>();
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->From, from);
    EXPECT_EQ(e->Unavailable, c.unavailable) << c.name;
    // A lastSeen of 0 gives the epoch, so both a denied and an absent "last" are expected to leave
    // the event's time at that value.
    EXPECT_EQ(e->LastSeen, Time(std::chrono::seconds(c.lastSeen))) << c.name;
  }
  // The two failures are the malformed "last" and the missing "from". An unknown type is no
  // failure: "probe" reads as available.
  EXPECT_EQ(log->count("Error parsing presence event"), 2u);
}

TEST_F(PresenceTest, OwnPresenceCarriesThePushNameAndSwitchesActiveReceipts) {
  int unified = 0;
  PresenceOptions opts;
  opts.startUnifiedSession = [&] { unified++; };
  ASSERT_FALSE(SendPresence({}, *cli, "available", opts));
  auto sent = server->expect(fakes::stanza("presence"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(attr(*sent, "type"), "available");
  EXPECT_EQ(attr(*sent, "name"), "Kendim");
  EXPECT_EQ(unified, 1);
  EXPECT_EQ(cli->sendActiveReceipts.load(), 1u);
  // Going unavailable drops the receipt state from 1 back to 0 and must not call
  // startUnifiedSession again, so the counter stays at 1.
  ASSERT_FALSE(SendPresence({}, *cli, "unavailable", opts));
  EXPECT_EQ(cli->sendActiveReceipts.load(), 0u);
  EXPECT_EQ(unified, 1);

  cli->sendActiveReceipts = 2;  // forced active stays
  ASSERT_FALSE(SendPresence({}, *cli, "available"));
  ASSERT_FALSE(SendPresence({}, *cli, "unavailable"));
  EXPECT_EQ(cli->sendActiveReceipts.load(), 2u);

  // Without a push name, "available" is refused before anything reaches the server. In
  // messengerMode the same call succeeds, and the stanza leaves out the "name" attribute instead
  // of carrying an empty one.
  device->SetPushName("");
  size_t sentBefore = server->record().size();
  EXPECT_TRUE(kvt::is(SendPresence({}, *cli, "available"), client::ErrNoPushName));
  EXPECT_EQ(server->record().size(), sentBefore);
  opts.messengerMode = true;
  ASSERT_FALSE(SendPresence({}, *cli, "available", opts));
  auto fb = server->record().back();
  EXPECT_EQ(fb.Attrs.find("name"), nullptr);
}

TEST_F(PresenceTest, SubscribeAttachesTheTokenOrFollowsTheOption) {
  // The contact has device 4 while the token is stored under the number without a device. The
  // lookup therefore has to drop the device, yet the "to" attribute must keep it.
  const JID contact = pn("4915550001", 4);
  putToken(pn("4915550001"), "tok", clock->nowMs() - 1000);
  ASSERT_FALSE(SubscribePresence({}, *cli, contact));
  auto withToken = server->expect(fakes::stanza("presence"));
  ASSERT_TRUE(withToken);
  EXPECT_EQ(attr(*withToken, "type"), "subscribe");
  EXPECT_EQ(attr(*withToken, "to"), contact.String());
  const Node& tok = withToken->GetChildByTag("tctoken");
  ASSERT_EQ(tok.Tag, "tctoken");
  ASSERT_TRUE(tok.Content.bytes());
  EXPECT_EQ(tok.Content.bytes()->str(), "tok");

  // No token: sent bare by default.
  ASSERT_FALSE(SubscribePresence({}, *cli, pn("4915550002")));
  auto bare = server->expect(fakes::stanza("presence"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Content.isNone());
  EXPECT_EQ(log->count("Trying to subscribe to presence of 4915550002@s.whatsapp.net without privacy token"), 1u);

  // With the option on, the missing token is an error and nothing is sent.
  client::ClientOptions opts;
  opts.ErrorOnSubscribePresenceWithoutToken = true;
  // The option is handed over when a client is created, so the strict behaviour needs a second
  // client with its own connection. The error text names the contact without device 7, the form
  // used for the lookup.
  auto strict = makeClient(opts);
  ASSERT_FALSE(strict->connect({}));
  auto strictServer = connector->next();
  auto err = SubscribePresence({}, *strict, pn("4915550002", 7));
  EXPECT_TRUE(kvt::is(err, client::ErrNoPrivacyToken));
  EXPECT_EQ(err.message(), "no privacy token stored for 4915550002@s.whatsapp.net");
  EXPECT_TRUE(strictServer->record().empty());

  // A store failure is different from a missing token: it is returned even by the client that
  // tolerates missing ones. The repeated prefix is part of the expected text.
  stores->failTokens = kvt::Error("disk gone");
  EXPECT_EQ(SubscribePresence({}, *cli, contact).message(), "failed to get privacy token: failed to get privacy token: disk gone");
}

TEST_F(PresenceTest, ChatPresenceSendsMediaOnlyWhileComposing) {
  const JID chat = pn("4915550001");
  ASSERT_FALSE(SendChatPresence({}, *cli, chat, "composing", "audio"));
  ASSERT_FALSE(SendChatPresence({}, *cli, chat, "paused", "audio"));
  ASSERT_FALSE(SendChatPresence({}, *cli, chat, "composing", ""));
  auto record = server->record();
  ASSERT_EQ(record.size(), 3u);
  for (const auto& n : record) {
    EXPECT_EQ(n.Tag, "chatstate");
    EXPECT_EQ(attr(n, "to"), chat.String());
    // The single attribute is "to", so media must sit on the child element and not on the stanza.
    EXPECT_EQ(n.Attrs.size(), 1u);
    ASSERT_EQ(n.GetChildren().size(), 1u);
  }
  EXPECT_EQ(attr(record[0].GetChildren()[0], "media"), "audio");
  EXPECT_EQ(record[1].GetChildren()[0].Tag, "paused");
  // The call passed "audio", but a paused state drops it. An empty media while composing also
  // leaves the attribute out.
  EXPECT_TRUE(record[1].GetChildren()[0].Attrs.empty());
  EXPECT_TRUE(record[2].GetChildren()[0].Attrs.empty());

  cli->disconnect();
  EXPECT_TRUE(kvt::is(SendChatPresence({}, *cli, chat, "paused", ""), client::ErrWebsocketNotConnected));
}

}  // namespace
}  // namespace wa::users::test
