/*
 * Feeds hand-built message nodes to the intake and checks what comes of them: the parsed fields,
 * the answers the server gets and the events raised. The first test calls the parser directly. The
 * other two send nodes through a test server, wait with idle() for the handling to finish and then
 * look the answers up by node id, so the ids within a test have to differ. A node that cannot be
 * parsed is answered and produces no message event.
 */
#include "decrypt_fixture.h"

namespace wa::receive::test {
namespace {

TEST_F(DecryptTest, MessageInfoFromNode) {
  const JID peerJID("8888", 0, 3, HiddenUserServer);
  binary::Node node = message("I1", peerJID,
                              {binary::Node{"bot", {{"edit", "last"}, {"edit_target_id", "T"}, {"sender_timestamp_ms", "1700000000123"}}, {}},
                               binary::Node{"meta", {{"target_id", "MT"}, {"deprecated_lid_session", "true"}}, {}},
                               binary::Node{"multicast", {}, {}},
                               enc("pkmsg", "x", 2, {{"mediatype", "image"}}),
                               enc("msg", "y", 2, {{"mediatype", "video"}})},
                              {{"notify", "Peer"}, {"server_id", "77"}, {"category", "peer"}, {"edit", "7"}});
  auto info = parseMessageInfo(*cli, node);
  ASSERT_FALSE(info.err) << info.err.message();
  const MessageInfo& i = *info.value;
  EXPECT_EQ(i.ID, "I1");
  EXPECT_EQ(i.ServerID, 77);
  EXPECT_EQ(i.PushName, "Peer");
  EXPECT_EQ(i.Category, "peer");
  EXPECT_EQ(i.Edit, "7");
  EXPECT_EQ(i.Type, "text");
  EXPECT_EQ(i.Timestamp, Time(std::chrono::seconds(kT)));
  EXPECT_TRUE(i.Multicast);
  // The two enc children name different media types, image and then video; the later one wins.
  EXPECT_EQ(i.MediaType, "video");
  EXPECT_EQ(i.MsgBotInfo.EditType, "last");
  EXPECT_EQ(i.MsgBotInfo.EditTargetID, "T");
  // This attribute counts milliseconds, so the trailing 123 must survive, while the node's t is
  // read in whole seconds.
  EXPECT_EQ(i.MsgBotInfo.EditSenderTimestampMS, Time(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(i.MsgMetaInfo.TargetID, "MT");
  EXPECT_EQ(i.MsgMetaInfo.DeprecatedLIDSession, std::optional<bool>(true));
  EXPECT_EQ(i.Sender, peerJID);

  // A malformed bot child is logged and the message goes on with what was read.
  binary::Node badBot = message("I2", peerJID, {binary::Node{"bot", {{"edit", "inner"}}, {}}});
  // This bot child carries edit alone, without the target id and timestamp that the first node
  // had.
  auto withBadBot = parseMessageInfo(*cli, badBot);
  ASSERT_FALSE(withBadBot.err);
  EXPECT_EQ(withBadBot.value->MsgBotInfo.EditType, "inner");
  EXPECT_EQ(warnings("Failed to parse <bot> node in I2"), 1u);
}

TEST_F(DecryptTest, UnparsableNodesGetAck487AndStatusNodesAPlainAck) {
  auto server = up();
  const JID group("123-456", GroupServer);
  struct Case {
    const char* name;
    binary::Node node;
    std::vector<std::string> answer;
  };
  binary::Node noT = message("U2", J("8888:3@lid"), {enc("msg", "x")});
  // The message helper fills in t, so it has to be removed again to get a node without a
  // timestamp.
  noT.Attrs.erase("t");
  binary::Node status{"status", {{"from", J("8888@lid")}, {"id", "U4"}, {"t", std::to_string(kT)}}, {}};
  const Case cases[] = {
      {"group without participant", message("U1", group, {enc("skmsg", "x")}), {"ack 487"}},
      {"no timestamp", noT, {"ack 487"}},
      {"status of a user", status, {"ack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->send(c.node);
    idle();
    EXPECT_EQ(answers(*server, attr(c.node, "id")), c.answer);
  }
  EXPECT_TRUE(taken().empty());

  // An unpaired device makes every message fail to parse.
  device->SetID(std::nullopt);
  server->send(message("U5", J("8888:3@lid"), {enc("msg", "x")}));
  idle();
  EXPECT_EQ(answers(*server, "U5"), std::vector<std::string>{"ack 487"});
}

// Properly sealed messages whose sender is no user's address are refused as unparsable: the
// server hears 487 and the application nothing.
TEST_F(DecryptTest, SendersThatNameNoUserGetAck487AndNoEvent) {
  auto server = connectAndUpload();
  struct Case {
    const char* name;
    JID from;
    JID participant;  // empty: none
  };
  const JID group("123-456", GroupServer);
  const Case cases[] = {
      {"phone-number server alone", JID("", DefaultUserServer), {}},
      {"LID server alone", JID("", 0, 4, HiddenUserServer), {}},
      {"user with an @", JID("a@b", DefaultUserServer), {}},
      {"server of no users", JID("2222", "example.org"), {}},
      {"group member without a user", group, JID("", 0, 3, DefaultUserServer)},
      {"group member on the group server", group, JID("2222", GroupServer)},
  };
  // Gives each case its own peer and id: the first uses peer 0 and N1, the last peer 5 and N6.
  size_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is sealed by the very address under test, which in a group is the participant
    // and not the chat. The refusal can then be put down to the address and not to a missing
    // session.
    const JID& sender = c.participant.IsEmpty() ? c.from : c.participant;
    auto p = peer(sender, k++);
    auto m = seal(*p, text("hi"));
    const std::string id = "N" + std::to_string(k);
    binary::Attrs extra;
    if (!c.participant.IsEmpty()) extra.set("participant", c.participant);
    server->send(message(id, c.from, {enc(m.type, m.data)}, std::move(extra)));
    idle();
    EXPECT_EQ(answers(*server, id), std::vector<std::string>{"ack 487"});
    EXPECT_TRUE(takenOf<events::Message>().empty());
  }
  // A lower bound, since the cases need not all be refused with this same text.
  EXPECT_GE(warnings("Failed to parse message: message sender is not a user's address"), 1u);
}

}  // namespace
}  // namespace wa::receive::test
