/*
 * Guards the changing state of a device with one mutex. Accessors copy values in and out under the
 * lock, and store getters return shared pointers, so a caller keeps its store alive even after the
 * device switches to another. Work that leaves the object, such as saving, deleting or looking up
 * an address, first copies the needed pointer under the lock and then runs without it.
 */
#include "store/device.h"

#include "store/noop.h"

namespace wa::store {

// Each getter's copy is made before the lock is released, so callers never hold a reference into
// the device. A get followed by a set is two separate locked steps, not one atomic update. A Type
// with a bare comma, such as std::array<uint8_t, 16>, would split into two macro arguments, which
// the UUID16 alias avoids.
#define LOCKED_FIELD(Type, Getter, Setter, member)         \
  Type Device::Getter() const {                            \
    std::lock_guard lk(mu_);                               \
    return member;                                         \
  }                                                        \
  void Device::Setter(Type v) {                            \
    std::lock_guard lk(mu_);                               \
    member = std::move(v);                                 \
  }

LOCKED_FIELD(std::string, AdvSecretKey, SetAdvSecretKey, advSecretKey_)
LOCKED_FIELD(std::optional<JID>, ID, SetID, id_)
LOCKED_FIELD(JID, LID, SetLID, lid_)
LOCKED_FIELD(AccountPtr, Account, SetAccount, account_)
LOCKED_FIELD(std::string, Platform, SetPlatform, platform_)
LOCKED_FIELD(std::string, BusinessName, SetBusinessName, businessName_)
LOCKED_FIELD(std::string, PushName, SetPushName, pushName_)
LOCKED_FIELD(int64_t, LIDMigrationTimestamp, SetLIDMigrationTimestamp, lidMigrationTimestamp_)
LOCKED_FIELD(std::string, CompanionMetaNonce, SetCompanionMetaNonce, companionMetaNonce_)
LOCKED_FIELD(UUID16, FacebookUUID, SetFacebookUUID, facebookUUID_)
#undef LOCKED_FIELD

#define LOCKED_GETTER(Type, Getter, member) \
  Type Device::Getter() const {             \
    std::lock_guard lk(mu_);                \
    return member;                          \
  }

LOCKED_GETTER(bool, Initialized, initialized_)
LOCKED_GETTER(bool, Deleted, deleted_)
LOCKED_GETTER(std::shared_ptr<IdentityStore>, Identities, identities_)
LOCKED_GETTER(std::shared_ptr<SessionStore>, Sessions, sessions_)
LOCKED_GETTER(std::shared_ptr<PreKeyStore>, PreKeys, preKeys_)
LOCKED_GETTER(std::shared_ptr<SenderKeyStore>, SenderKeys, senderKeys_)
LOCKED_GETTER(std::shared_ptr<AppStateSyncKeyStore>, AppStateKeys, appStateKeys_)
LOCKED_GETTER(std::shared_ptr<AppStateStore>, AppState, appState_)
LOCKED_GETTER(std::shared_ptr<ContactStore>, Contacts, contacts_)
LOCKED_GETTER(std::shared_ptr<ChatSettingsStore>, ChatSettings, chatSettings_)
LOCKED_GETTER(std::shared_ptr<MsgSecretStore>, MsgSecrets, msgSecrets_)
LOCKED_GETTER(std::shared_ptr<PrivacyTokenStore>, PrivacyTokens, privacyTokens_)
LOCKED_GETTER(std::shared_ptr<NCTSaltStore>, NCTSalt, nctSalt_)
LOCKED_GETTER(std::shared_ptr<store::EventBuffer>, EventBuffer, eventBuffer_)
LOCKED_GETTER(std::shared_ptr<LIDStore>, LIDs, lids_)
LOCKED_GETTER(std::shared_ptr<DeviceContainer>, Container, container_)
#undef LOCKED_GETTER

JID Device::GetJID() const {
  // Testing and copying under one lock keeps Delete from clearing the ID in between. Calling
  // GetJID with mu_ already held would deadlock, since std::mutex is not recursive.
  std::lock_guard lk(mu_);
  return id_ ? *id_ : JID();
}

JID Device::GetLID() const {
  std::lock_guard lk(mu_);
  return lid_;
}

kvt::Error Device::Save(const Ctx& ctx) {
  std::shared_ptr<DeviceContainer> c;
  {
    // This block ends before PutDevice because the container receives the device itself, and the
    // public accessors it can read from take mu_ again. The copied pointer keeps the container
    // alive if SetContainer replaces it during the call.
    std::lock_guard lk(mu_);
    if (deleted_) return ErrDeletedDevice;
    c = container_;
  }
  if (!c) return kvt::Error("device has no container");
  return c->PutDevice(ctx, *this);
}

kvt::Error Device::Delete(const Ctx& ctx) {
  std::shared_ptr<DeviceContainer> c;
  {
    std::lock_guard lk(mu_);
    if (deleted_) return {};
    c = container_;
  }
  if (!c) return kvt::Error("device has no container");
  // The stored record goes first. If that fails, the in-memory device is unchanged and still not
  // marked deleted, so the call can be repeated.
  if (kvt::Error err = c->DeleteDevice(ctx, *this)) return err;
  // ID, LID, flag and stores change under a single lock. Keys, names, account, LID store and
  // container are left as they were, and store pointers handed out earlier still lead to the old
  // stores.
  std::lock_guard lk(mu_);
  id_.reset();
  lid_ = JID();
  deleted_ = true;
  setStoresLocked(std::make_shared<NoopStore>(kvt::Error(ErrDeletedDevice)));
  return {};
}

// The caller must hold mu_. One object serves all twelve interfaces, and every handle shares its
// ownership. A new session-specific store has to be assigned here too, or Delete would leave it
// pointing at the old object.
void Device::setStoresLocked(const std::shared_ptr<AllSessionSpecificStores>& s) {
  identities_ = s;
  sessions_ = s;
  preKeys_ = s;
  senderKeys_ = s;
  appStateKeys_ = s;
  appState_ = s;
  contacts_ = s;
  chatSettings_ = s;
  msgSecrets_ = s;
  privacyTokens_ = s;
  nctSalt_ = s;
  eventBuffer_ = s;
}

void Device::SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores) {
  std::lock_guard lk(mu_);
  setStoresLocked(stores);
}

