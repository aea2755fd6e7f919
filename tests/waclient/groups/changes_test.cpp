// Group change notifications: the events they become, the failures that drop them, and the
// edits of the group cache.
#include "groups/changes.h"

#include "../client/client_fixture.h"
#include "people.h"
#include "groups/metadata.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;

const JID kChangedGroup("120363100", GroupServer);

// Builds a notification sent by Alice under both her LID and her phone number. The extra
// attributes are set last, on top of the common ones.
Node notification(Nodes kids, binary::Attrs extra = {}) {
  Node n{"notification",
         {{"from", kChangedGroup}, {"t", "1700000000"}, {"type", "w:gp2"}, {"participant", kAliceLID},
          {"participant_pn", kAlicePN}, {"notify", "Alice"}},
         std::move(kids)};
  for (const auto& [k, v] : extra) n.Attrs.set(k, v);
  return n;
}

// The tag names the kind of change, such as add or demote, and the list holds the people it
// applies to.
Node participants(std::string tag, std::vector<Node> list, binary::Attrs attrs = {}) {
  return Node{std::move(tag), std::move(attrs), Nodes(std::move(list))};
}
// Carries the JID alone, so it contributes no pair of LID and phone number.
Node member(const JID& j) { return Node{"participant", {{"jid", j}}, {}}; }

class GroupChangesTest : public client::test::ClientTest {
 protected:
  // Puts a cached entry for kChangedGroup as a group query would.
  void cache(std::vector<JID> members, std::vector<JID> admins, bool readOnly = false) {
    client::groupMetaCache c;
    c.AddressingMode = "lid";
    // Set to true so that the tests can tell an edited entry, which keeps it, from a replaced one,
    // which loses it.
    c.CommunityAnnouncementGroup = true;
    c.Members = std::move(members);
    c.Admins = std::move(admins);
    c.ReadOnly = readOnly;
    // The lock has to be held for the Locked calls and is released at the end of the scope.
    client::GroupCacheLock lock(cli->groupCache, {});
    cli->groupCache.putLocked(kChangedGroup, std::move(c));
  }
  std::optional<client::groupMetaCache> cached(const JID& g = kChangedGroup) {
    client::GroupCacheLock lock(cli->groupCache, {});
    const auto* e = cli->groupCache.findLocked(g);
    // Returns a copy, because the pointer belongs to the cache and may be used only while the lock
    // is held.
    return e ? std::optional<client::groupMetaCache>(*e) : std::nullopt;
  }
};

TEST_F(GroupChangesTest, CreateGivesJoinedGroupAndReplacesTheCacheEntry) {
  // Carol is not part of the new group, so she must be gone from the entry afterwards.
  cache({kCarolPN}, {});
  // A create that is the only child turns the whole notification into a JoinedGroup event. Alice
  // carries a phone number and a display name while Bob has a bare JID, so just one pair and one
  // redacted phone can come out.
  Node create{"create", {{"reason", "invite"}, {"key", "k1"}, {"type", "new"}},
              Nodes{Node{"group", {{"id", kChangedGroup.User}, {"subject", "Shop"}},
                         Nodes{Node{"participant", {{"jid", kAliceLID}, {"type", "superadmin"},
                                                    {"phone_number", kAlicePN}, {"display_name", "+90 5**"}}, {}},
                               member(kBobLID)}}}};
  auto r = parseGroupNotification(*cli, notification(Nodes{create}, {{"addressing_mode", "lid"}}));
  ASSERT_FALSE(r.err) << r.err.message();
  const auto* evt = r.value.event.as<events::JoinedGroup>();
  ASSERT_NE(evt, nullptr);
  EXPECT_EQ(evt->Reason, "invite");
  EXPECT_EQ(evt->CreateKey, "k1");
  EXPECT_EQ(evt->Type, "new");
  EXPECT_EQ(evt->Sender, kAliceLID);
  EXPECT_EQ(evt->SenderPN, kAlicePN);
  EXPECT_EQ(evt->Notify, "Alice");
  EXPECT_EQ(evt->JID, kChangedGroup);
  EXPECT_EQ(evt->Name, "Shop");
  EXPECT_EQ(evt->AddressingMode, "lid");  // from the notification when the group has none
  EXPECT_EQ(r.value.lidPairs, (std::vector<store::LIDMapping>{{kAliceLID, kAlicePN}}));
  ASSERT_EQ(r.value.redactedPhones.size(), 1u);
  EXPECT_EQ(r.value.redactedPhones[0].JID, kAliceLID);

  auto entry = cached();
  ASSERT_TRUE(entry);
  // Members keep the order of the participant elements, and the superadmin is listed as an admin
  // as well as a member.
  EXPECT_EQ(entry->Members, (std::vector<JID>{kAliceLID, kBobLID}));
  EXPECT_EQ(entry->Admins, (std::vector<JID>{kAliceLID}));
  // The seeded flag is gone, which shows that the entry was built anew and not merged with the old
  // one.
  EXPECT_FALSE(entry->CommunityAnnouncementGroup);
}

