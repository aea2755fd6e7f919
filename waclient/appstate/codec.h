// Decoding, verifying and storing app-state snapshots and patches, building outgoing
// patches, and reading the plaintext snapshot of a recovery.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appstate/keys_macs.h"
#include "types/records.h"
#include "util/clock.h"

namespace WAWebProtobufsServerSync {
class SyncdSnapshot;
class ExternalBlobReference;
}  // namespace WAWebProtobufsServerSync
namespace WAWebProtobufSyncAction {
class SyncActionValue;
}
namespace WAWebProtobufsSyncdSnapshotRecovery {
class SyncdSnapshotRecovery;
}

namespace wa::binary {
struct Node;
}

namespace wa::appstate {

using WAPatchName = std::string;
inline const WAPatchName WAPatchCriticalBlock = "critical_block";
inline const WAPatchName WAPatchCriticalUnblockLow = "critical_unblock_low";
inline const WAPatchName WAPatchRegularHigh = "regular_high";
inline const WAPatchName WAPatchRegular = "regular";
inline const WAPatchName WAPatchRegularLow = "regular_low";
inline const std::vector<WAPatchName> AllPatchNames = {WAPatchCriticalBlock,
                                                       WAPatchCriticalUnblockLow,
                                                       WAPatchRegularHigh, WAPatchRegular,
                                                       WAPatchRegularLow};

using SyncActionValuePtr = std::shared_ptr<WAWebProtobufSyncAction::SyncActionValue>;

struct PatchList {
  WAPatchName Name;
  bool HasMorePatches = false;
  std::vector<std::shared_ptr<WAWebProtobufsServerSync::SyncdPatch>> Patches;
  std::shared_ptr<WAWebProtobufsServerSync::SyncdSnapshot> Snapshot;  // null: none
};

struct Mutation {
  std::string KeyID;
  int Operation = 0;  // SET 0, REMOVE 1
  SyncActionValuePtr Action;
  int32_t Version = 0;
  std::vector<std::string> Index;
  std::string IndexMAC;
  std::string ValueMAC;
  uint64_t PatchVersion = 0;
};

struct MutationInfo {
  std::vector<std::string> Index;
  int32_t Version = 0;
  SyncActionValuePtr Value;
};

struct PatchInfo {
  Time Timestamp{};  // zero: now
  WAPatchName Type;
  std::vector<MutationInfo> Mutations;
};

// Fetches the plaintext of an encrypted blob on the media hosts.
class BlobDownloader {
 public:
  virtual ~BlobDownloader() = default;
  virtual kvt::Result<std::string> Download(
      const store::Ctx& ctx, const WAWebProtobufsServerSync::ExternalBlobReference& ref) = 0;
};

// The collection answer of one "collection" node. Download failures and undecodable patches
// give no list; attribute errors come back with the finished list.
kvt::Result<PatchList> ParsePatchList(const store::Ctx& ctx, const binary::Node& collection,
                                      BlobDownloader& downloader);

// Replaces a patch's mutations by the list its externalMutations reference points at.
kvt::Error resolveExternalMutations(const store::Ctx& ctx,
                                    WAWebProtobufsServerSync::SyncdPatch& patch,
                                    BlobDownloader& downloader);
// The snapshot an ExternalBlobReference (serialised) points at.
kvt::Result<std::shared_ptr<WAWebProtobufsServerSync::SyncdSnapshot>> downloadSnapshot(
    const store::Ctx& ctx, std::string_view refBytes, BlobDownloader& downloader);

// The largest recovery snapshot accepted after decompression.
inline constexpr size_t kMaxRecoverySize = 64u << 20;

// The snapshot of a recovery answer (collectionSnapshot, gunzipped when isCompressed).
kvt::Result<std::shared_ptr<WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery>>
ParseRecovery(std::string_view collectionSnapshot, bool isCompressed,
              size_t maxSize = kMaxRecoverySize);

}  // namespace wa::appstate
