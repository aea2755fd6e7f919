/*
 * Moves collections between server and store. A fetch asks for a snapshot or patches, decodes them
 * through the processor, turns the mutations into events and repeats while the server reports
 * more. A send encodes a patch on the stored state and, once accepted, runs a fetch to bring that
 * state forward; a recovery replaces a collection outright. All three share one semaphore of
 * weight one, so a path holding it must release it before calling another that takes it. Returned
 * events are dispatched after that release.
 */
#include "appstate/sync.h"

#include <charconv>
#include <chrono>
#include <ctime>

#include "binary/attrs.h"
#include "client/errors.h"
#include "media/download.h"
#include "proto/codec.h"
#include "send/road.h"
#include "store/device.h"
#include "types/events.h"
#include "util/format.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace wa::appstate {

namespace e2e = WAWebProtobufsE2E;
using binary::Node;
using binary::Nodes;

namespace {

// Releases the semaphore when the scope ends.
class Held {
 public:
  // The semaphore must already be acquired: the constructor only takes over the duty to release
  // it. That is why acquire is checked first and a Held is made only after it succeeded.
  explicit Held(kvt::WeightedSemaphore& s) : s_(&s) {}
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void release() {
    if (s_) s_->release();
    // Clearing the pointer makes a second call do nothing, so an early release followed by the
    // destructor gives the semaphore back once.
    s_ = nullptr;
  }

