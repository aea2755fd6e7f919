// The send road's bot, status and token branches against decrypting devices: an inline bot's
// own copy in the "bot" child, direct messages to bots (the assistant bot reading a sealed
// layer), the status post to the status audience under a sender key, the reporting, privacy and
// cs tokens after the other children, and the timings' log object.
#include "send_fixture.h"

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "send/bot.h"
#include "users/cs_tokens.h"

namespace wa::send::test {
namespace {

const JID kBot("867051314767696", BotServer);
const JID kWASA("1807055946647697", BotServer);
const JID kOwnLID("9100", HiddenUserServer);

std::string hkdf(std::string_view key, const std::string& info) {
  auto r = crypto::hkdfSha256(key, std::nullopt, info, 32);
  EXPECT_FALSE(r.err);
  return r.value;
}

std::string bytesOf(const Node& n) { return n.Content.bytes() ? std::string(n.Content.bytes()->view()) : ""; }

// The children's tags, without the ones every message has (the device list and, for pre-key
// messages, the identity).
std::vector<std::string> extraTags(const Node& message) {
  std::vector<std::string> out;
  for (const auto& c : message.GetChildren())
    if (c.Tag != "participants" && c.Tag != "device-identity") out.push_back(c.Tag);
  return out;
}

// The reporting token the recipient can check: keyed from the secret inside what it decrypted,
// over the fields the token covers.
std::string expectedReportingToken(const std::string& plaintext, const std::string& id, const JID& sender,
                                   const JID& chat) {
  Msg m;
  EXPECT_FALSE(waproto::Decode(plaintext, &m));
  const std::string& secret = m.messagecontextinfo().messagesecret();
  EXPECT_EQ(secret.size(), 32u);
  std::string key = hkdf(secret, id + sender.ToNonAD().String() + chat.ToNonAD().String() + "Report Token");
  return crypto::hmacSha256(key, users::getReportingToken(plaintext)).substr(0, 16);
}

TEST_F(SendTest, InlineBotGetsItsOwnCopyInTheBotChild) {
  addUser("200", "9200", {0});
  peers.add(kBot, &keys);
  auto server = up();
  tokenIssued(JID("9200", HiddenUserServer));
  Msg m;
  m.mutable_extendedtextmessage()->set_text("@bot fiyat?");
  SendRequestExtra extra;
  extra.InlineBotJID = kBot;

  auto r = sendNow(JID("200", DefaultUserServer), m, {extra});
  ASSERT_FALSE(r.err) << r.err.message();
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(extraTags(*node), std::vector<std::string>{"bot"});
  const Node& bot = node->GetChildByTag("bot");
  EXPECT_TRUE(bot.Attrs.empty());
  ASSERT_EQ(bot.GetChildren().size(), 1u);
  EXPECT_EQ(attr(bot.GetChildren()[0], "jid"), kBot.String());

  // The chat gets the invocation, with the secret that the bot's copy is keyed from.
  auto got = openAll(*node, ownLIDDevice);
  const Msg& chat = got[JID("9200", 0, 0, HiddenUserServer)];
  ASSERT_TRUE(chat.has_botinvokemessage());
  const Msg& invoked = chat.botinvokemessage().message();
  EXPECT_EQ(invoked.extendedtextmessage().text(), "@bot fiyat?");
  EXPECT_EQ(invoked.messagecontextinfo().botmetadata().personaid(), kDefaultBotPersona);
  EXPECT_FALSE(invoked.messagecontextinfo().has_messagesecret());
  const std::string secret = chat.messagecontextinfo().messagesecret();
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(got[ownPhone].devicesentmessage().message().botinvokemessage().message().extendedtextmessage().text(),
            "@bot fiyat?");

  auto opened = peers.find(kBot)->open(bot.GetChildren()[0].GetChildByTag("enc"), ownLIDDevice);
  ASSERT_FALSE(opened.err) << opened.err.message();
  Msg forBot;
  ASSERT_FALSE(waproto::Decode(opened.value, &forBot));
  EXPECT_EQ(forBot.botinvokemessage().message().extendedtextmessage().text(), "@bot fiyat?");
  EXPECT_EQ(forBot.messagecontextinfo().botmetadata().personaid(), kDefaultBotPersona);
  EXPECT_EQ(forBot.messagecontextinfo().botmessagesecret(), hkdf(secret, "Bot Message"));
  EXPECT_FALSE(forBot.messagecontextinfo().has_messagesecret()) << "the bot never sees the chat's secret";

  // The secret stays for reading the bot's answer.
  std::lock_guard lk(signal->mu_);
  EXPECT_EQ((signal->secrets[{JID("9200", HiddenUserServer), kOwnLID, r.resp.ID}]), secret);
}

TEST_F(SendTest, DirectMessagesToBots) {
  peers.add(kBot, &keys);
  peers.add(kWASA, &keys);
  auto server = up();

  // An ordinary bot: its one device and the own devices, sent as the own LID.
  auto r = sendNow(kBot, text("merhaba bot"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.resp.Sender, ownLIDDevice);
  EXPECT_EQ(r.resp.Chat, kBot);
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(attr(*node, "to"), kBot.String());
  EXPECT_EQ(attr(*node, "peer_recipient_pn"), "");
  auto got = openAll(*node, ownLIDDevice);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[kBot].conversation(), "merhaba bot");
  EXPECT_EQ(got[kBot].messagecontextinfo().botmetadata().personaid(), kDefaultBotPersona);
  EXPECT_EQ(got[kBot].messagecontextinfo().messagesecret().size(), 32u);
  EXPECT_EQ(got[ownPhone].devicesentmessage().message().conversation(), "merhaba bot");

  // The assistant bot needs the chat's root secret: without it nothing goes out.
  auto refused = sendNow(kWASA, text("soru"));
  EXPECT_EQ(refused.err.message(), "no active WASA root secret for 1807055946647697@bot");
  EXPECT_FALSE(acks.next(50ms));

  // With it, the bot reads the message under a layer sealed from that secret; the own phone
  // reads it plain.
  const std::string root(32, '\x07');
  {
    std::lock_guard lk(signal->mu_);
    signal->wasaRoots[kWASA] = "ROOT-1";
    signal->secrets[{kWASA, kOwnLID, "ROOT-1"}] = root;
  }
  auto r2 = sendNow(kWASA, text("soru"));
  ASSERT_FALSE(r2.err) << r2.err.message();
  auto node2 = acks.next();
  ASSERT_TRUE(node2);
  auto got2 = openAll(*node2, ownLIDDevice);
  EXPECT_EQ(got2[ownPhone].devicesentmessage().message().conversation(), "soru");
  const auto& sealed = got2[kWASA].secretencryptedmessage();
  EXPECT_EQ(sealed.targetmessagekey().remotejid(), "1807055946647697@bot");
  EXPECT_TRUE(sealed.targetmessagekey().fromme());
  EXPECT_EQ(sealed.targetmessagekey().id(), "ROOT-1");
  const std::string& id = r2.resp.ID;
  std::string key = hkdf(hkdf(root, "Bot Message"), id + "9100@lid" + "1807055946647697@bot");
  auto plain = crypto::gcmDecrypt(key, sealed.enciv(), sealed.encpayload(), id + std::string(1, '\0') + "9100@lid");
  ASSERT_FALSE(plain.err) << plain.err.message();
  Msg inner;
  ASSERT_FALSE(waproto::Decode(plain.value, &inner));
  EXPECT_EQ(inner.conversation(), "soru");
  EXPECT_EQ(inner.messagecontextinfo().botmetadata().personaid(), kWASAPersona);
}

TEST_F(SendTest, StatusGoesToTheStatusAudienceUnderASenderKey) {
  addUser("200", "9200", {0, 2});
  addUser("300", "9300", {0});
  addUser("400", "9400", {0});
  // The audience is addressed by phone number; the sessions live under the LIDs.
  for (auto [pn, lid, d] : std::vector<std::tuple<std::string, std::string, uint16_t>>{
           {"200", "9200", 0}, {"200", "9200", 2}, {"300", "9300", 0}, {"400", "9400", 0}, {"100", "9100", 0}})
    peers.alias(JID(pn, 0, d, DefaultUserServer), JID(lid, 0, d, HiddenUserServer), &keys);
  {
    std::lock_guard lk(signal->mu_);
    signal->contacts[JID("200", DefaultUserServer)].FullName = "Ayşe";
    signal->contacts[JID("300", DefaultUserServer)].FullName = "Can";
    signal->contacts[JID("400", DefaultUserServer)].PushName = "saved by no one";
  }
  auto server = up();
  hideStatusFrom(*server, {JID("300", DefaultUserServer)});  // everyone in the contacts but 300

  auto r = sendNow(StatusBroadcastAddress(), text("yeni ürünler geldi"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.resp.Chat, StatusBroadcastAddress());
  EXPECT_EQ(r.resp.Sender, ownDevice);
  auto node = acks.next();
  ASSERT_TRUE(node);
  EXPECT_EQ(attr(*node, "to"), "status@broadcast");
  EXPECT_EQ(attr(*node, "addressing_mode"), "");
  const std::vector<JID> reached{JID("200", 0, 0, DefaultUserServer), JID("200", 0, 2, DefaultUserServer),
                                 JID("100", 0, 0, DefaultUserServer)};
  auto devices = participantJIDs(*node);
  EXPECT_EQ(std::set<JID>(devices.begin(), devices.end()), std::set<JID>(reached.begin(), reached.end()));
  std::vector<JID> hashed = reached;
  hashed.push_back(ownDevice);
  EXPECT_EQ(attr(*node, "phash"), fakes::participantHash(hashed));
  ASSERT_FALSE(node->GetChildren().empty());
  EXPECT_EQ(attr(node->GetChildren().back(), "type"), "skmsg");
  // The key is the own LID's, as for groups.
  auto got = openAll(*node, ownLIDDevice);
  EXPECT_EQ(got.size(), 3u);
  for (const auto& [jid, m] : got) EXPECT_EQ(m.conversation(), "yeni ürünler geldi") << jid.String();
}

TEST_F(SendTest, TokensFollowTheOtherChildren) {
  cli->Disconnect();
  client::ClientOptions opts;
  opts.EnableAutoReconnect = false;
  opts.SendReportingTokens = true;
  cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), opts);
  addUser("200", "9200", {0});
  addUser("300", "9300", {0});
  const JID lid200("9200", HiddenUserServer), lid300("9300", HiddenUserServer);
  const std::string salt = "the account's nct salt";
  {
    std::lock_guard lk(signal->mu_);
    signal->nctSalt = salt;
    signal->tokens[lid300] = store::PrivacyToken{lid300, "tc-token-300", Time(std::chrono::milliseconds(clock->nowMs())), {}};
  }
  auto server = up();
  tokenIssued(lid300);
  const JID g("120363009", GroupServer);
  {
    client::GroupCacheLock lk(cli->groupCache, {});
    client::groupMetaCache meta;
    meta.AddressingMode = "lid";
    meta.Members = {lid200, kOwnLID};
    cli->groupCache.putLocked(g, meta);
  }
  Msg reaction;
  reaction.mutable_reactionmessage()->set_text("👍");
  reaction.mutable_reactionmessage()->mutable_key()->set_id("EARLIER");

