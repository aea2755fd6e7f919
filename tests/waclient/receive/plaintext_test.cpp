// Channel messages in the clear and version-3 sub-protocol parts: which events they give, what
// is reported back to the caller, and what the decoded record keeps.
#include <gtest/gtest.h>

#include "proto/armadilloutil/armadilloutil.h"
#include "receive/plaintext.h"
#include "secrets_fixture.h"
#include "v3_payloads.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::receive::test {
namespace {

using binary::Nodes;
namespace waE2E = WAWebProtobufsE2E;

// Events pile up in the inherited recorder for the whole test and eventsOf does not drain them, so
// counts below are either cumulative or compared with a count taken before the call.
class PlaintextTest : public SecretsTest {
 protected:
  // Chat and Sender are the same newsletter JID, so a warning that names 120363@newsletter does
  // not show which of the two was printed.
  MessageInfo channelInfo() {
    MessageInfo info;
    info.Chat = J("120363@newsletter");
    info.Sender = info.Chat;
    info.ID = "N1";
    return info;
  }
  // With group set to false only Chat and IsGroup change. The sender keeps device 3, so a
  // difference in outcome comes from the kind of chat alone.
  MessageInfo groupInfo(bool group = true) {
    MessageInfo info;
    info.Chat = group ? J("12036300@g.us") : J("2222@s.whatsapp.net");
    info.Sender = J("2222:3@s.whatsapp.net");
    info.IsGroup = group;
    info.ID = "V3ID";
    return info;
  }
  // Gives the serialized bytes a plaintext node carries, with the text in the extended text
  // member, which is where the assertions look for it.
  static std::string textMessage(const std::string& text) {
    waE2E::Message m;
    m.mutable_extendedtextmessage()->set_text(text);
    return waproto::Encode(m).value;
  }
};

TEST_F(PlaintextTest, ChannelMessages) {
  // The two times use different units: the edit time is in milliseconds and the original time in
  // seconds. Reading both in one unit would put one of them off by a factor of 1000.
  Node meta{"meta", {{"msg_edit_t", "1700000000123"}, {"original_msg_t", "1690000000"}}, {}};
  Node withMeta{"message", {}, Nodes{Node{"plaintext", {}, binary::Bytes(textMessage("hello"))}, meta}};
  // False means no handler failed. It does not mean a message was found, since the undecodable
  // nodes in the next test return false as well.
  EXPECT_FALSE(handlePlaintextMessage({}, *cli, channelInfo(), withMeta));
  Node bare{"message", {}, Nodes{Node{"plaintext", {}, binary::Bytes(textMessage("plain"))}}};
  EXPECT_FALSE(handlePlaintextMessage({}, *cli, channelInfo(), bare));
  // "soon" is not a number, yet the message must still be dispatched: a bad time costs only the
  // time, not the event.
  Node badMeta{"message", {}, Nodes{Node{"plaintext", {}, binary::Bytes(textMessage("x"))},
                                    Node{"meta", {{"msg_edit_t", "soon"}}, {}}}};
  EXPECT_FALSE(handlePlaintextMessage({}, *cli, channelInfo(), badMeta));

  auto msgs = eventsOf<events::Message>();
  ASSERT_EQ(msgs.size(), 3u);
  ASSERT_TRUE(msgs[0].NewsletterMeta);
  EXPECT_EQ(msgs[0].NewsletterMeta->EditTS.time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(msgs[0].NewsletterMeta->OriginalTS.time_since_epoch(), std::chrono::seconds(1690000000));
  ASSERT_TRUE(msgs[0].Message);  // unwrapped before dispatch
  EXPECT_EQ(msgs[0].Message->extendedtextmessage().text(), "hello");
  EXPECT_EQ(msgs[0].Info.ID, "N1");
  // Without a meta child the field stays unset, so a consumer can tell "no metadata" from
  // "metadata with unreadable times", which the third event shows.
  EXPECT_FALSE(msgs[1].NewsletterMeta);
  ASSERT_TRUE(msgs[2].NewsletterMeta);  // malformed values are the zero time
  EXPECT_EQ(msgs[2].NewsletterMeta->EditTS.time_since_epoch().count(), 0);

  // The very node that returned false above now returns true, so the result depends on the
  // handlers and not on the input.
  failHandlers = true;
  EXPECT_TRUE(handlePlaintextMessage({}, *cli, channelInfo(), bare));
}

TEST_F(PlaintextTest, ChannelNodesWithoutAMessage) {
  // The three nodes have no plaintext child, a plaintext child holding a string instead of bytes,
  // and bytes that are not protobuf. In the last, each 0xff has its continuation bit set, so the
  // first varint never ends and parsing fails.
  struct Case {
    Node node;
    std::string warning;  // empty: none
  } cases[] = {
      {Node{"message", {}, Nodes{Node{"meta", {}, {}}}}, ""},
      {Node{"message", {}, Nodes{Node{"plaintext", {}, "text"}}}, "doesn't have byte content"},
      {Node{"message", {}, Nodes{Node{"plaintext", {}, binary::Bytes(std::string("\xff\xff\xff", 3))}}},
       "Error unmarshaling plaintext message from 120363@newsletter"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(handlePlaintextMessage({}, *cli, channelInfo(), c.node));
    if (!c.warning.empty()) {
      EXPECT_EQ(warnings(c.warning), 1u) << c.warning;
    }
  }
  // Checked once after the loop, which covers all three nodes because events accumulate.
  EXPECT_TRUE(eventsOf<events::Message>().empty());
}

TEST_F(PlaintextTest, SubProtocolParts) {
  WAMsgApplication::MessageApplication core;
  // Calling a mutable_ accessor is enough to mark a submessage as present, even with no field set.
  // The payloads below rely on this to select a branch and leave it empty.
  core.mutable_payload()->mutable_corecontent();
  WAMsgApplication::MessageApplication business;
  business.mutable_payload()->mutable_subprotocol()->mutable_businessmessage()->set_payload("biz");
  // Version 7 is accepted here although a consumer envelope with version 2 is refused: the
  // business payload is not decoded, so its version is just passed on.
  business.mutable_payload()->mutable_subprotocol()->mutable_businessmessage()->set_version(7);
  // The sub-protocol is present but no member is chosen, whereas noContent stops one level higher,
  // at a payload with no content. Each has its own error text.
  WAMsgApplication::MessageApplication noSub;
  noSub.mutable_payload()->mutable_subprotocol();
  WAMsgApplication::MessageApplication noContent;
  noContent.mutable_payload();
  InstamadilloTransportPayload::TransportPayload add;
  add.mutable_add()->mutable_metadata()->set_sendsilently(true);
  InstamadilloTransportPayload::TransportPayload none;
  // Sets a field other than the content, so the payload is not empty but still has nothing to turn
  // into an event.
  none.set_openeb(true);

  // decodeFailed and event are not opposites: a transport with no application content decodes
  // without error and gives no event, so both are false. The error is a prefix of the message, and
  // empty means decoding succeeds.
  struct Case {
    const char* name;
    std::string plaintext;
    bool decodeFailed;
    bool event;
    std::string error;  // of decodeArmadillo
  } cases[] = {
      {"consumer v1", V3().application(consumerApp()).bytes(), false, true, ""},
      {"consumer envelope v2", V3().application(consumerApp(2)).bytes(), true, false,
       "unsupported subprotocol version 2 in "},
      {"payload version 4", V3().application(consumerApp(), 4).bytes(), true, false,
       "unsupported subprotocol version 4 in MessageTransport"},
      {"core content", V3().application(core).bytes(), true, false, "unsupported core content payload"},
      {"no sub-protocol member", V3().application(noSub).bytes(), true, false, "unsupported subprotocol type: <nil>"},
      {"no content", V3().application(noContent).bytes(), true, false,
       "unsupported application payload content type: <nil>"},
      {"business kept raw", V3().application(business).bytes(), false, true, ""},
      {"ig add", V3().ig(add).bytes(), false, true, ""},
      {"ig with nothing", V3().ig(none).bytes(), false, false, ""},
      {"transport only", V3().bytes(), false, false, ""},
      {"not a transport", std::string("\x0a\x05\x01", 3), true, false, "failed to unmarshal transport: "},
  };
  // The last case is a cut-off field: 0x0a announces field 1 as length-delimited, 0x05 promises
  // five bytes, and only one follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = eventsOf<events::FBMessage>().size();
    // The final argument is the retry count, which must come back unchanged as RetryCount in the
    // event.
    auto out = handleDecryptedArmadillo({}, *cli, groupInfo(), c.plaintext, 2);
    EXPECT_EQ(out.decodeFailed, c.decodeFailed);
    EXPECT_FALSE(out.handlerFailed);
    EXPECT_EQ(eventsOf<events::FBMessage>().size(), before + (c.event ? 1 : 0));
    // The outcome above carries only flags, so the same bytes are decoded again to reach the error
    // text.
    auto dec = decodeArmadillo(c.plaintext);
    if (c.error.empty()) {
      EXPECT_FALSE(dec.err) << dec.err.message();
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test. The
      // rest of the message, such as the type name after "version 2 in ", is left open.
      EXPECT_EQ(dec.err.message().rfind(c.error, 0), 0u) << dec.err.message();
    }
  }
  // The version errors are recognisable.
  EXPECT_TRUE(kvt::is(decodeArmadillo(V3().application(consumerApp(), 4).bytes()).err,
                      armadilloutil::ErrUnsupportedSubprotocolVersion));
  // This version sits in the consumer envelope and the one above in the payload. Both match the
  // same error value, so callers need not compare texts.
  EXPECT_TRUE(kvt::is(decodeArmadillo(V3().application(consumerApp(2)).bytes()).err,
                      armadilloutil::ErrUnsupportedSubprotocolVersion));

  // Three of the eleven cases give an event, in table order: consumer, business, then ig add.
  auto fb = eventsOf<events::FBMessage>();
  ASSERT_EQ(fb.size(), 3u);
  ASSERT_TRUE(fb[0].GetConsumerApplication());
  EXPECT_EQ(fb[0].GetConsumerApplication()->metadata().specialtextsize(),
            WAConsumerApplication::ConsumerApplication_Metadata_SpecialTextSize_MEDIUM);
  EXPECT_TRUE(fb[0].FBApplication);
  EXPECT_EQ(fb[0].RetryCount, 2);
  EXPECT_EQ(fb[0].Info.ID, "V3ID");
  // The business member is kept as raw bytes with its version, so a consumer has to decode it.
  auto* biz = std::get_if<WAMsgApplication::Unsupported_BusinessApplication>(&fb[1].Message);
  ASSERT_TRUE(biz);
  EXPECT_EQ(biz->payload, "biz");
  EXPECT_EQ(biz->version, 7);
  // The ig route fills IGTransport and leaves FBApplication unset, the reverse of the consumer
  // event, and the add payload itself is lifted into Message.
  ASSERT_TRUE(fb[2].IGTransport);
  auto* added = std::get_if<events::Ptr<InstamadilloAddMessage::AddMessagePayload>>(&fb[2].Message);
  ASSERT_TRUE(added && *added);
  EXPECT_TRUE((*added)->metadata().sendsilently());
  EXPECT_FALSE(fb[2].FBApplication);

  // The bytes are valid, so only handlerFailed may be set. The caller can then tell a refused
  // event from an unreadable message.
  failHandlers = true;
  auto failed = handleDecryptedArmadillo({}, *cli, groupInfo(), V3().application(consumerApp()).bytes(), 0);
  EXPECT_TRUE(failed.handlerFailed);
  EXPECT_FALSE(failed.decodeFailed);
}

TEST_F(PlaintextTest, SenderKeyDistributionBesideThePayloadIsKept) {
  // The decoded record keeps its transport whatever the application payload, so the
  // distribution beside it reaches the sender-key handling and the event.
  for (const std::string& plaintext : {V3().skdm("12036300@g.us", "AXOLOTL").application(consumerApp()).bytes(),
                                       V3().skdm("12036300@g.us", "AXOLOTL").ig(InstamadilloTransportPayload::TransportPayload()).bytes(),
                                       V3().skdm("12036300@g.us", "AXOLOTL").bytes()}) {
    auto dec = decodeArmadillo(plaintext);
    ASSERT_FALSE(dec.err) << dec.err.message();
    ASSERT_TRUE(dec.value.Transport);
    EXPECT_EQ(dec.value.Transport->protocol().ancillary().skdm().axolotlsenderkeydistributionmessage(), "AXOLOTL");
  }
  auto out = handleDecryptedArmadillo({}, *cli, groupInfo(),
                                      V3().skdm("12036300@g.us", "AXOLOTL").application(consumerApp()).bytes(), 0);
  EXPECT_FALSE(out.decodeFailed);
  auto fb = eventsOf<events::FBMessage>();
  // Only this call went through the handler. The loop above used decodeArmadillo, which dispatches
  // nothing.
  ASSERT_EQ(fb.size(), 1u);
  ASSERT_TRUE(fb[0].Transport);
  EXPECT_TRUE(fb[0].Transport->protocol().ancillary().has_skdm());
  EXPECT_EQ(warnings("Got sender key distribution message in non-group chat"), 0u);

  // Outside a group it is ignored with a warning, and the rest is handled as usual.
  out = handleDecryptedArmadillo({}, *cli, groupInfo(false),
                                 V3().skdm("12036300@g.us", "AXOLOTL").application(consumerApp()).bytes(), 0);
  EXPECT_FALSE(out.decodeFailed);
  // Two in total: one from the group call and one from this direct chat, whose event is not lost
  // with the ignored distribution.
  EXPECT_EQ(eventsOf<events::FBMessage>().size(), 2u);
  EXPECT_EQ(warnings("Got sender key distribution message in non-group chat 2222@s.whatsapp.net from "
                     "2222:3@s.whatsapp.net (skdm group ID 12036300@g.us)"),
            1u);
}

TEST_F(PlaintextTest, ArmadilloAndMultiDeviceMembers) {
  WAArmadilloApplication::Armadillo arm;
  arm.mutable_metadata();
  WAMsgApplication::MessageApplication app;
  auto* env = app.mutable_payload()->mutable_subprotocol()->mutable_armadillo();
  env->set_payload(waproto::Encode(arm).value);
  env->set_version(1);
  auto dec = decodeArmadillo(V3().application(app).bytes());
  ASSERT_FALSE(dec.err) << dec.err.message();
  EXPECT_TRUE(dec.value.GetArmadillo());
  // Choosing multidevice clears the armadillo member of the same message, so env must not be used
  // after this line. The new payload is empty, which is valid protobuf and decodes to a message of
  // defaults.
  app.mutable_payload()->mutable_subprotocol()->mutable_multidevice()->set_version(1);
  dec = decodeArmadillo(V3().application(app).bytes());
  ASSERT_FALSE(dec.err) << dec.err.message();
  EXPECT_TRUE(std::holds_alternative<events::Ptr<WAMultiDevice::MultiDevice>>(dec.value.Message));
}

}  // namespace
}  // namespace wa::receive::test
