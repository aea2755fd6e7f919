// Stored web messages as message events, LID pair bookkeeping, and the unified-session id and
// its sending rules.
#include "client/session.h"

#include "binary/attrs.h"
#include "prekey_fixture.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::client::test {
namespace {

using WebMsg = WAWebProtobufsWeb::WebMessageInfo;

constexpr int64_t kMondayMs = 1'699'833'600'000;  // Monday 2023-11-13 00:00:00 UTC

TEST_F(ConnTest, UnifiedSessionIDCountsMillisecondsSinceMondayOnTheServerClock) {
  build();
  struct Case {
    int64_t serverMs;
    const char* want;
  };
  const Case cases[] = {
      {kMondayMs, "0"},
      {kMondayMs - 1, "604799999"},
      {kMondayMs + 1, "1"},
      {kMondayMs + 86'400'000 + 5, "86400005"},
      {kMondayMs + 7 * 86'400'000, "0"},
  };
  for (const auto& c : cases) {
    cli->serverTimeOffsetMs = c.serverMs - clock->nowMs();
    EXPECT_EQ(getUnifiedSessionID(*cli), c.want) << c.serverMs;
  }
}

size_t unifiedSessions(const fakes::ServerConn& s) {
  size_t n = 0;
  for (const auto& node : s.record())
    if (node.Tag == "ib" && node.GetOptionalChildByTag("unified_session").second) ++n;
  return n;
}

TEST_F(ConnTest, UnifiedSessionIntervalCountsFromTheLastAttempt) {
  opts.UnifiedSessionInterval = std::chrono::minutes(10);
  paired();
  auto s = connectServer();
  sendUnifiedSession(*cli, true);  // login
  auto first = s->record().back();
  EXPECT_EQ(first.Attrs.size(), 0u);
  const Node& us = first.GetChildByTag("unified_session");
  EXPECT_EQ(us.Tag, "unified_session");
  EXPECT_EQ(us.Attrs.size(), 1u);
  EXPECT_EQ(us.AttrGetter().OptionalString("id"), getUnifiedSessionID(*cli));
  clock->advance(std::chrono::minutes(2));
  sendUnifiedSession(*cli, false);  // presence: no check
  clock->advance(std::chrono::minutes(3));
  sendUnifiedSession(*cli, true);  // second login, 5 minutes after the first
  EXPECT_EQ(unifiedSessions(*s), 2u);
  clock->advance(std::chrono::minutes(8));
  sendUnifiedSession(*cli, true);
  EXPECT_EQ(unifiedSessions(*s), 3u);

  cli->disconnect();
  clock->advance(std::chrono::minutes(11));
  sendUnifiedSession(*cli, true);
  EXPECT_EQ(log->count("Failed to send unified_session telemetry: websocket not connected"), 1u);
  EXPECT_EQ(cli->lastUnifiedSessionSendMs, clock->nowMs());
}

TEST_F(ConnTest, LoginSendsUnifiedSessionAfterConnectedWhenAnIntervalIsSet) {
  opts.UnifiedSessionInterval = std::chrono::minutes(10);
  paired();
  keys->setCount(50);
  auto s = connectServer();
  ASSERT_FALSE(s->send(Node{"success", {}, {}}));
  Event e;
  ASSERT_TRUE(waitFor<events::Connected>(e));
  ASSERT_TRUE(s->expect(fakes::stanza("ib")));
  EXPECT_EQ(s->record().back().Tag, "ib");
  EXPECT_EQ(unifiedSessions(*s), 1u);
}

TEST_F(ConnTest, StoreLIDPNMappingTakesEitherOrderAndNothingElse) {
  paired();
  enum Kind { LID, PN, OtherPN, Group };
  struct Case {
    Kind first, second;
    bool stored;
  };
  const Case cases[] = {{LID, PN, true}, {PN, LID, true}, {PN, OtherPN, false}, {Group, LID, false}, {LID, LID, false}};
  int i = 0;
  for (const auto& c : cases) {
    // Fresh users per case, so that the map's cache never answers for an earlier one.
    const std::string n = std::to_string(++i);
    const JID pn("31612340" + n, 0, 2, DefaultUserServer), lid("7788990" + n, 0, 2, HiddenUserServer);
    auto pick = [&](Kind k) {
      switch (k) {
        case LID: return lid;
        case PN: return pn;
        case OtherPN: return JID("3169999" + n, DefaultUserServer);
        default: return JID("1203633" + n, GroupServer);
      }
    };
    SCOPED_TRACE(pick(c.first).String() + " " + pick(c.second).String());
    StoreLIDPNMapping(*cli, {}, pick(c.first), pick(c.second));
    auto got = device->LIDs()->GetLIDForPN(sctx, pn.ToNonAD());
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value.User, c.stored ? lid.User : "");
  }
  EXPECT_FALSE(log->contains("Failed to store LID-PN mapping"));
}

