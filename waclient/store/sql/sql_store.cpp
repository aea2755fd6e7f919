#include "store/sql/sql_store.h"

#include "store/sql/container.h"

namespace wa::store::sql {

namespace {
// The tables these operations read and write get their statements in their own files; until
// then a call is a programming error of the caller, answered as such.
kvt::Error notImplemented() { return kvt::Error("not implemented"); }
}  // namespace

SQLStore::SQLStore(std::shared_ptr<Container> container, const wa::JID& device)
    : Owner(std::move(container)), JID(device.String()) {}

DB& SQLStore::db() { return Owner->db(); }

kvt::LoggerPtr SQLStore::logFor(const Ctx& ctx) const { return ctx.log ? ctx.log : Owner->log(); }

kvt::Error SQLStore::DoDecryptionTxn(const Ctx& ctx,
                                     const std::function<kvt::Error(const Ctx&)>& fn) {
  return Owner->db().Transaction(ctx, fn);
}

kvt::Result<std::vector<AppStateSyncKey>> SQLStore::GetAllAppStateSyncKeys(const Ctx&) {
  return notImplemented();
}
kvt::Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(const Ctx&,
                                                                         std::string_view) {
  return notImplemented();
}
kvt::Result<std::string> SQLStore::GetLatestAppStateSyncKeyID(const Ctx&) {
  return notImplemented();
}
kvt::Error SQLStore::PutAppStateSyncKey(const Ctx&, std::string_view, const AppStateSyncKey&) {
  return notImplemented();
}
kvt::Error SQLStore::DeleteAppStateMutationMACs(const Ctx&, std::string_view,
                                                const std::vector<std::string>&) {
  return notImplemented();
}
kvt::Error SQLStore::DeleteAppStateVersion(const Ctx&, std::string_view) {
  return notImplemented();
}
kvt::Result<std::string> SQLStore::GetAppStateMutationMAC(const Ctx&, std::string_view,
                                                          std::string_view) {
  return notImplemented();
}
kvt::Result<AppStateVersion> SQLStore::GetAppStateVersion(const Ctx&, std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutAppStateMutationMACs(const Ctx&, std::string_view, uint64_t,
                                             const std::vector<AppStateMutationMAC>&) {
  return notImplemented();
}
kvt::Error SQLStore::PutAppStateVersion(const Ctx&, std::string_view, uint64_t,
                                        const AppStateHash&) {
  return notImplemented();
}
kvt::Result<std::map<wa::JID, ContactInfo>> SQLStore::GetAllContacts(const Ctx&) {
  return notImplemented();
}
kvt::Result<ContactInfo> SQLStore::GetContact(const Ctx&, const wa::JID&) {
  return notImplemented();
}
kvt::Error SQLStore::PutAllContactNames(const Ctx&, const std::vector<ContactEntry>&) {
  return notImplemented();
}
kvt::Result<NameChange> SQLStore::PutBusinessName(const Ctx&, const wa::JID&, std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutContactName(const Ctx&, const wa::JID&, std::string_view,
                                    std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutManyRedactedPhones(const Ctx&, const std::vector<RedactedPhoneEntry>&) {
  return notImplemented();
}
kvt::Result<NameChange> SQLStore::PutPushName(const Ctx&, const wa::JID&, std::string_view) {
  return notImplemented();
}
kvt::Result<LocalChatSettings> SQLStore::GetChatSettings(const Ctx&, const wa::JID&) {
  return notImplemented();
}
kvt::Result<std::string> SQLStore::GetWASARootSecretID(const Ctx&, const wa::JID&) {
  return notImplemented();
}
kvt::Error SQLStore::PutArchived(const Ctx&, const wa::JID&, bool) { return notImplemented(); }
kvt::Error SQLStore::PutMutedUntil(const Ctx&, const wa::JID&, Time) { return notImplemented(); }
kvt::Error SQLStore::PutPinned(const Ctx&, const wa::JID&, bool) { return notImplemented(); }
kvt::Error SQLStore::PutWASARootSecretID(const Ctx&, const wa::JID&, std::string_view) {
  return notImplemented();
}
kvt::Result<MessageSecret> SQLStore::GetMessageSecret(const Ctx&, const wa::JID&, const wa::JID&,
                                                      std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutMessageSecret(const Ctx&, const wa::JID&, const wa::JID&, std::string_view,
                                      std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutMessageSecrets(const Ctx&, const std::vector<MessageSecretInsert>&) {
  return notImplemented();
}
kvt::Result<int64_t> SQLStore::DeleteExpiredPrivacyTokens(const Ctx&, Time) {
  return notImplemented();
}
kvt::Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(const Ctx&, const wa::JID&) {
  return notImplemented();
}
kvt::Error SQLStore::PutPrivacyTokens(const Ctx&, const std::vector<PrivacyToken>&) {
  return notImplemented();
}
kvt::Error SQLStore::DeleteNCTSalt(const Ctx&) { return notImplemented(); }
kvt::Result<std::string> SQLStore::GetNCTSalt(const Ctx&) { return notImplemented(); }
kvt::Error SQLStore::PutNCTSalt(const Ctx&, std::string_view) { return notImplemented(); }
kvt::Error SQLStore::AddOutgoingEvent(const Ctx&, const wa::JID&, std::string_view,
                                      std::string_view, std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::ClearBufferedEventPlaintext(const Ctx&, const Hash32&) {
  return notImplemented();
}
kvt::Error SQLStore::DeleteOldBufferedHashes(const Ctx&) { return notImplemented(); }
kvt::Error SQLStore::DeleteOldOutgoingEvents(const Ctx&) { return notImplemented(); }
kvt::Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(const Ctx&, const Hash32&) {
  return notImplemented();
}
kvt::Result<OutgoingEvent> SQLStore::GetOutgoingEvent(const Ctx&, const wa::JID&, const wa::JID&,
                                                      std::string_view) {
  return notImplemented();
}
kvt::Error SQLStore::PutBufferedEvent(const Ctx&, const Hash32&, std::string_view, Time) {
  return notImplemented();
}

}  // namespace wa::store::sql
