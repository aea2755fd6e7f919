/*
 * Decrypts and verifies synced app state and builds encrypted patches for local changes, keeping a
 * version and hash for each named collection. ParsePatchList turns a node into a PatchList, and
 * decodePatches then takes the snapshot first and the patches in list order, each starting from
 * the state the one before left. Within each step the new hash is computed and, if asked, checked
 * before the mutations are decrypted, and the store is written only once the whole step has
 * decoded. EncodePatch runs the same steps in reverse and stores nothing. Recovery data takes its
 * own path, ParseRecovery and then ProcessRecovery, with plaintext records and a hash taken as
 * given.
 */
#include "appstate/codec.h"

#include <google/protobuf/arena.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <unordered_map>
#include <utility>

#include "appstate/index_json.h"
#include "binary/attrs.h"
#include "binary/node.h"
#include "crypto/aes.h"
#include "crypto/mac.h"
#include "proto/codec.h"
#include "store/device.h"
#include "util/format.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace wa::appstate {

namespace ss = WAWebProtobufsServerSync;
namespace sa = WAWebProtobufSyncAction;
namespace sr = WAWebProtobufsSyncdSnapshotRecovery;

// The accumulator of one snapshot or patch decode. The inserted pairs are kept in their order
// with a map from index MAC to slot, so dropping the pair of an index costs the same whatever
// the number of pairs (a snapshot brings tens of thousands).
struct patchOutput {
  // Keeps an index even if a later SET in the same patch adds it again; storeMACs relies on
  // deleting before inserting.
  std::vector<std::string> RemovedIndexMACs;
  // Borrowed from the caller and shared by the steps of one decode; it must be set before
  // decodeMutations runs.
  std::vector<Mutation>* DecodedMutations = nullptr;

  // The index is listed for deletion even when its pair was added in this same patch, because the
  // store may still hold a pair from an older version.
  void RemoveMAC(const std::string& indexMAC) {
    RemovedIndexMACs.push_back(indexMAC);
    dropInserted(indexMAC);
  }
  // A later pair of the same index replaces an earlier one: the store keeps one per version.
  void AddMAC(const std::string& indexMAC, const std::string& valueMAC) {
    // Must come before the emplace, which leaves an existing key alone: the map would go on
    // pointing at the old slot.
    dropInserted(indexMAC);
    // The size before the push is the slot that the new pair is about to take.
    slotOf_.emplace(indexMAC, inserted_.size());
    inserted_.push_back(store::AppStateMutationMAC{indexMAC, valueMAC});
    live_.push_back(true);
  }
  // The live pairs in the order they were added.
  std::vector<store::AppStateMutationMAC> InsertedMACs() const {
    std::vector<store::AppStateMutationMAC> out;
    // The map has one entry for each live pair, so its size is the exact count.
    out.reserve(slotOf_.size());
    for (size_t i = 0; i < inserted_.size(); ++i)
      if (live_[i]) out.push_back(inserted_[i]);
    return out;
  }

 private:
  // Marks the slot dead instead of erasing it, since erasing would shift the later slots that the
  // map points to. Adding A, B, A fills slots 0, 1 and 2 with slot 0 dead, so InsertedMACs gives
  // B, then the second A.
  void dropInserted(const std::string& indexMAC) {
    auto it = slotOf_.find(indexMAC);
    if (it == slotOf_.end()) return;
    live_[it->second] = false;
    slotOf_.erase(it);
  }
  std::vector<store::AppStateMutationMAC> inserted_;
  // Runs parallel to inserted_: both grow together and neither shrinks.
  std::vector<bool> live_;
  std::unordered_map<std::string, size_t> slotOf_;
};

