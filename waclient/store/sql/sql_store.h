// The per-device SQL implementation of the session-specific stores. Every statement is scoped
// by the device's own JID text. Each group of tables has its own source file.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "store/interfaces.h"
#include "store/sql/db.h"

namespace wa::store::sql {

// A forward declaration is enough for the shared pointer below; source files that call into the
// container include its header themselves.
class Container;

// The store of one device. It keeps no connection of its own but works through the container's
// database, so a method that needs several statements to act as one opens a transaction or takes
// the connection's lock. The mutexes below guard what the object itself holds in memory and the
// choice of pre-key IDs.
class SQLStore final : public AllSessionSpecificStores {
 public:
  // Takes the JID as text once, here; the statements bind that text and not the JID object.
  SQLStore(std::shared_ptr<Container> container, const wa::JID& device);

  // Shared ownership keeps the container, and with it the database, alive for as long as this
  // store exists.
  const std::shared_ptr<Container> Owner;
  // Constant, because rows are found by this exact text: a store with another text would see none
  // of the rows written before.
  const std::string JID;  // the device's own JID text: our_jid / jid of every statement

  // IdentityStore
  kvt::Error DeleteAllIdentities(const Ctx&, std::string_view) override;
  // Takes a full address with its device, unlike DeleteAllIdentities, which takes only the user
  // part.
  kvt::Error DeleteIdentity(const Ctx&, std::string_view) override;
  // True also for an address without a stored key; false means that a different key is stored.
  // Check the error before the value, since failures carry false as well.
  kvt::Result<bool> IsTrustedIdentity(const Ctx&, std::string_view, const crypto::Key32&) override;
  kvt::Error PutIdentity(const Ctx&, std::string_view, const crypto::Key32&) override;
  // SessionStore
  kvt::Error DeleteAllSessions(const Ctx&, std::string_view) override;
  // Takes one full address; DeleteAllSessions takes the user part and covers all its devices.
  kvt::Error DeleteSession(const Ctx&, std::string_view) override;
  // The map has an entry for each address asked for, empty where no session is stored.
  kvt::Result<std::map<std::string, std::string>> GetManySessions(
      const Ctx&, const std::vector<std::string>&) override;
  // An empty string means that no session is stored.
  kvt::Result<std::string> GetSession(const Ctx&, std::string_view) override;
  kvt::Result<bool> HasSession(const Ctx&, std::string_view) override;
  // The phone-number JID comes first, the LID second. Only the first call for a phone-number user
  // does any work during the life of this object.
  kvt::Error MigratePNToLID(const Ctx&, const wa::JID&, const wa::JID&) override;
  // Maps address to record and writes all of them in one transaction.
  kvt::Error PutManySessions(const Ctx&, const std::map<std::string, std::string>&) override;
  kvt::Error PutSession(const Ctx&, std::string_view, std::string_view) override;
  // PreKeyStore
  kvt::Result<std::optional<crypto::PreKey>> GenOnePreKey(const Ctx&) override;
  // May return fewer keys than asked for together with an error; those keys are stored and usable.
  kvt::Result<std::vector<crypto::PreKey>> GetOrGenPreKeys(const Ctx&, uint32_t) override;
  // An empty optional means that no key has this ID.
  kvt::Result<std::optional<crypto::PreKey>> GetPreKey(const Ctx&, uint32_t) override;
  // The ID is an upper bound and is itself included.
  kvt::Error MarkPreKeysAsUploaded(const Ctx&, uint32_t) override;
  // Succeeds also when no key has the ID, since deleting no rows is not an error.
  kvt::Error RemovePreKey(const Ctx&, uint32_t) override;
  kvt::Result<int> UploadedPreKeyCount(const Ctx&) override;
  // SenderKeyStore
  kvt::Result<std::string> GetSenderKey(const Ctx&, std::string_view, std::string_view) override;
  // The three texts are group, sender address and record, in this order; the compiler cannot tell
  // them apart if they are swapped.
  kvt::Error PutSenderKey(const Ctx&, std::string_view, std::string_view,
                          std::string_view) override;
  // AppStateSyncKeyStore
  kvt::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx&) override;
  kvt::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(const Ctx&,
                                                                 std::string_view) override;
  kvt::Result<std::string> GetLatestAppStateSyncKeyID(const Ctx&) override;
  kvt::Error PutAppStateSyncKey(const Ctx&, std::string_view, const AppStateSyncKey&) override;
  // AppStateStore
  kvt::Error DeleteAppStateMutationMACs(const Ctx&, std::string_view,
                                        const std::vector<std::string>&) override;
  kvt::Error DeleteAppStateVersion(const Ctx&, std::string_view) override;
  kvt::Result<std::string> GetAppStateMutationMAC(const Ctx&, std::string_view,
                                                  std::string_view) override;
  kvt::Result<AppStateVersion> GetAppStateVersion(const Ctx&, std::string_view) override;
  kvt::Error PutAppStateMutationMACs(const Ctx&, std::string_view, uint64_t,
                                     const std::vector<AppStateMutationMAC>&) override;
  kvt::Error PutAppStateVersion(const Ctx&, std::string_view, uint64_t,
                                const AppStateHash&) override;
  // ContactStore
  kvt::Result<std::map<wa::JID, ContactInfo>> GetAllContacts(const Ctx&) override;
  kvt::Result<ContactInfo> GetContact(const Ctx&, const wa::JID&) override;
  kvt::Error PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) override;
  kvt::Result<NameChange> PutBusinessName(const Ctx&, const wa::JID&, std::string_view) override;
  kvt::Error PutContactName(const Ctx&, const wa::JID&, std::string_view,
                            std::string_view) override;
  kvt::Error PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) override;
  kvt::Result<NameChange> PutPushName(const Ctx&, const wa::JID&, std::string_view) override;
  // ChatSettingsStore
  kvt::Result<LocalChatSettings> GetChatSettings(const Ctx&, const wa::JID&) override;
  kvt::Result<std::string> GetWASARootSecretID(const Ctx&, const wa::JID&) override;
  kvt::Error PutArchived(const Ctx&, const wa::JID&, bool) override;
  kvt::Error PutMutedUntil(const Ctx&, const wa::JID&, Time) override;
  kvt::Error PutPinned(const Ctx&, const wa::JID&, bool) override;
  kvt::Error PutWASARootSecretID(const Ctx&, const wa::JID&, std::string_view) override;
  // MsgSecretStore
  kvt::Result<MessageSecret> GetMessageSecret(const Ctx&, const wa::JID&, const wa::JID&,
                                              std::string_view) override;
  kvt::Error PutMessageSecret(const Ctx&, const wa::JID&, const wa::JID&, std::string_view,
                              std::string_view) override;
  kvt::Error PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) override;
  // PrivacyTokenStore
  kvt::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx&, Time) override;
  kvt::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx&, const wa::JID&) override;
  kvt::Error PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) override;
  // NCTSaltStore
  kvt::Error DeleteNCTSalt(const Ctx&) override;
  kvt::Result<std::string> GetNCTSalt(const Ctx&) override;
  kvt::Error PutNCTSalt(const Ctx&, std::string_view) override;
  // EventBuffer
  kvt::Error AddOutgoingEvent(const Ctx&, const wa::JID&, std::string_view, std::string_view,
                              std::string_view) override;
  kvt::Error ClearBufferedEventPlaintext(const Ctx&, const Hash32&) override;
  kvt::Error DeleteOldBufferedHashes(const Ctx&) override;
  kvt::Error DeleteOldOutgoingEvents(const Ctx&) override;
  // Runs fn inside one database transaction. Store calls made by fn should use the context it is
  // given, so that they belong to that transaction.
  kvt::Error DoDecryptionTxn(const Ctx& ctx,
                             const std::function<kvt::Error(const Ctx&)>& fn) override;
  kvt::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx&, const Hash32&) override;
  kvt::Result<OutgoingEvent> GetOutgoingEvent(const Ctx&, const wa::JID&, const wa::JID&,
                                              std::string_view) override;
  kvt::Error PutBufferedEvent(const Ctx&, const Hash32&, std::string_view, Time) override;

 private:
  // Valid as long as Owner is, which this object guarantees.
  DB& db();
  // The call's logger, else the container's.
  kvt::LoggerPtr logFor(const Ctx& ctx) const;
  // The row must hold key_id and key, in that order.
  kvt::Result<std::optional<crypto::PreKey>> scanPreKey(const Row& row);
  // Call with preKeyLock_ held, and keep it until the key with this ID is inserted. Otherwise two
  // callers could be given the same ID.
  kvt::Result<uint32_t> nextPreKeyID(const Ctx& ctx);
  // uploaded is true for a key handed out singly and false for one that waits for a batch upload.
  kvt::Result<crypto::PreKey> genPreKey(const Ctx& ctx, uint32_t id, bool uploaded);
  // Under contactCacheLock_: the cached record of jid, loaded when missing.
  kvt::Result<std::shared_ptr<ContactInfo>> cachedContact(const Ctx& ctx, const wa::JID& jid);
  // Under contactCacheLock_: applies a written change to the cached record.
  void patchContact(const Ctx& ctx, const wa::JID& jid,
                    const std::function<void(ContactInfo&)>& change);
  kvt::Result<NameChange> putName(const Ctx& ctx, const wa::JID& jid, std::string_view name,
                                  bool business);
  kvt::Error putChatSetting(const Ctx& ctx, const wa::JID& chat, std::string_view column,
                            Value value);

  // Makes reading the highest pre-key ID and inserting the next one a single step. Take it only
  // after the connection's lock, inside Locked; the opposite order could deadlock with a caller
  // that is already in a transaction.
  std::mutex preKeyLock_;
  std::mutex contactCacheLock_;
  std::unordered_map<std::string, std::shared_ptr<ContactInfo>> contactCache_;
  // Guards only the set below and is not held while the migration's SQL runs.
  std::mutex migratedMu_;
  // Phone-number users whose migration was started, successful or not. It lives in memory only, so
  // a new store object tries each user once more.
  std::set<std::string> migratedPNSessions_;
};

}  // namespace wa::store::sql
