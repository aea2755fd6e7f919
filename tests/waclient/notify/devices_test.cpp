// Device-list notifications against the client's device cache, called as the dispatcher does.
#include <gtest/gtest.h>

#include "client/msg_ids.h"
#include "notify/devices.h"
#include "notify/dispatcher.h"
#include "notify_fixture.h"

namespace wa::notify::test {
namespace {

using fakes::DeviceChange;
using Entry = client::Client::DeviceCacheEntry;

// Calls the handlers directly on the test's thread and looks at the client's cache before and
// after. No dispatcher runs in these tests, so put() and entry() take no lock; the last test,
// which goes through the server, must take it.
class DevicesTest : public NotifyTest {
 protected:
  // The default dhash is a marker, not a real hash, so a test can tell whether a handler kept the
  // stored value or wrote a new one.
  void put(const JID& user, std::vector<JID> devices, std::string dhash = "stored") {
    cli->userDevicesCache[user] = Entry{std::move(devices), std::move(dhash)};
  }
  // Returns a copy, which stays valid when a handler later erases the entry; no value means the
  // user is not cached.
  std::optional<Entry> entry(const JID& user) {
    auto it = cli->userDevicesCache.find(user);
    if (it == cli->userDevicesCache.end()) return std::nullopt;
    return it->second;
  }
  void devices(const JID& from, std::optional<JID> l, std::vector<DeviceChange> changes) {
    handleDeviceNotification({}, *cli, fakes::deviceNotification(from, l, changes));
  }
  // Uses the client's own list hash, so the tests can announce a matching hash for any list.
  static std::string hash(const std::vector<JID>& d) { return client::participantListHashV2(d); }

