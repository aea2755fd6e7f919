// Sealing and opening with message secrets: round trips for every carrier, the binding of the
// additional data, the retry with the sender the store knows, and the messages built around it.
#include <gtest/gtest.h>

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "proto/codec.h"
#include "receive/msg_secrets.h"
#include "secrets_fixture.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::receive::test {
namespace {

namespace waE2E = WAWebProtobufsE2E;

// 32 bytes long, like the secret that BuildPollCreation puts into a new poll.
const std::string kSecret(32, '\x42');

// Supplies both ends of a modification: the info of the message being modified, and the event that
// carries the sealed change. The chat, sender and id given to original() must match those under
// which the secret was stored, or sealing finds no secret.
class MsgSecretsTest : public SecretsTest {
 protected:
  // The original message: a poll (or any message) in a group, sent by origSender.
  MessageInfo original(const JID& chat, const JID& sender, const std::string& id = "ORIG1") {
    MessageInfo info;
    info.Chat = chat;
    info.Sender = sender;
    info.IsGroup = chat.Server == GroupServer;
    info.ID = id;
    return info;
  }
  // The modifying message as the receiving side sees it.
  events::Message modifying(const JID& chat, const JID& sender, std::shared_ptr<waE2E::Message> msg) {
    events::Message evt;
    evt.Info.Chat = chat;
    evt.Info.Sender = sender;
    evt.Info.IsGroup = chat.Server == GroupServer;
    evt.Info.ID = "MOD1";
    evt.RawMessage = msg;
    // Has to come after RawMessage is set, since unwrapping starts from it.
    evt.UnwrapRaw();
    return evt;
  }
  JID group = J("12036300@g.us");
  JID alice = J("2222@s.whatsapp.net");
};

TEST_F(MsgSecretsTest, EachCarrierRoundTrips) {
  // The client votes, reacts and comments on alice's message; a receiver (the same store)
  // opens them as coming from the own LID or PN.
  auto orig = original(group, alice);
  // Sealing and opening both look the secret up by chat, original sender and message id, so this
  // one entry serves all three carriers below.
  putSecret(group, alice, orig.ID, kSecret);

  auto upd = EncryptPollVote({}, *cli, orig, [] {
    waE2E::PollVoteMessage v;
    v.add_selectedoptions(std::string(32, 'a'));
    return v;
  }());
  ASSERT_FALSE(upd.err) << upd.err.message();
  auto voteMsg = std::make_shared<waE2E::Message>();
  *voteMsg->mutable_pollupdatemessage() = *upd.value;
  // A vote on a phone-number poll is sent as the phone-number device.
  auto vote = DecryptPollVote({}, *cli, modifying(group, ownPN, voteMsg));
  // The modifier's address goes into the key, so opening must name the address that sealing used:
  // the own phone number for this vote, the own LID for the reaction and the comment below.
  ASSERT_FALSE(vote.err) << vote.err.message();
  ASSERT_EQ(vote.value->selectedoptions_size(), 1);
  EXPECT_EQ(vote.value->selectedoptions(0), std::string(32, 'a'));
  // The timestamp comes from the test clock, which allows an exact comparison.
  EXPECT_EQ(upd.value->sendertimestampms(), clock->nowMs());

  waE2E::ReactionMessage reaction;
  reaction.set_text("👍");
  *reaction.mutable_key() = *getKeyFromInfo(orig);
  auto encR = EncryptReaction({}, *cli, orig, reaction);
  ASSERT_FALSE(encR.err) << encR.err.message();
  EXPECT_FALSE(reaction.has_key());  // taken out of the caller's message
  // The target key travels outside the sealed payload, because the receiver needs it to find the
  // secret before anything can be opened.
  EXPECT_EQ(encR.value->targetmessagekey().id(), orig.ID);
  EXPECT_EQ(encR.value->enciv().size(), 12u);
  auto rMsg = std::make_shared<waE2E::Message>();
  *rMsg->mutable_encreactionmessage() = *encR.value;
  auto r = DecryptReaction({}, *cli, modifying(group, ownLID, rMsg));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->text(), "👍");

