/*
 * Turns two kinds of already readable content into events: a node's "plaintext" child, decoded as
 * an E2E message, and decrypted bytes that hold a message transport. For the second kind,
 * decodeArmadillo picks the FB or IG decoder by the version of the application payload, and the FB
 * path goes on to one concrete sub-protocol type. handleDecryptedArmadillo then adds the message
 * info, passes on a sender-key distribution found in the transport, and dispatches last. Several
 * decoding failures come with a partly filled record, so a caller has to look at the error before
 * it trusts the value.
 */
#include "receive/plaintext.h"

#include <chrono>

#include "binary/attrs.h"
#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "proto/armadilloutil/armadilloutil.h"
#include "proto/codec.h"
#include "proto/waMsgTransport/extra.h"
#include "receive/protocol_msgs.h"
#include "util/format.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace wa::receive {

using kvt::Context;
using kvt::Error;
using kvt::Result;
using events::FBMessage;
namespace waMsgApplication = WAMsgApplication;

namespace {

// Decodes a sub-protocol envelope into a new T and puts it into the result, also on a version
// mismatch (then empty), so that the caller sees what kind it was.
template <class T>
Error decodeSub(FBMessage& out, const WACommon::SubProtocol& env) {
  auto r = armadilloutil::UnmarshalNew<T>(&env, 1);
  out.Message = events::Ptr<T>(std::move(r.value));
  return r.err;
}

}  // namespace

bool handlePlaintextMessage(const Context& ctx, client::Client& cli, const MessageInfo& info,
                            const binary::Node& node) {
  // A missing child, content that is not bytes and a failed decode all return false, as a
  // successful dispatch does. The last two can be told apart only by the warning in the log.
  auto [child, found] = node.GetOptionalChildByTag("plaintext");
  if (!found) return false;
  const binary::Bytes* bytes = child.Content.bytes();
  if (!bytes) {
    cli.log()->warnf("Plaintext message from %s doesn't have byte content", info.SourceString());
    return false;
  }
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  if (auto err = waproto::Decode(bytes->view(), msg.get())) {
    cli.log()->warnf("Error unmarshaling plaintext message from %s: %v", info.SourceString(), err);
    return false;
  }
  // Done before the dispatch, so that a handler can already find the stored secret. It takes the
  // message as decoded, because the secret is read from the outermost context info.
  storeMessageSecret(ctx, cli, info, *msg);
  events::Message evt;
  evt.Info = info;
  evt.RawMessage = msg;
  // Without a "meta" child NewsletterMeta stays unset; with one it is set even if neither time
  // could be read.
  if (auto [meta, hasMeta] = node.GetOptionalChildByTag("meta"); hasMeta) {
    events::NewsletterMessageMeta nm;
    // Each read has its own reader: a bad value gives the zero time and nothing else.
    if (auto t = meta.AttrGetter().OptionalUnixMilli("msg_edit_t"))
      nm.EditTS = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
    // The two attributes differ in unit but end up in the same one: a msg_edit_t of 1500 is
    // milliseconds and becomes 1500000 microseconds, an original_msg_t of 2 is seconds and becomes
    // 2000000.
    if (auto t = meta.AttrGetter().OptionalUnixTime("original_msg_t"))
      nm.OriginalTS = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
    evt.NewsletterMeta = nm;
  }
  // RawMessage has to be set by now, since unwrapping starts from it.
  evt.UnwrapRaw();
  return cli.dispatchEvent(evt);
}

ArmadilloOutcome handleDecryptedArmadillo(const Context& ctx, client::Client& cli, const MessageInfo& info,
                                          std::string_view plaintext, int retryCount) {
  auto dec = decodeArmadillo(plaintext);
  if (dec.err) {
    cli.log()->warnf("Failed to decode armadillo message from %s: %v", info.SourceString(), dec.err);
    // The fields are handlerFailed and decodeFailed, in that order. Whatever part of the record
    // was decoded is dropped here, including a key distribution in its transport.
    return {false, true};
  }
  FBMessage& evt = dec.value;
  evt.Info = info;
  evt.RetryCount = retryCount;
  // Comes before the check for content below, because a transport may carry a key distribution and
  // no application at all. The sender is used as given, without the switch to SenderAlt that
  // processProtocolParts makes.
  if (evt.Transport && evt.Transport->protocol().ancillary().has_skdm()) {
    const auto& skdm = evt.Transport->protocol().ancillary().skdm();
    // Outside a group the distribution is skipped with a warning, but the rest of the part is
    // still dispatched.
    if (!info.IsGroup) {
      cli.log()->warnf("Got sender key distribution message in non-group chat %s from %s (skdm group ID %s)",
                       info.Chat.String(), info.Sender.String(), skdm.groupid());
    } else {
      handleSenderKeyDistributionMessage(ctx, cli, info.Chat, info.Sender,
                                         skdm.axolotlsenderkeydistributionmessage());
    }
  }
  // An application without a payload leaves Message empty but FBApplication set, and still gives
  // an event.
  if (!std::holds_alternative<std::monostate>(evt.Message) || evt.FBApplication)
    return {cli.dispatchEvent(evt), false};
  // Reached by a transport with no payload, such as a bare key distribution, and by an IG payload
  // of an unknown kind. Neither counts as a failure.
  return {false, false};
}

