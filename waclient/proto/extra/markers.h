// Sub-protocol application markers. A MessageApplicationSub is the payload of one
// sub-protocol of a MessageApplication; a RealMessageApplicationSub is one that is also a
// protobuf message (and so offers reflection). Both are compile-time roles, checked by the
// concepts below, since the generated classes cannot take a common base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace WAConsumerApplication {
class ConsumerApplication;
}
namespace WAArmadilloApplication {
class Armadillo;
}
namespace WAMultiDevice {
class MultiDevice;
}
namespace InstamadilloAddMessage {
class AddMessagePayload;
}
namespace InstamadilloDeleteMessage {
class DeleteMessagePayload;
}
namespace InstamadilloSupplementMessage {
class SupplementMessagePayload;
}
namespace WACommon {
class SubProtocol;
}

namespace WAMsgApplication {

// The still-encoded envelopes of the business, payment and VoIP sub-protocols, handed on
// undecoded; the fields are those of WACommon.SubProtocol.
struct Unsupported_BusinessApplication {
  std::optional<std::string> payload;
  std::optional<int32_t> version;
};
struct Unsupported_PaymentApplication {
  std::optional<std::string> payload;
  std::optional<int32_t> version;
};
struct Unsupported_Voip {
  std::optional<std::string> payload;
  std::optional<int32_t> version;
};

// Copies an envelope's fields (with their presence) into one of the records above.
template <class U>
U FromSubProtocol(const WACommon::SubProtocol& env);

template <class T>
struct ApplicationSubRole {
  static constexpr bool sub = false;   // a MessageApplicationSub
  static constexpr bool real = false;  // ... that is also a protobuf message
};

#define WAPROTO_APPLICATION_SUB(type, isReal)  \
  template <>                                  \
  struct ApplicationSubRole<type> {            \
    static constexpr bool sub = true;          \
    static constexpr bool real = isReal;       \
  };
WAPROTO_APPLICATION_SUB(WAConsumerApplication::ConsumerApplication, true)
WAPROTO_APPLICATION_SUB(WAArmadilloApplication::Armadillo, true)
WAPROTO_APPLICATION_SUB(WAMultiDevice::MultiDevice, true)
WAPROTO_APPLICATION_SUB(InstamadilloAddMessage::AddMessagePayload, true)
WAPROTO_APPLICATION_SUB(InstamadilloDeleteMessage::DeleteMessagePayload, true)
WAPROTO_APPLICATION_SUB(InstamadilloSupplementMessage::SupplementMessagePayload, true)
WAPROTO_APPLICATION_SUB(Unsupported_BusinessApplication, false)
WAPROTO_APPLICATION_SUB(Unsupported_PaymentApplication, false)
WAPROTO_APPLICATION_SUB(Unsupported_Voip, false)
#undef WAPROTO_APPLICATION_SUB

template <class T>
concept MessageApplicationSub = ApplicationSubRole<T>::sub;
template <class T>
concept RealMessageApplicationSub = ApplicationSubRole<T>::real;

// The marker operation: it does nothing, it only states the role.
template <MessageApplicationSub T>
constexpr void IsMessageApplicationSub(const T&) {}

}  // namespace WAMsgApplication
