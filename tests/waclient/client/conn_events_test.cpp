// Login success, login failures, stream errors and the offline notices against the scripted
// server: what is sent, in which order, which events follow, and what happens to the device.
#include <typeindex>

#include "client/prekeys.h"
#include "prekey_fixture.h"

namespace wa::client::test {
namespace {

// Gives the same empty text for a missing attribute and for one that holds no text, so callers
// need no check of their own.
std::string attrOf(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v && v->text() ? *v->text() : "";
}

// "iq encrypt get count": tag, namespace, type and first child of a stanza.
std::string describe(const Node& n) {
  // Missing parts keep their separating blanks: a node with tag "iq", no attributes and no
  // children becomes "iq" followed by three blanks. Expected strings have to match that spacing.
  const auto& kids = n.GetChildren();
  return n.Tag + " " + attrOf(n, "xmlns") + " " + attrOf(n, "type") + " " + (kids.empty() ? "" : kids[0].Tag);
}

// An empty LID or a time of 0 is left out of the stanza altogether, which lets a test show how the
// client handles their absence. The time is in whole seconds.
Node success(const JID& lid = JID(), int64_t t = 0) {
  binary::Attrs a;
  if (!lid.IsEmpty()) a.set("lid", lid);
  if (t) a.set("t", std::to_string(t));
  return Node{"success", std::move(a), {}};
}

// Generates n keys and marks them as uploaded by passing the ID of the last one. For n = 0 it
// returns early, because back() on an empty list is undefined. A failed ASSERT leaves only this
// helper, and the calling test goes on.
void giveUploadedKeys(store::Device& d, uint32_t n) {
  if (n == 0) return;
  store::Ctx c;
  auto ks = d.PreKeys()->GetOrGenPreKeys(c, n);
  ASSERT_FALSE(ks.err);
  ASSERT_FALSE(d.PreKeys()->MarkPreKeysAsUploaded(c, ks.value.back().KeyID));
}

// Follows a whole login of a device without keys: ask the server for its count, upload a full
// batch, ask again, go active, and only then report Connected.
TEST_F(ConnTest, SuccessCountsUploadsValidatedKeysGoesActiveThenConnects) {
  paired();
  // Declared before the handler, which captures it by reference and first reads it when Connected
  // arrives, after connectServer() has filled it in.
  std::shared_ptr<fakes::ServerConn> s;
  std::promise<std::vector<std::string>> sentBeforeConnected;
  cli->AddEventHandler([&](const Event& e) {
    if (!e.is<events::Connected>()) return;
    // The record is copied at the moment of the event. Read later, from the test body, it could
    // not show whether a stanza went out before Connected or after it.
    std::vector<std::string> sent;
    for (const auto& n : s->record()) sent.push_back(describe(n));
    // A promise takes one value and throws on a second, so this handler relies on Connected being
    // dispatched once.
    sentBeforeConnected.set_value(std::move(sent));
  });
  // Starts away from 0, so that the check for 0 below proves that a successful login resets it.
  cli->AutoReconnectErrors = 7;
  s = connectServer();
  // Puts the server one hour ahead of the fake clock: 3600 seconds become the offset of 3'600'000
  // ms expected below.
  ASSERT_FALSE(s->send(success(JID(), clock->nowMs() / 1000 + 3600)));
  Event e;
  ASSERT_TRUE(waitFor<events::Connected>(e));

  auto sent = sentBeforeConnected.get_future();
  ASSERT_TRUE(ready(sent));
  EXPECT_EQ(sent.get(), (std::vector<std::string>{"iq encrypt get count", "iq encrypt set registration",
                                                           "iq encrypt get count", "iq passive set active"}));
  auto ups = keys->uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].problems.empty()) << ::testing::PrintToString(ups[0].problems);
  // The store was empty, so the batch holds 812 keys and its IDs start at 1. Afterwards the store
  // must count the same 812 as uploaded.
  ASSERT_EQ(ups[0].keyIDs.size(), 812u);
  EXPECT_EQ(ups[0].keyIDs.front(), 1u);
  EXPECT_EQ(ups[0].registrationID, device->RegistrationID);
  EXPECT_EQ(ups[0].identity, std::string(crypto::AsBytes(device->IdentityKey.Pub)));
  EXPECT_EQ(ups[0].signedKeyID, device->SignedPreKey.KeyID);
  EXPECT_EQ(device->PreKeys()->UploadedPreKeyCount(sctx).value, 812);
  EXPECT_TRUE(cli->PreKeysUploaded.isSet());
  EXPECT_TRUE(cli->isLoggedIn());
  EXPECT_EQ(cli->AutoReconnectErrors, 0);
  EXPECT_EQ(cli->LastSuccessfulConnect, clock->nowMs());
  EXPECT_EQ(cli->serverTimeOffsetMs, 3'600'000);
  EXPECT_TRUE(log->contains("Database has 0 prekeys, server says we have 0"));
  EXPECT_TRUE(log->contains("Prekey count after upload: 812"));
}