namespace {

// Length of an index MAC and of the value MAC that ends each value blob.
constexpr size_t kMACSize = 32;
constexpr size_t kIVSize = 16;

kvt::Bytes hexOf(const std::string& s) { return kvt::Bytes{s}; }

// Index blob of 32 bytes; value blob of IV, at least one cipher block and the value MAC.
kvt::Error checkLengths(const ss::SyncdRecord& rec, size_t pos) {
  // Positions count from 0 here and from 1 in the messages, so pos 0 is reported as mutation #1.
  const size_t ib = rec.index().blob().size(), vb = rec.value().blob().size();
  if (ib != kMACSize)
    return kvt::errorf("invalid index blob length %d in mutation #%d", int64_t(ib), int64_t(pos + 1));
  // The smallest blob is 16 + 16 + 32 = 64 bytes. 80 bytes pass, as 80 - 48 = 32 is two blocks; 70
  // fail, as 22 is not a multiple of 16. The minimum is tested first so that the unsigned
  // subtraction can't wrap.
  if (vb < kIVSize + 16 + kMACSize || (vb - kIVSize - kMACSize) % 16 != 0)
    return kvt::errorf("invalid value blob length %d in mutation #%d", int64_t(vb), int64_t(pos + 1));
  return {};
}

// Run over a whole list before its hash is computed, so a malformed record stops the step before
// anything is decrypted or stored for it.
kvt::Error checkAllLengths(const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& ms) {
  for (int i = 0; i < ms.size(); ++i)
    if (auto e = checkLengths(ms[i].record(), size_t(i))) return e;
  return {};
}

// The pointers borrow from ms, which must outlive them unchanged. Order is kept, because the
// lookup callbacks use a position to index the same list.
std::vector<const ss::SyncdMutation*> pointers(
    const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& ms) {
  std::vector<const ss::SyncdMutation*> out;
  out.reserve(size_t(ms.size()));
  for (const auto& m : ms) out.push_back(&m);
  return out;
}

// An all-zero hash stands for a collection with nothing hashed into it yet; validatePatch treats
// that case apart.
bool isZeroHash(const lthash::Hash& h) {
  for (auto b : h)
    if (b) return false;
  return true;
}

// One decrypted mutation: index is the parsed form of the JSON text in data, and both MACs are raw
// bytes as they came in the record.
struct Decoded {
  std::string indexMAC, valueMAC;
  std::vector<std::string> index;
  sa::SyncActionData data;
};

}  // namespace

