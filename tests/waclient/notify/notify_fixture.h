// A paired client on a fake clock whose notification router is the dispatcher, with in-memory
// stores that record what the handlers delete and store, connected to a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "client/client_fixture.h"
#include "notify/dispatcher.h"
#include "store/device.h"
#include "store/noop.h"
#include "wa/memory_stores.h"
#include "wa/notifications.h"

namespace wa::notify::test {

using namespace std::chrono_literals;
using binary::Node;
using binary::Nodes;
using client::test::kCap;

// Gives the notification tests a logged-in client whose storage and app state are in-memory fakes.
// SetUp puts the stores behind the device, and makeClient creates the client, installs the
// dispatcher, hangs the app state fake on the hooks and adds an event handler that queues events
// for the test. A test scripts a failure by setting an error field or map entry, where an error
// left at its default means success. The fakes each lock their own mutex, while the event queue
// and the default upload recorder share evMu.
class NotifyStores final : public store::NoopStore {
 public:
  kvt::Error DeleteAllIdentities(const store::Ctx&, std::string_view user) override {
    std::lock_guard lk(mu);
    // Recorded before the scripted error is returned, so takeDeleted lists attempts, failed ones
    // included. An entry reads like "identities 555_1".
    deleted.push_back("identities " + std::string(user));
    return failDeletes;
  }
  kvt::Error DeleteAllSessions(const store::Ctx&, std::string_view user) override {
    std::lock_guard lk(mu);
    deleted.push_back("sessions " + std::string(user));
    return failDeletes;
  }
  kvt::Error PutManyRedactedPhones(const store::Ctx&, const std::vector<store::RedactedPhoneEntry>& e) override {
    std::lock_guard lk(mu);
    // Unlike the deletes, a scripted failure leaves no trace in the map.
    if (failRedacted) return failRedacted;
    for (const auto& r : e) redacted[r.JID] = r.RedactedPhone;
    return {};
  }
  // The lookup uses the whole JID, device included. A missing token is a successful result with an
  // empty optional, which a caller can tell from a store error.
  kvt::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&, const JID& user) override {
    std::lock_guard lk(mu);
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::optional<store::PrivacyToken>();
    return std::optional<store::PrivacyToken>(it->second);
  }
  kvt::Error PutPrivacyTokens(const store::Ctx&, const std::vector<store::PrivacyToken>& rows) override {
    std::lock_guard lk(mu);
    for (const auto& r : rows) tokens[r.User] = r;
    return {};
  }
  // Empties the list as it returns it, so the next check sees only later deletes.
  std::vector<std::string> takeDeleted() {
    std::lock_guard lk(mu);
    return std::exchange(deleted, {});
  }

  std::mutex mu;
  std::vector<std::string> deleted;
  std::map<JID, std::string> redacted;
  std::map<JID, store::PrivacyToken> tokens;
  kvt::Error failDeletes, failRedacted;
};

// A LID store whose bulk write can fail; the pairs it holds by user.
class NotifyLIDs final : public store::LIDStore {
 public:
  // Only the user part is looked up, so the devices of one phone number share a LID, and the
  // result has no device. An unknown user gives an empty JID, not an error.
  kvt::Result<JID> GetLIDForPN(const store::Ctx&, const JID& pn) override {
    std::lock_guard lk(mu);
    auto it = pnToLID.find(pn.User);
    return it == pnToLID.end() ? JID() : JID(it->second, HiddenUserServer);
  }
  // Must not take mu itself: GetLIDForPN locks it for each entry, and a std::mutex cannot be
  // locked twice by one thread. Phone numbers without a LID are left out of the result.
  kvt::Result<std::map<JID, JID>> GetManyLIDsForPNs(const store::Ctx& ctx, const std::vector<JID>& pns) override {
    std::map<JID, JID> out;
    for (const auto& p : pns)
      if (JID l = GetLIDForPN(ctx, p).value; !l.IsEmpty()) out[p] = l;
    return out;
  }
  kvt::Result<JID> GetPNForLID(const store::Ctx&, const JID& lid) override {
    std::lock_guard lk(mu);
    // The map runs from phone number to LID only, so the way back is a search. Should two numbers
    // hold the same LID, the first in key order is returned.
    for (const auto& [pn, l] : pnToLID)
      if (l == lid.User) return JID(pn, DefaultUserServer);
    return JID();
  }
  kvt::Error PutLIDMapping(const store::Ctx&, const JID& lid, const JID& pn) override {
    std::lock_guard lk(mu);
    pnToLID[pn.User] = lid.User;
    return {};
  }
  kvt::Error PutManyLIDMappings(const store::Ctx& ctx, const std::vector<store::LIDMapping>& pairs) override {
    // Checked before the loop, so a scripted failure stores none of the pairs. Single writes
    // through PutLIDMapping are not affected by it.
    if (failMany) return failMany;
    for (const auto& p : pairs) PutLIDMapping(ctx, p.LID, p.PN);
    return {};
  }
  std::map<std::string, std::string> pairs() {
    std::lock_guard lk(mu);
    return pnToLID;
  }
  std::mutex mu;
  std::map<std::string, std::string> pnToLID;
  kvt::Error failMany;
};

