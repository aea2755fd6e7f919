// A paired client on a SQLite device store (real transactions) with the message handlers, a
// recording retry hook, an event recorder whose handlers can be told to fail, and simulated
// peers that start their sessions from the pre-keys the client uploaded.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "../client/client_fixture.h"
#include "receive_helpers.h"
#include "../store/sql_test_util.h"
#include "client/prekeys.h"
#include "receive/decrypt.h"
#include "receive/intake.h"
#include "store/sql/container.h"
#include "types/events.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wa/sim_peer.h"

namespace wa::receive::test {

using namespace client::test;
using binary::Nodes;

constexpr int64_t kT = 1'700'000'000;

inline binary::Node enc(const std::string& type, std::string data, int v = 2, binary::Attrs extra = {}) {
  binary::Attrs a = std::move(extra);
  if (!type.empty()) a.set("type", type);
  a.set("v", std::to_string(v));
  return binary::Node{"enc", std::move(a), binary::Value(binary::Bytes(std::move(data)))};
}

inline binary::Node message(const std::string& id, const JID& from, Nodes children, binary::Attrs extra = {}) {
  binary::Attrs a = std::move(extra);
  a.set("from", from);
  a.set("id", id);
  a.set("t", std::to_string(kT));
  a.set("type", "text");
  return binary::Node{"message", std::move(a), children.empty() ? binary::Value() : binary::Value(std::move(children))};
}

// The padded plaintext of a text message.
inline std::string text(const std::string& body) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(body);
  return fakes::peerPad(m.SerializeAsString());
}

class DecryptTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    container = store::sql::Container::NewWithDB(db, "sqlite3", log, clock.get()).value;
    ASSERT_FALSE(container->Upgrade(sctx));
    device = container->NewDevice();
    device->SetID(J("1111:5@s.whatsapp.net"));
    device->SetLID(J("9999:5@lid"));
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("details");
    account->set_accountsignature(std::string(64, 'a'));
    account->set_accountsignaturekey(std::string(32, 'k'));
    account->set_devicesignature(std::string(64, 'd'));
    device->SetAccount(account);
    auto put = container->PutDevice(sctx, *device);
    ASSERT_FALSE(put) << put.message();
    client::ClientOptions opts;
    opts.SynchronousAck = true;
    cli = make(opts);
  }
  // The client's tasks may still dispatch into the recorder: end them before it goes.
  void TearDown() override { cli.reset(); }
  std::shared_ptr<client::Client> make(client::ClientOptions opts) {
    auto c = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), opts);
    c->hooks().retry = retry;
    registerMessageHandlers(*c);
    c->AddEventHandlerWithSuccessStatus([this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
      return !(failIf && failIf(e));
    });
    return c;
  }
  // Connects and has the client upload its pre-keys; the peers' bundles come from that upload.
  std::shared_ptr<fakes::ServerConn> connectAndUpload() {
    auto server = up();
    auto done = async([this] { client::uploadPreKeys(kvt::Context(), *cli, false); });
    auto iq = server->expect([](const binary::Node& n) { return n.Tag == "iq" && attr(n, "xmlns") == "encrypt"; });
    EXPECT_TRUE(iq);
    if (iq) {
      server->send(iqAnswer(idOf(*iq), "result"));
      upload = *iq;
    }
    EXPECT_TRUE(ready(done));
    return server;
  }
  fakes::PeerBundle bundle(size_t k) {
    auto b = fakes::bundleFromUpload(upload, k);
    EXPECT_FALSE(b.err) << b.err.message();
    b.value.deviceID = 5;
    return b.value;
  }
  // A peer with a session to the client, from one-time key k of the upload.
  std::unique_ptr<fakes::SimPeer> peer(const JID& jid, size_t k) {
    auto p = fakes::SimPeer::create(jid.SignalAddressUser(), jid.Device);
    EXPECT_TRUE(p);
    EXPECT_FALSE(p->startSession("9999", 5, bundle(k)));
    return p;
  }
  fakes::SimPeer::Sealed seal(fakes::SimPeer& p, const std::string& plaintext) {
    auto r = p.encrypt("9999", 5, plaintext);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }

  std::vector<Event> taken() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  template <class T>
  std::vector<T> takenOf() {
    std::vector<T> out;
    for (const auto& e : taken())
      if (const T* t = e.as<T>()) out.push_back(*t);
    return out;
  }
  void setFail(std::function<bool(const Event&)> f) {
    std::lock_guard lk(mu);
    failIf = std::move(f);
  }
  // The answers the server got for one message id, as "receipt", "ack", "ack 488", ...
  static std::vector<std::string> answers(const fakes::ServerConn& server, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : server.record()) {
      if (attr(s, "id") != id || (s.Tag != "ack" && s.Tag != "receipt")) continue;
      std::string a = s.Tag;
      if (s.Tag == "ack" && s.Attrs.find("error")) a += " " + attr(s, "error");
      if (s.Tag == "receipt" && s.Attrs.find("type")) a += " " + attr(s, "type");
      out.push_back(a);
    }
    return out;
  }
  std::vector<std::string> retryCalls() {
    auto all = retry->calls();
    std::vector<std::string> out;
    for (auto& c : all)
      if (c.rfind("cancelDelayed", 0) != 0 && c != "clearDelayedMessageRequests") out.push_back(c);
    return out;
  }
  std::string sessionOf(const std::string& address) {
    return device->Sessions()->GetSession(sctx, address).value;
  }

  store::sql::testing::TempDir dir;
  std::shared_ptr<store::sql::DB> db = store::sql::testing::openDB(dir.file());
  std::shared_ptr<store::sql::Container> container;
  std::shared_ptr<store::Device> device;
  store::Ctx sctx;
  binary::Node upload;
  std::shared_ptr<client::StubRetryHooks> retry = std::make_shared<client::StubRetryHooks>();
  std::mutex mu;
  std::vector<Event> events;
  std::function<bool(const Event&)> failIf;  // under mu
};

}  // namespace wa::receive::test