namespace {

// Checks run in the order the data allows: lengths, then the value MAC over the still encrypted
// bytes, then decryption, and last the index MAC, which needs the plaintext index. Without
// validateMACs both MAC checks are skipped, but lengths, decryption and parsing can still fail.
kvt::Result<Decoded> decodeMutation(Processor& p, const store::Ctx& ctx,
                                    const ss::SyncdMutation& m, size_t i, bool validateMACs) {
  const auto& rec = m.record();
  const std::string& keyID = rec.keyid().id();
  // Keeps the substr and resize below in range: a blob shorter than the MAC would make the
  // unsigned size wrap.
  if (auto e = checkLengths(rec, i)) return e;
  auto keys = p.getAppStateKey(ctx, keyID);
  if (keys.err)
    return kvt::errorf("failed to get key %X to decode mutation: %w", hexOf(keyID), keys.err);
  std::string blob = rec.value().blob();
  // An 80-byte blob splits into the IV in bytes 0 to 15, ciphertext in 16 to 47 and the value MAC
  // in 48 to 79.
  std::string valueMAC = blob.substr(blob.size() - kMACSize);
  blob.resize(blob.size() - kMACSize);
  if (validateMACs) {
    // At this point blob is the IV and ciphertext without the MAC, the same bytes that EncodePatch
    // computes its MAC over.
    auto expected = generateContentMAC(m.operation(), blob, keyID, keys.value.ValueMAC);
    if (!crypto::constantTimeEqual(expected, valueMAC))
      return kvt::errorf("failed to verify mutation #%d with key %X: %w", int64_t(i + 1),
                         hexOf(keyID), kvt::Error(ErrMismatchingContentMAC));
  }
  std::string iv = blob.substr(0, kIVSize);
  std::string ct = blob.substr(kIVSize);
  // Decrypts in place: from here on ct holds the plaintext.
  if (auto e = crypto::cbcDecryptInPlace(keys.value.ValueEncryption, iv, ct))
    return kvt::errorf("failed to decrypt mutation #%d: %w", int64_t(i + 1), e);
  Decoded d;
  if (auto e = waproto::Decode(ct, &d.data))
    return kvt::errorf("failed to unmarshal mutation #%d: %w", int64_t(i + 1), e);
  if (validateMACs) {
    // Ties the index blob, which the hash and the store use as key, to the index that was inside
    // the encrypted value.
    auto expected = generateIndexMAC(d.data.index(), keys.value.Index);
    if (!crypto::constantTimeEqual(expected, rec.index().blob()))
      return kvt::errorf("failed to verify mutation #%d with key %X: %w", int64_t(i + 1),
                         hexOf(keyID), kvt::Error(ErrMismatchingIndexMAC));
  }
  auto idx = decodeIndexJSON(d.data.index());
  if (idx.err) return kvt::errorf("failed to unmarshal index of mutation #%d: %w", int64_t(i + 1), idx.err);
  d.index = std::move(idx.value);
  d.indexMAC = rec.index().blob();
  d.valueMAC = std::move(valueMAC);
  return d;
}

// Stops at the first failure. Mutations already appended stay in the caller's list, but the MACs
// gathered in out are then never stored, as the callers return before storeMACs.
kvt::Error decodeMutations(Processor& p, const store::Ctx& ctx,
                           const google::protobuf::RepeatedPtrField<ss::SyncdMutation>& ms,
                           patchOutput& out, bool validateMACs, uint64_t patchVersion) {
  for (int i = 0; i < ms.size(); ++i) {
    const auto& m = ms[i];
    auto d = decodeMutation(p, ctx, m, size_t(i), validateMACs);
    if (d.err) return d.err;
    // The MACs are copied into out here, before the moves below empty them.
    if (m.operation() == ss::SyncdMutation::REMOVE) out.RemoveMAC(d.value.indexMAC);
    else if (m.operation() == ss::SyncdMutation::SET) out.AddMAC(d.value.indexMAC, d.value.valueMAC);
    Mutation mu;
    mu.KeyID = m.record().keyid().id();
    mu.Operation = int(m.operation());
    // mutable_value creates an empty value when the field is absent, so Action is never null.
    mu.Action = std::make_shared<sa::SyncActionValue>(std::move(*d.value.data.mutable_value()));
    mu.Version = d.value.data.version();
    mu.Index = std::move(d.value.index);
    mu.IndexMAC = std::move(d.value.indexMAC);
    mu.ValueMAC = std::move(d.value.valueMAC);
    mu.PatchVersion = patchVersion;
    out.DecodedMutations->push_back(std::move(mu));
  }
  return {};
}

// The copy has no length check of its own: the store's hash type must be at least as long as the
// computed one.
store::AppStateHash toStoreHash(const lthash::Hash& h) {
  store::AppStateHash out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

}  // namespace

// Lets the free functions in this namespace run store work inside the Processor's own transaction.
class CodecAccess {
 public:
  // Writes the version, hash and MACs of one snapshot or patch in a single transaction, since a
  // later lookup of an old value MAC must match the stored hash.
  static kvt::Error storeMACs(Processor& p, const store::Ctx& ctx, const std::string& name,
                              const HashState& state, const patchOutput& out) {
    auto st = p.Store->AppState();
    return p.inTxn(ctx, [&](const store::Ctx& tx) -> kvt::Error {
      if (auto e = st->PutAppStateVersion(tx, name, state.Version, toStoreHash(state.Hash)))
        return kvt::errorf("failed to update app state version in the database: %w", e);
      // Deletion goes before insertion. When a patch removes an index and then sets it again, the
      // index is in both lists, and the reverse order would delete the new pair.
      if (auto e = st->DeleteAppStateMutationMACs(tx, name, out.RemovedIndexMACs))
        return kvt::errorf("failed to remove deleted mutation MACs from the database: %w", e);
      if (auto e = st->PutAppStateMutationMACs(tx, name, state.Version, out.InsertedMACs()))
        return kvt::errorf("failed to insert added mutation MACs to the database: %w", e);
      return {};
    });
  }
  static kvt::Error inTxn(Processor& p, const store::Ctx& ctx,
                          const std::function<kvt::Error(const store::Ctx&)>& fn) {
    return p.inTxn(ctx, fn);
  }
};

namespace {

// Expects a state whose hash and version are already those after the snapshot or patch, because
// both the MAC and the messages are made from it.
kvt::Result<ExpandedAppStateKeys> validateSnapshotMAC(Processor& p, const store::Ctx& ctx,
                                                      const std::string& name,
                                                      const HashState& state,
                                                      const std::string& keyID,
                                                      const std::string& expected) {
  auto keys = p.getAppStateKey(ctx, keyID);
  if (keys.err)
    return kvt::errorf("failed to get key %X to verify patch v%d MACs: %w", hexOf(keyID),
                       state.Version, keys.err);
  auto mac = state.generateSnapshotMAC(name, keys.value.SnapshotMAC);
  // A mismatch returns the keys along with the error, so that validatePatch can still go on to the
  // patch MAC. A failed key lookup has no keys to return.
  if (!crypto::constantTimeEqual(mac, expected))
    return {keys.value, kvt::errorf("failed to verify patch v%d: %w", state.Version,
                                    kvt::Error(ErrMismatchingLTHash))};
  return keys.value;
}

// Hashes the records onto the hash in initial, which is not cleared here, and takes only the
// version from the snapshot. The result is returned once it has been stored.
kvt::Result<HashState> decodeSnapshot(Processor& p, const store::Ctx& ctx, const std::string& name,
                                      const ss::SyncdSnapshot& snap, HashState initial,
                                      bool validateMACs, std::vector<Mutation>& muts) {
  HashState state = initial;
  state.Version = snap.version().version();
  // The records as SET mutations, copied onto an arena: a snapshot brings tens of thousands,
  // and one allocation each would cost more than decoding them.
  google::protobuf::Arena arena;
  google::protobuf::RepeatedPtrField<ss::SyncdMutation> records(&arena);
  records.Reserve(snap.records_size());
  for (const auto& r : snap.records()) {
    auto* m = records.Add();
    m->set_operation(ss::SyncdMutation::SET);
    *m->mutable_record() = r;
  }
  if (auto e = checkAllLengths(records)) return e;
  // Tells updateHash that no record has an earlier value, so nothing is looked up in the store for
  // a snapshot.
  auto none = [](std::string_view, size_t) -> kvt::Result<std::optional<std::string>> {
    return std::optional<std::string>{};
  };
  auto w = state.updateHash(pointers(records), none);
  if (w.err) return kvt::errorf("failed to update state hash: %w", w.err);
  if (validateMACs) {
    auto k = validateSnapshotMAC(p, ctx, name, state, snap.keyid().id(), snap.mac());
    if (k.err) return kvt::errorf("failed to verify snapshot: %w", k.err);
  }
  patchOutput out;
  out.DecodedMutations = &muts;
  if (auto e = decodeMutations(p, ctx, records, out, validateMACs, state.Version))
    return kvt::errorf("failed to decode snapshot of v%d: %w", state.Version, e);
  if (auto e = CodecAccess::storeMACs(p, ctx, name, state, out)) return e;
  return state;
}

// Returned on failure too, so that the caller can log the warnings gathered up to the error.
struct Validated {
  std::vector<kvt::Error> warnings;
  HashState state;
};

// Joins the messages with spaces inside brackets, as in "[a b]"; an empty list gives "[]".
std::string warningList(const std::vector<kvt::Error>& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) out += ' ';
    out += w[i].message();
  }
  return out + "]";
}

