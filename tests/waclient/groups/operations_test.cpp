// Group operations against a node-level server end: the request each one sends, the parsing of
// its answer, the error maps, and the local lookups that "add" and create need.
#include "groups/operations.h"

#include <map>

#include "../client/client_fixture.h"
#include "people.h"
#include "client/msg_id_gen.h"
#include "groups/metadata.h"
#include "store/noop.h"
#include "wa/groups.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;
using fakes::iqErrorText;

const JID kOpsGroup("120363200", GroupServer);
// The user part is empty, so this addresses the group server as a whole. Requests that don't go to
// one particular group are sent here, and so is leaving, which names its group in the content.
const JID kGroupServer("", GroupServer);
// No test stores a number or a token for this LID, so both lookups come back empty without
// failing.
const JID kCarolLID("903", HiddenUserServer);

// LID pairs and privacy tokens in memory, with switches for failures.
class OpStores final : public store::NoopStore {
 public:
  // An unknown LID gives an empty JID and no error. Callers must tell "no number known" from a
  // failed lookup, which comes from failPN alone.
  kvt::Result<JID> GetPNForLID(const store::Ctx&, const JID& lid) override {
    std::lock_guard lk(mu);
    if (failPN) return failPN;
    auto it = pnByLID.find(lid);
    return it == pnByLID.end() ? JID() : it->second;
  }
  // As with numbers, a user without a token is an empty optional and not an error; failTokens is
  // the separate switch for a broken table.
  kvt::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const store::Ctx&, const JID& user) override {
    std::lock_guard lk(mu);
    if (failTokens) return failTokens;
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::optional<store::PrivacyToken>();
    store::PrivacyToken t;
    t.User = user;
    t.Token = it->second;
    t.Timestamp = Time(std::chrono::milliseconds(nowMs));
    return std::optional<store::PrivacyToken>(t);
  }
  // The pairs are recorded before failStore is returned, so a test can check what was handed over
  // even when the write is made to fail.
  kvt::Error PutManyLIDMappings(const store::Ctx&, const std::vector<store::LIDMapping>& p) override {
    std::lock_guard lk(mu);
    stored.insert(stored.end(), p.begin(), p.end());
    return failStore;
  }
  kvt::Error PutManyRedactedPhones(const store::Ctx&, const std::vector<store::RedactedPhoneEntry>& e) override {
    std::lock_guard lk(mu);
    redacted += e.size();
    return failStore;
  }
  // The overrides take this lock because a call under test may run beside the test body. The tests
  // touch the fields directly, without the lock, before a call starts or after its result is in.
  std::mutex mu;
  std::map<JID, JID> pnByLID;
  std::map<JID, std::string> tokens;
  std::vector<store::LIDMapping> stored;
  size_t redacted = 0;
  int64_t nowMs = 0;
  // An empty error means success, so assigning {} turns a failure off again.
  kvt::Error failPN, failTokens, failStore;
};

