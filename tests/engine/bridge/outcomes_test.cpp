// What the status tells, against the fake world over a real WebSocket: outcomes after which the
// client does not reconnect by itself (with the reason, and a new start connects), and the
// account's name once the app-state sync brings it.
#include "types/events.h"
#include "world_fixture.h"

namespace kvt::bridgetest {
namespace {

using ::wa::binary::Node;

class OutcomesTest : public WorldBridgeTest {};

TEST_F(OutcomesTest, ARefusedLoginShowsWhyAndAStartConnectsOnceAllowed) {
  saveCompanion();
  const int64_t day = 86'400;
  struct Case {
    Node failure;
    int code;
    std::string reason, logLine;
    int64_t banUntil;
  } cases[] = {
      {Node{"failure", {{"reason", "402"}, {"code", "101"}, {"expire", std::to_string(day)}}, {}}, 402,
       "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
       "address books. The ban expires in 24h0m0s",
       "WhatsApp hesabı geçici olarak engellendi: ", clock->nowMs() + day * 1000},
      {Node{"failure", {{"reason", "409"}}, {}}, 409, "409: client user agent was rejected",
       "WhatsApp bağlantı hatası: 409: client user agent was rejected", 0},
      {Node{"failure", {{"reason", "999"}, {"message", "bilinmeyen"}}, {}}, 999, "999: unknown error",
       "WhatsApp bağlantı hatası: 999: unknown error bilinmeyen", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    emitted.clear();
    world.refuseLogins(c.failure);
    ASSERT_FALSE(wa->Start(""));
    ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) {
      return n == "wa" && p.value("status", "") == "kapali" && p.contains("reason");
    }));
    json last = emitted.all().back().second;
    EXPECT_EQ(last["reason"], c.reason);
    EXPECT_EQ(last["reasonCode"], c.code);
    EXPECT_EQ(last.value("banUntil", int64_t(0)), c.banUntil);
    for (const auto& [n, p] : emitted.all()) EXPECT_NE(p.value("status", ""), "yeniden") << "nothing retries";
    EXPECT_FALSE(wa->currentClient()) << "the dead client is not kept";
    EXPECT_TRUE(wa->HasSession()) << "the paired device stays";
    auto snap = wa->Snapshot();
    ASSERT_TRUE(snap.failure);
    EXPECT_EQ(snap.failure->reason, c.reason);
    size_t logged = 0;
    for (const auto& r : qAll("SELECT text FROM log"))
      logged += r.Str("text").rfind(c.logLine, 0) == 0;
    EXPECT_EQ(logged, 1u) << "logged once";
    mustRun("DELETE FROM log");

    // The service lets the account in again: the connect button's start reaches "bagli".
    world.refuseLogins(std::nullopt);
    int before = world.logins();
    emitted.clear();
    ASSERT_FALSE(wa->Start(""));
    json first = emitted.all().front().second;
    EXPECT_EQ(first["status"], "baglaniyor");
    EXPECT_FALSE(first.contains("reason"));
    ASSERT_TRUE(world.login(before + 1));
    ASSERT_TRUE(emitted.waitStatus("bagli"));
    EXPECT_FALSE(wa->Snapshot().failure) << "the reason is gone with the new connection";
    wa->Stop();
  }
}

// A fresh pairing knows no push name; it comes with the app-state sync after the own phone
// shares its key, and the status tells it at once, without a reconnect.
TEST_F(OutcomesTest, ThePushNameArrivesWithTheAppStateSync) {
  saveCompanion("");
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(world.login());
  ASSERT_TRUE(emitted.waitStatus("bagli"));
  ASSERT_TRUE(world.upload());
  EXPECT_EQ(wa->Snapshot().me->name, "");
  std::atomic<int> synced{0};
  wa->currentClient()->AddEventHandler([&](const ::wa::Event& e) {
    if (e.is<::wa::events::AppStateSyncComplete>()) ++synced;
  });
  emitted.clear();

  ASSERT_FALSE(world.syncPushName("Vexa Fırın"));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) {
    return n == "wa" && p["me"].is_object() && p["me"]["name"] == "Vexa Fırın";
  }));
  EXPECT_EQ(emitted.all().front().second["status"], "bagli");
  EXPECT_EQ(wa->Snapshot().me->name, "Vexa Fırın");
  EXPECT_EQ(world.logins(), 1) << "no reconnect";
  // The sync of the other collections ends before the client does.
  auto until = std::chrono::steady_clock::now() + kCap;
  while (synced.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(synced.load(), 5);
}

}  // namespace
}  // namespace kvt::bridgetest
