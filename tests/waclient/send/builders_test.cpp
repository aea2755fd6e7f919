// The ready-made messages as a table of shapes, and the disappearing timer on each kind of
// chat with the server's answers.
#include "send/builders.h"

#include "client/errors.h"
#include "send_fixture.h"
#include "waCommon/WACommon.pb.h"

namespace wa::send::test {
namespace {

const JID kGroup("120363000000000001", GroupServer);
const JID kDirect("200", DefaultUserServer);
const JID kMember("200", 0, 3, DefaultUserServer);

// The scripted answer and the expected error both take their text from here, so the two cannot
// drift apart. Any code but 400 gets the second text; the table below uses it for 403.
std::string iqErrorTextFor(int code) { return code == 400 ? "bad-request" : "forbidden"; }

TEST_F(SendTest, MessageKeysTellOwnMessagesFromOthers) {
  struct Case {
    const char* name;
    JID chat, sender;
    std::string key;
  };
  // The participant is expected only where the chat is a group and the sender is someone else. A
  // direct, LID or Messenger chat already names the peer in remoteJID, and an own message needs no
  // participant even in a group. The own account must be recognised by phone number (100), by LID
  // (9100) on another device, and when the sender is empty.
  const Case cases[] = {
      {"group member on a device", kGroup, kMember,
       R"(remoteJID: "120363000000000001@g.us" fromMe: false ID: "M1" participant: "200@s.whatsapp.net")"},
      {"direct chat peer", kDirect, kMember, R"(remoteJID: "200@s.whatsapp.net" fromMe: false ID: "M1")"},
      {"LID chat peer", JID("9200", HiddenUserServer), JID("9200", 0, 2, HiddenUserServer),
       R"(remoteJID: "9200@lid" fromMe: false ID: "M1")"},
      {"Messenger chat peer", JID("300", MessengerServer), JID("300", 0, 1, MessengerServer),
       R"(remoteJID: "300@msgr" fromMe: false ID: "M1")"},
      {"own LID on another device", kGroup, JID("9100", 0, 7, HiddenUserServer),
       R"(remoteJID: "120363000000000001@g.us" fromMe: true ID: "M1")"},
      {"own phone number", kGroup, JID("100", DefaultUserServer),
       R"(remoteJID: "120363000000000001@g.us" fromMe: true ID: "M1")"},
      {"no sender", kGroup, JID(), R"(remoteJID: "120363000000000001@g.us" fromMe: true ID: "M1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text form prints a field only when it was set, so "fromMe: false" in the expected keys
    // also demands that the false value is written explicitly.
    EXPECT_EQ(BuildMessageKey(*cli, c.chat, c.sender, "M1")->ShortDebugString(), c.key);
  }
}

TEST_F(SendTest, BuildersMakeTheirShapes) {
  // Read once, before the messages are built. The reaction and edit shapes contain exactly this
  // number, so the clock must not move until the table is complete.
  const int64_t now = clock->nowMs();
  MessageInfo oldest;
  oldest.Chat = kDirect;
  oldest.ID = "OLD";
  oldest.IsFromMe = true;
  // The request must carry this value as 1690000000, not scaled by 1000 to 1690000000000.
  oldest.Timestamp = TimeFromUnix(1'690'000'000);
  const std::string memberKey =
      R"(key { remoteJID: "120363000000000001@g.us" fromMe: false ID: "M1" participant: "200@s.whatsapp.net" })";
  struct Case {
    const char* name;
    BuiltMessage msg;
    std::string shape;
  };
  // Explicitly set defaults matter here as well: the empty reaction must still print text: "",
  // since leaving the field out would give a different shape. An empty JID as sender means an own
  // message, which is why that case expects fromMe: true and no participant.
  const Case cases[] = {
      {"revoke writes the zero type", BuildRevoke(*cli, kGroup, kMember, "M1"),
       "protocolMessage { " + memberKey + " type: REVOKE }"},
      {"reaction", BuildReaction(*cli, kGroup, kMember, "M1", "+1"),
       "reactionMessage { " + memberKey + " text: \"+1\" senderTimestampMS: " +
           std::to_string(now) + " }"},
      {"empty reaction removes it", BuildReaction(*cli, kDirect, JID(), "M1", ""),
       R"(reactionMessage { key { remoteJID: "200@s.whatsapp.net" fromMe: true ID: "M1" } text: "" senderTimestampMS: )" +
           std::to_string(now) + " }"},
      {"unavailable message request", BuildUnavailableMessageRequest(*cli, kGroup, kMember, "M1"),
       "protocolMessage { type: PEER_DATA_OPERATION_REQUEST_MESSAGE peerDataOperationRequestMessage { "
       "peerDataOperationRequestType: PLACEHOLDER_MESSAGE_RESEND placeholderMessageResendRequest { messageKey { "
       R"(remoteJID: "120363000000000001@g.us" fromMe: false ID: "M1" participant: "200@s.whatsapp.net" } } } })"},
      {"history request carries seconds", BuildHistorySyncRequest(oldest, 50),
       "protocolMessage { type: PEER_DATA_OPERATION_REQUEST_MESSAGE peerDataOperationRequestMessage { "
       "peerDataOperationRequestType: HISTORY_SYNC_ON_DEMAND historySyncOnDemandRequest { "
       R"(chatJID: "200@s.whatsapp.net" oldestMsgID: "OLD" oldestMsgFromMe: true onDemandMsgCount: 50 )"
       "oldestMsgTimestampMS: 1690000000 } } }"},
      {"edit", BuildEdit(*cli, kDirect, "M1", text("yeni")),
       R"(editedMessage { message { protocolMessage { key { remoteJID: "200@s.whatsapp.net" fromMe: true ID: "M1" } )"
       R"(type: MESSAGE_EDIT editedMessage { conversation: "yeni" } timestampMS: )" +
           std::to_string(now) + " } } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.msg->ShortDebugString(), c.shape);
  }
}

class TimerTest : public SendTest {
 protected:
  // Runs SetDisappearingTimer on a group and answers its w:g2 query with the code (0: result).
  struct GroupRun {
    // Empty when the server did not get a matching query; callers must check it before they look
    // at the stanza.
    std::optional<Node> query;
    kvt::Error err;
  };
  GroupRun onGroup(fakes::ServerConn& server, kvt::Millis timer, int answerCode) {
    // The call blocks until its query is answered, and this thread plays the server that answers,
    // so it has to run on another thread. The lambda captures by reference, which holds because
    // get() below joins the result before the function returns.
    auto f = std::async(std::launch::async, [&] { return SetDisappearingTimer(fakes::boundedContext(), *cli, kGroup, timer); });
    GroupRun out;
    out.query = server.expect(fakes::stanza("iq", "w:g2"));
    if (out.query)
      server.send(answerCode ? fakes::iqError(*out.query, answerCode, iqErrorTextFor(answerCode))
                             : fakes::iqResult(*out.query));
    // A fatal assertion cannot be used in a function that returns a value. If the wait times out,
    // the failure is recorded and get() still blocks until the call ends.
    EXPECT_EQ(f.wait_for(kCap), std::future_status::ready);
    out.err = f.get();
    return out;
  }
};

TEST_F(TimerTest, GroupTimerQueriesAndTheirErrors) {
  auto server = up();
  struct Case {
    const char* name;
    kvt::Millis timer;
    int answer;
    std::string child;  // tag and expiration of the query's child
    std::string err;
    bool invalidTimer;
    int iqCode;
  };
  // The child's text is its tag, a space and the expiration, so turning the timer off leaves a
  // trailing space: "not_ephemeral " has no expiration attribute. Truncation is shown by
  // 86,400,999 ms, which gives 86400 seconds and drops the last 999 ms.
  const Case cases[] = {
      {"90 seconds", kvt::Millis(90'000), 0, "ephemeral 90", "", false, 0},
      {"whole seconds by truncation", kvt::Millis(86'400'999), 0, "ephemeral 86400", "", false, 0},
      {"off", kvt::Millis(0), 0, "not_ephemeral ", "", false, 0},
      {"400 is an invalid timer", kvt::Millis(90'000), 400, "ephemeral 90", "invalid disappearing timer provided",
       true, 400},
      {"400 on turning off stays the IQ error", kvt::Millis(0), 400, "not_ephemeral ", "", false, 400},
      {"other errors pass unchanged", kvt::Millis(90'000), 403, "ephemeral 90", "", false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = onGroup(*server, c.timer, c.answer);
    ASSERT_TRUE(run.query);
    EXPECT_EQ(attr(*run.query, "type"), "set");
    EXPECT_EQ(attr(*run.query, "to"), kGroup.String());
    const auto& children = run.query->GetChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].Tag + " " + attr(children[0], "expiration"), c.child);
    // A 400 becomes the invalid-timer error only when a timer was being set. With a timer of 0 the
    // same answer must not match it.
    EXPECT_EQ(is(run.err, client::ErrInvalidDisappearingTimer), c.invalidTimer);
    if (!c.err.empty()) {
      EXPECT_EQ(run.err.message(), c.err);
    }
    // The IQ error has to stay recognisable in each failing case, including the one that is also
    // the invalid-timer error: that single error must match both checks.
    if (c.iqCode) {
      ASSERT_TRUE(run.err);
      client::IQError want{c.iqCode, iqErrorTextFor(c.iqCode), nullptr, nullptr};
      EXPECT_TRUE(client::matches(run.err, want)) << run.err.message();
    } else {
      EXPECT_FALSE(run.err) << run.err.message();
    }
  }
}

TEST_F(TimerTest, OtherChatsRefuseWithoutAsking) {
  auto server = up();
  for (const JID& chat : {JID("120363000000000002", NewsletterServer), JID("status", BroadcastServer)}) {
    // No second thread is needed, because a refusal comes back before any query is sent and
    // nothing has to be answered. The error text includes the chat's server, as in "can't set
    // disappearing time in a newsletter chat".
    auto err = SetDisappearingTimer({}, *cli, chat, kvt::Millis(90'000));
    EXPECT_EQ(err.message(), "can't set disappearing time in a " + chat.Server + " chat");
  }
  EXPECT_TRUE(server->record().empty());
}

// A direct chat gets the setting as a message; a zero setting time is now.
TEST_F(TimerTest, DirectChatTimerIsAnEphemeralSettingMessage) {
  // The chat is addressed by phone number 200, but the message is expected at the device of LID
  // 9200, so the directory has to link the two before the send.
  addUser("200", "9200", {0});
  tokenIssued(JID("9200", HiddenUserServer));
  auto server = up();
  struct Case {
    kvt::Millis timer;
    Time at;
    uint32_t seconds;
    int64_t settingSec;
  };
  // The first row truncates 604,800,500 ms to 604800 seconds and keeps the given setting time. The
  // second turns the timer off and leaves the time at zero, so the fixture clock's current second
  // is expected instead.
  const Case cases[] = {
      {kvt::Millis(604'800'500), TimeFromUnix(1'650'000'000), 604'800, 1'650'000'000},
      {kvt::Millis(0), Time{}, 0, clock->nowMs() / 1000},
  };
  for (const auto& c : cases) {
    auto f = std::async(std::launch::async, [&] { return SetDisappearingTimer(fakes::boundedContext(), *cli, kDirect, c.timer, c.at); });
    auto node = acks.next();
    ASSERT_TRUE(node);
    ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
    auto err = f.get();
    ASSERT_FALSE(err) << err.message();
    auto got = openAll(*node, ownLIDDevice);
    // Using at() makes a missing recipient copy throw, whereas operator[] would insert an empty
    // message and compare that.
    const Msg& m = got.at(JID("9200", 0, 0, HiddenUserServer));
    EXPECT_EQ(m.protocolmessage().type(), WAWebProtobufsE2E::ProtocolMessage_Type_EPHEMERAL_SETTING);
    EXPECT_EQ(m.protocolmessage().ephemeralexpiration(), c.seconds);
    EXPECT_EQ(m.protocolmessage().ephemeralsettingtimestamp(), c.settingSec);
  }
}

// A revoke goes to the chat as the sender's own revoke of its own message.
TEST_F(SendTest, RevokeMessageSendsTheOwnRevoke) {
  addUser("200", "9200", {0});
  tokenIssued(JID("9200", HiddenUserServer));
  auto server = up();
  // The call takes no sender, so the key can only describe an own message: fromMe is true and
  // there is no participant.
  auto f = std::async(std::launch::async, [&] { return RevokeMessage(fakes::boundedContext(), *cli, kDirect, "OLD1"); });
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.err) << r.err.message();
  auto node = acks.next();
  ASSERT_TRUE(node);
  // The stanza itself is marked as an own revoke, besides the REVOKE type inside the encrypted
  // message. The Messenger attribute table uses the same 7 for own revokes and 8 for admin ones.
  EXPECT_EQ(attr(*node, "edit"), "7");
  auto got = openAll(*node, ownLIDDevice);
  EXPECT_EQ(got.at(JID("9200", 0, 0, HiddenUserServer)).ShortDebugString(),
            R"(protocolMessage { key { remoteJID: "200@s.whatsapp.net" fromMe: true ID: "OLD1" } type: REVOKE })");
}

}  // namespace
}  // namespace wa::send::test
