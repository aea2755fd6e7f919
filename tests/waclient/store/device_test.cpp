/*
 * Checks how a Device hands out its JIDs and stores, and what deleting it or swapping its stores
 * changes. Wired builds a paired device over in-memory fakes, whose counters and injected errors
 * show which calls reached them. Deletion goes through the container first; after it succeeds, the
 * device drops its JIDs and its session stores answer ErrDeletedDevice, while the LID map and the
 * container stay. The NoopStore tests pin down the answers that the deleted state relies on.
 */
#include <gtest/gtest.h>

#include "store/device.h"
#include "store/noop.h"
#include "wa/memory_stores.h"

namespace wa::store {
namespace {

const std::string PN(DefaultUserServer);

// The same device number 3 is used under both servers. The fakes are kept as shared pointers so
// that tests can compare them with what the device returns and read their counters.
struct Wired {
  std::shared_ptr<Device> dev = std::make_shared<Device>();
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  std::shared_ptr<fakes::MemoryContainer> container = std::make_shared<fakes::MemoryContainer>();
  std::shared_ptr<NoopStore> stores = std::make_shared<NoopStore>();  // answers without errors
  Wired() {
    dev->Initialize(stores, lids, container);
    dev->SetID(JID("5", 0, 3, PN));
    dev->SetLID(JID("9", 0, 3, HiddenUserServer));
  }
};

TEST(Device, JIDsOfAbsentAndUnpairedDevices) {
  // The free functions take a null device and answer an empty JID, so a caller needs no check of
  // its own.
  EXPECT_TRUE(GetJID(nullptr).IsEmpty());
  EXPECT_TRUE(GetLID(nullptr).IsEmpty());
  Device unpaired;
  EXPECT_TRUE(GetJID(&unpaired).IsEmpty());
  EXPECT_FALSE(unpaired.Initialized());
  Wired w;
  EXPECT_EQ(w.dev->GetJID(), JID("5", 0, 3, PN));
  EXPECT_TRUE(w.dev->Initialized());
}

TEST(Device, AltJIDAsksTheLIDStoreOnlyForUserServers) {
  Wired w;
  Ctx ctx;
  // The mapping is stored for the bare users, without a device number.
  ASSERT_TRUE(w.lids->PutLIDMapping(ctx, JID("9", HiddenUserServer), JID("5", PN)).ok());
  // Reset after the setup above, so that only the lookups below count.
  w.lids->calls = 0;
  // Neither a missing device nor a group address leads to a lookup, which the count of 0 confirms.
  EXPECT_TRUE(GetAltJID(nullptr, ctx, JID("5", PN)).value.IsEmpty());
  EXPECT_TRUE(w.dev->GetAltJID(ctx, JID("1-2", GroupServer)).value.IsEmpty());
  EXPECT_EQ(w.lids->calls, 0);
  // The device number is carried over from the question: device 2 of user 5 becomes device 2 of
  // user 9, although the mapping names no device.
  EXPECT_EQ(w.dev->GetAltJID(ctx, JID("5", 0, 2, PN)).value, JID("9", 0, 2, HiddenUserServer));
  EXPECT_EQ(w.dev->GetAltJID(ctx, JID("9", HiddenUserServer)).value, JID("5", PN));
}

TEST(Device, DeleteSwitchesSessionStoresToDeletedNoop) {
  Wired w;
  Ctx ctx;
  ASSERT_TRUE(w.lids->PutLIDMapping(ctx, JID("9", HiddenUserServer), JID("5", PN)).ok());
  ASSERT_TRUE(w.dev->Save(ctx).ok());
  EXPECT_EQ(w.container->puts, 1);

  ASSERT_TRUE(w.dev->Delete(ctx).ok());
  EXPECT_TRUE(w.dev->Deleted());
  EXPECT_TRUE(w.dev->GetJID().IsEmpty());
  EXPECT_TRUE(w.dev->GetLID().IsEmpty());
  EXPECT_TRUE(is(w.dev->Sessions()->GetSession(ctx, "5:0").err, ErrDeletedDevice));
  EXPECT_TRUE(is(w.dev->Identities()->PutIdentity(ctx, "5:0", {}), ErrDeletedDevice));
  // The event buffer answers "nothing buffered" without an error, unlike the session and identity
  // stores.
  auto buffered = w.dev->EventBuffer()->GetBufferedEvent(ctx, {});
  EXPECT_TRUE(buffered.ok());
  EXPECT_FALSE(buffered.value);
  // The flag proves that the transaction still runs its callback and does not just report success.
  bool ran = false;
  EXPECT_TRUE(w.dev->EventBuffer()
                  ->DoDecryptionTxn(ctx, [&](const Ctx&) {
                    ran = true;
                    return kvt::Error();
                  })
                  .ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.dev->LIDs(), w.lids);  // the shared map stays and still answers
  EXPECT_EQ(w.dev->LIDs()->GetLIDForPN(ctx, JID("5", PN)).value, JID("9", HiddenUserServer));
  EXPECT_EQ(w.dev->Container(), w.container);

  // The refusal comes before the container is asked, so the count of puts stays at 1.
  EXPECT_TRUE(is(w.dev->Save(ctx), ErrDeletedDevice));
  EXPECT_EQ(w.container->puts, 1);
  EXPECT_TRUE(w.dev->Delete(ctx).ok());  // a second delete does nothing
  EXPECT_EQ(w.container->deletes, 1);
}

TEST(Device, FailedDeleteChangesNothing) {
  Wired w;
  // The container's error must come back unchanged, with the device still paired and on its old
  // stores. Switching the stores before the container has agreed would break this.
  w.container->fail = kvt::Error("disk full");
  EXPECT_EQ(w.dev->Delete(Ctx()).message(), "disk full");
  EXPECT_FALSE(w.dev->Deleted());
  EXPECT_EQ(w.dev->GetJID(), JID("5", 0, 3, PN));
  EXPECT_EQ(w.dev->Sessions(), w.stores);
}

TEST(Device, SetAllStoresKeepsLIDsAndContainer) {
  Wired w;
  // A second NoopStore of its own, so that comparing pointers tells the new store from the old
  // one.
  auto other = std::make_shared<NoopStore>(kvt::Error("other"));
  w.dev->SetAllStores(other);
  EXPECT_EQ(w.dev->Sessions(), other);
  EXPECT_EQ(w.dev->EventBuffer(), other);
  EXPECT_EQ(w.dev->NCTSalt(), other);
  EXPECT_EQ(w.dev->LIDs(), w.lids);
  EXPECT_EQ(w.dev->Container(), w.container);
}

TEST(NoopStore, ResultsAndErrors) {
  kvt::Error e("x");
  NoopStore s(e);
  Ctx ctx;
  // Everything answers the store's error except the buffers and their transaction.
  EXPECT_EQ(s.PutSession(ctx, "a", "b").message(), "x");
  EXPECT_EQ(s.PutDevice(ctx, *std::make_shared<Device>()).message(), "x");
  EXPECT_EQ(s.PutManyLIDMappings(ctx, {}).message(), "x");
  // The value is false beside the error, so a caller that overlooks the error still does not get a
  // trusted identity.
  auto trusted = s.IsTrustedIdentity(ctx, "a", {});
  EXPECT_FALSE(trusted.value);
  EXPECT_EQ(trusted.err.message(), "x");
  auto ver = s.GetAppStateVersion(ctx, "regular");
  EXPECT_EQ(ver.value.Version, 0u);
  EXPECT_EQ(ver.value.Hash, AppStateHash{});
  EXPECT_FALSE(ver.ok());
  auto contact = s.GetContact(ctx, JID("1", PN));
  EXPECT_FALSE(contact.value.Found);
  EXPECT_FALSE(contact.ok());
  auto secret = s.GetMessageSecret(ctx, JID(), JID(), "id");
  EXPECT_TRUE(secret.value.Sender.IsEmpty());
  EXPECT_FALSE(secret.ok());
  EXPECT_FALSE(s.GetPNForLID(ctx, JID("1", HiddenUserServer)).ok());
  EXPECT_EQ(s.DeleteExpiredPrivacyTokens(ctx, Time{}).value, 0);

  // From here on come the calls that succeed even though the store was built with an error.
  EXPECT_TRUE(s.GetAllAppStateSyncKeys(ctx).ok());
  EXPECT_TRUE(s.PutBufferedEvent(ctx, {}, "p", Time{}).ok());
  EXPECT_TRUE(s.AddOutgoingEvent(ctx, JID(), "id", "f", "p").ok());
  auto out = s.GetOutgoingEvent(ctx, JID(), JID(), "id");
  EXPECT_TRUE(out.ok());
  EXPECT_TRUE(out.value.Plaintext.empty());
  // The transaction passes on the callback's own error, "inner", and not the store's "x".
  EXPECT_EQ(s.DoDecryptionTxn(ctx, [](const Ctx&) { return kvt::Error("inner"); }).message(),
            "inner");
}

TEST(StoreRecords, RowsAndConstants) {
  LIDMapping m{JID("123", 0, 4, HiddenUserServer), JID("456", 0, 4, PN)};
  // The row holds the two user parts only; server and device number 4 are left out.
  EXPECT_EQ(m.RowValues(), (std::vector<std::string>{"123", "456"}));
  ContactEntry c{JID("1", PN), "A", "A B"};
  // A contact row keeps the JID as full text, with the server.
  EXPECT_EQ(c.RowValues(), (std::vector<std::string>{"1@" + PN, "A", "A B"}));
  // This is the last second of the year 9999 in UTC, and the next line checks that the fraction is
  // at its maximum too.
  EXPECT_EQ(UnixSeconds(MutedForever), 253402300799);
  EXPECT_EQ(MutedForever.time_since_epoch().count() % 1000000, 999999);
  EXPECT_EQ(kvt::Error(ErrDeletedDevice).message(), "invalid use of deleted device");
}

}  // namespace
}  // namespace wa::store
