/*
 * Drives device lookups, number checks, user info and raw usync queries through a logged-in
 * client. A client call waits for its reply, so a test starts it on another thread, takes the
 * query on its own, answers it and then waits for the future. Replies come from the directory
 * filled in SetUp, or are built by hand where a test needs a refusal or an odd shape. What carries
 * over between calls is the client's device cache, whose lock a test must take and give back when
 * it looks inside.
 */
#include "users/usync.h"

#include "client/errors.h"
#include "users/profiles.h"
#include "users/tc_tokens.h"
#include "users_fixture.h"

namespace wa::users::test {
namespace {

// Counts over the whole connection by namespace, so queries under another one, such as the
// messenger device query, do not add to it.
size_t usyncCount(fakes::ServerConn& s) {
  size_t n = 0;
  for (const auto& r : s.record())
    if (attr(r, "xmlns") == "usync") n++;
  return n;
}

// Text keeps device and server visible when a comparison fails.
std::vector<std::string> texts(const std::vector<JID>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.String());
  return out;
}

// Adds a logged-in connection and two known users: one with a LID and a hosted device 12, one with
// two plain devices and no LID.
class UsyncTest : public UsersTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it creates the client and connector that up needs.
    UsersTest::SetUp();
    dir.add(dirUser("4915550001", "777", {0, 3, 12}, {12}));
    dir.add(dirUser("4915550002", "", {0, 2}));
    server = up();
  }
  std::shared_ptr<fakes::ServerConn> server;
};

TEST_F(UsyncTest, DeviceListsAreQueriedOnceThenServedFromTheCache) {
  // The same person is asked for in both address forms. They count as two users, and the devices
  // come back in the form used to ask.
  auto first = async([&] { return GetUserDevices({}, *cli, {pn("4915550001"), lid("777")}); });
  auto req = fakes::answerUsync(*server, dir);
  ASSERT_TRUE(req && ready(first));
  auto r = first.get();
  ASSERT_FALSE(r.err) << r.err.message();
  // Device 12 is hosted, so it moves to the hosted server, or to hosted.lid when asked for by LID;
  // the others stay on the user's own server.
  EXPECT_EQ(texts(r.value),
            (std::vector<std::string>{"4915550001@s.whatsapp.net", "4915550001:3@s.whatsapp.net",
                                      "4915550001:12@hosted", "777@lid", "777:3@lid", "777:12@hosted.lid"}));

  // The stanza: a usync query for devices in message context, both users in the list.
  EXPECT_EQ(attr(*req, "type"), "get");
  EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
  const Node& us = req->GetChildByTag("usync");
  EXPECT_EQ(attr(us, "mode"), "query");
  EXPECT_EQ(attr(us, "context"), "message");
  EXPECT_EQ(attr(us, "last"), "true");
  EXPECT_EQ(attr(us, "index"), "0");
  // rfind from position 0 is a prefix test: the sid starts with the client's unique ID and may go
  // on after it.
  EXPECT_EQ(attr(us, "sid").rfind(cli->uniqueID(), 0), 0u);
  EXPECT_EQ(us.GetChildren().at(0).Tag, "query");
  EXPECT_EQ(us.GetChildren().at(1).Tag, "list");
  EXPECT_EQ(fakes::usyncProtocols(*req), std::vector<std::string>{"devices"});
  EXPECT_EQ(attr(us.GetChildByTag("query", "devices"), "version"), "2");
  ASSERT_EQ(fakes::usyncUsers(*req).size(), 2u);
  EXPECT_EQ(attr(fakes::usyncUsers(*req)[1], "jid"), "777@lid");

  // Cached under the answered JID with the hash the server would compute.
  {
    // acquire returns an error, so false means the lock was taken. The checks up to the release
    // are EXPECTs, because an ASSERT would leave the test with the lock held and block later
    // lookups.
    ASSERT_FALSE(cli->userDevicesCacheLock.acquire({}));
    const auto& entry = cli->userDevicesCache.at(pn("4915550001"));
    EXPECT_EQ(entry.dhash, fakes::participantHash(dir.devicesOf(pn("4915550001"))));
    EXPECT_EQ(entry.devices, dir.devicesOf(pn("4915550001")));
    cli->userDevicesCacheLock.release();
  }

  // Cached users and bots come first in request order, then the queried ones.
  const JID bot = pn("13135550002");
  // The uncached user is named first but comes out last. The bot yields its own JID and does not
  // appear in the query.
  auto second = async([&] { return GetUserDevices({}, *cli, {pn("4915550002"), lid("777"), bot}); });
  auto req2 = fakes::answerUsync(*server, dir);
  ASSERT_TRUE(req2 && ready(second));
  ASSERT_EQ(fakes::usyncUsers(*req2).size(), 1u) << "only the uncached user is asked";
  EXPECT_EQ(texts(second.get().value),
            (std::vector<std::string>{"777@lid", "777:3@lid", "777:12@hosted.lid", bot.String(),
                                      "4915550002@s.whatsapp.net", "4915550002:2@s.whatsapp.net"}));

  // This lookup runs on the test thread, where nobody could answer a query, so it has to be served
  // from the cache: two devices and three make the five.
  size_t before = server->record().size();
  auto third = GetUserDevices({}, *cli, {pn("4915550002"), pn("4915550001")});
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.value.size(), 5u);
  EXPECT_EQ(server->record().size(), before) << "a cached lookup sends nothing";
  auto empty = GetUserDevices({}, *cli, {});
  EXPECT_TRUE(empty.value.empty());
  EXPECT_EQ(server->record().size(), before);
}