TEST_F(GroupChangesTest, EveryChangeKindFillsTheEvent) {
  // One notification holds many changes, and they all end up in a single GroupInfo event. The
  // participant changes carry different version ids on purpose, to show which of them wins.
  Node n = notification(Nodes{
      participants("add", {Node{"participant", {{"jid", kBobLID}, {"phone_number", kBobPN}}, {}}},
                   {{"reason", "invite"}, {"prev_v_id", "p1"}, {"v_id", "v1"}}),
      participants("remove", {member(kCarolPN)}, {{"v_id", "v2"}}),
      participants("promote", {member(kBobLID)}),
      participants("demote", {Node{"participant", {{"jid", kAlicePN}, {"lid", kAliceLID}}, {}}},
                   {{"prev_v_id", "p3"}, {"v_id", "v3"}}),
      Node{"locked", {}, {}},
      Node{"delete", {{"reason", "admin"}}, {}},
      Node{"subject", {{"subject", "New"}, {"s_t", "1700000005"}, {"s_o", kBobLID}, {"s_o_pn", kBobPN}}, {}},
      Node{"description", {{"id", "d9"}}, Nodes{Node{"body", {}, binary::Bytes("Open late")}}},
      Node{"not_announcement", {{"v_id", "a2"}}, {}},
      Node{"invite", {{"code", "AbC123"}}, {}},
      Node{"ephemeral", {{"expiration", "4294967297"}}, {}},
      Node{"link", {{"link_type", "sub_group"}}, Nodes{Node{"group", {{"jid", JID("7", GroupServer)}, {"subject", "Sub"}}, {}}}},
      Node{"unlink", {{"unlink_type", "sub_group"}, {"unlink_reason", "delete"}}, Nodes{Node{"group", {{"id", "8"}}, {}}}},
      Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "on"}}, {}}}},
      Node{"suspended", {}, {}},
      Node{"unsuspended", {}, {}},
      Node{"create", {}, {}},  // not the only child: an unknown change
      Node{"frobnicate", {{"x", "1"}}, {}}});
  auto r = parseGroupNotification(*cli, n);
  ASSERT_FALSE(r.err) << r.err.message();
  const auto* evt = r.value.event.as<events::GroupInfo>();
  ASSERT_NE(evt, nullptr);
  EXPECT_EQ(evt->JID, kChangedGroup);
  EXPECT_EQ(evt->Notify, "Alice");
  EXPECT_EQ(evt->Sender, kAliceLID);
  EXPECT_EQ(evt->SenderPN, kAlicePN);
  EXPECT_EQ(UnixSeconds(evt->Timestamp), 1700000000);
  // The reason comes from the add and survives the later participant changes, unlike the version
  // ids.
  EXPECT_EQ(evt->JoinReason, "invite");
  EXPECT_EQ(evt->Join, std::vector<JID>{kBobLID});
  EXPECT_EQ(evt->Leave, std::vector<JID>{kCarolPN});
  EXPECT_EQ(evt->Promote, std::vector<JID>{kBobLID});
  EXPECT_EQ(evt->Demote, std::vector<JID>{kAlicePN});
  // The version ids and pairs are those of the last participant change.
  EXPECT_EQ(evt->PrevParticipantVersionID, "p3");
  EXPECT_EQ(evt->ParticipantVersionID, "v3");
  // Here the jid is the phone number and the lid attribute the LID, the reverse of the add, yet
  // the pair still has the LID first. Bob's pair from the add is gone.
  EXPECT_EQ(r.value.lidPairs, (std::vector<store::LIDMapping>{{kAliceLID, kAlicePN}}));
  EXPECT_TRUE(r.value.redactedPhones.empty());
  ASSERT_TRUE(evt->Locked);
  EXPECT_TRUE(evt->Locked->IsLocked);
  ASSERT_TRUE(evt->Delete);
  EXPECT_TRUE(evt->Delete->Deleted);
  EXPECT_EQ(evt->Delete->DeleteReason, "admin");
  ASSERT_TRUE(evt->Name);
  EXPECT_EQ(evt->Name->Name, "New");
  // The subject brings its own time in s_t, five seconds after the notification's t.
  EXPECT_EQ(UnixSeconds(evt->Name->NameSetAt), 1700000005);
  EXPECT_EQ(evt->Name->NameSetBy, kBobLID);
  EXPECT_EQ(evt->Name->NameSetByPN, kBobPN);
  ASSERT_TRUE(evt->Topic);
  EXPECT_EQ(evt->Topic->Topic, "Open late");
  EXPECT_EQ(evt->Topic->TopicID, "d9");
  // This description names neither a setter nor a time, so the event shows the sender and the time
  // of the notification.
  EXPECT_EQ(evt->Topic->TopicSetBy, kAliceLID);
  EXPECT_EQ(UnixSeconds(evt->Topic->TopicSetAt), 1700000000);
  EXPECT_FALSE(evt->Topic->TopicDeleted);
  ASSERT_TRUE(evt->Announce);
  EXPECT_FALSE(evt->Announce->IsAnnounce);
  EXPECT_EQ(evt->Announce->AnnounceVersionID, "a2");
  EXPECT_EQ(evt->NewInviteLink, std::string(groupInviteLinkPrefix) + "AbC123");
  ASSERT_TRUE(evt->Ephemeral);
  EXPECT_TRUE(evt->Ephemeral->IsEphemeral);
  // The expiration is 2^32 + 1, of which a 32-bit timer keeps the low bits, 1.
  EXPECT_EQ(evt->Ephemeral->DisappearingTimer, 1u);
  ASSERT_TRUE(evt->Link);
  EXPECT_EQ(evt->Link->Type, "sub_group");
  EXPECT_EQ(evt->Link->Group.JID, JID("7", GroupServer));
  EXPECT_EQ(evt->Link->Group.Name, "Sub");
  ASSERT_TRUE(evt->Unlink);
  EXPECT_EQ(evt->Unlink->UnlinkReason, "delete");
  // The unlinked group is given by a bare id, and the group server is added to make it a full JID.
  // The linked one above came with a whole jid attribute.
  EXPECT_EQ(evt->Unlink->Group.JID, JID("8", GroupServer));
  ASSERT_TRUE(evt->MembershipApprovalMode);
  EXPECT_TRUE(evt->MembershipApprovalMode->IsJoinApprovalRequired);
  EXPECT_TRUE(evt->Suspended && evt->Unsuspended);
  // Unknown children are kept in their order and do not make the parse fail, so a new kind of
  // change does not cost the known ones beside it.
  ASSERT_EQ(evt->UnknownChanges.size(), 2u);
  EXPECT_EQ(evt->UnknownChanges[0]->Tag, "create");
  EXPECT_EQ(*evt->UnknownChanges[1], (Node{"frobnicate", {{"x", "1"}}, {}}));
}

