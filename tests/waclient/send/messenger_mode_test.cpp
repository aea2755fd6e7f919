// Messenger-mode sending against simulated devices that open the version-3 transport on their
// own: the attribute table, the layers of a direct and a group send, the franking tag checked
// with the franking key found inside, the group's participant hash, and the refusals.
#include "send/messenger_mode.h"

#include "send_fixture.h"
#include "wa/msgr_v3.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"

namespace wa::send::test {
namespace {

using Consumer = WAConsumerApplication::ConsumerApplication;
using Metadata = WAMsgApplication::MessageApplication_Metadata;

Consumer consumerText(const std::string& t) {
  Consumer c;
  c.mutable_payload()->mutable_content()->mutable_messagetext()->set_text(t);
  return c;
}

TEST(MessengerAttrs, Table) {
  struct Case {
    std::string name;
    std::function<void(Consumer&)> fill;
    // Values are given by position: type, media type, edit, decrypt-fail, poll type. Trailing ones
    // left out are empty, so {"poll", "", "", "hide", "vote"} has neither a media type nor an edit
    // value.
    messageAttrs want;
  };
  // The fill functions capture this helper by reference, so it must be declared before the table
  // and outlive it.
  auto content = [](Consumer& c) { return c.mutable_payload()->mutable_content(); };
  // Calling a mutable_ accessor is enough to select that kind of content, even when no field
  // inside it is set. Some rows differ by one detail only: ptt turns audio into a voice note, and
  // a view-once message takes the media type of what it wraps, or falls back to plain text when it
  // wraps nothing.
  const std::vector<Case> cases{
      {"text", [&](Consumer& c) { content(c)->mutable_messagetext()->set_text("a"); }, {"text"}},
      {"extended text", [&](Consumer& c) { content(c)->mutable_extendedtextmessage(); }, {"text"}},
      {"image", [&](Consumer& c) { content(c)->mutable_imagemessage(); }, {"media", "image"}},
      {"video", [&](Consumer& c) { content(c)->mutable_videomessage(); }, {"media", "video"}},
      {"voice note", [&](Consumer& c) { content(c)->mutable_audiomessage()->set_ptt(true); }, {"media", "ptt"}},
      {"audio", [&](Consumer& c) { content(c)->mutable_audiomessage(); }, {"media", "audio"}},
      {"document", [&](Consumer& c) { content(c)->mutable_documentmessage(); }, {"media", "document"}},
      {"sticker", [&](Consumer& c) { content(c)->mutable_stickermessage(); }, {"media", "sticker"}},
      {"location", [&](Consumer& c) { content(c)->mutable_locationmessage(); }, {"media", "location"}},
      {"live location", [&](Consumer& c) { content(c)->mutable_livelocationmessage(); }, {"media", "location"}},
      {"contact", [&](Consumer& c) { content(c)->mutable_contactmessage(); }, {"media", "vcard"}},
      {"contacts", [&](Consumer& c) { content(c)->mutable_contactsarraymessage(); }, {"media", "contact_array"}},
      {"view-once image", [&](Consumer& c) { content(c)->mutable_viewoncemessage()->mutable_imagemessage(); },
       {"media", "image"}},
      {"view-once video", [&](Consumer& c) { content(c)->mutable_viewoncemessage()->mutable_videomessage(); },
       {"media", "video"}},
      {"empty view-once", [&](Consumer& c) { content(c)->mutable_viewoncemessage(); }, {"text"}},
      {"reaction", [&](Consumer& c) { content(c)->mutable_reactionmessage(); }, {"reaction", "", "", "hide"}},
      {"edit", [&](Consumer& c) { content(c)->mutable_editmessage(); }, {"text", "", "1", "hide"}},
      {"poll creation", [&](Consumer& c) { content(c)->mutable_pollcreationmessage(); },
       {"poll", "", "", "", "creation"}},
      {"poll vote", [&](Consumer& c) { content(c)->mutable_pollupdatemessage(); }, {"poll", "", "", "hide", "vote"}},
      {"own revoke",
       [&](Consumer& c) {
         // The fromMe flag of the revoked key alone decides between edit 7 and edit 8; the admin
         // row leaves the key unset.
         c.mutable_payload()->mutable_applicationdata()->mutable_revoke()->mutable_key()->set_fromme(true);
       },
       {"text", "", "7", "hide"}},
      {"admin revoke", [&](Consumer& c) { c.mutable_payload()->mutable_applicationdata()->mutable_revoke(); },
       {"text", "", "8", "hide"}},
      {"group invite", [&](Consumer& c) { content(c)->mutable_groupinvitemessage(); }, {"text"}},
      {"signal", [&](Consumer& c) { c.mutable_payload()->mutable_signal(); }, {"text"}},
      {"sub-protocol", [&](Consumer& c) { c.mutable_payload()->mutable_subprotocol(); }, {"text"}},
      {"nothing", [&](Consumer&) {}, {"text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Consumer m;
    c.fill(m);
    EXPECT_EQ(getAttrsFromFBMessage(m), c.want);
  }
  // The function also accepts messages that are not consumer applications. An Armadillo is media
  // of type document whatever it holds, and an unrelated message such as a bare key falls back to
  // text.
  EXPECT_EQ(getAttrsFromFBMessage(WAArmadilloApplication::Armadillo()), (messageAttrs{"media", "document"}));
  EXPECT_EQ(getAttrsFromFBMessage(WACommon::MessageKey()), messageAttrs{"text"});
}

class MessengerTest : public SendTest {
 protected:
  // A user whose devices are simulated receivers addressed by phone number.
  void addPNUser(const std::string& pn, const std::string& lid, std::vector<int64_t> devices) {
    // The directory knows the user's LID too, but the receivers are registered under the phone
    // number only. A send that addressed the LID devices would therefore find no receiver that
    // could open its copies.
    dir.add(user(pn, lid, devices));
    for (int64_t d : devices) peers.add(JID(pn, 0, static_cast<uint16_t>(d), DefaultUserServer), &keys);
  }
  SendResult sendFB(JID to, const google::protobuf::MessageLite& m, const Metadata* md = nullptr,
                    std::vector<SendRequestExtra> extra = {}) {
    // The send waits for the server's answer, so it runs on its own thread and a hang shows up as
    // a failed expectation. The arguments are captured by reference and stay valid because get()
    // finishes before this function returns.
    auto f = std::async(std::launch::async, [&] { return SendFBMessage(fakes::boundedContext(), cli.get(), to, m, md, extra); });
    EXPECT_EQ(f.wait_for(kCap), std::future_status::ready);
    return f.get();
  }
  // Device 0 of the own user, distinct from ownDevice, which does the sending. It receives a copy
  // only in tests that also register it as a peer.
  const JID ownPNPhone{"100", 0, 0, DefaultUserServer};
  fakes::MsgrV3 v3{peers};
};

TEST_F(MessengerTest, DirectMessageLayersAndFrankingTag) {
  addPNUser("200", "9200", {0, 3});
  peers.add(ownPNPhone, &keys);
  auto server = up();
  const JID to("200", DefaultUserServer);
  // Each value tests a different rule: the forwarding score of 4 must survive, while the franking
  // key and the version 9 must be overwritten by the send.
  Metadata md;
  md.set_forwardingscore(4);
  md.set_frankingkey(std::string(32, 'k'));  // replaced by a fresh key
  md.set_frankingversion(9);

  auto r = sendFB(to, consumerText("selam"), &md);
  ASSERT_FALSE(r.err) << r.err.message();
  // The Messenger road leaves these two empty in its response, so the sender has to be taken from
  // the fixture when the copies are opened.
  EXPECT_TRUE(r.resp.Chat.IsEmpty());
  EXPECT_TRUE(r.resp.Sender.IsEmpty());
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(attr(*node, "to"), "200@s.whatsapp.net");
  EXPECT_EQ(attr(*node, "type"), "text");
  EXPECT_EQ(attr(*node, "id"), r.resp.ID);
  EXPECT_EQ(attr(*node, "phash"), "") << "a direct message carries no participant hash";
  std::vector<std::string> tags;
  for (const auto& c : node->GetChildren()) tags.push_back(c.Tag);
  // The order matters to this test as well: the tampering below replaces the child at index 1 and
  // relies on it being the franking node.
  EXPECT_EQ(tags, (std::vector<std::string>{"participants", "franking", "trace"}));
  const auto* rid = node->GetChildByTag("trace").GetChildByTag("request_id").Content.bytes();
  ASSERT_TRUE(rid);
  // The ID travels as 16 raw bytes, not as the 36-character text form. The version is in the high
  // half of byte 6: a byte of 0x4A shifted right by four gives 4.
  ASSERT_EQ(rid->size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(rid->view()[6]) >> 4, 4) << "a version-4 UUID";

  // The fake checks the tag: a flipped bit fails for the device that reads that copy.
  const JID second("200", 0, 3, DefaultUserServer);
  // The change is made on a copy, because the untouched stanza is opened again further down.
  Node tampered = *node;
  Nodes kids = tampered.GetChildren();
  std::string flipped(kids[1].GetChildByTag("franking_tag").Content.bytes()->view());
  // XOR with 1 flips the lowest bit of the first byte, for example 0x40 to 0x41, and leaves the
  // length alone, so only the comparison of the tag can fail.
  flipped[0] ^= 1;
  kids[1] = Node{"franking", {}, Nodes{Node{"franking_tag", {}, binary::Bytes(flipped)}}};
  tampered.Content = kids;
  // Device 3 is used up here and is left out of the loop below: a Signal ciphertext can be
  // decrypted only once in a session, so its copy could not be read a second time.
  auto bad = v3.openDirect(tampered, second, ownDevice);
  EXPECT_EQ(bad.err.message(), "franking tag does not match");

  // The comparison is on vectors, so the order counts: the recipient's devices come first, then
  // the own phone.
  EXPECT_EQ(participantJIDs(*node), (std::vector<JID>{JID("200", 0, 0, DefaultUserServer), second, ownPNPhone}))
      << "the sending device itself gets nothing";
  std::string key;
  for (const JID& jid : {JID("200", 0, 0, DefaultUserServer), ownPNPhone}) {
    SCOPED_TRACE(jid.String());
    auto o = v3.openDirect(*node, jid, ownDevice);
    ASSERT_FALSE(o.err) << o.err.message();
    // These devices had no session with the sender before, so their first message has to be a
    // pre-key message.
    EXPECT_EQ(o.encType, "pkmsg");
    // For text the attribute must be absent altogether, not present with an empty value.
    EXPECT_EQ(o.encAttrs.find("mediatype"), nullptr);
    ASSERT_TRUE(o.consumer);
    EXPECT_EQ(o.consumer->payload().content().messagetext().text(), "selam");
    EXPECT_EQ(o.app.payload().subprotocol().futureproof(), WACommon::PLACEHOLDER);
    EXPECT_EQ(o.app.metadata().forwardingscore(), 4u) << "the caller's metadata is kept";
    EXPECT_EQ(o.app.metadata().frankingversion(), 0);
    EXPECT_NE(o.app.metadata().frankingkey(), std::string(32, 'k'));
    // The last pass leaves the own phone's key here, and that is the one compared with the stored
    // message afterwards.
    key = o.app.metadata().frankingkey();
    EXPECT_FALSE(o.device.protocol().ancillary().has_skdm());
    const auto& integral = o.device.protocol().integral();
    // Only the own phone belongs to user 100. The recipient's copy must not have the destination
    // part, since that device knows the chat from the stanza.
    if (jid.User == "100") {
      ASSERT_TRUE(integral.has_dsm()) << "own devices learn the destination";
      EXPECT_EQ(integral.dsm().destinationjid(), "200@s.whatsapp.net");
      // Presence and value are checked separately: the hash is written explicitly although it is
      // empty in a direct chat.
      EXPECT_TRUE(integral.dsm().has_phash());
      EXPECT_EQ(integral.dsm().phash(), "");
    } else {
      EXPECT_FALSE(integral.has_dsm());
    }
  }
  // The ring keeps the application message for retries.
  auto kept = recentMessages(*cli).getRecentMessage(to, r.resp.ID);
  // A resend has to use the same franking key as the copies already delivered, so the stored
  // application must hold the generated key and not the caller's.
  ASSERT_TRUE(kept.fb);
  EXPECT_EQ(kept.fb->metadata().frankingkey(), key);

}

TEST_F(MessengerTest, AttributesOnTheWire) {
  addPNUser("200", "9200", {0});
  peers.add(ownPNPhone, &keys);
  auto server = up();
  const JID to("200", DefaultUserServer);
  struct Case {
    std::string name;
    // Null for the Armadillo row, which builds no consumer content. The loop tests it before the
    // call, because calling an empty std::function throws.
    std::function<void(Consumer&)> fill;
    bool armadillo;
    std::string type, mediatype, decryptFail, edit;
    std::map<std::string, std::string> meta;  // empty: no "meta" child
  };
  // The attributes land in different places. The type and edit go on the message, the media type
  // on each device's ciphertext, the poll type in the "meta" child, and decrypt-fail both on the
  // ciphertext and in "meta".
  const std::vector<Case> cases{
      {"image", [](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_imagemessage(); }, false, "media",
       "image", "", "", {}},
      {"reaction", [](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_reactionmessage(); }, false,
       "reaction", "", "hide", "", {{"decrypt-fail", "hide"}}},
      {"poll creation", [](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_pollcreationmessage(); },
       false, "poll", "", "", "", {{"polltype", "creation"}}},
      {"edit", [](Consumer& c) { c.mutable_payload()->mutable_content()->mutable_editmessage(); }, false, "text", "",
       "hide", "1", {{"decrypt-fail", "hide"}}},
      {"armadillo", nullptr, true, "media", "document", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Consumer m;
    if (c.fill) c.fill(m);
    WAArmadilloApplication::Armadillo a;
    auto r = c.armadillo ? sendFB(to, a) : sendFB(to, m);
    ASSERT_FALSE(r.err) << r.err.message();
    auto node = acks.next();
    ASSERT_TRUE(node);
    EXPECT_EQ(attr(*node, "type"), c.type);
    EXPECT_EQ(attr(*node, "edit"), c.edit);
    auto [meta, hasMeta] = node->GetOptionalChildByTag("meta");
    EXPECT_EQ(hasMeta, !c.meta.empty());
    // Copied into a map of strings so that the comparison does not depend on the order of the
    // attributes.
    std::map<std::string, std::string> gotMeta;
    if (hasMeta)
      for (const auto& [k, v] : meta.Attrs) gotMeta[std::string(k)] = v.toString();
    EXPECT_EQ(gotMeta, c.meta);
    for (const auto& [jid, o] : v3.open(*node, ownDevice)) {
      ASSERT_FALSE(o.err) << jid.String() << ": " << o.err.message();
      // A lookup that finds nothing gives a null pointer, which is mapped to an empty string so
      // that one column covers both absent and present attributes.
      EXPECT_EQ(o.encAttrs.find("mediatype") ? o.encAttrs.find("mediatype")->toString() : "", c.mediatype);
      EXPECT_EQ(o.encAttrs.find("decrypt-fail") ? o.encAttrs.find("decrypt-fail")->toString() : "", c.decryptFail);
      EXPECT_EQ(o.app.payload().subprotocol().has_armadillo(), c.armadillo);
    }
  }
}

TEST_F(MessengerTest, GroupSendWithSenderKeyAndParticipantHash) {
  addPNUser("200", "9200", {0, 2});
  peers.add(ownPNPhone, &keys);
  auto server = up();
  const JID g("120363009", GroupServer);
  {
    // Seeds the member list with user 200 and the own user. The inner scope releases the lock
    // before the send, which works on the same cache from another thread.
    client::GroupCacheLock lk(cli->groupCache, {});
    client::groupMetaCache meta;
    meta.Members = {JID("200", DefaultUserServer), JID("100", DefaultUserServer)};
    cli->groupCache.putLocked(g, meta);
  }
  Consumer img;
  img.mutable_payload()->mutable_content()->mutable_imagemessage();
  auto r = sendFB(g, img);
  ASSERT_FALSE(r.err) << r.err.message();
  auto node = acks.next();
  ASSERT_TRUE(node);
  // The hash covers four devices although only three get a copy: the sending device counts as a
  // participant but does not encrypt to itself.
  const std::vector<JID> devices{JID("200", 0, 0, DefaultUserServer), JID("200", 0, 2, DefaultUserServer), ownPNPhone,
                                 ownDevice};
  EXPECT_EQ(attr(*node, "phash"), fakes::participantHash(devices));
  // The group ciphertext must come last, after the per-device key copies. In a group the media
  // type belongs on this node.
  const auto& body = node->GetChildren().back();
  EXPECT_EQ(body.Tag, "enc");
  EXPECT_EQ(attr(body, "v"), "3");
  EXPECT_EQ(attr(body, "type"), "skmsg");
  EXPECT_EQ(attr(body, "mediatype"), "image");

  auto got = v3.open(*node, ownDevice);
  EXPECT_EQ(got.size(), 3u);
  for (const auto& [jid, o] : got) {
    SCOPED_TRACE(jid.String());
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.encAttrs.find("mediatype"), nullptr) << "the key copies carry no media type";
    EXPECT_FALSE(o.device.has_payload()) << "the content travels once, in the group body";
    // Each device copy carries just the sender key, which the device needs before it can read the
    // shared body.
    EXPECT_EQ(o.device.protocol().ancillary().skdm().groupid(), g.String());
    ASSERT_TRUE(o.body);
    EXPECT_EQ(o.body->protocol().ancillary().backupdirective().messageid(), r.resp.ID);
    EXPECT_EQ(o.body->protocol().ancillary().backupdirective().actiontype(),
              WAMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective_ActionType_UPSERT);
    // Everyone in the group reads the same body, so the destination for own devices has to go in
    // their individual copies, as checked below.
    EXPECT_FALSE(o.body->protocol().integral().has_dsm());
    EXPECT_TRUE(o.consumer && o.consumer->payload().content().has_imagemessage());
    const auto& integral = o.device.protocol().integral();
    EXPECT_EQ(integral.has_dsm(), jid.User == "100");
    if (integral.has_dsm()) {
      EXPECT_EQ(integral.dsm().destinationjid(), g.String());
      EXPECT_TRUE(integral.dsm().has_phash());
    }
  }

  // A different hash in the answer drops the cached group.
  SendRequestExtra extra;
  // Fixing the ID in advance lets the server's answer be scripted before the message exists.
  extra.ID = "FBG2";
  acks.set("FBG2", fakes::AckServer::ok("2:other"));
  ASSERT_FALSE(sendFB(g, consumerText("iki"), nullptr, {extra}).err);
  ASSERT_TRUE(acks.next());
  // The count covers the whole test, so a value of one also shows that the first send did not log
  // a mismatch.
  EXPECT_EQ(log->count("Server returned different participant list hash when sending to 120363009@g.us"), 1u);
  client::GroupCacheLock lk(cli->groupCache, {});
  EXPECT_EQ(cli->groupCache.findLocked(g), nullptr);
}

TEST_F(MessengerTest, RefusalsSendNothing) {
  addPNUser("200", "9200", {0});
  auto server = up();
  SendRequestExtra peer;
  peer.Peer = true;
  struct Case {
    std::string name;
    JID to;
    std::vector<SendRequestExtra> extra;
    std::string err;
    // Null where only the text is checked; the other rows must also match a sentinel that callers
    // can test for.
    const kvt::Sentinel* sentinel;
  };
  // Two extras are refused even though both are empty. The LID, bot and newsletter rows show that
  // this road rejects servers that the ordinary send accepts or handles separately, so a user has
  // to be addressed by phone number or Messenger JID.
  const std::vector<Case> cases{
      {"two extras", JID("200", DefaultUserServer), {SendRequestExtra{}, SendRequestExtra{}},
       "only one extra parameter may be provided to SendMessage", nullptr},
      {"a device JID", JID("200", 0, 2, DefaultUserServer), {},
       "message recipient must be a user JID with no device part", &ErrRecipientHasDevice},
      {"peer to msgr", JID("200", MessengerServer), {peer}, "peer messages to fb are not yet supported", nullptr},
      {"lid", JID("9200", HiddenUserServer), {}, "can't send message to unknown server lid", &client::ErrUnknownServer},
      {"bot", JID("867051314767696", BotServer), {}, "can't send message to unknown server bot",
       &client::ErrUnknownServer},
      {"newsletter", JID("1203630", NewsletterServer), {}, "can't send message to unknown server newsletter",
       &client::ErrUnknownServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sendFB(c.to, consumerText("hayir"), nullptr, c.extra);
    EXPECT_EQ(r.err.message(), c.err);
    if (c.sentinel) {
      EXPECT_TRUE(is(r.err, *c.sentinel));
    }
  }
  // An ordinary chat message compiles here because the parameter is the general protobuf base
  // type, so the kind is rejected at run time and the error gives the full type name.
  auto wrongType = sendFB(JID("200", DefaultUserServer), text("wa message"));
  EXPECT_EQ(wrongType.err.message(), "unsupported message type WAWebProtobufsE2E.Message");
  // Called directly because the helper passes the fixture's client, and this case needs a null
  // one.
  EXPECT_TRUE(is(SendFBMessage({}, nullptr, JID("200", DefaultUserServer), consumerText("x"), nullptr).err,
                 client::ErrClientIsNil));
  // Absence can only be shown by waiting, so this gives a stray stanza 50 ms to appear after all
  // the refusals above.
  EXPECT_FALSE(acks.next(std::chrono::milliseconds(50))) << "no message stanza went out";
  // A refused send must not leave a response waiter registered, since no answer would arrive to
  // remove it.
  EXPECT_EQ(cli->responseWaiterCount(), 0u);
  // Done last because it changes the shared device: without an ID every later send would fail with
  // this error and hide the one being tested.
  device->SetID(std::nullopt);
  EXPECT_TRUE(is(sendFB(JID("200", DefaultUserServer), consumerText("x")).err, client::ErrNoDeviceJID));
}

}  // namespace
}  // namespace wa::send::test
