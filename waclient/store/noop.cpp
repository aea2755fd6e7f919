/*
 * Answers the store operations without storing anything. Most calls return the store's Error
 * value, paired with an empty result where a value is expected, so a caller that checks the error
 * stops there. The event buffer calls and the listing of app state sync keys succeed instead:
 * writes are dropped and reads find nothing. DoDecryptionTxn is the one method that does work,
 * running its callback directly. No method here changes the store or looks at its other arguments,
 * so the calls may come in any order.
 */
#include "store/noop.h"

namespace wa::store {

// The Error being returned is a value that belongs to the store; the type is spelled kvt::Error
// throughout.
kvt::Error NoopStore::DeleteAllIdentities(const Ctx&, std::string_view) { return Error; }
kvt::Error NoopStore::DeleteIdentity(const Ctx&, std::string_view) { return Error; }
kvt::Result<bool> NoopStore::IsTrustedIdentity(const Ctx&, std::string_view, const crypto::Key32&) {
  // The value beside the error is false, so code that looked at it alone would still treat the
  // identity as not trusted.
  return {bool{}, Error};
}
kvt::Error NoopStore::PutIdentity(const Ctx&, std::string_view, const crypto::Key32&) {
  return Error;
}
kvt::Error NoopStore::DeleteAllSessions(const Ctx&, std::string_view) { return Error; }
kvt::Error NoopStore::DeleteSession(const Ctx&, std::string_view) { return Error; }
kvt::Result<std::map<std::string, std::string>> NoopStore::GetManySessions(
    const Ctx&, const std::vector<std::string>&) {
  // The map has no entry for the addresses asked, so the error must be checked before looking one
  // up. WithCachedSessions does this and returns before its loop.
  return {std::map<std::string, std::string>{}, Error};
}
kvt::Result<std::string> NoopStore::GetSession(const Ctx&, std::string_view) {
  // An empty string alone would mean no session, and the bridge would let the library start a new
  // one. The error beside it is what makes the load fail.
  return {std::string{}, Error};
}
kvt::Result<bool> NoopStore::HasSession(const Ctx&, std::string_view) { return {bool{}, Error}; }
kvt::Error NoopStore::MigratePNToLID(const Ctx&, const JID&, const JID&) { return Error; }
kvt::Error NoopStore::PutManySessions(const Ctx&, const std::map<std::string, std::string>&) {
  return Error;
}
kvt::Error NoopStore::PutSession(const Ctx&, std::string_view, std::string_view) { return Error; }
kvt::Result<std::optional<crypto::PreKey>> NoopStore::GenOnePreKey(const Ctx&) {
  // Without the error, an empty optional would look like a successful answer with no key in it.
  return {std::optional<crypto::PreKey>{}, Error};
}
kvt::Result<std::vector<crypto::PreKey>> NoopStore::GetOrGenPreKeys(const Ctx&, uint32_t) {
  return {std::vector<crypto::PreKey>{}, Error};
}
kvt::Result<std::optional<crypto::PreKey>> NoopStore::GetPreKey(const Ctx&, uint32_t) {
  return {std::optional<crypto::PreKey>{}, Error};
}
kvt::Error NoopStore::MarkPreKeysAsUploaded(const Ctx&, uint32_t) { return Error; }
kvt::Error NoopStore::RemovePreKey(const Ctx&, uint32_t) { return Error; }
kvt::Result<int> NoopStore::UploadedPreKeyCount(const Ctx&) { return {int{}, Error}; }
kvt::Result<std::string> NoopStore::GetSenderKey(const Ctx&, std::string_view, std::string_view) {
  return {std::string{}, Error};
}
kvt::Error NoopStore::PutSenderKey(const Ctx&, std::string_view, std::string_view,
                                   std::string_view) {
  return Error;
}
kvt::Result<std::vector<AppStateSyncKey>> NoopStore::GetAllAppStateSyncKeys(const Ctx&) {
  // Returns success with no keys, unlike the single-key lookup below. Code that lists the keys
  // sees an empty set and carries on.
  return std::vector<AppStateSyncKey>{};
}
kvt::Result<std::optional<AppStateSyncKey>> NoopStore::GetAppStateSyncKey(const Ctx&,
                                                                          std::string_view) {
  return {std::optional<AppStateSyncKey>{}, Error};
}
kvt::Result<std::string> NoopStore::GetLatestAppStateSyncKeyID(const Ctx&) {
  return {std::string{}, Error};
}
kvt::Error NoopStore::PutAppStateSyncKey(const Ctx&, std::string_view, const AppStateSyncKey&) {
  return Error;
}
kvt::Error NoopStore::DeleteAppStateMutationMACs(const Ctx&, std::string_view,
                                                 const std::vector<std::string>&) {
  return Error;
}
kvt::Error NoopStore::DeleteAppStateVersion(const Ctx&, std::string_view) { return Error; }
kvt::Result<std::string> NoopStore::GetAppStateMutationMAC(const Ctx&, std::string_view,
                                                           std::string_view) {
  return {std::string{}, Error};
}
kvt::Result<AppStateVersion> NoopStore::GetAppStateVersion(const Ctx&, std::string_view) {
  // The value is version 0 with a zero hash, the same as for an unknown collection. The error
  // alone tells the two apart.
  return {AppStateVersion{}, Error};
}
kvt::Error NoopStore::PutAppStateMutationMACs(const Ctx&, std::string_view, uint64_t,
                                              const std::vector<AppStateMutationMAC>&) {
  return Error;
}
kvt::Error NoopStore::PutAppStateVersion(const Ctx&, std::string_view, uint64_t,
                                         const AppStateHash&) {
  return Error;
}
kvt::Result<std::map<JID, ContactInfo>> NoopStore::GetAllContacts(const Ctx&) {
  return {std::map<JID, ContactInfo>{}, Error};
}
kvt::Result<ContactInfo> NoopStore::GetContact(const Ctx&, const JID&) {
  return {ContactInfo{}, Error};
}
kvt::Error NoopStore::PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) {
  return Error;
}
kvt::Result<NameChange> NoopStore::PutBusinessName(const Ctx&, const JID&, std::string_view) {
  // Changed is false and Previous is empty, so the value does not announce a name update that was
  // not stored.
  return {NameChange{}, Error};
}
kvt::Error NoopStore::PutContactName(const Ctx&, const JID&, std::string_view, std::string_view) {
  return Error;
}
kvt::Error NoopStore::PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) {
  return Error;
}
kvt::Result<NameChange> NoopStore::PutPushName(const Ctx&, const JID&, std::string_view) {
  return {NameChange{}, Error};
}
kvt::Result<LocalChatSettings> NoopStore::GetChatSettings(const Ctx&, const JID&) {
  return {LocalChatSettings{}, Error};
}
kvt::Result<std::string> NoopStore::GetWASARootSecretID(const Ctx&, const JID&) {
  return {std::string{}, Error};
}
kvt::Error NoopStore::PutArchived(const Ctx&, const JID&, bool) { return Error; }
kvt::Error NoopStore::PutMutedUntil(const Ctx&, const JID&, Time) { return Error; }
kvt::Error NoopStore::PutPinned(const Ctx&, const JID&, bool) { return Error; }
kvt::Error NoopStore::PutWASARootSecretID(const Ctx&, const JID&, std::string_view) {
  return Error;
}
kvt::Result<MessageSecret> NoopStore::GetMessageSecret(const Ctx&, const JID&, const JID&,
                                                       std::string_view) {
  return {MessageSecret{}, Error};
}
kvt::Error NoopStore::PutMessageSecret(const Ctx&, const JID&, const JID&, std::string_view,
                                       std::string_view) {
  return Error;
}
kvt::Error NoopStore::PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) {
  return Error;
}
kvt::Result<int64_t> NoopStore::DeleteExpiredPrivacyTokens(const Ctx&, Time) {
  // The number is zero, in keeping with nothing having been deleted.
  return {int64_t{}, Error};
}
kvt::Result<std::optional<PrivacyToken>> NoopStore::GetPrivacyToken(const Ctx&, const JID&) {
  return {std::optional<PrivacyToken>{}, Error};
}
kvt::Error NoopStore::PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) {
  return Error;
}
kvt::Error NoopStore::DeleteNCTSalt(const Ctx&) { return Error; }
kvt::Result<std::string> NoopStore::GetNCTSalt(const Ctx&) { return {std::string{}, Error}; }
kvt::Error NoopStore::PutNCTSalt(const Ctx&, std::string_view) { return Error; }
kvt::Error NoopStore::AddOutgoingEvent(const Ctx&, const JID&, std::string_view, std::string_view,
                                       std::string_view) {
  // An empty kvt::Error means success. The event is dropped, and the sender is not held up for
  // lack of a buffer.
  return {};
}
kvt::Error NoopStore::ClearBufferedEventPlaintext(const Ctx&, const Hash32&) { return {}; }
kvt::Error NoopStore::DeleteOldBufferedHashes(const Ctx&) { return {}; }
kvt::Error NoopStore::DeleteOldOutgoingEvents(const Ctx&) { return {}; }
kvt::Result<std::optional<BufferedEvent>> NoopStore::GetBufferedEvent(const Ctx&, const Hash32&) {
  // Success without a value means the event was not buffered, so a caller goes on to handle it as
  // one it has not seen.
  return std::optional<BufferedEvent>{};
}
kvt::Result<OutgoingEvent> NoopStore::GetOutgoingEvent(const Ctx&, const JID&, const JID&,
                                                       std::string_view) {
  // Success with an empty format and plaintext. A caller has to test the fields, since no error
  // marks the miss.
  return OutgoingEvent{};
}
kvt::Error NoopStore::PutBufferedEvent(const Ctx&, const Hash32&, std::string_view, Time) {
  // Accepted and dropped, so a later GetBufferedEvent with the same hash still finds nothing.
  return {};
}
// From here on the methods return Error again, as the identity and session calls do.
kvt::Result<JID> NoopStore::GetLIDForPN(const Ctx&, const JID&) { return {JID{}, Error}; }
kvt::Result<std::map<JID, JID>> NoopStore::GetManyLIDsForPNs(const Ctx&, const std::vector<JID>&) {
  return {std::map<JID, JID>{}, Error};
}
kvt::Result<JID> NoopStore::GetPNForLID(const Ctx&, const JID&) { return {JID{}, Error}; }
kvt::Error NoopStore::PutLIDMapping(const Ctx&, const JID&, const JID&) { return Error; }
kvt::Error NoopStore::PutManyLIDMappings(const Ctx&, const std::vector<LIDMapping>&) {
  return Error;
}
// The device parameter has no name and is not touched, so the object in memory stays as it was.
kvt::Error NoopStore::DeleteDevice(const Ctx&, Device&) { return Error; }
kvt::Error NoopStore::PutDevice(const Ctx&, Device&) { return Error; }

kvt::Error NoopStore::DoDecryptionTxn(const Ctx& ctx,
                                      const std::function<kvt::Error(const Ctx&)>& fn) {
  // The callback must run even without a database, because the decryption itself happens inside
  // it. It gets the caller's own context, so no transaction is added and nothing is rolled back
  // when it fails. Its error is returned unchanged, and an exception it throws passes through.
  return fn(ctx);
}

}  // namespace wa::store