TEST_F(ConnTest, AConnectedHandlerMayDropTheLastReference) {
  // The task that dispatched Connected goes on with the client after the handler returns.
  paired();
  // Observes the client without keeping it alive. The handler moves the fixture's own pointer out
  // and releases it, so cli is null from then on and must not be used in the rest of the test.
  std::weak_ptr<Client> weak = cli;
  // Set inside the event handler and polled by the test body, hence atomic.
  std::atomic<bool> dropped{false};
  cli->AddEventHandler([&](const Event& e) {
    if (!e.is<events::Connected>()) return;
    auto last = std::move(cli);
    last.reset();
    dropped = true;
  });
  auto s = connectServer();
  ASSERT_FALSE(s->send(success(JID(), clock->nowMs() / 1000)));
  ASSERT_TRUE(eventually([&] { return dropped.load(); }));
  EXPECT_TRUE(weak.expired());
  kvt::waitAside();
  EXPECT_TRUE(s->closed());
}

TEST_F(ConnTest, SuccessUploadsOnlyWhenEitherCountIsLow) {
  struct Case {
    uint32_t db;
    int server;
    size_t batch;  // 0: no upload
  };
  // A count of 3 on either side triggers an upload and a count of 5 does not. Only 0 on both sides
  // gives the full batch of 812; an empty store facing a server count of 10 gets the smaller batch
  // of 50.
  const Case cases[] = {{0, 0, 812}, {3, 10, 50}, {10, 3, 50}, {0, 10, 50}, {5, 5, 0}, {10, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "db " << c.db << " server " << c.server);
    // Runs the fixture's hooks by hand to give the case a new client and store, since gtest itself
    // calls them once around the whole test and not around a loop pass.
    TearDown();
    SetUp();
    paired();
    giveUploadedKeys(*device, c.db);
    keys->setCount(c.server);
    auto s = connectServer();
    ASSERT_FALSE(s->send(success()));
    Event e;
    ASSERT_TRUE(waitFor<events::Connected>(e));
    auto ups = keys->uploads();
    if (c.batch == 0) {
      EXPECT_TRUE(ups.empty());
      // One query decides whether to upload; a second one follows only after an upload.
      EXPECT_EQ(keys->countQueries(), 1);
    } else {
      ASSERT_EQ(ups.size(), 1u);
      EXPECT_EQ(ups[0].keyIDs.size(), c.batch);
      EXPECT_TRUE(ups[0].problems.empty());
      // New IDs continue after the stored ones: with 3 keys in the store the batch starts at 4, so
      // no ID is handed out twice.
      EXPECT_EQ(ups[0].keyIDs.front(), c.db + 1);
      EXPECT_EQ(keys->countQueries(), 2);
    }
    EXPECT_EQ(keys->passiveModes(), std::vector<std::string>{"active"});
  }
}

TEST_F(ConnTest, SuccessWithoutPairingIsIgnored) {
  build();  // the device has no ID
  auto s = connectServer();
  ASSERT_FALSE(s->send(success(kOwnLID)));
  // The barrier comes before the checks for absence, which could otherwise pass merely because the
  // stanza had not been handled yet.
  EXPECT_TRUE(barrier(*s).empty());
  EXPECT_EQ(warnings("Received connect success without pairing, ignoring"), 1u);
  EXPECT_FALSE(cli->isLoggedIn());
  EXPECT_EQ(events.size(), 0u);
  EXPECT_TRUE(s->record().empty());
  // The stanza did carry a LID, but an unpaired device must not take it over.
  EXPECT_TRUE(device->GetLID().IsEmpty());
}

