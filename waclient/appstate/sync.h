// The app-state sync road: fetching a collection (a snapshot or the patches since the stored
// version, pass after pass while the server has more), asking the own phone for sync keys an
// answer needs, applying a recovery snapshot from the own phone, sending the device's own
// patches with one retry after a conflict, and clearing a dirty flag.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appstate/codec.h"
#include "appstate/events.h"
#include "appstate/keys_macs.h"
#include "client/core.h"
#include "types/event.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/sync.h"

namespace WAWebProtobufsE2E {
class Message;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}  // namespace WAWebProtobufsE2E

namespace wa::media {
class MediaClient;
}

namespace wa::appstate {

inline const kvt::Sentinel ErrAppStateRateLimited{"app state fetch is rate limited by the server"};
inline const kvt::Sentinel ErrAppStateUpdateRejected{"server returned error updating app state"};
// The server said more patches were waiting but the pass did not move the version.
inline const kvt::Sentinel ErrAppStateNoProgress{"app state sync made no progress"};

// A server backoff longer than this is cut to it, so a bad answer cannot block a collection
// for the client's whole life.
inline constexpr kvt::Millis kMaxAppStateBackoff{24LL * 3600 * 1000};
// A key asked for within this time is not asked for again.
inline constexpr kvt::Millis kKeyRequestInterval{24LL * 3600 * 1000};

using PeerDataOperationResult =
    WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult;

// Sends a protocol message to the account's own phone.
using PeerMessageSender = std::function<kvt::Error(const kvt::Context&, client::Client&,
                                                   const WAWebProtobufsE2E::Message&)>;
// The send road's peer message: to the own user JID, with Peer set.
PeerMessageSender defaultPeerMessageSender();

// External app-state blobs through the media download of a media client. The media client
// is held weakly: it belongs to the one who built the sync.
std::shared_ptr<BlobDownloader> mediaBlobDownloader(std::weak_ptr<media::MediaClient> mc);

struct SyncDeps {
  // Snapshots and external mutation lists; null: every blob download fails.
  std::shared_ptr<BlobDownloader> blobs;
  // Null: defaultPeerMessageSender().
  PeerMessageSender sendPeer;
  // When it ends, fetch failures of a full sync raise no error event.
  kvt::Context background;
};

class AppStateSync : public std::enable_shared_from_this<AppStateSync> {
 public:
  // The client is held weakly; every operation on a client that has gone is ErrClientIsNil.
  static std::shared_ptr<AppStateSync> create(const std::shared_ptr<client::Client>& cli,
                                              SyncDeps deps);

  // fetchAppState, then its events dispatched in order, after the sync lock is released.
  kvt::Error FetchAppState(const kvt::Context& ctx, const WAPatchName& name, bool fullSync,
                           bool onlyIfNotSynced);
  kvt::Result<std::vector<Event>> fetchAppState(const kvt::Context& ctx, const WAPatchName& name,
                                                bool fullSync, bool onlyIfNotSynced);
  kvt::Result<PatchList> fetchAppStatePatches(const kvt::Context& ctx, const WAPatchName& name,
                                              uint64_t fromVersion, bool snapshot);
  // The state given in, unchanged, on failure.
  kvt::Result<HashState> applyAppStatePatches(const kvt::Context& ctx, const WAPatchName& name,
                                              const PatchList& list, bool fullSync,
                                              std::vector<Event>* events,
                                              const HashState& current);
  void requestMissingAppStateKeys(const kvt::Context& ctx, const PatchList& list);
  void requestAppStateKeys(const kvt::Context& ctx, const std::vector<std::string>& keyIDs);

  // A fatal-recovery answer; from is the device that sent it, and only the own primary
  // device is believed. False only when an event handler failed.
  bool handleAppStateRecovery(const kvt::Context& ctx, const JID& from, const std::string& requestID,
                              const std::vector<const PeerDataOperationResult*>& results);

  kvt::Error SendAppState(const kvt::Context& ctx, PatchInfo patch);
  kvt::Error sendAppState(const kvt::Context& ctx, PatchInfo patch, bool retryAllowed);
  kvt::Error MarkNotDirty(const kvt::Context& ctx, const std::string& cleanType, Time ts);

  // When the collection may next be fetched (Unix ms; 0: no backoff).
  int64_t backoffUntilMs(const WAPatchName& name) const;
  Processor& processor() { return *proc_; }

 private:
  AppStateSync(const std::shared_ptr<client::Client>& cli, SyncDeps deps);
  std::shared_ptr<client::Client> client() const { return cli_.lock(); }
  kvt::Result<client::NodePtr> sendSyncIQ(const kvt::Context& ctx, client::Client& cli,
                                  binary::Node collection);
  void dispatchInTask(client::Client& cli, std::vector<Event> events);

  std::weak_ptr<client::Client> cli_;
  SyncDeps deps_;
  std::unique_ptr<Processor> proc_;
  std::unique_ptr<AppStateEvents> events_;
  // One fetch at a time for all collections; also serialises the state read, decode and
  // store of sends and recoveries with fetches.
  kvt::WeightedSemaphore appStateSyncLock_{1};
  mutable std::mutex backoffMu_;
  std::map<WAPatchName, int64_t> appStateBackoff_;  // Unix ms
};

// The node a caller hands the app-state hook for a recovery.
using client::recoveryHookNode;

// The client's app-state hooks over a sync object (held weakly, owned by the api client).
class SyncHooks final : public client::AppStateHooks {
 public:
  explicit SyncHooks(std::weak_ptr<AppStateSync> sync) : sync_(std::move(sync)) {}
  kvt::Error fetchAppState(const kvt::Context& ctx, client::Client& cli, const std::string& name,
                           bool fullSync, bool onlyIfNotSynced) override;
  bool handleAppStateRecovery(const kvt::Context& ctx, client::Client& cli,
                              const std::string& requestID, const client::HookNode& results) override;

 private:
  std::weak_ptr<AppStateSync> sync_;
};

}  // namespace wa::appstate
