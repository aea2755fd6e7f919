// Pair-success requests from the wire, through the pairing's handler on a connected client with
// an unpaired device in memory: whatever the request holds and however often it comes, at most
// one pairing succeeds, it names a usable device that stays stored, and a pairing that did not
// succeed leaves nothing stored. The first byte's low bit puts a container signed by the
// simulated phone for this device into the request, so that the steps behind the checks are
// reached; its next two bits repeat the request up to three more times, back to back.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "client/core.h"
#include "crypto/keys.h"
#include "node_input.h"
#include "pair/pair_success.h"
#include "pair/pairing.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/server_conn.h"
#include "wa/sim_phone.h"

namespace {

using wa::binary::Node;

struct Keys {
  wa::crypto::KeyPair noise = wa::crypto::NewKeyPair();
  wa::crypto::KeyPair identity = wa::crypto::NewKeyPair();
  std::string adv = std::string(32, '\x42');
  std::string container;  // signed by the phone for this identity and secret
  Keys() {
    wa::fakes::SimPhone phone;
    std::string pub(reinterpret_cast<const char*>(identity.Pub.data()), identity.Pub.size());
    Node req = phone.pairSuccess("seed", adv, pub);
    const auto* bytes = req.GetChildByTag("pair-success", "device-identity").Content.bytes();
    if (!bytes) std::abort();
    container = std::string(bytes->view());
  }
};

// The request with the signed container in place of its own "device-identity" content.
Node withSignedContainer(Node req, const std::string& container) {
  const auto* kids = req.Content.nodes();
  if (!kids) return req;
  wa::binary::Nodes top = *kids;
  for (auto& ps : top) {
    if (ps.Tag != "pair-success" || !ps.Content.nodes()) continue;
    wa::binary::Nodes inner = *ps.Content.nodes();
    for (auto& c : inner)
      if (c.Tag == "device-identity") c.Content = wa::binary::Bytes(container);
    ps.Content = std::move(inner);
  }
  req.Content = std::move(top);
  return req;
}

bool until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  static const auto facts = wa::fake::testFacts();
  if (size < 1) return 0;
  auto parsed = kvt::fuzz::node(data + 1, size - 1, true);
  if (!parsed) return 0;
  Node req = (data[0] & 1) ? withSignedContainer(std::move(*parsed), keys.container) : std::move(*parsed);
  const int sends = 1 + ((data[0] >> 1) & 3);

  auto device = std::make_shared<wa::store::Device>();
  device->NoiseKey = keys.noise;
  device->IdentityKey = keys.identity;
  device->SignedPreKey = wa::crypto::CreateSignedPreKey(keys.identity, 1);
  device->SetAdvSecretKey(keys.adv);
  auto box = std::make_shared<wa::fakes::MemoryContainer>();
  device->Initialize(std::make_shared<wa::fakes::MemorySignalStore>(), std::make_shared<wa::fakes::MemoryLIDStore>(),
                     box);

  auto connector = std::make_shared<wa::fakes::MemConnector>(facts);
  auto clock = std::make_shared<kvt::FakeClock>();
  auto cli = wa::client::Client::create(
      wa::fakes::scriptedDeps(connector, facts, clock, kvt::NoopLogger::instance(), device));
  auto pairing = wa::pair::Pairing::create(cli);
  std::mutex mu;
  int successes = 0;
  cli->AddEventHandler([&](const wa::Event& evt) {
    std::lock_guard lk(mu);
    if (evt.is<wa::events::PairSuccess>()) ++successes;
  });
  if (cli->connect({})) std::abort();
  auto server = connector->next();
  if (!server) std::abort();

  auto node = std::make_shared<const Node>(std::move(req));
  for (int i = 0; i < sends; ++i) pairing->handleIQ(kvt::Context(), node);
  if (!until([&] { return pairing->tasks().running() == 0; })) std::abort();
  {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), std::chrono::seconds(10));
    if (cli->waitIdle(ctx)) std::abort();
    cancel();
  }

  {
    std::lock_guard lk(mu);
    if (successes > 1) std::abort();
    if (successes == 1) {
      auto id = device->ID();
      if (!id || !wa::pair::validPairDevice(*id, device->LID()) || device->Deleted() || box->deletes > 0)
        std::abort();
    } else if (box->puts > 0 && box->deletes == 0 && device->ID()) {
      std::abort();  // a failed pairing left a device stored
    }
  }
  pairing.reset();
  cli.reset();
  return 0;
}
