/*
 * Drives receipt handling in both directions over a fake server connection. Incoming stanzas enter
 * through server->send, and the tests then read the resulting events from taken(), the acks from
 * the server and the complaints from the log. Outgoing receipts come from calling
 * sendMessageReceipt or MarkRead directly and inspecting the stanza that reaches the server, while
 * buildAck is checked without a client. taken() empties its list but log and ack counts keep
 * growing, so table loops check events per case and log totals at the end.
 */
#include "receipts_fixture.h"

#include "users/privacy.h"
#include "wa/responders_privacy.h"

namespace wa::receive::test {
namespace {

using binary::Node;
using binary::Nodes;

constexpr int64_t kT = 1'700'000'000;

// Without children the node gets an empty Value rather than an empty node list, like a stanza with
// no content.
Node receipt(binary::Attrs attrs, Nodes children = {}) {
  return Node{"receipt", std::move(attrs), children.empty() ? binary::Value() : binary::Value(children)};
}

// Builds one entry of a grouped receipt. Leaving type null omits the attribute, which lets a case
// show that the outer receipt's type is used.
Node user(const char* jid, int64_t t, const char* type = nullptr) {
  binary::Attrs a{{"jid", J(jid)}, {"t", std::to_string(t)}};
  if (type) a.set("type", type);
  return Node{"user", std::move(a), {}};
}

// What one event must carry. The chat is not listed because the test derives it from the stanza's
// from attribute.
struct WantEvent {
  std::vector<std::string> ids;
  std::string sender;
  std::string type;
  int64_t t;
};

// Sends the cases one after another over a single connection and checks the ack and the events of
// each. A receipt that yields no event still has to be acknowledged, with an error code when it
// could not be parsed.
TEST_F(ReceiptTest, IncomingReceiptsGiveEventsAndOneAckEach) {
  struct Case {
    const char* name;
    Node node;
    // In the order the events must be dispatched; empty when the stanza is expected to fail
    // parsing.
    std::vector<WantEvent> events;
    // Zero means the ack must have no error attribute at all.
    int ackError;
  };
  const std::string t = std::to_string(kT);
  // In grouped receipts the key attribute beats message_id: key M with message_id X gives M, and a
  // list with just message_id N gives N. Each user's own t is used, so 3001 gets kT + 1. A user's
  // type replaces the outer one, as with "played" for 3003, but "delivery" does not: 3002 keeps
  // "read". A user without a jid is skipped and its neighbours still give events.
  const Case cases[] = {
      {"delivered",
       receipt({{"from", J("2222:1@s.whatsapp.net")}, {"id", "A"}, {"t", t}}),
       {{{"A"}, "2222:1@s.whatsapp.net", "", kT}}, 0},
      {"list of two items after the outer id",
       receipt({{"from", J("2222@s.whatsapp.net")}, {"id", "A"}, {"t", t}, {"type", "read"}},
               {Node{"list", {}, Nodes{Node{"item", {{"id", "B"}}, {}}, Node{"item", {{"id", "C"}}, {}}}}}),
       {{{"A", "B", "C"}, "2222@s.whatsapp.net", "read", kT}}, 0},
      {"list items without a text id are skipped",
       receipt({{"from", J("2222@s.whatsapp.net")}, {"id", "A"}, {"t", t}},
               {Node{"list", {}, Nodes{Node{"item", {}, {}}, Node{"item", {{"id", "C"}}, {}},
                                       Node{"other", {{"id", "D"}}, {}}}}}),
       {{{"A", "C"}, "2222@s.whatsapp.net", "", kT}}, 0},
      {"group member's read receipt",
       receipt({{"from", J("123-456@g.us")}, {"participant", J("2222:3@s.whatsapp.net")}, {"id", "A"},
                {"t", t}, {"type", "read"}}),
       {{{"A"}, "2222:3@s.whatsapp.net", "read", kT}}, 0},
      {"grouped receipt: one event per user",
       receipt({{"from", J("123-456@g.us")}, {"t", t}, {"type", "read"}},
               {Node{"participants", {{"key", "M"}, {"message_id", "X"}},
                     Nodes{user("3001@lid", kT + 1), user("3002@lid", kT + 2, "delivery"),
                           Node{"stray", {}, {}}, user("3003@lid", kT + 3, "played")}}}),
       {{{"M"}, "3001@lid", "read", kT + 1},
        {{"M"}, "3002@lid", "read", kT + 2},
        {{"M"}, "3003@lid", "played", kT + 3}},
       0},
      {"grouped receipt with two participants lists",
       receipt({{"from", J("123-456@g.us")}, {"t", t}},
               {Node{"participants", {{"message_id", "N"}}, Nodes{user("3001@lid", kT)}},
                Node{"participants", {{"key", "K"}},
                     Nodes{Node{"user", {{"t", t}}, {}}, user("3002@lid", kT)}}}),
       {{{"N"}, "3001@lid", "", kT}, {{"K"}, "3002@lid", "", kT}}, 0},
      {"group receipt without participant or participants",
       receipt({{"from", J("123-456@g.us")}, {"id", "A"}, {"t", t}}), {}, kAckParseError},
      {"missing id", receipt({{"from", J("2222@s.whatsapp.net")}, {"t", t}}), {}, kAckParseError},
      {"missing t", receipt({{"from", J("2222@s.whatsapp.net")}, {"id", "A"}, {"type", "read"}}), {},
       kAckParseError},
      {"malformed t", receipt({{"from", J("2222@s.whatsapp.net")}, {"id", "A"}, {"t", "soon"}}), {},
       kAckParseError},
      {"missing from", receipt({{"id", "A"}, {"t", t}}), {}, kAckParseError},
  };
  auto server = up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count covers the whole connection, so the check below compares against it to prove that
    // exactly one ack was added for this case.
    const size_t before = acks(*server);
    ASSERT_FALSE(server->send(c.node));
    // Lets the client finish the stanza before anything is read. After this an inline ack must
    // already be there, which is why its wait below is zero.
    idle();
    // A parse failure is acknowledged from a task of its own; the others inline.
    auto ack = server->expect(fakes::stanza("ack"), c.ackError ? kCap : std::chrono::milliseconds(0));
    ASSERT_TRUE(ack);
    EXPECT_EQ(acks(*server), before + 1);
    EXPECT_EQ(attr(*ack, "class"), "receipt");
    EXPECT_EQ(attr(*ack, "id"), attr(c.node, "id"));
    EXPECT_EQ(attr(*ack, "to"), attr(c.node, "from"));
    EXPECT_EQ(attr(*ack, "participant"), attr(c.node, "participant"));
    EXPECT_EQ(attr(*ack, "type"), attr(c.node, "type"));
    EXPECT_EQ(attr(*ack, "error"), c.ackError ? std::to_string(c.ackError) : "<none>");

    auto got = taken();
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].MessageIDs, c.events[i].ids);
      EXPECT_EQ(got[i].Sender, J(c.events[i].sender));
      EXPECT_EQ(got[i].Type, c.events[i].type);
      EXPECT_EQ(got[i].Timestamp, TimeFromUnix(c.events[i].t));
      EXPECT_EQ(got[i].Chat, J(attr(c.node, "from")).ToNonAD());
    }
  }
  // These totals span the whole table, so adding or removing a case can change them. The five
  // parse failures are the group receipt without participants, the missing id, the missing t, the
  // malformed t and the missing from.
  EXPECT_EQ(warnings("Unexpected node in grouped receipt participants: <stray"), 1u);
  EXPECT_EQ(warnings("Failed to parse user node <user"), 1u);
  EXPECT_EQ(warnings("Failed to parse receipt: "), 5u);
  EXPECT_EQ(warnings("missing <participants> element in grouped receipt"), 1u);
  EXPECT_EQ(warnings("failed to parse read receipt attrs: [didn't find required attribute 'id']"), 1u);
}