TEST_F(UsyncTest, ASecondLookupWaitsForTheFirstAndReadsItsResult) {
  auto first = async([&] { return GetUserDevices({}, *cli, {pn("4915550002")}); });
  // The query is taken but not answered yet, which keeps the first lookup in flight while the
  // second starts.
  auto req = server->expect(fakes::stanza("iq", "usync"));
  ASSERT_TRUE(req);
  auto second = async([&] { return GetUserDevices({}, *cli, {pn("4915550002")}); });
  // The second waits on the cache lock, which the first holds across its query.
  auto capped = std::chrono::steady_clock::now() + kCap;
  // The second thread needs time to reach the lock. Without this wait the reply could arrive
  // first, and the test would show a plain cache hit instead of a waiting lookup.
  while (cli->userDevicesCacheLock.waiting() == 0 && std::chrono::steady_clock::now() < capped)
    std::this_thread::yield();
  ASSERT_EQ(cli->userDevicesCacheLock.waiting(), 1u);
  Nodes devs{Node{"device", {{"id", "0"}}, {}}};
  server->send(fakes::iqResult(*req, Nodes{Node{"usync", {}, Nodes{Node{"list", {}, Nodes{Node{
      "user", {{"jid", pn("4915550002")}}, Nodes{Node{"devices", {}, Nodes{Node{"device-list", {}, devs}}}}}}}}}}));
  ASSERT_TRUE(ready(first) && ready(second));
  EXPECT_EQ(second.get().value.size(), 1u);
  // A second query would mean that the waiter did not look at the cache again after getting the
  // lock.
  EXPECT_EQ(usyncCount(*server), 1u);
}

