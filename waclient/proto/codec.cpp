/*
 * Wraps the protobuf runtime's partial serialize and parse calls and turns their failures into
 * error values that name the message type. Encode tests the required fields before it serializes,
 * Decode after it has parsed, when their presence is known. SetLogSink stands apart: it sends the
 * runtime's log lines through one process-wide handler to a logger that can be replaced later
 * under a mutex.
 */
#include "proto/codec.h"

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <mutex>

#include "util/format.h"

namespace waproto {

namespace {

std::mutex gProtoLogMu;
// Guarded by gProtoLogMu, since a thread that logs may read it while SetLogSink replaces it.
std::weak_ptr<kvt::Logger> gProtoLogSink;

void protoLogToSink(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  kvt::LoggerPtr log;
  {
    std::lock_guard lk(gProtoLogMu);
    // The strong reference keeps the logger alive for the write below, which runs after the mutex
    // is released, so a slow sink does not hold up SetLogSink.
    log = gProtoLogSink.lock();
  }
  if (!log) return;
  // Levels other than info and warning, so both ERROR and FATAL, become Error.
  kvt::LogLevel l = level == google::protobuf::LOGLEVEL_INFO      ? kvt::LogLevel::Info
                    : level == google::protobuf::LOGLEVEL_WARNING ? kvt::LogLevel::Warn
                                                                  : kvt::LogLevel::Error;
  if (log->enabled(l)) log->write(l, message);
}

}  // namespace

void SetLogSink(const kvt::LoggerPtr& log) {
  {
    std::lock_guard lk(gProtoLogMu);
    gProtoLogSink = log;
  }
  // Installed once: protobuf's setter is not safe against its logging on other threads.
  static std::once_flag installed;
  std::call_once(installed, [] { google::protobuf::SetLogHandler(&protoLogToSink); });
}

kvt::Result<std::string> Encode(const google::protobuf::MessageLite& m) {
  if (!m.IsInitialized())
    return kvt::errorf("proto: cannot encode %s: required fields not set: %s", m.GetTypeName(),
                       m.InitializationErrorString());
  std::string out;
  if (!m.SerializePartialToString(&out))
    return kvt::errorf("proto: cannot encode %s", m.GetTypeName());
  return out;
}

kvt::Error Decode(std::string_view data, google::protobuf::MessageLite* m) {
  // The parse call takes an int length: 2147483648 bytes would turn negative in the cast below.
  if (data.size() > static_cast<size_t>(INT32_MAX))
    return kvt::errorf("proto: cannot decode %s: %d bytes is too long", m->GetTypeName(),
                       data.size());
  // Partial parse plus our own check: the plain parse would also log the missing fields.
  if (!m->ParsePartialFromArray(data.data(), static_cast<int>(data.size())))
    return kvt::errorf("proto: cannot parse invalid wire-format data into %s", m->GetTypeName());
  if (!m->IsInitialized())
    return kvt::errorf("proto: cannot decode %s: required fields not set: %s", m->GetTypeName(),
                       m->InitializationErrorString());
  return {};
}

}  // namespace waproto
