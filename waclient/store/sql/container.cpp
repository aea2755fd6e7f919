/*
 * Turns rows of waclient_device into Device objects and back. Reads go through query, which
 * selects the columns of kDeviceColumns and hands each row to load; PutDevice writes the same
 * columns in the same order. A loaded device is bound to its SQLStore and the shared LID map at
 * once, while one from NewDevice is bound at its first PutDevice, when it has a JID. The queries
 * need the waclient_device table, so Upgrade comes first on a new database.
 */
#include "store/sql/container.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "store/sql/schema.h"
#include "store/sql/sql_store.h"
#include "util/format.h"
#include "waAdv/WAAdv.pb.h"

namespace wa::store::sql {

namespace {

// The order is a contract: load reads by position from 0 and PutDevice binds from $1, so
// facebook_uuid is column 16 there and $17 here. A new name belongs at the end, with both methods
// extended.
constexpr std::string_view kDeviceColumns =
    "jid, lid, registration_id, noise_key, identity_key, signed_pre_key, signed_pre_key_id, "
    "signed_pre_key_sig, adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
    "adv_device_sig, platform, business_name, push_name, facebook_uuid, lid_migration_ts, "
    "companion_meta_nonce";

// The upper half of a 64-bit value from the secure random source.
uint32_t newRegistrationID() {
  uint64_t v = 0;
  // Without random bytes v would stay 0, so the process stops rather than hand out a predictable
  // ID.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return static_cast<uint32_t>(v >> 32);
}

kvt::Error scanError(const kvt::Error& cause) { return kvt::errorf("failed to scan session: %w", cause); }

}  // namespace

// LIDMap is declared before db_ and log_, so it is initialized first and copies both pointers
// before they are moved from. Declaring it after them would give it null pointers.
Container::Container(std::shared_ptr<DB> db, Dialect dialect, kvt::LoggerPtr log,
                     kvt::Clock* clock)
    : LIDMap(std::make_shared<CachedLIDMap>(db, log)),
      db_(std::move(db)),
      dialect_(dialect),
      log_(std::move(log)),
      clock_(clock ? clock : &kvt::RealClock::instance()) {}

kvt::Result<std::shared_ptr<Container>> Container::NewWithDB(std::shared_ptr<DB> db,
                                                             std::string_view dialect,
                                                             kvt::LoggerPtr log,
                                                             kvt::Clock* clock) {
  auto d = ParseDialect(dialect);
  if (!d.ok()) return d.err;
  // "postgres" parses but is refused here, with the same message an unparsable name gets from
  // ParseDialect.
  if (d.value != Dialect::SQLite) return kvt::errorf("unknown dialect '%s'", dialect);
  log = kvt::orNoop(std::move(log));
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr because initialize and NewDevice call shared_from_this().
  return std::shared_ptr<Container>(new Container(std::move(db), d.value, std::move(log), clock));
}

kvt::Error Container::Upgrade(const Ctx& ctx) {
  return sql::Upgrade(ctx, *db_, dialect_, StoreUpgrades());
}

// The SQLStore is built for the JID the device has at this moment, so the ID must be set before
// this call.
void Container::initialize(Device& device) {
  JID id = device.GetJID();
  device.Initialize(std::make_shared<SQLStore>(shared_from_this(), id), LIDMap, shared_from_this());
}

kvt::Result<std::shared_ptr<Device>> Container::load(const Row& row) {
  auto dev = std::make_shared<Device>();
  JID id, lid;
  if (auto err = id.Scan(row.cols.at(0))) return scanError(err);
  if (auto err = lid.Scan(row.cols.at(1))) return scanError(err);
  // Row::integer gives 0 for NULL or text, so the type is checked here to keep a damaged row from
  // loading with registration ID 0.
  if (!std::holds_alternative<int64_t>(row.cols.at(2)))
    return scanError(kvt::Error("registration_id is not an integer"));
  auto noise = crypto::ToKey32(row.bytes(3));
  auto identity = crypto::ToKey32(row.bytes(4));
  auto spk = crypto::ToKey32(row.bytes(5));
  auto sig = crypto::ToSignature64(row.bytes(7));
  if (!noise || !identity || !spk || !sig) return ErrIllegalByteLength;

  dev->Log = log_;
  dev->RegistrationID = static_cast<uint32_t>(row.integer(2));
  // The table holds only private keys; the pairs are rebuilt from them.
  dev->NoiseKey = crypto::NewKeyPairFromPrivateKey(*noise);
  dev->IdentityKey = crypto::NewKeyPairFromPrivateKey(*identity);
  dev->SignedPreKey.Pair = crypto::NewKeyPairFromPrivateKey(*spk);
  dev->SignedPreKey.KeyID = static_cast<uint32_t>(row.integer(6));
  dev->SignedPreKey.Signature = *sig;
  dev->SetAdvSecretKey(row.bytes(8));
  // The account is set even when its four columns are empty, so a device saved without one comes
  // back with an empty account, not a null one.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details(row.bytes(9));
  account->set_accountsignature(row.bytes(10));
  account->set_accountsignaturekey(row.bytes(11));
  account->set_devicesignature(row.bytes(12));
  dev->SetAccount(std::move(account));
  dev->SetPlatform(row.bytes(13));
  dev->SetBusinessName(row.bytes(14));
  dev->SetPushName(row.bytes(15));
  UUID16 uuid{};
  // NULL stands for the all-zero UUID, as PutDevice writes it. The length is checked before the
  // copy, which would otherwise read past the end of a shorter value.
  if (!row.isNull(16)) {
    std::string raw = row.bytes(16);
    if (raw.size() != uuid.size()) return scanError(kvt::Error("facebook_uuid is not 16 bytes"));
    std::memcpy(uuid.data(), raw.data(), uuid.size());
  }
  dev->SetFacebookUUID(uuid);
  dev->SetLIDMigrationTimestamp(row.integer(17));
  dev->SetCompanionMetaNonce(row.bytes(18));
  if (!id.IsEmpty()) dev->SetID(id);
  dev->SetLID(lid);
  initialize(*dev);
  return dev;
}

// The where text is pasted into the SQL as it is, so it needs its leading space and must carry
// values only as placeholders. One row that fails to load ends the query, and the devices read
// before it are dropped.
kvt::Result<std::vector<std::shared_ptr<Device>>> Container::query(const Ctx& ctx,
                                                                    std::string_view where,
                                                                    const Params& params) {
  std::vector<std::shared_ptr<Device>> out;
  kvt::Error err = db_->QueryEach(
      ctx, kvt::format("SELECT %s FROM waclient_device%s", kDeviceColumns, where), params,
      [&](const Row& row) -> kvt::Result<bool> {
        auto dev = load(row);
        if (!dev.ok()) return dev.err;
        out.push_back(std::move(dev.value));
        return true;
      });
  if (err) return err;
  return out;
}

kvt::Result<std::vector<std::shared_ptr<Device>>> Container::GetAllDevices(const Ctx& ctx) {
  return query(ctx, "", {});
}

// Loads the whole table, so a bad row anywhere fails the call. There is no ORDER BY, so which
// device comes first is up to SQLite.
kvt::Result<std::shared_ptr<Device>> Container::GetFirstDevice(const Ctx& ctx) {
  auto all = GetAllDevices(ctx);
  if (!all.ok()) return all.err;
  if (all.value.empty()) return NewDevice();
  return all.value.front();
}

kvt::Result<std::shared_ptr<Device>> Container::GetDevice(const Ctx& ctx, const JID& jid) {
  auto found = query(ctx, " WHERE jid=$1", {Text(jid.String())});
  if (!found.ok()) return found.err;
  // No match is a success with a null pointer, so callers must test both the error and the
  // pointer.
  if (found.value.empty()) return std::shared_ptr<Device>();
  return found.value.front();
}

std::shared_ptr<Device> Container::NewDevice() {
  auto dev = std::make_shared<Device>();
  dev->Log = log_;
  dev->NoiseKey = crypto::NewKeyPair();
  dev->IdentityKey = crypto::NewKeyPair();
  dev->RegistrationID = newRegistrationID();
  std::string adv(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(adv.data()), 32) != 1) std::abort();
  dev->SetAdvSecretKey(std::move(adv));
  // Needs the identity key made above, which signs this pre-key; 1 is its key ID.
  dev->SignedPreKey = crypto::CreateSignedPreKey(dev->IdentityKey, 1);
  dev->SetContainer(shared_from_this());
  return dev;
}