TEST_F(UsyncTest, DevicesThatDoNotFitAreSkippedNotTruncated) {
  // Device ids are 16 bits wide. Cut to that size, 70000 would turn into 4464 and -1 into 65535; x
  // is no number, and the key element is not a device. 65535 is the largest id that fits and is
  // kept.
  Node devices{"devices", {}, Nodes{Node{"device-list", {}, Nodes{
      Node{"device", {{"id", "0"}}, {}},
      Node{"device", {{"id", "70000"}}, {}},
      Node{"device", {{"id", "-1"}}, {}},
      Node{"device", {{"id", "x"}}, {}},
      Node{"key", {{"id", "5"}}, {}},
      Node{"device", {{"id", "65535"}, {"is_hosted", "true"}}, {}},
  }}}};
  auto got = parseDeviceList(pn("4915550003"), devices, log.get());
  EXPECT_EQ(texts(got), (std::vector<std::string>{"4915550003@s.whatsapp.net", "4915550003:65535@hosted"}));
  EXPECT_EQ(log->count("Skipping device 70000 of 4915550003@s.whatsapp.net"), 1u);
  EXPECT_EQ(log->count("Skipping device -1 of"), 1u);
  // A different element, or a devices element without a list, gives no devices and not an error.
  // The logger may be left out.
  EXPECT_TRUE(parseDeviceList(pn("1"), Node{"user", {}, {}}).empty());
  EXPECT_TRUE(parseDeviceList(pn("1"), Node{"devices", {}, {}}).empty());

  // Through the cache as well: the out-of-range id never becomes another device.
  dir.add(dirUser("4915550004", "", {0, 70000, 4464}));
  // The directory also lists a real device 4464, the value 70000 would be cut to, so a truncated
  // id would show up as a duplicate.
  auto r = async([&] { return GetUserDevices({}, *cli, {pn("4915550004")}); });
  ASSERT_TRUE(fakes::answerUsync(*server, dir) && ready(r));
  EXPECT_EQ(texts(r.get().value),
            (std::vector<std::string>{"4915550004@s.whatsapp.net", "4915550004:4464@s.whatsapp.net"}));
}

TEST_F(UsyncTest, CachedEmptyListsAreAskedAgain) {
  dir.add(dirUser("4915550005", "", {}));
  // Both rounds must send a query. If the empty result counted as a cache hit, the second round
  // would find nothing to answer.
  for (int i = 0; i < 2; i++) {
    auto r = async([&] { return GetUserDevices({}, *cli, {pn("4915550005")}); });
    ASSERT_TRUE(fakes::answerUsync(*server, dir) && ready(r));
    EXPECT_TRUE(r.get().value.empty());
  }
  EXPECT_EQ(usyncCount(*server), 2u);
}

TEST_F(UsyncTest, RequestErrors) {
  // This call and the next fail on their arguments, before a stanza is sent, which the zero count
  // confirms.
  EXPECT_EQ(usync({}, *cli, {pn("1")}, "query", "message", {}, {UsyncQueryExtras{}, UsyncQueryExtras{}}).err.message(),
            "only one extra parameter may be provided to usync()");
  EXPECT_EQ(GetUserDevices({}, *cli, {JID("1203630001", GroupServer)}).err.message(), "unknown user server 'g.us'");
  EXPECT_EQ(usyncCount(*server), 0u);

  // The same user is looked up again below. That works because a refused query leaves no entry, so
  // the second lookup sends its own.
  auto refused = async([&] { return GetUserDevices({}, *cli, {pn("4915550001")}); });
  auto req = server->expect(fakes::stanza("iq", "usync"));
  ASSERT_TRUE(req);
  server->send(fakes::iqError(*req, 500, "internal-server-error"));
  ASSERT_TRUE(ready(refused));
  auto err = refused.get().err;
  // The server's error must still be found beneath the text added in front of it, so callers can
  // match on the code.
  EXPECT_TRUE(client::matches(err, client::IQError{500, "internal-server-error", nullptr, nullptr}));
  EXPECT_EQ(err.message().rfind("failed to send usync query: ", 0), 0u);

  auto noList = async([&] { return GetUserDevices({}, *cli, {pn("4915550001")}); });
  req = server->expect(fakes::stanza("iq", "usync"));
  ASSERT_TRUE(req);
  server->send(fakes::iqResult(*req, Nodes{Node{"usync", {}, {}}}));
  ASSERT_TRUE(ready(noList));
  const kvt::Error noListErr = noList.get().err;
  auto missing = kvt::as<client::ElementMissingError>(noListErr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Tag, "list");
  EXPECT_EQ(missing->In, "response to usync query");
}

