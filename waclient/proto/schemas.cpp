/*
 * Keeps one list of schema files and expands it into the table declarations, the file entries and
 * the name list, so these cannot drift apart. RegisterAll walks the entries and has the runtime
 * build each descriptor; the enum lookups then search the same generated pool. GzippedDescriptor
 * takes the raw descriptor bytes from the entry's table and caches the compressed form in a slot
 * with the same index. The views and spans handed out point into static or pool storage, so
 * callers do not own them.
 */
#include "proto/schemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <zlib.h>

#include <array>
#include <mutex>

#include "util/format.h"

// Every schema file, in registration order (imports first). X(mangled, file name): the first
// argument is the runtime's table symbol for the file; naming it here also keeps each
// generated object in the link, since nothing else may refer to some of them.
#define WAPROTO_FILES(X)                                                                    \
  X(waCommon_2fWACommon_2eproto, "waCommon/WACommon.proto")                                 \
  X(waWa6_2fWAWebProtobufsWa6_2eproto, "waWa6/WAWebProtobufsWa6.proto")                     \
  X(waAdv_2fWAAdv_2eproto, "waAdv/WAAdv.proto")                                             \
  X(waCert_2fWACert_2eproto, "waCert/WACert.proto")                                         \
  X(waVnameCert_2fWAWebProtobufsVnameCert_2eproto, "waVnameCert/WAWebProtobufsVnameCert.proto") \
  X(waCompanionReg_2fWACompanionReg_2eproto, "waCompanionReg/WACompanionReg.proto")         \
  X(waMmsRetry_2fWAMmsRetry_2eproto, "waMmsRetry/WAMmsRetry.proto")                         \
  X(waAICommon_2fWAWebProtobufsAICommon_2eproto, "waAICommon/WAWebProtobufsAICommon.proto") \
  X(waAICommonDeprecated_2fWAAICommonDeprecated_2eproto,                                    \
    "waAICommonDeprecated/WAAICommonDeprecated.proto")                                      \
  X(waAea_2fWAWebProtobufsAea_2eproto, "waAea/WAWebProtobufsAea.proto")                     \
  X(waServerSync_2fWAWebProtobufsServerSync_2eproto,                                        \
    "waServerSync/WAWebProtobufsServerSync.proto")                                          \
  X(waStatusAttributions_2fWAStatusAttributions_2eproto,                                    \
    "waStatusAttributions/WAStatusAttributions.proto")                                      \
  X(waE2E_2fWAWebProtobufsE2E_2eproto, "waE2E/WAWebProtobufsE2E.proto")                     \
  X(waUserPassword_2fWAWebProtobufsUserPassword_2eproto,                                    \
    "waUserPassword/WAWebProtobufsUserPassword.proto")                                      \
  X(waChatLockSettings_2fWAWebProtobufsChatLockSettings_2eproto,                            \
    "waChatLockSettings/WAWebProtobufsChatLockSettings.proto")                              \
  X(waDeviceCapabilities_2fWAWebProtobufsDeviceCapabilities_2eproto,                        \
    "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto")                          \
  X(waSyncAction_2fWAWebProtobufSyncAction_2eproto,                                         \
    "waSyncAction/WAWebProtobufSyncAction.proto")                                           \
  X(waWeb_2fWAWebProtobufsWeb_2eproto, "waWeb/WAWebProtobufsWeb.proto")                     \
  X(waHistorySync_2fWAWebProtobufsHistorySync_2eproto,                                      \
    "waHistorySync/WAWebProtobufsHistorySync.proto")                                        \
  X(waLidMigrationSyncPayload_2fWAWebProtobufLidMigrationSyncPayload_2eproto,               \
    "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto")                 \
  X(waSyncdSnapshotRecovery_2fWAWebProtobufsSyncdSnapshotRecovery_2eproto,                  \
    "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto")                    \
  X(waMsgTransport_2fWAMsgTransport_2eproto, "waMsgTransport/WAMsgTransport.proto")         \
  X(waMsgApplication_2fWAMsgApplication_2eproto, "waMsgApplication/WAMsgApplication.proto") \
  X(waConsumerApplication_2fWAConsumerApplication_2eproto,                                  \
    "waConsumerApplication/WAConsumerApplication.proto")                                    \
  X(waMultiDevice_2fWAMultiDevice_2eproto, "waMultiDevice/WAMultiDevice.proto")             \
  X(waMediaTransport_2fWAMediaTransport_2eproto, "waMediaTransport/WAMediaTransport.proto") \
  X(waArmadilloXMA_2fWAArmadilloXMA_2eproto, "waArmadilloXMA/WAArmadilloXMA.proto")         \
  X(waArmadilloApplication_2fWAArmadilloApplication_2eproto,                                \
    "waArmadilloApplication/WAArmadilloApplication.proto")                                  \
  X(instamadilloCoreTypeActionLog_2fInstamadilloCoreTypeActionLog_2eproto,                  \
    "instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto")                    \
  X(instamadilloCoreTypeAdminMessage_2fInstamadilloCoreTypeAdminMessage_2eproto,            \
    "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto")              \
  X(instamadilloCoreTypeMedia_2fInstamadilloCoreTypeMedia_2eproto,                          \
    "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto")                            \
  X(instamadilloCoreTypeCollection_2fInstamadilloCoreTypeCollection_2eproto,                \
    "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto")                  \
  X(instamadilloCoreTypeLink_2fInstamadilloCoreTypeLink_2eproto,                            \
    "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto")                              \
  X(instamadilloCoreTypeText_2fInstamadilloCoreTypeText_2eproto,                            \
    "instamadilloCoreTypeText/InstamadilloCoreTypeText.proto")                              \
  X(instamadilloXmaContentRef_2fInstamadilloXmaContentRef_2eproto,                          \
    "instamadilloXmaContentRef/InstamadilloXmaContentRef.proto")                            \
  X(instamadilloAddMessage_2fInstamadilloAddMessage_2eproto,                                \
    "instamadilloAddMessage/InstamadilloAddMessage.proto")                                  \
  X(instamadilloDeleteMessage_2fInstamadilloDeleteMessage_2eproto,                          \
    "instamadilloDeleteMessage/InstamadilloDeleteMessage.proto")                            \
  X(instamadilloSupplementMessage_2fInstamadilloSupplementMessage_2eproto,                  \
    "instamadilloSupplementMessage/InstamadilloSupplementMessage.proto")                    \
  X(instamadilloTransportPayload_2fInstamadilloTransportPayload_2eproto,                    \
    "instamadilloTransportPayload/InstamadilloTransportPayload.proto")

