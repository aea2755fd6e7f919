// Retry receipts the client sends for messages from a simulated peer that it cannot decrypt:
// the counts and their limit, the own keys from the second receipt (a bundle a new peer can
// start a session from), the continuation from a resend's count, forced keys for a missing
// sender key, and the request to the own phone after its delay on the fake clock, cancelled
// when the message decrypts after all or the client disconnects.
#include <algorithm>

#include "receive/intake.h"
#include "send/retry_hooks.h"
#include "send/retry_out.h"
#include "send_fixture.h"
#include "types/events.h"
#include "wa/sim_peer.h"

namespace wa::send::test {
namespace {

const JID kPeer("8888", 0, 3, HiddenUserServer);
const JID kRetryGroup("120363000000000009", GroupServer);

// The memory store with the one-time pre-key generation a retry receipt needs.
class KeyMintingStore final : public fakes::MemorySendStores {
 public:
  kvt::Result<std::optional<crypto::PreKey>> GenOnePreKey(const Ctx&) override {
    if (failMint) return kvt::Error("pre-key table is full");
    return std::optional<crypto::PreKey>(AddPreKey(nextID++));
  }
  std::atomic<uint32_t> nextID{1000};
  std::atomic<bool> failMint{false};
};

Node enc(const std::string& type, std::string data, binary::Attrs extra = {}) {
  extra.set("type", type);
  extra.set("v", "2");
  return Node{"enc", std::move(extra), binary::Bytes(std::move(data))};
}
Node message(const std::string& id, const JID& from, Nodes children, binary::Attrs extra = {}) {
  extra.set("from", from);
  extra.set("id", id);
  extra.set("t", "1700000000");
  extra.set("type", "text");
  return Node{"message", std::move(extra), std::move(children)};
}
std::string padded(const std::string& body) { return fakes::peerPad(text(body).SerializeAsString()); }

std::string bytesOf(const Node& n, const char* tag) {
  const auto* b = n.GetChildByTag(tag).Content.bytes();
  return b ? b->str() : std::string();
}
template <size_t N>
std::array<uint8_t, N> arrayOf(const std::string& s) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(s.size(), N);
  std::copy_n(s.begin(), std::min(N, s.size()), out.begin());
  return out;
}
uint32_t bigEndian(const std::string& s) {
  uint32_t v = 0;
  for (unsigned char c : s) v = (v << 8) | c;
  return v;
}

class RetryOutTest : public SendTest {
 protected:
  RetryOutTest() { signal = keys_; }
  void SetUp() override {
    SendTest::SetUp();
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), options());
    cli->hooks().retry = std::make_shared<SendRetryHooks>();
    receive::registerMessageHandlers(*cli);
    cli->AddEventHandler([this](const Event& e) {
      if (const auto* m = e.as<events::Message>()) {
        std::lock_guard lk(mu);
        decrypted.push_back(m->Info.ID);
        decryptedCv.notify_all();
      }
    });
    peer = fakes::SimPeer::create(kPeer.SignalAddressUser(), kPeer.Device);
    ASSERT_FALSE(peer->startSession("9100", 1, clientBundle()));
  }
  virtual client::ClientOptions options() {
    client::ClientOptions o;
    o.EnableAutoReconnect = false;
    return o;
  }

  // The client's keys as its pre-key upload would give them, with a fresh one-time key.
  fakes::PeerBundle clientBundle() {
    crypto::PreKey one = keys_->AddPreKey(keys_->nextID++);
    fakes::PeerBundle b;
    b.registrationID = device->RegistrationID;
    b.deviceID = 1;
    b.preKeyID = one.KeyID;
    b.preKeyPub = one.Pair.Pub;
    b.signedPreKeyID = device->SignedPreKey.KeyID;
    b.signedPreKeyPub = device->SignedPreKey.Pair.Pub;
    b.signature = *device->SignedPreKey.Signature;
    b.identity = device->IdentityKey.Pub;
    return b;
  }
  fakes::SimPeer::Sealed seal(fakes::SimPeer& p, const std::string& body) {
    auto r = p.encrypt("9100", 1, padded(body));
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }
  // A message from the peer that the client cannot decrypt.
  Node undecryptable(const std::string& id) {
    auto s = seal(*peer, "lost");
    return message(id, kPeer, {enc(s.type, fakes::tamper(s.data))});
  }

  std::optional<Node> retryReceipt(fakes::ServerConn& server, const std::string& id) {
    return server.expect([&](const Node& n) {
      return n.Tag == "receipt" && attr(n, "id") == id && attr(n, "type") == "retry";
    });
  }
  static size_t retryReceipts(const fakes::ServerConn& server, const std::string& id) {
    auto rec = server.record();
    return std::count_if(rec.begin(), rec.end(), [&](const Node& n) {
      return n.Tag == "receipt" && attr(n, "id") == id && attr(n, "type") == "retry";
    });
  }
  bool waitDecrypted(const std::string& id) {
    std::unique_lock lk(mu);
    return decryptedCv.wait_for(lk, kCap, [&] {
      return std::find(decrypted.begin(), decrypted.end(), id) != decrypted.end();
    });
  }
  // The own phone's device gets its session from an ordinary send, as after pairing.
  void phoneSession() {
    addUser("200", "9200", {0});
    tokenIssued(JID("9200", HiddenUserServer));
    ASSERT_FALSE(sendNow(JID("200", DefaultUserServer), text("hi")).err);
    ASSERT_TRUE(acks.next());
  }
  // The id in the unavailable-message request the own phone read from the stanza.
  std::string phoneRequestFor(const Node& stanza) {
    EXPECT_EQ(attr(stanza, "to"), "100@s.whatsapp.net");
    EXPECT_EQ(attr(stanza, "category"), "peer");
    auto opened = peers.find(ownPhone)->open(stanza.GetChildByTag("enc"), ownLIDDevice);
    if (opened.err) return "<" + opened.err.message() + ">";
    Msg m;
    EXPECT_FALSE(waproto::Decode(opened.value, &m));
    const auto& req = m.protocolmessage().peerdataoperationrequestmessage();
    EXPECT_EQ(req.peerdataoperationrequesttype(), WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
    if (req.placeholdermessageresendrequest_size() != 1) return "<no key>";
    const auto& key = req.placeholdermessageresendrequest(0).messagekey();
    EXPECT_EQ(key.remotejid(), "8888@lid");
    EXPECT_FALSE(key.fromme());
    return key.id();
  }

  std::shared_ptr<KeyMintingStore> keys_ = std::make_shared<KeyMintingStore>();
  std::unique_ptr<fakes::SimPeer> peer;
  std::mutex mu;
  std::condition_variable decryptedCv;
  std::vector<std::string> decrypted;
};