  waE2E::Message comment;
  comment.set_conversation("nice");
  auto encC = EncryptComment({}, *cli, orig, comment);
  ASSERT_FALSE(encC.err) << encC.err.message();
  // In a group the chat does not tell who wrote the original, so the key has to name alice as
  // participant; the receiver derives the key from her address.
  EXPECT_EQ(encC.value->enccommentmessage().targetmessagekey().participant(), alice.String());
  auto c = DecryptComment({}, *cli, modifying(group, ownLID, encC.value));
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value->conversation(), "nice");

  // Opened as coming from someone else, the same payload does not authenticate.
  auto wrong = DecryptComment({}, *cli, modifying(group, J("3333@lid"), encC.value));
  // With 3333@lid as modifier a different key is derived and the GCM tag does not match. The cause
  // can still be recognised through the prefixes added on the way up.
  EXPECT_TRUE(kvt::is(wrong.err, crypto::ErrGcmAuth));
  EXPECT_NE(wrong.err.message().find("failed to decrypt comment: failed to decrypt secret message"),
            std::string::npos);
}

TEST_F(MsgSecretsTest, AdditionalDataOnlyForVotesEventResponsesAndBots) {
  // The modifier has device 3 so that dropping the device shows: 5555:3@lid must enter the
  // derivation as 5555@lid.
  JID mod = J("5555:3@lid"), orig = J("6666@s.whatsapp.net");
  struct Case {
    crypto::MsgSecretType useCase;
    bool hasAD;
  } cases[] = {{crypto::EncSecretPollVote, true},     {crypto::EncSecretEventResponse, true},
               {crypto::EncSecretBotMsg, true},       {crypto::EncSecretReaction, false},
               {crypto::EncSecretComment, false},     {crypto::EncSecretEventEdit, false},
               {crypto::EncSecretMessageEdit, false}, {crypto::EncSecretPollEdit, false},
               {crypto::EncSecretReportToken, false}};
  for (const auto& c : cases) {
    auto k = crypto::generateMsgSecretKey(c.useCase, mod, "ID1", orig, kSecret);
    // The explicit length of 4 keeps the zero byte that a plain C string would lose. The expected
    // data is ID1, one zero byte and 5555@lid, 12 bytes in all.
    EXPECT_EQ(k.additionalData, c.hasAD ? std::string("ID1\0", 4) + "5555@lid" : "") << c.useCase;
    // The key is HKDF over id, original sender, modifier and use case, devices dropped.
    EXPECT_EQ(k.key, crypto::hkdfSha256(kSecret, std::nullopt,
                                        "ID16666@s.whatsapp.net5555@lid" + std::string(c.useCase), 32)
                         .value);
  }

  // A vote sealed without its additional data does not open.
  putSecret(group, alice, "ORIG1", kSecret);
  // The vote is sealed by hand here because EncryptPollVote leaves no choice of additional data.
  // Key, IV and plaintext are the same in both attempts, so the additional data alone decides
  // between failure and success.
  auto k = crypto::generateMsgSecretKey(crypto::EncSecretPollVote, ownLID, "ORIG1", alice, kSecret);
  std::string iv(12, '\x01');
  waE2E::PollVoteMessage v;
  v.add_selectedoptions("x");
  auto msg = std::make_shared<waE2E::Message>();
  auto* upd = msg->mutable_pollupdatemessage();
  *upd->mutable_pollcreationmessagekey() = *getKeyFromInfo(original(group, alice));
  upd->mutable_vote()->set_enciv(iv);
  upd->mutable_vote()->set_encpayload(crypto::gcmEncrypt(k.key, iv, waproto::Encode(v).value, "").value);
  EXPECT_TRUE(kvt::is(DecryptPollVote({}, *cli, modifying(group, ownLID, msg)).err, crypto::ErrGcmAuth));
  upd->mutable_vote()->set_encpayload(crypto::gcmEncrypt(k.key, iv, waproto::Encode(v).value, k.additionalData).value);
  EXPECT_FALSE(DecryptPollVote({}, *cli, modifying(group, ownLID, msg)).err);
}