// Computes the state after the patch and checks it against the patch's two MACs. It neither writes
// to the store nor changes prev, so a rejected patch leaves both as they were.
kvt::Result<Validated> validatePatch(Processor& p, const store::Ctx& ctx, const std::string& name,
                                     const ss::SyncdPatch& patch, const HashState& prev,
                                     bool validateMACs) {
  Validated v;
  v.state = prev;
  const uint64_t version = patch.version().version();
  v.state.Version = version;
  const auto& ms = patch.mutations();
  // The nearest earlier mutation of the same index for each position, found in one pass: a
  // search backwards from every position would cost the square of a large patch.
  constexpr size_t kNone = SIZE_MAX;
  // For mutations with indexes A, B, A, A this becomes none, none, 0, 2.
  std::vector<size_t> earlier(size_t(ms.size()), kNone);
  {
    // The keys are views into the patch's own blobs, which stay unchanged while the map lives.
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(size_t(ms.size()));
    for (int i = 0; i < ms.size(); ++i) {
      auto [it, fresh] = last.try_emplace(ms[i].record().index().blob(), size_t(i));
      // Takes the former position out and leaves the current one, so the next mutation of this
      // index finds the nearest one.
      if (!fresh) earlier[size_t(i)] = std::exchange(it->second, size_t(i));
    }
  }
  // Gives the value MAC an index had just before position pos. Earlier mutations of this patch
  // count before the store, which still holds the values from before the patch.
  auto lookup = [&](std::string_view indexMAC,
                    size_t pos) -> kvt::Result<std::optional<std::string>> {
    size_t j = kNone;
    if (pos < earlier.size() && ms[int(pos)].record().index().blob() == indexMAC) {
      j = earlier[pos];
    } else {
      // Used when the index asked for isn't the one at pos. The scan starts at pos - 1 and ends at
      // 0, so the mutation at pos itself is not considered.
      for (size_t k = std::min(pos, earlier.size()); k-- > 0;)
        if (ms[int(k)].record().index().blob() == indexMAC) {
          j = k;
          break;
        }
    }
    if (j != kNone) {
      const auto& m = ms[int(j)];
      // An earlier SET supplies its own MAC. After an earlier REMOVE the answer is no value,
      // without asking the store, which would still return the removed one.
      if (m.operation() == ss::SyncdMutation::SET)
        return std::optional<std::string>(std::string(valueMACOf(m.record().value().blob())));
      return std::optional<std::string>{};
    }
    auto r = p.Store->AppState()->GetAppStateMutationMAC(ctx, name, indexMAC);
    if (r.err) return r.err;
    // An empty MAC from the store means that the index has no stored value.
    if (r.value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(r.value));
  };
  auto w = v.state.updateHash(pointers(ms), lookup);
  // Taken before the error test, because a failed update can bring warnings as well.
  v.warnings = std::move(w.value);
  if (w.err) return {std::move(v), kvt::errorf("failed to update state hash: %w", w.err)};
  if (!validateMACs) return v;
  auto keys = validateSnapshotMAC(p, ctx, name, v.state, patch.keyid().id(), patch.snapshotmac());
  // With a non-empty hash at version 7, a mismatch in patch 8 can be tolerated but one in patch 9
  // can't. With an all-zero hash, only patch 1 following version 0 qualifies.
  bool tolerated = false;
  if (keys.err) {
    // Any other error, such as a failed key lookup, leaves no keys for the patch MAC check.
    if (!kvt::is(keys.err, ErrMismatchingLTHash)) return {std::move(v), keys.err};
    // Tolerated only for the directly following patch, and not onto an empty hash unless
    // it is the first patch.
    if (version == prev.Version + 1 && !(isZeroHash(prev.Hash) && version != 1)) tolerated = true;
    else return {std::move(v), keys.err};
  }
  // Still required after a tolerated mismatch: a patch with neither MAC matching is rejected.
  auto mac = generatePatchMAC(patch, name, keys.value.PatchMAC, version);
  if (!crypto::constantTimeEqual(mac, patch.patchmac()))
    return {std::move(v), kvt::errorf("failed to verify patch v%d: %w", version,
                                      kvt::Error(ErrMismatchingPatchMAC))};
  if (tolerated)
    p.Log->warnf("Ignoring mismatching LTHash in %s v%d as patch MAC is valid (warnings: %s)",
                 name, version, warningList(v.warnings));
  return v;
}

}  // namespace