// Records the fetches; the error of each collection is scripted by name.
class FakeAppState final : public client::AppStateHooks {
 public:
  kvt::Error fetchAppState(const kvt::Context&, client::Client&, const std::string& name, bool fullSync,
                           bool onlyIfNotSynced) override {
    std::lock_guard lk(mu);
    // The flags become part of the entry: "regular" with both set is recorded as "regular full
    // once". A test that compares plain names therefore also checks that neither flag was set.
    fetched.push_back(name + (fullSync ? " full" : "") + (onlyIfNotSynced ? " once" : ""));
    cv.notify_all();
    auto it = errors.find(name);
    return it == errors.end() ? kvt::Error() : it->second;
  }
  bool handleAppStateRecovery(const kvt::Context&, client::Client&, const std::string&,
                              const client::HookNode&) override {
    return true;
  }
  // Returns what there is when the cap runs out, possibly fewer than n names, so the caller has to
  // compare the result.
  std::vector<std::string> waitFetched(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kCap, [&] { return fetched.size() >= n; });
    return fetched;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fetched;
  std::map<std::string, kvt::Error> errors;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts = fake::testFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    device = std::make_shared<store::Device>();
    device->Initialize(stores, lids, std::make_shared<fakes::MemoryContainer>());
    // Both ids are set before the client is made, so it starts out as a paired one.
    device->SetID(own);
    device->SetLID(ownLID);
    cli = makeClient({});
  }
  std::shared_ptr<client::Client> makeClient(client::ClientOptions opts, DispatcherDeps deps = {}) {
    auto c = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), std::move(opts));
    // Only a missing uploader is filled in, and it has to happen before deps is moved into the
    // dispatcher below.
    if (!deps.uploadPreKeys)
      deps.uploadPreKeys = [this](const kvt::Context&, client::Client&, bool initial) {
        std::lock_guard lk(evMu);
        uploads.push_back(initial);
      };
    installNotificationDispatcher(*c, std::move(deps));
    c->hooks().appState = appState;
    c->AddEventHandlerWithSuccessStatus([this](const Event& e) {
      std::lock_guard lk(evMu);
      // Stored before the verdict is returned, so a refused event is in the list as well.
      events.push_back(e);
      evCv.notify_all();
      return !refuseEvents;
    });
    return c;
  }
  std::shared_ptr<fakes::ServerConn> up() { return client::test::connectLoggedIn(*cli, *connector); }
  void idle() { client::test::waitIdle(*cli); }
  // Gives a copy and leaves the queue as it is. It can hold more than n events, or fewer once the
  // cap is reached.
  std::vector<Event> waitEvents(size_t n) {
    std::unique_lock lk(evMu);
    evCv.wait_for(lk, kCap, [&] { return events.size() >= n; });
    return events;
  }
  std::vector<Event> takeEvents() {
    std::lock_guard lk(evMu);
    return std::exchange(events, {});
  }
  // Filters by type without removing anything, so a later call counts earlier events again unless
  // takeEvents ran in between.
  template <class T>
  std::vector<T> eventsOf() {
    std::lock_guard lk(evMu);
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* p = e.as<T>()) out.push_back(*p);
    return out;
  }
  size_t logged(std::string_view text, kvt::LogLevel level) const { return log->count(text, &level); }
  // The acknowledgement of the notification with that id.
  static fakes::ServerConn::Pred ackOf(const std::string& id) {
    // The id is captured by value because the predicate is used after this function has returned.
    return [id](const Node& n) {
      const auto* v = n.Attrs.find("id");
      return n.Tag == "ack" && v && v->toString() == id;
    };
  }

  JID own{"4915550000", 0, 7, DefaultUserServer};
  JID ownLID{"90000000000001", 0, 7, HiddenUserServer};
  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>(1797379200000LL);
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<NotifyStores> stores = std::make_shared<NotifyStores>();
  std::shared_ptr<NotifyLIDs> lids = std::make_shared<NotifyLIDs>();
  std::shared_ptr<FakeAppState> appState = std::make_shared<FakeAppState>();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<client::Client> cli;
  std::mutex evMu;
  std::condition_variable evCv;
  std::vector<Event> events;
  std::vector<bool> uploads;
  // Atomic because tests set it without holding evMu while the event handler may read it.
  std::atomic<bool> refuseEvents{false};
};

inline JID pn(const std::string& user, uint16_t device = 0) { return JID(user, 0, device, DefaultUserServer); }
inline JID lid(const std::string& user, uint16_t device = 0) { return JID(user, 0, device, HiddenUserServer); }

// A missing attribute and an empty one both give "". Use Attrs.find where the difference matters.
inline std::string attr(const Node& n, const char* key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "";
}

}  // namespace wa::notify::test
