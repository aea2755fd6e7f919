// The public client's own operations reach the server through the layer that owns each, and
// its media transfers, the bridge's included, share the client's one media connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "api/bridge.h"
#include "api/client.h"
#include "client/group_cache.h"
#include "media/conn.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/responders_media.h"
#include "wa/responders_users.h"
#include "wa/server_conn.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;

// The fixture gives each test a connected client over the in-memory connector, marked as logged in
// without a login exchange. The first test drives the public calls one at a time and looks in the
// server's record for the stanza each one produced. The second overlaps two downloads and counts
// the media queries, and the third calls the groups hook directly and inspects the cache. Calls
// that wait for the server run on another thread under a time limit, so a lost answer shows up as
// a failed assertion.
constexpr auto kOpsCap = 10s;

// Member order matters: cli is built from device, facts, clock and connector, so these must be
// declared before it.
struct ApiOperations : ::testing::Test {
  void SetUp() override {
    device->SetID(JID("15550001", 0, 7, DefaultUserServer));
    device->SetPushName("Vexa");
    ASSERT_FALSE(cli.Connect());
    server = connector->next();
    ASSERT_TRUE(server);
    cli.core().setLoggedIn(true);
  }
  void TearDown() override { cli.Disconnect(); }

  std::shared_ptr<const protocol::Facts> facts = fake::testFacts();
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::MemConnector> connector = std::make_shared<fakes::MemConnector>(facts);
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  // The lambda runs during member initialisation, when server is still null; SetUp fills that in
  // after Connect.
  Client cli{device, std::make_shared<fakes::RecordingLogger>(), [this] {
               ClientDeps d{facts, clock, connector, nullptr};
               d.keepAlive = false;
               return d;
             }()};
  std::shared_ptr<fakes::ServerConn> server;
};