// This entry point always has the MACs checked.
kvt::Result<std::pair<std::vector<Mutation>, HashState>> Processor::DecodePatches(
    const store::Ctx& ctx, const PatchList& list, HashState initial) {
  return decodePatches(ctx, list, initial, true);
}

// On failure the result still carries the state after the last stored step and the mutations
// decoded so far. These can include the first ones of the failing step: an error at its third
// mutation leaves two of them in the list.
kvt::Result<std::pair<std::vector<Mutation>, HashState>> Processor::decodePatches(
    const store::Ctx& ctx, const PatchList& list, HashState initial, bool validateMACs) {
  std::vector<Mutation> muts;
  size_t n = list.Snapshot ? size_t(list.Snapshot->records_size()) : 0;
  for (const auto& pt : list.Patches) n += size_t(pt->mutations_size());
  muts.reserve(n);
  HashState state = initial;
  using R = kvt::Result<std::pair<std::vector<Mutation>, HashState>>;
  if (list.Snapshot) {
    auto s = decodeSnapshot(*this, ctx, list.Name, *list.Snapshot, state, validateMACs, muts);
    if (s.err) return R({std::move(muts), state}, s.err);
    state = s.value;
  }
  for (const auto& pt : list.Patches) {
    // Must precede validatePatch, whose lookup cuts value MACs out of the blobs of this list.
    if (auto e = checkAllLengths(pt->mutations())) return R({std::move(muts), state}, e);
    auto v = validatePatch(*this, ctx, list.Name, *pt, state, validateMACs);
    if (v.err) {
      if (!v.value.warnings.empty())
        Log->warnf("Warnings while updating hash for %s: %s", list.Name,
                   warningList(v.value.warnings));
      return R({std::move(muts), state}, v.err);
    }
    // A fresh one for each patch, because its MACs are stored under that patch's version; only the
    // list of decoded mutations is shared.
    patchOutput out;
    out.DecodedMutations = &muts;
    if (auto e = decodeMutations(*this, ctx, pt->mutations(), out, validateMACs,
                                 v.value.state.Version))
      return R({std::move(muts), state}, e);
    if (auto e = CodecAccess::storeMACs(*this, ctx, list.Name, v.value.state, out))
      return R({std::move(muts), state}, e);
    // Advances only after the store has been written, so the returned state doesn't run ahead of
    // it.
    state = v.value.state;
  }
  return R({std::move(muts), state});
}

