/*
 * Covers profile pictures, push and business names, verified names, business profiles and the
 * status message. Picture queries run through async while a fake answer is served from the
 * directory, and the recorded request or the returned result is then checked. Name updates are
 * called directly and judged by the store's contents and the dispatched events. The parsers are
 * fed hand-built nodes and need no client at all, and the status message ends in a recording hook
 * instead of the network.
 */
#include "users/profiles.h"

#include "client/errors.h"
#include "proto/codec.h"
#include "users_fixture.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace wa::users::test {
namespace {

TEST_F(UsersTest, ProfilePictureAnswersAndErrors) {
  auto server = up();
  auto u = dirUser("4915550001");
  // The directory supplies the picture for the last case, whose result must carry this id.
  u.pictureID = "pic-7";
  dir.add(u);
  struct Case {
    const char* name;
    int code;                       // an iq error instead of a result
    std::optional<int> status;      // the picture's "status"
    bool noPicture;
    std::string existingID;
    const kvt::Sentinel* is;        // expected sentinel, or null
    const client::IQError* iq;      // the IQ error it must still match, or null
    bool info;                      // an info is returned
    std::string errText;
  };
  // An empty errText with info false means "unchanged": the call returns neither an error nor a
  // picture, so callers must be ready for both to be absent. An answer without a picture counts as
  // unchanged only when an existing id was given; with an empty one it is an error.
  const Case cases[] = {
      {"hidden", 401, {}, false, "", &client::ErrProfilePictureHidden, &client::ErrIQNotAuthorized, false,
       "the user has hidden their profile picture from you"},
      {"not set", 404, {}, false, "", &client::ErrProfilePictureNotSet, &client::ErrIQItemNotFound, false,
       "that user or group does not have a profile picture"},
      {"other iq error", 500, {}, false, "", nullptr, nullptr, false,
       "info query returned status 500: internal-server-error"},
      {"status 204", 0, 204, false, "", &client::ErrProfilePictureNotSet, nullptr, false,
       "that user or group does not have a profile picture"},
      {"status 304", 0, 304, false, "pic-6", nullptr, nullptr, false, ""},
      {"unchanged without picture", 0, {}, true, "pic-6", nullptr, nullptr, false, ""},
      {"missing picture", 0, {}, true, "", nullptr, nullptr, false,
       "missing <picture> element in response to profile picture query"},
      {"picture", 0, {}, false, "", nullptr, nullptr, true, ""},
  };
  const std::map<int, std::string> iqTexts{
      {401, "not-authorized"}, {404, "item-not-found"}, {500, "internal-server-error"}};
  for (const auto& c : cases) {
    GetProfilePictureParams p;
    p.ExistingID = c.existingID;
    auto got = async([&] { return GetProfilePictureInfo({}, *cli, pn("4915550001"), p); });
    fakes::PictureAnswer answer;
    answer.errorCode = c.code;
    // The lookup throws for a code that is not in iqTexts, so a new error case needs an entry
    // there too.
    if (c.code) answer.errorText = iqTexts.at(c.code);
    answer.status = c.status;
    answer.noPicture = c.noPicture;
    ASSERT_TRUE(fakes::answerProfilePicture(*server, dir, answer)) << c.name;
    ASSERT_TRUE(ready(got)) << c.name;
    auto r = got.get();
    if (c.is) {
      EXPECT_TRUE(kvt::is(r.err, *c.is)) << c.name;
    }
    // A 401 or 404 must match the picture sentinel and also the IQ error behind it. Status 204
    // comes in a successful result, so there the sentinel must stand alone with no IQ error
    // inside.
    if (c.iq) {
      EXPECT_TRUE(client::matches(r.err, *c.iq)) << c.name;
    } else if (c.is) {
      EXPECT_FALSE(kvt::as<client::IQError>(r.err)) << c.name << ": not wrapped";
    }
    if (c.errText.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.message();
    } else {
      EXPECT_EQ(r.err.message(), c.errText) << c.name;
    }
    EXPECT_EQ(r.value.has_value(), c.info) << c.name;
    if (c.info) {
      EXPECT_EQ(r.value->ID, "pic-7");
      EXPECT_EQ(r.value->URL, "https://pps.test/pic.jpg");
      EXPECT_EQ(r.value->Type, "image");
      EXPECT_EQ(r.value->DirectPath, "/v/pic.jpg");
      EXPECT_EQ(r.value->Hash, "hash");
    }
  }
}

TEST(ProfilePictureParse, MalformedAttributesAndHash) {
  // The hash breaks off at "*", which is not a base64 character. The four characters before it
  // decode to the three bytes "has", and these are kept.
  Node answer{"iq", {}, Nodes{Node{"picture", {{"id", "1"}, {"hash", "aGFz*aA=="}, {"status", "x"}}, {}}}};
  auto r = parseProfilePictureAnswer(answer, false, false);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->Hash, "has") << "the bytes before the fault";
  // Value and error are both set: the parser returns what it could read and reports the faults
  // beside it. The loop below expects the three missing attributes together in one message, not
  // just the first.
  ASSERT_TRUE(r.err);
  for (const char* missing : {"url", "type", "direct_path"})
    EXPECT_NE(r.err.message().find(missing), std::string::npos) << r.err.message();
  // With the community flag on, the picture is looked for inside a "pictures" element, so a bare
  // "picture" is reported as missing its parent.
  auto community = parseProfilePictureAnswer(Node{"iq", {}, Nodes{Node{"picture", {}, {}}}}, true, false);
  EXPECT_NE(community.err.message().find("pictures"), std::string::npos);
}

