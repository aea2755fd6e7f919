#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "appstate/sync.h"
#include "client/core.h"
#include "media/conn.h"
#include "media/http_curl.h"
#include "store/device.h"
#include "sync_key.h"
#include "types/events.h"
#include "wa/appstate_model.h"
#include "wa/facts.h"
#include "wa/media_host.h"
#include "wa/memory_appstate_store.h"
#include "wa/own_phone.h"
#include "wa/recording_logger.h"
#include "wa/responders_appstate.h"
#include "wa/responders_media.h"
#include "wa/server_conn.h"
#include "wa/test_ca.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace wa::appstate {
namespace {

using namespace std::chrono_literals;
using fakes::AppStateModel;
using fakes::AppStateServer;

constexpr auto kCap = 30s;  // real-time cap for what should end at once
// The own client is device 7. The recovery cases below use device 0 of the same user as the phone.
const JID kOwn("1234", 0, 7, DefaultUserServer);
const JID kOwnLID("9876", 0, 7, HiddenUserServer);

AppStateModel::Entry contact(const std::string& jid, const std::string& name) {
  AppStateModel::Entry e;
  e.index = {"contact", jid};
  e.value.mutable_contactaction()->set_fullname(name);
  return e;
}

template <class P>
bool eventually(P pred) {
  // The deadline uses the real steady clock, because the fixture's fake clock moves only when a
  // test advances it. The predicate is tested before the deadline, so it runs at least once.
  auto until = std::chrono::steady_clock::now() + kCap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class AppStateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = fake::testFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    auto dev = std::make_shared<store::Device>();
    dev->SetAllStores(st);
    dev->SetID(kOwn);
    dev->SetLID(kOwnLID);
    // This is the key the model builds its patches with. Without it in the store, a fetch would
    // end with ErrAppStateKeyNotFound.
    st->keys[kKeyID] = {kKeyData, "", 1};
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, dev);
    deps.http = media::newCurlHttpClient({fakes::TestCA::get().caFile});
    cli = client::Client::create(std::move(deps), opts());
    ASSERT_FALSE(cli->connect({}));
    // The server end exists only once the client has connected, so the responders that need it are
    // attached after this.
    server = connector->next();
    ASSERT_TRUE(server);
    cli->setLoggedIn(true);
    fakes::MediaConnAnswer a;
    a.hosts = {host.host()};
    mediaConn = std::make_unique<fakes::MediaConnResponder>(server, a);
    srv.attach(*server);
    mc = std::make_shared<media::MediaClient>(cli);
    SyncDeps sd;
    sd.blobs = mediaBlobDownloader(mc);
    // Peer messages go straight to the fake phone instead of over the connection, so a test can
    // read the key requests from it.
    sd.sendPeer = [this](const kvt::Context&, client::Client&, const WAWebProtobufsE2E::Message& m) {
      return phone.receive(m);
    };
    sync = AppStateSync::create(cli, std::move(sd));
    cli->AddEventHandler([this](const Event& e) {
      // Handlers may run on another thread than the test, so evs is filled and copied under evMu.
      std::lock_guard lk(evMu);
      evs.push_back(e);
    });
  }
  void TearDown() override {
    // The responder was built on the server connection, so it goes before the client disconnects.
    mediaConn.reset();
    cli->disconnect();
  }
  // SetUp calls this, not a constructor, so an override in a derived fixture takes effect.
  virtual client::ClientOptions opts() { return {}; }

  // Returns copies in order of arrival, so that a caller can look at them without holding evMu
  // while more events come in.
  template <class T>
  std::vector<T> eventsOf() {
    std::lock_guard lk(evMu);
    std::vector<T> out;
    for (auto& e : evs)
      if (auto* p = e.as<T>()) out.push_back(*p);
    return out;
  }
  // A first full sync from a snapshot at the given version.
  void syncTo(uint64_t version) {
    // The snapshot also raises a completion event, which is why tests that count events clear evs
    // afterwards. A failed ASSERT in here leaves only this helper, not the test that called it.
    AppStateServer::Answer a;
    a.snapshot = model.snapshot(kName, version, {contact("1@s.whatsapp.net", "Ayşe")});
    srv.queue(kName, a);
    ASSERT_FALSE(sync->FetchAppState({}, kName, false, false));
  }
  // Looking up a collection that has no entry yet creates an empty one.
  uint64_t stored() { return st->collections[kName].Version; }

  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemoryAppStateStore> st = std::make_shared<fakes::MemoryAppStateStore>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<fakes::ServerConn> server;
  fakes::MediaHost host;
  std::unique_ptr<fakes::MediaConnResponder> mediaConn;
  // Members are initialised in the order they are declared, so host has to stand above the server
  // that is built from it.
  AppStateServer srv{host};
  // Uses the same key ID and data that SetUp puts into the store; the two must agree for a fetch
  // to decode.
  AppStateModel model{kKeyID, kKeyData};
  fakes::OwnPhone phone;
  std::shared_ptr<media::MediaClient> mc;
  std::shared_ptr<AppStateSync> sync;
  std::mutex evMu;
  std::vector<Event> evs;
};

