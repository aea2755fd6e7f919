// A paired client on a fake clock whose device lives in a temporary SQL store, connected to a
// scripted server that answers pre-key and passive queries; events are collected in order.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/conn_events.h"
#include "client_fixture.h"
#include "store/sql/container.h"
#include "wa/responders_prekeys.h"
#include "waAdv/WAAdv.pb.h"

namespace wa::client::test {

inline const JID kOwnPN("1555000", 0, 1, DefaultUserServer);
inline const JID kOwnLID("987654", 0, 1, HiddenUserServer);

class ConnTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Memory-backed when the system has it: the store writes each new pre-key on its own.
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "waclient-c-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto db = store::sql::DB::Open(dir / "waclient.sqlite");
    ASSERT_TRUE(db.ok()) << db.err.message();
    container = store::sql::Container::NewWithDB(db.value, "sqlite3", nullptr, clock.get()).value;
    ASSERT_FALSE(container->Upgrade(sctx));
    device = container->NewDevice();
    keys = std::make_shared<fakes::PreKeyServer>();
  }
  void TearDown() override {
    // A delivery still running on the io thread holds the client; the last reference must not
    // drop there, where the client would end its own io thread.
    if (cli) flushIo();
    cli.reset();
    device.reset();
    if (container) (void)container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Saves the device as paired (optionally with a LID) and makes the client over it.
  void paired(JID lid = JID()) {
    device->SetID(kOwnPN);
    device->SetLID(lid);
    auto acc = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    acc->set_details("details");
    acc->set_accountsignature(std::string(64, 'a'));
    acc->set_accountsignaturekey(std::string(32, 'k'));
    acc->set_devicesignature(std::string(64, 'd'));
    device->SetAccount(acc);
    auto err = device->Save(sctx);
    ASSERT_FALSE(err) << err.message();
    build();
  }
  void build() {
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, device);
    cli = Client::create(std::move(deps), opts);
    registerConnectionHandlers(*cli);
    cli->AddEventHandler([this](const Event& e) { (void)events.tryPush(e); });
  }
  std::shared_ptr<fakes::ServerConn> connectServer() {
    EXPECT_FALSE(cli->connect({}));
    auto s = connector->next();
    EXPECT_TRUE(s);
    if (s) keys->attach(*s);
    return s;
  }
  // The next event, waiting up to the cap.
  Event nextEvent() {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    auto e = events.pop(ctx);
    cancel();
    return e.err ? Event() : e.value;
  }
  // Every stanza sent before has been handled once this returns: the queue takes one node at
  // a time, in order. Returns the events dispatched meanwhile.
  std::vector<Event> barrier(fakes::ServerConn& s) {
    constexpr int kMark = 424242;
    EXPECT_FALSE(s.send(Node{"ib", {}, binary::Nodes{Node{"offline", {{"count", std::to_string(kMark)}}, {}}}}));
    std::vector<Event> seen;
    for (Event e = nextEvent(); e; e = nextEvent()) {
      if (auto* o = e.as<events::OfflineSyncCompleted>(); o && o->Count == kMark) return seen;
      seen.push_back(e);
    }
    ADD_FAILURE() << "the barrier was not handled";
    return seen;
  }
  template <class T>
  const T* waitFor(Event& holder) {
    for (holder = nextEvent(); holder; holder = nextEvent())
      if (holder.is<T>()) return holder.as<T>();
    return nullptr;
  }
  bool storedDeviceGone() {
    auto found = container->GetDevice(sctx, kOwnPN);
    return found.ok() && !found.value;
  }

  std::filesystem::path dir;
  store::Ctx sctx;
  std::shared_ptr<store::sql::Container> container;
  std::shared_ptr<store::Device> device;
  ClientOptions opts;
  std::shared_ptr<fakes::PreKeyServer> keys;
  kvt::Channel<Event> events{256};
};

inline Node stanzaWith(std::string tag, binary::Attrs attrs, binary::Value content = {}) {
  return Node{std::move(tag), std::move(attrs), std::move(content)};
}

}  // namespace wa::client::test
