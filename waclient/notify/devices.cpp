/*
 * Keeps the client's cached device lists in step with the server's notifications. The three
 * handlers each take the cache lock through CacheLock first and hold it to their end, so a list is
 * read, changed and written back in one step. handleDeviceNotification applies changes to copies
 * of cached lists and lets settle store or drop them by hash; the other two replace entries with a
 * list sent whole. Where an announced hash disagrees, the entry is dropped instead of keeping a
 * doubtful list.
 */
#include "notify/devices.h"

#include "binary/attrs.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/msg_ids.h"
#include "client/session.h"
#include "users/usync.h"

namespace wa::notify {

using client::Client;
using kvt::Context;

namespace {

// userDevicesCacheLock for one handler; false (after a log line) when ctx ended first.
class CacheLock {
 public:
  CacheLock(const Context& ctx, Client& cli, const char* what) : cli_(cli) {
    // On failure held_ stays false, so the destructor does not release a lock that was not taken;
    // users must test the object before they touch the cache.
    if (kvt::Error err = cli.userDevicesCacheLock.acquire(ctx)) {
      cli.log()->warnf("Dropping %s: %v", what, err);
      return;
    }
    held_ = true;
  }
  ~CacheLock() {
    if (held_) cli_.userDevicesCacheLock.release();
  }
  // A copy would release the same lock twice.
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Client& cli_;
  bool held_ = false;
};

std::string hashOf(const std::vector<JID>& devices) { return client::participantListHashV2(devices); }

// Stores the working list under key when it matches the announced hash, else drops the entry.
// The entry keeps the dhash it was stored with (the one of the notification's start when a
// child before dropped it).
void settle(Client& cli, const JID& key, const std::vector<JID>& list, const std::string& oldHash,
            const std::string& announced, const std::string& tag, const std::string& startDHash) {
  auto& cache = cli.userDevicesCache;
  const std::string computed = hashOf(list);
  if (computed == announced) {
    cli.log()->debugf("%s's device list hash changed from %s to %s (%s). New hash matches", key.String(),
                      oldHash, announced, tag);
    auto it = cache.find(key);
    std::string dhash = it != cache.end() ? it->second.dhash : startDHash;
    cache[key] = Client::DeviceCacheEntry{list, std::move(dhash)};
  } else {
    cli.log()->warnf("%s's device list hash changed from %s to %s (%s). New hash doesn't match (%s)",
                     key.String(), oldHash, announced, tag, computed);
    // The working list lives on in the caller, so a later child of the same notification can still
    // store it again.
    cache.erase(key);
  }
}

}  // namespace

void handleDeviceNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  CacheLock lock(ctx, cli, "device list notification");
  if (!lock) return;
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  const std::optional<JID> lid = ag.OptionalJID("lid");
  // Done before the cache is consulted, so the address pair is passed on even when no list is
  // cached.
  if (lid) client::StoreLIDPNMapping(cli, ctx, from, *lid);

  auto& cache = cli.userDevicesCache;
  auto it = cache.find(from);
  if (it == cache.end()) {
    cli.log()->debugf("No device list cached for %s, ignoring device list notification", from.String());
    return;
  }
  // Copies, because settle may overwrite or erase the entry while the loop still works on them.
  std::vector<JID> fromList = it->second.devices;
  const std::string fromDHash = it->second.dhash;
  const std::string fromOldHash = hashOf(fromList);
  std::vector<JID> lidList;
  std::string lidDHash, lidOldHash;
  if (lid) {
    if (auto lit = cache.find(*lid); lit != cache.end()) {
      lidList = lit->second.devices;
      lidDHash = lit->second.dhash;
    }
    lidOldHash = hashOf(lidList);
  }

