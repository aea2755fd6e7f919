// A paired client whose message secrets, privacy tokens, NCT salt, push names and WASA root
// ids live in memory, with its LID map, and an event recorder.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "../client/client_fixture.h"
#include "receive_helpers.h"
#include "store/noop.h"
#include "wa/memory_stores.h"

namespace wa::receive::test {

using namespace client::test;

// Anything not overridden here falls back to NoopStore. The fields are public so that tests can
// seed and inspect them, and mu guards them because the client may call in from its own threads.
class MemSecretStores final : public store::NoopStore {
 public:
  explicit MemSecretStores(std::shared_ptr<fakes::MemoryLIDStore> lids) : lids_(std::move(lids)) {}

  kvt::Result<store::MessageSecret> GetMessageSecret(const store::Ctx& ctx, const JID& chat, const JID& sender,
                                                     std::string_view id) override {
    std::lock_guard lk(mu);
    if (failSecrets) return failSecrets;
    // Tries both addresses of the chat with both of the sender, at most four lookups, beginning
    // with the pair as given. The result names the sender address that matched, which may not be
    // the one asked for. If nothing matches, the secret is empty and there is no error.
    for (const JID& c : forms(ctx, chat))
      for (const JID& s : forms(ctx, sender))
        if (auto it = secrets.find({c, s, std::string(id)}); it != secrets.end())
          return store::MessageSecret{it->second, s};
    return store::MessageSecret{};
  }
  kvt::Error PutMessageSecret(const store::Ctx&, const JID& chat, const JID& sender, std::string_view id,
                              std::string_view secret) override {
    std::lock_guard lk(mu);
    // emplace keeps an existing entry, so the first secret stored for a message stays. The key has
    // no device parts, matching what forms() produces for lookups.
    secrets.emplace(Key{chat.ToNonAD(), sender.ToNonAD(), std::string(id)}, std::string(secret));
    return {};
  }
  kvt::Error PutMessageSecrets(const store::Ctx& ctx, const std::vector<store::MessageSecretInsert>& rows) override {
    {
      // The lock ends with this block because PutMessageSecret takes mu itself, and a std::mutex
      // cannot be locked twice by the same thread.
      std::lock_guard lk(mu);
      if (failSecrets) return failSecrets;
      putManyCalls++;
    }
    for (const auto& r : rows) PutMessageSecret(ctx, r.Chat, r.Sender, r.ID, r.Secret);
    cv.notify_all();
    return {};
  }
  kvt::Error PutPrivacyTokens(const store::Ctx&, const std::vector<store::PrivacyToken>& rows) override {
    std::lock_guard lk(mu);
    // A later row for the same user replaces the earlier one, unlike message secrets.
    for (const auto& r : rows) tokens[r.User] = r;
    return {};
  }
  kvt::Result<std::string> GetNCTSalt(const store::Ctx&) override {
    std::lock_guard lk(mu);
    return salt;
  }
  kvt::Error PutNCTSalt(const store::Ctx&, std::string_view s) override {
    {
      std::lock_guard lk(mu);
      salt = std::string(s);
    }
    cv.notify_all();
    return {};
  }
  kvt::Error DeleteNCTSalt(const store::Ctx&) override {
    std::lock_guard lk(mu);
    salt.clear();
    return {};
  }
  kvt::Result<store::NameChange> PutPushName(const store::Ctx&, const JID& jid, std::string_view name) override {
    std::lock_guard lk(mu);
    std::string& slot = pushNames[jid];
    // Must be built before the slot is overwritten, since it carries the old name. A first name
    // for a JID counts as a change from the empty string; storing the same name again reports no
    // change.
    store::NameChange c{slot != name, slot};
    slot = std::string(name);
    return c;
  }
  kvt::Result<std::string> GetWASARootSecretID(const store::Ctx&, const JID& chat) override {
    std::lock_guard lk(mu);
    auto it = wasaRoot.find(chat.ToNonAD());
    return it == wasaRoot.end() ? std::string() : it->second;
  }

  // Waits (real time, capped) until pred holds under the lock.
  bool waitFor(const std::function<bool()>& pred) {
    // The predicate runs with mu held, so it should read the fields directly and not call the
    // store's locking methods. PutMessageSecrets and PutNCTSalt wake the wait; other writes do not
    // signal it.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kCap, pred);
  }

  using Key = std::tuple<JID, JID, std::string>;
  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::string> secrets;
  std::map<JID, store::PrivacyToken> tokens;
  std::map<JID, std::string> pushNames;
  std::map<JID, std::string> wasaRoot;
  std::string salt;
  int putManyCalls = 0;
  // While set, secret lookups and batch writes return this error. The single PutMessageSecret
  // ignores it, so a test can still seed secrets.
  kvt::Error failSecrets;

 private:
  // The JID and the other address of the same user.
  std::vector<JID> forms(const store::Ctx& ctx, const JID& j) {
    // The given address comes first and its mapped counterpart second. Addresses on other servers,
    // such as groups, and users without a mapping yield just one entry.
    JID n = j.ToNonAD();
    std::vector<JID> out{n};
    if (n.Server == DefaultUserServer) {
      if (auto l = lids_->GetLIDForPN(ctx, n).value; !l.IsEmpty()) out.push_back(l.ToNonAD());
    } else if (n.Server == HiddenUserServer) {
      if (auto p = lids_->GetPNForLID(ctx, n).value; !p.IsEmpty()) out.push_back(p.ToNonAD());
    }
    return out;
  }
  std::shared_ptr<fakes::MemoryLIDStore> lids_;
};

// Wires the in-memory stores into a device and runs a client on it. Tests seed the stores, let the
// client work and then wait for events or stored values.
class SecretsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    device->Initialize(stores, lids, container);
    device->SetID(ownPN);
    device->SetLID(ownLID);
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device));
    // Events are recorded even while failHandlers makes the handler report failure, so tests can
    // count repeated deliveries.
    cli->AddEventHandlerWithSuccessStatus([this](const Event& e) {
      std::lock_guard lk(evMu);
      events.push_back(e);
      evCv.notify_all();
      return !failHandlers;
    });
  }
  // Returns copies and leaves the recorder as it is, so later calls include the earlier events
  // again.
  template <class T>
  std::vector<T> eventsOf() {
    std::lock_guard lk(evMu);
    std::vector<T> out;
    for (const auto& e : events)
      if (const T* r = e.as<T>()) out.push_back(*r);
    return out;
  }
  // Waits for at least n events of type T, counted from the start of the test and not from this
  // call. Returns false when kCap runs out.
  template <class T>
  bool waitEvents(size_t n) {
    std::unique_lock lk(evMu);
    return evCv.wait_for(lk, kCap, [&] {
      size_t c = 0;
      for (const auto& e : events) c += e.is<T>();
      return c >= n;
    });
  }
  void putSecret(const JID& chat, const JID& sender, const std::string& id, const std::string& secret) {
    ASSERT_FALSE(stores->PutMessageSecret({}, chat, sender, id, secret));
  }

  JID ownPN = J("1111:5@s.whatsapp.net");
  JID ownLID = J("9999:5@lid");
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  // Must be declared after lids, because members are initialised in declaration order and this one
  // copies that pointer.
  std::shared_ptr<MemSecretStores> stores = std::make_shared<MemSecretStores>(lids);
  std::shared_ptr<fakes::MemoryContainer> container = std::make_shared<fakes::MemoryContainer>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::mutex evMu;
  std::condition_variable evCv;
  std::vector<Event> events;
  std::atomic<bool> failHandlers{false};
};

}  // namespace wa::receive::test