class GroupOpsTest : public client::test::ClientTest {
 protected:
  // The stores and the device's own ID are in place before the client is created on that device,
  // and the server end is opened last. The clock is read once here, so every token carries this
  // start time.
  void SetUp() override {
    ClientTest::SetUp();
    stores->nowMs = clock->nowMs();
    device->Initialize(stores, stores, stores);
    device->SetID(JID("100", 0, 1, DefaultUserServer));
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device));
    server = up();
  }
  // Runs the call, answers its one iq with the content (or the error code) and returns the
  // call's result; the query is kept in sent.
  template <class F>
  auto run(F call, binary::Value answer = {}, int errorCode = 0) {
    // The call waits for its answer, so it has to run apart from this thread, which plays the
    // server in the meantime.
    auto f = async(call);
    auto q = server->expect(fakes::stanza("iq"));
    // This is EXPECT and not ASSERT because the ASSERT macros return without a value, which a
    // function with a result cannot do. That is also why the query is tested again before it is
    // used.
    EXPECT_TRUE(q);
    if (q) {
      // Each run overwrites this copy, so checks on a request must come before the next run. If no
      // query arrives, the one from the run before stays.
      sent = *q;
      Node reply = client::test::iqAnswer(client::test::idOf(*q), errorCode ? "error" : "result", std::move(answer));
      // With an error code the reply's content is replaced by one error element, so an answer
      // passed along with it is dropped.
      if (errorCode)
        reply.Content = Nodes{Node{"error", {{"code", std::to_string(errorCode)}, {"text", iqErrorText(errorCode)}}, {}}};
      EXPECT_FALSE(server->send(reply));
    }
    // Just one iq is answered here. A call that sends a second one after a good first answer would
    // keep get() waiting, so such calls must be served by hand, as the topic test does.
    EXPECT_TRUE(ready(f));
    return f.get();
  }
  // The marker keeps a missing attribute apart from one that is present but empty.
  std::string attr(const Node& n, const char* key) const {
    const auto* v = n.Attrs.find(key);
    return v ? v->toString() : "<none>";
  }
  // Gives the request's single child. With no child or several it gives an empty node, so a
  // comparison fails instead of reading out of range. The reference points into sent and is good
  // until the next run.
  const Node& content() const {
    static const Node none;
    const auto& kids = sent.GetChildren();
    return kids.size() == 1 ? kids[0] : none;
  }
  // Counts over everything the server end has recorded in this test, not just the last call.
  size_t iqsSent() const {
    size_t n = 0;
    for (const auto& s : server->record()) n += s.Tag == "iq";
    return n;
  }
  // The id is the bare user part: "120363201" is read back as the JID 120363201 on the group
  // server.
  static Node groupElement(std::string id, Nodes kids = {}) {
    return Node{"group", {{"id", std::move(id)}, {"subject", "S"}}, std::move(kids)};
  }

  std::shared_ptr<OpStores> stores = std::make_shared<OpStores>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<fakes::ServerConn> server;
  Node sent;
};

TEST_F(GroupOpsTest, CreateGroupDefaults) {
  // An empty request has no name and no participants, yet the call still has to succeed and return
  // the group from the answer.
  auto r = run([&] { return CreateGroup({}, *cli, ReqCreateGroup{}); }, Nodes{groupElement("120363201")});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.JID, JID("120363201", GroupServer));
  EXPECT_EQ(attr(sent, "xmlns"), "w:g2");
  EXPECT_EQ(attr(sent, "type"), "set");
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kGroupServer);
  // The settings are sent even when the caller set none: anyone may add members, expiration is 0
  // and join approval is off. The missing name leaves out the subject attribute altogether.
  EXPECT_EQ(content(), (Node{"create", {},
                             Nodes{Node{"member_add_mode", {}, binary::Bytes("all_member_add")},
                                   Node{"ephemeral", {{"expiration", "0"}}, {}},
                                   Node{"membership_approval_mode", {},
                                        Nodes{Node{"group_join", {{"state", "off"}}, {}}}}}}));
  // Not cached: the send road would still ask.
  client::GroupCacheLock lock(cli->groupCache, {});
  EXPECT_EQ(cli->groupCache.sizeLocked(), 0u);
}

TEST_F(GroupOpsTest, CreateGroupWithEverySettingAndTokens) {
  // Alice is the one participant with both a number and a token, so the three participants cover a
  // full lookup, an empty one and a plain phone number.
  stores->pnByLID[kAliceLID] = kAlicePN;
  stores->tokens[kAliceLID] = "tok-alice";
  ReqCreateGroup req;
  req.Name = "Shop";
  req.Participants = {kAliceLID, kCarolLID, kBobPN};
  req.Ephemeral = {true, 604800};
  // The second value must not reach the request: the expected announcement element below has no
  // attributes.
  req.Announce = {true, "ignored"};
  req.Locked = {true};
  req.MembershipApprovalMode = {true};
  req.MemberAddMode = "admin_add";
  // The empty approval mode is filled in on sending and goes out as "request_required".
  req.Parent = {true, ""};
  req.LinkedParent = {JID("5", GroupServer)};  // a community has no parent: only "parent" goes
  auto r = run([&] { return CreateGroup({}, *cli, req); }, Nodes{groupElement("120363201")});
  ASSERT_FALSE(r.err) << r.err.message();
  // Nodes are compared with their children in order, so this also fixes the sequence: participants
  // first, then the settings. The ephemeral element has a trigger here, which the default request
  // with expiration 0 does not send.
  EXPECT_EQ(content(),
            (Node{"create", {{"subject", "Shop"}},
                  Nodes{Node{"participant", {{"jid", kAliceLID}, {"phone_number", kAlicePN}},
                             Nodes{Node{"privacy", {}, binary::Bytes("tok-alice")}}},
                        Node{"participant", {{"jid", kCarolLID}}, {}},  // no number known, no token
                        Node{"participant", {{"jid", kBobPN}}, {}},
                        Node{"member_add_mode", {}, binary::Bytes("admin_add")},
                        Node{"parent", {{"default_membership_approval_mode", "request_required"}}, {}},
                        Node{"locked", {}, {}}, Node{"announcement", {}, {}},
                        Node{"ephemeral", {{"expiration", "604800"}, {"trigger", "1"}}, {}},
                        Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "on"}}, {}}}}}}));
  // With the community flag cleared, the LinkedParent that was held back above now goes out.
  req.Parent = {};
  run([&] { return CreateGroup({}, *cli, req); }, Nodes{groupElement("120363201")});
  // Index 4 follows from the order: the three participants are 0 to 2, member_add_mode is 3, and
  // the parent link takes the place "parent" had.
  EXPECT_EQ(content().GetChildren()[4], (Node{"linked_parent", {{"jid", JID("5", GroupServer)}}, {}}));
}

