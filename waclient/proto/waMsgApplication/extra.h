// The sub-protocol members of MessageApplication.SubProtocolPayload. A oneof member's case is
// the generated case constant (MessageApplication_SubProtocolPayload::kConsumerMessage); the
// operations of a case are free functions on the payload named after the member.
#pragma once

#include <memory>

#include "util/error.h"

namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAArmadilloApplication {
class Armadillo;
}
namespace WAMultiDevice {
class MultiDevice;
}

namespace WAMsgApplication {

class MessageApplication_SubProtocolPayload;

inline constexpr int32_t kSubProtocolVersion = 1;

// Decode: the inner message of the member; a payload holding another member (or none) reads
// as version 0, which fails. Set: makes the member the oneof's value; a failed encoding
// leaves the member unset.
kvt::Result<std::unique_ptr<WAConsumerApplication::ConsumerApplication>> DecodeConsumerMessage(
    const MessageApplication_SubProtocolPayload* p);
kvt::Error SetConsumerMessage(MessageApplication_SubProtocolPayload* p,
                              const WAConsumerApplication::ConsumerApplication& inner);

kvt::Result<std::unique_ptr<WAArmadilloApplication::Armadillo>> DecodeArmadillo(
    const MessageApplication_SubProtocolPayload* p);
kvt::Error SetArmadillo(MessageApplication_SubProtocolPayload* p,
                        const WAArmadilloApplication::Armadillo& inner);

kvt::Result<std::unique_ptr<WAMultiDevice::MultiDevice>> DecodeMultiDevice(
    const MessageApplication_SubProtocolPayload* p);
kvt::Error SetMultiDevice(MessageApplication_SubProtocolPayload* p,
                          const WAMultiDevice::MultiDevice& inner);

}  // namespace WAMsgApplication
