/*
 * Opens the application payload of a transport message as one of two message types, told apart by
 * the version each decoder asks for. Both decoders get their envelope from carrier and differ only
 * in the target type and the version constant.
 */
#include "proto/waMsgTransport/extra.h"

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "proto/armadilloutil/armadilloutil.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace WAMsgTransport {
namespace {

// A null payload and one without an application payload both give null, so the decoders need no
// checks of their own.
const WACommon::SubProtocol* carrier(const MessageTransport_Payload* p) {
  return p && p->has_applicationpayload() ? &p->applicationpayload() : nullptr;
}

}  // namespace

kvt::Result<std::unique_ptr<WAMsgApplication::MessageApplication>> DecodeFB(
    const MessageTransport_Payload* p) {
  return armadilloutil::UnmarshalNew<WAMsgApplication::MessageApplication>(carrier(p),
                                                                           kFBApplicationVersion);
}

kvt::Result<std::unique_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const MessageTransport_Payload* p) {
  return armadilloutil::UnmarshalNew<InstamadilloTransportPayload::TransportPayload>(
      carrier(p), kIGApplicationVersion);
}

}  // namespace WAMsgTransport