TEST_F(GroupOpsTest, LocalLookupFailuresStopBeforeSending) {
  stores->failPN = kvt::Error("lid table gone");
  ReqCreateGroup req;
  req.Participants = {kAliceLID};
  // The calls in this test run directly and not through run(), since nobody is there to answer.
  // They have to return from the local lookup or check by themselves.
  auto c = CreateGroup({}, *cli, req);
  EXPECT_EQ(c.err.message(), "failed to get phone number for participant 901@lid: lid table gone");
  auto u = UpdateGroupParticipants({}, *cli, kOpsGroup, {kAliceLID}, "add");
  EXPECT_EQ(u.err.message(), "failed to get phone number for LID 901@lid: lid table gone");
  // The first failure is cleared so that the next error can only come from the token table.
  stores->failPN = {};
  stores->failTokens = kvt::Error("token table gone");
  // Bob is given by phone number, so what fails for him is the token lookup.
  u = UpdateGroupParticipants({}, *cli, kOpsGroup, {kBobPN}, "add");
  EXPECT_EQ(u.err.message().rfind("failed to get privacy token for participant 222@s.whatsapp.net: ", 0), 0u)
      << u.err.message();
  // The mode is checked before anything is sent; a value other than the two named ones is refused
  // locally.
  EXPECT_EQ(SetGroupMemberAddMode({}, *cli, kOpsGroup, "everyone").message(),
            "invalid mode, must be 'admin_add' or 'all_member_add'");
  EXPECT_EQ(iqsSent(), 0u);
}

TEST_F(GroupOpsTest, UpdateParticipantsAddsTokensOnlyForAddAndParsesTheAnswer) {
  stores->pnByLID[kAliceLID] = kAlicePN;
  stores->tokens[kAliceLID] = "tok";
  stores->failTokens = {};
  // Three outcomes in one answer: Alice is added, Bob is refused with an invite code to send him
  // instead, and the last element has a jid that is no proper address.
  Nodes answer{Node{"add", {},
                    Nodes{Node{"participant", {{"jid", kAliceLID}, {"phone_number", kAlicePN}}, {}},
                          Node{"participant", {{"jid", kBobPN}, {"error", "403"}},
                               Nodes{Node{"add_request", {{"code", "INV"}, {"expiration", "1700000000"}}, {}}}},
                          Node{"participant", {{"jid", "broken"}}, {}}}}};
  auto r = run([&] { return UpdateGroupParticipants({}, *cli, kOpsGroup, {kAliceLID, kBobPN}, "add"); }, answer);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kOpsGroup);
  // Bob has no stored token, so his element goes out without a privacy child and the call carries
  // on.
  EXPECT_EQ(content(), (Node{"add", {},
                             Nodes{Node{"participant", {{"jid", kAliceLID}, {"phone_number", kAlicePN}},
                                        Nodes{Node{"privacy", {}, binary::Bytes("tok")}}},
                                   Node{"participant", {{"jid", kBobPN}}, {}}}}));
  ASSERT_EQ(r.value.size(), 3u);  // a faulty element is read as far as it goes, without an error
  EXPECT_EQ(r.value[0].PhoneNumber, kAlicePN);
  // The "403" here belongs to one participant and is returned as a number in his entry. The call
  // as a whole still succeeds.
  EXPECT_EQ(r.value[1].Error, 403);
  ASSERT_TRUE(r.value[1].AddRequest);
  EXPECT_EQ(r.value[1].AddRequest->Code, "INV");

  // Alice's number and token are still stored, but any action other than "add" must send the bare
  // jid.
  auto removed = run([&] { return UpdateGroupParticipants({}, *cli, kOpsGroup, {kAliceLID}, "remove"); },
                     Nodes{Node{"remove", {}, Nodes{Node{"participant", {{"jid", kAliceLID}}, {}}}}});
  ASSERT_FALSE(removed.err);
  EXPECT_EQ(content(), (Node{"remove", {}, Nodes{Node{"participant", {{"jid", kAliceLID}}, {}}}}));
  // The answer has to hold an element named after the action, so "demote" does not do for
  // "promote".
  auto missing = run([&] { return UpdateGroupParticipants({}, *cli, kOpsGroup, {kAliceLID}, "promote"); },
                     Nodes{Node{"demote", {}, {}}});
  EXPECT_EQ(missing.err.message(), "missing <promote> element in response to group participants update");
}

