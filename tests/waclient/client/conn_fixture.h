// Helpers for connection tests: a paired device with an in-memory container, and a recorder
// of dispatched events that a test can wait on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/core.h"
#include "crypto/keys.h"
#include "store/device.h"
#include "types/events.h"
#include "wa/memory_stores.h"

namespace wa::client::test {

inline std::shared_ptr<store::Device> newDevice(bool paired, std::shared_ptr<fakes::MemoryContainer> container = nullptr) {
  auto d = std::make_shared<store::Device>();
  d->NoiseKey = crypto::NewKeyPair();
  d->IdentityKey = crypto::NewKeyPair();
  d->SignedPreKey = crypto::CreateSignedPreKey(d->IdentityKey, 1);
  d->RegistrationID = 4321;
  if (paired) d->SetID(JID("15550001", 0, 7, DefaultUserServer));
  if (!container) container = std::make_shared<fakes::MemoryContainer>();
  d->SetContainer(container);
  return d;
}

class EventLog {
 public:
  void attach(Client& cli) {
    cli.AddEventHandler([this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
      cv_.notify_all();
    });
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  template <class T>
  size_t count() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.is<T>();
    return n;
  }
  // Waits (real time, a fail-fast cap) until n events of type T have come; the n-th one.
  template <class T>
  std::optional<T> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    std::optional<T> out;
    cv_.wait_for(lk, limit, [&] {
      size_t seen = 0;
      for (const auto& e : events_)
        if (e.is<T>() && ++seen == n) {
          out = *e.as<T>();
          return true;
        }
      return false;
    });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace wa::client::test
