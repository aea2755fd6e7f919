// The store interfaces through which every part of the client reaches its persistent state, the
// records they pass, and the call context every store operation takes first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::store {

// The header uses Device by reference alone, so this declaration is enough and the full class
// stays out of it.
class Device;
namespace sql {
struct Txn;  // the SQL layer's open transaction
}
class SessionCache;  // a send's per-operation session cache (Signal bridge)

// The context of one store call: cancellation, the operation's logger, and what the SQL store
// carries along (its open transaction, the session cache of a send). Copied freely; the
// pointers belong to whoever set them and outlive the call.
struct Ctx {
  // A default-constructed token has no stop source behind it, so a default Ctx describes a call
  // that cannot be cancelled.
  std::stop_token stop;
  kvt::LoggerPtr log;  // null: the store's own logger
  // Null when no transaction is open. Inside DoDecryptionTxn, use the context handed to the
  // callback: the outer one does not gain the transaction.
  sql::Txn* txn = nullptr;
  // Set by WithCachedSessions. While it is null, the bridge's session callbacks read and write the
  // session store directly.
  SessionCache* sessionCache = nullptr;

  Ctx() = default;
  // Explicit, so a bare stop_token does not silently turn into a context. Both pointers stay null.
  explicit Ctx(std::stop_token st, kvt::LoggerPtr l = nullptr)
      : stop(std::move(st)), log(std::move(l)) {}
};

using Hash32 = std::array<uint8_t, 32>;
using AppStateHash = std::array<uint8_t, 128>;

// A mute with no end.
inline constexpr Time MutedForever =
    Time(std::chrono::sys_days(std::chrono::year(9999) / 12 / 31).time_since_epoch() +
         std::chrono::hours(23) + std::chrono::minutes(59) + std::chrono::seconds(59) +
         std::chrono::microseconds(999999));

// Being inline, this is one object shared by the whole program rather than a copy in each source
// file that includes the header.
inline const kvt::Sentinel ErrDeletedDevice{"invalid use of deleted device"};

// Records passed through the stores.

struct AppStateSyncKey {
  std::string Data;
  std::string Fingerprint;
  // A plain integer whose unit the type does not say. GetAllAppStateSyncKeys sorts by it in
  // descending order.
  int64_t Timestamp = 0;
  bool operator==(const AppStateSyncKey&) const = default;
};

// IndexMAC is the half that lookups and deletions pass to pick an entry; ValueMAC is the half
// stored with it.
struct AppStateMutationMAC {
  std::string IndexMAC;
  std::string ValueMAC;
  bool operator==(const AppStateMutationMAC&) const = default;
};

// A default-constructed value equals the answer for an unknown collection, so the initializers
// below are part of the contract.
struct AppStateVersion {
  uint64_t Version = 0;
  // The braces zero the 128 bytes. Without them a local AppStateVersion would hold indeterminate
  // data.
  AppStateHash Hash{};
};

struct ContactEntry {
  // The type is written wa::JID because the member takes the same name and hides the type inside
  // this struct.
  wa::JID JID;
  std::string FirstName;
  std::string FullName;
  // Bulk-insert row: JID text, first name, full name (after the owning device's JID).
  std::vector<std::string> RowValues() const { return {JID.String(), FirstName, FullName}; }
};

struct RedactedPhoneEntry {
  wa::JID JID;
  std::string RedactedPhone;
  // The position of a value is its meaning here: JID text first, then the phone. Reordering the
  // list would put values in the wrong columns.
  std::vector<std::string> RowValues() const { return {JID.String(), RedactedPhone}; }
};

// The same four values that PutMessageSecret takes as separate arguments, owned here so that a
// batch can outlive the buffers it was built from.
struct MessageSecretInsert {
  JID Chat;
  JID Sender;
  std::string ID;
  std::string Secret;
};

struct PrivacyToken {
  JID User;
  std::string Token;
  Time Timestamp{};
  Time SenderTimestamp{};
  bool operator==(const PrivacyToken&) const = default;
};

struct BufferedEvent {
  std::string Plaintext;
  // PutBufferedEvent has no parameter for this time, so it comes from the store, while ServerTime
  // is handed in by the caller.
  Time InsertTime{};
  Time ServerTime{};
};

// Both members have the same type, so the compiler does not notice if they are swapped. The LID
// comes first, also in the row.
struct LIDMapping {
  JID LID;
  JID PN;
  // Bulk-insert row: the bare user parts.
  std::vector<std::string> RowValues() const { return {LID.User, PN.User}; }
  bool operator==(const LIDMapping&) const = default;
};

