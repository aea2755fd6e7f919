// The client as a whole over a real WebSocket on 127.0.0.1 against the fake world: a fresh
// device on the SQL store pairs with the simulated phone, comes back after the stream restart
// as the paired device, uploads its pre-keys, and a customer's message from a simulated peer
// arrives as a Message event and is answered with a delivery receipt.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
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

constexpr auto kPieceCap = 30s;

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

  // The owner scans the first QR code; after the restart the client logs in as the paired
  // device and uploads its pre-keys.
  void pairAndLogIn() {
    auto ch = cli->pairing().GetQRChannel(appCtx);
    ASSERT_TRUE(ch.ok()) << ch.err.message();
    ASSERT_FALSE(cli->Connect());
    auto [popCtx, popCancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kPieceCap);
    auto item = ch.value->pop(popCtx);
    popCancel();
    ASSERT_TRUE(item.ok()) << item.err.message();
    ASSERT_EQ(item.value.Event, "code");
    ASSERT_FALSE(world.scan(item.value.Code));
    ASSERT_TRUE(world.login(1)) << "the paired device logs in";
    ASSERT_TRUE(waitFor([&] { return connected > 0; })) << "post-login steps end with Connected";
    EXPECT_EQ(device->GetJID().User, world.phone().account().pnUser);
    EXPECT_EQ(device->GetJID().Device, world.phone().account().companionDevice);
    auto stored = container->GetFirstDevice(sctx);
    ASSERT_TRUE(stored.ok() && stored.value && stored.value->ID()) << "the pairing is in the store";
    ASSERT_TRUE(world.upload()) << "the paired device uploads its pre-keys";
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
  ASSERT_NO_FATAL_FAILURE(pairAndLogIn());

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

// The own phone shares an app-state key, and the client fetches the five collections in a task
// of its own while the server sits on the answers. Destroying the client then cancels that
// task: the destruction returns without the clock moving, the core is gone with its threads,
// and however far time runs afterwards no handler is called and the device store is not used.
TEST_F(Piece, DestroyingTheClientEndsTheKeyShareFetchesItStarted) {
  ASSERT_NO_FATAL_FAILURE(pairAndLogIn());
  world.holdAnswers("w:sync:app:state");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto lateCalls = std::make_shared<std::atomic<int>>(0);
  cli->AddEventHandler([ended, lateCalls](const Event&) {
    if (*ended) ++*lateCalls;
  });

  WAWebProtobufsE2E::Message share;
  auto* pm = share.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_SHARE);
  auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(std::string("\x00\x01", 2));
  key->mutable_keydata()->set_keydata(std::string(32, 'k'));
  key->mutable_keydata()->set_timestamp(1'700'000'000'000);
  const JID ownPhone(world.phone().account().pnUser, 0, 0, DefaultUserServer);
  binary::Attrs toSelf;
  toSelf.set("recipient", world.ownPN());
  ASSERT_FALSE(world.deliver(ownPhone, "3EB0KEY5HARE", share.SerializeAsString(), toSelf));
  ASSERT_TRUE(world.waitHeld("w:sync:app:state", 1)) << "a collection fetch is waiting for the server";

  std::weak_ptr<client::Client> core = cli->core().weak_from_this();
  auto destroyed = std::async(std::launch::async, [&] {
    cli->Disconnect();
    cli.reset();
  });
  const bool quick = destroyed.wait_for(kPieceCap) == std::future_status::ready;
  // An end that waits for the clock is moved on by it, so that a failure still finishes.
  for (int i = 0; !quick && i < 100 && destroyed.wait_for(100ms) != std::future_status::ready; ++i)
    clock->advance(kvt::Millis(80'000));
  ASSERT_TRUE(quick) << "the destruction waited for the fetches' clock";
  *ended = true;
  EXPECT_TRUE(core.expired()) << "the core outlived the client";
  const uint64_t statements = container->db().StatementCount();
  for (int i = 0; i < 4; ++i) clock->advance(kvt::Millis(80'000));
  EXPECT_EQ(*lateCalls, 0);
  EXPECT_EQ(container->db().StatementCount(), statements);
}

}  // namespace
}  // namespace wa::api
