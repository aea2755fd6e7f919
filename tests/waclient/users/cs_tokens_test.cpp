// The cs token (recipient's LID under the NCT salt) and the reporting token's field selection
// and MAC.
#include <gtest/gtest.h>

#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "proto/codec.h"
#include "store/noop.h"
#include "users/cs_tokens.h"
#include "users_fixture.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::users::test {
namespace {

namespace waE2E = WAWebProtobufsE2E;

// Keeps one salt in memory and leaves the rest to NoopStore. Setting fail makes reads of the salt
// fail, while writes and deletes go on working; puts counts writes, so a test can tell a salt left
// alone from one stored again.
class SaltStore final : public store::NoopStore {
 public:
  kvt::Result<std::string> GetNCTSalt(const store::Ctx&) override {
    if (fail) return fail;
    return salt;
  }
  kvt::Error PutNCTSalt(const store::Ctx&, std::string_view s) override {
    salt = std::string(s);
    puts++;
    return {};
  }
  kvt::Error DeleteNCTSalt(const store::Ctx&) override {
    salt.clear();
    return {};
  }
  std::string salt;
  int puts = 0;
  kvt::Error fail;
};

class CsTokenTest : public ::testing::Test {
 protected:
  // The device gets its stores and its own ID before the client is created on it. The mapping ties
  // LID 777 to phone number 555, which lets the token test reach the same LID from either address.
  void SetUp() override {
    device->Initialize(salts, lids, std::make_shared<fakes::MemoryContainer>());
    device->SetID(JID("100", 0, 1, DefaultUserServer));
    cli = client::Client::create(fakes::scriptedDeps(std::make_shared<fakes::MemConnector>(fake::testFacts()),
                                                     fake::testFacts(), clock, nullptr, device));
    ASSERT_FALSE(lids->PutLIDMapping({}, JID("777", HiddenUserServer), JID("555", DefaultUserServer)));
  }
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<SaltStore> salts = std::make_shared<SaltStore>();
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<client::Client> cli;
};

TEST_F(CsTokenTest, TokenForEligibleRecipientsOnly) {
  ASSERT_FALSE(storeNCTSalt({}, *cli, "SALT"));
  // The expected token is a MAC keyed with the salt over the bare LID. The cases for 555 and 777
  // carry different devices and still have to give this one value.
  std::string want = crypto::hmacSha256("SALT", "777@lid");
  struct Case {
    JID jid;
    bool token;
  } cases[] = {
      {JID("555", 0, 3, DefaultUserServer), true},  // phone number with a known LID, device dropped
      {JID("777", 0, 2, HiddenUserServer), true},
      {JID("556", DefaultUserServer), false},  // LID unknown
      {JID("120363", GroupServer), false},
      {JID("0", DefaultUserServer), false},
      {JID("13135550002", DefaultUserServer), false},  // a bot
      {JID("867051314767696", BotServer), false},
  };
  for (const auto& c : cases) {
    std::string tok = generateCsToken({}, *cli, c.jid);
    EXPECT_EQ(tok, c.token ? want : "") << c.jid.String();
  }
  // Also guards the loop above: an empty want would make the eligible and the refused recipients
  // look alike.
  EXPECT_EQ(want.size(), 32u);

  // An empty salt leaves the stored one; without a salt there is no token.
  ASSERT_FALSE(storeNCTSalt({}, *cli, ""));
  EXPECT_EQ(salts->salt, "SALT");
  // Still 1 after the second call, so the empty salt did not reach the store at all.
  EXPECT_EQ(salts->puts, 1);
  ASSERT_FALSE(clearNCTSalt({}, *cli));
  EXPECT_EQ(generateCsToken({}, *cli, JID("777", HiddenUserServer)), "");
  // A salt that cannot be read gives an empty token like a missing one; the caller sees no error.
  salts->fail = kvt::Error("locked");
  EXPECT_EQ(generateCsToken({}, *cli, JID("777", HiddenUserServer)), "");
}

std::string enc(const google::protobuf::MessageLite& m) { return waproto::Encode(m).value; }

TEST(ReportingToken, FieldSelection) {
  waE2E::Message text;
  text.set_conversation("hello");
  waE2E::Message textWithContext = text;
  textWithContext.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 's'));

  waE2E::Message image;
  auto* im = image.mutable_imagemessage();
  im->set_url("https://mmg/x");  // 1: not kept
  im->set_mimetype("image/jpeg");
  im->set_caption("cap");
  im->set_filesha256("sha");  // 4: not kept
  im->set_mediakey("mk");
  im->set_directpath("/v/t");
  im->set_viewonce(true);
  im->mutable_contextinfo()->set_forwardingscore(3);
  im->mutable_contextinfo()->set_isforwarded(true);
  im->mutable_contextinfo()->set_stanzaid("quoted");  // not kept
  // Built by hand with just the fields the selection keeps, so its encoding is the expected output
  // for image. A field added to image has to be added here too if it is kept.
  waE2E::Message imageKept;
  auto* ik = imageKept.mutable_imagemessage();
  ik->set_mimetype("image/jpeg");
  ik->set_caption("cap");
  ik->set_mediakey("mk");
  ik->set_directpath("/v/t");
  ik->set_viewonce(true);
  ik->mutable_contextinfo()->set_forwardingscore(3);
  ik->mutable_contextinfo()->set_isforwarded(true);

  // Only stanzaid remains in this context info. As it is not kept, the expected bytes have no
  // context info at all, not one of length zero.
  waE2E::Message imageQuoteOnly = image;
  imageQuoteOnly.mutable_imagemessage()->mutable_contextinfo()->clear_forwardingscore();
  imageQuoteOnly.mutable_imagemessage()->mutable_contextinfo()->clear_isforwarded();
  waE2E::Message imageNoContext = imageKept;
  imageNoContext.mutable_imagemessage()->clear_contextinfo();

  waE2E::Message viewOnce;
  viewOnce.mutable_viewoncemessage()->mutable_message()->set_conversation("secret");

  // Field 6 (extended text, text "b") before field 1 (conversation "a") on the wire.
  std::string outOfOrder = std::string("\x32\x03\x0a\x01", 4) + "b" + std::string("\x0a\x01", 2) + "a";
  // Tag 0x32 is field 6 with wire type 2 (6 * 8 + 2), followed by length 3 and the inner field 0a
  // 01 "b". The letters are appended separately because a hex escape takes in the hex digits after
  // it: "\x01b" would be read as one escape.
  std::string sorted = std::string("\x0a\x01", 2) + "a" + std::string("\x32\x03\x0a\x01", 4) + "b";

  // The damaged inputs each append something to a valid text. 0x0b is field 1 with the group wire
  // type 3; 0a 09 announces nine bytes where two follow; 0x80 is a varint whose continuation bit
  // has no next byte. The first two discard what was already selected, while the last just stops
  // the walk and keeps it.
  struct Case {
    const char* name;
    std::string input, want;
  } cases[] = {
      {"text alone", enc(text), enc(text)},
      {"context info dropped", enc(textWithContext), enc(text)},
      {"image sub-fields", enc(image), enc(imageKept)},
      {"context info without kept fields is left out", enc(imageQuoteOnly), enc(imageNoContext)},
      {"whole-message wrapper contributes nothing", enc(viewOnce), ""},
      {"sorted by field number", outOfOrder, sorted},
      {"group wire type discards everything", enc(text) + std::string("\x0b", 1), ""},
      {"truncated length discards everything", enc(text) + std::string("\x0a\x09", 2) + "ab", ""},
      {"unreadable tag ends the walk", enc(text) + std::string("\x80", 1), enc(text)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getReportingToken(c.input), c.want) << c.name;
}