// (changed, previous name) of a name update.
struct NameChange {
  bool Changed = false;
  std::string Previous;
};

// The secret of a message and the sender JID it was found under.
struct MessageSecret {
  std::string Secret;
  JID Sender;
};

// Carries back the format and plaintext given to AddOutgoingEvent. Both strings are empty in a
// default-constructed value.
struct OutgoingEvent {
  std::string Format;
  std::string Plaintext;
};

// Interfaces, with their operations in slot order.

class DeviceContainer {
 public:
  virtual ~DeviceContainer() = default;
  // The device is passed as a mutable reference, so an implementation may change the object as
  // well as what is stored.
  virtual kvt::Error DeleteDevice(const Ctx& ctx, Device& device) = 0;
  virtual kvt::Error PutDevice(const Ctx& ctx, Device& device) = 0;
};

// An address is the text the Signal bridge builds from a name and a device number, such as 123:4
// for name 123 and device 4. DeleteAllIdentities takes a user instead of such an address.
class IdentityStore {
 public:
  virtual ~IdentityStore() = default;
  virtual kvt::Error DeleteAllIdentities(const Ctx& ctx, std::string_view addressUser) = 0;
  virtual kvt::Error DeleteIdentity(const Ctx& ctx, std::string_view address) = 0;
  // Two kinds of no must stay apart: a successful result of false means the key is not trusted,
  // while an error means the question could not be answered. The bridge reports the first as 0 and
  // the second as a failure.
  virtual kvt::Result<bool> IsTrustedIdentity(const Ctx& ctx, std::string_view address,
                                              const crypto::Key32& key) = 0;
  virtual kvt::Error PutIdentity(const Ctx& ctx, std::string_view address,
                                 const crypto::Key32& key) = 0;
};

// Records are serialized by the Signal library and pass through as opaque bytes. They may contain
// zero bytes, so their length counts.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual kvt::Error DeleteAllSessions(const Ctx& ctx, std::string_view addressUser) = 0;
  virtual kvt::Error DeleteSession(const Ctx& ctx, std::string_view address) = 0;
  // An entry for every address asked (empty bytes without a session).
  virtual kvt::Result<std::map<std::string, std::string>> GetManySessions(
      const Ctx& ctx, const std::vector<std::string>& addresses) = 0;
  // A missing session has to come back as an empty string without an error. The bridge then lets
  // the library start a fresh record; an error would make the whole operation fail.
  virtual kvt::Result<std::string> GetSession(const Ctx& ctx, std::string_view address) = 0;
  virtual kvt::Result<bool> HasSession(const Ctx& ctx, std::string_view address) = 0;
  // The phone-number JID comes first here, whereas PutLIDMapping takes the LID first. Both are
  // plain JIDs, so a mix-up still compiles.
  virtual kvt::Error MigratePNToLID(const Ctx& ctx, const JID& pn, const JID& lid) = 0;
  // Receives the changed entries of a SessionCache when a send is flushed. The map holds one
  // record per address, so no address is written twice in a batch.
  virtual kvt::Error PutManySessions(const Ctx& ctx,
                                     const std::map<std::string, std::string>& sessions) = 0;
  virtual kvt::Error PutSession(const Ctx& ctx, std::string_view address,
                                std::string_view record) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual kvt::Result<std::optional<crypto::PreKey>> GenOnePreKey(const Ctx& ctx) = 0;
  virtual kvt::Result<std::vector<crypto::PreKey>> GetOrGenPreKeys(const Ctx& ctx,
                                                                   uint32_t count) = 0;
  // There are three outcomes: an error, success without a value when there is no such key, and
  // success with the key pair. The bridge turns the second into the library's invalid-key-ID code.
  virtual kvt::Result<std::optional<crypto::PreKey>> GetPreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual kvt::Error MarkPreKeysAsUploaded(const Ctx& ctx, uint32_t upToID) = 0;
  virtual kvt::Error RemovePreKey(const Ctx& ctx, uint32_t id) = 0;
  virtual kvt::Result<int> UploadedPreKeyCount(const Ctx& ctx) = 0;
};

