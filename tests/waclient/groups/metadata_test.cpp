// Group metadata: the parsers over hand-built elements, and GetGroupInfo and the group cache
// against the fake server's w:g2 responder.
#include "groups/metadata.h"

#include "../client/client_fixture.h"
#include "people.h"
#include "store/noop.h"
#include "wa/groups.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;
using client::test::kCap;
using fakes::FakeGroup;
using fakes::RecordingLogger;


// Builds a "group" element, the input shape that parseGroupNode takes. The children default to
// none, so a case can give attributes alone.
Node group(binary::Attrs attrs, Nodes kids = {}) { return Node{"group", std::move(attrs), std::move(kids)}; }

// Counts the warning lines that contain the text. Callers pass just the fixed start of a message,
// because the error detail after it varies. The level goes in by pointer, so lines of other levels
// do not count here.
size_t warned(const RecordingLogger& log, std::string_view text) {
  kvt::LogLevel w = kvt::LogLevel::Warn;
  return log.count(text, &w);
}

// One element carries the whole range of attributes and children at once, so a value that lands in
// the wrong field shows up against its neighbours. The unknown last child must not turn the parse
// into an error.
TEST(ParseGroupNode, ReadsEveryAttributeAndChild) {
  RecordingLogger log;
  Node n = group(
      {{"id", "120363"}, {"creator", kAlicePN}, {"creator_pn", kAlicePN}, {"subject", "Shop"},
       {"s_t", "1700000001"}, {"s_o", kBobLID}, {"s_o_pn", kBobPN}, {"creation", "1600000000"},
       {"creator_country_code", "90"}, {"a_v_id", "av1"}, {"p_v_id", "pv1"}, {"size", "3"},
       {"addressing_mode", "lid"}},
      Nodes{Node{"participant", {{"jid", kAlicePN}, {"type", "superadmin"}, {"lid", kAliceLID}}, {}},
            Node{"participant", {{"jid", kBobLID}, {"type", "admin"}, {"phone_number", kBobPN},
                                 {"display_name", "+90 5** ** 22"}}, {}},
            Node{"participant", {{"jid", JID("77", InteropServer)}, {"lid", kAliceLID}}, {}},
            Node{"description", {{"id", "d1"}, {"participant", kBobLID}, {"participant_pn", kBobPN}, {"t", "1700000002"}},
                 Nodes{Node{"body", {}, binary::Bytes("Open 9-18")}}},
            Node{"announcement", {}, {}}, Node{"locked", {}, {}}, Node{"incognito", {}, {}},
            Node{"ephemeral", {{"expiration", "4294967296"}}, {}},  // 2^32: only the low 32 bits stay
            Node{"member_add_mode", {}, binary::Bytes("admin_add")},
            Node{"linked_parent", {{"jid", JID("555", GroupServer)}}, {}},
            Node{"default_sub_group", {}, {}},
            Node{"parent", {{"default_membership_approval_mode", "request_required"}}, {}},
            Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "on"}}, {}}}},
            Node{"suspended", {}, {}}, Node{"shiny_new_thing", {}, {}}});
  // The logger takes what the parser tolerates, and r.err takes what it does not. Here the error
  // must stay empty although one child is unknown.
  auto r = parseGroupNode(log, n);
  ASSERT_FALSE(r.err) << r.err.message();
  const GroupInfo& g = r.value;
  EXPECT_EQ(g.JID, JID("120363", GroupServer));
  EXPECT_EQ(g.OwnerJID, kAlicePN);
  EXPECT_EQ(g.OwnerPN, kAlicePN);
  EXPECT_EQ(g.Name, "Shop");
  EXPECT_EQ(UnixSeconds(g.NameSetAt), 1700000001);
  EXPECT_EQ(g.NameSetBy, kBobLID);
  EXPECT_EQ(g.NameSetByPN, kBobPN);
  EXPECT_EQ(UnixSeconds(g.GroupCreated), 1600000000);
  EXPECT_EQ(g.CreatorCountryCode, "90");
  EXPECT_EQ(g.AnnounceVersionID, "av1");
  EXPECT_EQ(g.ParticipantVersionID, "pv1");
  EXPECT_EQ(g.ParticipantCount, 3);
  EXPECT_EQ(g.AddressingMode, "lid");
  ASSERT_EQ(g.Participants.size(), 3u);
  // Alice's "jid" is a phone-number address, so it also fills PhoneNumber, and the LID comes from
  // the "lid" attribute. The type "superadmin" sets both admin flags, so a check of IsAdmin alone
  // covers superadmins.
  const auto& a = g.Participants[0];
  EXPECT_TRUE(a.IsAdmin && a.IsSuperAdmin);
  EXPECT_EQ(a.PhoneNumber, kAlicePN);
  EXPECT_EQ(a.LID, kAliceLID);
  // Bob is the mirror case: his "jid" is a LID, so it fills LID and "phone_number" gives the other
  // half. The type "admin" leaves the superadmin flag off.
  const auto& b = g.Participants[1];
  EXPECT_TRUE(b.IsAdmin);
  EXPECT_FALSE(b.IsSuperAdmin);
  EXPECT_EQ(b.LID, kBobLID);
  EXPECT_EQ(b.PhoneNumber, kBobPN);
  EXPECT_EQ(b.DisplayName, "+90 5** ** 22");
  const auto& other = g.Participants[2];  // neither "lid" nor the phone-number server
  EXPECT_TRUE(other.PhoneNumber.IsEmpty() && other.LID.IsEmpty());
  EXPECT_FALSE(other.IsAdmin);
  // The topic text comes from the "body" child of the description, while its id, setter and time
  // are attributes of the description itself.
  EXPECT_EQ(g.Topic, "Open 9-18");
  EXPECT_EQ(g.TopicID, "d1");
  EXPECT_EQ(g.TopicSetBy, kBobLID);
  EXPECT_EQ(g.TopicSetByPN, kBobPN);
  EXPECT_EQ(UnixSeconds(g.TopicSetAt), 1700000002);
  // These flags follow from the presence of an element, not from a value in it.
  EXPECT_TRUE(g.IsAnnounce && g.IsLocked && g.IsIncognito && g.IsEphemeral);
  // 4294967296 is 2^32, and its low 32 bits are 0. The group still counts as ephemeral above, so a
  // timer of 0 does not by itself mean that disappearing messages are off.
  EXPECT_EQ(g.DisappearingTimer, 0u);
  EXPECT_EQ(g.MemberAddMode, "admin_add");
  EXPECT_EQ(g.LinkedParentJID, JID("555", GroupServer));
  // Join approval is nested one level deeper than the other flags: it is read from the state "on"
  // of the group_join child.
  EXPECT_TRUE(g.IsDefaultSubGroup && g.IsParent && g.IsJoinApprovalRequired && g.Suspended);
  EXPECT_EQ(g.DefaultMembershipApprovalMode, "request_required");
  // An unknown child is logged once, with the group's JID and the element written out. The last
  // log line is printed on failure to show what was logged instead.
  EXPECT_EQ(log.count("Unknown element in group node 120363@g.us: <shiny_new_thing/>"), 1u)
      << (log.lines().empty() ? "" : log.lines().back().text);
  EXPECT_EQ(warned(log, "Possibly failed"), 0u);
}

