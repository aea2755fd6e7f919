/*
 * Moves the consumer, armadillo and multi-device messages in and out of a sub-protocol payload as
 * versioned envelopes. Each decoding function picks the envelope of its own oneof member, or null,
 * and passes it to decode. Each setter passes its member's generated mutable and clear accessors
 * to store, which does the encoding. Both directions use kSubProtocolVersion, so a decoder expects
 * the version a setter writes.
 */
#include "proto/waMsgApplication/extra.h"

#include "proto/armadilloutil/armadilloutil.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace WAMsgApplication {
namespace {

using Payload = MessageApplication_SubProtocolPayload;

template <class Inner>
kvt::Result<std::unique_ptr<Inner>> decode(const WACommon::SubProtocol* env) {
  return armadilloutil::UnmarshalNew<Inner>(env, kSubProtocolVersion);
}

template <class Mutable, class Clear>
kvt::Error store(Payload* p, const google::protobuf::MessageLite& inner, Mutable mut, Clear clear) {
  // Encoding comes first, so the payload is not touched until the result is known.
  auto env = armadilloutil::Marshal(inner, kSubProtocolVersion);
  // The generated clear acts only when this member is the oneof's current case, so a different
  // member that was set before a failed encoding stays in place.
  if (env.err) {
    (p->*clear)();
    return env.err;
  }
  *(p->*mut)() = std::move(*env.value);
  return {};
}

}  // namespace

kvt::Result<std::unique_ptr<WAConsumerApplication::ConsumerApplication>> DecodeConsumerMessage(
    const Payload* p) {
  // The has test is needed because the getter of an unset member returns a default instance, not
  // null.
  return decode<WAConsumerApplication::ConsumerApplication>(
      p && p->has_consumermessage() ? &p->consumermessage() : nullptr);
}
kvt::Error SetConsumerMessage(Payload* p, const WAConsumerApplication::ConsumerApplication& inner) {
  return store(p, inner, &Payload::mutable_consumermessage, &Payload::clear_consumermessage);
}

kvt::Result<std::unique_ptr<WAArmadilloApplication::Armadillo>> DecodeArmadillo(const Payload* p) {
  return decode<WAArmadilloApplication::Armadillo>(p && p->has_armadillo() ? &p->armadillo()
                                                                           : nullptr);
}
kvt::Error SetArmadillo(Payload* p, const WAArmadilloApplication::Armadillo& inner) {
  return store(p, inner, &Payload::mutable_armadillo, &Payload::clear_armadillo);
}

kvt::Result<std::unique_ptr<WAMultiDevice::MultiDevice>> DecodeMultiDevice(const Payload* p) {
  return decode<WAMultiDevice::MultiDevice>(p && p->has_multidevice() ? &p->multidevice()
                                                                      : nullptr);
}
kvt::Error SetMultiDevice(Payload* p, const WAMultiDevice::MultiDevice& inner) {
  return store(p, inner, &Payload::mutable_multidevice, &Payload::clear_multidevice);
}

}  // namespace WAMsgApplication