// A record is found by group and sender address together. The address text includes the device
// number, so two devices of one participant have separate sender keys in the same group.
class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  // As with sessions, an empty string without an error means there is no record yet.
  virtual kvt::Result<std::string> GetSenderKey(const Ctx& ctx, std::string_view group,
                                                std::string_view senderAddress) = 0;
  virtual kvt::Error PutSenderKey(const Ctx& ctx, std::string_view group,
                                  std::string_view senderAddress, std::string_view record) = 0;
};

class AppStateSyncKeyStore {
 public:
  virtual ~AppStateSyncKeyStore() = default;
  // Newest Timestamp first.
  virtual kvt::Result<std::vector<AppStateSyncKey>> GetAllAppStateSyncKeys(const Ctx& ctx) = 0;
  virtual kvt::Result<std::optional<AppStateSyncKey>> GetAppStateSyncKey(
      const Ctx& ctx, std::string_view keyID) = 0;
  virtual kvt::Result<std::string> GetLatestAppStateSyncKeyID(const Ctx& ctx) = 0;
  virtual kvt::Error PutAppStateSyncKey(const Ctx& ctx, std::string_view keyID,
                                        const AppStateSyncKey& key) = 0;
};

// State is kept per named collection: a version with its hash, and the MACs of the mutations. They
// are written by separate calls, so a caller that needs them to agree has to make both.
class AppStateStore {
 public:
  virtual ~AppStateStore() = default;
  virtual kvt::Error DeleteAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                                const std::vector<std::string>& indexMACs) = 0;
  virtual kvt::Error DeleteAppStateVersion(const Ctx& ctx, std::string_view name) = 0;
  virtual kvt::Result<std::string> GetAppStateMutationMAC(const Ctx& ctx, std::string_view name,
                                                          std::string_view indexMAC) = 0;
  // An unknown collection: version 0 and an all-zero hash.
  virtual kvt::Result<AppStateVersion> GetAppStateVersion(const Ctx& ctx,
                                                          std::string_view name) = 0;
  // One version applies to the whole batch of MACs.
  virtual kvt::Error PutAppStateMutationMACs(const Ctx& ctx, std::string_view name,
                                             uint64_t version,
                                             const std::vector<AppStateMutationMAC>& macs) = 0;
  virtual kvt::Error PutAppStateVersion(const Ctx& ctx, std::string_view name, uint64_t version,
                                        const AppStateHash& hash) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual kvt::Result<std::map<JID, ContactInfo>> GetAllContacts(const Ctx& ctx) = 0;
  virtual kvt::Result<ContactInfo> GetContact(const Ctx& ctx, const JID& jid) = 0;
  virtual kvt::Error PutAllContactNames(const Ctx& ctx,
                                        const std::vector<ContactEntry>& contacts) = 0;
  // Reports whether the name changed and what it was before, which PutContactName does not.
  virtual kvt::Result<NameChange> PutBusinessName(const Ctx& ctx, const JID& jid,
                                                  std::string_view name) = 0;
  virtual kvt::Error PutContactName(const Ctx& ctx, const JID& jid, std::string_view firstName,
                                    std::string_view fullName) = 0;
  virtual kvt::Error PutManyRedactedPhones(const Ctx& ctx,
                                           const std::vector<RedactedPhoneEntry>& entries) = 0;
  virtual kvt::Result<NameChange> PutPushName(const Ctx& ctx, const JID& jid,
                                              std::string_view name) = 0;
};

// Settings are written one at a time but read together as LocalChatSettings. The root secret ID
// has a getter of its own.
class ChatSettingsStore {
 public:
  virtual ~ChatSettingsStore() = default;
  virtual kvt::Result<LocalChatSettings> GetChatSettings(const Ctx& ctx, const JID& chat) = 0;
  virtual kvt::Result<std::string> GetWASARootSecretID(const Ctx& ctx, const JID& chat) = 0;
  virtual kvt::Error PutArchived(const Ctx& ctx, const JID& chat, bool archived) = 0;
  // MutedForever: no end; the zero time: not muted.
  virtual kvt::Error PutMutedUntil(const Ctx& ctx, const JID& chat, Time mutedUntil) = 0;
  virtual kvt::Error PutPinned(const Ctx& ctx, const JID& chat, bool pinned) = 0;
  virtual kvt::Error PutWASARootSecretID(const Ctx& ctx, const JID& chat,
                                         std::string_view id) = 0;
};