// Puts one odd child at a time into a minimal group. Join approval falls back to true when no
// state is given, and a state on the mode element itself counts when group_join is absent. A
// description lacking an id is reported only once it has a body.
TEST(ParseGroupNode, ChildQuirks) {
  // The fields after the child are the expected results. For the expiration 4294967297 the timer
  // is 4294967297 - 4294967296 = 1, because the upper bits are cut off without a warning; a
  // missing or non-numeric expiration gives 0 and a warning.
  struct Case {
    const char* name;
    Node child;
    bool approval;
    bool ephemeral;
    uint32_t timer;
    bool warns;
  } cases[] = {
      {"approval state off", Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "off"}}, {}}}}, false, false, 0, false},
      {"approval without state", Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {}, {}}}}, true, false, 0, false},
      {"approval without group_join", Node{"membership_approval_mode", {}, {}}, true, false, 0, false},
      {"approval state on the node itself", Node{"membership_approval_mode", {{"state", "off"}}, {}}, false, false, 0, false},
      {"ephemeral above 32 bits", Node{"ephemeral", {{"expiration", "4294967297"}}, {}}, false, true, 1, false},
      {"ephemeral without expiration", Node{"ephemeral", {}, {}}, false, true, 0, true},
      {"ephemeral with a bad number", Node{"ephemeral", {{"expiration", "soon"}}, {}}, false, true, 0, true},
      {"description without body", Node{"description", {}, {}}, false, false, 0, false},
      {"description body without id", Node{"description", {}, Nodes{Node{"body", {}, binary::Bytes("x")}}}, false, false, 0, true},
  };
  // A fresh logger per case keeps the warning counts apart; with a shared one, the two ephemeral
  // warnings would add up.
  for (const auto& c : cases) {
    RecordingLogger log;
    auto r = parseGroupNode(log, group({{"id", "1"}}, Nodes{c.child}));
    // Faults inside a child stay out of the returned error. They reach the log alone, and the
    // group remains usable.
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(r.value.IsJoinApprovalRequired, c.approval) << c.name;
    EXPECT_EQ(r.value.IsEphemeral, c.ephemeral) << c.name;
    EXPECT_EQ(r.value.DisappearingTimer, c.timer) << c.name;
    // The text stops at the opening bracket of the error list, so the check names the faulty
    // element without fixing the wording of its errors.
    EXPECT_EQ(warned(log, "Possibly failed to parse " + c.child.Tag + " element in group node: ["), c.warns ? 1u : 0u)
        << c.name;
  }
}