// A JID on DefaultUserServer is looked up as a phone number, one on HiddenUserServer as a LID;
// other servers return the empty JID with no lookup. A missing LID store also gives the empty JID
// rather than an error.
kvt::Result<JID> Device::GetAltJID(const Ctx& ctx, const JID& jid) const {
  if (jid.Server != DefaultUserServer && jid.Server != HiddenUserServer) return JID();
  std::shared_ptr<LIDStore> lids = LIDs();
  if (!lids) return JID();
  if (jid.Server == DefaultUserServer) return lids->GetLIDForPN(ctx, jid);
  return lids->GetPNForLID(ctx, jid);
}

void Device::SetContainer(std::shared_ptr<DeviceContainer> container) {
  std::lock_guard lk(mu_);
  container_ = std::move(container);
}

void Device::Initialize(std::shared_ptr<AllSessionSpecificStores> stores,
                        std::shared_ptr<LIDStore> lids,
                        std::shared_ptr<DeviceContainer> container) {
  // One lock spans all the assignments, so a thread that sees Initialized() return true also finds
  // the stores in place. It calls setStoresLocked because SetAllStores would try to lock mu_ a
  // second time.
  std::lock_guard lk(mu_);
  setStoresLocked(stores);
  lids_ = std::move(lids);
  container_ = std::move(container);
  initialized_ = true;
}

// A null device gives the same empty JID as a device without an ID, so callers cannot tell the two
// apart from the result.
JID GetJID(const Device* d) { return d ? d->GetJID() : JID(); }
JID GetLID(const Device* d) { return d ? d->GetLID() : JID(); }
kvt::Result<JID> GetAltJID(const Device* d, const Ctx& ctx, const JID& jid) {
  if (!d) return JID();
  return d->GetAltJID(ctx, jid);
}

}  // namespace wa::store
