// In-memory stand-ins for the device container and the LID store, counting their calls.
#pragma once

#include <atomic>
#include <map>
#include <mutex>

#include "store/device.h"
#include "store/interfaces.h"

namespace wa::fakes {

// One map from phone-number user to LID user serves both directions. It holds users only; the
// device is taken from the query, so one mapping covers all devices of a user. The batch methods
// call the single ones, so calls grows by one per element and other threads may get in between
// elements.
class MemoryLIDStore final : public store::LIDStore {
 public:
  kvt::Result<JID> GetLIDForPN(const store::Ctx&, const JID& pn) override {
    std::lock_guard lk(mu_);
    calls++;
    auto it = pnToLID_.find(pn.User);
    if (it == pnToLID_.end()) return JID();
    // With 123 mapped to 999, device 2 of 123 becomes device 2 of 999.
    return JID(it->second, 0, pn.Device, HiddenUserServer);
  }
  kvt::Result<std::map<JID, JID>> GetManyLIDsForPNs(const store::Ctx& ctx,
                                                     const std::vector<JID>& pns) override {
    // No lock here, because GetLIDForPN takes the non-recursive mu_ itself. Numbers without a
    // mapping are left out of the result.
    std::map<JID, JID> out;
    for (const auto& pn : pns)
      if (auto l = GetLIDForPN(ctx, pn).value; !l.IsEmpty()) out[pn] = l;
    return out;
  }
  kvt::Result<JID> GetPNForLID(const store::Ctx&, const JID& lid) override {
    std::lock_guard lk(mu_);
    calls++;
    // Scans the whole map; if two numbers share a LID, the first in string order is returned.
    for (const auto& [pn, l] : pnToLID_)
      if (l == lid.User) return JID(pn, 0, lid.Device, DefaultUserServer);
    return JID();
  }
  kvt::Error PutLIDMapping(const store::Ctx&, const JID& lid, const JID& pn) override {
    std::lock_guard lk(mu_);
    calls++;
    pnToLID_[pn.User] = lid.User;
    return {};
  }
  kvt::Error PutManyLIDMappings(const store::Ctx& ctx,
                                const std::vector<store::LIDMapping>& pairs) override {
    for (const auto& p : pairs) PutLIDMapping(ctx, p.LID, p.PN);
    return {};
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, std::string> pnToLID_;
};

// Records saves and deletes; fails them with `fail` when set.
class MemoryContainer final : public store::DeviceContainer {
 public:
  kvt::Error DeleteDevice(const store::Ctx&, store::Device&) override {
    // Counted even when the call then fails.
    deletes++;
    return fail;
  }
  kvt::Error PutDevice(const store::Ctx&, store::Device&) override {
    puts++;
    return fail;
  }
  std::atomic<int> puts{0}, deletes{0};
  kvt::Error fail;
};

}  // namespace wa::fakes
