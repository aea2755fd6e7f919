// Opening the application payload of a transport message: Messenger-side payloads carry a
// MessageApplication (version 2), Instamadillo-side ones a TransportPayload (version 3).
#pragma once

#include <memory>

#include "util/error.h"

namespace WAMsgApplication {
class MessageApplication;
}
namespace InstamadilloTransportPayload {
class TransportPayload;
}

namespace WAMsgTransport {

class MessageTransport_Payload;

inline constexpr int32_t kFBApplicationVersion = 2;
inline constexpr int32_t kIGApplicationVersion = 3;

kvt::Result<std::unique_ptr<WAMsgApplication::MessageApplication>> DecodeFB(
    const MessageTransport_Payload* p);
kvt::Result<std::unique_ptr<InstamadilloTransportPayload::TransportPayload>> DecodeIG(
    const MessageTransport_Payload* p);

}  // namespace WAMsgTransport
