/*
 * Checks how the SQL store keeps app state: sync keys, versions with their hash, and the mutation
 * MACs filed under a name and version. The tests go through the store's own calls and turn to raw
 * SQL to count rows or to plant a row the table would refuse. Statement counts show how a large
 * write is split, and row counts show that a failed write leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sql_store_fixture.h"

namespace wa::store::sql {
namespace {

using namespace testing;

// Big-endian, so the MACs sort in the order of n (the store writes a batch in key order).
std::string mac(int n, char tag = 'i') {
  // For example mac(258) starts with the bytes 00 00 01 02, followed by 28 bytes of the tag. A
  // different tag keeps index MACs and value MACs of the same n apart.
  std::string m(32, tag);
  for (int i = 0; i < 4; ++i) m[size_t(i)] = static_cast<char>(uint32_t(n) >> (24 - 8 * i));
  return m;
}

AppStateHash hashOf(uint8_t fill) {
  AppStateHash h;
  h.fill(fill);
  return h;
}

TEST(SQLAppState, SyncKeysAreReplacedOnlyByNewerOnes) {
  StoreFixture f;
  auto& s = *f.store;
  EXPECT_FALSE(s.GetAppStateSyncKey(f.ctx, "k1").value);
  EXPECT_EQ(s.GetLatestAppStateSyncKeyID(f.ctx).value, "");

  const AppStateSyncKey first{"data1", "fp1", 10};
  ASSERT_TRUE(s.PutAppStateSyncKey(f.ctx, "k1", first).ok());
  for (int64_t ts : {10, 5}) {  // equal and older: kept as it was
    ASSERT_TRUE(s.PutAppStateSyncKey(f.ctx, "k1", {"other", "fp", ts}).ok());
    EXPECT_EQ(*s.GetAppStateSyncKey(f.ctx, "k1").value, first) << ts;
  }
  const AppStateSyncKey newer{"data2", "fp2", 20};
  ASSERT_TRUE(s.PutAppStateSyncKey(f.ctx, "k1", newer).ok());
  EXPECT_EQ(*s.GetAppStateSyncKey(f.ctx, "k1").value, newer);

  const AppStateSyncKey k2{"data3", "fp3", 15};
  // The explicit length 4 keeps the NUL byte inside the ID; built from the literal alone, the
  // string would end after "k".
  ASSERT_TRUE(s.PutAppStateSyncKey(f.ctx, std::string("k\0 2", 4), k2).ok());
  EXPECT_EQ(s.GetAllAppStateSyncKeys(f.ctx).value, (std::vector<AppStateSyncKey>{newer, k2}));
  // "k1" wins by its timestamp, 20 against 15, although the other key was stored later.
  EXPECT_EQ(s.GetLatestAppStateSyncKeyID(f.ctx).value, "k1");
  // A second device in the same database sees none of these keys, so rows are kept apart by
  // device.
  EXPECT_TRUE(f.addDevice(pnJID("200", 2))->GetAllAppStateSyncKeys(f.ctx).value.empty());
}

TEST(SQLAppState, VersionsAreCheckedWhenRead) {
  StoreFixture f;
  auto& s = *f.store;
  auto none = s.GetAppStateVersion(f.ctx, "regular");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value.Version, 0u);
  EXPECT_EQ(none.value.Hash, AppStateHash{});

  ASSERT_TRUE(s.PutAppStateVersion(f.ctx, "regular", 3, hashOf(7)).ok());
  // 2^40 does not fit in 32 bits, so a version narrowed on the way in or out would show here.
  ASSERT_TRUE(s.PutAppStateVersion(f.ctx, "regular", uint64_t{1} << 40, hashOf(8)).ok());
  auto got = s.GetAppStateVersion(f.ctx, "regular");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value.Version, uint64_t{1} << 40);
  EXPECT_EQ(got.value.Hash, hashOf(8));

  AppStateHash h{};
  h[0] = 0xab;
  // Writing version 0 succeeds; the read is what rejects it. The message prints the hash as hex:
  // "ab" and 254 zeros make 256 digits, which is 128 bytes.
  ASSERT_TRUE(s.PutAppStateVersion(f.ctx, "critical_block", 0, h).ok());
  EXPECT_EQ(s.GetAppStateVersion(f.ctx, "critical_block").err.message(),
            "invalid saved app state version 0 for name critical_block (hash ab" +
                std::string(254, '0') + ")");

  // With the table's length check switched off, a one-byte hash can be planted, leaving the length
  // check on the read as the one that must catch it.
  ASSERT_TRUE(f.db->ExecScript(f.ctx, "PRAGMA ignore_check_constraints=ON").ok());
  ASSERT_TRUE(f.db->Exec(f.ctx,
                         "INSERT INTO waclient_app_state_version VALUES ($1, 'short', 2, x'00')",
                         {Text(s.JID)})
                  .ok());
  EXPECT_TRUE(is(s.GetAppStateVersion(f.ctx, "short").err, ErrIllegalByteLength));
}

TEST(SQLAppState, MACsAreWrittenInBatchesAllOrNothing) {
  struct Case {
    const char* what;
    int duplicateAt;  // an entry repeating the index MAC of the one before; -1: none
    int64_t stored;
  } cases[] = {{"clean", -1, 1000}, {"third batch fails", 900, 0}};
  for (const auto& c : cases) {
    StoreFixture f;
    auto& s = *f.store;
    ASSERT_TRUE(s.PutAppStateVersion(f.ctx, "regular", 1, hashOf(1)).ok());
    std::vector<AppStateMutationMAC> macs;
    // With duplicateAt 900, entry 900 reuses mac(899). Both lie in the third batch (800 to 999),
    // so two batches have already run when the insert fails, and the expected 0 rows prove that
    // they were undone too.
    for (int i = 0; i < 1000; i++)
      macs.push_back({mac(i == c.duplicateAt ? i - 1 : i), mac(i, 'v')});
    uint64_t before = f.statements();
    auto err = s.PutAppStateMutationMACs(f.ctx, "regular", 1, macs);
    EXPECT_EQ(err.ok(), c.duplicateAt < 0) << c.what;
    EXPECT_EQ(f.statements() - before, 3u) << c.what;  // 400, 400, 200
    EXPECT_EQ(f.count("SELECT count(*) FROM waclient_app_state_mutation_macs"), c.stored)
        << c.what;
  }
}

TEST(SQLAppState, NewestMACWinsAndDeletesTakeEveryVersion) {
  StoreFixture f;
  auto& s = *f.store;
  ASSERT_TRUE(s.PutAppStateMutationMACs(f.ctx, "regular", 1, {}).ok());
  ASSERT_TRUE(s.PutAppStateVersion(f.ctx, "regular", 2, hashOf(1)).ok());
  ASSERT_TRUE(s.PutAppStateMutationMACs(f.ctx, "regular", 1, {{mac(1), mac(10, 'v')}}).ok());
  ASSERT_TRUE(s.PutAppStateMutationMACs(f.ctx, "regular", 2,
                                        {{mac(1), mac(20, 'v')}, {mac(2), mac(30, 'v')}})
                  .ok());
  EXPECT_EQ(s.GetAppStateMutationMAC(f.ctx, "regular", mac(1)).value, mac(20, 'v'));
  EXPECT_EQ(s.GetAppStateMutationMAC(f.ctx, "regular", mac(9)).value, "");

  // The index MAC has a row under version 1 and one under version 2. If the delete took just the
  // newer, the next read would fall back to mac(10, 'v') instead of "".
  ASSERT_TRUE(s.DeleteAppStateMutationMACs(f.ctx, "regular", {mac(1)}).ok());
  EXPECT_EQ(s.GetAppStateMutationMAC(f.ctx, "regular", mac(1)).value, "");
  EXPECT_EQ(s.GetAppStateMutationMAC(f.ctx, "regular", mac(2)).value, mac(30, 'v'));
  ASSERT_TRUE(s.DeleteAppStateMutationMACs(f.ctx, "regular", {}).ok());

  // Removing the version takes its MACs along: mac(2) was still stored until here.
  ASSERT_TRUE(s.DeleteAppStateVersion(f.ctx, "regular").ok());
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_app_state_mutation_macs"), 0);
}

}  // namespace
}  // namespace wa::store::sql