TEST_F(MsgSecretsTest, RetriesWithTheSenderTheStoreKnows) {
  // The poll's secret is stored under alice's LID; the vote names her phone number, and the
  // voter bound the LID (as the sealing side binds the stored sender).
  JID aliceLID = J("7777@lid");
  // Ties alice's phone number, which the vote names, to the LID under which the secret is stored.
  ASSERT_FALSE(lids->PutLIDMapping({}, aliceLID, alice));
  putSecret(group, aliceLID, "ORIG1", kSecret);
  JID voter = J("8888@lid");
  // Derived with alice's LID as original sender. A key derived with the phone number from the vote
  // does not fit, so opening succeeds through the second attempt with the stored sender.
  auto k = crypto::generateMsgSecretKey(crypto::EncSecretPollVote, voter, "ORIG1", aliceLID, kSecret);
  std::string iv(12, '\x02');
  waE2E::PollVoteMessage v;
  v.add_selectedoptions("opt");
  auto msg = std::make_shared<waE2E::Message>();
  auto* upd = msg->mutable_pollupdatemessage();
  upd->mutable_pollcreationmessagekey()->set_participant(alice.String());
  upd->mutable_pollcreationmessagekey()->set_id("ORIG1");
  upd->mutable_vote()->set_enciv(iv);
  upd->mutable_vote()->set_encpayload(crypto::gcmEncrypt(k.key, iv, waproto::Encode(v).value, k.additionalData).value);

  auto ok = DecryptPollVote({}, *cli, modifying(group, voter, msg));
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value->selectedoptions(0), "opt");
  kvt::LogLevel dbg = kvt::LogLevel::Debug;
  // The debug line is the evidence that the retry was taken; the decrypted vote alone would not
  // show it.
  EXPECT_EQ(log->count("Decrypted message secret with orig sender hack", &dbg), 1u);

  // A wrong key with equal senders fails at once, naming both.
  putSecret(group, alice, "ORIG2", std::string(32, '\x43'));
  upd->mutable_pollcreationmessagekey()->set_id("ORIG2");
  auto bad = DecryptPollVote({}, *cli, modifying(group, voter, msg));
  ASSERT_TRUE(kvt::is(bad.err, crypto::ErrGcmAuth));
  EXPECT_NE(bad.err.message().find("orig sender: 2222@s.whatsapp.net and 2222@s.whatsapp.net"), std::string::npos)
      << bad.err.message();

  // No secret at all.
  upd->mutable_pollcreationmessagekey()->set_id("ORIG3");
  // Nothing was stored for ORIG3, and the missing secret is reported as such and not as a failed
  // decryption.
  EXPECT_TRUE(kvt::is(DecryptPollVote({}, *cli, modifying(group, voter, msg)).err, ErrOriginalMessageSecretNotFound));
}

TEST_F(MsgSecretsTest, OriginalSenderFromTheKey) {
  // Has a device number to show that the modifier's address is returned with its device when the
  // key says the message is from me.
  JID bob = J("4444:2@s.whatsapp.net");
  struct Case {
    JID chat;
    bool fromMe;
    std::string remote, participant;
    std::string want;  // JID text, or the error text
  } cases[] = {
      {group, true, "", "", "4444:2@s.whatsapp.net"},  // the modifier's own message
      {J("2222@s.whatsapp.net"), false, "2222@s.whatsapp.net", "", "2222@s.whatsapp.net"},
      {J("7777@lid"), false, "7777@lid", "junk", "7777@lid"},
      {group, false, group.String(), "3333@lid", "3333@lid"},
      {group, false, group.String(), "",
       "failed to parse JID \"\" of original message sender: unexpected server"},
      {group, false, group.String(), "1203@g.us",
       "failed to parse JID \"1203@g.us\" of original message sender: unexpected server"},
  };
  for (const auto& c : cases) {
    events::Message evt;
    evt.Info.Chat = c.chat;
    evt.Info.Sender = bob;
    WACommon::MessageKey key;
    key.set_fromme(c.fromMe);
    key.set_remotejid(c.remote);
    key.set_participant(c.participant);
    auto r = getOrigSenderFromKey(evt, key);
    EXPECT_EQ(r.err ? r.err.message() : r.value.String(), c.want);
  }
}