// One refused event is enough to hold back the ack of its whole stanza, while later stanzas are
// judged on their own.
TEST_F(ReceiptTest, FailedHandlerWithholdsTheAck) {
  // The second user of the first list fails; the later list succeeds: no ack for the stanza.
  setFail([](const events::Receipt& r) { return r.Sender.User == "3002"; });
  auto server = up();
  const std::string t = std::to_string(kT);
  ASSERT_FALSE(server->send(receipt({{"from", J("123-456@g.us")}, {"t", t}},
                                    {Node{"participants", {{"key", "M"}}, Nodes{user("3001@lid", kT), user("3002@lid", kT)}},
                                     Node{"participants", {{"key", "N"}}, Nodes{user("3003@lid", kT)}}})));
  ASSERT_FALSE(server->send(receipt({{"from", J("3002@lid")}, {"id", "B"}, {"t", t}})));
  ASSERT_FALSE(server->send(receipt({{"from", J("3004@lid")}, {"id", "C"}, {"t", t}})));
  idle();
  // Three users of the grouped receipt plus B and C make five: a refused event does not stop the
  // remaining users or the second list from being dispatched.
  EXPECT_EQ(taken().size(), 5u);
  ASSERT_EQ(acks(*server), 1u);
  EXPECT_TRUE(server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "C"; }, {}));
  // One line for the grouped receipt and one for B, whose sender is also 3002.
  EXPECT_EQ(log->count("Not sending ack for node"), 2u);
}

