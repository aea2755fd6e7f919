// Encoding and decoding with the strictness the protocol relies on: a message that lacks a
// required field neither encodes nor decodes (the runtime checks that on parse only).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/log.h"

namespace google::protobuf {
class MessageLite;
}

namespace waproto {

// Protobuf's own log lines (a string field that is not UTF-8, ...) go to this logger, never to
// standard error. It is held weakly: while its owner keeps it the lines are written, after that
// they are dropped.
void SetLogSink(const kvt::LoggerPtr& log);

kvt::Result<std::string> Encode(const google::protobuf::MessageLite& m);
// Decodes into m, replacing what it held. On failure m may hold part of the data.
kvt::Error Decode(std::string_view data, google::protobuf::MessageLite* m);

}  // namespace waproto