TEST_F(GroupOpsTest, RequestShapes) {
  // Link and unlink are sent to the parent, with the child group in the content. Fetching and
  // resetting an invite link differ in the type alone, get against set. An empty topic turns into
  // a delete mark without a body.
  struct Case {
    const char* name;
    // Calls that return a value are cut down to their error so that all rows fit one signature.
    std::function<kvt::Error()> call;
    const char* type;
    JID to;
    Node content;
  } cases[] = {
      {"leave", [&] { return LeaveGroup({}, *cli, kOpsGroup); }, "set", kGroupServer,
       Node{"leave", {}, Nodes{Node{"group", {{"id", kOpsGroup}}, {}}}}},
      {"link", [&] { return LinkGroup({}, *cli, JID("1", GroupServer), kOpsGroup); }, "set", JID("1", GroupServer),
       Node{"links", {}, Nodes{Node{"link", {{"link_type", "sub_group"}}, Nodes{Node{"group", {{"jid", kOpsGroup}}, {}}}}}}},
      {"unlink", [&] { return UnlinkGroup({}, *cli, JID("1", GroupServer), kOpsGroup); }, "set", JID("1", GroupServer),
       Node{"unlink", {{"unlink_type", "sub_group"}}, Nodes{Node{"group", {{"jid", kOpsGroup}}, {}}}}},
      {"name", [&] { return SetGroupName({}, *cli, kOpsGroup, "Yeni"); }, "set", kOpsGroup,
       Node{"subject", {}, binary::Bytes("Yeni")}},
      {"locked", [&] { return SetGroupLocked({}, *cli, kOpsGroup, true); }, "set", kOpsGroup, Node{"locked", {}, {}}},
      {"unlocked", [&] { return SetGroupLocked({}, *cli, kOpsGroup, false); }, "set", kOpsGroup, Node{"unlocked", {}, {}}},
      {"announce", [&] { return SetGroupAnnounce({}, *cli, kOpsGroup, true); }, "set", kOpsGroup,
       Node{"announcement", {}, {}}},
      {"not announce", [&] { return SetGroupAnnounce({}, *cli, kOpsGroup, false); }, "set", kOpsGroup,
       Node{"not_announcement", {}, {}}},
      {"approval", [&] { return SetGroupJoinApprovalMode({}, *cli, kOpsGroup, true); }, "set", kOpsGroup,
       Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "on"}}, {}}}}},
      {"add mode", [&] { return SetGroupMemberAddMode({}, *cli, kOpsGroup, "admin_add"); }, "set", kOpsGroup,
       Node{"member_add_mode", {}, binary::Bytes("admin_add")}},
      {"topic with ids", [&] { return SetGroupTopic({}, *cli, kOpsGroup, "old", "new", "Hello"); }, "set", kOpsGroup,
       Node{"description", {{"id", "new"}, {"prev", "old"}}, Nodes{Node{"body", {}, binary::Bytes("Hello")}}}},
      {"topic deleted", [&] { return SetGroupTopic({}, *cli, kOpsGroup, "old", "new", ""); }, "set", kOpsGroup,
       Node{"description", {{"id", "new"}, {"prev", "old"}, {"delete", "true"}}, {}}},  // an empty list reads back as none
      {"join with invite", [&] { return JoinGroupWithInvite({}, *cli, kOpsGroup, kAlicePN, "C0DE", 1700000000); }, "set",
       kOpsGroup, Node{"accept", {{"code", "C0DE"}, {"expiration", "1700000000"}, {"admin", kAlicePN}}, {}}},
      {"invite info", [&] { return GetGroupInfoFromInvite({}, *cli, kOpsGroup, kAlicePN, "C0DE", 5).err; }, "get", kOpsGroup,
       Node{"query", {}, Nodes{Node{"add_request", {{"code", "C0DE"}, {"expiration", "5"}, {"admin", kAlicePN}}, {}}}}},
      {"link info", [&] { return GetGroupInfoFromLink({}, *cli, std::string(groupInviteLinkPrefix) + "AbC?x=1").err; },
       "get", kGroupServer, Node{"invite", {{"code", "AbC"}}, {}}},
      {"join by code", [&] { return JoinGroupWithLink({}, *cli, "AbC?x=1").err; }, "set", kGroupServer,
       Node{"invite", {{"code", "AbC?x=1"}}, {}}},
      {"invite link", [&] { return GetGroupInviteLink({}, *cli, kOpsGroup, false).err; }, "get", kOpsGroup,
       Node{"invite", {}, {}}},
      {"invite link reset", [&] { return GetGroupInviteLink({}, *cli, kOpsGroup, true).err; }, "set", kOpsGroup,
       Node{"invite", {}, {}}},
      {"requests", [&] { return GetGroupRequestParticipants({}, *cli, kOpsGroup).err; }, "get", kOpsGroup,
       Node{"membership_approval_requests", {}, {}}},
      {"approve", [&] { return UpdateGroupRequestParticipants({}, *cli, kOpsGroup, {kAlicePN}, "approve").err; }, "set",
       kOpsGroup, Node{"membership_requests_action", {}, Nodes{Node{"approve", {}, Nodes{Node{"participant", {{"jid", kAlicePN}}, {}}}}}}},
      {"joined", [&] { return GetJoinedGroups({}, *cli).err; }, "get", kGroupServer,
       Node{"participating", {}, Nodes{Node{"participants", {}, {}}, Node{"description", {}, {}}}}},
      {"sub groups", [&] { return GetSubGroups({}, *cli, kOpsGroup).err; }, "get", kOpsGroup, Node{"sub_groups", {}, {}}},
      {"community participants", [&] { return GetLinkedGroupsParticipants({}, *cli, kOpsGroup).err; }, "get", kOpsGroup,
       Node{"linked_groups_participants", {}, {}}},
  };
  for (const auto& c : cases) {
    // The answer is an empty result, so calls that expect an element in it return an error. That
    // is ignored on purpose: this loop checks just the request.
    run(c.call);
    EXPECT_EQ(attr(sent, "xmlns"), "w:g2") << c.name;
    EXPECT_EQ(attr(sent, "type"), c.type) << c.name;
    EXPECT_EQ(*sent.Attrs.find("to")->jid(), c.to) << c.name;
    // The link info row shows the cutting: a full link ending in "AbC?x=1" sends the code "AbC",
    // while the join row passes the same text without the prefix and it goes out unchanged.
    EXPECT_EQ(content(), c.content) << c.name << ": " << content().String();
  }
}