// Pasting gives the symbol the protobuf compiler generates, for instance
// descriptor_table_waAdv_2fWAAdv_2eproto, where _2f stands for the slash and _2e for the dot of
// the file name. A row with a misspelt symbol therefore fails at link time.
#define WAPROTO_DECLARE(mangled, name) \
  extern const ::google::protobuf::internal::DescriptorTable descriptor_table_##mangled;
// Expanded outside waproto because the generated tables live at global scope; inside the namespace
// these would declare other symbols.
WAPROTO_FILES(WAPROTO_DECLARE)
#undef WAPROTO_DECLARE

namespace waproto {
namespace {

namespace pb = google::protobuf;

// One row of WAPROTO_FILES; its position is also the index of its name in kNames and of its cache
// slot in gzipped.
struct SchemaFile {
  std::string_view name;
  // The serialized schema the generated code carries; it serves registration and compression.
  const pb::internal::DescriptorTable* table;
};

#define WAPROTO_ENTRY(mangled, name) SchemaFile{name, &descriptor_table_##mangled},
// Element type and count are deduced from the rows, so a new row in WAPROTO_FILES also enlarges
// kNames and gzipped.
constexpr std::array kFiles = {WAPROTO_FILES(WAPROTO_ENTRY)};
#undef WAPROTO_ENTRY

// SchemaFiles() returns a span of string_view, which needs the names side by side; in kFiles a
// table pointer lies between them. Built at compile time, so it is ready before any static
// initializer runs.
constexpr auto kNames = [] {
  std::array<std::string_view, kFiles.size()> names{};
  for (size_t i = 0; i < kFiles.size(); ++i) names[i] = kFiles[i].name;
  return names;
}();

// Result of compressing one file. Both bytes and err are written only inside the call_once on
// once, and read after it has returned, which is what makes the reads need no lock.
struct Gzipped {
  std::once_flag once;
  std::string bytes;
  kvt::Error err;
};
// Slot i belongs to kFiles[i]. Callers hold views into bytes, so a filled slot must not be changed
// or freed while the program runs.
std::array<Gzipped, kFiles.size()> gzipped;

// Compresses the input in a single deflate call into a buffer sized in advance. On failure out may
// hold partial data, so the caller has to look at the error first.
kvt::Error gzip(std::string_view in, std::string* out) {
  // Zeroing leaves the allocator hooks null, which makes zlib use its default ones.
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return kvt::Error("failed to start gzip compression");
  // deflateBound gives the largest size this stream can need, so one Z_FINISH call has room to
  // finish and no output loop is required. It must come after deflateInit2, whose settings it
  // takes into account.
  out->resize(deflateBound(&zs, in.size()) + 32);
  // zlib's input pointer is not const by default, though deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(out->size());
  int rc = deflate(&zs, Z_FINISH);
  // Trims the buffer from the upper bound to the bytes really written; out->data() must not be
  // resized earlier, as zlib writes into it.
  out->resize(zs.total_out);
  // Runs before the result is tested, so zlib's state is released on both paths.
  deflateEnd(&zs);
  // Z_FINISH reports Z_STREAM_END once the trailer is out; Z_OK here would mean a truncated stream
  // and counts as failure.
  if (rc != Z_STREAM_END) return kvt::errorf("failed to gzip schema descriptor: zlib %d", rc);
  return {};
}

}  // namespace

// The work runs in the initializer of a static, so it happens once even under concurrent calls,
// and later calls get the stored outcome, including a stored error.
kvt::Error RegisterAll() {
  static kvt::Error result = [] {
    auto* pool = pb::DescriptorPool::generated_pool();
    for (const auto& f : kFiles) {
      // The first test catches a row whose symbol and name belong to different files, which would
      // make GzippedDescriptor return the wrong schema. The second makes the pool build the file,
      // as generated descriptors are built lazily on lookup.
      if (std::string_view(f.table->filename) != f.name || !pool->FindFileByName(std::string(f.name)))
        return kvt::errorf("failed to register schema %s", f.name);
    }
    return kvt::Error();
  }();
  return result;
}

std::span<const std::string_view> SchemaFiles() { return kNames; }

std::string_view EnumName(const pb::EnumDescriptor* e, int number) {
  if (!e) return {};
  // When several names share the number, the runtime returns the one defined first.
  const auto* v = e->FindValueByNumber(number);
  return v ? std::string_view(v->name()) : std::string_view();
}

// An unknown enum name yields a null descriptor, which the overload above turns into an empty
// view; callers cannot tell that from an unknown number.
std::string_view EnumName(std::string_view enumFullName, int number) {
  return EnumName(pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enumFullName)),
                  number);
}