// Shows that attribute errors are collected rather than ending the parse at the first one, so the
// caller gets an error and a partly filled value together.
TEST(ParseGroupNode, BrokenGroupAttributesGiveThePartialInfoAndTheErrorList) {
  RecordingLogger log;
  // Three faults in one element: the id is missing, the creator is text instead of a JID, and the
  // size 99999999999 is larger than 32 bits can hold. The subject is valid and must survive.
  auto r = parseGroupNode(log, group({{"subject", "S"}, {"creator", "not a jid value"}, {"size", "99999999999"}},
                                     Nodes{Node{"participant", {{"jid", kAlicePN}}, {}}}));
  ASSERT_TRUE(r.err);
  EXPECT_NE(as<binary::ErrorList>(r.err), nullptr);
  EXPECT_EQ(as<binary::ErrorList>(r.err)->errors.size(), 3u) << r.err.message();
  // Without an id the JID still gets the group server, with an empty user part. Code that receives
  // a partial result must therefore look at the error and not at whether the JID has a server.
  EXPECT_EQ(r.value.JID, JID("", GroupServer));
  EXPECT_EQ(r.value.Name, "S");
  // A number out of range leaves the count at 0; it is not cut down the way the ephemeral timer
  // is.
  EXPECT_EQ(r.value.ParticipantCount, 0);
  // Children are still read after the attributes have failed.
  EXPECT_EQ(r.value.Participants.size(), 1u);
}

// Calls the participant parser directly. The caller owns the attribute getter and passes it in, so
// errors gather there and can be checked after the call through OK().
TEST(ParseParticipant, LidWithoutPhoneAndAddRequests) {
  {
    Node n{"participant", {{"jid", kBobLID}, {"display_name", "Bob"}}, {}};
    auto ag = n.AttrGetter();
    auto p = parseParticipant(ag, n);
    EXPECT_EQ(p.LID, kBobLID);
    // A LID address with no "phone_number" leaves PhoneNumber empty, and the getter does not count
    // that as an error.
    EXPECT_TRUE(p.PhoneNumber.IsEmpty());
    EXPECT_FALSE(p.AddRequest);
    EXPECT_TRUE(ag.OK());
  }
  {
    // The add request hangs below a participant whose "error" attribute is set, here 403, and
    // brings its own code and expiry time.
    Node n{"participant", {{"jid", kCarolPN}, {"error", "403"}},
           Nodes{Node{"add_request", {{"code", "ABC"}, {"expiration", "1700000100"}}, {}}}};
    auto ag = n.AttrGetter();
    auto p = parseParticipant(ag, n);
    EXPECT_EQ(p.Error, 403);
    ASSERT_TRUE(p.AddRequest);
    EXPECT_EQ(p.AddRequest->Code, "ABC");
    EXPECT_EQ(UnixSeconds(p.AddRequest->Expiration), 1700000100);
  }
  {  // an add request is read only for a participant with an error, and its faults stay silent
    Node n{"participant", {{"jid", kCarolPN}, {"error", "403"}}, Nodes{Node{"add_request", {}, {}}}};
    auto ag = n.AttrGetter();
    auto p = parseParticipant(ag, n);
    // With both code and expiration missing, the request object is still created. Its presence
    // says nothing about whether its fields are filled.
    EXPECT_TRUE(p.AddRequest);
    EXPECT_TRUE(ag.OK());
    Node ok{"participant", {{"jid", kCarolPN}}, Nodes{Node{"add_request", {{"code", "X"}}, {}}}};
    // A second getter is needed because a getter belongs to the node it was made from.
    auto ag2 = ok.AttrGetter();
    EXPECT_FALSE(parseParticipant(ag2, ok).AddRequest);
  }
}

