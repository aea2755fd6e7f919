/*
 * Builds message events from web messages in dependent steps: the chat comes first, because its
 * server decides how the sender is found, and the content is unwrapped last, where an edit can
 * replace both ID and body. The other functions work on state held by the Client: the device's LID
 * store, the clock with its server offset, and the time of the last telemetry send. Parse errors
 * go back to the caller, while storage and send errors end in the log.
 */
#include "client/session.h"

#include "client/core.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::client {

using kvt::Error;

namespace {

constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;
constexpr int64_t kThreeDaysMs = 3LL * 24 * 3600 * 1000;

}  // namespace

kvt::Result<std::shared_ptr<events::Message>> ParseWebMessage(
    Client& cli, const JID& chatIn, std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg) {
  if (!webMsg) return Error("no web message given");
  const auto& key = webMsg->key();
  JID chat = chatIn;
  if (chat.IsEmpty()) {
    auto parsed = ParseJID(key.remotejid());
    if (parsed.err) return kvt::errorf("no chat JID provided and failed to parse remote JID: %w", parsed.err);
    chat = parsed.value;
  }
  auto evt = std::make_shared<events::Message>();
  MessageInfo& info = evt->Info;
  info.Chat = chat;
  info.IsFromMe = key.fromme();
  info.IsGroup = chat.Server == GroupServer;
  info.ID = key.id();
  info.PushName = webMsg->pushname();
  info.Timestamp = TimeFromUnix(webMsg->messagetimestamp());

  // Captures info by reference, so the error names the ID already set above.
  auto senderFailed = [&](const Error& err) {
    return kvt::errorf("failed to parse sender of message %s: %v", info.ID, err);
  };
  if (info.IsFromMe) {
    if (!webMsg->originalselfauthoruserjidstring().empty()) {
      auto parsed = ParseJID(webMsg->originalselfauthoruserjidstring());
      if (parsed.err) return senderFailed(parsed.err);
      info.Sender = parsed.value;
    } else {
      const auto& device = cli.store();
      // In a chat on the LID server our own sender is the device's LID, elsewhere its JID. A
      // missing device gives an empty JID, so both cases end in ErrNoDeviceJID.
      JID own = !device ? JID() : chat.Server == HiddenUserServer ? device->GetLID() : device->GetJID();
      if (own.IsEmpty()) return kvt::Error(ErrNoDeviceJID);
      info.Sender = own.ToNonAD();
    }
  } else if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer ||
             chat.Server == NewsletterServer || chat.Server == BotServer) {
    info.Sender = chat;
  } else {
    // In the remaining chats, groups among them, the chat is not the sender. The participant on
    // the message itself wins over the one in its key.
    std::string participant = !webMsg->participant().empty() ? webMsg->participant() : key.participant();
    if (participant.empty()) return kvt::errorf("couldn't find sender of message %s", info.ID);
    auto parsed = ParseJID(participant);
    if (parsed.err) return senderFailed(parsed.err);
    info.Sender = parsed.value;
  }
  if (webMsg->has_commentmetadata() && webMsg->commentmetadata().has_commentparentkey()) {
    const auto& parent = webMsg->commentmetadata().commentparentkey();
    info.MsgMetaInfo.ThreadMessageID = parent.id();
    // A bad parent participant leaves the thread sender unset and parsing goes on, whereas a bad
    // message sender fails the whole call.
    if (auto parsed = ParseJID(parent.participant()); !parsed.err) info.MsgMetaInfo.ThreadMessageSenderJID = parsed.value;
  }
  if (webMsg->has_message()) evt->RawMessage = events::MessagePtr(webMsg, &webMsg->message());
  evt->SourceWebMsg = webMsg;
  // RawMessage must be set before this call, and Message is read only after it.
  evt->UnwrapRaw();
  if (evt->Message && evt->Message->has_protocolmessage()) {
    const auto& pm = evt->Message->protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage_Type_MESSAGE_EDIT) {
      // An edit is reported under the ID of the message it changes, with the new content as the
      // body. The new pointer names the old Message as owner, because the edited content lies
      // inside it.
      info.ID = pm.key().id();
      evt->Message = events::MessagePtr(evt->Message, &pm.editedmessage());
    }
  }
  return evt;
}

void StoreLIDPNMapping(Client& cli, const kvt::Context& ctx, const JID& first, const JID& second) {
  JID lid, pn;
  if (first.Server == HiddenUserServer && second.Server == DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == DefaultUserServer && second.Server == HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  const auto& device = cli.store();
  // A missing device or store becomes an ordinary error, so it is logged like a failed write.
  auto lids = device ? device->LIDs() : nullptr;
  Error err = lids ? lids->PutLIDMapping(store::Ctx(ctx.token(), cli.log()), lid, pn) : Error("no LID store");
  if (err) cli.log()->errorf("Failed to store LID-PN mapping for %s -> %s: %v", lid.String(), pn.String(), err);
}

std::string getUnifiedSessionID(Client& cli) {
  // The Unix epoch was a Thursday, three days after a Monday, so the shift makes weeks start on
  // Monday. At time 0 the result is 259200000; four days later the sum is exactly one week and the
  // result is 0.
  int64_t t = cli.clock().nowMs() + cli.serverTimeOffsetMs.load() + kThreeDaysMs;
  int64_t r = t % kWeekMs;
  // The remainder takes the sign of the dividend, so a negative one is moved into 0 to kWeekMs -
  // 1.
  if (r < 0) r += kWeekMs;
  return std::to_string(r);
}

void sendUnifiedSession(Client& cli, bool intervalCheck) {
  const int64_t now = cli.clock().nowMs();
  const int64_t interval = cli.options().UnifiedSessionInterval.count();
  if (intervalCheck && now - cli.lastUnifiedSessionSendMs.load() < interval) return;
  // Stamped before sending and also without the interval check, so a failed or forced send delays
  // the next checked one too.
  cli.lastUnifiedSessionSendMs = now;
  binary::Node node{"ib", {}, binary::Nodes{binary::Node{"unified_session", {{"id", getUnifiedSessionID(cli)}}, {}}}};
  if (auto err = cli.sendNode(cli.tasks().context(), node))
    cli.log()->debugf("Failed to send unified_session telemetry: %v", err);
}

}  // namespace wa::client