 private:
  kvt::WeightedSemaphore* s_;
};

// Formats in UTC and drops the milliseconds: 1500 becomes 1970-01-01T00:00:01Z.
std::string rfc3339(int64_t unixMs) {
  std::time_t t = std::time_t(unixMs / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Both parts must be blank: version 0 with a single non-zero hash byte still counts as non-empty,
// because a snapshot must not be laid over leftover hash content.
bool isEmptyState(const HashState& s) {
  if (s.Version != 0) return false;
  for (auto b : s.Hash)
    if (b) return false;
  return true;
}

JID serverJID() { return JID("", DefaultUserServer); }

// The whole seconds of a "backoff" attribute, when it is a positive number.
std::optional<int64_t> backoffSeconds(const client::IQError& iq) {
  // Only a 429 answer that carries an error node can set a backoff. The whole text must be a
  // number: "30" gives 30, while "30s", "0" and "-5" give nothing.
  if (iq.Code != 429 || !iq.ErrorNode) return std::nullopt;
  const auto* v = iq.ErrorNode->Attrs.find("backoff");
  if (!v) return std::nullopt;
  std::string text = v->toString();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-')
    n = INT64_MAX;  // a huge value is still a backoff, cut to the cap below
  else if (ec != std::errc() || p != text.data() + text.size())
    return std::nullopt;
  if (n <= 0) return std::nullopt;
  return n;
}

class MediaBlobs final : public BlobDownloader {
 public:
  explicit MediaBlobs(std::weak_ptr<media::MediaClient> mc) : mc_(std::move(mc)) {}
  kvt::Result<std::string> Download(const store::Ctx& sctx,
                                    const WAWebProtobufsServerSync::ExternalBlobReference& ref) override {
    // The locked pointer keeps the media client alive until the download returns, even if its
    // owner lets go of it meanwhile.
    auto mc = mc_.lock();
    if (!mc) return kvt::Error(client::ErrClientIsNil);
    // The store context carries only a stop token; the download gets a context that ends
    // with it.
    auto [ctx, cancel] = kvt::Context().withCancel();
    // If the stop was already requested, the callback runs at once in this constructor, so the
    // download starts with a cancelled context. Being declared after the context, the callback is
    // also unregistered before the context goes away.
    std::stop_callback stop(sctx.stop, [c = cancel] { c(); });
    auto r = media::Download(ctx, mc.get(), ref);
    cancel();
    return r;
  }

 private:
  std::weak_ptr<media::MediaClient> mc_;
};

}  // namespace

PeerMessageSender defaultPeerMessageSender() {
  return [](const kvt::Context& ctx, client::Client& cli, const e2e::Message& msg) -> kvt::Error {
    // A client without a store and one without a device ID are treated alike, since there is no
    // own address to send to in either case.
    auto own = cli.store() ? cli.store()->ID() : std::nullopt;
    if (!own || own->IsEmpty()) return client::ErrNoDeviceJID;
    send::SendRequestExtra extra;
    extra.Peer = true;
    return send::SendMessage(ctx, cli, own->ToNonAD(), msg, {extra}).err;
  };
}

std::shared_ptr<BlobDownloader> mediaBlobDownloader(std::weak_ptr<media::MediaClient> mc) {
  return std::make_shared<MediaBlobs>(std::move(mc));
}

std::shared_ptr<AppStateSync> AppStateSync::create(const std::shared_ptr<client::Client>& cli,
                                                   SyncDeps deps) {
  // The constructor is private, which rules out make_shared. The object must live in a shared_ptr
  // because applyAppStatePatches calls shared_from_this.
  return std::shared_ptr<AppStateSync>(new AppStateSync(cli, std::move(deps)));
}

AppStateSync::AppStateSync(const std::shared_ptr<client::Client>& cli, SyncDeps deps)
    : cli_(cli), deps_(std::move(deps)) {
  if (!deps_.sendPeer) deps_.sendPeer = defaultPeerMessageSender();
  proc_ = NewProcessor(cli->store(), cli->log());
  // The processor gets a plain pointer to the clock while the client itself is held weakly. The
  // methods below therefore lock the client before they call into the processor, and new ones must
  // do the same.
  proc_->Clock = &cli->clock();
  EventDeps ed;
  ed.Device = cli->store();
  ed.Log = cli->log();
  ed.EmitAppStateEventsOnFullSync = cli->options().EmitAppStateEventsOnFullSync;
  ed.AppStateDebugLogs = cli->options().AppStateDebugLogs;
  events_ = std::make_unique<AppStateEvents>(std::move(ed));
}

int64_t AppStateSync::backoffUntilMs(const WAPatchName& name) const {
  // The backoff map has its own mutex because this getter can be called without the sync
  // semaphore. Expired entries stay in the map; callers compare the time with the clock.
  std::lock_guard lk(backoffMu_);
  auto it = appStateBackoff_.find(name);
  return it == appStateBackoff_.end() ? 0 : it->second;
}

kvt::Error AppStateSync::FetchAppState(const kvt::Context& ctx, const WAPatchName& name,
                                       bool fullSync, bool onlyIfNotSynced) {
  auto cli = client();
  if (!cli) return client::ErrClientIsNil;
  // On an error no gathered event is dispatched. On success the semaphore is already free here, so
  // a handler may start another fetch without blocking on this one.
  auto r = fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  if (r.err) return r.err;
  for (const auto& evt : r.value) cli->dispatchEvent(evt);
  return {};
}

kvt::Result<std::vector<Event>> AppStateSync::fetchAppState(const kvt::Context& ctx,
                                                            const WAPatchName& name,
                                                            bool fullSync, bool onlyIfNotSynced) {
  auto cli = client();
  if (!cli) return kvt::Error(client::ErrClientIsNil);
  if (auto e = appStateSyncLock_.acquire(ctx)) return e;
  Held held(appStateSyncLock_);

  // The check comes after the semaphore is taken, so a caller that queued behind a rate-limited
  // fetch sees the backoff that fetch recorded. A fetch is allowed again from the exact
  // millisecond stored.
  if (int64_t until = backoffUntilMs(name); until && cli->clock().nowMs() < until)
    return kvt::errorf("%w: not fetching %s until %s", ErrAppStateRateLimited, name, rfc3339(until));

  auto sctx = storeCtx(ctx, *cli);
  auto st = cli->store()->AppState();
  if (!st) return kvt::errorf("failed to get app state %s version: %w", name,
                              kvt::Error("no app state store"));
  // The reset has to precede the read below, since a snapshot is accepted only on an empty state.
  // It also happens when onlyIfNotSynced is set.
  if (fullSync)
    if (auto e = st->DeleteAppStateVersion(sctx, name))
      return kvt::errorf("failed to reset app state %s version: %w", name, e);
  auto stored = st->GetAppStateVersion(sctx, name);
  if (stored.err) return kvt::errorf("failed to get app state %s version: %w", name, stored.err);
  HashState state{stored.value.Version, stored.value.Hash};
  const uint64_t startVersion = state.Version;
  // A collection at version 0 has nothing to build on, so even a plain request becomes a full
  // sync. With onlyIfNotSynced, any later version ends the call here without contacting the
  // server.
  if (state.Version == 0)
    fullSync = true;
  else if (onlyIfNotSynced)
    return std::vector<Event>{};

  std::vector<Event> events;
  // A null list tells the later steps not to gather mutation events. The completion event is still
  // added to the local vector, so a full sync always reports its end on success.
  std::vector<Event>* gather =
      fullSync && !cli->options().EmitAppStateEventsOnFullSync ? nullptr : &events;

  bool wantSnapshot = fullSync;
  bool hasMore = true;
  while (hasMore) {
    // Each pass starts from the version the last one reached. For example, 5 to 9 with more
    // waiting leads to a request from 9, while 5 to 5 with more waiting ends in an error.
    const uint64_t before = state.Version;
    auto list = fetchAppStatePatches(ctx, name, state.Version, wantSnapshot);
    if (list.err) {
      if (const auto* iq = kvt::as<client::IQError>(list.err)) {
        if (auto secs = backoffSeconds(*iq)) {
          // The comparison is made in seconds before multiplying, so a huge value cannot overflow.
          // A backoff of 300 becomes 300000 ms, and anything above 86400 becomes the 24 hour cap.
          int64_t wait = *secs > kMaxAppStateBackoff.count() / 1000 ? kMaxAppStateBackoff.count()
                                                                    : *secs * 1000;
          std::lock_guard lk(backoffMu_);
          appStateBackoff_[name] = cli->clock().nowMs() + wait;
        }
      }
      // The error event is limited to full syncs and is left out when either context has ended, so
      // that a cancelled call or a shutdown is not reported as a sync failure.
      if (fullSync && !ctx.done() && !deps_.background.done())
        cli->dispatchEvent(events::AppStateSyncError{name, list.err, true});
      return kvt::errorf("failed to fetch app state %s patches: %w", name, list.err);
    }
    if (list.value.Snapshot && !wantSnapshot)
      return kvt::errorf("server unexpectedly returned snapshot for %s without asking", name);
    if (list.value.Snapshot && !isEmptyState(state))
      return kvt::errorf("unexpected non-empty input state (v%d) for %s when applying snapshot",
                         state.Version, name);
    auto applied = applyAppStatePatches(ctx, name, list.value, fullSync, gather, state);
    if (applied.err) return applied.err;
    state = applied.value;
    hasMore = list.value.HasMorePatches;
    // Another pass from the same version would bring the same answer again, for ever.
    if (hasMore && state.Version <= before)
      return kvt::errorf("%w: %s stayed at version %d although the server has more patches",
                         ErrAppStateNoProgress, name, state.Version);
    // Only the first pass may ask for a snapshot. Later passes continue from the state already
    // built, and a snapshot arriving then is refused by the checks above.
    wantSnapshot = false;
  }

  if (fullSync) {
    cli->log()->debugf("Full sync of app state %s completed. Current version: %d", name,
                       state.Version);
    // Added last, so handlers see it after the mutation events gathered by every pass.
    events.push_back(events::AppStateSyncComplete{name, state.Version, false});
  } else {
    cli->log()->debugf("Synced app state %s from version %d to %d", name, startVersion,
                       state.Version);
  }
  return events;
}

kvt::Result<client::NodePtr> AppStateSync::sendSyncIQ(const kvt::Context& ctx, client::Client& cli,
                                                      Node collection) {
  client::InfoQuery q;
  q.Namespace = "w:sync:app:state";
  q.Type = "set";
  q.To = serverJID();
  q.Content = Nodes{Node{"sync", {}, Nodes{std::move(collection)}}};
  return cli.sendIQ(ctx, std::move(q));
}

kvt::Result<PatchList> AppStateSync::fetchAppStatePatches(const kvt::Context& ctx,
                                                          const WAPatchName& name,
                                                          uint64_t fromVersion, bool snapshot) {
  auto cli = client();
  if (!cli) return kvt::Error(client::ErrClientIsNil);
  binary::Attrs attrs{{"name", name}, {"return_snapshot", snapshot}};
  // The version is sent only when asking for patches, as a snapshot does not depend on what is
  // stored: a collection at version 12 asks for what follows 12.
  if (!snapshot) attrs.set("version", fromVersion);
  auto resp = sendSyncIQ(ctx, *cli, Node{"collection", std::move(attrs), {}});
  if (resp.err) return resp.err;
  auto [collection, found] = resp.value->GetOptionalChildByTag("sync", "collection");
  if (!found)
    return kvt::Error(client::ElementMissingError{"collection", "app state patch response"}.err());
  if (!deps_.blobs) {
    // ParsePatchList takes its downloader by reference, so a missing one is replaced by this stub,
    // which turns each attempted download into an ordinary error.
    struct None final : BlobDownloader {
      kvt::Result<std::string> Download(const store::Ctx&,
                                        const WAWebProtobufsServerSync::ExternalBlobReference&) override {
        return kvt::Error("no blob downloader");
      }
    } none;
    return ParsePatchList(storeCtx(ctx, *cli), collection, none);
  }
  return ParsePatchList(storeCtx(ctx, *cli), collection, *deps_.blobs);
}

kvt::Result<HashState> AppStateSync::applyAppStatePatches(const kvt::Context& ctx,
                                                          const WAPatchName& name,
                                                          const PatchList& list, bool fullSync,
                                                          std::vector<Event>* events,
                                                          const HashState& current) {
  auto cli = client();
  if (!cli) return kvt::Error(client::ErrClientIsNil);
  auto sctx = storeCtx(ctx, *cli);
  auto decoded = proc_->DecodePatches(sctx, list, current);
  if (decoded.err) {
    // A missing key is handled by asking for it instead of raising a sync error event. The fetch
    // still fails.
    if (kvt::is(decoded.err, ErrAppStateKeyNotFound)) {
      // The request must go out even when the fetch's context ends right after.
      auto self = shared_from_this();
      // The task can outlive this call, so it owns a copy of the caller's list and a strong
      // reference to this object.
      auto copy = std::make_shared<PatchList>(list);
      cli->spawn("app state key request", [self, copy](const kvt::Context&) {
        self->requestMissingAppStateKeys(kvt::Context(), *copy);
      });
    } else {
      cli->dispatchEvent(events::AppStateSyncError{name, decoded.err, fullSync});
    }
    return kvt::Result<HashState>(current,
                                  kvt::errorf("failed to decode app state %s patches: %w", name,
                                              decoded.err));
  }
  auto& [mutations, state] = decoded.value;
  // Decoding has finished by now, so an error from this step is returned together with the new
  // state, not the one passed in. The callers test the error first.
  auto err = events_->collectEventsToDispatch(sctx, name, mutations, fullSync, events);
  return kvt::Result<HashState>(state, err);
}

void AppStateSync::requestMissingAppStateKeys(const kvt::Context& ctx, const PatchList& list) {
  auto cli = client();
  if (!cli) return;
  std::vector<std::string> request;
  {
    // The lock covers the lookup, the age test and the marking together, so two tasks that miss
    // the same key do not both ask for it. It is dropped before the message is sent.
    std::unique_lock lk(cli->appStateKeyRequestsLock);
    auto missing = proc_->GetMissingKeyIDs(storeCtx(ctx, *cli), list);
    const int64_t now = cli->clock().nowMs();
    for (const auto& id : missing) {
      auto hex = kvt::format("%x", kvt::Bytes{id});
      auto it = cli->appStateKeyRequests.find(hex);
      // A key is asked for again only once more than the interval has passed: one marked at time t
      // is skipped up to and including t + 86400000 ms.
      if (it == cli->appStateKeyRequests.end() || it->second + kKeyRequestInterval.count() < now) {
        cli->appStateKeyRequests[hex] = now;
        request.push_back(id);
      }
    }
  }
  requestAppStateKeys(ctx, request);
}

void AppStateSync::requestAppStateKeys(const kvt::Context& ctx, const std::vector<std::string>& keyIDs) {
  if (keyIDs.empty()) return;
  auto cli = client();
  if (!cli) return;
  e2e::Message msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  std::string list = "[";
  for (size_t i = 0; i < keyIDs.size(); ++i) {
    pm->mutable_appstatesynckeyrequest()->add_keyids()->set_keyid(keyIDs[i]);
    if (i) list += " ";
    list += kvt::format("%x", kvt::Bytes{keyIDs[i]});
  }
  list += "]";
  cli->log()->infof("Sending key request for app state keys %s", list);
  // All IDs travel in one message. A failed send is only logged, since the callers have no result
  // to act on.
  if (auto err = deps_.sendPeer(ctx, *cli, msg))
    cli->log()->warnf("Failed to send app state key request: %v", err);
}

bool AppStateSync::handleAppStateRecovery(const kvt::Context& ctx, const JID& from,
                                          const std::string& requestID,
                                          const std::vector<const PeerDataOperationResult*>& results) {
  auto cli = client();
  if (!cli) return true;
  // Only the own primary device may replace a collection.
  const JID own = cli->store()->GetJID(), ownLID = cli->store()->GetLID();
  // The sender may appear under either of the account's two identities, so both are tried, each
  // only if it is set. Device must be 0: the same user with device 3 is refused.
  const bool fromOwnPhone =
      from.Device == 0 && !from.IsEmpty() &&
      ((!own.IsEmpty() && from.User == own.User && from.Server == own.Server) ||
       (!ownLID.IsEmpty() && from.User == ownLID.User && from.Server == ownLID.Server));
  if (!fromOwnPhone) {
    cli->log()->warnf("Ignoring app state recovery response for %s from %s: not the own phone",
                      requestID, from.String());
    return true;
  }
  if (results.empty() || !results[0] || !results[0]->has_syncdsnapshotfatalrecoveryresponse()) {
    cli->log()->warnf("No app state recovery data received for %s", requestID);
    return true;
  }
  if (results.size() > 1)
    cli->log()->warnf("Unexpected number of app state recovery results for %s: %d", requestID,
                      int64_t(results.size()));
  const auto& resp = results[0]->syncdsnapshotfatalrecoveryresponse();
  auto rec = ParseRecovery(resp.collectionsnapshot(), resp.iscompressed());
  if (rec.err) {
    cli->log()->warnf("Failed to parse app state recovery blob for %s: %v", requestID, rec.err);
    return true;
  }
  const std::string name = rec.value->collectionname();
  // A recovery without a version counts as 0. The stored version is then at least as high, so the
  // comparison below drops it.
  const uint64_t v = rec.value->has_version() ? rec.value->version().version() : 0;

  std::vector<Event> events;
  {
    if (auto e = appStateSyncLock_.acquire(ctx)) {
      cli->log()->warnf("Failed to handle app state recovery for %s: %v", requestID, e);
      return true;
    }
    // The version check and the replacement happen under one hold of the semaphore, so no fetch
    // can advance the collection between them. The block ends before the events are dispatched.
    Held held(appStateSyncLock_);
    auto sctx = storeCtx(ctx, *cli);
    auto st = cli->store()->AppState();
    auto stored = st ? st->GetAppStateVersion(sctx, name)
                     : kvt::Result<store::AppStateVersion>(kvt::Error("no app state store"));
    if (stored.err) {
      cli->log()->errorf("Failed to get current app state %s version for %s: %v", name, requestID,
                         stored.err);
      return true;
    }
    // The recovery must be strictly newer. With version 7 stored, a recovery at 7 is ignored and
    // one at 8 is applied.
    if (stored.value.Version >= v) {
      cli->log()->infof(
          "Ignoring app state recovery response for %s as current version %d is newer than or "
          "equal to recovery version %d",
          requestID, stored.value.Version, v);
      return true;
    }
    cli->log()->debugf("Handling app state recovery response for %s", requestID);
    auto muts = proc_->ProcessRecovery(sctx, *rec.value);
    if (muts.err) {
      cli->log()->warnf("Failed to parse app state recovery blob for %s: %v", requestID, muts.err);
      return true;
    }
    // With the option off, the mutations still pass through the collector, but their events are
    // not gathered and only the completion event goes out.
    std::vector<Event>* gather = cli->options().EmitAppStateEventsOnFullSync ? &events : nullptr;
    if (auto e = events_->collectEventsToDispatch(sctx, name, muts.value, true, gather)) {
      cli->log()->warnf("Failed to collect app state events for %s: %v", name, e);
      return true;
    }
  }
  events.push_back(events::AppStateSyncComplete{name, v, true});
  for (const auto& evt : events)
    if (cli->dispatchEvent(evt)) return false;
  cli->log()->debugf("Finished handling app state recovery response for %s (%s to v%d)", requestID,
                     name, v);
  return true;
}

void AppStateSync::dispatchInTask(client::Client& cli, std::vector<Event> events) {
  if (events.empty()) return;
  // The task holds the client weakly, so waiting events do not keep it alive; if it has gone by
  // then, they are dropped.
  auto weak = cli_;
  cli.spawn("app state events", [weak, events = std::move(events)](const kvt::Context&) {
    if (auto c = weak.lock())
      for (const auto& evt : events) c->dispatchEvent(evt);
  });
}

kvt::Error AppStateSync::SendAppState(const kvt::Context& ctx, PatchInfo patch) {
  return sendAppState(ctx, std::move(patch), true);
}

kvt::Error AppStateSync::sendAppState(const kvt::Context& ctx, PatchInfo patch, bool retryAllowed) {
  auto cli = client();
  if (!cli) return client::ErrClientIsNil;
  std::vector<Event> conflictEvents;
  {
    if (auto e = appStateSyncLock_.acquire(ctx)) return e;
    Held held(appStateSyncLock_);
    auto sctx = storeCtx(ctx, *cli);
    auto st = cli->store()->AppState();
    if (!st) return kvt::Error("no app state store");
    auto stored = st->GetAppStateVersion(sctx, patch.Type);
    if (stored.err) return stored.err;
    // The state is read, used for encoding and sent under one hold of the semaphore, so the
    // version in the request is the one the patch was built on.
    HashState state{stored.value.Version, stored.value.Hash};
    auto keys = cli->store()->AppStateKeys();
    auto keyID = keys ? keys->GetLatestAppStateSyncKeyID(sctx)
                      : kvt::Result<std::string>(kvt::Error("no app state key store"));
    if (keyID.err) return kvt::errorf("failed to get latest app state key ID: %w", keyID.err);
    if (keyID.value.empty())
      return kvt::Error("no app state keys found, creating app state keys is not yet supported");
    auto encoded = proc_->EncodePatch(sctx, keyID.value, state, patch);
    if (encoded.err) return encoded.err;

    auto resp = sendSyncIQ(
        ctx, *cli,
        Node{"collection",
             {{"name", patch.Type}, {"version", state.Version}, {"return_snapshot", false}},
             Nodes{Node{"patch", {}, binary::Bytes(std::move(encoded.value))}}});
    if (resp.err) return resp.err;
    auto [collection, found] = resp.value->GetOptionalChildByTag("sync", "collection");
    if (!found) return client::ElementMissingError{"collection", "app state send response"}.err();

    // A refused patch is reported inside the answer, on the collection node, so a request that
    // succeeded as a whole still needs this test.
    const auto* type = collection.Attrs.find("type");
    if (type && type->toString() == "error") {
      kvt::Error rejected = kvt::errorf("%w: %s", ErrAppStateUpdateRejected, collection.String());
      bool conflict = false;
      auto [errNode, hasErr] = collection.GetOptionalChildByTag("error");
      if (hasErr) {
        rejected = kvt::errorf("%w (%s): %s", ErrAppStateUpdateRejected, patch.Type, errNode.String());
        auto ag = errNode.AttrGetter();
        // Only code 409 leads to a retry. An error node with another code, or no error node at
        // all, returns the rejection straight away.
        conflict = ag.OptionalInt("code") == 409;
      }
      if (!conflict || !retryAllowed) return rejected;
      cli->log()->warnf("Failed to update app state, trying to apply conflicts and retry: %v",
                        rejected);
      const binary::Node& answered = collection;  // a lambda cannot capture a binding (clang 14)
      auto list = [&] {
        if (deps_.blobs) return ParsePatchList(sctx, answered, *deps_.blobs);
        struct None final : BlobDownloader {
          kvt::Result<std::string> Download(const store::Ctx&,
                                            const WAWebProtobufsServerSync::ExternalBlobReference&) override {
            return kvt::Error("no blob downloader");
          }
        } none;
        return ParsePatchList(sctx, answered, none);
      }();
      if (list.err)
        return kvt::errorf("%w (also, parsing patches in the response failed: %w)", rejected, list.err);
      // The refusal carries the patches this device lacked. Applying them moves the stored state
      // forward, so the second attempt encodes against the newer version.
      auto applied = applyAppStatePatches(ctx, patch.Type, list.value, false, &conflictEvents, state);
      if (applied.err)
        return kvt::errorf("%w (also, applying patches in the response failed: %w)", rejected,
                           applied.err);
      cli->log()->debugf("Retrying app state send after applying conflicting patches");
      // The recursive call acquires the same semaphore, whose weight is one. Without this release
      // it would wait for a slot that its own caller holds.
      held.release();
      dispatchInTask(*cli, std::move(conflictEvents));
      // Passing false limits the sequence to two attempts: a second conflict is returned as a
      // rejection.
      return sendAppState(ctx, std::move(patch), false);
    }
  }
  // Accepted: the device's own patch comes back through a fetch, which alone moves the state.
  auto fetched = fetchAppState(ctx, patch.Type, false, false);
  if (fetched.err) return kvt::errorf("failed to fetch app state after sending update: %w", fetched.err);
  dispatchInTask(*cli, std::move(fetched.value));
  return {};
}

kvt::Error AppStateSync::MarkNotDirty(const kvt::Context& ctx, const std::string& cleanType, Time ts) {
  // Works without the semaphore because it neither reads nor changes the stored collections.
  auto cli = client();
  if (!cli) return client::ErrClientIsNil;
  client::InfoQuery q;
  q.Namespace = "urn:xmpp:whatsapp:dirty";
  q.Type = "set";
  q.To = serverJID();
  q.Content = Nodes{Node{"clean", {{"type", cleanType}, {"timestamp", UnixSeconds(ts)}}, {}}};
  return cli->sendIQ(ctx, std::move(q)).err;
}

kvt::Error SyncHooks::fetchAppState(const kvt::Context& ctx, client::Client&, const std::string& name,
                                    bool fullSync, bool onlyIfNotSynced) {
  auto sync = sync_.lock();
  if (!sync) return client::ErrClientIsNil;
  return sync->FetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}

bool SyncHooks::handleAppStateRecovery(const kvt::Context& ctx, client::Client& cli,
                                       const std::string& requestID, const client::HookNode& node) {
  auto sync = sync_.lock();
  // True also covers the cases where nothing can be done with the answer; false is passed on only
  // from the sync object's own handler.
  if (!sync || !node) return true;
  const auto* from = node->Attrs.find("from");
  const auto* bytes = node->Content.bytes();
  if (!from || !from->jid() || !bytes) {
    cli.log()->warnf("Ignoring app state recovery response for %s without its sender", requestID);
    return true;
  }
  e2e::PeerDataOperationRequestResponseMessage resp;
  if (auto e = waproto::Decode(bytes->view(), &resp)) {
    cli.log()->warnf("Failed to parse app state recovery blob for %s: %v", requestID, e);
    return true;
  }
  // The pointers refer into resp, so they are valid only during the call below and must not be
  // kept.
  std::vector<const PeerDataOperationResult*> results;
  for (const auto& r : resp.peerdataoperationresult()) results.push_back(&r);
  return sync->handleAppStateRecovery(ctx, *from->jid(), requestID, results);
}

}  // namespace wa::appstate