TEST_F(GroupOpsTest, ErrorMaps) {
  using Call = std::function<kvt::Error()>;
  Call invite = [&] { return GetGroupInviteLink({}, *cli, kOpsGroup, false).err; };
  Call linkInfo = [&] { return GetGroupInfoFromLink({}, *cli, "AbC").err; };
  Call join = [&] { return JoinGroupWithLink({}, *cli, "AbC").err; };
  // The photo is optional, and no photo means removal, so the bytes are passed as a real string.
  Call photo = [&] { return SetGroupPhoto({}, *cli, kOpsGroup, std::string("png")).err; };
  Call leave = [&] { return LeaveGroup({}, *cli, kOpsGroup); };
  // The same code means different things to different calls: 406 is a bad link for link info and
  // join, a bad image for a photo, and has no special error for fetching the invite link.
  struct Case {
    const char* name;
    Call call;
    int code;
    const kvt::Sentinel* human;  // null: the IQ error unchanged
  } cases[] = {
      {"invite 401", invite, 401, &ErrNoInviteLinkPermission},
      {"invite 403", invite, 403, &ErrNotParticipatingInGroup},
      {"invite 404", invite, 404, &ErrGroupDoesNotExist},
      {"invite 406", invite, 406, nullptr},
      {"link info 406", linkInfo, 406, &ErrInviteLinkNotValid},
      {"link info 410", linkInfo, 410, &ErrInviteLinkHasBeenRevoked},
      {"link info 404", linkInfo, 404, nullptr},
      {"join 406", join, 406, &ErrInviteLinkNotValid},
      {"join 410", join, 410, &ErrInviteLinkHasBeenRevoked},
      {"join 401", join, 401, nullptr},
      {"photo 406", photo, 406, &ErrDataIsNotValidImage},
      {"photo 403", photo, 403, nullptr},
      {"leave 403", leave, 403, nullptr},
  };
  for (const auto& c : cases) {
    kvt::Error err = run(c.call, {}, c.code);
    ASSERT_TRUE(err) << c.name;
    // A translated error must still match the IQ error beneath it, so callers can test for either
    // one.
    EXPECT_TRUE(client::matches(err, client::IQError{c.code, iqErrorText(c.code), nullptr, nullptr})) << c.name;
    if (c.human) {
      EXPECT_TRUE(kvt::is(err, *c.human)) << c.name;
      // The message is the readable text alone, without the IQ error's own wording.
      EXPECT_EQ(err.message(), c.human->text) << c.name;
    } else {
      EXPECT_EQ(err.message().rfind("info query returned status ", 0), 0u) << c.name << ": " << err.message();
    }
  }
  // On failure the value next to the error must be empty, so no caller takes it for a joined
  // group.
  auto joined = run([&] { return JoinGroupWithLink({}, *cli, "AbC"); }, {}, 410);
  EXPECT_TRUE(joined.value.IsEmpty());
}