std::shared_ptr<WebMsg> webMsg(const std::string& remote, bool fromMe, const std::string& participant = "") {
  auto m = std::make_shared<WebMsg>();
  auto* key = m->mutable_key();
  key->set_remotejid(remote);
  key->set_fromme(fromMe);
  key->set_id("3EB0ABCDEF");
  if (!participant.empty()) key->set_participant(participant);
  m->set_messagetimestamp(1'700'000'123);
  m->set_pushname("Ayla");
  m->mutable_message()->set_conversation("merhaba");
  return m;
}

TEST_F(ConnTest, ParseWebMessageFindsChatAndSender) {
  paired(kOwnLID);
  struct Case {
    const char* name;
    std::shared_ptr<WebMsg> msg;
    JID chat;
    std::string sender;  // text form, or the error
    bool isGroup;
  };
  auto selfAuthored = webMsg("120363@g.us", true);
  selfAuthored->set_originalselfauthoruserjidstring("1555000:7@s.whatsapp.net");
  auto groupOuter = webMsg("120363@g.us", false, "4411@s.whatsapp.net");
  groupOuter->set_participant("4422@lid");
  const Case cases[] = {
      {"direct", webMsg("4411@s.whatsapp.net", false), JID(), "4411@s.whatsapp.net", false},
      {"lid chat", webMsg("", false), JID("5566", HiddenUserServer), "5566@lid", false},
      {"group key participant", webMsg("120363@g.us", false, "4411@s.whatsapp.net"), JID(), "4411@s.whatsapp.net", true},
      {"group outer participant first", groupOuter, JID(), "4422@lid", true},
      {"group without sender", webMsg("120363@g.us", false), JID(), "couldn't find sender of message 3EB0ABCDEF", true},
      {"from me, phone chat", webMsg("4411@s.whatsapp.net", true), JID(), "1555000@s.whatsapp.net", false},
      {"from me, lid chat", webMsg("5566@lid", true), JID(), "987654@lid", false},
      {"from me, original author", selfAuthored, JID(), "1555000:7@s.whatsapp.net", true},
      {"bad remote", webMsg("1:2:3@s.whatsapp.net", false), JID(), "no chat JID provided and failed to parse remote JID: ", false},
      {"bad sender", webMsg("120363@g.us", false, "1:2:3@s.whatsapp.net"), JID(), "failed to parse sender of message 3EB0ABCDEF: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evt = ParseWebMessage(*cli, c.chat, c.msg);
    if (evt.err) {
      EXPECT_EQ(evt.err.message().rfind(c.sender, 0), 0u) << evt.err.message();
      continue;
    }
    const auto& info = evt.value->Info;
    EXPECT_EQ(info.Sender.String(), c.sender);
    EXPECT_EQ(info.IsGroup, c.isGroup);
    EXPECT_EQ(info.ID, "3EB0ABCDEF");
    EXPECT_EQ(info.PushName, "Ayla");
    EXPECT_EQ(info.Timestamp, Time(std::chrono::seconds(1'700'000'123)));
    ASSERT_TRUE(evt.value->Message);
    EXPECT_EQ(evt.value->Message->conversation(), "merhaba");
    EXPECT_EQ(evt.value->SourceWebMsg, c.msg);
  }
}

// The own phone's resend carries its time in unsigned seconds: beyond what a Time holds it is
// clamped to the end, never wrapped to a time before the epoch.
TEST_F(ConnTest, ParseWebMessageClampsAnOutOfRangeTimestamp) {
  paired();
  const Time top = Time(std::chrono::seconds(INT64_MAX / 1'000'000));
  for (uint64_t ts : {UINT64_MAX, uint64_t(INT64_MAX), uint64_t(INT64_MAX) + 1, uint64_t(INT64_MAX / 1'000'000) + 1}) {
    auto m = webMsg("4411@s.whatsapp.net", false);
    m->set_messagetimestamp(ts);
    auto evt = ParseWebMessage(*cli, JID(), m);
    ASSERT_FALSE(evt.err) << evt.err.message();
    EXPECT_EQ(evt.value->Info.Timestamp, top) << ts;
  }
}

TEST_F(ConnTest, ParseWebMessageUnwrapsEditsAndComments) {
  paired();
  auto m = webMsg("4411@s.whatsapp.net", false);
  auto* pm = m->mutable_message()->mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT);
  pm->mutable_key()->set_id("ORIGINAL1");
  pm->mutable_editedmessage()->set_conversation("düzeltildi");
  auto* parent = m->mutable_commentmetadata()->mutable_commentparentkey();
  parent->set_id("PARENT9");
  parent->set_participant("4433@s.whatsapp.net");
  auto evt = ParseWebMessage(*cli, JID(), m);
  ASSERT_FALSE(evt.err) << evt.err.message();
  EXPECT_EQ(evt.value->Info.ID, "ORIGINAL1");
  ASSERT_TRUE(evt.value->Message);
  EXPECT_EQ(evt.value->Message->conversation(), "düzeltildi");
  EXPECT_FALSE(evt.value->IsEdit);
  EXPECT_EQ(evt.value->Info.MsgMetaInfo.ThreadMessageID, "PARENT9");
  EXPECT_EQ(evt.value->Info.MsgMetaInfo.ThreadMessageSenderJID.String(), "4433@s.whatsapp.net");
}

TEST_F(ConnTest, ParseWebMessageOfOwnMessageNeedsADeviceJID) {
  build();  // not paired
  auto evt = ParseWebMessage(*cli, JID(), webMsg("4411@s.whatsapp.net", true));
  EXPECT_TRUE(kvt::is(evt.err, ErrNoDeviceJID));
}

}  // namespace
}  // namespace wa::client::test