TEST_F(MsgSecretsTest, SecretEncryptedEditsByType) {
  auto orig = original(group, alice);
  putSecret(group, alice, orig.ID, kSecret);
  waE2E::Message edit;
  edit.set_conversation("edited");
  std::string plain = waproto::Encode(edit).value;

  // The declared type and the use case that derives the key are passed separately, so a payload
  // can be sealed under one while the message claims another. Alice is both original sender and
  // modifier, as she edits her own message. Without a type the field stays unset.
  auto sealedAs = [&](std::optional<waE2E::SecretEncryptedMessage_SecretEncType> type, crypto::MsgSecretType use) {
    auto k = crypto::generateMsgSecretKey(use, alice, orig.ID, alice, kSecret);
    auto msg = std::make_shared<waE2E::Message>();
    auto* sem = msg->mutable_secretencryptedmessage();
    *sem->mutable_targetmessagekey() = *getKeyFromInfo(orig);
    sem->set_enciv(std::string(12, '\x03'));
    sem->set_encpayload(crypto::gcmEncrypt(k.key, sem->enciv(), plain, k.additionalData).value);
    if (type) sem->set_secretenctype(*type);
    // Sits on the outer message, outside the sealed part, so that finding it in the result proves
    // it was copied over.
    msg->mutable_messagecontextinfo()->set_messagesecret("outer");
    return modifying(group, alice, msg);
  };
  auto ok = DecryptSecretEncryptedMessage({}, *cli, sealedAs(waE2E::SecretEncryptedMessage_SecretEncType_MESSAGE_EDIT,
                                                             crypto::EncSecretMessageEdit));
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value->conversation(), "edited");
  EXPECT_EQ(ok.value->messagecontextinfo().messagesecret(), "outer");  // taken from the outer message
  // A poll option is added under the poll-edit use case. Since the use case is part of the key,
  // this opens only if the type is mapped to that same one.
  EXPECT_FALSE(DecryptSecretEncryptedMessage(
                   {}, *cli, sealedAs(waE2E::SecretEncryptedMessage_SecretEncType_POLL_ADD_OPTION, crypto::EncSecretPollEdit))
                   .err);

  struct Refused {
    std::optional<waE2E::SecretEncryptedMessage_SecretEncType> type;
    std::string text;
  } refused[] = {{waE2E::SecretEncryptedMessage_SecretEncType_MESSAGE_SCHEDULE, "unsupported secret enc type: MESSAGE_SCHEDULE"},
                 {waE2E::SecretEncryptedMessage_SecretEncType_UNKNOWN, "unsupported secret enc type: UNKNOWN"},
                 {std::nullopt, "unsupported secret enc type: UNKNOWN"}};
  // The secret is stored and the payload properly sealed, so the refusal rests on the type alone.
  // An unset type reads as the enum's default and is reported as UNKNOWN.
  for (const auto& c : refused)
    EXPECT_EQ(DecryptSecretEncryptedMessage({}, *cli, sealedAs(c.type, crypto::EncSecretMessageEdit)).err.message(), c.text);

  // A message with no content at all: each opener must answer with its own error, so that callers
  // can tell a wrong carrier from a failed decryption.
  events::Message plainText = modifying(group, alice, std::make_shared<waE2E::Message>());
  EXPECT_TRUE(kvt::is(DecryptSecretEncryptedMessage({}, *cli, plainText).err, ErrNotSecretEncryptedMessage));
  EXPECT_TRUE(kvt::is(DecryptReaction({}, *cli, plainText).err, ErrNotEncryptedReactionMessage));
  EXPECT_TRUE(kvt::is(DecryptComment({}, *cli, plainText).err, ErrNotEncryptedCommentMessage));
  EXPECT_TRUE(kvt::is(DecryptPollVote({}, *cli, plainText).err, ErrNotPollUpdateMessage));
}

