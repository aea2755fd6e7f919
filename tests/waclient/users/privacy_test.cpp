/*
 * Runs the privacy settings calls, the change notification and a few neighbouring account queries
 * against a scripted server. A call that needs an answer blocks, so it runs through async while
 * the test thread plays the server, and its result is read once the future is ready. Much of the
 * checking concerns the settings cache on the client: when it is filled, when it saves a query and
 * when a failure must leave it alone. The responder keeps its own settings as a map by wire name,
 * which asMap makes comparable with the client's struct.
 */
#include "../client/client_fixture.h"
#include "client/errors.h"
#include "users/privacy.h"
#include "wa/responders_privacy.h"
#include "wa/responders_users.h"

namespace wa::users {
namespace {

using namespace client::test;
using binary::Node;
using fakes::PrivacyResponder;

// Field of each wire name, so tests can check that nothing else moved.
const std::vector<std::pair<std::string, PrivacySetting PrivacySettings::*>> kFields = {
    {"groupadd", &PrivacySettings::GroupAdd},   {"last", &PrivacySettings::LastSeen},
    {"status", &PrivacySettings::Status},       {"profile", &PrivacySettings::Profile},
    {"readreceipts", &PrivacySettings::ReadReceipts}, {"online", &PrivacySettings::Online},
    {"calladd", &PrivacySettings::CallAdd},     {"messages", &PrivacySettings::Messages},
    {"defense", &PrivacySettings::Defense},     {"stickers", &PrivacySettings::Stickers},
};

// Reads every listed field through its member pointer. Default settings give ten names with empty
// values, not an empty map; a category missing from kFields would go unchecked in all these
// comparisons.
std::map<std::string, std::string> asMap(const PrivacySettings& s) {
  std::map<std::string, std::string> out;
  for (const auto& [name, field] : kFields) out[name] = s.*field;
  return out;
}

class PrivacyTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The handler may run on a thread other than the test's, as the calls go through async, hence
    // the lock around changes. It is added before the connection is up, so no event is missed.
    cli->AddEventHandler([this](const Event& e) {
      if (const auto* p = e.as<events::PrivacySettings>()) {
        std::lock_guard lk(mu);
        changes.push_back(*p);
      }
    });
    server = up();
  }
  // Runs the call while the responder answers its one query.
  template <class F>
  auto withServer(F f) {
    // Fits calls that send exactly one query. A call answered from the cache would leave serve
    // with nothing to answer, and one that sends two would never become ready; such calls are run
    // directly or served by hand.
    auto fut = async(std::move(f));
    EXPECT_TRUE(responder.serve(*server));
    EXPECT_TRUE(ready(fut));
    return fut.get();
  }
  size_t privacyQueries() const {
    size_t n = 0;
    // The matcher's bool adds 0 or 1. The count covers the whole connection, so tests expect
    // running totals.
    for (const auto& s : server->record()) n += fakes::stanza("iq", "privacy")(s);
    return n;
  }
  // An empty cache gives an empty map, which differs from cached default settings with their ten
  // empty values. Tests can thus tell "nothing stored" from "blank settings stored".
  std::map<std::string, std::string> cached() const {
    auto c = cli->privacySettingsCache.load();
    return c ? asMap(*c) : std::map<std::string, std::string>{};
  }

  std::shared_ptr<fakes::ServerConn> server;
  PrivacyResponder responder;
  std::mutex mu;
  std::vector<events::PrivacySettings> changes;
};

// A Messenger-mode client answers with empty settings and asks nothing.
TEST_F(PrivacyTest, MessengerModeReadsNothing) {
  client::ClientOptions opts;
  opts.MessengerConfig = client::MessengerConfig{"msgr-ua", "https://msgr.test", "wss://msgr.test/chat"};
  auto msgr = Client::create(fakes::scriptedDeps(connector, facts, clock, log, nullptr), opts);
  auto msgrServer = connectLoggedIn(*msgr, *connector);
  ASSERT_TRUE(msgrServer);
  // A query that went out anyway is refused at once instead of waiting for its time-out.
  msgrServer->addResponder([](fakes::ServerConn& conn, const Node& n) {
    if (n.Tag != "iq") return false;
    (void)conn.send(fakes::iqError(n, 500, "internal-server-error"));
    return true;
  });
  // Called directly, since no query is expected. Empty settings alone would prove little, because
  // a failed fetch returns them too; the empty record and the absent log line rule that out.
  auto got = GetPrivacySettings(msgr.get(), {});
  EXPECT_EQ(asMap(got), asMap(PrivacySettings{}));
  EXPECT_TRUE(msgrServer->record().empty());
  EXPECT_FALSE(log->contains("Failed to fetch privacy settings"));
  msgr->disconnect();
}