// Checks the shorter parser that returns just the JIDs and the LID to phone-number pairs. Its
// entries come in either addressing form.
TEST(ParseParticipantList, TakesDecodedJidsAndTheirPairs) {
  Node n{"add", {},
         Nodes{Node{"participant", {{"jid", kBobLID}, {"phone_number", kBobPN}}, {}},
               Node{"participant", {{"jid", kAlicePN}, {"lid", kAliceLID}}, {}},
               Node{"participant", {{"jid", kCarolPN}, {"lid", JID()}}, {}},
               Node{"participant", {{"jid", "333@s.whatsapp.net"}}, {}},  // text, not a JID
               Node{"participant", {}, {}}, Node{"other", {{"jid", kCarolPN}}, {}}}};
  // Six children give three JIDs: the text value, the participant without "jid" and the element
  // with another tag are skipped, with no error returned.
  auto [jids, pairs] = parseParticipantList(n);
  // The document order is kept, and an entry needs no partner address to be listed, as Carol
  // shows.
  EXPECT_EQ(jids, (std::vector<JID>{kBobLID, kAlicePN, kCarolPN}));
  // Pairs put the LID first whichever side stood in "jid", so Alice's entry is turned round.
  // Carol's empty "lid" gives no pair, which keeps half-filled mappings out of the store.
  EXPECT_EQ(pairs, (std::vector<store::LIDMapping>{{kBobLID, kBobPN}, {kAliceLID, kAlicePN}}));
}

// A link target can name its group in two ways: a full JID in "jid", or a bare user in "id" that
// gets the group server added.
TEST(ParseGroupLinkTarget, JidOrIdAndDefaultSubGroup) {
  auto byJID = parseGroupLinkTargetNode(
      Node{"group", {{"jid", JID("7", GroupServer)}, {"subject", "Sub"}, {"s_t", "5"}},
           Nodes{Node{"default_sub_group", {}, {}}}});
  ASSERT_FALSE(byJID.err);
  EXPECT_EQ(byJID.value.JID, JID("7", GroupServer));
  EXPECT_EQ(byJID.value.Name, "Sub");
  EXPECT_EQ(UnixSeconds(byJID.value.NameSetAt), 5);
  EXPECT_TRUE(byJID.value.IsDefaultSubGroup);
  auto byID = parseGroupLinkTargetNode(Node{"group", {{"id", "8"}}, {}});
  EXPECT_EQ(byID.value.JID, JID("8", GroupServer));
  EXPECT_FALSE(byID.value.IsDefaultSubGroup);
  // With neither "jid" nor "id" the target has no address, and that is an error.
  EXPECT_TRUE(parseGroupLinkTargetNode(Node{"group", {}, {}}).err);
}

// Checks how the small cached record is derived from a full GroupInfo, starting from an empty one
// and switching facts on step by step.
TEST(CacheRecord, FlagsAndListsFollowTheInfo) {
  GroupInfo info;
  EXPECT_TRUE(groupMetaCacheOf(info).Members.empty());
  info.IsAnnounce = true;
  EXPECT_TRUE(groupMetaCacheOf(info).ReadOnly);
  // An announcement group on its own is read-only but is not the community's announcement group;
  // that takes IsDefaultSubGroup as well, set next.
  EXPECT_FALSE(groupMetaCacheOf(info).CommunityAnnouncementGroup);
  info.IsDefaultSubGroup = true;
  info.AddressingMode = "pn";
  // Mixes phone-number and LID addresses to show that the record takes the participants' JIDs as
  // they are and in list order.
  for (const JID& j : {kAlicePN, kBobLID, kCarolPN}) {
    GroupParticipant p;
    p.JID = j;
    info.Participants.push_back(p);
  }
  // IsSuperAdmin is set here without IsAdmin, so the admin list has to test both flags and cannot
  // rely on the parser having set them together.
  info.Participants[1].IsSuperAdmin = true;
  info.Participants[2].IsAdmin = true;
  auto c = groupMetaCacheOf(info);
  EXPECT_TRUE(c.ReadOnly && c.CommunityAnnouncementGroup);
  EXPECT_EQ(c.AddressingMode, "pn");
  EXPECT_EQ(c.Members, (std::vector<JID>{kAlicePN, kBobLID, kCarolPN}));
  EXPECT_EQ(c.Admins, (std::vector<JID>{kBobLID, kCarolPN}));
}