// The snapshot brings version 5 and the patch beside it version 6. hasMore then makes the client
// ask again from 6, and the second answer takes it to 7.
TEST_F(AppStateSyncTest, FullSyncFromSnapshotThenMorePatches) {
  AppStateServer::Answer first;
  first.snapshot = model.snapshot(kName, 5, {contact("1@s.whatsapp.net", "Ayşe")});
  first.patches = {model.patch(kName, {contact("2@s.whatsapp.net", "Can")})};
  first.hasMore = true;
  AppStateServer::Answer second;
  // Built after the first patch, because the model chains each patch to the state left by the one
  // before.
  second.patches = {model.patch(kName, {contact("1@s.whatsapp.net", "Ayşe K")})};
  srv.queue(kName, first);
  srv.queue(kName, second);

  ASSERT_FALSE(sync->FetchAppState({}, kName, false, false));

  auto q = srv.queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q[0].returnSnapshot);
  // A first sync asks for a snapshot and names no version, while the follow-up query names the
  // version reached so far.
  EXPECT_FALSE(q[0].version);
  EXPECT_FALSE(q[1].returnSnapshot);
  EXPECT_EQ(q[1].version, 6u);
  EXPECT_EQ(stored(), 7u);
  // The model keeps this hash on its own side, so equality also covers the second write to contact
  // 1, which replaces an earlier value.
  EXPECT_EQ(st->collections[kName].Hash, model.collection(kName).hash);
  EXPECT_EQ(st->contactNames["1@s.whatsapp.net"].second, "Ayşe K");
  EXPECT_EQ(st->contactNames["2@s.whatsapp.net"].second, "Can");
  // The snapshot came from the media host.
  bool fetched = false;
  // rfind with position 0 tests for a prefix. One matching GET is enough.
  for (auto& r : host.requests()) fetched |= r.method == "GET" && r.path.rfind("/appstate/", 0) == 0;
  EXPECT_TRUE(fetched);
  // A full sync gathers no per-mutation events by default, only its completion.
  auto done = eventsOf<events::AppStateSyncComplete>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Name, kName);
  EXPECT_EQ(done[0].Version, 7u);
  EXPECT_FALSE(done[0].Recovery);
  EXPECT_TRUE(eventsOf<events::Contact>().empty());
}

TEST_F(AppStateSyncTest, IncrementalRunEmitsMutationEventsAndNoCompletion) {
  syncTo(3);
  // Drops the completion event of the first sync, which would otherwise fail the last check.
  evs.clear();
  AppStateServer::Answer a;
  a.patches = {model.patch(kName, {contact("5@s.whatsapp.net", "Deniz")})};
  srv.queue(kName, a);
  ASSERT_FALSE(sync->FetchAppState({}, kName, false, false));
  EXPECT_EQ(srv.queries().back().version, 3u);
  EXPECT_EQ(stored(), 4u);
  EXPECT_EQ(eventsOf<events::Contact>().size(), 1u);
  EXPECT_TRUE(eventsOf<events::AppStateSyncComplete>().empty());
}

TEST_F(AppStateSyncTest, OnlyIfNeverSyncedSkipsASyncedCollection) {
  syncTo(5);
  evs.clear();
  const size_t before = srv.queries().size();
  // The last argument allows a fetch only for a collection that was never synced. With version 5
  // stored, the call succeeds without a query or an event.
  ASSERT_FALSE(sync->FetchAppState({}, kName, false, true));
  EXPECT_EQ(srv.queries().size(), before);
  std::lock_guard lk(evMu);
  EXPECT_TRUE(evs.empty());
}