  // Changes add up from child to child, and an announced hash is compared with the list so far:
  // from {A, B}, an add of C checks {A, B, C} and a following remove of A checks {B, C}.
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string deviceHash = cag.OptionalString("device_hash");
    const std::string deviceLIDHash = cag.OptionalString("device_lid_hash");
    auto dag = child.GetChildByTag("device").AttrGetter();
    const JID jid = dag.OptionalJIDOrEmpty("jid");
    const std::optional<JID> deviceLID = dag.OptionalJID("lid");
    if (child.Tag == "add") {
      fromList.push_back(jid);
      if (deviceLID) lidList.push_back(*deviceLID);
    } else if (child.Tag == "remove") {
      std::erase(fromList, jid);
      if (deviceLID) std::erase(lidList, *deviceLID);
    } else if (child.Tag == "update") {
      cli.log()->debugf("%s's device list updated, dropping cached devices", from.String());
      cache.erase(from);
      continue;
    } else {
      cli.log()->debugf("Unknown device list change tag %s", child.Tag);
      continue;
    }
    settle(cli, from, fromList, fromOldHash, deviceHash, child.Tag, fromDHash);
    // The second list is settled only if the stanza names its owner and the child names both a
    // device and a hash for it; otherwise its entry stays as it is.
    if (lid && deviceLID && !deviceLIDHash.empty())
      settle(cli, *lid, lidList, lidOldHash, deviceLIDHash, child.Tag, lidDHash);
  }
}

void handleFBDeviceNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  CacheLock lock(ctx, cli, "fbid device list notification");
  if (!lock) return;
  const JID from = node.AttrGetter().JID("from");
  // The whole entry is replaced, without a hash check and whether or not one was cached.
  cli.userDevicesCache[from] = users::parseFBDeviceList(from, node.GetChildByTag("devices"), cli.log().get());
}

void handleOwnDevicesNotification(const Context& ctx, Client& cli, const binary::Node& devices,
                                  const JID& sender) {
  CacheLock lock(ctx, cli, "own device list notification");
  if (!lock) return;
  const auto& dev = cli.store();
  const JID ownLID = dev ? dev->LID().ToNonAD() : JID();
  auto id = dev ? dev->ID() : std::nullopt;
  const JID ownJID = id ? id->ToNonAD() : JID();
  if (ownJID.IsEmpty()) {
    cli.log()->debugf("Ignoring own device change notification, session was deleted");
    return;
  }
  const JID from = sender.ToNonAD();
  JID other;
  if (!from.IsEmpty() && from == ownJID) {
    other = ownLID;
  } else if (!from.IsEmpty() && from == ownLID) {
    // Without the test for empty, an empty sender would match an own LID that is not set.
    other = ownJID;
  } else {
    cli.log()->warnf("Unexpected own device notification sender %s", sender.String());
    return;
  }
  auto& cache = cli.userDevicesCache;
  auto it = cache.find(from);
  const std::string oldHash = it != cache.end() ? hashOf(it->second.devices) : std::string();
  const std::string dhash = devices.AttrGetter().OptionalString("dhash");

  std::vector<JID> listA, listB;
  for (const auto& child : devices.GetChildren()) {
    if (child.Tag != "device") continue;
    const JID jid = child.AttrGetter().OptionalJIDOrEmpty("jid");
    if (jid.IsEmpty()) continue;
    listA.push_back(jid);
    JID mirrored = other;
    // The same device number under the other own address: device 3 of from becomes device 3 of
    // other.
    mirrored.Device = jid.Device;
    listB.push_back(std::move(mirrored));
  }
  const std::string newHash = hashOf(listA);
  if (newHash == dhash) {
    cli.log()->debugf("Received own device list change notification %s -> %s from %s", oldHash, newHash,
                      sender.String());
    cache[from] = Client::DeviceCacheEntry{std::move(listA), dhash};
    // Without a known other address there is nothing to mirror the list under.
    if (!other.IsEmpty()) {
      // The announced dhash was checked against from's addresses, so the mirrored list gets its
      // own; it must be computed before the list is moved away.
      std::string hashB = hashOf(listB);
      cache[other] = Client::DeviceCacheEntry{std::move(listB), std::move(hashB)};
    }
  } else {
    cli.log()->debugf("Received own device list change notification %s -> %s from %s, but expected hash was %s",
                      oldHash, newHash, sender.String(), dhash);
    // Both go, since they describe the same devices; if one stayed, it could serve an outdated
    // list.
    cache.erase(ownJID);
    if (!ownLID.IsEmpty()) cache.erase(ownLID);
  }
}

}  // namespace wa::notify
