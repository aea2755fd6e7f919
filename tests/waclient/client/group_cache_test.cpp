// Who may send what in a cached group, and the cache lock that readers wait on.
#include "client/group_cache.h"
#include "client_fixture.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::client::test {
namespace {

using Msg = WAWebProtobufsE2E::Message;

// CanSend takes a pointer because a group may have no cached record, and null means the send is
// allowed. With a record, ReadOnly limits plain content to members listed in Admins.
TEST(GroupCanSend, AnnouncementGroupsLetOnlyAdminsPostPlainContent) {
  const JID admin("111", DefaultUserServer), member("222", DefaultUserServer);
  groupMetaCache announce;
  announce.ReadOnly = true;
  announce.Members = {admin, member};
  announce.Admins = {admin};
  groupMetaCache open = announce;
  open.ReadOnly = false;

  Msg text;
  text.set_conversation("hi");
  Msg reaction;
  reaction.mutable_reactionmessage()->set_text("+");
  Msg encReaction;
  encReaction.mutable_encreactionmessage();
  Msg poll;
  poll.mutable_pollupdatemessage();
  Msg eventResp;
  eventResp.mutable_enceventresponsemessage();
  Msg question;
  question.mutable_questionresponsemessage();
  Msg comment;
  comment.mutable_commentmessage();
  Msg encComment;
  encComment.mutable_enccommentmessage();

  // The admin row sends from device 7 of user 111 while Admins holds the JID without a device, so
  // the match must ignore the device part. The rows from "reaction" on use the same plain member
  // whose text is refused, so what lets them through is the kind of message.
  struct Case {
    const char* name;
    const groupMetaCache* group;
    JID own;
    const Msg* msg;
    bool want;
  } cases[] = {
      {"no record", nullptr, member, &text, true},
      {"open group", &open, member, &text, true},
      {"member, text", &announce, member, &text, false},
      {"admin device, text", &announce, JID("111", 0, 7, DefaultUserServer), &text, true},
      {"reaction", &announce, member, &reaction, true},
      {"encrypted reaction", &announce, member, &encReaction, true},
      {"poll vote", &announce, member, &poll, true},
      {"event response", &announce, member, &eventResp, true},
      {"question response", &announce, member, &question, true},
      {"comment", &announce, member, &comment, true},
      {"encrypted comment", &announce, member, &encComment, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CanSend(c.group, c.own, *c.msg), c.want) << c.name;
  // The member function must agree with the free function's "member, text" row.
  EXPECT_FALSE(announce.CanSend(member, text));
}

TEST(GroupCacheLockTest, WaiterGivesUpWhenItsContextEnds) {
  GroupCache cache;
  // A false result means the lock was taken. The test holds it by hand until unlock(), so the
  // waiter below cannot get it.
  ASSERT_FALSE(cache.lock({}));
  cache.putLocked(JID("1", GroupServer), groupMetaCache{});
  auto [ctx, cancel] = kvt::Context().withCancel();
  // Whether cancel() lands before the wait begins or during it, ok() must be false, since the lock
  // stays held throughout.
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return GroupCacheLock(cache, c).ok(); });
  cancel();
  ASSERT_EQ(waiter.wait_for(kCap), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(cache.sizeLocked(), 1u);
  cache.unlock();
  // A fresh lock succeeds, so the waiter that gave up has left no claim behind.
  GroupCacheLock again(cache, {});
  EXPECT_TRUE(again.ok());
}

}  // namespace
}  // namespace wa::client::test