TEST(ReportingToken, ListAndNode) {
  // The size and both ends are pinned, so adding or removing a field in the list means changing
  // this test as well.
  const auto& fields = reportingFields();
  ASSERT_EQ(fields.size(), 27u);
  EXPECT_EQ(fields.front().FieldNumber, 1);
  EXPECT_EQ(fields.back().FieldNumber, 94);
  EXPECT_TRUE(fields.back().Subfields.at(0).IsMessage);

  waE2E::Message msg;
  msg.set_conversation("hi");
  msg.mutable_messagecontextinfo()->set_messagesecret(std::string(32, 'k'));
  std::string plain = enc(msg);
  JID me("100", DefaultUserServer), to("200", 0, 4, DefaultUserServer);
  binary::Node node = getMessageReportingToken(plain, msg, me, to, "MSGID");
  ASSERT_EQ(node.Tag, "reporting");
  ASSERT_EQ(node.GetChildren().size(), 1u);
  const binary::Node& tok = node.GetChildren()[0];
  EXPECT_EQ(tok.Tag, "reporting_token");
  EXPECT_EQ(tok.Attrs.find("v")->toString(), "2");
  // The key is derived from the message secret without a salt. Its info text joins message ID,
  // sender, recipient and a fixed label in this order, so a change to one of them changes the
  // token.
  std::string key = crypto::hkdfSha256(std::string(32, 'k'), std::nullopt,
                                       "MSGID100@s.whatsapp.net200@s.whatsapp.netReport Token", 32)
                        .value;
  // What gets authenticated is the field selection, not plain itself: field 1 with length 2 and
  // "hi", without the context info that holds the secret. The MAC is then cut from 32 bytes to 16.
  std::string content = std::string("\x0a\x02", 2) + "hi";
  EXPECT_EQ(tok.Content.bytes()->str(), crypto::hmacSha256(key, content).substr(0, 16));
}

}  // namespace
}  // namespace wa::users::test