TEST_F(PrivacyTest, FetchOnceThenFromTheCache) {
  auto first = withServer([&] { return GetPrivacySettings(cli.get(), {}); });
  EXPECT_EQ(asMap(first), responder.settings);
  auto q = server->record().at(0);
  EXPECT_EQ(q.Attrs.find("type")->toString(), "get");
  EXPECT_EQ(q.Attrs.find("to")->toString(), "s.whatsapp.net");
  ASSERT_EQ(q.GetChildren().size(), 1u);
  EXPECT_EQ(q.GetChildren()[0], (Node{"privacy", {}, {}}));

  // The server's value now differs from the cached one. The next call still has to equal the first
  // result, and the query count stays at 1, so it was answered from the cache.
  responder.settings["last"] = "contacts";
  EXPECT_EQ(asMap(GetPrivacySettings(cli.get(), {})), asMap(first));
  EXPECT_EQ(privacyQueries(), 1u);

  // Passing true asks the server although the cache is filled. The answer also replaces the cached
  // settings, so "contacts" shows up in both.
  auto fresh = withServer([&] { return TryFetchPrivacySettings(cli.get(), {}, true); });
  ASSERT_FALSE(fresh.err);
  EXPECT_EQ(fresh.value->LastSeen, "contacts");
  EXPECT_EQ(cached(), responder.settings);
  EXPECT_EQ(privacyQueries(), 2u);
}

TEST_F(PrivacyTest, FetchFailuresLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    PrivacyResponder::Fault fault;
    std::string err;
  };
  const Case cases[] = {
      {"no privacy element", PrivacyResponder::Fault::NoPrivacyChild,
       "missing <privacy> element in response to privacy settings query"},
      {"server error", PrivacyResponder::Fault::ServerError, "info query returned status 500: internal-server-error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    responder.fault = c.fault;
    // The cache is still empty, so a query goes out even with false as the last argument. As
    // failures store nothing, the GetPrivacySettings call below has to ask again and needs its own
    // answer.
    auto r = withServer([&] { return TryFetchPrivacySettings(cli.get(), {}, false); });
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.err);
    EXPECT_FALSE(cli->privacySettingsCache.load());
    auto empty = withServer([&] { return GetPrivacySettings(cli.get(), {}); });
    EXPECT_EQ(asMap(empty), asMap(PrivacySettings{}));
    // Both calls failed, yet the message is logged once: TryFetchPrivacySettings hands its error
    // to the caller, while GetPrivacySettings logs it and returns empty settings.
    EXPECT_EQ(log->count("Failed to fetch privacy settings: " + c.err), 1u);
  }
  // The loop ended with ServerError set. The fault is switched back to check the error's type and
  // not just its text.
  responder.fault = PrivacyResponder::Fault::NoPrivacyChild;
  EXPECT_TRUE(as<client::ElementMissingError>(
      withServer([&] { return TryFetchPrivacySettings(cli.get(), {}, false); }).err));
  // A null client is reported as an error by one function and as empty settings by the other, in
  // both cases without a server.
  EXPECT_TRUE(is(TryFetchPrivacySettings(nullptr, {}, false).err, client::ErrClientIsNil));
  EXPECT_EQ(asMap(GetPrivacySettings(nullptr, {})), asMap(PrivacySettings{}));
}

