// Notification and call stanzas and order answers, decoded from the wire and handed to the
// handlers on an unconnected client: every one logs or dispatches, never crashes.
#include <cstdint>
#include <memory>
#include <string>

#include "binary/attrs.h"
#include "binary/codec.h"
#include "client/core.h"
#include "notify/calls_orders.h"
#include "notify/devices.h"
#include "notify/dispatcher.h"
#include "store/device.h"
#include "store/noop.h"
#include "wa/facts.h"

namespace {

std::shared_ptr<wa::client::Client> makeClient() {
  auto dev = std::make_shared<wa::store::Device>();
  auto noop = std::make_shared<wa::store::NoopStore>();
  dev->Initialize(noop, noop, noop);
  dev->SetID(wa::JID("4915550000", 0, 1, wa::DefaultUserServer));
  dev->SetLID(wa::JID("90000000000001", 0, 1, wa::HiddenUserServer));
  wa::client::ClientDeps deps;
  deps.device = dev;
  deps.facts = wa::fake::testFacts();
  deps.keepAlive = false;
  return wa::client::Client::create(std::move(deps));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  static const auto cli = makeClient();
  auto decoded = wa::binary::Unmarshal(dict, std::string(reinterpret_cast<const char*>(data), size));
  if (!decoded.ok()) return 0;
  auto node = std::make_shared<const wa::binary::Node>(std::move(decoded.value));
  using namespace wa::notify;
  (void)parseCallEvent(node);
  (void)parseOrderDetailsNode(*node);
  for (const auto& c : node->GetChildren()) (void)parseOrderDetailsNode(c);

  const kvt::Context ctx;
  auto& c = *cli;
  // A cached entry for the sender, so that the change road runs.
  const wa::JID from = node->AttrGetter().OptionalJIDOrEmpty("from");
  c.userDevicesCache[from] = {{from}, "h"};
  handleDeviceNotification(ctx, c, *node);
  handleFBDeviceNotification(ctx, c, *node);
  handleOwnDevicesNotification(ctx, c, *node, from);
  handleOwnDevicesNotification(ctx, c, *node, wa::JID("4915550000", wa::DefaultUserServer));
  handlePictureNotification(ctx, c, *node);
  handleStatusNotification(ctx, c, *node);
  handleBlocklist(ctx, c, *node);
  c.userDevicesCache.clear();
  return 0;
}
