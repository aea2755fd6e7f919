// A paired client on a fake clock with in-memory contact, token and LID stores, connected to a
// scripted server that answers user queries from a directory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "binary/attrs.h"
#include "client/client_fixture.h"
#include "store/noop.h"
#include "wa/directory.h"
#include "wa/memory_stores.h"
#include "proto/codec.h"
#include "wa/responders_users.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace wa::users::test {

using namespace std::chrono_literals;
using binary::Node;
using binary::Nodes;
using client::test::kCap;

// Names and privacy tokens in memory; everything else as the no-op store.
class MemUserStores final : public store::NoopStore {
 public:
  kvt::Result<store::NameChange> PutPushName(const store::Ctx&, const JID& jid,
                                             std::string_view name) override {
    return put(pushNames, jid, name);
  }
  kvt::Result<store::NameChange> PutBusinessName(const store::Ctx&, const JID& jid,
                                                 std::string_view name) override {
    return put(businessNames, jid, name);
  }
  kvt::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&,
                                                                  const JID& user) override {
    std::lock_guard lk(mu);
    // A set error wins over the lookup, so even a stored row cannot be read. A missing row, by
    // contrast, is a success with an empty optional.
    if (failTokens) return failTokens;
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::optional<store::PrivacyToken>();
    return std::optional<store::PrivacyToken>(it->second);
  }
  kvt::Error PutPrivacyTokens(const store::Ctx&, const std::vector<store::PrivacyToken>& rows) override {
    std::lock_guard lk(mu);
    // The whole row is replaced, including token and sender time, and the last of two rows for one
    // user wins. The token error is not consulted here, so it affects reads alone.
    for (const auto& r : rows) tokens[r.User] = r;
    return {};
  }

  // Held by the store's methods and by putToken. It is not recursive, so code that holds it must
  // not call the store.
  std::mutex mu;
  std::map<JID, std::string> pushNames, businessNames;
  std::map<JID, store::PrivacyToken> tokens;
  // Once set, an error makes each later call of its kind fail until the test clears it.
  kvt::Error failNames, failTokens;

 private:
  kvt::Result<store::NameChange> put(std::map<JID, std::string>& m, const JID& jid, std::string_view name) {
    std::lock_guard lk(mu);
    if (failNames) return failNames;
    std::string& slot = m[jid];
    // Built before the assignment because slot refers to the map's own string. A first name "A"
    // compares with the empty string that indexing inserted and counts as a change; storing "A"
    // again does not.
    store::NameChange c{slot != name, slot};
    slot = name;
    return c;
  }
};

// Fixture for the user tests. The stores, clock and log exist from construction, while SetUp
// builds the parts that depend on them, ending with the client.
class UsersTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the connector takes the facts, and the client takes the
  // connector and the device, so the client comes last.
  void SetUp() override {
    facts = fake::testFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    device = std::make_shared<store::Device>();
    device->Initialize(stores, lids, std::make_shared<fakes::MemoryContainer>());
    device->SetID(own);
    device->SetPushName("Kendim");
    cli = makeClient({});
  }
  // A further client made here shares the device, clock, log and connector with the first and
  // differs in its options.
  std::shared_ptr<client::Client> makeClient(client::ClientOptions opts) {
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, device);
    return client::Client::create(std::move(deps), std::move(opts));
  }
  std::shared_ptr<fakes::ServerConn> up() { return client::test::connectLoggedIn(*cli, *connector); }
  template <class F>
  static auto async(F f) {
    // The explicit policy forces a real thread. A deferred task would not start until get, and
    // ready would report false. The future's destructor waits for the task, so a test that returns
    // early still blocks until the call ends.
    return std::async(std::launch::async, std::move(f));
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    // Waits at most kCap and leaves the result in place, so a later get returns at once after
    // true.
    return f.wait_for(kCap) == std::future_status::ready;
  }
  // Unix ms of a UTC day: 2026-12-16 is a Wednesday.
  static constexpr int64_t wednesdayMs() { return 1797379200000LL; }
  // Replaces the row under exactly the JID given, with no LID lookup, so the caller picks the
  // storage form.
  void putToken(const JID& user, std::string token, int64_t tsMs, int64_t senderMs = 0) {
    store::PrivacyToken t;
    t.User = user;
    t.Token = std::move(token);
    t.Timestamp = Time(std::chrono::milliseconds(tsMs));
    t.SenderTimestamp = Time(std::chrono::milliseconds(senderMs));
    std::lock_guard lk(stores->mu);
    stores->tokens[user] = t;
  }
  std::vector<Event> collect() {
    // Copies under the lock, as the handler may append from another thread.
    std::lock_guard lk(evMu);
    return events;
  }
  void recordEvents() {
    cli->AddEventHandler([this](const Event& e) {
      std::lock_guard lk(evMu);
      events.push_back(e);
    });
  }

  JID own{"100", 0, 1, DefaultUserServer};
  std::shared_ptr<const protocol::Facts> facts;
  // Noon on that Wednesday is twelve hours short of the next weekly token bucket, so times a few
  // seconds back stay in the current one.
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>(wednesdayMs() + 12 * 3600 * 1000);
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<MemUserStores> stores = std::make_shared<MemUserStores>();
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<client::Client> cli;
  fakes::Directory dir;
  std::mutex evMu;
  std::vector<Event> events;
};

inline fakes::DirUser dirUser(std::string pn, std::string lid = "", std::vector<int64_t> devices = {0},
                              std::set<int64_t> hosted = {}) {
  fakes::DirUser u;
  u.pn = std::move(pn);
  u.lid = std::move(lid);
  u.devices = std::move(devices);
  u.hosted = std::move(hosted);
  return u;
}

// An encoded verified-name certificate with that name; its signatures are filler.
inline std::string certificate(const std::string& name) {
  WAWebProtobufsVnameCert::VerifiedNameCertificate_Details d;
  d.set_serial(42);
  d.set_verifiedname(name);
  WAWebProtobufsVnameCert::VerifiedNameCertificate c;
  // The details field holds encoded bytes and not a nested message, so the inner part is encoded
  // first.
  c.set_details(waproto::Encode(d).value);
  c.set_signature(std::string(64, 's'));
  return waproto::Encode(c).value;
}

// A missing attribute and an empty one both give the empty string, so a check against "" cannot
// tell them apart.
inline std::string attr(const Node& n, const char* key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "";
}

// A phone-number or LID JID of the user's device.
inline JID pn(const char* u, uint16_t dev = 0) { return JID(u, 0, dev, DefaultUserServer); }
// Device 0 is left out of the text form: 777@lid, but 777:3@lid for device 3.
inline JID lid(const char* u, uint16_t dev = 0) { return JID(u, 0, dev, HiddenUserServer); }

}  // namespace wa::users::test