// Returns each missing ID once, in the order first met. A snapshot contributes its own key and
// those of its records, a patch only its own.
std::vector<std::string> Processor::GetMissingKeyIDs(const store::Ctx& ctx,
                                                     const PatchList& list) {
  std::vector<std::string> cands;
  if (list.Snapshot) {
    if (list.Snapshot->keyid().has_id()) cands.push_back(list.Snapshot->keyid().id());
    for (const auto& r : list.Snapshot->records())
      if (r.keyid().has_id()) cands.push_back(r.keyid().id());
  }
  for (const auto& pt : list.Patches)
    if (pt->keyid().has_id()) cands.push_back(pt->keyid().id());
  std::vector<std::string> missing;
  std::set<std::string> seen;
  auto keys = Store ? Store->AppStateKeys() : nullptr;
  for (auto& id : cands) {
    // Records often share a key, so this saves a store lookup for each repeat.
    if (!seen.insert(id).second) continue;
    // Without a key store, every candidate counts as missing.
    if (!keys) {
      missing.push_back(id);
      continue;
    }
    auto r = keys->GetAppStateSyncKey(ctx, id);
    if (r.err) {
      Log->warnf("Error fetching key %X while checking if it's missing: %v", hexOf(id), r.err);
      // A failed lookup doesn't show that the key is absent, so the ID is logged and left out of
      // the result.
      continue;
    }
    if (!r.value) missing.push_back(id);
  }
  return missing;
}

// Encrypts and signs each mutation, then derives the next state from a copy of current. Neither
// current nor the store changes, but the values in info are filled in and stamped for the caller
// to see.
kvt::Result<std::string> Processor::EncodePatch(const store::Ctx& ctx, std::string_view keyID,
                                                const HashState& current, PatchInfo& info) {
  const std::string kid(keyID);
  auto keys = getAppStateKey(ctx, kid);
  if (keys.err)
    return kvt::errorf("failed to get app state key details with key ID %x: %w", hexOf(kid),
                       keys.err);
  Time ts = info.Timestamp;
  // A zero timestamp means now, read from the injected clock if there is one.
  if (IsZeroTime(ts)) {
    int64_t ms = Clock ? Clock->nowMs()
                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ts = TimeFromUnixMilli(ms);
  }
  const int64_t tsMs = std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
  ss::SyncdPatch patch;
  for (auto& mi : info.Mutations) {
    if (!mi.Value) mi.Value = std::make_shared<sa::SyncActionValue>();
    // All mutations of the patch get the same time, replacing whatever the caller's value held.
    mi.Value->set_timestamp(tsMs);
    // The same text goes into the encrypted data and the index MAC, because decodeMutation
    // recomputes that MAC from the decrypted index.
    const std::string index = encodeIndexJSON(mi.Index);
    sa::SyncActionData data;
    data.set_index(index);
    *data.mutable_value() = *mi.Value;
    data.set_padding("");
    data.set_version(mi.Version);
    auto plain = waproto::Encode(data);
    if (plain.err) return kvt::errorf("failed to marshal mutation: %w", plain.err);
    auto enc = crypto::cbcEncrypt(keys.value.ValueEncryption, std::nullopt, plain.value);
    if (enc.err) return kvt::errorf("failed to encrypt mutation: %w", enc.err);
    auto valueMAC = generateContentMAC(ss::SyncdMutation::SET, enc.value, kid, keys.value.ValueMAC);
    auto* m = patch.add_mutations();
    m->set_operation(ss::SyncdMutation::SET);
    m->mutable_record()->mutable_index()->set_blob(generateIndexMAC(index, keys.value.Index));
    // The layout that decodeMutation takes apart again: IV and ciphertext, then the 32-byte MAC.
    m->mutable_record()->mutable_value()->set_blob(enc.value + valueMAC);
    m->mutable_record()->mutable_keyid()->set_id(kid);
  }
  HashState next = current;
  // Old values come from the store, so its MACs must belong to the same version as current for the
  // new hash to be right.
  auto lookup = [&](std::string_view indexMAC,
                    size_t) -> kvt::Result<std::optional<std::string>> {
    auto r = Store->AppState()->GetAppStateMutationMAC(ctx, info.Type, indexMAC);
    if (r.err) return r.err;
    if (r.value.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(r.value));
  };
  auto w = next.updateHash(pointers(patch.mutations()), lookup);
  if (!w.value.empty())
    Log->warnf("Warnings while updating hash for %s (sending new app state): %s", info.Type,
               warningList(w.value));
  if (w.err) return kvt::errorf("failed to update state hash: %w", w.err);
  // Raised before both MACs, which are made for the new version: from version 7 they are computed
  // for 8, the number validatePatch expects next.
  next.Version++;
  patch.set_snapshotmac(next.generateSnapshotMAC(info.Type, keys.value.SnapshotMAC));
  patch.mutable_keyid()->set_id(kid);
  // Computed from the patch itself, so it comes last, after the mutations, snapshot MAC and key ID
  // are in place.
  patch.set_patchmac(generatePatchMAC(patch, info.Type, keys.value.PatchMAC, next.Version));
  auto bytes = waproto::Encode(patch);
  if (bytes.err) return kvt::errorf("failed to marshal compiled patch: %w", bytes.err);
  return bytes.value;
}