TEST_F(GroupOpsTest, AnswersOfLinksAndInvites) {
  auto link = run([&] { return GetGroupInviteLink({}, *cli, kOpsGroup, false); }, Nodes{Node{"invite", {{"code", "XYZ"}}, {}}});
  ASSERT_FALSE(link.err);
  EXPECT_EQ(link.value, std::string(groupInviteLinkPrefix) + "XYZ");
  // An invite element without a code is an error; otherwise the caller would get the bare prefix
  // as a link.
  auto noCode = run([&] { return GetGroupInviteLink({}, *cli, kOpsGroup, false); }, Nodes{Node{"invite", {}, {}}});
  EXPECT_EQ(noCode.err.message(), "didn't find invite code in response");

  auto joined = run([&] { return JoinGroupWithLink({}, *cli, "C"); }, Nodes{Node{"group", {{"jid", kOpsGroup}}, {}}});
  EXPECT_EQ(joined.value, kOpsGroup);
  // Both elements are present and the approval request wins: the result is its jid, 9, and not
  // that of the group element.
  auto pending = run([&] { return JoinGroupWithLink({}, *cli, "C"); },
                     Nodes{Node{"membership_approval_request", {{"jid", JID("9", GroupServer)}}, {}},
                           Node{"group", {{"jid", kOpsGroup}}, {}}});
  EXPECT_EQ(pending.value, JID("9", GroupServer));
  auto none = run([&] { return JoinGroupWithLink({}, *cli, "C"); });
  EXPECT_EQ(none.err.message(), "missing <group> element in response to group link join query");

  // The group has a subject but no id, so parsing reports an error.
  auto info = run([&] { return GetGroupInfoFromLink({}, *cli, "C"); }, Nodes{Node{"group", {{"subject", "x"}}, {}}});
  EXPECT_TRUE(info.err);  // the group element's own error list, with what could be read
  EXPECT_EQ(info.value.Name, "x");
  auto noGroup = run([&] { return GetGroupInfoFromInvite({}, *cli, kOpsGroup, kAlicePN, "C", 0); });
  EXPECT_EQ(noGroup.err.message(), "missing <group> element in response to invite group info query");
}