TEST_F(PrivacyTest, SettingAnyCategoryWritesItBack) {
  (void)withServer([&] { return GetPrivacySettings(cli.get(), {}); });
  for (const auto& [name, field] : kFields) {
    SCOPED_TRACE(name);
    auto before = cached();
    // The init-capture gives the lambda an ordinary variable, because a structured binding cannot
    // be captured in C++17.
    auto r = withServer([&, n = name] { return SetPrivacySetting(cli.get(), {}, n, "none"); });
    ASSERT_FALSE(r.err);
    // The expectation is the previous state with one entry replaced, so a set that disturbs
    // another category fails here. Earlier rounds stay in effect, and by the end all ten read
    // "none".
    auto want = before;
    want[name] = "none";
    EXPECT_EQ(asMap(r.value), want);
    EXPECT_EQ(cached(), want);
    auto q = server->record().back();
    EXPECT_EQ(q.Attrs.find("type")->toString(), "set");
    const Node& cat = q.GetChildByTag("privacy", "category");
    EXPECT_EQ(cat.Attrs.find("name")->toString(), name);
    EXPECT_EQ(cat.Attrs.find("value")->toString(), "none");
  }
  EXPECT_EQ(cached(), responder.settings);

  // An answer that lists the categories is what the cache then holds.
  responder.echoOnSet = true;
  responder.settings["profile"] = "contacts";  // changed on the server alongside
  auto r = withServer([&] { return SetPrivacySetting(cli.get(), {}, "last", "all"); });
  ASSERT_FALSE(r.err);
  // The call wrote "last" only. Profile can read "contacts" here only because it was taken from
  // the server's answer, as the cache still had "none".
  EXPECT_EQ(r.value.Profile, "contacts");
  EXPECT_EQ(r.value.LastSeen, "all");
  EXPECT_EQ(cached(), responder.settings);

  // A failed set changes nothing.
  auto kept = cached();
  responder.fault = PrivacyResponder::Fault::ServerError;
  auto failed = withServer([&] { return SetPrivacySetting(cli.get(), {}, "status", "all"); });
  EXPECT_TRUE(failed.err);
  // On failure the value holds empty settings, not the cached ones, so a caller has to look at err
  // before using it.
  EXPECT_EQ(asMap(failed.value), asMap(PrivacySettings{}));
  EXPECT_EQ(cached(), kept);
}

TEST_F(PrivacyTest, SetFetchesTheCurrentSettingsFirst) {
  auto fut = async([&] { return SetPrivacySetting(cli.get(), {}, "readreceipts", "none"); });
  // With an empty cache one set causes two queries, so the answers are served by hand in order.
  // Status keeps its fetched "contacts", where a set built on blank settings would have lost it.
  ASSERT_TRUE(responder.serve(*server));  // the fetch
  ASSERT_TRUE(responder.serve(*server));  // the set
  ASSERT_TRUE(ready(fut));
  auto r = fut.get();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.ReadReceipts, "none");
  EXPECT_EQ(r.value.Status, "contacts");
}

TEST_F(PrivacyTest, ChangeNotification) {
  auto category = [](const char* name, const char* value) {
    return Node{"category", {{"name", name}, {"value", value}}, {}};
  };
  // On an empty cache the notification fetches the settings first.
  auto fut = async([&] {
    // The handler blocks on its fetch, so it runs through async while this thread answers. The
    // second notification finds a filled cache and can be handled directly, which leaves the query
    // count at 1.
    handlePrivacySettingsNotification(*cli, {}, Node{"privacy", {}, binary::Nodes{category("last", "none")}});
    return 0;
  });
  ASSERT_TRUE(responder.serve(*server));
  ASSERT_TRUE(ready(fut));
  // Neither child may change a setting: one has an unknown category name, the other a known name
  // under the wrong tag. An event is dispatched all the same, with no change flag set.
  handlePrivacySettingsNotification(
      *cli, {}, Node{"privacy", {}, binary::Nodes{category("bogus", "x"), Node{"other", {{"name", "status"}}, {}}}});
  EXPECT_EQ(privacyQueries(), 1u);

  // Held to the end of the test while changes is read. This works because cached does not take the
  // same mutex.
  std::lock_guard lk(mu);
  ASSERT_EQ(changes.size(), 2u);
  auto want = responder.settings;
  // The server still has its old "last". The notified value is laid over the fetched settings, and
  // that merged result is expected in both the event and the cache.
  want["last"] = "none";
  EXPECT_EQ(asMap(changes[0].NewSettings), want);
  EXPECT_EQ(cached(), want);
  EXPECT_TRUE(changes[0].LastSeenChanged);
  events::PrivacySettings none;
  // LastSeenChanged is left out so that the other nine flags can be compared with a default event
  // in one go, while it is checked on its own.
  auto flags = [](const events::PrivacySettings& e) {
    return std::vector<bool>{e.GroupAddChanged, e.StatusChanged, e.ProfileChanged, e.ReadReceiptsChanged,
                             e.OnlineChanged, e.CallAddChanged, e.MessagesChanged, e.DefenseChanged,
                             e.StickersChanged};
  };
  EXPECT_EQ(flags(changes[0]), flags(none));
  EXPECT_EQ(flags(changes[1]), flags(none));
  EXPECT_FALSE(changes[1].LastSeenChanged);
  EXPECT_EQ(asMap(changes[1].NewSettings), want);
}

