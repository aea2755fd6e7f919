/*
 * Puts an encoded protobuf message into an envelope stamped with a schema version, and takes it
 * out again only when that version is the one the caller expects. The version is compared before
 * any payload is decoded.
 */
#include "proto/armadilloutil/armadilloutil.h"

#include "proto/codec.h"
#include "proto/schemas.h"
#include "util/format.h"
#include "waCommon/WACommon.pb.h"

namespace armadilloutil {

kvt::Result<std::unique_ptr<WACommon::SubProtocol>> Marshal(const google::protobuf::MessageLite& m,
                                                            int32_t version) {
  auto encoded = waproto::Encode(m);
  if (encoded.err) return encoded.err;
  auto env = std::make_unique<WACommon::SubProtocol>();
  env->set_payload(std::move(encoded.value));
  env->set_version(version);
  return env;
}

kvt::Error Unmarshal(google::protobuf::Message* target, const WACommon::SubProtocol* envelope,
                     int32_t expected) {
  int32_t found = envelope ? envelope->version() : 0;
  if (found != expected) {
    kvt::Error sentinel = ErrUnsupportedSubprotocolVersion;
    // The descriptor supplies the concrete type's name for the error, since target is seen here
    // only as the base class Message.
    std::string type = "*" + waproto::CodeTypeName(target->GetDescriptor());
    return kvt::errorf("%w %d in %T (expected %d)", sentinel, found, kvt::TypeName{type},
                       expected);
  }
  return waproto::Decode(envelope->payload(), target);
}

}  // namespace armadilloutil