TEST_F(GroupOpsTest, TopicFetchesThePreviousIdWhenNotGiven) {
  // This form takes just the text, so the call needs two iqs: one to learn the current
  // description's id, one to set the new text. run() answers one, hence the steps by hand.
  auto f = async([&] { return SetGroupDescription({}, *cli, kOpsGroup, "Hi"); });
  auto info = server->expect(fakes::stanza("iq", "w:g2"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GetChildren()[0].Tag, "query");
  // The id of this description, "prev1", has to come back as "prev" in the second request.
  Node group = groupElement(kOpsGroup.User, Nodes{Node{"description", {{"id", "prev1"}, {"t", "1"}},
                                                    Nodes{Node{"body", {}, binary::Bytes("old")}}}});
  // The set request depends on this answer, so it must be sent before the second expect.
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*info), "result", Nodes{group})));
  auto set = server->expect(fakes::stanza("iq", "w:g2"));
  ASSERT_TRUE(set);
  const Node& desc = set->GetChildren()[0];
  EXPECT_EQ(attr(desc, "prev"), "prev1");
  EXPECT_EQ(attr(desc, "id").size(), client::kMessageIDLength);  // a fresh message id
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*set), "result")));
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  {  // the fetch refreshed the cache entry
    // The block ends the lock's life before the next call, which may need the cache itself.
    client::GroupCacheLock lock(cli->groupCache, {});
    EXPECT_NE(cli->groupCache.findLocked(kOpsGroup), nullptr);
  }
  // A failed fetch stops the call.
  kvt::Error err = run([&] { return SetGroupTopic({}, *cli, kOpsGroup, "", "n", "t"); }, {}, 404);
  EXPECT_EQ(err.message(), "failed to get old group info to update topic: that group does not exist");
  // Three are the fetch and the set from the first call plus the failed fetch. A fourth would mean
  // the topic was sent in spite of the failure.
  EXPECT_EQ(iqsSent(), 3u);
}

TEST_F(GroupOpsTest, GroupPhoto) {
  // The hex escape ends at "P", which is no hex digit, so the string is the byte 0x89 followed by
  // "PNG".
  auto set = run([&] { return SetGroupPhoto({}, *cli, kOpsGroup, std::string("\x89PNG")); },
                 Nodes{Node{"picture", {{"id", "pic7"}}, {}}});
  ASSERT_FALSE(set.err) << set.err.message();
  EXPECT_EQ(set.value, "pic7");
  EXPECT_EQ(attr(sent, "xmlns"), "w:profile:picture");
  // Unlike the other group requests, this one goes to the main server, and the group is named in
  // the target attribute.
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kServer);
  EXPECT_EQ(*sent.Attrs.find("target")->jid(), kOpsGroup);
  EXPECT_EQ(content(), (Node{"picture", {{"type", "image"}}, binary::Bytes("\x89PNG")}));
  // Without a photo the request has no picture child. The answer holds no id either, so the call
  // returns the fixed word "remove".
  auto removed = run([&] { return SetGroupPhoto({}, *cli, kOpsGroup, std::nullopt); });
  EXPECT_EQ(removed.value, "remove");
  EXPECT_TRUE(sent.GetChildren().empty());
  auto noID = run([&] { return SetGroupPhoto({}, *cli, kOpsGroup, std::string("x")); }, Nodes{Node{"picture", {}, {}}});
  EXPECT_EQ(noID.err.message(), "didn't find picture ID in response");
}

TEST_F(GroupOpsTest, JoinedGroupsKeepBrokenGroupsCacheAllAndStoreTheirPairs) {
  // Both writes will fail, and the call must still return its groups: storing the pairs is a side
  // effect that may only warn.
  stores->failStore = kvt::Error("disk full");
  // One good group, one whose size is not a number, and one element that is no group. The last is
  // skipped, which leaves two results.
  Nodes answer{Node{"groups", {},
                    Nodes{groupElement("120363301", Nodes{Node{"participant", {{"jid", kBobLID}, {"phone_number", kBobPN},
                                                                               {"display_name", "+90"}}, {}}}),
                          Node{"group", {{"id", "120363302"}, {"size", "many"}}, {}},
                          Node{"community", {}, {}}}}};
  auto r = run([&] { return GetJoinedGroups({}, *cli); }, answer);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.size(), 2u);
  // The broken group stays in the list with the id that could be read, and its parse error goes to
  // the log.
  EXPECT_EQ(r.value[1].JID, JID("120363302", GroupServer));
  EXPECT_EQ(warnings("Error parsing group 120363302@g.us: "), 1u);
  EXPECT_EQ(warnings("Failed to store LID mappings from joined groups: disk full"), 1u);
  EXPECT_EQ(warnings("Failed to store redacted phones from joined groups: disk full"), 1u);
  EXPECT_EQ(stores->stored, (std::vector<store::LIDMapping>{{kBobLID, kBobPN}}));
  client::GroupCacheLock lock(cli->groupCache, {});
  // The broken group is cached as well, so the count is two and not one.
  EXPECT_EQ(cli->groupCache.sizeLocked(), 2u);
}