TEST_F(UsersTest, ProfilePictureQueriesForUsersAndCommunities) {
  auto server = up();
  // Stored so that the user query has a token to attach; it must travel inside the picture
  // element.
  putToken(pn("4915550001"), "tok", clock->nowMs());
  GetProfilePictureParams p;
  p.Preview = true;
  p.CommonGID = JID("1203630001", GroupServer);
  p.PersonaID = "persona";
  p.InviteCode = "inv";
  auto user = async([&] { return GetProfilePictureInfo({}, *cli, pn("4915550001"), p); });
  auto ureq = fakes::answerProfilePicture(*server, dir);
  // The && matters: without a request there is nothing to wait for, and ureq must not be read
  // below.
  ASSERT_TRUE(ureq && ready(user));
  EXPECT_EQ(attr(*ureq, "xmlns"), "w:profile:picture");
  EXPECT_EQ(attr(*ureq, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(*ureq, "target"), "4915550001@s.whatsapp.net");
  const Node& pic = ureq->GetChildByTag("picture");
  EXPECT_EQ(attr(pic, "type"), "preview");
  EXPECT_EQ(attr(pic, "query"), "url");
  EXPECT_EQ(attr(pic, "common_gid"), "1203630001@g.us");
  EXPECT_EQ(attr(pic, "persona_id"), "persona");
  EXPECT_EQ(attr(pic, "invite"), "inv");
  EXPECT_EQ(pic.GetChildByTag("tctoken").Content.bytes()->str(), "tok");

  const JID community("1203630002", GroupServer);
  // Clears the values of the user query. Preview is off again, so the type falls back to "image".
  p = {};
  p.IsCommunity = true;
  // Set on purpose although a community query has no use for it: the request must not carry
  // common_gid. The community is named in "to" and parent_group_jid, and "target" is absent.
  p.CommonGID = JID("1203630001", GroupServer);
  auto comm = async([&] { return GetProfilePictureInfo({}, *cli, community, p); });
  auto creq = fakes::answerProfilePicture(*server, dir);
  ASSERT_TRUE(creq && ready(comm));
  EXPECT_FALSE(comm.get().err);
  EXPECT_EQ(attr(*creq, "xmlns"), "w:g2");
  EXPECT_EQ(attr(*creq, "to"), community.String());
  EXPECT_EQ(creq->Attrs.find("target"), nullptr);
  const Node& cpic = creq->GetChildByTag("pictures", "picture");
  EXPECT_EQ(attr(cpic, "parent_group_jid"), community.String());
  EXPECT_EQ(attr(cpic, "type"), "image");
  EXPECT_EQ(cpic.Attrs.find("common_gid"), nullptr);
}

TEST_F(UsersTest, PushNameUpdatesStoreBothAddressesAndDispatchOnce) {
  recordEvents();
  // No alternate address is passed to the first update, so the second stored name can only come
  // from this mapping.
  lids->PutLIDMapping({}, lid("777"), pn("4915550001"));
  updatePushName({}, *cli, pn("4915550001", 3), {}, std::nullopt, "Ayşe");
  EXPECT_EQ(stores->pushNames[pn("4915550001")], "Ayşe");
  EXPECT_EQ(stores->pushNames[lid("777")], "Ayşe");
  // Names are stored without the device part. The check uses count because indexing the map, as
  // above, would insert an empty entry for a missing key.
  EXPECT_EQ(stores->pushNames.count(pn("4915550001", 3)), 0u);
  updatePushName({}, *cli, pn("4915550001"), {}, std::nullopt, "Ayşe");  // unchanged
  MessageInfo info;
  info.ID = "M1";
  // An alternate that is passed in wins over the known mapping: the name goes to 888, not 777, and
  // device 2 is dropped.
  updatePushName({}, *cli, pn("4915550001"), lid("888", 2), info, "Ayşe K");
  EXPECT_EQ(stores->pushNames[lid("888")], "Ayşe K");
  updatePushName({}, *cli, pn("4915550009"), {}, std::nullopt, "Can");  // no alternate known

  auto evs = collect();
  // Four updates give three events. Repeating the stored name dispatches nothing, and an update
  // without an alternate still does.
  ASSERT_EQ(evs.size(), 3u);
  const auto* first = evs[0].as<events::PushName>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->JID, pn("4915550001"));
  EXPECT_EQ(first->JIDAlt, lid("777"));
  EXPECT_EQ(first->OldPushName, "");
  EXPECT_EQ(first->NewPushName, "Ayşe");
  const auto* second = evs[1].as<events::PushName>();
  EXPECT_EQ(second->JIDAlt, lid("888"));
  EXPECT_EQ(second->OldPushName, "Ayşe");
  ASSERT_TRUE(second->Message);
  EXPECT_EQ(second->Message->ID, "M1");
  EXPECT_TRUE(evs[2].as<events::PushName>()->JIDAlt.IsEmpty());

  // When the store fails, the error is logged and no event goes out, so the count stays at 3
  // although the name is new.
  stores->failNames = kvt::Error("disk gone");
  updatePushName({}, *cli, pn("4915550001"), {}, std::nullopt, "Other");
  EXPECT_EQ(collect().size(), 3u);
  EXPECT_EQ(log->count("Failed to save push name of 4915550001@s.whatsapp.net in device store: disk gone"), 1u);
}