TEST_F(RetryOutTest, FourReceiptsPerMessageWithKeysFromTheSecond) {
  auto server = up();
  const Node stanza = undecryptable("R1");
  for (int want = 1; want <= 4; ++want) {
    SCOPED_TRACE(want);
    ASSERT_FALSE(server->send(stanza));
    auto receipt = retryReceipt(*server, "R1");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(attr(*receipt, "to"), kPeer.String());
    EXPECT_EQ(attr(*receipt, "category"), "");
    const Node& retry = receipt->GetChildByTag("retry");
    EXPECT_EQ(attr(retry, "count"), std::to_string(want));
    EXPECT_EQ(attr(retry, "id"), "R1");
    EXPECT_EQ(attr(retry, "t"), "1700000000");
    EXPECT_EQ(attr(retry, "v"), "1");
    EXPECT_EQ(bigEndian(bytesOf(*receipt, "registration")), 4242u);
    EXPECT_EQ(receipt->GetOptionalChildByTag("keys").second, want > 1);
    ASSERT_TRUE(server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "R1"; }));
  }
  ASSERT_FALSE(server->send(stanza));
  ASSERT_TRUE(log->waitFor("Not sending any more retry receipts for R1"));
  EXPECT_EQ(retryReceipts(*server, "R1"), 4u);
  EXPECT_FALSE(log->contains("Requested message")) << "phone requests are off by default";
}