// The records are already plaintext, so keys serve only to compute index MACs. The hash and value
// MACs are stored as received, not recomputed from the records.
kvt::Result<std::vector<Mutation>> Processor::ProcessRecovery(const store::Ctx& ctx,
                                                              const sr::SyncdSnapshotRecovery& rec) {
  const std::string& lt = rec.collectionlthash();
  // Checked up front because the bytes are later copied into the fixed-size hash without a bound.
  if (lt.size() != 128) return kvt::errorf("invalid lthash length: %d", int64_t(lt.size()));
  const std::string name = rec.collectionname();
  const uint64_t version = rec.version().version();
  std::vector<Mutation> muts;
  std::vector<store::AppStateMutationMAC> macs;
  for (int i = 0; i < rec.mutationrecords_size(); ++i) {
    const auto& r = rec.mutationrecords(i);
    auto keys = getAppStateKey(ctx, r.keyid());
    if (keys.err)
      return kvt::errorf("failed to get key %x for mutation #%d: %w", hexOf(r.keyid()),
                         int64_t(i + 1), keys.err);
    auto idx = decodeIndexJSON(r.value().index());
    if (idx.err)
      return kvt::errorf("failed to unmarshal index for mutation #%d: %w", int64_t(i + 1), idx.err);
    if (r.mac().size() != kMACSize)
      return kvt::errorf("invalid value MAC length %d in mutation #%d", int64_t(r.mac().size()),
                         int64_t(i + 1));
    Mutation m;
    m.KeyID = r.keyid();
    m.Operation = ss::SyncdMutation::SET;
    m.Action = std::make_shared<sa::SyncActionValue>(r.value().value());
    m.Version = r.value().version();
    m.Index = std::move(idx.value);
    // A record brings its value MAC but no index MAC, so this one is derived from the index text.
    m.IndexMAC = generateIndexMAC(r.value().index(), keys.value.Index);
    m.ValueMAC = r.mac();
    m.PatchVersion = version;
    // The last record of an index wins in the stored MACs, while the returned list keeps every
    // record. Records A, B, A give the MACs of B and the second A, but three mutations.
    std::erase_if(macs, [&](const auto& x) { return x.IndexMAC == m.IndexMAC; });
    macs.push_back({m.IndexMAC, m.ValueMAC});
    muts.push_back(std::move(m));
  }
  store::AppStateHash hash;
  std::copy(lt.begin(), lt.end(), hash.begin());
  auto st = Store->AppState();
  // The old version is dropped and the new one written in one transaction, and the mutations are
  // returned only if it succeeds.
  auto err = CodecAccess::inTxn(*this, ctx, [&](const store::Ctx& tx) -> kvt::Error {
    if (auto e = st->DeleteAppStateVersion(tx, name))
      return kvt::errorf("failed to reset app state version in database: %w", e);
    if (auto e = st->PutAppStateVersion(tx, name, version, hash))
      return kvt::errorf("failed to update app state version in the database: %w", e);
    if (auto e = st->PutAppStateMutationMACs(tx, name, version, macs))
      return kvt::errorf("failed to insert added mutation MACs to the database: %w", e);
    return {};
  });
  if (err) return err;
  return muts;
}

// Replaces the patch's inline mutations with the downloaded list and does nothing without an
// external reference. It must run before decoding, which reads only the inline list.
kvt::Error resolveExternalMutations(const store::Ctx& ctx, ss::SyncdPatch& patch,
                                    BlobDownloader& downloader) {
  if (!patch.has_externalmutations()) return {};
  auto blob = downloader.Download(ctx, patch.externalmutations());
  if (blob.err) return kvt::errorf("failed to download external mutations: %w", blob.err);
  ss::SyncdMutations list;
  if (auto e = waproto::Decode(blob.value, &list))
    return kvt::errorf("failed to unmarshal mutation list: %w", e);
  // An empty download is an error, raised before the inline list is overwritten.
  if (list.mutations_size() == 0) return kvt::Error("didn't get any mutations from download");
  *patch.mutable_mutations() = std::move(*list.mutable_mutations());
  return {};
}