TEST_F(PrivacyTest, NotificationWithoutSettingsIsDropped) {
  responder.fault = PrivacyResponder::Fault::ServerError;
  auto fut = async([&] {
    handlePrivacySettingsNotification(*cli, {}, Node{"privacy", {}, {}});
    return 0;
  });
  ASSERT_TRUE(responder.serve(*server));
  ASSERT_TRUE(ready(fut));
  // With an empty cache and a failed fetch there is nothing to apply the change to, so no event is
  // sent and the cache stays empty.
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(cli->privacySettingsCache.load());
  EXPECT_EQ(log->count("Failed to fetch privacy settings when handling change: info query returned status 500"), 1u);
}

TEST(PrivacyParse, MissingAttributesReadAsEmpty) {
  PrivacySettings s;
  s.LastSeen = "all";
  // The settings are changed in place and the event tells what was touched. A category without a
  // value overwrites "all" with an empty string and counts as a change; one without a name matches
  // no field, so its "x" ends up nowhere.
  auto evt = parsePrivacySettings(
      Node{"privacy", {}, binary::Nodes{Node{"category", {{"name", "last"}}, {}}, Node{"category", {{"value", "x"}}, {}}}},
      s);
  EXPECT_TRUE(evt.LastSeenChanged);
  EXPECT_EQ(s.LastSeen, "");
  EXPECT_EQ(asMap(s), asMap(PrivacySettings{}));
}

// Answers the next iq with an empty result and returns it.
std::optional<Node> answerNext(fakes::ServerConn& server, binary::Value content = {}) {
  auto q = server.expect(fakes::stanza("iq"));
  // The answer carries the query's own id, which ties it to the waiting call. Nothing is sent if
  // no query came, and callers see that as an empty optional.
  if (q) (void)server.send(iqAnswer(idOf(*q), "result", std::move(content)));
  return q;
}

TEST_F(PrivacyTest, DisappearingTimerInWholeSeconds) {
  // Fractions of a second are cut off, not rounded: 1900 ms gives "1". Seven days give 7 * 24 *
  // 3600 = 604800, and zero is still sent as "0".
  const std::pair<kvt::Millis, std::string> cases[] = {
      {kvt::Millis(7LL * 24 * 3600 * 1000), "604800"}, {kvt::Millis(1900), "1"}, {kvt::Millis(0), "0"}};
  for (const auto& [timer, want] : cases) {
    SCOPED_TRACE(want);
    auto fut = async([&, t = timer] { return SetDefaultDisappearingTimer(cli.get(), {}, t); });
    auto q = answerNext(*server);
    ASSERT_TRUE(q);
    ASSERT_TRUE(ready(fut));
    EXPECT_FALSE(fut.get());
    EXPECT_EQ(q->Attrs.find("xmlns")->toString(), "disappearing_mode");
    EXPECT_EQ(q->Attrs.find("type")->toString(), "set");
    EXPECT_EQ(q->GetChildByTag("disappearing_mode").Attrs.find("duration")->toString(), want);
  }
}

TEST_F(PrivacyTest, PushConfiguration) {
  // The attribute sets the answer apart from the bare settings element in the request. The call
  // returns the enclosing node, so the test looks the element up in it.
  Node answer{"settings", {{"platform", "x"}}, {}};
  auto got = async([&] { return GetServerPushNotificationConfig(cli.get(), {}); });
  auto q = answerNext(*server, binary::Nodes{answer});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Attrs.find("xmlns")->toString(), "urn:xmpp:whatsapp:push");
  EXPECT_EQ(q->Attrs.find("type")->toString(), "get");
  EXPECT_EQ(q->GetChildren().at(0), (Node{"settings", {}, {}}));
  ASSERT_TRUE(ready(got));
  auto r = got.get();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->GetChildByTag("settings"), answer);

  // The attributes supplied by the config object must appear unchanged on the "config" element.
  // The object outlives the call that captures it by reference.
  struct Config final : PushConfig {
    binary::Attrs GetPushConfigAttrs() const override { return {{"id", "token-1"}, {"platform", "fcm"}}; }
  } config;
  auto reg = async([&] { return RegisterForPushNotifications(cli.get(), {}, config); });
  q = answerNext(*server);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Attrs.find("type")->toString(), "set");
  EXPECT_EQ(q->GetChildren().at(0), (Node{"config", {{"id", "token-1"}, {"platform", "fcm"}}, {}}));
  ASSERT_TRUE(ready(reg));
  EXPECT_FALSE(reg.get());
}

}  // namespace
}  // namespace wa::users