// Each kind of change has one place in the event, so a repeated kind overwrites what the earlier
// child left there.
TEST_F(GroupChangesTest, LaterChildrenReplaceEarlierOnesAndQuirksHold) {
  auto r = parseGroupNotification(
      *cli, notification(Nodes{participants("add", {member(kBobLID)}),
                               participants("add", {Node{"participant", {{"jid", kCarolPN}, {"lid", kAliceLID}}, {}}}),
                               Node{"description", {{"id", "d1"}}, Nodes{Node{"delete", {}, {}}}},
                               Node{"ephemeral", {{"expiration", "60"}}, {}}, Node{"not_ephemeral", {}, {}},
                               Node{"unlocked", {}, {}},
                               Node{"membership_approval_mode", {}, Nodes{Node{"group_join", {{"state", "off"}}, {}}}}}));
  ASSERT_FALSE(r.err) << r.err.message();
  const auto* evt = r.value.event.as<events::GroupInfo>();
  ASSERT_NE(evt, nullptr);
  // Bob from the first add is lost: the list is replaced, not extended.
  EXPECT_EQ(evt->Join, std::vector<JID>{kCarolPN});
  EXPECT_EQ(r.value.lidPairs, (std::vector<store::LIDMapping>{{kAliceLID, kCarolPN}}));
  ASSERT_TRUE(evt->Topic);
  // A delete child in place of a body marks the topic as deleted and leaves its text empty.
  EXPECT_TRUE(evt->Topic->TopicDeleted);
  EXPECT_EQ(evt->Topic->Topic, "");
  ASSERT_TRUE(evt->Ephemeral);
  EXPECT_FALSE(evt->Ephemeral->IsEphemeral);
  // The 60 from the earlier ephemeral child must not remain once not_ephemeral follows.
  EXPECT_EQ(evt->Ephemeral->DisappearingTimer, 0u);
  EXPECT_FALSE(evt->Locked->IsLocked);
  EXPECT_FALSE(evt->MembershipApprovalMode->IsJoinApprovalRequired);
  // Kinds that did not occur stay unset, which lets a receiver tell "not changed" from "changed to
  // off".
  EXPECT_FALSE(evt->Name || evt->Announce || evt->Delete || evt->Link || evt->NewInviteLink);
}