// Expects the value's short name, matched exactly. The optional keeps a missing name apart from a
// value whose number is 0.
std::optional<int> EnumNumber(std::string_view enumFullName, std::string_view valueName) {
  const auto* e =
      pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enumFullName));
  if (!e) return std::nullopt;
  const auto* v = e->FindValueByName(std::string(valueName));
  if (!v) return std::nullopt;
  return v->number();
}

// Takes the namespace from the directory of the schema file and the path from the full name, so
// for waArmadilloApplication/WAArmadilloApplication.proto the part before the slash is used. d
// must not be null.
std::string CodeTypeName(const pb::Descriptor* d) {
  const std::string& file = d->file()->name();
  std::string ns = file.substr(0, file.find('/'));
  std::string path = d->full_name();
  const std::string& pkg = d->file()->package();
  // The extra 1 removes the dot after the package: 22 characters of WAArmadilloApplication plus 1
  // leave Armadillo.Content.RavenMessage. Without a package the full name has no prefix to remove.
  if (!pkg.empty()) path.erase(0, pkg.size() + 1);
  for (char& c : path)
    if (c == '.') c = '_';
  return ns + "." + path;
}

// Finds the file by linear search and compresses it on first use; the name must match its entry
// exactly, directory included.
kvt::Result<std::string_view> GzippedDescriptor(std::string_view fileName) {
  for (size_t i = 0; i < kFiles.size(); ++i) {
    if (kFiles[i].name != fileName) continue;
    auto& g = gzipped[i];
    // Concurrent first callers for one file wait here until it is compressed, while other files
    // have flags of their own and are not held up.
    std::call_once(g.once, [&] {
      const auto* t = kFiles[i].table;
      g.err = gzip(std::string_view(t->descriptor, static_cast<size_t>(t->size)), &g.bytes);
    });
    // A failed compression is remembered too: later calls return the same error without another
    // attempt.
    if (g.err) return g.err;
    return std::string_view(g.bytes);
  }
  return kvt::errorf("unknown schema file %q", fileName);
}

}  // namespace waproto