TEST_F(UsersTest, BusinessNamesKeepTheDevicePartAndHistoryNamesDispatchNothing) {
  recordEvents();
  // The two addresses are treated differently: the first is stored and reported with its device 3,
  // while the alternate loses its device 4.
  updateBusinessName({}, *cli, pn("4915550001", 3), lid("777", 4), std::nullopt, "Dükkan");
  EXPECT_EQ(stores->businessNames[pn("4915550001", 3)], "Dükkan");
  EXPECT_EQ(stores->businessNames[lid("777")], "Dükkan");
  auto evs = collect();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].as<events::BusinessName>()->JID, pn("4915550001", 3));
  EXPECT_EQ(evs[0].as<events::BusinessName>()->NewBusinessName, "Dükkan");

  WAWebProtobufsHistorySync::Pushname a, dash, bad;
  a.set_id("4915550002@s.whatsapp.net");
  a.set_pushname("Ali");
  dash.set_id("4915550003@s.whatsapp.net");
  dash.set_pushname("-");
  // Two of the entries are not normal names: "-" must not be stored as one, and this id with two
  // "@" is no valid address. The call has to cope with both in the same batch.
  bad.set_id("a@b@c");
  bad.set_pushname("X");
  handleHistoricalPushNames({}, *cli, {&a, &dash, &bad});
  EXPECT_EQ(stores->pushNames[pn("4915550002")], "Ali");
  EXPECT_EQ(stores->pushNames.count(pn("4915550003")), 0u);
  // The one event is the business name from above, so the stored "Ali" was not announced.
  EXPECT_EQ(collect().size(), 1u);
}