TEST_F(GroupChangesTest, MalformedNotificationsGiveAnErrorAndNoCacheEdit) {
  cache({kAlicePN}, {kAlicePN});
  Node base = notification({});
  Node noTime = base;
  noTime.Attrs.erase("t");
  // The removal is well formed on its own. If it reached the cache in spite of the missing time,
  // Alice would be missing from the entry checked at the end.
  noTime.Content = Nodes{participants("remove", {member(kAlicePN)})};
  Node noFrom = base;
  noFrom.Attrs.erase("from");
  // Among the cases, the subject without s_t follows a valid removal of Alice. The cache may
  // therefore be edited only after every child has been parsed, or a failed notification would
  // leave half its changes behind.
  struct Case {
    const char* name;
    Node node;
    std::string text;  // the start of the error text
  } cases[] = {
      {"no t", noTime, "group change doesn't contain required attributes: ["},
      {"no from", noFrom, "group change doesn't contain required attributes: ["},
      {"subject without s_t",
       notification(Nodes{participants("remove", {member(kAlicePN)}), Node{"subject", {{"subject", "x"}}, {}}}),
       "group change subject element doesn't contain required attributes: ["},
      {"description body without bytes",
       notification(Nodes{Node{"description", {{"id", "d"}}, Nodes{Node{"body", {}, Nodes{}}}}}),
       "group change description has unexpected body: <body/>"},
      {"description without body or delete",
       notification(Nodes{Node{"description", {{"id", "d"}}, {}}}),
       "group change description has unexpected body: <description id=\"d\"/>"},
      {"announcement without v_id", notification(Nodes{Node{"announcement", {}, {}}}),
       "group change announcement element doesn't contain required attributes"},
      {"invite without code", notification(Nodes{Node{"invite", {}, {}}}),
       "group change invite element doesn't contain required attributes"},
      {"link without group", notification(Nodes{Node{"link", {{"link_type", "sub_group"}}, {}}}),
       "missing <group> element in group link"},
      {"unlink without group",
       notification(Nodes{Node{"unlink", {{"unlink_type", "sub_group"}, {"unlink_reason", "r"}}, {}}}),
       "missing <group> element in group unlink"},
      {"link target without id", notification(Nodes{Node{"link", {{"link_type", "s"}}, Nodes{Node{"group", {}, {}}}}}),
       "failed to parse group link node in group change: "},
      {"create without group", notification(Nodes{Node{"create", {}, {}}}),
       "group create notification didn't contain group info"},
      {"create with a broken group", notification(Nodes{Node{"create", {}, Nodes{Node{"group", {}, {}}}}}),
       "failed to parse group info in create notification: "},
  };
  for (const auto& c : cases) {
    auto r = parseGroupNotification(*cli, c.node);
    ASSERT_TRUE(r.err) << c.name;
    // Only the start is compared, as several messages go on with details. A message shorter than
    // the expected text fails the comparison instead of throwing.
    EXPECT_EQ(r.err.message().substr(0, c.text.size()), c.text) << c.name << ": " << r.err.message();
    // An error comes with no event, so a caller cannot pass on a half-filled one.
    EXPECT_FALSE(r.value.event) << c.name;
  }
  auto entry = cached();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Members, std::vector<JID>{kAlicePN});
  EXPECT_EQ(entry->Admins, std::vector<JID>{kAlicePN});
  EXPECT_EQ(cached(JID("", GroupServer)), std::nullopt);  // the broken create cached nothing
}