// Chat, sender and message ID are passed together, since a message ID alone does not name the chat
// or the author.
class MsgSecretStore {
 public:
  virtual ~MsgSecretStore() = default;
  virtual kvt::Result<MessageSecret> GetMessageSecret(const Ctx& ctx, const JID& chat,
                                                      const JID& sender,
                                                      std::string_view id) = 0;
  virtual kvt::Error PutMessageSecret(const Ctx& ctx, const JID& chat, const JID& sender,
                                      std::string_view id, std::string_view secret) = 0;
  virtual kvt::Error PutMessageSecrets(const Ctx& ctx,
                                       const std::vector<MessageSecretInsert>& inserts) = 0;
};

class PrivacyTokenStore {
 public:
  virtual ~PrivacyTokenStore() = default;
  // The caller chooses the cutoff here, unlike the age-based clean-up calls of EventBuffer, which
  // take none.
  virtual kvt::Result<int64_t> DeleteExpiredPrivacyTokens(const Ctx& ctx, Time cutoff) = 0;
  virtual kvt::Result<std::optional<PrivacyToken>> GetPrivacyToken(const Ctx& ctx,
                                                                   const JID& user) = 0;
  virtual kvt::Error PutPrivacyTokens(const Ctx& ctx, const std::vector<PrivacyToken>& tokens) = 0;
};

// No method takes a user or chat, so a store has a single salt.
class NCTSaltStore {
 public:
  virtual ~NCTSaltStore() = default;
  virtual kvt::Error DeleteNCTSalt(const Ctx& ctx) = 0;
  virtual kvt::Result<std::string> GetNCTSalt(const Ctx& ctx) = 0;
  virtual kvt::Error PutNCTSalt(const Ctx& ctx, std::string_view salt) = 0;
};

// Two separate buffers share this interface: incoming events found by a 32-byte hash, and outgoing
// events found by chat and message ID.
class EventBuffer {
 public:
  virtual ~EventBuffer() = default;
  virtual kvt::Error AddOutgoingEvent(const Ctx& ctx, const JID& chat, std::string_view id,
                                      std::string_view format, std::string_view plaintext) = 0;
  virtual kvt::Error ClearBufferedEventPlaintext(const Ctx& ctx, const Hash32& hash) = 0;
  // No cutoff is passed, so the implementation decides what counts as old. The same holds for
  // DeleteOldOutgoingEvents.
  virtual kvt::Error DeleteOldBufferedHashes(const Ctx& ctx) = 0;
  virtual kvt::Error DeleteOldOutgoingEvents(const Ctx& ctx) = 0;
  // Runs fn inside one store transaction (fn's context carries it) and returns fn's error.
  virtual kvt::Error DoDecryptionTxn(const Ctx& ctx,
                                     const std::function<kvt::Error(const Ctx&)>& fn) = 0;
  virtual kvt::Result<std::optional<BufferedEvent>> GetBufferedEvent(const Ctx& ctx,
                                                                     const Hash32& hash) = 0;
  // An event is added under one chat JID, but this lookup accepts two. The result is not optional,
  // so a success with empty fields is how the no-op store says that it has nothing.
  virtual kvt::Result<OutgoingEvent> GetOutgoingEvent(const Ctx& ctx, const JID& chat,
                                                      const JID& altChat,
                                                      std::string_view id) = 0;
  virtual kvt::Error PutBufferedEvent(const Ctx& ctx, const Hash32& hash,
                                      std::string_view plaintext, Time serverTime) = 0;
};

// Not among the bases of AllSessionSpecificStores, so an implementation of that class does not
// provide these mappings by itself.
class LIDStore {
 public:
  virtual ~LIDStore() = default;
  virtual kvt::Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) = 0;
  virtual kvt::Result<std::map<JID, JID>> GetManyLIDsForPNs(const Ctx& ctx,
                                                             const std::vector<JID>& pns) = 0;
  virtual kvt::Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) = 0;
  // The LID is the first argument, matching the member order of LIDMapping.
  virtual kvt::Error PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) = 0;
  virtual kvt::Error PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& pairs) = 0;
};

// The twelve session-specific stores in one value.
class AllSessionSpecificStores : public IdentityStore,
                                 public SessionStore,
                                 public PreKeyStore,
                                 public SenderKeyStore,
                                 public AppStateSyncKeyStore,
                                 public AppStateStore,
                                 public ContactStore,
                                 public ChatSettingsStore,
                                 public MsgSecretStore,
                                 public PrivacyTokenStore,
                                 public NCTSaltStore,
                                 public EventBuffer {};

}  // namespace wa::store
