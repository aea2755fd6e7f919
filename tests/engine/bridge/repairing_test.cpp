// A shop that logs out and links its account again: the customers who wrote to the old device
// are heard and answered by the new one. Driven through the real bridge and agent, the fake
// world over a real WebSocket and the fake Gemini.
#include <chrono>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "base/db.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wire_agent.h"
#include "world_fixture.h"

namespace kvt::bridgetest {
namespace {

using ::wa::JID;

const std::string kRepairPN = "905551112233";
const std::string kRepairLID = "222222222";
// A second customer, whose phone learns of the new device only from the client's retry receipt.
const std::string kLatePN = "905554445566";
const std::string kLateLID = "333333333";

class RePairingTest : public WorldBridgeTest {
 protected:
  void SetUp() override {
    WorldBridgeTest::SetUp();
    agent = wireAgent(gemini, *wa, *clock);
    world.addContact(kRepairPN, kRepairLID, "Ayşe");
    world.addContact(kLatePN, kLateLID, "Mehmet");
  }
  void TearDown() override {
    // The agent's last turn runs out on the fake clock before the bridge goes.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (agent && agent->isRunning(kCustomer) && std::chrono::steady_clock::now() < until)
      if (clock->waitForSleepers(1, std::chrono::milliseconds(20))) clock->advance(Millis(1000));
    agent.reset();
    wa->OnMessage = [](const InMsg&) { return Error(); };
    unsetenv("KVT_GEMINI_BASE_URL");
    WorldBridgeTest::TearDown();
  }

  void say(const std::string& id, const std::string& body, const std::string& pn = kRepairPN) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(body);
    ::wa::binary::Attrs a;
    a.set("notify", pn == kRepairPN ? "Ayşe" : "Mehmet");
    ASSERT_FALSE(world.deliver(JID(pn, ::wa::DefaultUserServer), id, m.SerializeAsString(), a));
  }
  size_t rowsOf(const std::string& id) { return qAll("SELECT id FROM messages WHERE wa_id=?", {id}).size(); }

  // The next text the client sent that the customer's device reads, while the fake clock moves
  // on whenever the agent waits on it; empty when none came within the real-time cap.
  std::string nextReply() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (auto got = world.nextSent(std::chrono::milliseconds(5)); got.ok()) {
        for (const auto& [jid, plain] : got.value.plain) {
          WAWebProtobufsE2E::Message m;
          if (!waproto::Decode(plain, &m) && !m.conversation().empty()) return m.conversation();
        }
      }
      if (clock->waitForSleepers(1, std::chrono::milliseconds(20)) || clock->pendingTimers() > 0)
        clock->advance(Millis(500));
    }
    return "";
  }
  // Until the message is stored and the server has the client's delivery receipt for it.
  bool stored(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (world.receipted(id) && wa->waitMessagesHandled(kCap) && rowsOf(id) == 1) return true;
      if (clock->waitForSleepers(1, std::chrono::milliseconds(10))) clock->advance(Millis(500));
    }
    return false;
  }

  ::kvt::fakes::FakeGemini gemini;
  std::unique_ptr<Agent> agent;
};

TEST_F(RePairingTest, ACustomerWhoWroteBeforeIsHeardAndAnsweredAfterANewPairing) {
  // Linked by the QR code.
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json&) { return n == "wa-qr"; }));
  ASSERT_FALSE(world.scan(wa->Snapshot().qr));
  ASSERT_TRUE(emitted.waitStatus("bagli"));
  ASSERT_TRUE(world.upload());
  gemini.pushChat(::kvt::fakes::textReply("Hoş geldiniz."));
  say("BEFORE1", "Merhaba");
  ASSERT_TRUE(stored("BEFORE1"));
  EXPECT_EQ(nextReply(), "Hoş geldiniz.");
  gemini.pushChat(::kvt::fakes::textReply("İyi günler."));
  say("LATE1", "Selam", kLatePN);
  ASSERT_TRUE(stored("LATE1"));
  EXPECT_EQ(nextReply(), "İyi günler.");

  // Logged out in the settings, then linked again by the phone code.
  ASSERT_FALSE(wa->Logout());
  EXPECT_FALSE(wa->HasSession());
  {
    // Nothing of the former device stays behind: its keys, its peers' identities and sessions.
    auto store = Db::open(dir.path / "waclient.sqlite");
    ASSERT_TRUE(store.ok()) << store.err.message();
    for (const char* table : {"waclient_device", "waclient_identity_keys", "waclient_sessions", "waclient_pre_keys"}) {
      auto rows = store.value->query(std::string("SELECT COUNT(*) AS n FROM ") + table);
      ASSERT_TRUE(rows.ok()) << rows.err.message();
      EXPECT_EQ(rows.value.at(0).Int("n"), 0) << table;
    }
  }
  emitted.clear();
  ASSERT_FALSE(wa->Start("+1 555 000 1234"));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) { return n == "wa-pair" && p != ""; }));
  std::string code;
  for (const auto& [n, p] : emitted.all())
    if (n == "wa-pair") code = p;
  ASSERT_FALSE(world.enterCode(code));
  ASSERT_TRUE(emitted.waitStatus("bagli"));
  world.unawareOfNewDevice(JID(kLatePN, ::wa::DefaultUserServer));

  // The same customer writes twice more: both are stored and answered by the new device.
  gemini.pushChat(::kvt::fakes::textReply("Kek 250 TL."));
  say("AFTER1", "Kek kaç lira?");
  ASSERT_TRUE(stored("AFTER1")) << "the first message to the new device";
  EXPECT_EQ(nextReply(), "Kek 250 TL.");
  gemini.pushChat(::kvt::fakes::textReply("Yarın 10'da açığız."));
  say("AFTER2", "Yarın açık mısınız?");
  ASSERT_TRUE(stored("AFTER2"));
  EXPECT_EQ(nextReply(), "Yarın 10'da açığız.");
  for (const char* text : {"Failed to send request to upload prekeys", "Error decrypting message"})
    EXPECT_EQ(log->count(text), 0u) << text;

  // The other one seals for the former device: the client cannot read it and asks again, the
  // second time with the new device's keys, from which the phone starts over.
  gemini.pushChat(::kvt::fakes::textReply("Tabii, bekliyoruz."));
  say("LATE2", "Yarın gelebilir miyim?", kLatePN);
  ASSERT_TRUE(stored("LATE2")) << "the message resent on a new session";
  EXPECT_EQ(nextReply(), "Tabii, bekliyoruz.");
  EXPECT_GE(log->count("Error decrypting message LATE2"), 1u);
}

}  // namespace
}  // namespace kvt::bridgetest