  struct Case {
    std::string name;
    JID to;
    Msg msg;
    std::vector<std::string> tags;  // children after the device list and the identity
    std::string last;               // content of the last token child
    JID reader;                     // a device of the recipient
  };
  const std::string cs = crypto::hmacSha256(salt, "9200@lid");
  const JID dev200("9200", 0, 0, HiddenUserServer), dev300("9300", 0, 0, HiddenUserServer);
  const std::vector<Case> cases{
      {"no privacy token: the cs token", JID("200", DefaultUserServer), text("a"), {"reporting", "cstoken"}, cs, dev200},
      {"a privacy token wins", JID("300", DefaultUserServer), text("b"), {"reporting", "tctoken"}, "tc-token-300",
       dev300},
      {"reactions carry no reporting token", JID("200", DefaultUserServer), reaction, {"cstoken"}, cs, dev200},
      {"groups: reporting after the group ciphertext, no tokens", g, text("c"), {"enc", "reporting"}, "", dev200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sendNow(c.to, c.msg);
    ASSERT_FALSE(r.err) << r.err.message();
    auto node = acks.next();
    ASSERT_TRUE(node);
    EXPECT_EQ(extraTags(*node), c.tags);
    if (!c.last.empty()) {
      EXPECT_EQ(bytesOf(node->GetChildren().back()), c.last);
    }
    if (std::find(c.tags.begin(), c.tags.end(), "reporting") == c.tags.end()) continue;
    // The token covers what the recipient decrypted, not the own devices' copy.
    auto opened = peers.open(*node, ownLIDDevice);
    const auto& recipient = opened[c.reader];
    ASSERT_FALSE(recipient.err) << recipient.err.message();
    const Node& tok = node->GetChildByTag("reporting").GetChildByTag("reporting_token");
    EXPECT_EQ(attr(tok, "v"), "2");
    EXPECT_EQ(bytesOf(tok), expectedReportingToken(recipient.plaintext, r.resp.ID, ownLIDDevice, r.resp.Chat));
  }

  // The first message to 200 asked the server to issue this account's token to it.
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
  auto req = privacyRequests.pop(ctx);
  cancel();
  ASSERT_FALSE(req.err);
  const Node& token = req.value.GetChildByTag("tokens").GetChildByTag("token");
  EXPECT_EQ(attr(token, "jid"), "9200@lid");
  EXPECT_EQ(attr(token, "type"), "trusted_contact");
}

TEST(MessageDebugTimingsTest, LogObjectKeepsFieldOrderAndLeavesOutZeroOptionals) {
  using kvt::Millis;
  MessageDebugTimings all{Millis(1), Millis(2), Millis(3), Millis(4), Millis(5),
                          Millis(6), Millis(7), Millis(8), Millis(9), Millis(75000)};
  EXPECT_EQ(timingsLogObject(all),
            R"({"lid_fetch":"1ms","queue":"2ms","marshal":"3ms","get_participants":"4ms","get_devices":"5ms",)"
            R"("group_encrypt":"6ms","peer_encrypt":"7ms","send":"8ms","resp":"9ms","retry":"75000ms"})");
  EXPECT_EQ(timingsLogObject(MessageDebugTimings{}),
            R"({"queue":"0ms","marshal":"0ms","get_devices":"0ms","peer_encrypt":"0ms","send":"0ms","resp":"0ms"})");
}

}  // namespace
}  // namespace wa::send::test