TEST_F(MsgSecretsTest, SealingNeedsOwnJIDAndStoredSecret) {
  auto orig = original(group, alice);
  // No secret is stored in this test either, yet the missing own address is what gets reported, so
  // that check comes before the lookup.
  EXPECT_TRUE(kvt::is(encryptMsgSecret({}, *cli, JID(), group, alice, "X", crypto::EncSecretReaction, "p").err,
                      client::ErrNoDeviceJID));
  EXPECT_TRUE(kvt::is(encryptMsgSecret({}, *cli, ownLID, group, alice, "X", crypto::EncSecretReaction, "p").err,
                      ErrOriginalMessageSecretNotFound));
  // A store that fails must not look like a secret that is not there: the store's own error is
  // passed on behind a prefix.
  stores->failSecrets = kvt::Error("disk gone");
  auto r = encryptMsgSecret({}, *cli, ownLID, group, alice, "X", crypto::EncSecretReaction, "p");
  EXPECT_EQ(r.err.message(), "failed to get original message secret key: disk gone");
}

TEST_F(MsgSecretsTest, PollCreationAndVote) {
  struct Case {
    int count;
    uint32_t want;
  } cases[] = {{2, 2}, {3, 3}, {5, 0}, {-1, 0}};
  // With three options the count may go up to 3. Both 5 and -1 fall outside that range and become
  // 0 instead of being refused.
  for (const auto& c : cases) {
    auto m = BuildPollCreation("Q", {"a", "b", "c"}, c.count);
    EXPECT_EQ(m->pollcreationmessage().selectableoptionscount(), c.want) << c.count;
    EXPECT_EQ(m->pollcreationmessage().options_size(), 3);
    EXPECT_EQ(m->messagecontextinfo().messagesecret().size(), 32u);
  }
  auto hashes = HashPollOptions({"a", "b"});
  ASSERT_EQ(hashes.size(), 2u);
  // Options are hashed one by one in the order given; a vote carries such 32-byte hashes and not
  // the option texts.
  EXPECT_EQ(hashes[1], crypto::sha256("b"));

  // Without the poll's secret the message comes back without a poll update.
  auto v = BuildPollVote({}, *cli, original(group, alice, "NOSECRET"), {"a"});
  EXPECT_TRUE(kvt::is(v.err, ErrOriginalMessageSecretNotFound));
  // Error and message are returned together, so a caller must look at the error; a non-null
  // message does not mean that the vote was sealed.
  ASSERT_TRUE(v.value);
  EXPECT_FALSE(v.value->has_pollupdatemessage());
}

TEST_F(MsgSecretsTest, BotReplyOpensWithTheDerivedMaterial) {
  JID bot = J("867051314767696@bot");
  std::string secret(32, '\x11');
  // Bot messages derive in two steps: the message secret first gives the material, and the
  // material then gives the key for this id and pair of addresses. Using the secret directly in
  // the second step would give another key.
  std::string material = crypto::hkdfSha256(secret, std::nullopt, "Bot Message", 32).value;
  std::string key = crypto::hkdfSha256(material, std::nullopt, "Q1" + ownLID.ToNonAD().String() + bot.String(), 32).value;
  // Length 3 keeps the zero byte after Q1. The address that follows is the bot's, as the bot is
  // the one sending the reply.
  std::string ad = std::string("Q1\0", 3) + bot.String();
  std::string iv(12, '\x09');
  EncryptedSecret enc{iv, crypto::gcmEncrypt(key, iv, "reply", ad).value};
  MessageInfo info;
  info.Sender = bot;
  auto r = decryptBotMessage({}, *cli, secret, enc, "Q1", ownLID, info);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "reply");
  // One flipped bit in the ciphertext, with key, IV and additional data unchanged, must be enough
  // for the tag check to fail.
  enc.payload[0] ^= 1;
  EXPECT_TRUE(kvt::is(decryptBotMessage({}, *cli, secret, enc, "Q1", ownLID, info).err, crypto::ErrGcmAuth));
}