// Inserts the device or, when the JID is already stored, updates only the columns named after DO
// UPDATE. The keys, registration ID, account fields and facebook_uuid keep their first saved
// values, so changing those on a stored device does not reach the table.
kvt::Error Container::PutDevice(const Ctx& ctx, Device& device) {
  auto id = device.ID();
  if (!id) return ErrDeviceJIDUnknown;
  auto account = device.Account();
  // Stands in for a missing account, so the fields below are written as empty blobs. The local
  // shared_ptr keeps a real account alive while acc refers to it.
  static const WAAdv::ADVSignedDeviceIdentity none;
  const auto& acc = account ? *account : none;
  UUID16 uuid = device.FacebookUUID();
  bool zeroUUID = uuid == UUID16{};
  auto r = db_->Exec(
      ctx,
      kvt::format("INSERT INTO waclient_device (%s) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
                  "$10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
                  "ON CONFLICT (jid) DO UPDATE SET lid=excluded.lid, platform=excluded.platform, "
                  "business_name=excluded.business_name, push_name=excluded.push_name, "
                  "lid_migration_ts=excluded.lid_migration_ts, "
                  "companion_meta_nonce=excluded.companion_meta_nonce",
                  kDeviceColumns),
      {Text(id->String()), JIDValue(device.LID()), Int(device.RegistrationID),
       Blob(crypto::AsBytes(device.NoiseKey.Priv)), Blob(crypto::AsBytes(device.IdentityKey.Priv)),
       Blob(crypto::AsBytes(device.SignedPreKey.Pair.Priv)), Int(device.SignedPreKey.KeyID),
       device.SignedPreKey.Signature ? Blob(crypto::AsBytes(*device.SignedPreKey.Signature))
                                     : Blob(""),
       Blob(device.AdvSecretKey()), Blob(acc.details()), Blob(acc.accountsignature()),
       Blob(acc.accountsignaturekey()), Blob(acc.devicesignature()), Text(device.Platform()),
       Text(device.BusinessName()), Text(device.PushName()),
       zeroUUID ? Null() : Blob(crypto::AsBytes(uuid)), Int(device.LIDMigrationTimestamp()),
       Text(device.CompanionMetaNonce())});
  // A device from NewDevice gets its stores here, now that its JID is known; later saves skip
  // this.
  if (!device.Initialized()) initialize(device);
  return r.err;
}

// Deleting a JID that is not stored succeeds, since the count of changed rows is not looked at.
kvt::Error Container::DeleteDevice(const Ctx& ctx, Device& device) {
  auto id = device.ID();
  if (!id) return ErrDeviceJIDUnknown;
  if (auto err = db_->Exec(ctx, "DELETE FROM waclient_device WHERE jid=$1", {Text(id->String())}).err)
    return err;
  // The deleted rows are zeroed in their pages, but the WAL still holds the pages as they were
  // before, keys and all.
  db_->AfterCommit(ctx, [db = db_, log = log_] {
    // SQLite refuses a checkpoint while this connection has a write transaction open, hence the
    // wait for the commit. The row is already gone by then, so a failure is only logged.
    if (auto err = db->CheckpointTruncate())
      log->warnf("Failed to clear the deleted device from the write-ahead log: %v", err);
  });
  return {};
}

kvt::Error Container::Close() { return db_ ? db_->Close() : kvt::Error(); }

}  // namespace wa::store::sql
