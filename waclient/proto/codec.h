// Encoding and decoding with the strictness the protocol relies on: a message that lacks a
// required field neither encodes nor decodes (the runtime checks that on parse only).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace waproto {

kvt::Result<std::string> Encode(const google::protobuf::MessageLite& m);
// Decodes into m, replacing what it held. On failure m may hold part of the data.
kvt::Error Decode(std::string_view data, google::protobuf::MessageLite* m);

}  // namespace waproto