// The LID and contact stores of the device, recording what the group layer stores.
class RecordingStores final : public store::NoopStore {
 public:
  // Records the batch before returning the set error, so a test can see what was offered even when
  // the store "fails". The lock is needed because the client call runs beside the test thread.
  kvt::Error PutManyLIDMappings(const store::Ctx&, const std::vector<store::LIDMapping>& p) override {
    std::lock_guard lk(mu);
    lids.insert(lids.end(), p.begin(), p.end());
    return fail;
  }
  // Keeps the JID and the redacted text of each entry as a pair, in the order given.
  kvt::Error PutManyRedactedPhones(const store::Ctx&, const std::vector<store::RedactedPhoneEntry>& e) override {
    std::lock_guard lk(mu);
    for (const auto& x : e) redacted.emplace_back(x.JID, x.RedactedPhone);
    return fail;
  }
  // Guards both lists during writes. The tests read them without it, after the call that writes
  // has returned.
  std::mutex mu;
  std::vector<store::LIDMapping> lids;
  std::vector<std::pair<JID, std::string>> redacted;
  // An empty error means success, so the writes succeed until a test sets this field.
  kvt::Error fail;
};

const JID kShop("120363001", GroupServer);

// Connects a client to the fake server, with a device that writes into the recording stores and a
// registry that answers group queries.
class GroupInfoTest : public client::test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // One object fills the three store arguments, so LID mappings and redacted phones end up in
    // the same place.
    device->Initialize(stores, stores, stores);
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, device);
    // The client is built on this device and put in place before up() connects, so its writes
    // reach the recording stores.
    cli = client::Client::create(std::move(deps));
    server = up();
    // The members differ on purpose: Alice has a LID with a phone number and a redacted phone, Bob
    // has a LID alone, and Carol has a phone number with a LID. Two of the three can therefore
    // form a pair.
    FakeGroup shop;
    shop.id = kShop.User;
    shop.subject = "Shop";
    shop.creator = kAlicePN;
    shop.addressingMode = "lid";
    shop.announce = true;
    shop.ephemeral = 86400;
    shop.members = {{kAliceLID, "superadmin", kAlicePN, {}, "+90 5** ** 11"},
                    {kBobLID, "", {}, {}, ""},
                    {kCarolPN, "admin", {}, JID("903", HiddenUserServer), ""}};
    groups.put(shop);
  }
  // Runs the call while the fake answers the one w:g2 query it sends.
  template <class F>
  auto answered(F call) {
    // The call waits for a network answer, so it runs asynchronously while this thread plays the
    // server. Calling it directly would leave nobody to answer the query.
    auto f = async(call);
    auto q = groups.answerNext(*server);
    EXPECT_TRUE(q);
    // Kept so that a test can inspect the request after the call has returned.
    if (q) lastQuery = *q;
    EXPECT_TRUE(ready(f));
    return f.get();
  }
  // Counts the group queries that the server has recorded. A count that stays the same across a
  // lookup proves a cache hit. The attribute is checked for null first, since a stanza may have no
  // xmlns.
  size_t queriesSent() const {
    size_t n = 0;
    for (const auto& s : server->record())
      if (s.Tag == "iq" && s.Attrs.find("xmlns") && s.Attrs.find("xmlns")->toString() == "w:g2") ++n;
    return n;
  }

  std::shared_ptr<RecordingStores> stores = std::make_shared<RecordingStores>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<fakes::ServerConn> server;
  fakes::GroupRegistry groups;
  Node lastQuery;
};