// The keys of a receipt are a bundle: a device that lost its session starts a new one from
// them, and the client decrypts what it then sends.
TEST_F(RetryOutTest, ReceiptKeysStartAWorkingSession) {
  auto server = up();
  const Node stanza = undecryptable("R2");
  server->send(stanza);
  ASSERT_TRUE(retryReceipt(*server, "R2"));
  server->send(stanza);
  auto receipt = retryReceipt(*server, "R2");
  ASSERT_TRUE(receipt);
  const Node& keys = receipt->GetChildByTag("keys");
  EXPECT_EQ(bytesOf(keys, "type"), std::string(1, '\x05'));
  WAAdv::ADVSignedDeviceIdentity identity;
  ASSERT_FALSE(waproto::Decode(bytesOf(keys, "device-identity"), &identity));
  EXPECT_EQ(identity.details(), "signed details");

  fakes::PeerBundle b;
  b.registrationID = bigEndian(bytesOf(*receipt, "registration"));
  b.deviceID = 1;
  b.identity = arrayOf<32>(bytesOf(keys, "identity"));
  const Node& one = keys.GetChildByTag("key");
  b.preKeyID = bigEndian(bytesOf(one, "id"));
  b.preKeyPub = arrayOf<32>(bytesOf(one, "value"));
  const Node& skey = keys.GetChildByTag("skey");
  b.signedPreKeyID = bigEndian(bytesOf(skey, "id"));
  b.signedPreKeyPub = arrayOf<32>(bytesOf(skey, "value"));
  b.signature = arrayOf<64>(bytesOf(skey, "signature"));

  auto reinstalled = fakes::SimPeer::create(JID("7777", 0, 1, HiddenUserServer).SignalAddressUser(), 1);
  ASSERT_FALSE(reinstalled->startSession("9100", 1, b));
  auto fresh = seal(*reinstalled, "again");
  ASSERT_EQ(fresh.type, "pkmsg");
  server->send(message("R2b", JID("7777", 0, 1, HiddenUserServer), {enc(fresh.type, fresh.data)}));
  EXPECT_TRUE(waitDecrypted("R2b"));
}

// A message that was itself a resend (its one enc counts 3) goes on from that count; a sender
// key that is missing for a group message brings the keys with the first receipt.
TEST_F(RetryOutTest, ResendCountContinuesAndMissingSenderKeyForcesKeys) {
  auto server = up();
  auto s = seal(*peer, "resent");
  const Node resent = message("R3", kPeer, {enc(s.type, fakes::tamper(s.data), {{"count", "3"}})});
  server->send(resent);
  auto receipt = retryReceipt(*server, "R3");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(attr(receipt->GetChildByTag("retry"), "count"), "4");
  EXPECT_TRUE(receipt->GetOptionalChildByTag("keys").second);
  server->send(resent);
  ASSERT_TRUE(log->waitFor("Not sending any more retry receipts for R3"));
  EXPECT_EQ(retryReceipts(*server, "R3"), 1u);

  ASSERT_FALSE(peer->senderKeyDistribution(kRetryGroup.String()).err);  // never sent to the client
  auto group = peer->groupEncrypt(kRetryGroup.String(), padded("in the group"));
  ASSERT_FALSE(group.err) << group.err.message();
  server->send(message("R4", kRetryGroup, {enc("skmsg", group.value)}, {{"participant", kPeer}}));
  receipt = retryReceipt(*server, "R4");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(attr(*receipt, "to"), kRetryGroup.String());
  EXPECT_EQ(attr(*receipt, "participant"), kPeer.String());
  EXPECT_EQ(attr(receipt->GetChildByTag("retry"), "count"), "1");
  EXPECT_TRUE(receipt->GetOptionalChildByTag("keys").second) << "forced for want of the sender key";
}

// A pre-key that cannot be made only drops the keys; an identity that cannot be encoded drops
// the whole receipt. Either way the number is used up.
TEST_F(RetryOutTest, KeyProblemsDropKeysOrTheReceipt) {
  auto server = up();
  const Node stanza = undecryptable("R5");
  server->send(stanza);
  ASSERT_TRUE(retryReceipt(*server, "R5"));

  keys_->failMint = true;
  server->send(stanza);
  auto receipt = retryReceipt(*server, "R5");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(attr(receipt->GetChildByTag("retry"), "count"), "2");
  EXPECT_FALSE(receipt->GetOptionalChildByTag("keys").second);
  EXPECT_TRUE(log->contains("Failed to get prekey for retry receipt: pre-key table is full"));

  keys_->failMint = false;
  auto account = device->Account();
  device->SetAccount(nullptr);
  server->send(stanza);
  ASSERT_TRUE(log->waitFor("Failed to marshal account info"));
  device->SetAccount(account);
  server->send(stanza);
  receipt = retryReceipt(*server, "R5");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(attr(receipt->GetChildByTag("retry"), "count"), "4");
  EXPECT_EQ(retryReceipts(*server, "R5"), 3u);
}