// With SynchronousAck off, the handler's result has no influence on the ack, even when it refuses
// every receipt.
TEST_F(ReceiptTest, WithoutSynchronousAckTheAckLeavesWhateverTheHandlerSays) {
  cli = makeReceiptClient(false);
  setFail([](const events::Receipt&) { return true; });
  auto server = up();
  ASSERT_FALSE(server->send(receipt({{"from", J("2222@s.whatsapp.net")}, {"id", "A"}, {"t", std::to_string(kT)}})));
  auto ack = server->expect(fakes::stanza("ack"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(attr(*ack, "id"), "A");
  // The ack says nothing here about whether the handler has run, so the test has to wait before it
  // counts events.
  idle();
  EXPECT_EQ(taken().size(), 1u);
}

// Runs the same retry receipt in both ack modes. The event is still dispatched, the receipt also
// reaches the retry hook, and there must be a single ack rather than one from each path.
TEST_F(ReceiptTest, RetryReceiptGoesToTheRetryHandlingWhichAcks) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synchronous" : "background");
    cli = makeReceiptClient(sync);
    // A fresh recorder keeps the first round's receipt out of the second round's count.
    // makeReceiptClient has already installed the previous recorder, so the hook has to be set
    // again on the new client.
    retry = std::make_shared<fakes::RecordingRetryHooks>();
    cli->hooks().retry = retry;
    auto server = up();
    ASSERT_FALSE(server->send(receipt({{"from", J("2222:4@s.whatsapp.net")}, {"id", "R"},
                                       {"t", std::to_string(kT)}, {"type", "retry"}},
                                      {Node{"retry", {{"count", "1"}, {"id", "R"}}, {}}})));
    ASSERT_TRUE(server->expect(fakes::stanza("ack")));
    // The ack can arrive before the event and the hook call are recorded, so the test waits before
    // looking at either.
    idle();
    auto events = taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "retry");
    auto handed = retry->receipts();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].MessageIDs, std::vector<std::string>{"R"});
    EXPECT_EQ(acks(*server), 1u) << "the retry handling's ack is the only one";
    // Ends this round's connection before the next loop pass puts a new client in cli.
    cli->disconnect();
  }
}