// Follows one query through: the stanza sent, the parsed answer, the two store writes and the
// cache entry left behind.
TEST_F(GroupInfoTest, GetGroupInfoSendsTheQueryParsesAndStoresMemberFacts) {
  auto r = answered([&] { return GetGroupInfo({}, *cli, kShop); });
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(lastQuery.Attrs.find("type")->toString(), "get");
  EXPECT_EQ(*lastQuery.Attrs.find("to")->jid(), kShop);
  ASSERT_EQ(lastQuery.GetChildren().size(), 1u);
  // Whole-node equality also rules out extra attributes or children in the query.
  EXPECT_EQ(lastQuery.GetChildren()[0], (Node{"query", {{"request", "interactive"}}, {}}));

  EXPECT_EQ(r.value.JID, kShop);
  EXPECT_EQ(r.value.Name, "Shop");
  EXPECT_EQ(r.value.OwnerJID, kAlicePN);
  EXPECT_EQ(r.value.DisappearingTimer, 86400u);
  EXPECT_EQ(r.value.ParticipantCount, 3);
  ASSERT_EQ(r.value.Participants.size(), 3u);
  EXPECT_EQ(r.value.Participants[2].LID, JID("903", HiddenUserServer));

  // Bob is absent because he has no phone number. Carol's pair is turned to LID first, although
  // her address in the group is the phone number.
  EXPECT_EQ(stores->lids, (std::vector<store::LIDMapping>{{kAliceLID, kAlicePN}, {JID("903", HiddenUserServer), kCarolPN}}));
  // The empty redacted texts of Bob and Carol are not written.
  ASSERT_EQ(stores->redacted.size(), 1u);
  EXPECT_EQ(stores->redacted[0].first, kAliceLID);
  EXPECT_EQ(stores->redacted[0].second, "+90 5** ** 11");

  // GetGroupInfo filled the cache: the send road's lookup sends nothing.
  auto cached = getCachedGroupData({}, *cli, kShop);
  // This lookup ran without answered(), so a cache miss would have sent a query with nobody to
  // answer it.
  ASSERT_FALSE(cached.err);
  EXPECT_TRUE(cached.value.ReadOnly);
  EXPECT_EQ(cached.value.AddressingMode, "lid");
  // Admins keep the address form of the participant list: Carol stays a phone number even though
  // the group's mode is "lid".
  EXPECT_EQ(cached.value.Admins, (std::vector<JID>{kAliceLID, kCarolPN}));
  EXPECT_EQ(queriesSent(), 1u);
}

// Counts queries to tell hits from misses: one after the first two lookups, two after the record
// has been removed.
TEST_F(GroupInfoTest, CacheFetchesOnceHandsOutCopiesAndRefetchesAfterRemoval) {
  auto first = answered([&] { return getCachedGroupData({}, *cli, kShop); });
  ASSERT_FALSE(first.err) << first.err.message();
  EXPECT_EQ(first.value.Members.size(), 3u);
  auto second = getCachedGroupData({}, *cli, kShop);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(queriesSent(), 1u);

  {  // a notification editing the record in place does not reach copies handed out before
    // The braces end the lock before the next lookup, which needs the same cache lock. Functions
    // ending in "Locked" rely on the caller holding it, hence the check of ok() first.
    client::GroupCacheLock lock(cli->groupCache, {});
    ASSERT_TRUE(lock.ok());
    // findLocked points at the stored record itself, so clearing the list changes the cache and
    // not a copy.
    cli->groupCache.findLocked(kShop)->Members.clear();
  }
  EXPECT_EQ(second.value.Members.size(), 3u);

  {  // the send road's hash-mismatch removal
    client::GroupCacheLock lock(cli->groupCache, {});
    // True means that a record was there to remove.
    EXPECT_TRUE(cli->groupCache.eraseLocked(kShop));
  }
  // The lookup needs an answering server again, because the removal turned it back into a miss.
  auto third = answered([&] { return getCachedGroupData({}, *cli, kShop); });
  ASSERT_FALSE(third.err);
  EXPECT_EQ(third.value.Members.size(), 3u);
  EXPECT_EQ(queriesSent(), 2u);
}

