// The client as a whole over a real WebSocket on 127.0.0.1 against the fake world: a fresh
// device on the SQL store pairs with the simulated phone, comes back after the stream restart
// as the paired device, uploads its pre-keys, and a customer's message from a simulated peer
// arrives as a Message event and is answered with a delivery receipt.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "api/client.h"
#include "pair/pairing.h"
#include "pair/qr.h"
#include "store/sql/container.h"
#include "store/sql/db.h"
#include "types/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wa/recording_logger.h"
#include "wa/sql_store.h"
#include "wa/temp_dir.h"
#include "wa/world.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;
using binary::Node;

constexpr auto kPieceCap = 10s;

std::string attrOf(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

struct Piece : ::testing::Test {
  void SetUp() override {
    container = fakes::openSqlContainer(dir.path / "waclient.sqlite", log, clock.get(), sctx);
    ASSERT_TRUE(container);
    device = container->NewDevice();
    ClientDeps deps{world.facts(), clock, world.connector(device, clock, log), nullptr};
    deps.keepAlive = false;  // nobody moves the fake clock for pings
    cli = std::make_unique<Client>(device, log, std::move(deps));
    cli->AddEventHandler([this](const Event& e) {
      std::lock_guard lk(mu);
      if (e.is<events::Connected>()) ++connected;
      if (const auto* m = e.as<events::Message>()) messages.push_back(*m);
      cv.notify_all();
    });
  }
  void TearDown() override {
    cancelApp();
    if (cli) cli->Disconnect();
    cli.reset();
  }

  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPieceCap, pred);
  }

  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  fakes::World world{fakes::World::Options{{}, clock.get()}};
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  ::wa::test::TempDir dir{"wapiece"};
  store::Ctx sctx;
  std::shared_ptr<store::sql::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<Client> cli;
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::vector<events::Message> messages;
  kvt::Context appCtx;
  kvt::CancelFunc cancelApp;

  Piece() { std::tie(appCtx, cancelApp) = kvt::Context().withCancel(); }
};

TEST_F(Piece, FreshClientPairsLogsInAndReceiptsACustomersMessage) {
  world.addContact("905551112233", "222222222", "Ayşe");
  auto ch = cli->pairing().GetQRChannel(appCtx);
  ASSERT_TRUE(ch.ok()) << ch.err.message();
  ASSERT_FALSE(cli->Connect());
  auto [popCtx, popCancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kPieceCap);
  auto item = ch.value->pop(popCtx);
  popCancel();
  ASSERT_TRUE(item.ok()) << item.err.message();
  ASSERT_EQ(item.value.Event, "code");

  // The owner scans the code; after the restart the client logs in as the paired device.
  ASSERT_FALSE(world.scan(item.value.Code));
  ASSERT_TRUE(world.login(1)) << "the paired device logs in";
  ASSERT_TRUE(waitFor([&] { return connected > 0; })) << "post-login steps end with Connected";
  EXPECT_EQ(device->GetJID().User, world.phone().account().pnUser);
  EXPECT_EQ(device->GetJID().Device, world.phone().account().companionDevice);
  auto stored = container->GetFirstDevice(sctx);
  ASSERT_TRUE(stored.ok() && stored.value && stored.value->ID()) << "the pairing is in the store";
  ASSERT_TRUE(world.upload()) << "the paired device uploads its pre-keys";

  // A customer writes from its LID address; the server names its phone number beside it.
  const JID from("222222222", 0, 0, HiddenUserServer);
  WAWebProtobufsE2E::Message text;
  text.set_conversation("Merhaba, kek kaç lira?");
  binary::Attrs extra;
  extra.set("notify", "Ayşe");
  extra.set("sender_pn", JID("905551112233", DefaultUserServer));
  ASSERT_FALSE(world.deliver(from, "3EB0C0FFEE01", text.SerializeAsString(), extra));

  ASSERT_TRUE(waitFor([&] { return !messages.empty(); })) << "the message reaches the event handler";
  events::Message got;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(messages.size(), 1u);
    got = messages[0];
  }
  ASSERT_TRUE(got.Message);
  EXPECT_EQ(got.Message->conversation(), "Merhaba, kek kaç lira?");
  EXPECT_EQ(got.Info.ID, "3EB0C0FFEE01");
  EXPECT_EQ(got.Info.Chat, from);
  EXPECT_EQ(got.Info.SenderAlt.User, "905551112233");
  EXPECT_EQ(got.Info.PushName, "Ayşe");
  EXPECT_FALSE(got.Info.IsFromMe);

  auto receipt = world.current()->expect(
      [](const Node& n) { return n.Tag == "receipt" && attrOf(n, "id") == "3EB0C0FFEE01"; }, kPieceCap);
  ASSERT_TRUE(receipt) << "the delivery receipt reaches the server";
  EXPECT_EQ(attrOf(*receipt, "to"), from.String());
  // A client that never said it is available receipts as inactive.
  EXPECT_EQ(attrOf(*receipt, "type"), "inactive");
}

}  // namespace
}  // namespace wa::api