TEST_F(MsgSecretsTest, WASASealsWithTheRootSecret) {
  JID bot = J("867051314767696@bot");
  waE2E::Message welcome;
  welcome.mutable_protocolmessage()->set_type(waE2E::ProtocolMessage_Type_REQUEST_WELCOME_MESSAGE);
  // No root secret exists yet, and still this succeeds: a welcome request is passed through as its
  // plain encoding, unsealed.
  auto w = encryptWASAMessage({}, *cli, "M1", welcome, bot);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.value, waproto::Encode(welcome).value);

  waE2E::Message doc;
  doc.mutable_documentwithcaptionmessage()->mutable_message()->mutable_documentmessage()->set_caption("cap");
  EXPECT_EQ(encryptWASAMessage({}, *cli, "M1", doc, bot).err.message(),
            "no active WASA root secret for 867051314767696@bot");
  // What is kept for the bot is the id of a message, not the secret itself. The secret is then
  // looked up under the bot's chat, the own LID and that id.
  stores->wasaRoot[bot] = "ROOT";
  // One byte too short and one too long: a length other than 32 is refused before anything is
  // sealed.
  for (size_t n : {31u, 33u}) {
    stores->secrets.clear();
    putSecret(bot, ownLID, "ROOT", std::string(n, 'r'));
    EXPECT_EQ(encryptWASAMessage({}, *cli, "M1", doc, bot).err.message(), "invalid WASA root secret for 867051314767696@bot");
  }
  // Removes the 33-byte entry left by the last round, so that the valid secret is the sole one
  // stored.
  stores->secrets.clear();
  std::string root(32, 'r');
  putSecret(bot, ownLID, "ROOT", root);
  auto sealed = encryptWASAMessage({}, *cli, "M1", doc, bot);
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  waE2E::Message out;
  ASSERT_FALSE(waproto::Decode(sealed.value, &out));
  const auto& sem = out.secretencryptedmessage();
  // The target key points at the root message, sent by this account to the bot, and not at M1. It
  // tells the receiver which secret to start from.
  EXPECT_EQ(sem.targetmessagekey().remotejid(), bot.String());
  EXPECT_TRUE(sem.targetmessagekey().fromme());
  EXPECT_EQ(sem.targetmessagekey().id(), "ROOT");
  EXPECT_FALSE(sem.has_secretenctype());

  std::string own = ownLID.ToNonAD().String();
  std::string k1 = crypto::hkdfSha256(root, std::nullopt, "Bot Message", 32).value;
  std::string k2 = crypto::hkdfSha256(k1, std::nullopt, "M1" + own + bot.String(), 32).value;
  // The derivation uses the same order as a bot reply, id, own address, bot, but the additional
  // data ends in the own address, because this time the own side is sending. The length of 3
  // covers M1 and its zero byte.
  auto plain = crypto::gcmDecrypt(k2, sem.enciv(), sem.encpayload(), std::string("M1\0", 3) + own);
  ASSERT_FALSE(plain.err) << plain.err.message();
  waE2E::Message inner;
  ASSERT_FALSE(waproto::Decode(plain.value, &inner));
  EXPECT_EQ(inner.documentmessage().caption(), "cap");  // moved out of its wrapper
  EXPECT_FALSE(inner.has_documentwithcaptionmessage());
  // The document was built without any context info, so this metadata must have been added while
  // sealing.
  EXPECT_TRUE(inner.messagecontextinfo().botmetadata().has_capabilitymetadata());
}

}  // namespace
}  // namespace wa::receive::test