TEST_F(ConnTest, SuccessKeepsTheDeviceLIDInStepWithTheServer) {
  const JID other("111222", 0, 1, HiddenUserServer);
  struct Case {
    const char* name;
    JID stored, received, want;
    // mapped tells whether a phone number to LID mapping is expected. That is so in the two cases
    // where the device's LID changes, and not where it stays as it was.
    bool warned, mapped;
  };
  const Case cases[] = {
      {"learned", JID(), kOwnLID, kOwnLID, false, true},
      {"same", kOwnLID, kOwnLID, kOwnLID, false, false},
      {"replaced", kOwnLID, other, other, true, true},
      {"absent from stanza", kOwnLID, JID(), kOwnLID, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // The logger is created with the fixture object and not in SetUp(), so it survives the loop.
    // Without the clear, the warning from "replaced" would still be counted in "absent from
    // stanza".
    log->clear();
    paired(c.stored);
    // With 50 keys on both sides neither count is low, so the login needs no upload.
    keys->setCount(50);
    giveUploadedKeys(*device, 50);
    auto s = connectServer();
    ASSERT_FALSE(s->send(success(c.received)));
    Event e;
    ASSERT_TRUE(waitFor<events::Connected>(e));
    EXPECT_EQ(device->GetLID(), c.want);
    EXPECT_EQ(warnings("Stored LID doesn't match one in connect success"), c.warned ? 1u : 0u);
    // Loads the device from the container again, which shows that the LID was saved and not just
    // changed in memory.
    auto reloaded = container->GetDevice(sctx, kOwnPN);
    ASSERT_TRUE(reloaded.ok() && reloaded.value);
    EXPECT_EQ(reloaded.value->GetLID().User, c.want.User);
    // The mapping is looked up by the phone number without its device part, so that part is
    // stripped first.
    auto mapped = device->LIDs()->GetLIDForPN(sctx, kOwnPN.ToNonAD());
    ASSERT_FALSE(mapped.err);
    EXPECT_EQ(mapped.value.User, c.mapped ? c.want.User : "");
  }
}

struct FailureCase {
  int reason;
  int refresh;  // 0: no RefreshCAT, 1: it succeeds, 2: it fails
  std::type_index event;
  bool expected;  // the coming close is expected (no reconnect)
  bool deleted;
};

// gtest uses this to print the parameter of a failing case, for example as "reason 413/2".
std::ostream& operator<<(std::ostream& o, const FailureCase& c) { return o << "reason " << c.reason << "/" << c.refresh; }

class ConnectFailureTest : public ConnTest, public ::testing::WithParamInterface<FailureCase> {};

// Stands for "no event expected", since a type_index has no empty state of its own.
const std::type_index kNone = typeid(void);

TEST_P(ConnectFailureTest, GivesItsEventStateAndDeviceFate) {
  const auto& c = GetParam();
  int refreshed = 0;
  // For 0 the hook stays unset, which covers the client without a refresher. fail is copied into
  // the hook, while the counter is captured by reference so that the test can check that it ran
  // exactly once.
  if (c.refresh)
    opts.RefreshCAT = [&, fail = c.refresh == 2](const kvt::Context&) {
      ++refreshed;
      return fail ? kvt::Error("token service down") : kvt::Error();
    };
  paired();
  auto s = connectServer();
  binary::Attrs a{{"reason", std::to_string(c.reason)}, {"message", "why not"}};
  // The ban checks below depend on these: code 101 must come out as TempBanSentToTooManyPeople,
  // and expire is read as seconds.
  if (c.reason == 402) {
    a.set("code", "101");
    a.set("expire", "3600");
  }
  if (c.reason == 403) {
    a.set("logout_message_header", "Logged out");
    a.set("logout_message_subtext", "by the phone");
  }
  Node failure{"failure", a, {}};
  ASSERT_FALSE(s->send(failure));
  auto seen = barrier(*s);
  Event e;
  if (c.event == kNone) {
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(events.size(), 0u);
  } else {
    // The event may already be among those the barrier returned; if not, the test waits for it.
    e = seen.empty() ? nextEvent() : seen.front();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.type(), c.event);
  }
  EXPECT_EQ(cli->isExpectedDisconnect(), c.expected);
  // The device in memory and its stored copy have to share one fate: a logout marks the first as
  // deleted and removes the second.
  EXPECT_EQ(device->Deleted(), c.deleted);
  EXPECT_EQ(storedDeviceGone(), c.deleted);
  EXPECT_EQ(refreshed, c.refresh ? 1 : 0);
  // as() gives null for an event of another type and for the empty event of the kNone cases, so
  // just the block that fits the event runs.
  if (auto* lo = e.as<events::LoggedOut>()) {
    EXPECT_TRUE(lo->OnConnect);
    EXPECT_EQ(lo->Reason.Code, c.reason);
  }
  if (auto* ban = e.as<events::TemporaryBan>()) {
    EXPECT_EQ(ban->Code, events::TempBanSentToTooManyPeople);
    EXPECT_EQ(ban->Expire, std::chrono::seconds(3600));
  }
  if (auto* cf = e.as<events::ConnectFailure>()) {
    EXPECT_EQ(cf->Reason.Code, c.reason);
    EXPECT_EQ(cf->Message, "why not");
    ASSERT_TRUE(cf->Raw);
    EXPECT_EQ(*cf->Raw, failure);
  }
  if (auto* ce = e.as<events::CATRefreshError>()) {
    EXPECT_EQ(ce->Error.message(), "token service down");
  }
  if (c.reason == 403) {
    EXPECT_TRUE(log->contains("Message for 403 connect failure: Logged out / by the phone"));
  }
}