TEST_F(UsyncTest, MessengerUsersGoToTheirOwnQueryInChunks) {
  std::vector<JID> users;
  // Sixteen is one more than a chunk holds, so the lookup needs two queries, of 15 users and of 1.
  for (int i = 0; i < 16; i++) users.emplace_back("10000" + std::to_string(i), MessengerServer);
  auto r = async([&] { return GetUserDevices({}, *cli, users); });
  // Plays the server for one chunk and returns how many users it asked for, or 0 if no query came.
  // The calls must follow the order of the chunks.
  auto answer = [&](bool fail) {
    auto req = server->expect(fakes::stanza("iq", "fbid:devices"));
    EXPECT_TRUE(req);
    if (!req) return size_t(0);
    const auto& asked = req->GetChildByTag("users").GetChildren();
    if (fail) {
      server->send(fakes::iqError(*req, 500, "internal-server-error"));
    } else {
      Nodes out;
      for (const auto& u : asked)
        out.push_back(Node{"user", {{"jid", *u.Attrs.find("jid")->jid()}},
                           Nodes{Node{"devices", {{"dhash", "h"}}, Nodes{Node{"device", {{"id", "1"}}, {}}}}}});
      server->send(fakes::iqResult(*req, Nodes{Node{"users", {}, std::move(out)}}));
    }
    return asked.size();
  };
  EXPECT_EQ(answer(false), 15u);
  EXPECT_EQ(answer(true), 1u);
  ASSERT_TRUE(ready(r));
  auto res = r.get();
  // One failed chunk fails the whole lookup: the devices already received are not returned,
  // although their cache entries remain.
  EXPECT_TRUE(res.err);
  EXPECT_TRUE(res.value.empty());
  EXPECT_EQ(usyncCount(*server), 0u);
  ASSERT_FALSE(cli->userDevicesCacheLock.acquire({}));
  EXPECT_EQ(cli->userDevicesCache.at(users[0]).dhash, "h") << "entries of the first chunk stay";
  cli->userDevicesCacheLock.release();
}

TEST_F(UsyncTest, NumbersAreCheckedAndLIDPairsStored) {
  auto r = async([&] { return IsOnWhatsApp({}, *cli, {"+4915550001", "4915550099"}); });
  auto req = fakes::answerUsync(*server, dir);
  ASSERT_TRUE(req && ready(r));
  const auto& users = fakes::usyncUsers(*req);
  ASSERT_EQ(users.size(), 2u);
  const auto& contact = users[0].GetChildByTag("contact").Content;
  ASSERT_TRUE(contact.text() || contact.bytes());
  // The content may be held as text or as bytes, so both are accepted. The number goes out as
  // typed, plus sign included, with the suffix added.
  EXPECT_EQ(contact.text() ? *contact.text() : contact.bytes()->str(), "+4915550001@c.us");
  // The number travels as content of the contact child; it is not known to be a user yet, so there
  // is no jid attribute.
  EXPECT_TRUE(users[0].Attrs.empty());
  const Node& us = req->GetChildByTag("usync");
  EXPECT_EQ(attr(us, "mode"), "query");
  EXPECT_EQ(attr(us, "context"), "interactive");
  EXPECT_EQ(fakes::usyncProtocols(*req),
            (std::vector<std::string>{"contact", "business", "disappearing_mode", "username"}));
  auto res = r.get();
  ASSERT_FALSE(res.err);
  ASSERT_EQ(res.value.size(), 2u);
  // The suffix is cut off again, so a caller can match the answer to the number it passed in.
  EXPECT_EQ(res.value[0].Query, "+4915550001");
  EXPECT_TRUE(res.value[0].IsIn);
  // When the server knows a LID, that becomes the JID and the phone number moves to its own field.
  EXPECT_EQ(res.value[0].JID, lid("777"));
  EXPECT_EQ(res.value[0].PhoneNumber, pn("4915550001"));
  EXPECT_FALSE(res.value[1].IsIn);
  // The pair is saved as a side effect of the check, so later lookups by number can find the LID.
  EXPECT_EQ(lids->GetLIDForPN({}, pn("4915550001")).value, lid("777"));

  // A user without any address is left out; pn_jid alone is the JID; content without the
  // suffix is taken whole.
  auto r2 = async([&] { return IsOnWhatsApp({}, *cli, {"1", "2"}); });
  auto req2 = server->expect(fakes::stanza("iq", "usync"));
  ASSERT_TRUE(req2);
  server->send(fakes::iqResult(*req2, Nodes{Node{"usync", {}, Nodes{Node{"list", {}, Nodes{
      Node{"user", {}, Nodes{Node{"contact", {{"type", "in"}}, binary::Bytes("1@c.us")}}},
      Node{"user", {{"pn_jid", pn("2")}}, Nodes{Node{"contact", {{"type", "in"}}, binary::Bytes("2")}}},
  }}}}}));
  ASSERT_TRUE(ready(r2));
  auto res2 = r2.get();
  ASSERT_EQ(res2.value.size(), 1u);
  EXPECT_EQ(res2.value[0].JID, pn("2"));
  EXPECT_EQ(res2.value[0].Query, "2");
}

