// The schema set as a whole: registration, the file list, enum lookups, the code names of
// types and the gzip-compressed descriptor of each file. Deliberately free of generated
// headers so that it can be included anywhere.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
}  // namespace google::protobuf

namespace waproto {

// Builds every schema file's descriptor in the runtime's generated pool, imports first.
// Call once at program start, before any other task runs; later calls return at once.
// Fails only if a file is missing from the binary, which is a build fault.
kvt::Error RegisterAll();

// The registered file names in registration order (every file after the files it imports).
std::span<const std::string_view> SchemaFiles();

// Name of an enum value, empty when the enum lists no such number.
std::string_view EnumName(const google::protobuf::EnumDescriptor* e, int number);
// By the enum's full name, e.g. "WAWebProtobufsE2E.ListMessage.ListType".
std::string_view EnumName(std::string_view enumFullName, int number);
// Number of a named value, nothing when the enum has no such name.
std::optional<int> EnumNumber(std::string_view enumFullName, std::string_view valueName);

// The code name of a message type: its namespace, a dot, and its path inside the file with
// underscores for dots ("waArmadilloApplication.Armadillo_Content_RavenMessage").
std::string CodeTypeName(const google::protobuf::Descriptor* d);

// The file's serialized descriptor compressed with gzip: made on the first call (once, also
// under concurrent first calls), the same bytes on every later call. Error for a file that is
// not one of SchemaFiles().
kvt::Result<std::string_view> GzippedDescriptor(std::string_view fileName);

}  // namespace waproto