TEST(VerifiedNames, ParsedAsUncheckedLabels) {
  Node good{"business", {}, Nodes{Node{"verified_name",
                                       {{"verified_level", "high"}, {"v", "2"}, {"privacy_mode_ts", "bad"}},
                                       binary::Bytes(certificate("Dükkan"))}}};
  auto r = parseVerifiedName(good);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(verifiedNameText(*r.value), "Dükkan");
  EXPECT_EQ(r.value->VerifiedLevel, "high");
  EXPECT_EQ(r.value->Version, 2);
  // An unreadable timestamp leaves the default time and does not fail the parse, unlike a broken
  // certificate.
  EXPECT_EQ(r.value->PrivacyModeTS, Time{});

  // A wrong tag, a missing child and text in place of bytes all count as "no verified name". Bytes
  // that are present but cannot be decoded are an error: both have the high bit set, so the
  // protobuf tag they start never ends.
  EXPECT_FALSE(parseVerifiedName(Node{"user", {}, {}}).value);
  EXPECT_FALSE(parseVerifiedName(Node{"business", {}, {}}).value);
  EXPECT_FALSE(parseVerifiedName(Node{"business", {}, Nodes{Node{"verified_name", {}, "text"}}}).value);
  EXPECT_TRUE(parseVerifiedName(Node{"business", {}, Nodes{Node{"verified_name", {}, binary::Bytes("\xff\xff")}}}).err);
}

TEST(BusinessProfiles, ParsedFromTheAnswer) {
  Node profile{"profile",
               {{"jid", JID("4915550001", DefaultUserServer)}},
               Nodes{Node{"address", {}, binary::Bytes("Cadde 1")}, Node{"email", {}, binary::Bytes("a@b.c")},
                     Node{"business_hours", {{"timezone", "Europe/Istanbul"}},
                          Nodes{Node{"business_hours_config",
                                     {{"day_of_week", "mon"}, {"mode", "specific_hours"}, {"open_time", "540"}, {"close_time", "1080"}},
                                     {}}}},
                     Node{"categories", {}, Nodes{Node{"category", {{"id", "1"}}, binary::Bytes("Shop")}}}}};
  auto r = parseBusinessProfile(Node{"business_profile", {}, Nodes{profile}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.Address, "Cadde 1");
  EXPECT_EQ(r.value.BusinessHoursTimeZone, "Europe/Istanbul");
  ASSERT_EQ(r.value.BusinessHours.size(), 1u);
  // Opening and closing times stay strings as received; nothing is converted to a number.
  EXPECT_EQ(r.value.BusinessHours[0].CloseTime, "1080");
  ASSERT_EQ(r.value.Categories.size(), 1u);
  EXPECT_EQ(r.value.Categories[0].Name, "Shop");
  // Without profile_options the profile's own children are read as options.
  EXPECT_EQ(r.value.ProfileOptions.at("address"), "Cadde 1");
  // This element has children and no bytes of its own, so it is listed as an option with an empty
  // value.
  EXPECT_EQ(r.value.ProfileOptions.at("business_hours"), "");

  // The jid is the one part a profile cannot do without; an otherwise empty profile fails on it.
  EXPECT_EQ(parseBusinessProfile(Node{"business_profile", {}, Nodes{Node{"profile", {}, {}}}}).err.message(),
            "missing jid in business profile");
}

// Stands in for the query transport: it keeps the last id and variables and answers with an empty
// JSON object, so the caller sees a success without a connection.
class RecordingMex final : public client::MexHooks {
 public:
  kvt::Result<std::string> sendMexIQ(const kvt::Context&, client::Client&, const std::string& id,
                                     const std::string& vars) override {
    queryID = id;
    variables = vars;
    return std::string("{}");
  }
  std::string queryID, variables;
};

TEST_F(UsersTest, StatusMessageGoesThroughMex) {
  auto mex = std::make_shared<RecordingMex>();
  // The hook has to be set before the call. The test keeps its own shared pointer so that it can
  // read the recorded values afterwards.
  cli->hooks().mex = mex;
  SetStatusInput in;
  in.Duration = std::chrono::milliseconds(90700);
  ASSERT_FALSE(SetStatusMessage({}, *cli, in));
  EXPECT_EQ(mex->queryID, "4514747597968306");
  // The duration is cut to whole seconds, 90700 ms giving 90. The text was never set and must be
  // sent as an explicit null, not left out.
  EXPECT_EQ(mex->variables, R"({"input":{"text":null,"ephemeral_duration_sec":90}})");
}

}  // namespace
}  // namespace wa::users::test
