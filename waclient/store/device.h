// The linked companion device: its long-lived keys, registration data, own addresses and names,
// and one handle per kind of persistent state. Shared by reference by every task of the client
// and by the bridge; the fields that change after start-up sit behind one lock.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crypto/keys.h"
#include "store/interfaces.h"
#include "types/jid.h"
#include "util/error.h"
#include "util/log.h"

namespace WAAdv {
class ADVSignedDeviceIdentity;
}  // namespace WAAdv

namespace wa::store {

using UUID16 = std::array<uint8_t, 16>;
using AccountPtr = std::shared_ptr<const WAAdv::ADVSignedDeviceIdentity>;

class Device {
 public:
  // Set when the device is made or loaded, before it is shared; read-only afterwards.
  kvt::LoggerPtr Log = kvt::NoopLogger::instance();
  crypto::KeyPair NoiseKey;
  crypto::KeyPair IdentityKey;
  crypto::PreKey SignedPreKey;
  uint32_t RegistrationID = 0;

  // Fields that pairing, login and logout change; each access takes the device's lock.
  std::string AdvSecretKey() const;
  void SetAdvSecretKey(std::string key);
  std::optional<JID> ID() const;
  void SetID(std::optional<JID> id);
  JID LID() const;
  void SetLID(JID lid);
  AccountPtr Account() const;
  void SetAccount(AccountPtr account);
  std::string Platform() const;
  void SetPlatform(std::string platform);
  std::string BusinessName() const;
  void SetBusinessName(std::string name);
  std::string PushName() const;
  void SetPushName(std::string name);
  int64_t LIDMigrationTimestamp() const;
  void SetLIDMigrationTimestamp(int64_t ts);
  std::string CompanionMetaNonce() const;
  void SetCompanionMetaNonce(std::string nonce);
  UUID16 FacebookUUID() const;
  void SetFacebookUUID(UUID16 uuid);
  bool Initialized() const;
  bool Deleted() const;

  // The stores; null until the device is initialized.
  std::shared_ptr<IdentityStore> Identities() const;
  std::shared_ptr<SessionStore> Sessions() const;
  std::shared_ptr<PreKeyStore> PreKeys() const;
  std::shared_ptr<SenderKeyStore> SenderKeys() const;
  std::shared_ptr<AppStateSyncKeyStore> AppStateKeys() const;
  std::shared_ptr<AppStateStore> AppState() const;
  std::shared_ptr<ContactStore> Contacts() const;
  std::shared_ptr<ChatSettingsStore> ChatSettings() const;
  std::shared_ptr<MsgSecretStore> MsgSecrets() const;
  std::shared_ptr<PrivacyTokenStore> PrivacyTokens() const;
  std::shared_ptr<NCTSaltStore> NCTSalt() const;
  std::shared_ptr<store::EventBuffer> EventBuffer() const;
  std::shared_ptr<LIDStore> LIDs() const;
  std::shared_ptr<DeviceContainer> Container() const;

  // ID, or the empty JID when there is none.
  JID GetJID() const;
  JID GetLID() const;
  // ErrDeletedDevice once deleted; else the container's PutDevice.
  kvt::Error Save(const Ctx& ctx);
  // Removes the stored record and switches the session stores to a no-op store answering
  // ErrDeletedDevice. A second call does nothing.
  kvt::Error Delete(const Ctx& ctx);
  // Points the twelve session-specific stores at one value; LIDs and Container stay.
  void SetAllStores(std::shared_ptr<AllSessionSpecificStores> stores);
  // The other address of the same user: LID for a phone number and back; else the empty JID.
  kvt::Result<JID> GetAltJID(const Ctx& ctx, const JID& jid) const;

  // Wiring done by a container: the owner alone (a new device), or everything on the first
  // save or load, which marks the device initialized.
  void SetContainer(std::shared_ptr<DeviceContainer> container);
  void Initialize(std::shared_ptr<AllSessionSpecificStores> stores, std::shared_ptr<LIDStore> lids,
                  std::shared_ptr<DeviceContainer> container);

 private:
  void setStoresLocked(const std::shared_ptr<AllSessionSpecificStores>& s);

  mutable std::mutex mu_;
  std::string advSecretKey_;
  std::optional<JID> id_;
  JID lid_;
  AccountPtr account_;
  std::string platform_, businessName_, pushName_, companionMetaNonce_;
  int64_t lidMigrationTimestamp_ = 0;
  UUID16 facebookUUID_{};
  bool initialized_ = false;
  bool deleted_ = false;
  std::shared_ptr<IdentityStore> identities_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<PreKeyStore> preKeys_;
  std::shared_ptr<SenderKeyStore> senderKeys_;
  std::shared_ptr<AppStateSyncKeyStore> appStateKeys_;
  std::shared_ptr<AppStateStore> appState_;
  std::shared_ptr<ContactStore> contacts_;
  std::shared_ptr<ChatSettingsStore> chatSettings_;
  std::shared_ptr<MsgSecretStore> msgSecrets_;
  std::shared_ptr<PrivacyTokenStore> privacyTokens_;
  std::shared_ptr<NCTSaltStore> nctSalt_;
  std::shared_ptr<store::EventBuffer> eventBuffer_;
  std::shared_ptr<LIDStore> lids_;
  std::shared_ptr<DeviceContainer> container_;
};

// The same operations on a device that may be absent.
JID GetJID(const Device* d);
JID GetLID(const Device* d);
kvt::Result<JID> GetAltJID(const Device* d, const Ctx& ctx, const JID& jid);

}  // namespace wa::store