// Works in two stages: refBytes holds only an encoded reference, and the snapshot is decoded from
// the blob it leads to.
kvt::Result<std::shared_ptr<ss::SyncdSnapshot>> downloadSnapshot(const store::Ctx& ctx,
                                                                 std::string_view refBytes,
                                                                 BlobDownloader& downloader) {
  ss::ExternalBlobReference ref;
  if (auto e = waproto::Decode(refBytes, &ref))
    return kvt::errorf("failed to unmarshal snapshot: %w", e);
  auto blob = downloader.Download(ctx, ref);
  if (blob.err) return kvt::errorf("failed to download external mutations: %w", blob.err);
  auto snap = std::make_shared<ss::SyncdSnapshot>();
  if (auto e = waproto::Decode(blob.value, snap.get()))
    return kvt::errorf("failed to unmarshal mutation list: %w", e);
  return snap;
}

kvt::Result<PatchList> ParsePatchList(const store::Ctx& ctx, const binary::Node& collection,
                                      BlobDownloader& downloader) {
  PatchList list;
  auto [snapNode, hasSnap] = collection.GetOptionalChildByTag("snapshot");
  if (hasSnap) {
    // A snapshot node without bytes is passed over, leaving list.Snapshot null.
    if (const auto* b = snapNode.Content.bytes()) {
      auto s = downloadSnapshot(ctx, b->view(), downloader);
      if (s.err) return s.err;
      list.Snapshot = std::move(s.value);
    }
  }
  auto [patchesNode, hasPatches] = collection.GetOptionalChildByTag("patches");
  // Without a patches node the collection's direct children are searched, which is why other tags
  // are skipped below.
  const auto& children = hasPatches ? patchesNode.GetChildren() : collection.GetChildren();
  int64_t n = 0;
  for (const auto& child : children) {
    // Counts skipped children too, so the number in an error is the child's position, not the
    // patch's.
    ++n;
    const auto* b = child.Content.bytes();
    if (child.Tag != "patch" || !b) continue;
    auto patch = std::make_shared<ss::SyncdPatch>();
    if (auto e = waproto::Decode(b->view(), patch.get()))
      return kvt::errorf("failed to unmarshal patch #%d: %w", n, e);
    if (auto e = resolveExternalMutations(ctx, *patch, downloader)) return e;
    list.Patches.push_back(std::move(patch));
  }
  auto ag = collection.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  // The attribute error is read after both attributes have been fetched, and the list goes back
  // along with it.
  return kvt::Result<PatchList>(std::move(list), ag.Error());
}

namespace {

kvt::Result<std::string> gunzip(std::string_view in, size_t maxSize) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return kvt::errorf("failed to start decompressing: %w", kvt::Error("zlib init failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  bool started = false;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // All input is handed over at the start, so a Z_BUF_ERROR here means it ran out before the end
    // of the stream, reported as an unexpected EOF.
    rc = inflate(&zs, Z_NO_FLUSH);
    // Only a data error from the first call is reported as a bad header; later ones count as
    // corrupt data.
    if (rc == Z_DATA_ERROR && !started) {
      inflateEnd(&zs);
      return kvt::errorf("failed to start decompressing: %w", kvt::Error("gzip: invalid header"));
    }
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return kvt::errorf("failed to decompress: %w",
                         kvt::Error(rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid gzip data"));
    }
    started = true;
    size_t got = sizeof buf - zs.avail_out;
    // Tested before appending, so out never grows past maxSize, though exactly maxSize is allowed.
    // With a limit of 20000, a first full chunk of 16384 fits and a second one fails at 32768.
    if (out.size() + got > maxSize) {
      inflateEnd(&zs);
      return kvt::errorf("failed to decompress: %w",
                         kvt::errorf("decompressed snapshot exceeds %d bytes", int64_t(maxSize)));
    }
    out.append(buf, got);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

// maxSize limits the bytes to be decoded either way: the output of decompression, or the input
// itself when it isn't compressed.
kvt::Result<std::shared_ptr<sr::SyncdSnapshotRecovery>> ParseRecovery(
    std::string_view collectionSnapshot, bool isCompressed, size_t maxSize) {
  std::string plain;
  if (isCompressed) {
    auto g = gunzip(collectionSnapshot, maxSize);
    if (g.err) return g.err;
    plain = std::move(g.value);
  } else {
    if (collectionSnapshot.size() > maxSize)
      return kvt::errorf("recovery snapshot exceeds %d bytes", int64_t(maxSize));
    plain = std::string(collectionSnapshot);
  }
  auto rec = std::make_shared<sr::SyncdSnapshotRecovery>();
  if (auto e = waproto::Decode(plain, rec.get())) return e;
  return rec;
}

}  // namespace wa::appstate
