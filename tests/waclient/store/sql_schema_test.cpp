/*
 * Checks that a store database reaches one fixed layout from any of several starting states, and
 * that a refused upgrade or a failed step leaves no trace. The constants and v5Store supply the
 * expected layout and the old stores. The database tests each work in a temporary directory: they
 * open it, load a starting state if they need one, call Upgrade and read back the schema dump, the
 * version row or sample rows. The steps come from StoreUpgrades, a table indexed by the version a
 * store is at, except in one test that builds its own table.
 */
#include <gtest/gtest.h>

#include "sql_test_util.h"
#include "store/sql/schema.h"

namespace wa::store::sql {
namespace {

using namespace testing;

// The version-17 layout: every table, column, key and index of the store.
const char* kExpectedSchema = R"(table waclient_app_state_mutation_macs
  index_mac bytea PK4
  jid TEXT PK1
  name TEXT PK2
  value_mac bytea NOT NULL
  version BIGINT PK3
  fk jid -> waclient_app_state_version.jid update CASCADE delete CASCADE
  fk name -> waclient_app_state_version.name update CASCADE delete CASCADE
table waclient_app_state_sync_keys
  fingerprint bytea NOT NULL
  jid TEXT PK1
  key_data bytea NOT NULL
  key_id bytea PK2
  timestamp BIGINT NOT NULL
  fk jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_app_state_version
  hash bytea NOT NULL
  jid TEXT PK1
  name TEXT PK2
  version BIGINT NOT NULL
  fk jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_chat_settings
  archived BOOLEAN NOT NULL DEFAULT false
  chat_jid TEXT PK2
  muted_until BIGINT NOT NULL DEFAULT 0
  our_jid TEXT PK1
  pinned BOOLEAN NOT NULL DEFAULT false
  wasa_root_secret_id TEXT NOT NULL DEFAULT ''
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_contacts
  business_name TEXT
  first_name TEXT
  full_name TEXT
  our_jid TEXT PK1
  push_name TEXT
  redacted_phone TEXT
  their_jid TEXT PK2
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_device
  adv_account_sig bytea NOT NULL
  adv_account_sig_key bytea NOT NULL
  adv_details bytea NOT NULL
  adv_device_sig bytea NOT NULL
  adv_key bytea NOT NULL
  business_name TEXT NOT NULL DEFAULT ''
  companion_meta_nonce TEXT NOT NULL DEFAULT ''
  facebook_uuid uuid
  identity_key bytea NOT NULL
  jid TEXT PK1
  lid TEXT
  lid_migration_ts BIGINT NOT NULL DEFAULT 0
  noise_key bytea NOT NULL
  platform TEXT NOT NULL DEFAULT ''
  push_name TEXT NOT NULL DEFAULT ''
  registration_id BIGINT NOT NULL
  signed_pre_key bytea NOT NULL
  signed_pre_key_id INTEGER NOT NULL
  signed_pre_key_sig bytea NOT NULL
table waclient_event_buffer
  ciphertext_hash bytea NOT NULL PK2
  insert_timestamp BIGINT NOT NULL
  our_jid TEXT NOT NULL PK1
  plaintext bytea
  server_timestamp BIGINT NOT NULL
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_identity_keys
  identity bytea NOT NULL
  our_jid TEXT PK1
  their_id TEXT PK2
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_lid_map
  lid TEXT PK1
  pn TEXT NOT NULL
  unique pn
table waclient_message_secrets
  chat_jid TEXT PK2
  key bytea NOT NULL
  message_id TEXT PK4
  our_jid TEXT PK1
  sender_jid TEXT PK3
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_nct_salt
  our_jid TEXT PK1
  salt bytea NOT NULL
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_pre_keys
  jid TEXT PK1
  key bytea NOT NULL
  key_id INTEGER PK2
  uploaded BOOLEAN NOT NULL
  fk jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_privacy_tokens
  our_jid TEXT PK1
  sender_timestamp BIGINT
  their_jid TEXT PK2
  timestamp BIGINT NOT NULL
  token bytea NOT NULL
table waclient_retry_buffer
  chat_jid TEXT NOT NULL PK2
  format TEXT NOT NULL
  message_id TEXT NOT NULL PK3
  our_jid TEXT NOT NULL PK1
  plaintext bytea NOT NULL
  timestamp BIGINT NOT NULL
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_sender_keys
  chat_id TEXT PK2
  our_jid TEXT PK1
  sender_id TEXT PK3
  sender_key bytea NOT NULL
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_sessions
  our_jid TEXT PK1
  session bytea
  their_id TEXT PK2
  fk our_jid -> waclient_device.jid update CASCADE delete CASCADE
table waclient_version
  compat INTEGER
  version INTEGER
index idx_waclient_privacy_tokens_our_jid_timestamp on waclient_privacy_tokens(our_jid,timestamp)
index waclient_retry_buffer_timestamp_idx on waclient_retry_buffer(our_jid,timestamp)
index waclient_sender_keys_sender_idx on waclient_sender_keys(our_jid,sender_id)
)";

// Tables of a store written before version 3, as it stood then (version 1, no compat column).
const char* kV1Store = R"(
CREATE TABLE waclient_version (version INTEGER);
INSERT INTO waclient_version (version) VALUES (1);
CREATE TABLE waclient_device (
  jid TEXT PRIMARY KEY,
  registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
  noise_key bytea NOT NULL CHECK ( length(noise_key) = 32 ),
  identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
  signed_pre_key bytea NOT NULL CHECK ( length(signed_pre_key) = 32 ),
  signed_pre_key_id INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
  signed_pre_key_sig bytea NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
  adv_key bytea NOT NULL,
  adv_details bytea NOT NULL,
  adv_account_sig bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
  adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
  adv_device_sig bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
  platform TEXT NOT NULL DEFAULT '',
  business_name TEXT NOT NULL DEFAULT '',
  push_name TEXT NOT NULL DEFAULT ''
);
CREATE TABLE waclient_identity_keys (our_jid TEXT, their_id TEXT, identity bytea NOT NULL CHECK ( length(identity) = 32 ),
  PRIMARY KEY (our_jid, their_id), FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_pre_keys (jid TEXT, key_id INTEGER CHECK ( key_id >= 0 AND key_id < 16777216 ),
  key bytea NOT NULL CHECK ( length(key) = 32 ), uploaded BOOLEAN NOT NULL,
  PRIMARY KEY (jid, key_id), FOREIGN KEY (jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_sessions (our_jid TEXT, their_id TEXT, session bytea,
  PRIMARY KEY (our_jid, their_id), FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_sender_keys (our_jid TEXT, chat_id TEXT, sender_id TEXT, sender_key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_id, sender_id), FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_app_state_sync_keys (jid TEXT, key_id bytea, key_data bytea NOT NULL, timestamp BIGINT NOT NULL, fingerprint bytea NOT NULL,
  PRIMARY KEY (jid, key_id), FOREIGN KEY (jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_app_state_version (jid TEXT, name TEXT, version BIGINT NOT NULL, hash bytea NOT NULL CHECK ( length(hash) = 128 ),
  PRIMARY KEY (jid, name), FOREIGN KEY (jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_app_state_mutation_macs (jid TEXT, name TEXT, version BIGINT, index_mac bytea CHECK ( length(index_mac) = 32 ),
  value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ), PRIMARY KEY (jid, name, version, index_mac),
  FOREIGN KEY (jid, name) REFERENCES waclient_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_contacts (our_jid TEXT, their_jid TEXT, first_name TEXT, full_name TEXT, push_name TEXT, business_name TEXT,
  PRIMARY KEY (our_jid, their_jid), FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_chat_settings (our_jid TEXT, chat_jid TEXT, muted_until BIGINT NOT NULL DEFAULT 0,
  pinned BOOLEAN NOT NULL DEFAULT false, archived BOOLEAN NOT NULL DEFAULT false,
  PRIMARY KEY (our_jid, chat_jid), FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
INSERT INTO waclient_device (jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id,
  signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig)
  VALUES ('1.0:2@s.whatsapp.net', 7, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32),
          x'00', zeroblob(64), zeroblob(32), zeroblob(64));
INSERT INTO waclient_sessions VALUES ('1.0:2@s.whatsapp.net', '5:0', x'01');
)";

// The same store at version 5: message secrets and the first privacy-token table added.
std::string v5Store() {
  // The version 1 script comes first, so its device and session rows exist when the lines below
  // change them. Its version table has no compat column, hence the drop and the new table holding
  // 5,5. The JID update does by hand what the step from 4 to 5 does, since an upgrade from 5
  // starts after that step. ON UPDATE CASCADE carries the new JID to the session row.
  std::string s = kV1Store;
  s += R"(
DROP TABLE waclient_version;
CREATE TABLE waclient_version (version INTEGER, compat INTEGER);
INSERT INTO waclient_version VALUES (5, 5);
UPDATE waclient_device SET jid='1:2@s.whatsapp.net';
CREATE TABLE waclient_message_secrets (our_jid TEXT, chat_jid TEXT, sender_jid TEXT, message_id TEXT, key bytea NOT NULL,
  PRIMARY KEY (our_jid, chat_jid, sender_jid, message_id),
  FOREIGN KEY (our_jid) REFERENCES waclient_device(jid) ON DELETE CASCADE ON UPDATE CASCADE);
CREATE TABLE waclient_privacy_tokens (our_jid TEXT, their_jid TEXT, token bytea NOT NULL, timestamp BIGINT NOT NULL,
  PRIMARY KEY (our_jid, their_jid));
INSERT INTO waclient_privacy_tokens VALUES ('1:2@s.whatsapp.net', '5@s.whatsapp.net', x'aa', 100);
)";
  return s;
}

// A slot is the version a store is at, and its step says where the store goes next. Slot 0, the
// empty store, jumps straight to 17; slots 2 to 16 each go up by one. The compat number is the
// oldest version whose code can still use the store: it is 6 after the step from 6 to 7, rises to
// 8 with the next step and stays there, so a finished store reads 17,8.
TEST(SQLSchema, UpgradeTableFromTheFiles) {
  const auto& t = StoreUpgrades();
  struct Slot {
    int slot, to, compat;
  } want[] = {{0, 17, 8},   {2, 3, 3},   {3, 4, 4},   {4, 5, 5},   {5, 6, 6},   {6, 7, 6},
              {7, 8, 8},   {8, 9, 8},   {9, 10, 8},  {10, 11, 8}, {11, 12, 8}, {12, 13, 8},
              {13, 14, 8}, {14, 15, 8}, {15, 16, 8}, {16, 17, 8}};
  int filled = 0;
  for (const auto& w : want) {
    ASSERT_TRUE(t[w.slot]) << w.slot;
    EXPECT_EQ(t[w.slot]->to, w.to) << w.slot;
    EXPECT_EQ(t[w.slot]->compat, w.compat) << w.slot;
    filled++;
  }
  // No step starts at version 1, so a version 1 store has to pass over this slot to slot 2. Slots
  // 0 and 2 to 16 make up the 16 counted.
  EXPECT_FALSE(t[1]);
  EXPECT_EQ(filled, 16);
  EXPECT_EQ(t[0]->message, "Latest schema");
  EXPECT_EQ(t[4]->sql, "UPDATE waclient_device SET jid=REPLACE(jid, '.0', '');\n");

  // These headers lack the comment dashes, the colon or the v, give compatibility in a form the
  // parser does not take, go down from 5 to 4, or name a negative version. Each must be an error,
  // since a misread header could put SQL in the wrong slot.
  struct Bad {
    const char* text;
  } bad[] = {{"v3: x\nSELECT 1"},        {"-- v3 x\n"},         {"-- 3: x\n"},
             {"-- v3 (compatible with v2): x\n"}, {"-- v5 -> v4: x\n"}, {"-- v-1: x\n"}};
  for (const auto& b : bad) EXPECT_FALSE(ParseUpgradeFile(b.text).ok()) << b.text;
  // A header with a single version means a step from the version before it, so both files claim
  // slot 2. The table is refused rather than letting one file silently replace the other.
  auto twice = BuildUpgradeTable({{"a.sql", "-- v3: a\n"}, {"b.sql", "-- v2 -> v3: b\n"}});
  EXPECT_FALSE(twice.ok());
  EXPECT_FALSE(BuildUpgradeTable({{"a.sql", "-- v18: a\n"}}).ok());
}

TEST(SQLSchema, EmptyStoreGetsTheLatestSchemaInOneStep) {
  TempDir dir;
  auto db = openDB(dir.file());
  uint64_t before = db->StatementCount();
  ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  // The dump lists columns by name and not in table order, so a fresh store and one whose columns
  // came in later steps can be held to the same text. It shows types, NOT NULL, defaults, keys and
  // indexes but no CHECK clauses, so a changed CHECK does not show up here.
  EXPECT_EQ(dumpSchema(*db), kExpectedSchema);
  EXPECT_EQ(versionRow(*db), "17,8");
  // The device table's columns in the order of a fresh table.
  auto cols = db->Query(Ctx(), "SELECT name FROM pragma_table_info('waclient_device')");
  std::string order;
  for (const auto& c : cols.value) order += c.bytes(0) + " ";
  EXPECT_EQ(order,
            "jid lid facebook_uuid registration_id noise_key identity_key signed_pre_key "
            "signed_pre_key_id signed_pre_key_sig adv_key adv_details adv_account_sig "
            "adv_account_sig_key adv_device_sig platform business_name push_name lid_migration_ts "
            "companion_meta_nonce ");
  // Running it again changes nothing.
  uint64_t afterFirst = db->StatementCount();
  ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  // A store already at 17 may still cost a few statements, such as reading its version, so the
  // second run is held to fewer than the first and not to none.
  EXPECT_LT(db->StatementCount() - afterFirst, afterFirst - before);
  EXPECT_EQ(versionRow(*db), "17,8");
}

// The version 1 store takes the path through the JID step; the version 5 store starts after it.
// Both must end with the same dump as a fresh store, so a column added to the latest schema needs
// a matching step as well, or this test fails.
TEST(SQLSchema, OldStoresUpgradeStepByStep) {
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {{"v1", kV1Store}, {"v5", v5Store()}};
  for (const auto& c : cases) {
    TempDir dir;
    auto db = openDB(dir.file());
    // The version 1 script has a version table of one column, so the upgrade also has to add
    // compat before it can record 17,8.
    ASSERT_TRUE(db->ExecScript(Ctx(), c.sql).ok()) << c.name;
    auto err = Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades());
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(dumpSchema(*db), kExpectedSchema) << c.name;
    EXPECT_EQ(versionRow(*db), "17,8") << c.name;
    // The device's JID is in the current form, and the cascade carried it to its session.
    auto s = db->QueryRow(Ctx(), "SELECT our_jid FROM waclient_sessions");
    ASSERT_TRUE(s.value) << c.name;
    EXPECT_EQ(s.value->bytes(0), "1:2@s.whatsapp.net") << c.name;
    // Neither old script has the last two columns, so the query itself fails if no step added
    // them.
    auto d = db->QueryRow(Ctx(), "SELECT jid, lid_migration_ts, companion_meta_nonce FROM waclient_device");
    EXPECT_EQ(d.value->bytes(0), "1:2@s.whatsapp.net") << c.name;
  }
  // The privacy token written at v5 gained a NULL sender time stamp.
  TempDir dir;
  // Of the two scripts only version 5 holds a token row, so this check uses a store of its own
  // outside the loop.
  auto db = openDB(dir.file());
  ASSERT_TRUE(db->ExecScript(Ctx(), v5Store()).ok());
  ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  auto tok = db->QueryRow(Ctx(), "SELECT token, sender_timestamp FROM waclient_privacy_tokens");
  ASSERT_TRUE(tok.value);
  EXPECT_TRUE(tok.value->isNull(1));
}

// What decides is the store's compat number against the 17 known here, not the store's version. 18
// with compat 8 is used, as 17 is at least 8; 18 with compat 18 is refused, as 17 is below it. A
// store at 17 with compat 0 has no step left to run, so its row stays 17,0 and is not rewritten to
// 17,8.
TEST(SQLSchema, NewerStores) {
  struct Case {
    int version, compat;
    bool ok;
  } cases[] = {{18, 8, true}, {18, 18, false}, {17, 0, true}};
  for (const auto& c : cases) {
    TempDir dir;
    auto db = openDB(dir.file());
    // Apart from the version row there is just a marker table, so an upgrade step run here by
    // mistake would fail or show in the dump.
    ASSERT_TRUE(db->ExecScript(Ctx(), kvt::format("CREATE TABLE waclient_version (version INTEGER, "
                                                  "compat INTEGER); INSERT INTO waclient_version "
                                                  "VALUES (%d, %d); CREATE TABLE waclient_marker (x);",
                                                  c.version, c.compat))
                    .ok());
    std::string before = dumpSchema(*db);
    auto err = Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades());
    EXPECT_EQ(err.ok(), c.ok) << c.version << "/" << c.compat << ": " << err.message();
    EXPECT_EQ(dumpSchema(*db), before);  // used, or refused, without any change
    EXPECT_EQ(versionRow(*db), kvt::format("%d,%d", c.version, c.compat));
    if (!c.ok) {
      EXPECT_TRUE(is(err, ErrUnsupportedVersion));
      EXPECT_EQ(err.message(),
                "unsupported database schema version: currently on v18 (compatible down to v18), "
                "latest known: v17");
    }
  }
}

// SQLite carries out ON DELETE and ON UPDATE CASCADE only on connections with foreign keys
// enabled. Without them, removing a device would leave its sessions and keys behind, and the JID
// step would not reach the rows that refer to the device.
TEST(SQLSchema, ForeignKeysOffIsRefused) {
  TempDir dir;
  {
    // The inner block closes this connection before the file is opened again. The store is at 17
    // by then, so the refusal comes even with no step left to run.
    auto db = openDB(dir.file());
    ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  }
  auto db = openDB(dir.file(), OpenOptions{.foreignKeys = false});
  EXPECT_EQ(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).message(),
            "foreign keys are not enabled");
  TempDir empty;
  auto fresh = openDB(empty.file(), OpenOptions{.foreignKeys = false});
  EXPECT_FALSE(Upgrade(Ctx(), *fresh, Dialect::SQLite, StoreUpgrades()).ok());
  EXPECT_EQ(dumpSchema(*fresh), "");  // nothing written
}

// Each step commits on its own, together with its version row. Step one is therefore kept and
// recorded as 1,1, while step two is undone as a whole and a later run can start again from slot
// 1.
TEST(SQLSchema, FailingStepRollsBackAndKeepsTheLastVersion) {
  UpgradeTable t;
  t[0] = UpgradeStep{0, 1, 1, "one", "CREATE TABLE waclient_a (x);"};
  // The CREATE stands before the failing SELECT so that there is something to undo.
  t[1] = UpgradeStep{1, 2, 2, "two", "CREATE TABLE waclient_b (x); SELECT * FROM missing;"};
  TempDir dir;
  auto db = openDB(dir.file());
  auto err = Upgrade(Ctx(), *db, Dialect::SQLite, t);
  // With a start of 0, rfind matches only at the beginning, which makes this a prefix test; the
  // text after it is the database's own.
  EXPECT_EQ(err.message().rfind("failed to run upgrade v1->v2: ", 0), 0u) << err.message();
  EXPECT_EQ(versionRow(*db), "1,1");
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT name FROM sqlite_master WHERE name='waclient_b'").value,
            std::nullopt);
}

// Apart from the version table, every table gets one row before the device is deleted. The order
// of the inserts matters: the device precedes the rows that refer to it, and the app state version
// precedes its mutation MACs.
TEST(SQLSchema, DeletingADeviceCascades) {
  TempDir dir;
  auto db = openDB(dir.file());
  ASSERT_TRUE(Upgrade(Ctx(), *db, Dialect::SQLite, StoreUpgrades()).ok());
  const std::string me = "1:2@s.whatsapp.net";
  std::string rows = R"(
INSERT INTO waclient_device (jid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id,
  signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig)
  VALUES ('ME', 7, zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), x'00', zeroblob(64),
          zeroblob(32), zeroblob(64));
INSERT INTO waclient_identity_keys VALUES ('ME', '5:0', zeroblob(32));
INSERT INTO waclient_pre_keys VALUES ('ME', 1, zeroblob(32), true);
INSERT INTO waclient_sessions VALUES ('ME', '5:0', x'01');
INSERT INTO waclient_sender_keys VALUES ('ME', 'g', '5:0', x'01');
INSERT INTO waclient_app_state_sync_keys VALUES ('ME', x'01', x'02', 1, x'03');
INSERT INTO waclient_app_state_version VALUES ('ME', 'regular', 1, zeroblob(128));
INSERT INTO waclient_app_state_mutation_macs VALUES ('ME', 'regular', 1, zeroblob(32), zeroblob(32));
INSERT INTO waclient_contacts (our_jid, their_jid, first_name) VALUES ('ME', '5@s.whatsapp.net', 'A');
INSERT INTO waclient_chat_settings (our_jid, chat_jid) VALUES ('ME', '5@s.whatsapp.net');
INSERT INTO waclient_message_secrets VALUES ('ME', 'c', 's', 'id', x'01');
INSERT INTO waclient_privacy_tokens VALUES ('ME', '5@s.whatsapp.net', x'01', 1, NULL);
INSERT INTO waclient_nct_salt VALUES ('ME', x'01');
INSERT INTO waclient_event_buffer VALUES ('ME', zeroblob(32), x'01', 1, 1);
INSERT INTO waclient_retry_buffer VALUES ('ME', 'c', 'id', 'f', x'01', 1);
INSERT INTO waclient_lid_map VALUES ('9', '5');
)";
  // The search restarts at the front each time and comes to an end because the JID put in does not
  // itself contain ME.
  for (size_t at; (at = rows.find("ME")) != std::string::npos;) rows.replace(at, 2, me);
  ASSERT_TRUE(db->ExecScript(Ctx(), rows).ok());
  // SQLite counts the rows a statement deletes directly and leaves out those removed by cascades,
  // hence 1. The mutation MACs go in two hops, from the device to the app state version and from
  // there to the MACs.
  ASSERT_EQ(db->Exec(Ctx(), "DELETE FROM waclient_device WHERE jid=$1", {Text(me)}).value, 1);
  auto tables = db->Query(Ctx(),
                          "SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
                          "'waclient_%' AND name NOT IN ('waclient_version', 'waclient_device')");
  // The layout has 17 tables, less the two left out by the query. A table added later breaks this
  // count, a reminder to give it a row above: without one it would read 0 below and pass untested.
  ASSERT_EQ(tables.value.size(), 15u);
  for (const auto& t : tables.value) {
    std::string name = t.bytes(0);
    auto n = db->QueryRow(Ctx(), "SELECT count(*) FROM " + name).value->integer(0);
    // These two tables have no foreign key to the device. The LID map has no device column at all;
    // privacy tokens have our_jid, but without a constraint, so their rows outlive the device.
    bool stays = name == "waclient_privacy_tokens" || name == "waclient_lid_map";
    EXPECT_EQ(n, stays ? 1 : 0) << name;
  }
}

}  // namespace
}  // namespace wa::store::sql