Result<FBMessage> decodeArmadillo(std::string_view data) {
  auto transport = std::make_shared<WAMsgTransport::MessageTransport>();
  if (auto err = waproto::Decode(data, transport.get()))
    return kvt::errorf("failed to unmarshal transport: %w", err);
  FBMessage out;
  out.Transport = transport;
  // No payload is a valid result, not an error: the record then holds just the transport.
  if (!transport->has_payload()) return out;
  int32_t version = transport->payload().applicationpayload().version();
  Result<FBMessage> r;
  // The version number alone tells which application format the payload bytes have, so it must be
  // checked before they are decoded.
  if (version == WAMsgTransport::kFBApplicationVersion) {
    r = decodeFBArmadillo(*transport);
  } else if (version == WAMsgTransport::kIGApplicationVersion) {
    r = decodeIGArmadillo(*transport);
  } else {
    // The record goes back with the error and still has its transport, so a caller that wants the
    // ancillary parts can read them.
    return {std::move(out),
            kvt::errorf("%w %d in MessageTransport", armadilloutil::ErrUnsupportedSubprotocolVersion, version)};
  }
  // The record keeps the transport it came in, so that its ancillary parts are not lost.
  r.value.Transport = transport;
  // If the chosen decoder failed, r holds its error and the transport was set all the same.
  return r;
}

Result<FBMessage> decodeFBArmadillo(const WAMsgTransport::MessageTransport& transport) {
  auto app = WAMsgTransport::DecodeFB(&transport.payload());
  if (app.err) return kvt::errorf("failed to unmarshal application: %w", app.err);
  return DecodeFBApplication(std::shared_ptr<const waMsgApplication::MessageApplication>(std::move(app.value)));
}

// A null application or one without a payload gives no error. FBApplication is set first, so each
// later return, with or without an error, still carries the application.
Result<FBMessage> DecodeFBApplication(std::shared_ptr<const waMsgApplication::MessageApplication> app) {
  FBMessage out;
  out.FBApplication = app;
  if (!app || !app->has_payload()) return out;
  using P = waMsgApplication::MessageApplication_Payload;
  const P& payload = app->payload();
  // Three of the content kinds are recognised just to name them in the error; a sub-protocol is
  // the one kind that is decoded further.
  switch (payload.content_case()) {
    case P::kCoreContent: return {std::move(out), Error("unsupported core content payload")};
    case P::kApplicationData: return {std::move(out), Error("unsupported application data payload")};
    case P::kSignal: return {std::move(out), Error("unsupported signal payload")};
    case P::kSubProtocol: break;
    default:
      return {std::move(out), kvt::errorf("unsupported application payload content type: %T", kvt::TypeName{"<nil>"})};
  }
  using S = waMsgApplication::MessageApplication_SubProtocolPayload;
  const S& sub = payload.subprotocol();
  Error err;
  switch (sub.subProtocol_case()) {
    case S::kConsumerMessage:
      err = decodeSub<WAConsumerApplication::ConsumerApplication>(out, sub.consumermessage());
      break;
    case S::kArmadillo: err = decodeSub<WAArmadilloApplication::Armadillo>(out, sub.armadillo()); break;
    case S::kMultiDevice: err = decodeSub<WAMultiDevice::MultiDevice>(out, sub.multidevice()); break;
    // This kind and the next two skip decodeSub: the envelope is wrapped in a type that marks it
    // as unsupported, and err stays empty, so it is dispatched like a decoded message.
    case S::kBusinessMessage:
      out.Message = waMsgApplication::FromSubProtocol<waMsgApplication::Unsupported_BusinessApplication>(
          sub.businessmessage());
      break;
    case S::kPaymentMessage:
      out.Message = waMsgApplication::FromSubProtocol<waMsgApplication::Unsupported_PaymentApplication>(
          sub.paymentmessage());
      break;
    case S::kVoip:
      out.Message = waMsgApplication::FromSubProtocol<waMsgApplication::Unsupported_Voip>(sub.voip());
      break;
    default: err = kvt::errorf("unsupported subprotocol type: %T", kvt::TypeName{"<nil>"});
  }
  return {std::move(out), std::move(err)};
}

Result<FBMessage> decodeIGArmadillo(const WAMsgTransport::MessageTransport& transport) {
  auto ig = WAMsgTransport::DecodeIG(&transport.payload());
  if (ig.err) return kvt::errorf("failed to unmarshal IG transport: %w", ig.err);
  FBMessage out;
  // Ownership moves into a shared pointer before the switch, because the aliasing pointers built
  // there need its reference count.
  std::shared_ptr<const InstamadilloTransportPayload::TransportPayload> tp(std::move(ig.value));
  out.IGTransport = tp;
  using T = InstamadilloTransportPayload::TransportPayload;
  // The members are parts of the shared payload; aliasing keeps it alive.
  switch (tp->transportPayload_case()) {
    case T::kAdd: out.Message = events::Ptr<InstamadilloAddMessage::AddMessagePayload>(tp, &tp->add()); break;
    case T::kDelete:
      out.Message = events::Ptr<InstamadilloDeleteMessage::DeleteMessagePayload>(tp, &tp->delete_());
      break;
    case T::kSupplement:
      out.Message = events::Ptr<InstamadilloSupplementMessage::SupplementMessagePayload>(tp, &tp->supplement());
      break;
    // An unknown kind leaves Message empty without an error. FBApplication is unset on this path
    // too, so handleDecryptedArmadillo dispatches nothing for it.
    default: break;
  }
  return out;
}

}  // namespace wa::receive