TEST_F(UsyncTest, UserInfoCarriesTokensAndStoresBusinessNamesAsLabels) {
  // Index 0 is the user added first in SetUp, 4915550001.
  dir.users()[0].status = "Merhaba";
  dir.users()[0].pictureID = "pic-1";
  dir.users()[0].verifiedNameCert = certificate("Dükkan");
  // The token is filed under the LID while the query names the phone number, so the mapping on the
  // next line is what lets GetUserInfo attach it.
  putToken(lid("777"), "tok", clock->nowMs());
  lids->PutLIDMapping({}, lid("777"), pn("4915550001"));
  auto r = async([&] { return GetUserInfo({}, *cli, {pn("4915550001"), pn("4915550002")}); });
  auto req = fakes::answerUsync(*server, dir);
  ASSERT_TRUE(req && ready(r));
  const Node& us = req->GetChildByTag("usync");
  EXPECT_EQ(attr(us, "mode"), "full");
  EXPECT_EQ(attr(us, "context"), "background");
  EXPECT_EQ(fakes::usyncProtocols(*req),
            (std::vector<std::string>{"business", "status", "picture", "devices", "lid"}));
  const auto& users = fakes::usyncUsers(*req);
  EXPECT_EQ(users[0].GetChildByTag("tctoken").Content.bytes()->str(), "tok");
  // An absent token is no error: the user is still asked about, just without a tctoken child.
  EXPECT_TRUE(users[1].GetChildren().empty()) << "no token, no child";
  auto res = r.get();
  ASSERT_FALSE(res.err);
  const auto& info = res.value.at(pn("4915550001"));
  EXPECT_EQ(info.Status, "Merhaba");
  EXPECT_EQ(info.PictureID, "pic-1");
  EXPECT_EQ(info.LID, lid("777"));
  EXPECT_EQ(info.Devices.size(), 3u);
  // A user without a status still has an entry, with the field left empty.
  EXPECT_EQ(res.value.at(pn("4915550002")).Status, "");
  ASSERT_TRUE(info.VerifiedName);
  EXPECT_EQ(verifiedNameText(*info.VerifiedName), "Dükkan");
  // The name is filed under both address forms, so it can be found by number and by LID.
  EXPECT_EQ(stores->businessNames[pn("4915550001")], "Dükkan") << "kept as the contact's label";
  EXPECT_EQ(stores->businessNames[lid("777")], "Dükkan");
}

TEST_F(UsyncTest, BotUsersAskForTheLastMatchingPersona) {
  const JID bot = pn("13135550002");
  UsyncQueryExtras extra;
  // The bot has two entries, and the later one must win. The entry between them belongs to another
  // bot and must not leak into this one.
  extra.BotListInfo = {{bot, "first"}, {pn("13135550003"), "other"}, {bot, "last"}};
  auto r = async([&] {
    // Called directly, usync does put bots in the list, unlike GetUserDevices, which resolves them
    // without a query.
    return usync({}, *cli, {bot, pn("13135550009")}, "query", "interactive",
                 {Node{"bot", {}, Nodes{Node{"profile", {{"v", "1"}}, {}}}}}, {extra});
  });
  auto req = fakes::answerUsync(*server, dir);
  ASSERT_TRUE(req && ready(r));
  const auto& users = fakes::usyncUsers(*req);
  EXPECT_EQ(attr(users[0].GetChildByTag("bot", "profile"), "persona_id"), "last");
  // No entry matches this user, so no persona may be filled in; attr gives the empty string for a
  // missing attribute as well.
  EXPECT_EQ(attr(users[1].GetChildByTag("bot", "profile"), "persona_id"), "");
}

}  // namespace
}  // namespace wa::users::test