TEST_F(GroupChangesTest, ParticipantChangesEditTheCachedEntry) {
  // The order of the lists matters below, since a removal moves entries around.
  cache({kAlicePN, kBobLID, kCarolPN}, {kAlicePN, kBobLID});
  // A failed ASSERT inside the lambda leaves only the lambda, and the test goes on with the next
  // step.
  auto apply = [&](Nodes kids) {
    auto r = parseGroupNotification(*cli, notification(std::move(kids)));
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_TRUE(r.value.event.is<events::GroupInfo>());
  };
  // Removing an admin takes it out of both lists; the last entry moves into its place.
  apply(Nodes{participants("remove", {member(kAlicePN)})});
  // From Alice, Bob, Carol the first place falls free and Carol, the last, moves into it.
  EXPECT_EQ(cached()->Members, (std::vector<JID>{kCarolPN, kBobLID}));
  EXPECT_EQ(cached()->Admins, std::vector<JID>{kBobLID});
  // Promoting an admin adds nothing; adding a member twice adds it once.
  apply(Nodes{participants("promote", {member(kBobLID), member(kCarolPN)}),
              participants("add", {member(kAlicePN), member(kAlicePN), member(kBobLID)})});
  // Bob is an admin already, so only Carol is appended.
  EXPECT_EQ(cached()->Admins, (std::vector<JID>{kBobLID, kCarolPN}));
  // Alice is appended once although she is listed twice, and Bob, still a member, is not added
  // again.
  EXPECT_EQ(cached()->Members, (std::vector<JID>{kCarolPN, kBobLID, kAlicePN}));
  // Carol moves into Bob's place in the admin list. Alice is a member but no admin, so demoting
  // her changes nothing.
  apply(Nodes{participants("demote", {member(kBobLID), member(kAlicePN)})});
  EXPECT_EQ(cached()->Admins, std::vector<JID>{kCarolPN});
  // The announcement flag follows; the community flag and addressing mode never change here.
  apply(Nodes{Node{"announcement", {{"v_id", "1"}}, {}}});
  // An announcement group is one where only admins may write, and the cache holds this as
  // ReadOnly.
  EXPECT_TRUE(cached()->ReadOnly);
  apply(Nodes{Node{"not_announcement", {{"v_id", "2"}}, {}}});
  EXPECT_FALSE(cached()->ReadOnly);
  EXPECT_TRUE(cached()->CommunityAnnouncementGroup);
  EXPECT_EQ(cached()->AddressingMode, "lid");
}

// The event does not depend on the cache, so an unknown group is no error.
TEST_F(GroupChangesTest, AChangeForAnUncachedGroupStillGivesTheEvent) {
  auto r = parseGroupNotification(*cli, notification(Nodes{participants("add", {member(kBobLID)}),
                                                           Node{"announcement", {{"v_id", "1"}}, {}}}));
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value.event.is<events::GroupInfo>());
  // No entry may be created from a change alone: it would list Bob as the only member and look
  // like a complete group to later readers.
  EXPECT_EQ(cached(), std::nullopt);
}

}  // namespace
}  // namespace wa::groups