TEST_F(GroupOpsTest, ListsOfRequestsSubGroupsAndCommunityParticipants) {
  // The second entry has no jid and a time that is not a number. It is kept with an empty JID and
  // raises no error, so callers must be ready for such entries.
  auto reqs = run([&] { return GetGroupRequestParticipants({}, *cli, kOpsGroup); },
                  Nodes{Node{"membership_approval_requests", {},
                             Nodes{Node{"membership_approval_request", {{"jid", kAlicePN}, {"request_time", "1700000000"}}, {}},
                                   Node{"membership_approval_request", {{"request_time", "soon"}}, {}}}}});
  ASSERT_FALSE(reqs.err);
  ASSERT_EQ(reqs.value.size(), 2u);
  EXPECT_EQ(reqs.value[0].JID, kAlicePN);
  EXPECT_EQ(UnixSeconds(reqs.value[0].RequestedAt), 1700000000);
  EXPECT_TRUE(reqs.value[1].JID.IsEmpty());

  // The answer is nested, and each level has its own error: first the outer element is missing,
  // then the one named after the action.
  auto outer = run([&] { return UpdateGroupRequestParticipants({}, *cli, kOpsGroup, {kAlicePN}, "reject"); });
  EXPECT_EQ(outer.err.message(), "missing <membership_requests_action> element in response to group request participants update");
  auto inner = run([&] { return UpdateGroupRequestParticipants({}, *cli, kOpsGroup, {kAlicePN}, "reject"); },
                   Nodes{Node{"membership_requests_action", {}, Nodes{Node{"approve", {}, {}}}}});
  EXPECT_EQ(inner.err.message(), "missing <reject> element in response to group request participants update");

  // Elements with other tags are skipped, but the first group that fails to parse ends the list.
  // Group 3 comes after the faulty one and is not returned; group A, read before it, is.
  auto subs = run([&] { return GetSubGroups({}, *cli, kOpsGroup); },
                  Nodes{Node{"sub_groups", {},
                             Nodes{Node{"group", {{"id", "1"}, {"subject", "A"}}, {}}, Node{"other", {}, {}},
                                   Node{"group", {{"s_t", "x"}}, {}}, Node{"group", {{"id", "3"}}, {}}}}});
  ASSERT_TRUE(subs.err);
  EXPECT_EQ(subs.err.message().rfind("failed to parse group in subgroups list: ", 0), 0u);
  ASSERT_EQ(subs.value.size(), 1u);
  EXPECT_EQ(subs.value[0].Name, "A");

  auto members = run([&] { return GetLinkedGroupsParticipants({}, *cli, kOpsGroup); },
                     Nodes{Node{"linked_groups_participants", {},
                                Nodes{Node{"participant", {{"jid", kAliceLID}, {"phone_number", kAlicePN}}, {}},
                                      Node{"participant", {{"jid", kBobPN}}, {}}}}});
  ASSERT_FALSE(members.err);
  // The first address of each participant is returned, in the order of the answer; Alice's number
  // is not a member of its own.
  EXPECT_EQ(members.value, (std::vector<JID>{kAliceLID, kBobPN}));
  // Bob's element has no second address, so there is no pair to store for him.
  EXPECT_EQ(stores->stored, (std::vector<store::LIDMapping>{{kAliceLID, kAlicePN}}));
  auto noList = run([&] { return GetLinkedGroupsParticipants({}, *cli, kOpsGroup); });
  EXPECT_EQ(noList.err.message(), "missing <linked_groups_participants> element in response to community participants query");
}

TEST(InviteLinkPrefix, CutsOnlyLinks) {
  const std::string p(groupInviteLinkPrefix);
  // The query part is cut just when the prefix was there and something is left before the "?". So
  // prefix plus "AbC?ref=x" gives "AbC", prefix plus "?odd" stays "?odd", and text without the
  // prefix is returned whole.
  struct Case {
    std::string in, want;
  } cases[] = {
      {p + "AbC", "AbC"},
      {p + "AbC?ref=x", "AbC"},
      {p + "?odd", "?odd"},
      {"AbC?ref=x", "AbC?ref=x"},
      {"", ""},
      {"https://chat.example/AbC", "https://chat.example/AbC"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripURLPrefix(c.in, {groupInviteLinkPrefix}), c.want) << c.in;
}

}  // namespace
}  // namespace wa::groups