TEST_F(AppStateSyncTest, LoopWithoutProgressFails) {
  struct Case {
    const char* what;
    int answersWithProgress;  // passes that do move the version before the stuck one
  } cases[] = {{"stuck at once", 0}, {"stuck after one good pass", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store and the model are reset together. If only one were, the next patches would
    // continue from a state the other side does not have.
    st->collections.clear();
    model.collection(kName) = {};
    syncTo(2);
    const size_t before = srv.queries().size();
    for (int i = 0; i < c.answersWithProgress; ++i) {
      AppStateServer::Answer a;
      a.patches = {model.patch(kName, {contact("7@s.whatsapp.net", "E" + std::to_string(i))})};
      a.hasMore = true;
      srv.queue(kName, a);
    }
    // The answer promises more but carries neither snapshot nor patch, so the version cannot move
    // and asking again would go on for ever.
    AppStateServer::Answer stuck;
    stuck.hasMore = true;
    srv.queue(kName, stuck);
    auto err = sync->FetchAppState({}, kName, false, false);
    EXPECT_TRUE(kvt::is(err, ErrAppStateNoProgress)) << err.message();
    // Each pass costs one query. With one good pass that makes two, and the version has gone from
    // 2 to 3 before the error, so progress already made is kept.
    EXPECT_EQ(srv.queries().size() - before, size_t(c.answersWithProgress + 1));
    EXPECT_EQ(stored(), 2u + uint64_t(c.answersWithProgress));
  }
}

// The server's text counts seconds: "60" blocks the collection for 60,000 ms. Empty, zero and
// negative texts set no wait, and a number too large for 64 bits is held to kMaxAppStateBackoff.
TEST_F(AppStateSyncTest, RateLimitBackoff) {
  struct Case {
    std::string backoff;
    std::optional<int64_t> wantWaitMs;
  } cases[] = {{"60", 60'000}, {"", std::nullopt}, {"0", std::nullopt}, {"-5", std::nullopt},
               {"99999999999999999999", kMaxAppStateBackoff.count()}};
  for (const auto& c : cases) {
    SCOPED_TRACE("backoff '" + c.backoff + "'");
    // A fresh AppStateSync for each case, because the wait is kept in the object and would carry
    // over to the next one.
    auto s = AppStateSync::create(cli, SyncDeps{mediaBlobDownloader(mc), {}, {}});
    AppStateServer::Answer limited;
    limited.errorCode = 429;
    limited.backoff = c.backoff;
    srv.queue("critical_block", limited);
    const size_t before = srv.queries().size();
    auto err = s->FetchAppState({}, "critical_block", false, false);
    EXPECT_NE(err.message().find("failed to fetch app state critical_block patches: "), std::string::npos);
    EXPECT_EQ(srv.queries().size(), before + 1);
    // No answer is queued for this call. It is either refused before a query is sent or reaches
    // the server and succeeds.
    auto again = s->FetchAppState({}, "critical_block", false, false);
    if (c.wantWaitMs) {
      EXPECT_EQ(s->backoffUntilMs("critical_block") - clock->nowMs(), *c.wantWaitMs);
      EXPECT_TRUE(kvt::is(again, ErrAppStateRateLimited)) << again.message();
      EXPECT_EQ(srv.queries().size(), before + 1);  // no query while backing off
      // Other collections are not held back.
      EXPECT_FALSE(s->FetchAppState({}, "regular_low", false, false));
      // One second past the end of the wait, so 61,000 ms for "60".
      clock->advance(kvt::Millis(*c.wantWaitMs + 1000));
      EXPECT_FALSE(s->FetchAppState({}, "critical_block", false, false));
    } else {
      EXPECT_EQ(s->backoffUntilMs("critical_block"), 0);
      EXPECT_FALSE(again) << again.message();
    }
    // Makes the next case a first full sync again, the kind of fetch whose failure raises an error
    // event.
    st->collections.clear();
  }
  // Each failed full sync raised one error event.
  EXPECT_EQ(eventsOf<events::AppStateSyncError>().size(), std::size(cases));
}

TEST_F(AppStateSyncTest, CancelledFullSyncRaisesNoErrorEvent) {
  AppStateServer::Answer refused;
  refused.errorCode = 500;
  srv.queue(kName, refused);
  auto [ctx, cancel] = kvt::Context().withCancel();
  // Cancelled before the fetch starts. The caller still gets an error, but a cancelled sync is not
  // reported to the event handlers as a failed one.
  cancel();
  EXPECT_TRUE(sync->FetchAppState(ctx, kName, false, false));
  EXPECT_TRUE(eventsOf<events::AppStateSyncError>().empty());
}

TEST_F(AppStateSyncTest, UnaskedSnapshotAndBadBlobFail) {
  // With version 2 stored, the next fetch asks for patches only, which is what makes a snapshot in
  // the answer unexpected.
  syncTo(2);
  AppStateServer::Answer unasked;
  unasked.snapshot = model.snapshot(kName, 9, {});
  srv.queue(kName, unasked);
  EXPECT_EQ(sync->FetchAppState({}, kName, false, false).message(),
            "server unexpectedly returned snapshot for regular without asking");
  EXPECT_EQ(stored(), 2u);

  // A blob whose hash does not match is a failed fetch of a full sync: an error event.
  AppStateServer::Answer corrupt;
  corrupt.snapshot = model.snapshot("regular_high", 1, {});
  corrupt.corruptBlob = true;
  srv.queue("regular_high", corrupt);
  EXPECT_TRUE(sync->FetchAppState({}, "regular_high", false, false));
  // The single event belongs to regular_high, which was on its first sync. The refused snapshot
  // for the already synced collection raised none.
  EXPECT_EQ(eventsOf<events::AppStateSyncError>().size(), 1u);
}

TEST_F(AppStateSyncTest, MissingKeyAsksThePhoneOnceADayThenRefetchesAfterTheShare) {
  syncTo(1);
  AppStateModel other{"\x07newkey", std::string(32, '\x33')};
  // Copies version and hash, so that the patch under the new key follows on from version 1 and the
  // key is the only thing the client lacks.
  other.collection(kName) = model.collection(kName);
  // The same patch each time: the client stays at version 1 until it has the key.
  AppStateServer::Answer underNewKey;
  underNewKey.patches = {other.patch(kName, {contact("8@s.whatsapp.net", "Ferhat")})};
  auto answerUnderNewKey = [&] { srv.queue(kName, underNewKey); };
  answerUnderNewKey();
  auto err = sync->FetchAppState({}, kName, false, false);
  EXPECT_NE(err.message().find("failed to decode app state regular patches: "), std::string::npos);
  EXPECT_TRUE(kvt::is(err, ErrAppStateKeyNotFound));
  EXPECT_TRUE(eventsOf<events::AppStateSyncError>().empty());
  ASSERT_TRUE(eventually([&] { return phone.keyRequests().size() == 1; }));
  EXPECT_EQ(phone.keyRequests()[0], std::vector<std::string>{"\x07newkey"});
  {
    std::shared_lock lk(cli->appStateKeyRequestsLock);
    // Requests are tracked by the key ID in lower-case hex: byte 07, then "newkey" as
    // 6e65776b6579.
    EXPECT_EQ(cli->appStateKeyRequests.count("076e65776b6579"), 1u);
  }

  // Within 24 hours the same key is not asked for again; after them it is.
  answerUnderNewKey();
  EXPECT_TRUE(sync->FetchAppState({}, kName, false, false));
  // Takes the fake clock past the 24 hours, so the third failed fetch may ask the phone again. The
  // count of 2 below also shows that the second fetch did not ask.
  clock->advance(25h);
  answerUnderNewKey();
  EXPECT_TRUE(sync->FetchAppState({}, kName, false, false));
  ASSERT_TRUE(eventually([&] { return phone.keyRequests().size() == 2; }));
  EXPECT_EQ(stored(), 1u);

  // The phone shares the key; the fetch that follows applies the patch.
  phone.holdKey("\x07newkey", std::string(32, '\x33'));
  // Puts the shared key into the store directly, in place of receiving it in a message.
  for (auto& [id, data] : phone.share(phone.keyRequests()[0])) st->keys[id] = {data, "", 2};
  answerUnderNewKey();
  ASSERT_FALSE(sync->FetchAppState({}, kName, false, false));
  EXPECT_EQ(stored(), 2u);
  EXPECT_EQ(st->contactNames["8@s.whatsapp.net"].second, "Ferhat");
  EXPECT_EQ(phone.keyRequests().size(), 2u);
}

TEST_F(AppStateSyncTest, EventsAreDispatchedAfterTheLockIsReleased) {
  // A handler that starts another fetch would wait for ever if the lock were still held.
  std::promise<kvt::Error> inner;
  // The promise can be set only once, so later completion events must be ignored.
  bool once = false;
  cli->AddEventHandler([&](const Event& e) {
    if (!e.is<events::AppStateSyncComplete>() || once) return;
    once = true;
    // Runs on its own thread so that a held lock shows up as a timeout. The future of std::async
    // waits in its destructor, so the handler does not return before the inner fetch has ended.
    auto f = std::async(std::launch::async, [&] { return sync->FetchAppState(fakes::boundedContext(), kName, false, true); });
    if (f.wait_for(kCap) == std::future_status::ready) inner.set_value(f.get());
    else inner.set_value(kvt::Error("inner fetch blocked"));
  });
  syncTo(1);
  // Taking the future after the sync is fine, because the promise keeps a value that was set
  // earlier.
  auto fut = inner.get_future();
  ASSERT_EQ(fut.wait_for(kCap), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST_F(AppStateSyncTest, SendAppStateAcceptedComesBackThroughAFetch) {
  syncTo(4);
  PatchInfo p;
  p.Type = kName;
  MutationInfo m;
  m.Index = {"mute", "5@s.whatsapp.net"};
  m.Version = 2;
  m.Value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  m.Value->mutable_muteaction()->set_muted(true);
  p.Mutations.push_back(m);
  auto sendErr = sync->SendAppState({}, p);
  ASSERT_FALSE(sendErr) << sendErr.message();
  auto sent = srv.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].version, 4u);
  EXPECT_EQ(sent[0].patch.mutations_size(), 1);
  // The patch is made with the key found in the store and names it, so that other devices can pick
  // the right one.
  EXPECT_EQ(sent[0].patch.keyid().id(), kKeyID);
  // The fetch after the send brought the own patch back and moved the state.
  EXPECT_EQ(srv.queries().back().version, 4u);
  EXPECT_EQ(stored(), 5u);
  // The Mute event comes from decoding the own patch in the fetch, and it may be dispatched after
  // SendAppState has returned.
  ASSERT_TRUE(eventually([&] { return eventsOf<events::Mute>().size() == 1; }));
}

TEST_F(AppStateSyncTest, SendAppStateConflictAndRefusals) {
  PatchInfo p;
  p.Type = kName;
  MutationInfo m;
  m.Index = {"pin_v1", "5@s.whatsapp.net"};
  m.Version = 5;
  m.Value = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>();
  m.Value->mutable_pinaction()->set_pinned(true);
  p.Mutations.push_back(m);

  // Without any sync key nothing is sent.
  auto keys = st->keys;
  // The copy taken above is put back before syncTo, which needs the key to decode the snapshot.
  st->keys.clear();
  EXPECT_EQ(sync->SendAppState({}, p).message(),
            "no app state keys found, creating app state keys is not yet supported");
  EXPECT_TRUE(srv.sent().empty());
  st->keys = keys;

  syncTo(4);
  // 409 with the patch that beat ours: applied, its events dispatched, ours re-sent from v5.
  AppStateServer::SendAnswer conflict;
  conflict.errorCode = 409;
  // Building this patch moves the model from 4 to 5, the version the client must reach before it
  // sends again. The repeated patch is then accepted as version 6.
  conflict.patches = {model.patch(kName, {contact("6@s.whatsapp.net", "Gül")})};
  srv.queueSend(kName, conflict);
  auto sendErr = sync->SendAppState({}, p);
  ASSERT_FALSE(sendErr) << sendErr.message();
  auto sent = srv.sent();
  // sent() keeps counting through the whole test: 2 here, 4 after the double conflict, 5 after the
  // plain refusal.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].version, 4u);
  EXPECT_EQ(sent[1].version, 5u);
  EXPECT_EQ(stored(), 6u);
  EXPECT_EQ(st->contactNames["6@s.whatsapp.net"].second, "Gül");
  ASSERT_TRUE(eventually([&] { return eventsOf<events::Contact>().size() == 1; }));

  // Two conflicts in a row: the second is returned.
  srv.queueSend(kName, {409, {}});
  srv.queueSend(kName, {409, {}});
  // A conflict is retried once. A second one ends the call, so a busy collection cannot keep it
  // looping.
  auto err = sync->SendAppState({}, p);
  EXPECT_TRUE(kvt::is(err, ErrAppStateUpdateRejected)) << err.message();
  EXPECT_EQ(srv.sent().size(), 4u);

  // Any other refusal is returned at once.
  srv.queueSend(kName, {500, {}});
  err = sync->SendAppState({}, p);
  EXPECT_TRUE(kvt::is(err, ErrAppStateUpdateRejected));
  EXPECT_EQ(err.message().rfind("server returned error updating app state (regular): <error", 0), 0u)
      << err.message();
  EXPECT_EQ(srv.sent().size(), 5u);

  // Accepted, but the fetch after it fails.
  AppStateServer::Answer limited;
  limited.errorCode = 500;
  srv.queue(kName, limited);
  // The send itself is accepted here. The different message prefix lets a caller tell a failed
  // fetch from a rejected update.
  err = sync->SendAppState({}, p);
  EXPECT_EQ(err.message().rfind("failed to fetch app state after sending update: ", 0), 0u)
      << err.message();
}

TEST_F(AppStateSyncTest, MarkNotDirty) {
  ASSERT_FALSE(sync->MarkNotDirty({}, "account_sync", TimeFromUnix(1700000000)));
  auto c = srv.cleans();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].Tag, "clean");
  EXPECT_EQ(c[0].Attrs.find("type")->toString(), "account_sync");
  EXPECT_EQ(c[0].Attrs.find("timestamp")->toString(), "1700000000");
}

