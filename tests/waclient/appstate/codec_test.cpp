/*
 * Exercises the app state Processor and the free functions around it against AppStateModel, a
 * reference that builds snapshots and patches and tracks the version, hash and live MACs they
 * should lead to. Typically the model produces the input, DecodePatches consumes it, and the
 * returned state and the rows in the in-memory store are compared with the model. Building a
 * snapshot or patch moves the model's collection on, so inputs are generated in the order they are
 * decoded. Failure tests tamper with MACs, set wrong blob lengths or inject a store failure, then
 * check the error and, mostly, that stored rows did not change.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include "appstate/codec.h"
#include "appstate/index_json.h"
#include "binary/node.h"
#include "store/device.h"
#include "sync_key.h"
#include "util/clock.h"
#include "wa/appstate_model.h"
#include "wa/memory_appstate_store.h"
#include "wa/recording_logger.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace wa::appstate {
namespace {

namespace ss = WAWebProtobufsServerSync;
using fakes::AppStateModel;
using Tamper = AppStateModel::Tamper;


// With an empty name the value stays without a contact action, which suits kinds such as mute
// whose content the test does not look at. With remove set, the entry becomes a REMOVE of that
// index.
AppStateModel::Entry entry(std::vector<std::string> index, std::string name = "",
                           bool remove = false) {
  AppStateModel::Entry e;
  e.index = std::move(index);
  if (!name.empty()) e.value.mutable_contactaction()->set_fullname(name);
  e.remove = remove;
  return e;
}

// Holds the processor under test next to the model. Both work with the same key ID and key data,
// so MACs computed by one side can be verified by the other.
struct CodecWorld {
  std::shared_ptr<fakes::MemoryAppStateStore> st = std::make_shared<fakes::MemoryAppStateStore>();
  std::shared_ptr<store::Device> dev = std::make_shared<store::Device>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::unique_ptr<Processor> p;
  AppStateModel model{kKeyID, kKeyData};
  store::Ctx ctx;

  CodecWorld() {
    dev->SetAllStores(st);
    // The key has to be in the store before anything is decoded, since the processor looks keys up
    // there by ID; with an unknown ID decoding ends in ErrAppStateKeyNotFound, as MissingKeyIDs
    // shows.
    st->keys[kKeyID] = {kKeyData, "", 1};
    p = NewProcessor(dev, log);
  }
  // Copies the patches and the snapshot, so a test that edits a patch must do so before calling
  // this; later edits to its local object do not reach the returned list.
  PatchList list(std::vector<ss::SyncdPatch> patches, const ss::SyncdSnapshot* snap = nullptr) {
    PatchList l;
    l.Name = kName;
    for (auto& pt : patches) l.Patches.push_back(std::make_shared<ss::SyncdPatch>(pt));
    if (snap) l.Snapshot = std::make_shared<ss::SyncdSnapshot>(*snap);
    return l;
  }
  // Returns a copy of where the model stands now. Take it before building the next patch when it
  // is meant as the starting state for decoding that patch.
  HashState modelState() {
    auto& c = model.collection(kName);
    return {c.version, c.hash};
  }
  // The stored rows of the collection as index MAC -> value MAC of the newest version.
  std::map<std::string, std::string> storedMACs() {
    // Several rows can share an index MAC, one per version. The row visited last overwrites the
    // earlier ones, so the result depends on the iteration order of MACs.
    std::map<std::string, std::string> out;
    for (auto& [k, v] : st->collections[kName].MACs) out[k.second] = v;
    return out;
  }
};

// The snapshot sets version 5 and the two patches built after it take 6 and 7. All three go
// through one DecodePatches call, so the snapshot's hash has to carry over into the first patch.
TEST(AppStateCodec, SnapshotThenPatchesDecodeAndStore) {
  CodecWorld w;
  auto snap = w.model.snapshot(kName, 5, {entry({"contact", "1@s.whatsapp.net"}, "Ayşe"),
                                          entry({"mute", "2@s.whatsapp.net"})});
  auto p6 = w.model.patch(kName, {entry({"contact", "1@s.whatsapp.net"}, "Ayşe K"),
                                  entry({"pin_v1", "3@s.whatsapp.net"})});
  auto p7 = w.model.patch(kName, {entry({"mute", "2@s.whatsapp.net"}, "", true)});
  auto r = w.p->DecodePatches(w.ctx, w.list({p6, p7}, &snap), HashState{});
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto& [muts, state] = r.value;
  EXPECT_EQ(state.Version, 7u);
  EXPECT_EQ(state.Hash, w.modelState().Hash);
  // Mutations come back in input order: positions 0 and 1 from the snapshot, 2 and 3 from patch 6,
  // and 4 from patch 7, hence 2 + 2 + 1 = 5.
  ASSERT_EQ(muts.size(), 5u);
  EXPECT_EQ(muts[0].Index, (std::vector<std::string>{"contact", "1@s.whatsapp.net"}));
  EXPECT_EQ(muts[0].Action->contactaction().fullname(), "Ayşe");
  EXPECT_EQ(muts[0].PatchVersion, 5u);
  EXPECT_EQ(muts[2].Action->contactaction().fullname(), "Ayşe K");
  EXPECT_EQ(muts[2].PatchVersion, 6u);
  // Operation 1 is a REMOVE. It is returned to the caller like a SET, although its row disappears
  // from the store.
  EXPECT_EQ(muts[4].Operation, 1);
  EXPECT_EQ(muts[4].IndexMAC, w.model.indexMAC({"mute", "2@s.whatsapp.net"}));
  EXPECT_EQ(w.st->collections[kName].Version, 7u);
  // The mute row has been removed by now, so the live pairs are the renamed contact and the pin.
  // Comparing whole maps also catches a stale row or a leftover value MAC.
  EXPECT_EQ(w.storedMACs(), w.model.collection(kName).live);
}

TEST(AppStateCodec, EmptyAnswerKeepsState) {
  CodecWorld w;
  HashState s{3, {}};
  // A non-zero byte makes the hash differ from a fresh HashState, so a decoder that reset the
  // state on an empty list would be noticed.
  s.Hash[0] = 9;
  auto r = w.p->DecodePatches(w.ctx, w.list({}), s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.first.empty());
  EXPECT_EQ(r.value.second.Version, 3u);
  EXPECT_EQ(r.value.second.Hash, s.Hash);
}

// Each case damages one MAC, either in the snapshot or in a patch that follows a good snapshot,
// and names the sentinel that must be reported. A damaged snapshot MAC surfaces as an LTHash
// mismatch, because that MAC covers the resulting hash.
TEST(AppStateCodec, TamperedMACsGiveTheirSentinels) {
  struct Case {
    bool snapshot;
    Tamper t;
    const kvt::Sentinel* want;
  } cases[] = {
      {true, Tamper::ContentMAC, &ErrMismatchingContentMAC},
      {true, Tamper::IndexMAC, &ErrMismatchingIndexMAC},
      {true, Tamper::SnapshotMAC, &ErrMismatchingLTHash},
      {false, Tamper::ContentMAC, &ErrMismatchingContentMAC},
      {false, Tamper::IndexMAC, &ErrMismatchingIndexMAC},
      {false, Tamper::PatchMAC, &ErrMismatchingPatchMAC},
  };
  for (const auto& c : cases) {
    CodecWorld w;
    auto snap = w.model.snapshot(kName, 1, {entry({"mute", "a"})}, c.snapshot ? c.t : Tamper::None);
    auto first = w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{});
    if (c.snapshot) {
      EXPECT_TRUE(kvt::is(first.err, *c.want)) << first.err.message();
      // Uses count because operator[] would create the collection and hide whether the decoder had
      // written one.
      EXPECT_EQ(w.st->collections.count(kName), 0u);
      continue;
    }
    ASSERT_TRUE(first.ok());
    auto pt = w.model.patch(kName, {entry({"mute", "b"})}, c.t);
    auto r = w.p->DecodePatches(w.ctx, w.list({pt}), first.value.second);
    EXPECT_TRUE(kvt::is(r.err, *c.want)) << r.err.message();
    // Even on failure the returned state is usable: it stays at version 1, the last point that
    // verified, and the stored version agrees with it.
    EXPECT_EQ(r.value.second.Version, 1u);
    EXPECT_EQ(w.st->collections[kName].Version, 1u);
  }
}

// A wrong snapshot MAC in a patch is accepted only when the patch is the direct successor of the
// starting version and that start is consistent. From 3, patch 4 passes but 5 leaves a gap and
// fails. A zero hash is a consistent start at version 0, so 0 to 1 passes, but not at version 4,
// so 4 to 5 fails even though the version is the next one.
TEST(AppStateCodec, LTHashMismatchToleratedOnlyForTheNextPatch) {
  struct Case {
    uint64_t prev;
    bool zeroHash;
    uint64_t next;
    bool accepted;
  } cases[] = {
      {3, false, 4, true},
      {3, false, 5, false},
      {0, true, 1, true},
      {4, true, 5, false},
  };
  for (const auto& c : cases) {
    CodecWorld w;
    HashState start;
    if (!c.zeroHash) {
      auto snap = w.model.snapshot(kName, c.prev, {entry({"mute", "a"})});
      auto s = w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{});
      ASSERT_TRUE(s.ok());
      start = s.value.second;
    } else {
      // No snapshot is decoded here: the client is simply told a version while its hash stays
      // zero. The model gets the same version, so that both sides start from the same place.
      start.Version = c.prev;
      w.model.collection(kName).version = c.prev;
    }
    auto pt = w.model.patch(kName, {entry({"mute", "b"})}, Tamper::SnapshotMAC, c.next);
    auto r = w.p->DecodePatches(w.ctx, w.list({pt}), start);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << c.prev << "->" << c.next << " " << r.err.message();
      EXPECT_EQ(r.value.second.Version, c.next);
      // The tampering affects the MAC and not the mutations, so the hash computed by the client
      // still matches the model. Acceptance must leave a trace in the log.
      EXPECT_EQ(r.value.second.Hash, w.modelState().Hash);
      EXPECT_TRUE(w.log->contains("Ignoring mismatching LTHash in regular v"));
    } else {
      EXPECT_TRUE(kvt::is(r.err, ErrMismatchingLTHash)) << c.prev << "->" << c.next;
    }
  }
}

// A later mutation in a patch has to see the effect of an earlier one with the same index.
// Otherwise the old value MAC would be subtracted from the hash twice, or the first new one would
// never be taken out.
TEST(AppStateCodec, SameIndexTwiceInOnePatch) {
  CodecWorld w;
  auto snap = w.model.snapshot(kName, 1, {entry({"mute", "x"})});
  ASSERT_TRUE(w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{}).ok());
  // Captured before p2 is built, because building it moves the model to the next version.
  const auto start = w.modelState();
  // Two SETs: the later pair is stored.
  auto p2 = w.model.patch(kName, {entry({"mute", "y"}, "one"), entry({"mute", "y"}, "two")});
  auto r = w.p->DecodePatches(w.ctx, w.list({p2}), start);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.second.Hash, w.modelState().Hash);
  EXPECT_EQ(w.storedMACs(), w.model.collection(kName).live);
  // SET then REMOVE of x: both returned, no pair inserted, the stored one deleted.
  auto p3 = w.model.patch(kName, {entry({"mute", "x"}, "z"), entry({"mute", "x"}, "", true)});
  r = w.p->DecodePatches(w.ctx, w.list({p3}), r.value.second);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The SET and the REMOVE cancel out in the store, but the caller still receives both mutations.
  EXPECT_EQ(r.value.first.size(), 2u);
  EXPECT_EQ(r.value.second.Hash, w.modelState().Hash);
  EXPECT_EQ(w.storedMACs(), w.model.collection(kName).live);
  EXPECT_EQ(w.storedMACs().count(w.model.indexMAC({"mute", "x"})), 0u);
}

// Pairs of several indexes added, dropped and added again within one patch, then a long patch:
// the stored pairs are exactly the live ones and the hash follows the model.
TEST(AppStateCodec, InterleavedSetsAndRemovesOfSeveralIndexes) {
  // In p2, a is set, removed and set again, b is removed, c is set twice, and d is set and
  // removed. What remains is a with "3" and c with "4".
  CodecWorld w;
  auto snap = w.model.snapshot(kName, 1, {entry({"mute", "a"}), entry({"mute", "b"})});
  auto r = w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{});
  ASSERT_TRUE(r.ok()) << r.err.message();
  auto p2 = w.model.patch(kName, {entry({"mute", "a"}, "1"), entry({"mute", "c"}, "2"),
                                  entry({"mute", "a"}, "", true), entry({"mute", "b"}, "", true),
                                  entry({"mute", "a"}, "3"), entry({"mute", "c"}, "4"),
                                  entry({"mute", "d"}, "5"), entry({"mute", "d"}, "", true)});
  std::vector<AppStateModel::Entry> many;
  // The first 200 entries are all SETs, so each later REMOVE finds a live index. Index "3" is set
  // at i = 3, removed at 203 and set again at 403; "1" is set at 1 and 201 and removed at 401; "2"
  // is never removed. That mixes surviving, deleted and revived indexes in one patch.
  for (int i = 0; i < 600; ++i)
    many.push_back(entry({"mute", std::to_string(i % 200)}, std::to_string(i), i >= 200 && i % 3 == 2));
  auto p3 = w.model.patch(kName, many);
  r = w.p->DecodePatches(w.ctx, w.list({p2, p3}), r.value.second);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // The 8 mutations of p2 plus the 600 of p3, including those that were overtaken within their
  // patch.
  EXPECT_EQ(r.value.first.size(), 608u);
  EXPECT_EQ(r.value.second.Hash, w.modelState().Hash);
  EXPECT_EQ(w.storedMACs(), w.model.collection(kName).live);
}

// The index blob must be exactly 32 bytes, so 31 and 33 fail beside an 80-byte value. The
// remaining cases keep a good index and vary the value: too short, one byte too long, or empty.
TEST(AppStateCodec, BlobLengthsCheckedBeforeUse) {
  struct Case {
    size_t indexLen, valueLen;
  } cases[] = {{31, 80}, {33, 80}, {32, 47}, {32, 48}, {32, 81}, {32, 0}};
  for (const auto& c : cases) {
    CodecWorld w;
    auto pt = w.model.patch(kName, {entry({"mute", "x"})});
    auto* rec = pt.mutable_mutations(0)->mutable_record();
    // The filler bytes would not pass any MAC check either, so expecting "blob length" in the
    // message proves that the lengths are tested first.
    rec->mutable_index()->set_blob(std::string(c.indexLen, 'i'));
    rec->mutable_value()->set_blob(std::string(c.valueLen, 'v'));
    auto r = w.p->DecodePatches(w.ctx, w.list({pt}), HashState{});
    EXPECT_NE(r.err.message().find("blob length"), std::string::npos) << r.err.message();
    EXPECT_EQ(w.st->collections.count(kName), 0u);
  }
}

// The three writes of one patch must take effect together. Whichever of them fails, the stored
// collection has to look as it did before the call.
TEST(AppStateCodec, FailedStoreWriteLeavesVersionAndMACs) {
  for (std::string call : {"PutAppStateVersion", "DeleteAppStateMutationMACs",
                           "PutAppStateMutationMACs"}) {
    CodecWorld w;
    auto snap = w.model.snapshot(kName, 1, {entry({"mute", "x"})});
    ASSERT_TRUE(w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{}).ok());
    auto before = w.st->collections;
    // Removes x and adds y, so the patch needs the delete as well as the insert. Without both, one
    // of the injected failures would not be reached.
    auto pt = w.model.patch(kName, {entry({"mute", "x"}, "", true), entry({"mute", "y"})});
    // Armed only after the snapshot has been stored, so the failure hits the patch's write and not
    // the setup.
    w.st->failNext = call;
    auto r = w.p->DecodePatches(w.ctx, w.list({pt}), HashState{1, before[kName].Hash});
    EXPECT_TRUE(r.err) << call;
    EXPECT_TRUE(w.st->collections == before) << call;
  }
}

// Serves blobs from memory by direct path and ignores the other fields of the reference. An
// unknown path is an error, while a path mapped to an empty string is a successful download of
// nothing.
class StubDownloader : public BlobDownloader {
 public:
  std::map<std::string, std::string> blobs;  // direct path -> plaintext
  kvt::Result<std::string> Download(const store::Ctx&,
                                    const ss::ExternalBlobReference& ref) override {
    auto it = blobs.find(ref.directpath());
    if (it == blobs.end()) return kvt::Error("404");
    return it->second;
  }
};

TEST(AppStateCodec, ExternalMutationsAndSnapshotThroughDownloader) {
  CodecWorld w;
  StubDownloader dl;
  auto snap = w.model.snapshot(kName, 1, {entry({"mute", "x"})});
  dl.blobs["/snap"] = snap.SerializeAsString();
  auto pt = w.model.patch(kName, {entry({"mute", "y"}), entry({"pin_v1", "z"})});
  // The model computed the patch's MACs with the mutations inline. They are copied out before
  // clear_mutations, and the patch then keeps just a reference, so decoding succeeds only if
  // resolving restores them unchanged.
  ss::SyncdMutations ext;
  *ext.mutable_mutations() = pt.mutations();
  dl.blobs["/ext"] = ext.SerializeAsString();
  dl.blobs["/empty"] = "";
  pt.clear_mutations();
  pt.mutable_externalmutations()->set_directpath("/ext");

  ss::ExternalBlobReference ref;
  ref.set_directpath("/snap");
  // The snapshot reference is passed as serialized bytes, the form in which the snapshot node
  // carries it in ParsePatchListFromTheAnswerNode.
  auto s = downloadSnapshot(w.ctx, ref.SerializeAsString(), dl);
  ASSERT_TRUE(s.ok()) << s.err.message();
  // Fills pt in place and returns an empty error on success. This has to happen before list, which
  // copies the patch.
  ASSERT_FALSE(resolveExternalMutations(w.ctx, pt, dl));
  PatchList l = w.list({pt});
  l.Snapshot = s.value;
  auto r = w.p->DecodePatches(w.ctx, l, HashState{});
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.first.size(), 3u);
  EXPECT_EQ(r.value.second.Hash, w.modelState().Hash);

  // Two failures with their own messages: a download that works but yields no mutations, and a
  // download that fails, whose cause is appended to the text.
  ss::SyncdPatch empty, missing;
  empty.mutable_externalmutations()->set_directpath("/empty");
  missing.mutable_externalmutations()->set_directpath("/nope");
  EXPECT_EQ(resolveExternalMutations(w.ctx, empty, dl).message(),
            "didn't get any mutations from download");
  EXPECT_EQ(resolveExternalMutations(w.ctx, missing, dl).message(),
            "failed to download external mutations: 404");
}

TEST(AppStateCodec, ParsePatchListFromTheAnswerNode) {
  CodecWorld w;
  StubDownloader dl;
  auto snap = w.model.snapshot(kName, 1, {entry({"mute", "x"})});
  dl.blobs["/snap"] = snap.SerializeAsString();
  ss::ExternalBlobReference ref;
  ref.set_directpath("/snap");
  auto p2 = w.model.patch(kName, {entry({"mute", "y"})});
  // Builds a leaf node whose content is raw bytes, the shape used here for the snapshot reference
  // and the patches.
  auto bytesNode = [](std::string tag, std::string data) {
    binary::Node n;
    n.Tag = std::move(tag);
    n.Content = binary::Bytes(std::move(data));
    return n;
  };
  // Builds the collection node with one good patch and an unrelated child beside it. With badThird
  // a further patch is added whose two bytes end in the middle of a protobuf tag, so it cannot be
  // parsed.
  auto collection = [&](bool badThird) {
    binary::Nodes ps{bytesNode("patch", p2.SerializeAsString()), bytesNode("other", "x")};
    if (badThird) ps.push_back(bytesNode("patch", "\xff\xff"));
    binary::Node patches;
    patches.Tag = "patches";
    patches.Content = std::move(ps);
    binary::Node col;
    col.Tag = "collection";
    col.Attrs = {{"name", kName}, {"has_more_patches", "true"}};
    col.Content = binary::Nodes{bytesNode("snapshot", ref.SerializeAsString()), patches};
    return col;
  };
  auto bad = ParsePatchList(w.ctx, collection(true), dl);
  // The number in the message is the child's position, counting the unrelated node too: patch,
  // other, patch makes the broken one #3 although it is the second patch.
  EXPECT_EQ(bad.err.message().rfind("failed to unmarshal patch #3: ", 0), 0u) << bad.err.message();
  auto col = collection(false);
  auto r = ParsePatchList(w.ctx, col, dl);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.Name, kName);
  EXPECT_TRUE(r.value.HasMorePatches);
  ASSERT_TRUE(r.value.Snapshot);
  // The unrelated child is skipped without an error.
  ASSERT_EQ(r.value.Patches.size(), 1u);
  auto d = w.p->DecodePatches(w.ctx, r.value, HashState{});
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.second.Hash, w.modelState().Hash);

  // A node without a name gives an error, but the returned value can still be inspected and holds
  // no snapshot or patches.
  binary::Node empty;
  empty.Tag = "collection";
  auto e = ParsePatchList(w.ctx, empty, dl);
  EXPECT_TRUE(e.err);  // no name
  EXPECT_FALSE(e.value.Snapshot);
  EXPECT_TRUE(e.value.Patches.empty());
}

// The processor's store knows only the key of w.model. The IDs "other" and "rec" must be reported
// in order of appearance and without duplicates, although "other" occurs in both the snapshot and
// pt2. The ID "inner", which sits in a record of a patch, is not reported: for patches the patch's
// own key ID is what counts.
TEST(AppStateCodec, MissingKeyIDs) {
  CodecWorld w;
  AppStateModel other("other", std::string(32, 'o'));
  auto snap = other.snapshot(kName, 1, {entry({"mute", "x"})});
  snap.mutable_records(0)->mutable_keyid()->set_id("rec");
  auto pt = w.model.patch(kName, {entry({"mute", "y"})});
  auto pt2 = other.patch(kName, {entry({"mute", "y"})});
  pt2.mutable_mutations(0)->mutable_record()->mutable_keyid()->set_id("inner");
  auto l = w.list({pt, pt2}, &snap);
  EXPECT_EQ(w.p->GetMissingKeyIDs(w.ctx, l), (std::vector<std::string>{"other", "rec"}));
  auto r = w.p->DecodePatches(w.ctx, l, HashState{});
  EXPECT_TRUE(kvt::is(r.err, ErrAppStateKeyNotFound));
  // The injected failure hits the lookup of "other". An ID whose lookup fails is logged and left
  // out, not called missing, and it is not looked up again for pt2; the check then goes on to
  // "rec".
  w.st->failNext = "GetAppStateSyncKey";
  EXPECT_EQ(w.p->GetMissingKeyIDs(w.ctx, l), (std::vector<std::string>{"rec"}));
  EXPECT_TRUE(w.log->contains("while checking if it's missing: injected store failure"));
}

TEST(AppStateCodec, EncodePatchRoundTrips) {
  CodecWorld w;
  kvt::FakeClock clock;
  w.p->Clock = &clock;
  auto snap = w.model.snapshot(kName, 4, {entry({"mute", "x"})});
  auto s = w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{});
  ASSERT_TRUE(s.ok());

  // Returns fresh Value objects on each call. EncodePatch writes the timestamp into them, so pi
  // and pi2 must not share any.
  auto info = [] {
    PatchInfo pi;
    pi.Type = kName;
    for (std::string chat : {"x", "<new>"}) {
      MutationInfo mi;
      mi.Index = {"mute", chat};
      mi.Version = 2;
      mi.Value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
      mi.Value->mutable_muteaction()->set_muted(true);
      pi.Mutations.push_back(mi);
    }
    return pi;
  };
  auto pi = info(), pi2 = info();
  auto a = w.p->EncodePatch(w.ctx, kKeyID, s.value.second, pi);
  auto b = w.p->EncodePatch(w.ctx, kKeyID, s.value.second, pi2);
  ASSERT_TRUE(a.ok() && b.ok()) << a.err.message();
  EXPECT_EQ(pi.Mutations[0].Value->timestamp(), clock.nowMs());
  ss::SyncdPatch pa, pb;
  ASSERT_TRUE(pa.ParseFromString(a.value) && pb.ParseFromString(b.value));
  // The encoder leaves the version out because the server assigns it.
  EXPECT_FALSE(pa.has_version());
  // The index MAC is computed over the JSON text, so the escaping of < and > matters: a literal
  // "<new>" would give a different MAC and the entry would not be recognised as the same index.
  EXPECT_EQ(pa.mutations(1).record().index().blob(),
            w.model.indexMACOfJSON(R"(["mute","\u003cnew\u003e"])"));
  // Encoding the same index twice gives the same blob, which is what lets a later mutation find
  // its row. The value blobs differ although both contents are equal.
  EXPECT_EQ(pa.mutations(0).record().index().blob(), pb.mutations(0).record().index().blob());
  EXPECT_NE(pa.mutations(0).record().value().blob(), pb.mutations(0).record().value().blob());

  // The server stamps the version; the client then reads its own patch back with every MAC
  // holding, and the hash is the old one with x's value replaced and <new>'s added.
  auto want = s.value.second.Hash;
  // The snapshot has one entry, so live.begin() is x's value MAC. The true flag takes it out of
  // the hash; false below adds a MAC.
  AppStateModel::lthashApply(want, w.model.collection(kName).live.begin()->second, true);
  // The value MAC is the last 32 bytes of the value blob, hence the substr from size - 32.
  for (const auto& m : pa.mutations())
    AppStateModel::lthashApply(want, m.record().value().blob().substr(m.record().value().blob().size() - 32), false);
  pa.mutable_version()->set_version(5);
  auto r = w.p->DecodePatches(w.ctx, w.list({pa}), s.value.second);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.second.Version, 5u);
  EXPECT_EQ(r.value.second.Hash, want);
  ASSERT_EQ(r.value.first.size(), 2u);
  // Position 1 is <new>. Its Version is the 2 given in MutationInfo, not the patch version 5.
  EXPECT_TRUE(r.value.first[1].Action->muteaction().muted());
  EXPECT_EQ(r.value.first[1].Version, 2);
}

// A patch without a time of its own takes the clock's, which may stand anywhere: the stamp is
// clamped to what a time holds, never wrapped.
TEST(AppStateCodec, EncodePatchClampsTheClocksTime) {
  // The largest count of milliseconds that can be multiplied by 1,000 and still fit an int64_t.
  // INT64_MAX / 1,000 is 9,223,372,036,854,775; one more is clamped back to it, INT64_MIN becomes
  // its negative, and -1 passes through unchanged.
  constexpr int64_t top = INT64_MAX / 1'000;
  struct Case {
    int64_t nowMs, stamped;
  };
  for (const Case& c : {Case{INT64_MAX, top}, Case{INT64_MIN, -top}, Case{-1, -1}, Case{top + 1, top}}) {
    CodecWorld w;
    kvt::FakeClock clock(c.nowMs);
    w.p->Clock = &clock;
    PatchInfo pi;
    pi.Type = kName;
    MutationInfo mi;
    mi.Index = {"mute", "x"};
    mi.Version = 2;
    pi.Mutations.push_back(mi);
    // The mutation has no Value, so EncodePatch must create one in the caller's PatchInfo to carry
    // the stamp that is read below.
    auto r = w.p->EncodePatch(w.ctx, kKeyID, HashState{}, pi);
    ASSERT_TRUE(r.ok()) << c.nowMs << ": " << r.err.message();
    EXPECT_EQ(pi.Mutations[0].Value->timestamp(), c.stamped) << c.nowMs;
  }
}

// Compresses in a single step. Adding 16 to the window bits makes zlib write a gzip wrapper, and
// the buffer is sized from deflateBound so that one deflate call with Z_FINISH can complete. The
// unused tail is cut off by total_out.
std::string gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Covers both halves of recovery: ParseRecovery, which decompresses and parses the message, and
// ProcessRecovery, which replaces the stored collection with it.
TEST(AppStateCodec, Recovery) {
  CodecWorld w;
  namespace sr = WAWebProtobufsSyncdSnapshotRecovery;
  sr::SyncdSnapshotRecovery rec;
  rec.mutable_version()->set_version(9);
  rec.set_collectionname(kName);
  // The hash must be exactly 128 bytes; the last step of the test shortens it by one to see it
  // refused.
  rec.set_collectionlthash(std::string(128, '\x07'));
  auto* m = rec.add_mutationrecords();
  m->set_keyid(kKeyID);
  m->set_mac(std::string(32, 'm'));
  m->mutable_value()->set_index(AppStateModel::indexJSON({"contact", "1@s.whatsapp.net"}));
  m->mutable_value()->mutable_value()->mutable_contactaction()->set_firstname("Ali");
  const std::string plain = rec.SerializeAsString();

  for (bool compressed : {false, true}) {
    auto p = ParseRecovery(compressed ? gzip(plain) : plain, compressed);
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_EQ(p.value->collectionname(), kName);
  }
  // The third argument caps the decompressed size. One byte less than the message needs is enough
  // to make it fail.
  auto big = ParseRecovery(gzip(plain), true, plain.size() - 1);
  EXPECT_NE(big.err.message().find("failed to decompress: "), std::string::npos);
  EXPECT_NE(ParseRecovery("not gzip", true).err.message().find("failed to start decompressing"),
            std::string::npos);
  // Thirty bytes include the complete 10-byte gzip header, so decompression starts and then runs
  // out of input. "not gzip" above fails earlier, at the header, with a different message.
  EXPECT_NE(ParseRecovery(gzip(plain).substr(0, 30), true).err.message().find("failed to decompress"),
            std::string::npos);

  // A failing write inside leaves the stored collection as it was.
  auto snap = w.model.snapshot(kName, 2, {entry({"mute", "x"})});
  ASSERT_TRUE(w.p->DecodePatches(w.ctx, w.list({}, &snap), HashState{}).ok());
  auto before = w.st->collections;
  w.st->failNext = "PutAppStateMutationMACs";
  EXPECT_TRUE(w.p->ProcessRecovery(w.ctx, rec).err);
  EXPECT_TRUE(w.st->collections == before);

  // The same record succeeds once the store works again, which shows that the failed attempt left
  // nothing in the way.
  auto r = w.p->ProcessRecovery(w.ctx, rec);
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 1u);
  // The record carries the index as JSON and no index MAC, so ProcessRecovery has to compute it
  // with the key named in the record.
  EXPECT_EQ(r.value[0].IndexMAC, w.model.indexMAC({"contact", "1@s.whatsapp.net"}));
  EXPECT_EQ(r.value[0].Action->contactaction().firstname(), "Ali");
  EXPECT_EQ(w.st->collections[kName].Version, 9u);
  // The row for mute x from version 2 is gone: recovery replaces the collection's rows instead of
  // adding to them. The value MAC is taken from the record as it is.
  EXPECT_EQ(w.storedMACs(),
            (std::map<std::string, std::string>{{r.value[0].IndexMAC, std::string(32, 'm')}}));

  rec.set_collectionlthash(std::string(127, '\x07'));
  before = w.st->collections;
  EXPECT_EQ(w.p->ProcessRecovery(w.ctx, rec).err.message(), "invalid lthash length: 127");
  EXPECT_TRUE(w.st->collections == before);
}

}  // namespace
}  // namespace wa::appstate
