// The app-state integrity layer: the five purpose keys of a sync key, the value, index,
// snapshot and patch MACs, the collection state with its summation hash, and the per-client
// processor with its cache of expanded keys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appstate/lthash.h"
#include "store/interfaces.h"
#include "util/error.h"
#include "util/log.h"

namespace WAWebProtobufsServerSync {
class SyncdMutation;
class SyncdPatch;
}  // namespace WAWebProtobufsServerSync

namespace wa::store {
class Device;
}

namespace WAWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}
namespace kvt {
class Clock;
}

namespace wa::appstate {

struct PatchList;
struct Mutation;
struct PatchInfo;
struct patchOutput;

inline const kvt::Sentinel ErrAppStateKeyNotFound{"didn't find app state key"};
inline const kvt::Sentinel ErrMissingPreviousSetValueMAC{"missing value MAC of previous SET operation"};
inline const kvt::Sentinel ErrMismatchingLTHash{"mismatching LTHash"};
inline const kvt::Sentinel ErrMismatchingPatchMAC{"mismatching patch MAC"};
inline const kvt::Sentinel ErrMismatchingContentMAC{"mismatching content MAC"};
inline const kvt::Sentinel ErrMismatchingIndexMAC{"mismatching index MAC"};

// Operations of a mutation.
enum class Operation : int { SET = 0, REMOVE = 1 };

struct ExpandedAppStateKeys {
  std::string Index;
  std::string ValueEncryption;
  std::string ValueMAC;
  std::string SnapshotMAC;
  std::string PatchMAC;
};

ExpandedAppStateKeys expandAppStateKeys(std::string_view keyData);

enum class HashFunc { SHA256, SHA512 };
std::string concatAndHMAC(HashFunc h, std::string_view key,
                          const std::vector<std::string_view>& parts);

// operation is the raw SyncdOperation value.
std::string generateContentMAC(int operation, std::string_view ivAndCiphertext,
                               std::string_view keyID, std::string_view valueMACKey);
std::string generateIndexMAC(std::string_view indexJSON, std::string_view indexKey);
std::string generatePatchMAC(const WAWebProtobufsServerSync::SyncdPatch& patch,
                             std::string_view name, std::string_view patchMACKey,
                             uint64_t version);

// The last 32 bytes of a value blob (the whole blob when shorter).
std::string_view valueMACOf(std::string_view valueBlob);

// (index MAC, position) -> previous value MAC, nothing, or an error.
using PrevValueLookup =
    std::function<kvt::Result<std::optional<std::string>>(std::string_view indexMAC, size_t pos)>;

struct HashState {
  uint64_t Version = 0;
  lthash::Hash Hash{};

  std::string generateSnapshotMAC(std::string_view name, std::string_view snapshotMACKey) const;
  // Folds the mutations into Hash; returns the warnings (REMOVE without a known previous value).
  kvt::Result<std::vector<kvt::Error>> updateHash(
      const std::vector<const WAWebProtobufsServerSync::SyncdMutation*>& mutations,
      const PrevValueLookup& getPrevSetValueMAC);
};

// Runs fn inside one store transaction; fn's context carries it.
using TxnRunner = std::function<kvt::Error(const store::Ctx&,
                                           const std::function<kvt::Error(const store::Ctx&)>&)>;

class Processor {
 public:
  Processor(std::shared_ptr<store::Device> device, kvt::LoggerPtr log);
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  kvt::Result<ExpandedAppStateKeys> getAppStateKey(const store::Ctx& ctx, std::string_view keyID);

  // The mutations of a collection answer, verified, and the new state; each snapshot and
  // patch is stored as it is applied. MACs are always checked.
  kvt::Result<std::pair<std::vector<Mutation>, HashState>> DecodePatches(const store::Ctx& ctx,
                                                                         const PatchList& list,
                                                                         HashState initial);
  // Key IDs of the answer that the key store does not have, in the order first seen.
  std::vector<std::string> GetMissingKeyIDs(const store::Ctx& ctx, const PatchList& list);
  // A serialised outgoing patch; the stored state is read, not changed.
  kvt::Result<std::string> EncodePatch(const store::Ctx& ctx, std::string_view keyID,
                                       const HashState& current, PatchInfo& info);
  // Replaces the stored collection by the recovery's, in one transaction.
  kvt::Result<std::vector<Mutation>> ProcessRecovery(
      const store::Ctx& ctx,
      const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& rec);

  std::shared_ptr<store::Device> Store;
  kvt::LoggerPtr Log;
  // How multi-row writes are made atomic; the default is the device store's own transaction.
  TxnRunner RunInTxn;
  kvt::Clock* Clock = nullptr;  // null: real time

 protected:
  friend class CodecAccess;
  // Skipping the MAC checks exists for tests only; DecodePatches always checks.
  kvt::Result<std::pair<std::vector<Mutation>, HashState>> decodePatches(const store::Ctx& ctx,
                                                                         const PatchList& list,
                                                                         HashState initial,
                                                                         bool validateMACs);

  kvt::Error inTxn(const store::Ctx& ctx, const std::function<kvt::Error(const store::Ctx&)>& fn);

 private:
  std::mutex keyCacheLock_;
  std::map<std::string, ExpandedAppStateKeys, std::less<>> keyCache_;
};

std::unique_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> device, kvt::LoggerPtr log);

}  // namespace wa::appstate