TEST_F(AppStateSyncTest, RecoveryOnlyFromTheOwnPhoneAndOnlyWhenNewer) {
  namespace sr = WAWebProtobufsSyncdSnapshotRecovery;
  // Builds a whole collection state: a version, a 128-byte LTHash and one contact record. The
  // values are in the clear, since a recovery carries decoded records and not encrypted mutations.
  auto recovery = [&](uint64_t v) {
    sr::SyncdSnapshotRecovery rec;
    rec.mutable_version()->set_version(v);
    rec.set_collectionname(kName);
    rec.set_collectionlthash(std::string(128, '\x07'));
    auto* r = rec.add_mutationrecords();
    r->set_keyid(kKeyID);
    r->set_mac(std::string(32, 'm'));
    r->mutable_value()->set_index(AppStateModel::indexJSON({"contact", "3@s.whatsapp.net"}));
    r->mutable_value()->mutable_value()->mutable_contactaction()->set_fullname("Hale");
    return rec;
  };
  SyncHooks hooks(sync);
  // The store stands at version 10 before each case. An equal version, another device of the same
  // user and another user are all ignored; only version 11 from device 0, here under its LID, is
  // applied.
  struct Case {
    const char* what;
    JID from;
    uint64_t version;
    bool compressed;
    bool applied;
  } cases[] = {
      {"own phone, same version", JID("1234", 0, 0, DefaultUserServer), 10, false, false},
      {"another own device", JID("1234", 0, 3, DefaultUserServer), 11, false, false},
      {"a stranger's phone", JID("5555", 0, 0, DefaultUserServer), 11, true, false},
      {"own phone by LID, newer", JID("9876", 0, 0, HiddenUserServer), 11, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    st->collections[kName] = {};
    // Set again for each case, because an applied recovery leaves 11 behind.
    st->collections[kName].Version = 10;
    evs.clear();
    auto node = std::make_shared<binary::Node>(
        recoveryHookNode(c.from, fakes::OwnPhone::recoveryAnswer(recovery(c.version), c.compressed)));
    // True means that the answer was dealt with, so it is also returned for the ones that are
    // ignored.
    EXPECT_TRUE(hooks.handleAppStateRecovery({}, *cli, "req-1", node));
    EXPECT_EQ(stored(), c.applied ? 11u : 10u);
    auto done = eventsOf<events::AppStateSyncComplete>();
    ASSERT_EQ(done.size(), c.applied ? 1u : 0u);
    if (c.applied) {
      EXPECT_TRUE(done[0].Recovery);
      EXPECT_EQ(done[0].Version, 11u);
      EXPECT_EQ(st->contactNames["3@s.whatsapp.net"].second, "Hale");
    }
  }
  // A handler that fails makes the recovery report it.
  cli->AddEventHandlerWithSuccessStatus([](const Event& e) { return !e.is<events::AppStateSyncComplete>(); });
  // Version 12 is newer than 1, so the recovery is applied and raises the completion event that
  // the handler above refuses.
  st->collections[kName].Version = 1;
  auto node = std::make_shared<binary::Node>(recoveryHookNode(
      JID("1234", 0, 0, DefaultUserServer), fakes::OwnPhone::recoveryAnswer(recovery(12), false)));
  EXPECT_FALSE(hooks.handleAppStateRecovery({}, *cli, "req-2", node));
  // Garbage is logged, not fatal.
  auto junk = std::make_shared<binary::Node>(recoveryHookNode(JID("1234", 0, 0, DefaultUserServer), "\xff\xff"));
  // The refusing handler is still registered, yet the result is true, because undecodable data
  // leads to no completion event.
  EXPECT_TRUE(hooks.handleAppStateRecovery({}, *cli, "req-3", junk));
}

}  // namespace
}  // namespace wa::appstate