// Compares the complete attribute map, so an attribute too many fails just as a missing one does.
TEST(AckStanza, Attributes) {
  const JID bot = J("867051314767696@bot");
  struct Case {
    const char* name;
    Node node;
    int code;
    std::map<std::string, std::string> want;  // every attribute of the ack
  };
  // Messages are the special case: their type is left out and a known bot recipient is rewritten.
  // The receipt keeps both its type and the same bot address as they came, and the notification
  // keeps its type. Code 0 adds no error attribute; kAckParseError appears as the text "487".
  const Case cases[] = {
      {"message: no type, bot recipient mapped",
       Node{"message", {{"id", "M"}, {"from", J("2222@s.whatsapp.net")}, {"type", "text"}, {"recipient", bot},
                        {"participant", J("3333@s.whatsapp.net")}}, {}},
       0,
       {{"class", "message"}, {"id", "M"}, {"to", "2222@s.whatsapp.net"},
        {"participant", "3333@s.whatsapp.net"}, {"recipient", "13135550002@s.whatsapp.net"}}},
      {"message: unknown bot stays",
       Node{"message", {{"id", "M"}, {"from", J("2222@s.whatsapp.net")}, {"recipient", J("1@bot")}}, {}},
       0, {{"class", "message"}, {"id", "M"}, {"to", "2222@s.whatsapp.net"}, {"recipient", "1@bot"}}},
      {"receipt keeps its type and any recipient",
       Node{"receipt", {{"id", "R"}, {"from", J("2222@s.whatsapp.net")}, {"type", "read"}, {"recipient", bot}}, {}},
       0,
       {{"class", "receipt"}, {"id", "R"}, {"to", "2222@s.whatsapp.net"}, {"type", "read"},
        {"recipient", "867051314767696@bot"}}},
      {"error code",
       Node{"notification", {{"id", "N"}, {"from", J("123-456@g.us")}, {"type", "w:gp2"}}, {}},
       kAckParseError,
       {{"class", "notification"}, {"id", "N"}, {"to", "123-456@g.us"}, {"type", "w:gp2"}, {"error", "487"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node ack = buildAck(c.node, c.code);
    EXPECT_EQ(ack.Tag, "ack");
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : ack.Attrs) got[k] = v.toString();
    EXPECT_EQ(got, c.want);
  }
}

// Checks which type a delivery receipt gets. The steps share one client and its activity state
// carries over from step to step, so their order matters.
TEST_F(ReceiptTest, DeliveryReceiptTypes) {
  Node msg{"message", {{"id", "M"}, {"from", J("123-456@g.us")}, {"participant", J("2222:1@s.whatsapp.net")},
                       {"recipient", J("4444@s.whatsapp.net")}}, {}};
  // The three infos build on each other: own adds IsFromMe to other, and peer adds the peer_msg
  // type to own. Addresses on the receipt come from msg, not from these.
  MessageInfo other;
  other.ID = "M";
  MessageInfo own = other;
  own.IsFromMe = true;
  MessageInfo peer = own;
  peer.Type = "peer_msg";
  struct Step {
    const char* name;
    std::function<void()> before;
    const MessageInfo* info;
    std::string type;
  };
  // Being one's own message outranks activity: it gives "sender" even while active receipts are
  // forced. For someone else's message an active client sends no type and an inactive one sends
  // "inactive". The last step shows that switching the force off also clears the value of 1 that
  // the step before it stored directly.
  const Step steps[] = {
      {"someone else's, never active", [] {}, &other, "inactive"},
      {"own message", [] {}, &own, "sender"},
      {"own peer message", [] {}, &peer, "peer_msg"},
      {"forced active", [&] { SetForceActiveDeliveryReceipts(cli.get(), true); }, &other, "<none>"},
      {"own message while forced active", [] {}, &own, "sender"},
      {"active after presence", [&] { cli->sendActiveReceipts = 1; }, &other, "<none>"},
      {"force off", [&] { SetForceActiveDeliveryReceipts(cli.get(), false); }, &other, "inactive"},
  };
  SetForceActiveDeliveryReceipts(nullptr, true);  // no client: nothing happens
  auto server = up();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    sendMessageReceipt(*cli, {}, *s.info, msg);
    // The zero wait requires the receipt to have reached the server by the time sendMessageReceipt
    // returns.
    auto r = server->expect(fakes::stanza("receipt"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(attr(*r, "id"), "M");
    EXPECT_EQ(attr(*r, "to"), "123-456@g.us");
    EXPECT_EQ(attr(*r, "participant"), "2222:1@s.whatsapp.net");
    EXPECT_EQ(attr(*r, "recipient"), "4444@s.whatsapp.net");
    EXPECT_EQ(attr(*r, "type"), s.type);
  }
  // sendMessageReceipt hands no error to this caller, so a failed send can be seen only through
  // the warning it logs.
  cli->disconnect();
  sendMessageReceipt(*cli, {}, other, msg);
  EXPECT_EQ(warnings("Failed to send receipt for M: websocket not connected"), 1u);
}

// Puts a complete settings object into the client's cache, which lets MarkRead choose a type
// without asking the server. Settings other than ReadReceipts keep their defaults.
void cacheReadReceipts(client::Client& cli, const std::string& value) {
  PrivacySettings s;
  s.ReadReceipts = value;
  cli.privacySettingsCache.store(std::make_shared<const PrivacySettings>(s));
}

// Covers the shape of a read receipt and then the calls that must be refused without sending
// anything.
TEST_F(ReceiptTest, MarkReadStanzas) {
  struct Case {
    const char* name;
    std::string readReceipts;
    std::vector<std::string> ids;
    JID chat, sender;
    std::vector<ReceiptType> types;
    std::string type, participant;
    // The ids expected in the list child, meaning those after the first: A, B, C puts A in the id
    // attribute and B, C in the list.
    std::vector<std::string> listed;
  };
  // With no explicit type, the "none" setting turns "read" into "read-self", and a channel gets
  // "read-self" even under "all". An explicit "played" is left alone by the setting. A participant
  // is sent for groups but not for one-to-one chats, and without its device: 7777:2@lid becomes
  // 7777@lid.
  const Case cases[] = {
      {"one-to-one, three ids", "all", {"A", "B", "C"}, J("2222@s.whatsapp.net"), J("2222:3@s.whatsapp.net"),
       {}, "read", "<none>", {"B", "C"}},
      {"group: the sender without device", "all", {"A"}, J("123-456@g.us"), J("2222:3@s.whatsapp.net"), {},
       "read", "2222@s.whatsapp.net", {}},
      {"LID chat: no participant", "all", {"A"}, J("7777@lid"), J("7777:2@lid"), {}, "read", "<none>", {}},
      {"own read receipts off", "none", {"A", "B"}, J("123-456@g.us"), J("7777:2@lid"), {}, "read-self",
       "7777@lid", {"B"}},
      {"explicit played stays played", "none", {"A"}, J("2222@s.whatsapp.net"), {}, {"played"}, "played",
       "<none>", {}},
      {"channel", "all", {"A"}, J("120363@newsletter"), {}, {}, "read-self", "<none>", {}},
  };
  auto server = up();
  // The extra 999 ms show that the time is cut to whole seconds, not rounded: t must remain
  // 1700000000 and not become 1700000001.
  const Time ts = TimeFromUnix(kT) + std::chrono::milliseconds(999);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cacheReadReceipts(*cli, c.readReceipts);
    ASSERT_FALSE(MarkRead(*cli, {}, c.ids, ts, c.chat, c.sender, c.types));
    auto r = server->expect(fakes::stanza("receipt"), {});
    ASSERT_TRUE(r);
    EXPECT_EQ(attr(*r, "id"), c.ids[0]);
    EXPECT_EQ(attr(*r, "to"), c.chat.String());
    EXPECT_EQ(attr(*r, "t"), std::to_string(kT));
    EXPECT_EQ(attr(*r, "type"), c.type);
    EXPECT_EQ(attr(*r, "participant"), c.participant);
    std::vector<std::string> listed;
    // Without a list child this loop must find nothing to visit. The size check that follows then
    // makes sure that a single id sends no empty list either.
    for (const auto& item : r->GetChildByTag("list").GetChildren()) listed.push_back(attr(item, "id"));
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(r->GetChildren().size(), c.listed.empty() ? 0u : 1u);
  }
  EXPECT_FALSE(server->expect(fakes::stanza("iq"), {})) << "a cached setting needs no query";

  // Both argument errors must be found before anything is sent, which the expect below confirms.
  // An empty id list would leave no value for the id attribute.
  EXPECT_TRUE(is(MarkRead(*cli, {}, {}, ts, J("2222@s.whatsapp.net"), {}), ErrNoMessageIDs));
  EXPECT_TRUE(is(MarkRead(*cli, {}, {"A"}, ts, J("2222@s.whatsapp.net"), {}, {"read", "played"}),
                 ErrTooManyReceiptTypes));
  EXPECT_FALSE(server->expect(fakes::stanza("receipt"), {}));
  cli->disconnect();
  EXPECT_TRUE(is(MarkRead(*cli, {}, {"A"}, ts, J("120363@newsletter"), {}), client::ErrWebsocketNotConnected));
}

// With nothing cached, MarkRead has to query the server first. The answer decides the type, but a
// failed query must not fail the call.
TEST_F(ReceiptTest, MarkReadFetchesMissingPrivacySettings) {
  auto server = up();
  fakes::PrivacyResponder privacy;
  privacy.settings["readreceipts"] = "none";
  const JID chat = J("2222@s.whatsapp.net");
  // MarkRead does not return until its query is answered, so it runs in the background while this
  // thread plays the server. Calling it directly here would wait for a reply that nobody sends.
  auto marked = async([&] { return MarkRead(*cli, {}, {"A"}, TimeFromUnix(kT), chat, {}); });
  ASSERT_TRUE(privacy.serve(*server));
  ASSERT_TRUE(ready(marked));
  EXPECT_FALSE(marked.get());
  auto r = server->expect(fakes::stanza("receipt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(attr(*r, "type"), "read-self");

  // A fetch that fails counts as no settings: a plain read receipt.
  auto other = makeReceiptClient(true);
  // The first client now has the setting cached and would not ask again. After the swap, cli is
  // the new client with an empty cache and other is the old one, which is then disconnected.
  std::swap(cli, other);
  other->disconnect();
  server = up();
  // The responder's setting is still "none", so a "read" below proves that the type came from the
  // fallback and not from an answer.
  privacy.fault = fakes::PrivacyResponder::Fault::ServerError;
  marked = async([&] { return MarkRead(*cli, {}, {"B"}, TimeFromUnix(kT), chat, {}); });
  ASSERT_TRUE(privacy.serve(*server));
  ASSERT_TRUE(ready(marked));
  EXPECT_FALSE(marked.get());
  r = server->expect(fakes::stanza("receipt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(attr(*r, "type"), "read");
  EXPECT_EQ(log->count("Failed to fetch privacy settings: info query returned status 500"), 1u);
}

}  // namespace
}  // namespace wa::receive::test
