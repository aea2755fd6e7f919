// The sub-protocol envelope (WACommon.SubProtocol): an encoded message of another schema
// together with the version of that schema.
#pragma once

#include <cstdint>
#include <memory>

#include "util/error.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf
namespace WACommon {
class SubProtocol;
}

namespace armadilloutil {

// Wrapped by every version mismatch of Unmarshal; recognise it with kvt::is.
inline const kvt::Sentinel ErrUnsupportedSubprotocolVersion{"unsupported subprotocol version"};

// Encodes the message into a new envelope carrying the version. No envelope on failure.
kvt::Result<std::unique_ptr<WACommon::SubProtocol>> Marshal(const google::protobuf::MessageLite& m,
                                                            int32_t version);

// Checks the envelope's version (0 for an absent envelope or an unset version) against the
// expected one, then decodes the payload into target. A mismatch leaves target untouched.
kvt::Error Unmarshal(google::protobuf::Message* target, const WACommon::SubProtocol* envelope,
                     int32_t expected);

// A new message of type T filled from the envelope; T is always present, empty on a mismatch.
template <class T>
kvt::Result<std::unique_ptr<T>> UnmarshalNew(const WACommon::SubProtocol* envelope,
                                             int32_t expected) {
  auto target = std::make_unique<T>();
  kvt::Error err = Unmarshal(target.get(), envelope, expected);
  return {std::move(target), std::move(err)};
}

}  // namespace armadilloutil
