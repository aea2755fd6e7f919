// The real bridge on a temporary data folder whose client talks to the fake world over a real
// WebSocket; the shop's account is the world's companion device, linked before.
#pragma once

#include "api/bridge.h"
#include "bridge_fixture.h"
#include "shop/media.h"
#include "wa/world.h"

namespace kvt::bridgetest {

// The world's companion device, linked before, in the bridge's device store.
inline void saveWorldCompanion(WA& wa, ::wa::fakes::World& world, const std::string& pushName = "Vexa Bakery") {
  const auto& acc = world.phone().account();
  auto dev = wa.container()->NewDevice();
  dev->SetID(::wa::JID(acc.pnUser, 0, acc.companionDevice, ::wa::DefaultUserServer));
  dev->SetLID(::wa::JID(acc.lidUser, 0, acc.companionDevice, ::wa::HiddenUserServer));
  dev->SetPushName(pushName);
  auto adv = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  adv->set_details("details");
  adv->set_accountsignature(std::string(64, 'a'));
  adv->set_accountsignaturekey(std::string(32, 'k'));
  adv->set_devicesignature(std::string(64, 'd'));
  dev->SetAccount(adv);
  ASSERT_FALSE(dev->Save(::wa::store::Ctx()));
}

class WorldBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok);
    std::filesystem::create_directories(dir.path / "medya");
    setMediaDir(dir.path / "medya");
    wa = std::make_unique<WA>(emitted.fn());
    ASSERT_FALSE(wa->Init(dir.path));
    wa->setClock(clock.get());
    wa->setClientFactory([this](std::shared_ptr<::wa::store::Device> device, LoggerPtr,
                                const ::wa::client::ClientOptions& opts) -> Result<std::shared_ptr<::wa::api::Client>> {
      ::wa::api::ClientDeps deps{world.facts(), clock, world.connector(device, clock, log),
                                 ::wa::api::newMediaHTTPClient(world.caFile())};
      deps.keepAlive = false;
      auto made = std::make_shared<::wa::api::Client>(std::move(device), log, std::move(deps), opts);
      core = made->core().weak_from_this();
      return made;
    });
  }
  void TearDown() override { wa.reset(); }

  // The world's companion device as the store holds it after a pairing.
  void saveCompanion(const std::string& pushName = "Vexa Bakery") {
    saveWorldCompanion(*wa, world, pushName);
    ASSERT_TRUE(wa->HasSession());
  }

  testing::EngineDb dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ::wa::fakes::World world{::wa::fakes::World::Options{{}, clock.get()}};
  std::shared_ptr<::wa::fakes::RecordingLogger> log = std::make_shared<::wa::fakes::RecordingLogger>();
  Emitted emitted;
  std::unique_ptr<WA> wa;
  std::weak_ptr<::wa::client::Client> core;  // the latest client's
};

}  // namespace kvt::bridgetest