  JID user = pn("4915550001");
  JID userLID = lid("555");
};

TEST_F(DevicesTest, UncachedUserChangesNothingButStoresTheLIDPair) {
  // A change cannot be applied to a list that is not known, and caching just device 2 would pass
  // off a part as the whole. The phone number to LID pair is learned all the same.
  devices(user, userLID, {{"add", pn("4915550001", 2), hash({pn("4915550001", 2)})}});
  EXPECT_TRUE(cli->userDevicesCache.empty());
  EXPECT_EQ(lids->pairs().at("4915550001"), "555");
  EXPECT_TRUE(log->contains("No device list cached for 4915550001@s.whatsapp.net"));
}

// The change is applied to the cached list first and the result's hash compared with the server's.
// A mismatch means the two lists have drifted apart, so the entry is dropped rather than kept
// wrong. An unknown tag skips the comparison: its hash "x" matches nothing, yet the entry stays.
TEST_F(DevicesTest, AddAndRemoveKeepTheEntryOnlyWhenTheHashMatches) {
  const std::vector<JID> base = {pn("4915550001"), pn("4915550001", 3)};
  const std::vector<JID> added = {pn("4915550001"), pn("4915550001", 3), pn("4915550001", 4)};
  struct Case {
    const char* name;
    DeviceChange change;
    std::optional<std::vector<JID>> after;
  };
  const std::vector<Case> cases = {
      {"add, right hash", {"add", pn("4915550001", 4), hash(added)}, added},
      {"add, wrong hash", {"add", pn("4915550001", 4), hash(base)}, std::nullopt},
      {"remove", {"remove", pn("4915550001", 3), hash({pn("4915550001")})}, std::vector<JID>{pn("4915550001")}},
      // Not cached: the unchanged list matches only if the server holds the same list.
      {"remove uncached, same list", {"remove", pn("4915550001", 9), hash(base)}, base},
      {"remove uncached, other list", {"remove", pn("4915550001", 9), hash({pn("4915550001")})}, std::nullopt},
      {"unknown tag", {"shuffle", pn("4915550001", 4), "x"}, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the same starting list, because the one before may have changed or dropped
    // it.
    put(user, base);
    devices(user, std::nullopt, {c.change});
    auto e = entry(user);
    ASSERT_EQ(e.has_value(), c.after.has_value());
    if (e) {
      EXPECT_EQ(e->devices, *c.after);
      // Even a changed list keeps the old dhash; the hash in the notification serves for
      // comparison only.
      EXPECT_EQ(e->dhash, "stored");
    }
  }
  EXPECT_TRUE(log->contains("New hash doesn't match"));
}

TEST_F(DevicesTest, UpdateDropsTheUserButNotItsLIDAndALaterMatchStoresAgain) {
  put(user, {pn("4915550001")});
  put(userLID, {lid("555")}, "lidstored");
  devices(user, userLID, {{"update", pn("4915550001"), ""}});
  EXPECT_FALSE(entry(user));
  EXPECT_EQ(entry(userLID)->devices, std::vector<JID>{lid("555")});

  // update, then add with a matching hash: the working list lives on and is stored again.
  put(user, {pn("4915550001")});
  const std::vector<JID> after = {pn("4915550001"), pn("4915550001", 5)};
  // Both changes are in one notification. "update" erases the entry but not the list being worked
  // on, so the add still starts from device 0 and gives devices 0 and 5, as announced.
  devices(user, std::nullopt, {{"update", pn("4915550001"), ""}, {"add", pn("4915550001", 5), hash(after)}});
  ASSERT_TRUE(entry(user));
  EXPECT_EQ(entry(user)->devices, after);
  EXPECT_EQ(entry(user)->dhash, "stored");
}

TEST_F(DevicesTest, TheLIDEntryMovesOnlyWithLIDOnNotificationDeviceAndHash) {
  const std::vector<JID> lidAfter = {lid("555"), lid("555", 6)};
  struct Case {
    const char* name;
    bool notificationLID, deviceLID, lidHash;
    bool lidChanged;
  };
  // The phone-number hash is right in every row, so that entry always grows to two devices and
  // only the LID side varies.
  for (const auto& c : {Case{"all three", true, true, true, true}, Case{"no notification lid", false, true, true, false},
                        Case{"no device lid", true, false, true, false}, Case{"no lid hash", true, true, false, false}}) {
    SCOPED_TRACE(c.name);
    put(user, {pn("4915550001")});
    put(userLID, {lid("555")}, "lidstored");
    DeviceChange ch{"add", pn("4915550001", 6), hash({pn("4915550001"), pn("4915550001", 6)})};
    if (c.deviceLID) ch.lid = lid("555", 6);
    if (c.lidHash) ch.lidHash = hash(lidAfter);
    devices(user, c.notificationLID ? std::optional<JID>(userLID) : std::nullopt, {ch});
    EXPECT_EQ(entry(user)->devices.size(), 2u);
    EXPECT_EQ(entry(userLID)->devices, c.lidChanged ? lidAfter : std::vector<JID>{lid("555")});
  }
  // A wrong LID hash drops the LID's entry; a match creates one that was not there.
  put(user, {pn("4915550001")});
  put(userLID, {lid("555")});
  // The two lists are judged separately: the phone-number hash is right here, and only the LID
  // hash fails.
  DeviceChange wrong{"add", pn("4915550001", 6), hash({pn("4915550001"), pn("4915550001", 6)}), lid("555", 6), "2:bad"};
  devices(user, userLID, {wrong});
  EXPECT_FALSE(entry(userLID));
  // The step above already added device 6, so the phone-number list is set back before the same
  // add is sent again.
  put(user, {pn("4915550001")});
  // The LID has no entry now, so its list starts empty and the matching hash covers device 6
  // alone.
  DeviceChange fresh{"add", pn("4915550001", 6), hash({pn("4915550001"), pn("4915550001", 6)}), lid("555", 6),
                     hash({lid("555", 6)})};
  devices(user, userLID, {fresh});
  ASSERT_TRUE(entry(userLID));
  EXPECT_EQ(entry(userLID)->devices, std::vector<JID>{lid("555", 6)});
}

TEST_F(DevicesTest, MessengerListReplacesTheEntryAndSkipsBadIds) {
  JID fb("100000123", MessengerServer);
  put(fb, {JID("100000123", 0, 9, MessengerServer)});
  // This is a complete list, not a change: device 9 disappears and the announced hash is stored.
  // "x" is no number and 70000 exceeds 65535; both are skipped without losing the valid ids around
  // them.
  handleFBDeviceNotification({}, *cli, fakes::fbidDevices(fb, "fbhash", {"0", "x", "70000", "2"}));
  auto e = entry(fb);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->devices, (std::vector<JID>{JID("100000123", 0, 0, MessengerServer), JID("100000123", 0, 2, MessengerServer)}));
  EXPECT_EQ(e->dhash, "fbhash");
}

TEST_F(DevicesTest, OwnDeviceListFromTheOwnAddresses) {
  const JID me = own.ToNonAD(), meLID = ownLID.ToNonAD();
  // Device 0 and device 7, once under the phone number and once under the LID. The notification
  // names just one form, and the handler must build the other with the same device numbers.
  const std::vector<JID> a = {JID(me.User, 0, 0, DefaultUserServer), JID(me.User, 0, 7, DefaultUserServer)};
  const std::vector<JID> b = {JID(meLID.User, 0, 0, HiddenUserServer), JID(meLID.User, 0, 7, HiddenUserServer)};
  const std::vector<JID> aLID = b, bPN = a;

  // From the own JID: A under the JID with the server's hash, B under the LID with its own.
  handleOwnDevicesNotification({}, *cli, fakes::ownDevices(hash(a), a), own);
  EXPECT_EQ(entry(me)->devices, a);
  EXPECT_EQ(entry(me)->dhash, hash(a));
  EXPECT_EQ(entry(meLID)->devices, b);
  EXPECT_EQ(entry(meLID)->dhash, hash(b));

  // From the own LID: the list is the LID's, the mirror built from the own JID.
  cli->userDevicesCache.clear();
  handleOwnDevicesNotification({}, *cli, fakes::ownDevices(hash(aLID), aLID), ownLID);
  EXPECT_EQ(entry(meLID)->devices, aLID);
  EXPECT_EQ(entry(me)->devices, bPN);

  // A third party changes nothing; a wrong hash drops both own entries.
  handleOwnDevicesNotification({}, *cli, fakes::ownDevices(hash({pn("4915550001")}), {pn("4915550001")}), user);
  EXPECT_EQ(entry(me)->devices, bPN);
  EXPECT_TRUE(log->contains("Unexpected own device notification sender 4915550001@s.whatsapp.net"));
  handleOwnDevicesNotification({}, *cli, fakes::ownDevices("2:wrong", a), own);
  EXPECT_FALSE(entry(me));
  EXPECT_FALSE(entry(meLID));

  // After logout nothing is touched.
  put(me, a);
  device->SetID(std::nullopt);
  handleOwnDevicesNotification({}, *cli, fakes::ownDevices("2:wrong", a), own);
  EXPECT_TRUE(entry(me));
}

TEST_F(DevicesTest, DispatcherRoutesDeviceNotificationsInline) {
  put(user, {pn("4915550001")});
  auto server = up();
  const std::vector<JID> after = {pn("4915550001"), pn("4915550001", 8)};
  ASSERT_FALSE(server->send(fakes::deviceNotification(user, std::nullopt, {{"add", pn("4915550001", 8), hash(after)}})));
  ASSERT_TRUE(server->expect(ackOf("n1")));
  idle();
  // The notification came in through the client's own machinery, so the cache is read under its
  // lock. The check in between is an EXPECT, which does not return early, so the release is always
  // reached.
  ASSERT_FALSE(cli->userDevicesCacheLock.acquire({}));
  EXPECT_EQ(entry(user)->devices, after);
  cli->userDevicesCacheLock.release();
}

}  // namespace
}  // namespace wa::notify::test
