/*
 * Checks the container that creates, saves, loads and deletes devices, along with the database
 * wrapper beneath it. A new device lives in memory until it has a JID and is saved; saving also
 * attaches the SQL stores, and a later save of the same JID changes a limited set of columns.
 * Other tests damage rows to see the load fail, search the raw files for leftover keys after a
 * delete, and check dialect names, file modes, placeholders and nested transactions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "crypto/xeddsa.h"
#include "sql_test_util.h"
#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "waAdv/WAAdv.pb.h"

namespace wa::store::sql {
namespace {

using namespace testing;

// A migrated database in its own folder. Members are built in this order because db needs the path
// from dir; they are destroyed in reverse, so the fixture lets go of the container and database
// before the folder.
struct Store {
  TempDir dir;
  std::shared_ptr<DB> db = openDB(dir.file());
  std::shared_ptr<Container> c;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  Store() {
    auto made = Container::NewWithDB(db, "sqlite3");
    EXPECT_TRUE(made.ok());
    c = made.value;
    EXPECT_TRUE(c->Upgrade(Ctx()).ok());
  }
  int64_t devices() {
    return db->QueryRow(Ctx(), "SELECT count(*) FROM waclient_device").value->integer(0);
  }
};

// Gives a device with its JID, LID, account and names filled in, but not yet saved. NewDevice
// makes its keys, while the JID is always 5:3, so two of these saved in one database meet on the
// same row unless the caller changes the ID.
std::shared_ptr<Device> pairedDevice(Container& c) {
  auto dev = c.NewDevice();
  dev->SetID(JID("5", 0, 3, DefaultUserServer));
  dev->SetLID(JID("9", 0, 3, HiddenUserServer));
  auto acc = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  acc->set_details("details");
  acc->set_accountsignature(std::string(64, 'a'));
  acc->set_accountsignaturekey(std::string(32, 'k'));
  acc->set_devicesignature(std::string(64, 'd'));
  dev->SetAccount(acc);
  dev->SetPlatform("android");
  dev->SetPushName("Dükkan");
  dev->SetBusinessName("Dükkan Ltd");
  dev->SetLIDMigrationTimestamp(1700000000);
  dev->SetCompanionMetaNonce("nonce");
  return dev;
}

TEST(SQLContainer, EmptyStoreGivesANewDeviceAndWritesNothing) {
  Store s;
  uint64_t before = s.db->StatementCount();
  auto first = s.c->GetFirstDevice(Ctx());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value);
  EXPECT_FALSE(first.value->ID());
  EXPECT_FALSE(first.value->Initialized());
  EXPECT_EQ(first.value->Container(), s.c);
  EXPECT_EQ(s.db->StatementCount() - before, 1u);  // the one device query
  EXPECT_EQ(s.devices(), 0);

  // Its keys: clamped pairs, a signed pre-key with id 1 signed by the identity key.
  const auto& d = *first.value;
  EXPECT_EQ(d.SignedPreKey.KeyID, 1u);
  ASSERT_TRUE(d.SignedPreKey.Signature);
  // The signature covers the serialized form of the public key, not its raw bytes, so the check
  // has to build the same form.
  EXPECT_TRUE(crypto::XEdDSAVerify(d.IdentityKey.Pub,
                                   crypto::SerializedPublicKey(d.SignedPreKey.Pair.Pub),
                                   crypto::AsBytes(*d.SignedPreKey.Signature)));
  EXPECT_EQ(d.AdvSecretKey().size(), 32u);
  // The two key pairs have to be generated separately; one pair serving both roles would fail
  // here.
  EXPECT_NE(d.NoiseKey, d.IdentityKey);
  // Without a JID there is nothing to file the device under, so both saving and deleting are
  // refused and no row appears.
  EXPECT_TRUE(is(s.c->PutDevice(Ctx(), *first.value), ErrDeviceJIDUnknown));
  EXPECT_TRUE(is(s.c->DeleteDevice(Ctx(), *first.value), ErrDeviceJIDUnknown));
  EXPECT_EQ(s.devices(), 0);
}

TEST(SQLContainer, SavedDeviceLoadsBackWithEveryField) {
  Store s;
  auto dev = pairedDevice(*s.c);
  ASSERT_TRUE(dev->Save(Ctx()).ok());
  EXPECT_TRUE(dev->Initialized());
  EXPECT_EQ(dev->LIDs(), s.c->LIDMap);
  EXPECT_NE(std::dynamic_pointer_cast<SQLStore>(dev->Sessions()), nullptr);
  // The attached store is bound to the full JID, device number included, so two devices of one
  // user do not share rows.
  EXPECT_EQ(std::dynamic_pointer_cast<SQLStore>(dev->Sessions())->JID, "5:3@s.whatsapp.net");
  EXPECT_TRUE(s.db->QueryRow(Ctx(), "SELECT facebook_uuid FROM waclient_device")
                  .value->isNull(0));  // all-zero UUID stored as NULL

  auto back = s.c->GetDevice(Ctx(), JID("5", 0, 3, DefaultUserServer));
  ASSERT_TRUE(back.ok()) << back.err.message();
  ASSERT_TRUE(back.value);
  const Device& b = *back.value;
  EXPECT_EQ(b.ID(), dev->ID());
  EXPECT_EQ(b.LID(), dev->LID());
  EXPECT_EQ(b.RegistrationID, dev->RegistrationID);
  // Comparing whole pairs also covers the public halves, which are worked out from the private
  // keys on load.
  EXPECT_EQ(b.NoiseKey, dev->NoiseKey);  // public halves derived again
  EXPECT_EQ(b.IdentityKey, dev->IdentityKey);
  EXPECT_EQ(b.SignedPreKey, dev->SignedPreKey);
  EXPECT_EQ(b.AdvSecretKey(), dev->AdvSecretKey());
  EXPECT_EQ(b.Account()->SerializeAsString(), dev->Account()->SerializeAsString());
  EXPECT_EQ(b.Platform(), "android");
  EXPECT_EQ(b.PushName(), "Dükkan");
  EXPECT_EQ(b.BusinessName(), "Dükkan Ltd");
  EXPECT_EQ(b.LIDMigrationTimestamp(), 1700000000);
  EXPECT_EQ(b.CompanionMetaNonce(), "nonce");
  EXPECT_EQ(b.FacebookUUID(), UUID16{});
  EXPECT_TRUE(b.Initialized());
  EXPECT_EQ(b.LIDs(), s.c->LIDMap);

  // A single nonzero byte, the last one, is enough to make the UUID count as set, so it must come
  // back as stored and not as NULL.
  UUID16 uuid{};
  uuid[15] = 7;
  auto other = pairedDevice(*s.c);
  // Needs another JID, or this save would update the first device's row and the count below would
  // be 1.
  other->SetID(JID("6", DefaultUserServer));
  other->SetFacebookUUID(uuid);
  ASSERT_TRUE(other->Save(Ctx()).ok());
  auto all = s.c->GetAllDevices(Ctx());
  ASSERT_EQ(all.value.size(), 2u);
  // An unknown JID gives a null device.
  EXPECT_FALSE(s.c->GetDevice(Ctx(), JID("7", DefaultUserServer)).value);
  EXPECT_EQ(s.c->GetDevice(Ctx(), JID("6", DefaultUserServer)).value->FacebookUUID(), uuid);
}

TEST(SQLContainer, UpsertChangesOnlyNamesAndLID) {
  Store s;
  auto dev = pairedDevice(*s.c);
  ASSERT_TRUE(dev->Save(Ctx()).ok());
  // Loaded separately from the copy edited below, so it keeps the values from before the edits for
  // comparison.
  auto stored = s.c->GetDevice(Ctx(), *dev->ID()).value;

  auto changed = s.c->GetDevice(Ctx(), *dev->ID()).value;
  // The keys, registration ID, ADV secret and UUID changed here must not reach the row: on a save
  // over an existing device these columns keep what the first save wrote.
  changed->NoiseKey = crypto::NewKeyPair();
  changed->IdentityKey = crypto::NewKeyPair();
  changed->RegistrationID++;
  changed->SetAdvSecretKey(std::string(32, 'z'));
  UUID16 uuid{};
  uuid[0] = 1;
  changed->SetFacebookUUID(uuid);
  // These are taken over by the save. The empty LID replaces the stored one, and the companion
  // nonce is updated along with the names.
  changed->SetPushName("Yeni");
  changed->SetLID(JID());
  changed->SetCompanionMetaNonce("n2");
  ASSERT_TRUE(changed->Save(Ctx()).ok());

  auto back = s.c->GetDevice(Ctx(), *dev->ID()).value;
  EXPECT_EQ(back->NoiseKey, stored->NoiseKey);
  EXPECT_EQ(back->IdentityKey, stored->IdentityKey);
  EXPECT_EQ(back->RegistrationID, stored->RegistrationID);
  EXPECT_EQ(back->AdvSecretKey(), stored->AdvSecretKey());
  EXPECT_EQ(back->FacebookUUID(), UUID16{});
  EXPECT_EQ(back->PushName(), "Yeni");
  EXPECT_TRUE(back->LID().IsEmpty());
  EXPECT_EQ(back->CompanionMetaNonce(), "n2");
}

// A row that cannot be read must fail the whole load. Byte fields of the wrong length give
// ErrIllegalByteLength, while a JID that does not parse gives a scan error.
TEST(SQLContainer, BadRowsFailTheLoad) {
  struct Case {
    const char* name;
    const char* sql;
    bool illegalLength;
  } cases[] = {
      {"31-byte noise key", "UPDATE waclient_device SET noise_key=zeroblob(31)", true},
      {"63-byte signature", "UPDATE waclient_device SET signed_pre_key_sig=zeroblob(63)", true},
      {"bad JID", "UPDATE waclient_device SET lid='1.2.3@lid'", false},
  };
  for (const auto& c : cases) {
    Store s;
    ASSERT_TRUE(pairedDevice(*s.c)->Save(Ctx()).ok());
    // The table's own checks would refuse a 31-byte key, so they are switched off for the one
    // update and back on after it.
    ASSERT_TRUE(s.db->ExecScript(Ctx(), std::string("PRAGMA ignore_check_constraints=ON; ") +
                                            c.sql + "; PRAGMA ignore_check_constraints=OFF;")
                    .ok());
    auto all = s.c->GetAllDevices(Ctx());
    ASSERT_FALSE(all.ok()) << c.name;
    if (c.illegalLength) {
      EXPECT_TRUE(is(all.err, ErrIllegalByteLength)) << c.name;
      EXPECT_EQ(all.err.message(), "database returned byte array with illegal length");
    } else {
      EXPECT_EQ(all.err.message().rfind("failed to scan session: ", 0), 0u) << all.err.message();
    }
    // A damaged row must not look like an empty store. Handing out a new device here would hide
    // the saved one, so the call returns an error and no device.
    auto first = s.c->GetFirstDevice(Ctx());
    EXPECT_FALSE(first.ok()) << c.name;
    EXPECT_FALSE(first.value) << c.name;
  }
}

TEST(SQLContainer, FailedFirstSaveStillAttachesTheStores) {
  Store s;
  auto dev = pairedDevice(*s.c);
  dev->SetAccount(nullptr);  // the ADV columns then break their length checks
  // The row is refused, yet the device counts as initialized and has its stores.
  EXPECT_FALSE(dev->Save(Ctx()).ok());
  EXPECT_TRUE(dev->Initialized());
  EXPECT_NE(dev->Sessions(), nullptr);
  EXPECT_EQ(s.devices(), 0);
}

TEST(SQLContainer, DeviceDeleteRemovesTheRow) {
  Store s;
  auto dev = pairedDevice(*s.c);
  ASSERT_TRUE(dev->Save(Ctx()).ok());
  ASSERT_TRUE(dev->Delete(Ctx()).ok());
  EXPECT_EQ(s.devices(), 0);
  // The deleted object remembers its state: saving it again is refused, so it cannot bring the row
  // back.
  EXPECT_TRUE(is(dev->Save(Ctx()), ErrDeletedDevice));
  EXPECT_EQ(dev->LIDs(), s.c->LIDMap);
}

// After a logout the device's private keys are in neither file: not in the freed space of the
// database's pages nor in older frames of its WAL.
TEST(SQLContainer, DeletedDeviceLeavesNoPrivateKeyInTheFiles) {
  Store s;
  auto dev = pairedDevice(*s.c);
  ASSERT_TRUE(dev->Save(Ctx()).ok());
  // Pre-keys belong to the device but are generated through its own store, so they test that the
  // delete reaches further than the device row.
  auto pre = dev->PreKeys()->GetOrGenPreKeys(Ctx(), 3);
  ASSERT_TRUE(pre.ok());
  ASSERT_EQ(pre.value.size(), 3u);
  std::vector<std::pair<const char*, std::string>> secrets = {
      {"noise", std::string(crypto::AsBytes(dev->NoiseKey.Priv))},
      {"identity", std::string(crypto::AsBytes(dev->IdentityKey.Priv))},
      {"signed pre-key", std::string(crypto::AsBytes(dev->SignedPreKey.Pair.Priv))},
      {"pre-key", std::string(crypto::AsBytes(pre.value.back().Pair.Priv))},
  };
  // Joins the raw bytes of the database file and its write-ahead log. Reading the files directly
  // shows leftovers in freed pages that a query would not return.
  auto onDisk = [&] {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(s.dir.file().string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  std::string before = onDisk();
  // The control for the test: had the keys not been findable before the delete, their absence
  // afterwards would prove nothing.
  for (const auto& [what, key] : secrets) ASSERT_NE(before.find(key), std::string::npos) << what;

  ASSERT_TRUE(dev->Delete(Ctx()).ok());
  std::string after = onDisk();
  for (const auto& [what, key] : secrets) EXPECT_EQ(after.find(key), std::string::npos) << what;
  // A log of zero bytes holds no older frames in which a key could remain.
  EXPECT_EQ(std::filesystem::file_size(s.dir.file().string() + "-wal"), 0u);
  // The store goes on working.
  auto again = pairedDevice(*s.c);
  // The same JID can be saved again through a new object; the refusal after a delete belongs to
  // the old one.
  ASSERT_TRUE(again->Save(Ctx()).ok());
  EXPECT_EQ(s.devices(), 1);
}

TEST(SQLContainer, DialectsAndFiles) {
  TempDir dir;
  auto db = DB::OpenInFolder(dir.path / "data");
  ASSERT_TRUE(db.ok()) << db.err.message();
  // Dialect names are matched without regard to case.
  for (const char* d : {"sqlite3", "SQLite", "litestream"})
    EXPECT_TRUE(Container::NewWithDB(db.value, d).ok()) << d;
  // "postgres" gets the same error as a made-up name: ParseDialect below recognises it, but
  // NewWithDB does not accept it.
  for (const char* d : {"mysql", "postgres", ""}) {
    auto r = Container::NewWithDB(db.value, d);
    EXPECT_EQ(r.err.message(), kvt::format("unknown dialect '%s'", d)) << d;
  }
  EXPECT_EQ(ParseDialect("pgx").value, Dialect::Postgres);
  EXPECT_EQ(ParseDialect("Postgres15").value, Dialect::Postgres);

  auto c = Container::NewWithDB(db.value, "sqlite3").value;
  // The migration writes to the database, so the -wal and -shm files exist by the time their modes
  // are checked.
  ASSERT_TRUE(c->Upgrade(Ctx()).ok());
  struct stat st{};
  auto mode = [&](const std::filesystem::path& p) {
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and leaves the permissions.
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.path / "data"), 0700u);
  for (const char* f : {"waclient.sqlite", "waclient.sqlite-wal", "waclient.sqlite-shm"})
    EXPECT_EQ(mode(dir.path / "data" / f), 0600u) << f;
  EXPECT_TRUE(c->Close().ok());
  // A second Close must succeed as well.
  EXPECT_TRUE(c->Close().ok());
}

TEST(SQLDB, PlaceholdersAndNestedTransactions) {
  // The whole number after $ is taken, so $12 does not become ?1 followed by a 2. A $ with no
  // digit behind it stays as it is.
  EXPECT_EQ(RewritePlaceholders("a=$1 AND b=$12 AND c='$' AND d=$x"),
            "a=?1 AND b=?12 AND c='$' AND d=$x");
  TempDir dir;
  auto db = openDB(dir.file());
  Ctx ctx;
  ASSERT_TRUE(db->ExecScript(ctx, "CREATE TABLE t (a, b)").ok());
  // A number may repeat and come in any order.
  ASSERT_TRUE(db->Exec(ctx, "INSERT INTO t VALUES ($2, $1 || $2)", {Text("x"), Text("y")}).ok());
  // $1 is "x" and $2 is "y", so a holds "y" and b holds "xy".
  EXPECT_EQ(db->QueryRow(ctx, "SELECT a, b FROM t").value->bytes(1), "xy");

  int commits = 0;
  // The inner call reuses the outer transaction, so callbacks registered at both levels wait for
  // the one commit, and commits rises from 0 to 2.
  auto err = db->Transaction(ctx, [&](const Ctx& outer) -> kvt::Error {
    EXPECT_NE(outer.txn, nullptr);
    db->AfterCommit(outer, [&] { commits++; });
    return db->Transaction(outer, [&](const Ctx& inner) -> kvt::Error {
      EXPECT_EQ(inner.txn, outer.txn);  // joined, not a second transaction
      db->AfterCommit(inner, [&] { commits++; });
      return db->Exec(inner, "INSERT INTO t VALUES (1, 2)").err;
    });
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(commits, 2);

  err = db->Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    db->AfterCommit(tx, [&] { commits++; });
    EXPECT_TRUE(db->Exec(tx, "INSERT INTO t VALUES (3, 4)").ok());
    return kvt::Error("stop");
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(commits, 2);  // dropped with the rollback
  // The two rows are ("y", "xy") and (1, 2); the row (3, 4) went with the rollback.
  EXPECT_EQ(db->QueryRow(ctx, "SELECT count(*) FROM t").value->integer(0), 2);

  std::stop_source stop;
  // The stop is requested before the call, so Exec must refuse at once and not start the insert.
  stop.request_stop();
  EXPECT_FALSE(db->Exec(Ctx(stop.get_token()), "INSERT INTO t VALUES (5, 6)").ok());
  EXPECT_FALSE(db->Exec(ctx, "INSERT INTO missing VALUES (1)").ok());
}

}  // namespace
}  // namespace wa::store::sql