// Sends refusals through the cached lookup. Two of them get a group-specific error, and the third
// stays a plain query error.
TEST_F(GroupInfoTest, RefusalsMapToTheirErrors) {
  FakeGroup forbidden;
  forbidden.id = "120363002";
  forbidden.refuse = 403;
  groups.put(forbidden);
  FakeGroup broken;
  broken.id = "120363003";
  broken.refuse = 500;
  groups.put(broken);
  // A null "human" marks a refusal without a special meaning. The group in the first row is not in
  // the registry, which makes the fake answer that the item was not found.
  struct Case {
    JID group;
    const kvt::Sentinel* human;
    const client::IQError* iq;
    const char* text;
  } cases[] = {
      {JID("120363999", GroupServer), &ErrGroupDoesNotExist, &client::ErrIQItemNotFound, "that group does not exist"},
      {JID("120363002", GroupServer), &ErrNotParticipatingInGroup, &client::ErrIQForbidden,
       "you're not participating in that group"},
      {JID("120363003", GroupServer), nullptr, nullptr, "info query returned status 500: internal-server-error"},
  };
  for (const auto& c : cases) {
    auto r = answered([&] { return getCachedGroupData({}, *cli, c.group); });
    ASSERT_TRUE(r.err) << c.text;
    EXPECT_EQ(r.err.message(), c.text);
    // The mapped error shows the readable text alone but still matches the underlying query error,
    // so callers can test for either.
    if (c.human) {
      EXPECT_TRUE(kvt::is(r.err, *c.human));
      EXPECT_TRUE(client::matches(r.err, *c.iq));
    } else {
      EXPECT_TRUE(client::matches(r.err, client::IQError{500, "internal-server-error", nullptr, nullptr}));
    }
  }
  // Refusals leave no record behind, so a later lookup asks the server again.
  client::GroupCacheLock lock(cli->groupCache, {});
  EXPECT_EQ(cli->groupCache.sizeLocked(), 0u);
}

// Three faulty answers, each with its own error, and an empty cache at the end.
TEST_F(GroupInfoTest, AnswersThatCannotBeCachedGiveErrorsNotRecords) {
  // No group element in the answer.
  auto f = async([&] { return GetGroupInfo({}, *cli, kShop); });
  // The stanza is taken from the server by hand because the registry would give a proper group
  // answer.
  auto q = server->expect(fakes::stanza("iq", "w:g2"));
  ASSERT_TRUE(q);
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*q), "result")));
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get().err.message(), "missing <group> element in response to group info query");

  // An answer about another group.
  FakeGroup other;
  other.id = "120363004";
  // The fake answers the query for 120363004 with a group whose id is 120363005. Caching that
  // would file one group's members under another group.
  other.answerAs = "120363005";
  groups.put(other);
  auto r = answered([&] { return getCachedGroupData({}, *cli, JID("120363004", GroupServer)); });
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(kvt::is(r.err, ErrGroupAnswerMismatch));

  // A group element without id.
  f = async([&] { return GetGroupInfo({}, *cli, kShop); });
  q = server->expect(fakes::stanza("iq", "w:g2"));
  ASSERT_TRUE(q);
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*q), "result",
                                                   Nodes{Node{"group", {{"subject", "x"}}, {}}})));
  ASSERT_TRUE(ready(f));
  // A future yields its result once, so the result is kept for the two checks on it.
  auto noID = f.get();
  EXPECT_NE(as<binary::ErrorList>(noID.err), nullptr);
  // GetGroupInfo passes on the partial value together with the error list, as parseGroupNode does.
  EXPECT_EQ(noID.value.Name, "x");

  client::GroupCacheLock lock(cli->groupCache, {});
  EXPECT_EQ(cli->groupCache.sizeLocked(), 0u);
}

// Group data is still returned when the member facts cannot be stored.
TEST_F(GroupInfoTest, StoreFailuresAreWarningsOnly) {
  // Both store methods return this error. Two warnings are expected, which shows that the failed
  // LID write does not stop the redacted-phone write.
  stores->fail = kvt::Error("database is locked");
  auto r = answered([&] { return GetGroupInfo({}, *cli, kShop); });
  ASSERT_FALSE(r.err);
  EXPECT_EQ(warnings("Failed to store LID mappings for members of 120363001@g.us: database is locked"), 1u);
  EXPECT_EQ(warnings("Failed to store redacted phones for members of 120363001@g.us: database is locked"), 1u);
}

// Shows that a miss keeps the cache locked until the answer is in, so a second lookup has to wait
// and cannot send its own query.
TEST_F(GroupInfoTest, MissHoldsTheCacheLockAcrossTheQuery) {
  auto f = async([&] { return getCachedGroupData({}, *cli, kShop); });
  auto q = server->expect(fakes::stanza("iq", "w:g2"));
  ASSERT_TRUE(q);
  // A time limit of zero makes this attempt give up at once. It comes after the query was seen,
  // which proves that the lookup is already past its miss and waiting.
  EXPECT_FALSE(cli->groupCache.lock(kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(0)).first).ok());
  // Only now is the answer sent, which lets the waiting lookup finish.
  ASSERT_FALSE(server->send(groups.answer(*q)));
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get().err);
}

}  // namespace
}  // namespace wa::groups