// 401, 403 and 406 are logouts and delete the device; the other codes keep it. 500 and 503 give no
// event and leave the close unexpected, so a reconnect stays possible. The same holds for 413
// without a refresher and for 414 after a refresh that worked, but a failed refresh is reported
// and makes the close expected.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ConnectFailureTest,
    ::testing::Values(FailureCase{401, 0, typeid(events::LoggedOut), true, true},
                      FailureCase{403, 0, typeid(events::LoggedOut), true, true},
                      FailureCase{406, 0, typeid(events::LoggedOut), true, true},
                      FailureCase{402, 0, typeid(events::TemporaryBan), true, false},
                      FailureCase{405, 0, typeid(events::ClientOutdated), true, false},
                      FailureCase{409, 0, typeid(events::ConnectFailure), true, false},
                      FailureCase{400, 0, typeid(events::ConnectFailure), true, false},
                      FailureCase{413, 0, kNone, false, false},
                      FailureCase{414, 1, kNone, false, false},
                      FailureCase{413, 2, typeid(events::CATRefreshError), true, false},
                      FailureCase{500, 0, kNone, false, false},
                      FailureCase{503, 0, kNone, false, false}));

struct StreamCase {
  const char* name;
  // Empty text means that the stanza gets no code attribute at all.
  const char* code;
  const char* conflict;  // type in a "conflict" child; null: none
  const char* ownType;   // type on the stream error itself
  bool disableLoginReconnect;
  // Uses the same values as in FailureCase: 0 for no hook, 1 for success, 2 for failure.
  int refresh;
  std::type_index event;
  bool expected, deleted, reconnects;
};

std::ostream& operator<<(std::ostream& o, const StreamCase& c) { return o << c.name; }

class StreamErrorTest : public ConnTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamErrorTest, GivesItsEventStateAndDeviceFate) {
  const auto& c = GetParam();
  opts.DisableLoginAutoReconnect = c.disableLoginReconnect;
  if (c.refresh)
    opts.RefreshCAT = [fail = c.refresh == 2](const kvt::Context&) {
      return fail ? kvt::Error("token service down") : kvt::Error();
    };
  paired();
  auto s = connectServer();
  // Set beforehand, so that the later check for false shows that the stream error itself ended the
  // login state.
  cli->setLoggedIn(true);
  binary::Attrs a;
  if (*c.code) a.set("code", c.code);
  if (c.ownType) a.set("type", c.ownType);
  binary::Value content;
  if (c.conflict) content = binary::Nodes{Node{"conflict", {{"type", c.conflict}}, {}}};
  Node err{"stream:error", a, content};
  ASSERT_FALSE(s->send(err));
  std::vector<Event> seen;
  // When the client reconnects, the old connection is closed and can't serve for a barrier. The
  // sign to wait for is a second connection reaching the connector.
  if (c.reconnects) {
    auto again = connector->next();
    ASSERT_TRUE(again);
    EXPECT_TRUE(s->closed());
  } else {
    seen = barrier(*s);
  }
  EXPECT_FALSE(cli->isLoggedIn());
  Event e;
  if (c.event == kNone) {
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(events.size(), 0u);
  } else {
    e = seen.empty() ? nextEvent() : seen.front();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.type(), c.event);
  }
  if (!c.reconnects) {
    EXPECT_EQ(cli->isExpectedDisconnect(), c.expected);
  }
  EXPECT_EQ(device->Deleted(), c.deleted);
  EXPECT_EQ(storedDeviceGone(), c.deleted);
  if (auto* lo = e.as<events::LoggedOut>()) {
    EXPECT_FALSE(lo->OnConnect);
    EXPECT_EQ(lo->Reason, events::ConnectFailureLoggedOut);
  }
  if (auto* se = e.as<events::StreamError>()) {
    EXPECT_EQ(se->Code, c.code);
    ASSERT_TRUE(se->Raw);
    EXPECT_EQ(*se->Raw, err);
  }
}

