/*
 * Checks both directions of the media retry exchange. Outgoing receipts are sealed by the library
 * and opened again by helpers written directly on OpenSSL, so an error shared by sealing and
 * opening code in the library cannot hide. The fixture connects a client that has a device JID to
 * an in-memory server, where sent receipts are picked up, and its event handler collects
 * MediaRetry events under a mutex. Incoming notifications are built as nodes and passed to the
 * parser and then to the handler, which must either raise an event or log the parse error.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <mutex>

#include "binary/attrs.h"
#include "client/core.h"
#include "client/errors.h"
#include "media/retry.h"
#include "store/device.h"
#include "types/events.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_conn.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace wa::media {
namespace {

using binary::Node;
using binary::Nodes;

// The receiving phone's side, on OpenSSL alone: HKDF-SHA256 without salt, then AES-256-GCM.
std::string hmac256(const std::string& key, const std::string& data) {
  // SHA-256 gives 32 bytes, so the buffer fits exactly and n comes back as 32.
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Derives the key from mediaKey, splits off the tag and decrypts. Returns nothing when the input
// is shorter than a tag, or when the key, IV, additional data or ciphertext differs from what was
// sealed.
std::optional<std::string> openSealed(const std::string& mediaKey, const std::string& iv,
                                      const std::string& sealed, const std::string& ad) {
  // The extract step of HKDF, where a missing salt stands for 32 zero bytes, the hash length.
  std::string prk = hmac256(std::string(32, '\0'), mediaKey);
  // The expand step: the first block is the HMAC of the info text followed by the byte 1. Its 32
  // bytes are just the AES-256 key, so no second block is needed.
  std::string key = hmac256(prk, std::string("WhatsApp Media Retry Notification") + char(1));
  if (sealed.size() < 16) return std::nullopt;
  // The 16-byte GCM tag follows the ciphertext.
  std::string ct = sealed.substr(0, sealed.size() - 16), tag = sealed.substr(sealed.size() - 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The cipher is chosen first without key or IV, because the IV length has to be set before the
  // IV itself is loaded.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
  EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  int n = 0;
  // A null output buffer marks this input as additional data: authenticated but not decrypted. It
  // has to go in before the ciphertext.
  EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()), int(ad.size()));
  std::string out(ct.size(), '\0');
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(ct.data()), int(ct.size()));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int fin = 0;
  // GCM compares the tag only here, so the tag is set beforehand and the decrypted bytes count for
  // nothing unless this returns 1.
  bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

const std::string kMediaKey(32, '\x5a');

TEST(MediaRetry, SealedReceiptOpensOnlyWithTheMessageIdAndIsFreshEachTime) {
  auto a = encryptMediaRetryReceipt("3EB0AAA", kMediaKey);
  auto b = encryptMediaRetryReceipt("3EB0AAA", kMediaKey);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.iv.size(), 12u);
  // Same id and same key, yet a new IV each time; reusing a GCM IV under one key would break the
  // encryption.
  EXPECT_NE(a.value.iv, b.value.iv);
  EXPECT_NE(a.value.ciphertext, b.value.ciphertext);
  for (const auto* s : {&a.value, &b.value}) {
    auto plain = openSealed(kMediaKey, s->iv, s->ciphertext, "3EB0AAA");
    ASSERT_TRUE(plain);
    WAMmsRetry::ServerErrorReceipt r;
    ASSERT_TRUE(r.ParseFromString(*plain));
    EXPECT_EQ(r.stanzaid(), "3EB0AAA");
  }
  // The message id is the additional data, so an id that differs in its last letter fails although
  // key, IV and ciphertext are right.
  EXPECT_FALSE(openSealed(kMediaKey, a.value.iv, a.value.ciphertext, "3EB0AAB"));
  EXPECT_FALSE(openSealed(std::string(32, 'x'), a.value.iv, a.value.ciphertext, "3EB0AAA"));
}

class MediaRetryClient : public ::testing::Test {
 protected:
  // The JID is set before the client is created because sending a receipt needs it: the receipt is
  // addressed to the client's own account.
  void SetUp() override {
    auto facts = fake::testFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    auto dev = std::make_shared<store::Device>();
    dev->SetID(JID("1234", 0, 7, DefaultUserServer));
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, dev));
    ASSERT_FALSE(cli->connect({}));
    server = connector->next();
    ASSERT_TRUE(server);
    cli->AddEventHandler([this](const Event& e) {
      std::lock_guard lk(mu);
      if (auto* r = e.as<events::MediaRetry>()) retries.push_back(*r);
    });
  }
  // The handler captures this, so the client is disconnected while mu and retries still exist.
  void TearDown() override { cli->disconnect(); }

  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<fakes::ServerConn> server;
  std::mutex mu;
  std::vector<events::MediaRetry> retries;
};

TEST_F(MediaRetryClient, ReceiptNamesTheChatAndTheGroupSender) {
  // The direct case is a message of our own and the group case one from somebody else, which
  // covers both values of from_me.
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group" : "direct");
    MessageInfo info;
    info.ID = group ? "ID-G" : "ID-D";
    info.Chat = group ? JID("120363", GroupServer) : JID("5550001", DefaultUserServer);
    info.Sender = JID("5550002", DefaultUserServer);
    info.IsGroup = group;
    info.IsFromMe = !group;
    ASSERT_FALSE(SendMediaRetryReceipt({}, cli.get(), info, kMediaKey));
    auto r = server->expect(fakes::stanza("receipt"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Attrs.find("id")->toString(), info.ID);
    EXPECT_EQ(r->Attrs.find("type")->toString(), "server-error");
    // The receipt goes to the user's own JID, without the 7 the device's JID was built with. The
    // chat of the message appears only inside rmr.
    EXPECT_EQ(r->Attrs.find("to")->toString(), "1234@s.whatsapp.net");
    const auto& rmr = r->GetChildByTag("rmr");
    EXPECT_EQ(rmr.Attrs.find("jid")->toString(), info.Chat.String());
    EXPECT_EQ(rmr.Attrs.find("from_me")->toString(), group ? "false" : "true");
    // The sender is named only for a group; in a direct chat the attribute is left out altogether,
    // not sent empty.
    EXPECT_EQ(rmr.Attrs.find("participant") != nullptr, group);
    auto [p, hasP] = r->GetOptionalChildByTag("encrypt", "enc_p");
    auto [iv, hasIV] = r->GetOptionalChildByTag("encrypt", "enc_iv");
    ASSERT_TRUE(hasP && hasIV && p.Content.bytes() && iv.Content.bytes());
    EXPECT_TRUE(openSealed(kMediaKey, iv.Content.bytes()->str(), p.Content.bytes()->str(), info.ID));
  }
  EXPECT_TRUE(kvt::is(SendMediaRetryReceipt({}, nullptr, MessageInfo{}, kMediaKey), client::ErrClientIsNil));
}

TEST_F(MediaRetryClient, UnpairedDeviceCannotSend) {
  // This device never had SetID called, so the send is refused for want of a JID.
  auto unpaired = client::Client::create(fakes::scriptedDeps(connector, fake::testFacts(), clock, log,
                                                             std::make_shared<store::Device>()));
  MessageInfo info;
  info.ID = "X";
  EXPECT_TRUE(kvt::is(SendMediaRetryReceipt({}, unpaired.get(), info, kMediaKey), client::ErrNoDeviceJID));
}

Node notification(binary::Attrs attrs, Nodes children) {
  attrs.set("type", "mediaretry");
  return Node{"notification", std::move(attrs), std::move(children)};
}

TEST_F(MediaRetryClient, NotificationsBecomeEventsOrLoggedErrors) {
  const Node rmr{"rmr", {{"jid", JID("5550001", DefaultUserServer)}, {"from_me", "true"}}, {}};
  const Node enc{"encrypt", {},
                 Nodes{Node{"enc_p", {}, binary::Bytes("cipher")}, Node{"enc_iv", {}, binary::Bytes("iv12")}}};
  // wantErr is the start of the expected message, since some errors go on with details. The first
  // two rows are the valid ones: the code after the loop picks them by index and counts on there
  // being exactly two.
  struct Case {
    const char* what;
    Node node;
    std::string wantErr;  // empty: an event
  } cases[] = {
      {"sealed answer", notification({{"t", "1700000000"}, {"id", "M1"}}, {rmr, enc}), ""},
      {"error wins over encrypt",
       notification({{"t", "1700000000"}, {"id", "M2"}}, {rmr, Node{"error", {{"code", "2"}}, {}}, enc}), ""},
      {"no t", notification({{"id", "M3"}}, {enc}), "[" /* the attribute error list */},
      {"no rmr", notification({{"t", "1"}, {"id", "M4"}}, {enc}), "missing <rmr> element in retry notification"},
      {"rmr without from_me",
       notification({{"t", "1"}, {"id", "M5"}}, {Node{"rmr", {{"jid", JID("5", DefaultUserServer)}}, {}}, enc}),
       "missing attributes in <rmr> tag: "},
      {"no enc_iv",
       notification({{"t", "1"}, {"id", "M6"}},
                    {rmr, Node{"encrypt", {}, Nodes{Node{"enc_p", {}, binary::Bytes("c")}}}}),
       "missing <enc_iv> element in retry notification M6"},
      {"empty enc_iv",
       notification({{"t", "1"}, {"id", "M7"}},
                    {rmr, Node{"encrypt", {}, Nodes{Node{"enc_p", {}, binary::Bytes("c")}, Node{"enc_iv", {}, {}}}}}),
       "missing <enc_iv> element in retry notification M7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parseMediaRetryNotification(c.node);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.err.message();
    } else {
      EXPECT_EQ(r.err.message().rfind(c.wantErr, 0), 0u) << r.err.message();
    }
    retries.clear();
    // The same node goes through the handler. Its event must have been delivered by the time the
    // call returns, because retries is checked straight away.
    handleMediaRetryNotification({}, *cli, c.node);
    std::lock_guard lk(mu);
    EXPECT_EQ(retries.size(), c.wantErr.empty() ? 1u : 0u);
  }
  auto ok = parseMediaRetryNotification(cases[0].node).value;
  EXPECT_EQ(ok.MessageID, "M1");
  EXPECT_EQ(UnixSeconds(ok.Timestamp), 1700000000);
  EXPECT_TRUE(ok.FromMe);
  // The rmr element has no participant, which leaves the sender empty and is not an error.
  EXPECT_TRUE(ok.SenderID.IsEmpty());
  EXPECT_EQ(ok.Ciphertext, "cipher");
  EXPECT_EQ(ok.IV, "iv12");
  EXPECT_FALSE(ok.Error);
  auto err = parseMediaRetryNotification(cases[1].node).value;
  ASSERT_TRUE(err.Error);
  EXPECT_EQ(err.Error->Code, 2);
  // The node holds both an error and a sealed answer; once the error is taken, the ciphertext and
  // IV stay empty.
  EXPECT_TRUE(err.Ciphertext.empty() && err.IV.empty());
  // Seven cases less the two valid ones make five log lines. Each bad node was also parsed
  // directly, so a parser that logged by itself would double the count.
  EXPECT_EQ(log->count("Failed to parse media retry notification: "), std::size(cases) - 2);
}

}  // namespace
}  // namespace wa::media