class PhoneRequestTest : public RetryOutTest {
 protected:
  client::ClientOptions options() override {
    auto o = RetryOutTest::options();
    o.AutomaticMessageRerequestFromPhone = true;
    return o;
  }
};

// The first receipt arms the phone request; it goes out after its delay on the clock, unless
// the message decrypts first.
TEST_F(PhoneRequestTest, SentAfterTheDelayUnlessTheMessageDecrypts) {
  auto server = up();
  phoneSession();

  auto good = seal(*peer, "late but fine");
  server->send(message("P1", kPeer, {enc(good.type, fakes::tamper(good.data))}));
  ASSERT_TRUE(retryReceipt(*server, "P1"));
  ASSERT_TRUE(clock->waitForSleepers(1));
  server->send(message("P1", kPeer, {enc(good.type, good.data)}));
  ASSERT_TRUE(waitDecrypted("P1"));
  ASSERT_TRUE(log->waitFor("Cancelled delayed request for message P1 from phone"));

  server->send(undecryptable("P2"));
  ASSERT_TRUE(retryReceipt(*server, "P2"));
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(phoneRerequestDelay - kvt::Millis(1));
  EXPECT_EQ(clock->sleepers(), 1u) << "still waiting just before the delay";
  clock->advance(kvt::Millis(1));
  auto request = acks.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(phoneRequestFor(*request), "P2") << "the cancelled P1 asked nothing";
  ASSERT_TRUE(log->waitFor("Requested message P2 from phone"));

  // Later receipts for the same message arm nothing more.
  server->send(undecryptable("P2"));
  ASSERT_TRUE(retryReceipt(*server, "P2"));
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(PhoneRequestTest, DisconnectCancelsEveryWaitingRequest) {
  auto server = up();
  server->send(undecryptable("P3"));
  server->send(undecryptable("P4"));
  ASSERT_TRUE(clock->waitForSleepers(2));
  cli->Disconnect();
  EXPECT_TRUE(log->waitFor("Cancelled delayed request for message P3 from phone"));
  EXPECT_TRUE(log->waitFor("Cancelled delayed request for message P4 from phone"));
  EXPECT_FALSE(log->contains("Requested message"));
}

class SyncRetryTest : public RetryOutTest {
 protected:
  client::ClientOptions options() override {
    auto o = RetryOutTest::options();
    o.SynchronousAck = true;
    return o;
  }
};

// The receive road's undecryptable rows through the real hooks: one retry receipt and one ack
// for a part that fails, one ack for an unavailable message, and with acknowledgements on the
// handler's task the phone is asked at once in both cases.
TEST_F(SyncRetryTest, UndecryptableRowsGetOneAnswerAndAskThePhone) {
  auto server = up();
  phoneSession();
  struct Case {
    const char* name;
    Node node;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"tampered part", undecryptable("S1"), {"receipt retry", "ack"}},
      {"unavailable", message("S2", kPeer, {Node{"unavailable", {{"type", "view_once"}}, {}}}), {"ack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = attr(c.node, "id");
    server->send(c.node);
    auto request = acks.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(phoneRequestFor(*request), id);
    ASSERT_TRUE(server->expect([&](const Node& n) { return n.Tag == "ack" && attr(n, "id") == id; }));
    std::vector<std::string> answers;
    for (const auto& s : server->record()) {
      if (attr(s, "id") != id || (s.Tag != "ack" && s.Tag != "receipt")) continue;
      answers.push_back(s.Tag == "receipt" ? "receipt " + attr(s, "type") : s.Tag);
    }
    EXPECT_EQ(answers, c.answers);
  }
  EXPECT_EQ(clock->sleepers(), 0u) << "nothing waits on the clock";
}

}  // namespace
}  // namespace wa::send::test