// Code 515 depends on the option: either a silent reconnect, or ManualLoginReconnect and no new
// connection. 401 is a logout only with "device_removed", be it on a conflict child or on the
// error itself; with "other" it is a plain StreamError and the device stays. A "replaced" conflict
// works even without a code. 413 without a refresher gives a StreamError here, whereas as a
// connect failure it gives no event.
INSTANTIATE_TEST_SUITE_P(
    Codes, StreamErrorTest,
    ::testing::Values(
        StreamCase{"manual515", "515", nullptr, nullptr, true, 0, typeid(events::ManualLoginReconnect), false, false, false},
        StreamCase{"auto515", "515", nullptr, nullptr, false, 0, kNone, false, false, true},
        StreamCase{"removed", "401", "device_removed", nullptr, false, 0, typeid(events::LoggedOut), true, true, false},
        StreamCase{"removedOwnType", "401", nullptr, "device_removed", false, 0, typeid(events::LoggedOut), true, true, false},
        StreamCase{"replaced", "409", "replaced", nullptr, false, 0, typeid(events::StreamReplaced), true, false, false},
        StreamCase{"replacedNoCode", "", "replaced", nullptr, false, 0, typeid(events::StreamReplaced), true, false, false},
        StreamCase{"busy503", "503", nullptr, nullptr, false, 0, kNone, false, false, false},
        StreamCase{"catRefreshed", "413", nullptr, nullptr, false, 1, kNone, false, false, false},
        StreamCase{"catFailed", "414", nullptr, nullptr, false, 2, typeid(events::CATRefreshError), true, false, false},
        StreamCase{"catNoRefresher", "413", nullptr, nullptr, false, 0, typeid(events::StreamError), false, false, false},
        StreamCase{"unknown", "500", nullptr, nullptr, false, 0, typeid(events::StreamError), false, false, false},
        StreamCase{"401NotRemoved", "401", "other", nullptr, false, 0, typeid(events::StreamError), false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnTest, ReplacedStreamEndsAWaitingQueryWithoutRetry) {
  paired();
  auto s = connectServer();
  cli->setLoggedIn(true);
  // sendIQ() blocks until there is a result, so it runs on its own thread. The expect() that
  // follows makes sure the query has reached the server before the stream is ended.
  auto pending = async([&] { return cli->sendIQ({}, ping()); });
  ASSERT_TRUE(s->expect(fakes::stanza("iq", "w:p")));
  ASSERT_FALSE(s->send(Node{"stream:error", {}, binary::Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}));
  ASSERT_TRUE(ready(pending));
  auto res = pending.get();
  auto* d = kvt::as<DisconnectedError>(res.err);
  ASSERT_TRUE(d);
  // The error carries the stanza that ended the stream, so the caller can see the cause.
  EXPECT_EQ(d->Node->Tag, "stream:error");
  // The record still holds just the first query; a retry would make it 2.
  EXPECT_EQ(s->record().size(), 1u);
}

TEST_F(ConnTest, OfflineNoticesArriveInOrder) {
  paired();
  auto s = connectServer();
  // One stanza carries four notices, but "dirty" yields no event here, so the three reads below
  // must give the preview, the completion and the scan notice.
  ASSERT_FALSE(s->send(Node{"ib", {},
                            binary::Nodes{Node{"offline_preview",
                                               {{"count", "9"}, {"appdata", "1"}, {"message", "5"},
                                                {"notification", "2"}, {"receipt", "x"}},
                                               {}},
                                          Node{"dirty", {}, {}},
                                          Node{"offline", {{"count", "9"}}, {}},
                                          Node{"downgrade_webclient", {}, {}}}}));
  // Declarators in one statement are initialised from left to right, so a, b and c hold the events
  // in order of arrival.
  Event a = nextEvent(), b = nextEvent(), c = nextEvent();
  auto* p = a.as<events::OfflineSyncPreview>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Total, 9);
  EXPECT_EQ(p->AppDataChanges, 1);
  EXPECT_EQ(p->Messages, 5);
  EXPECT_EQ(p->Notifications, 2);
  EXPECT_EQ(p->Receipts, 0);  // malformed reads as 0
  ASSERT_TRUE(b.as<events::OfflineSyncCompleted>());
  EXPECT_EQ(b.as<events::OfflineSyncCompleted>()->Count, 9);
  EXPECT_TRUE(c.is<events::QRScannedWithoutMultidevice>());
}

}  // namespace
}  // namespace wa::client::test