// Each operation sends its stanza (every query is refused, so each ends at once).
TEST_F(ApiOperations, UserOperationsReachTheServer) {
  // Returning false leaves other stanzas, such as presence, unanswered.
  server->addResponder([](fakes::ServerConn& conn, const binary::Node& n) {
    if (n.Tag != "iq") return false;
    (void)conn.send(fakes::iqError(n, 404, "item-not-found"));
    return true;
  });
  const JID peer("15550002", DefaultUserServer);
  // An empty xmlns marks the stanzas that are not queries.
  struct Case {
    const char* name;
    std::string tag, xmlns;
    std::function<void()> call;
  };
  // The iq calls drop their results, because the refusal is expected. The presence and chat state
  // calls wait for no answer, so they must return no error.
  const Case cases[] = {
      {"IsOnWhatsApp", "iq", "usync", [&] { (void)cli.IsOnWhatsApp({}, {"+15550002"}); }},
      {"GetUserInfo", "iq", "usync", [&] { (void)cli.GetUserInfo({}, {peer}); }},
      {"GetPrivacySettings", "iq", "privacy", [&] { (void)cli.GetPrivacySettings({}); }},
      {"SetDefaultDisappearingTimer", "iq", "disappearing_mode",
       [&] { (void)cli.SetDefaultDisappearingTimer({}, kvt::Millis(86'400'000)); }},
      {"GetServerPushNotificationConfig", "iq", "urn:xmpp:whatsapp:push",
       [&] { (void)cli.GetServerPushNotificationConfig({}); }},
      {"GetContactQRLink", "iq", "w:qr", [&] { (void)cli.GetContactQRLink({}, false); }},
      {"ResolveBusinessMessageLink", "iq", "w:qr", [&] { (void)cli.ResolveBusinessMessageLink({}, "ABC"); }},
      {"GetBotListV2", "iq", "bot", [&] { (void)cli.GetBotListV2({}); }},
      {"GetBlocklist", "iq", "blocklist", [&] { (void)cli.GetBlocklist({}); }},
      {"UpdateBlocklist", "iq", "blocklist",
       [&] { (void)cli.UpdateBlocklist({}, JID("2000001", HiddenUserServer), "unblock"); }},
      {"GetProfilePictureInfo", "iq", "w:profile:picture", [&] { (void)cli.GetProfilePictureInfo({}, peer); }},
      {"GetBusinessProfile", "iq", "w:biz", [&] { (void)cli.GetBusinessProfile({}, peer); }},
      {"GetGroupInfo", "iq", "w:g2", [&] { (void)cli.GetGroupInfo({}, JID("1203", GroupServer)); }},
      {"SendPresence", "presence", "", [&] { EXPECT_FALSE(cli.SendPresence({}, std::string(PresenceUnavailable))); }},
      {"SubscribePresence", "presence", "", [&] { EXPECT_FALSE(cli.SubscribePresence({}, peer)); }},
      {"SendChatPresence", "chatstate", "",
       [&] { EXPECT_FALSE(cli.SendChatPresence({}, peer, std::string(ChatPresenceComposing))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only stanzas from this index on count for the case. With 3 already recorded, the search
    // starts at the fourth. Without it GetUserInfo would pass on the usync query that IsOnWhatsApp
    // sent just before, and so would the second of the w:qr and blocklist pairs.
    const size_t before = server->record().size();
    auto done = std::async(std::launch::async, c.call);
    ASSERT_EQ(done.wait_for(kOpsCap), std::future_status::ready);
    auto sent = server->record();
    // An operation may send more than one stanza, so a match anywhere in the new part is enough.
    EXPECT_TRUE(std::any_of(sent.begin() + before, sent.end(), fakes::stanza(c.tag, c.xmlns)));
  }
}

// Two downloads started together, one through the bridge's media handle, send one query.
TEST_F(ApiOperations, DownloadsShareTheClientsMediaConnection) {
  fakes::MediaConnResponder responder(server);  // no hosts: each download ends after its refresh
  WAWebProtobufsE2E::Message msg;
  auto* img = msg.mutable_imagemessage();
  img->set_directpath("/v/t62/img?ccb=1");
  img->set_mediakey(std::string(32, 'k'));
  img->set_fileencsha256(std::string(32, 'e'));
  img->set_filesha256(std::string(32, 'p'));
  events::Message evt;
  // The event gets its own copy of the message, while img still points into msg for the direct
  // download.
  evt.Message = std::make_shared<WAWebProtobufsE2E::Message>(msg);

  // The answer is held before either download starts. Otherwise the first could finish its refresh
  // before the second asks, and the two would never overlap.
  responder.hold();
  auto viaBridge = std::async(std::launch::async, [&] {
    return downloadPart({}, *mediaFor(cli), evt, MediaPart::Image).err;
  });
  auto viaClient = std::async(std::launch::async, [&] { return cli.Download({}, *img).err; });
  auto until = std::chrono::steady_clock::now() + kOpsCap;
  // Either download may be the one that sends the query. The loop ends once one query is out and
  // the other download is counted as waiting, or when the time limit passes.
  while (!(responder.seen() == 1 && cli.mediaClient().refreshWaiting() == 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(responder.seen(), 1) << "one query out, the other download waits for it";
  // Both futures depend on this answer, so it has to be released before they are waited for.
  responder.release();
  ASSERT_EQ(viaBridge.wait_for(kOpsCap), std::future_status::ready);
  ASSERT_EQ(viaClient.wait_for(kOpsCap), std::future_status::ready);
  // Both fail with the same error, which shows that the waiting download also got the result of
  // the refresh.
  EXPECT_TRUE(kvt::is(viaBridge.get(), media::ErrNoMediaHosts));
  EXPECT_TRUE(kvt::is(viaClient.get(), media::ErrNoMediaHosts));
  // Still one after both have ended: the waiting download did not send a query of its own
  // afterwards.
  EXPECT_EQ(responder.queries(), 1);
}

// The group cache hook is the groups layer's: it drops the group's record.
TEST_F(ApiOperations, GroupCacheHookDropsTheRecord) {
  const JID group("1203", GroupServer);
  {
    // The lock lasts for this block only, so it is released before the hook works on the same
    // cache.
    client::GroupCacheLock lk(cli.core().groupCache, {});
    ASSERT_TRUE(lk.ok());
    // An empty record will do, since the test looks only at whether the group has an entry.
    cli.core().groupCache.putLocked(group, client::groupMetaCache{});
  }
  cli.core().hooks().groups->invalidateGroup(cli.core(), group);
  // The lookup needs the lock again, and a null result means that the entry is gone.
  client::GroupCacheLock lk(cli.core().groupCache, {});
  ASSERT_TRUE(lk.ok());
  EXPECT_EQ(cli.core().groupCache.findLocked(group), nullptr);
}

}  // namespace
}  // namespace wa::api
