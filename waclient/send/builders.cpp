/*
 * Builds protobuf messages that act on earlier messages, and sends two of these actions itself.
 * Builders that point at an existing message do so through a message key, whose from-me flag and
 * participant come from comparing the sender with the account's own phone number and LID. The
 * timer setter picks its route by the chat's server: an ordinary message in direct chats, a group
 * IQ in groups, and an error anywhere else.
 */
#include "send/builders.h"

#include <chrono>

#include "client/errors.h"
#include "groups/metadata.h"
#include "util/format.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send {
namespace {

namespace pb = WAWebProtobufsE2E;
using binary::Node;

// The key inside a built message (the builders' own copy of BuildMessageKey's answer).
void fillKey(client::Client& cli, WACommon::MessageKey* key, const JID& chat, const JID& sender,
             const std::string& id) {
  *key = *BuildMessageKey(cli, chat, sender, id);
}

BuiltMessage protocolMessage() { return std::make_shared<pb::Message>(); }

}  // namespace

std::shared_ptr<WACommon::MessageKey> BuildMessageKey(client::Client& cli, const JID& chat, const JID& sender,
                                                      const std::string& id) {
  auto key = std::make_shared<WACommon::MessageKey>();
  key->set_remotejid(chat.String());
  key->set_id(id);
  key->set_fromme(true);
  // An empty sender stands for the own account, which is how RevokeMessage asks for a key: from-me
  // stays true and no participant is set.
  if (sender.IsEmpty()) return key;
  std::string ownUser, ownLIDUser;
  // Without a store both own users stay empty, so a sender with a user part then counts as someone
  // else.
  if (const auto& device = cli.store()) {
    if (auto own = device->ID()) ownUser = own->User;
    ownLIDUser = device->LID().User;
  }
  // Only the user parts are compared, so a message sent from another device of the account still
  // counts as its own.
  if (sender.User != ownUser && sender.User != ownLIDUser) {
    key->set_fromme(false);
    // In a direct chat the remote JID already identifies the other side. Elsewhere, as in a group,
    // the key has to say who sent the message, without the device part.
    if (chat.Server != DefaultUserServer && chat.Server != HiddenUserServer && chat.Server != MessengerServer)
      key->set_participant(sender.ToNonAD().String());
  }
  return key;
}

BuiltMessage BuildRevoke(client::Client& cli, const JID& chat, const JID& sender, const std::string& id) {
  auto msg = protocolMessage();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage_Type_REVOKE);
  fillKey(cli, pm->mutable_key(), chat, sender, id);
  return msg;
}

BuiltMessage BuildReaction(client::Client& cli, const JID& chat, const JID& sender, const std::string& id,
                           const std::string& reaction) {
  auto msg = protocolMessage();
  auto* r = msg->mutable_reactionmessage();
  fillKey(cli, r->mutable_key(), chat, sender, id);
  r->set_text(reaction);
  r->set_sendertimestampms(cli.clock().nowMs());
  return msg;
}

BuiltMessage BuildUnavailableMessageRequest(client::Client& cli, const JID& chat, const JID& sender,
                                            const std::string& id) {
  auto msg = protocolMessage();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(pb::PLACEHOLDER_MESSAGE_RESEND);
  fillKey(cli, req->add_placeholdermessageresendrequest()->mutable_messagekey(), chat, sender, id);
  return msg;
}

BuiltMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int count) {
  auto msg = protocolMessage();
  auto* pm = msg->mutable_protocolmessage();
  pm->set_type(pb::ProtocolMessage_Type_PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(pb::HISTORY_SYNC_ON_DEMAND);
  auto* h = req->mutable_historysyncondemandrequest();
  h->set_chatjid(lastKnown.Chat.String());
  h->set_oldestmsgid(lastKnown.ID);
  h->set_oldestmsgfromme(lastKnown.IsFromMe);
  h->set_ondemandmsgcount(static_cast<int32_t>(count));
  // The field's name says milliseconds, but the phone reads seconds.
  h->set_oldestmsgtimestampms(UnixSeconds(lastKnown.Timestamp));
  return msg;
}

BuiltMessage BuildEdit(client::Client& cli, const JID& chat, const std::string& id,
                       const WAWebProtobufsE2E::Message& newContent) {
  auto msg = protocolMessage();
  // The edit is nested: the edited-message wrapper holds a protocol message, which holds both the
  // old message's key and the new content. getEditAttribute descends through the same wrapper when
  // the message is sent.
  auto* pm = msg->mutable_editedmessage()->mutable_message()->mutable_protocolmessage();
  auto* key = pm->mutable_key();
  key->set_remotejid(chat.String());
  // There is no sender parameter, so the key can only name a message of the own account.
  key->set_fromme(true);
  key->set_id(id);
  pm->set_type(pb::ProtocolMessage_Type_MESSAGE_EDIT);
  *pm->mutable_editedmessage() = newContent;
  pm->set_timestampms(cli.clock().nowMs());
  return msg;
}

SendResult RevokeMessage(const kvt::Context& ctx, client::Client& cli, const JID& chat, const std::string& id) {
  return SendMessage(ctx, cli, chat, *BuildRevoke(cli, chat, JID(), id));
}

kvt::Error SetDisappearingTimer(const kvt::Context& ctx, client::Client& cli, const JID& chat, kvt::Millis timer,
                                Time settingTime) {
  // Fractions of a second are cut off: 1500 ms becomes 1, and 999 ms becomes 0, which turns the
  // timer off.
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timer).count();
  if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer) {
    const int64_t settingSec = settingTime == Time{} ? cli.clock().nowMs() / 1000 : UnixSeconds(settingTime);
    pb::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(pb::ProtocolMessage_Type_EPHEMERAL_SETTING);
    pm->set_ephemeralexpiration(static_cast<uint32_t>(seconds));
    pm->set_ephemeralsettingtimestamp(settingSec);
    return SendMessage(ctx, cli, chat, msg).err;
  }
  if (chat.Server == GroupServer) {
    Node child = seconds == 0 ? Node{"not_ephemeral", {}, {}}
                              : Node{"ephemeral", {{"expiration", std::to_string(seconds)}}, {}};
    auto answer = groups::sendGroupIQ(ctx, cli, "set", chat, std::move(child));
    // A bad request is read as a refused duration only when a duration was sent; when turning the
    // timer off, the error is passed on as it came.
    if (answer.err && seconds != 0 && client::matches(answer.err, client::ErrIQBadRequest))
      return client::wrappedIQError(client::ErrInvalidDisappearingTimer, answer.err);
    return answer.err;
  }
  return kvt::errorf("can't set disappearing time in a %s chat", chat.Server);
}

}  // namespace wa::send
