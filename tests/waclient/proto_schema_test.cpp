// Reflection over the whole schema set: what each file defines, and that every message type
// survives a round trip fully populated. Works on descriptors, so it needs no generated header.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <set>
#include <thread>

#include "proto/codec.h"
#include "proto/schemas.h"

namespace {

namespace pb = google::protobuf;
using pb::util::MessageDifferencer;

// The pool of descriptors compiled into this binary. Protobuf owns it and everything found in it,
// so the raw pointers used throughout stay valid for the whole run.
const pb::DescriptorPool* pool() { return pb::DescriptorPool::generated_pool(); }

// Visits a message before the types nested in it, at any depth, so one call covers a whole
// subtree. The message counts in the tests therefore include nested types.
void forEachMessage(const pb::Descriptor* d, const std::function<void(const pb::Descriptor*)>& fn) {
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) forEachMessage(d->nested_type(i), fn);
}
void forEachMessage(const pb::FileDescriptor* f,
                    const std::function<void(const pb::Descriptor*)>& fn) {
  for (int i = 0; i < f->message_type_count(); ++i) forEachMessage(f->message_type(i), fn);
}
// Visits top-level enums first, then reuses forEachMessage to reach the enums declared inside
// messages, however deeply those are nested.
void forEachEnum(const pb::FileDescriptor* f,
                 const std::function<void(const pb::EnumDescriptor*)>& fn) {
  for (int i = 0; i < f->enum_type_count(); ++i) fn(f->enum_type(i));
  forEachMessage(f, [&](const pb::Descriptor* d) {
    for (int i = 0; i < d->enum_type_count(); ++i) fn(d->enum_type(i));
  });
}
// FindFileByName returns null for a name the pool does not know, and forEachMessage would
// dereference it. Every entry of SchemaFiles() must therefore name a linked-in file, spelled
// exactly as in the pool.
void forEverything(const std::function<void(const pb::Descriptor*)>& fn) {
  for (auto name : waproto::SchemaFiles()) forEachMessage(pool()->FindFileByName(std::string(name)), fn);
}

class Schemas : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. A value that tests true is an error, as with the
  // other waproto calls that report one, hence ASSERT_FALSE for success.
  static void SetUpTestSuite() { ASSERT_FALSE(waproto::RegisterAll()); }
};

// Expected shape of one schema file. The counts include nested types, and imports holds just the
// directory part of each direct import, the text before the slash.
struct FileCounts {
  const char* file;
  const char* package;
  int messages, enums, fields;
  std::vector<std::string> imports;
};

// The static local is built on first use and shared by later calls. A new schema file needs a row
// here, and the set-wide totals further down must grow by that row's counts.
const std::vector<FileCounts>& table() {
  static const std::vector<FileCounts> t = {
      {"waCommon/WACommon.proto", "WACommon", 7, 4, 26, {}},
      {"waWa6/WAWebProtobufsWa6.proto", "WAWebProtobufsWa6", 12, 13, 113, {}},
      {"waAdv/WAAdv.proto", "WAAdv", 5, 1, 20, {}},
      {"waCert/WACert.proto", "WACert", 5, 0, 16, {}},
      {"waVnameCert/WAWebProtobufsVnameCert.proto", "WAWebProtobufsVnameCert", 6, 5, 26, {}},
      {"waCompanionReg/WACompanionReg.proto", "WACompanionReg", 10, 1, 52, {}},
      {"waMmsRetry/WAMmsRetry.proto", "WAMmsRetry", 2, 1, 5, {}},
      {"waE2E/WAWebProtobufsE2E.proto", "WAWebProtobufsE2E", 235, 84, 1330,
       {"waAICommon", "waAICommonDeprecated", "waAdv", "waAea", "waCompanionReg", "waMmsRetry",
        "waCommon", "waServerSync", "waStatusAttributions"}},
      {"waAea/WAWebProtobufsAea.proto", "WAWebProtobufsAea", 1, 1, 1, {}},
      {"waStatusAttributions/WAStatusAttributions.proto", "WAStatusAttributions", 8, 5, 27, {}},
      {"waHistorySync/WAWebProtobufsHistorySync.proto", "WAWebProtobufsHistorySync", 18, 8, 164,
       {"waSyncAction", "waChatLockSettings", "waE2E", "waCommon", "waWeb"}},
      {"waWeb/WAWebProtobufsWeb.proto", "WAWebProtobufsWeb", 31, 10, 216, {"waE2E", "waCommon"}},
      {"waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto",
       "WAWebProtobufLidMigrationSyncPayload", 2, 0, 5, {}},
      {"waSyncAction/WAWebProtobufSyncAction.proto", "WAWebProtobufSyncAction", 105, 30, 385,
       {"waChatLockSettings", "waDeviceCapabilities", "waCommon"}},
      {"waServerSync/WAWebProtobufsServerSync.proto", "WAWebProtobufsServerSync", 14, 1, 38, {}},
      {"waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto",
       "WAWebProtobufsSyncdSnapshotRecovery", 3, 0, 8, {"waSyncAction"}},
      {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
       "WAWebProtobufsChatLockSettings", 1, 0, 2, {"waUserPassword"}},
      {"waUserPassword/WAWebProtobufsUserPassword.proto", "WAWebProtobufsUserPassword", 3, 2, 8,
       {}},
      {"waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto",
       "WAWebProtobufsDeviceCapabilities", 11, 4, 30, {}},
      {"waAICommon/WAWebProtobufsAICommon.proto", "WAWebProtobufsAICommon", 83, 34, 279,
       {"waCommon"}},
      {"waAICommonDeprecated/WAAICommonDeprecated.proto", "WAAICommonDeprecated", 16, 6, 60, {}},
      {"waMsgTransport/WAMsgTransport.proto", "WAMsgTransport", 11, 1, 30, {"waCommon"}},
      {"waMsgApplication/WAMsgApplication.proto", "WAMsgApplication", 10, 2, 40, {"waCommon"}},
      {"waConsumerApplication/WAConsumerApplication.proto", "WAConsumerApplication", 33, 3, 98,
       {"waCommon"}},
      {"waMultiDevice/WAMultiDevice.proto", "WAMultiDevice", 11, 0, 17, {}},
      {"waMediaTransport/WAMediaTransport.proto", "WAMediaTransport", 25, 4, 86, {"waCommon"}},
      {"waArmadilloApplication/WAArmadilloApplication.proto", "WAArmadilloApplication", 33, 8,
       92, {"waArmadilloXMA", "waCommon"}},
      {"waArmadilloXMA/WAArmadilloXMA.proto", "WAArmadilloXMA", 2, 5, 35, {"waCommon"}},
      {"instamadilloTransportPayload/InstamadilloTransportPayload.proto",
       "InstamadilloTransportPayload", 2, 1, 9,
       {"instamadilloAddMessage", "instamadilloDeleteMessage", "instamadilloSupplementMessage"}},
      {"instamadilloAddMessage/InstamadilloAddMessage.proto", "InstamadilloAddMessage", 11, 1, 31,
       {"instamadilloCoreTypeActionLog", "instamadilloCoreTypeAdminMessage",
        "instamadilloCoreTypeCollection", "instamadilloCoreTypeLink", "instamadilloCoreTypeMedia",
        "instamadilloCoreTypeText", "instamadilloXmaContentRef"}},
      {"instamadilloDeleteMessage/InstamadilloDeleteMessage.proto", "InstamadilloDeleteMessage", 1,
       0, 1, {}},
      {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto",
       "InstamadilloSupplementMessage", 8, 0, 28, {"instamadilloCoreTypeMedia"}},
      {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto", "InstamadilloCoreTypeText", 5, 1,
       18, {"instamadilloCoreTypeMedia"}},
      {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto", "InstamadilloCoreTypeMedia",
       11, 3, 52, {}},
      {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", "InstamadilloCoreTypeLink", 3, 0,
       13, {"instamadilloCoreTypeMedia"}},
      {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
       "InstamadilloCoreTypeCollection", 1, 0, 2, {"instamadilloCoreTypeMedia"}},
      {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
       "InstamadilloCoreTypeActionLog", 2, 0, 2, {}},
      {"instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
       "InstamadilloCoreTypeAdminMessage", 2, 1, 3, {}},
      {"instamadilloXmaContentRef/InstamadilloXmaContentRef.proto", "InstamadilloXmaContentRef",
       13, 3, 31, {}},
  };
  return t;
}

TEST_F(Schemas, EachFileHasTheListedTypesFieldsAndImports) {
  // The loop walks this table and not SchemaFiles(), so the size comparison is what catches a file
  // that was added to the set without a row.
  ASSERT_EQ(table().size(), waproto::SchemaFiles().size());
  for (const auto& row : table()) {
    SCOPED_TRACE(row.file);
    const auto* f = pool()->FindFileByName(row.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    int messages = 0, fields = 0, enums = 0;
    // field_count() covers a message's own fields, oneof members included. Fields of nested types
    // are added when the walk reaches those types.
    forEachMessage(f, [&](const pb::Descriptor* d) {
      ++messages;
      fields += d->field_count();
    });
    forEachEnum(f, [&](const pb::EnumDescriptor*) { ++enums; });
    EXPECT_EQ(messages, row.messages);
    EXPECT_EQ(enums, row.enums);
    EXPECT_EQ(fields, row.fields);
    std::set<std::string> imports, want;
    // dependency() lists direct imports and not what those import in turn.
    // "waCommon/WACommon.proto" is cut to "waCommon"; a name without a slash would be kept whole.
    // Collecting into sets means the order of the import statements is not compared.
    for (int i = 0; i < f->dependency_count(); ++i) {
      const std::string& n = f->dependency(i)->name();
      imports.insert(n.substr(0, n.find('/')));
    }
    want.insert(row.imports.begin(), row.imports.end());
    EXPECT_EQ(imports, want);
    // No syntax statement in the descriptor, no services or extensions.
    pb::FileDescriptorProto fp;
    // CopyTo leaves syntax unset for proto2 files, so has_syntax() being false shows that the file
    // is proto2. The presence checks and required fields in the other tests depend on that.
    f->CopyTo(&fp);
    EXPECT_FALSE(fp.has_syntax());
    EXPECT_EQ(fp.service_size(), 0);
    EXPECT_EQ(fp.extension_size(), 0);
  }
}

TEST_F(Schemas, SetWideFactsHold) {
  int messages = 0, fields = 0, required = 0, packed = 0, oneofs = 0, noZero = 0;
  std::set<std::string> empty;
  forEverything([&](const pb::Descriptor* d) {
    ++messages;
    fields += d->field_count();
    // Other tests look at oneof_decl(0) and nothing further. A message with a second oneof would
    // pass through them partly untested, so this limit has to hold for their coverage to be
    // complete.
    EXPECT_LE(d->oneof_decl_count(), 1) << d->full_name();
    oneofs += d->oneof_decl_count();
    if (d->field_count() == 0) empty.insert(d->full_name());
    EXPECT_EQ(d->extension_range_count(), 0);
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* fd = d->field(i);
      // is_required() and is_packed() return bool, so each adds 0 or 1 to its tally.
      required += fd->is_required();
      packed += fd->is_packed();
      // populate() and setScalar() have no special handling for maps or groups, and the unset-enum
      // test expects the first listed value, which an explicit default would override.
      EXPECT_FALSE(fd->is_map()) << fd->full_name();
      EXPECT_NE(fd->type(), pb::FieldDescriptor::TYPE_GROUP) << fd->full_name();
      EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
      // By default protobuf derives the JSON name by dropping underscores and capitalising the
      // next letter, so foo_bar would become fooBar. Equality means a name survives unchanged, or
      // that the schema sets json_name to the same text.
      EXPECT_EQ(fd->json_name(), fd->name()) << fd->full_name();
    }
  });
  int enums = 0;
  for (auto name : waproto::SchemaFiles())
    forEachEnum(pool()->FindFileByName(std::string(name)), [&](const pb::EnumDescriptor* e) {
      ++enums;
      // Counts enums that have no value numbered 0. For these an unset field cannot read as 0; it
      // reads as the first listed value.
      if (!e->FindValueByNumber(0)) ++noZero;
      std::set<int> numbers;
      for (int i = 0; i < e->value_count(); ++i) {
        EXPECT_GE(e->value(i)->number(), 0) << e->full_name();
        // insert().second is false for a number already seen, so two names sharing one number
        // (allow_alias) would fail here.
        EXPECT_TRUE(numbers.insert(e->value(i)->number()).second) << e->full_name();
      }
    });
  // Messages, enums and fields are the column sums of table(): 762, 243 and 3399. Changing a row
  // there means changing the matching total here.
  EXPECT_EQ(messages, 762);
  EXPECT_EQ(enums, 243);
  EXPECT_EQ(fields, 3399);
  EXPECT_EQ(required, 27);
  EXPECT_EQ(packed, 10);
  EXPECT_EQ(oneofs, 50);
  EXPECT_EQ(noZero, 31);
  // Comparing the full set of names, and not a count, shows which type gained or lost its fields.
  // The ten types listed here are also what EmptyMessagesReadBackAsSet depends on.
  EXPECT_EQ(empty, (std::set<std::string>{
                       "InstamadilloAddMessage.Like",
                       "WAWebProtobufsAICommon.BotFeedbackMessage.SideBySideSurveyMetadata."
                       "SidebySideSurveyMetaAiAnalyticsData.SideBySideSurveyCardImpressionEventData",
                       "WAArmadilloApplication.Armadillo.Metadata",
                       "WAArmadilloApplication.Armadillo.ApplicationData.MetadataSyncAction."
                       "SyncMessageAction.ActionMessageDelete",
                       "WAConsumerApplication.ConsumerApplication.Signal",
                       "WAMsgApplication.MessageApplication.ApplicationData",
                       "WAMsgApplication.MessageApplication.Signal",
                       "WAMsgApplication.MessageApplication.Content",
                       "WAMultiDevice.MultiDevice.Metadata",
                       "WAMultiDevice.MultiDevice.Signal",
                   }));
}

// A value of every field kind that differs from the default and exercises its encoding
// (negative numbers, multi-byte varints, the last enum value).
void setScalar(pb::Message* m, const pb::FieldDescriptor* f, int salt) {
  const auto* r = m->GetReflection();
  using F = pb::FieldDescriptor;
  // Reflection treats Add on a singular field, or Set on a repeated one, as a fatal usage error,
  // so each case below has to choose by this flag.
  bool rep = f->is_repeated();
  // salt is the element index and keeps the two elements of a repeated field apart: field 4 gets
  // "v4-0" and then "v4-1". A swap or a lost element therefore shows in the comparison.
  auto str = "v" + std::to_string(f->number()) + "-" + std::to_string(salt);
  switch (f->cpp_type()) {
    // The C++ type covers int32, sint32 and sfixed32 alike. As a plain int32, -300 is
    // sign-extended to 64 bits and takes ten varint bytes.
    case F::CPPTYPE_INT32: rep ? r->AddInt32(m, f, -300 - salt) : r->SetInt32(m, f, -300 - salt); break;
    case F::CPPTYPE_INT64: rep ? r->AddInt64(m, f, -(1LL << 40) - salt) : r->SetInt64(m, f, -(1LL << 40) - salt); break;
    // 4000000000 is above the largest int32, so treating the value as signed anywhere on the way
    // would change it. The uint64 case does the same with the top bit.
    case F::CPPTYPE_UINT32: rep ? r->AddUInt32(m, f, 4000000000u - salt) : r->SetUInt32(m, f, 4000000000u - salt); break;
    case F::CPPTYPE_UINT64: rep ? r->AddUInt64(m, f, (1ULL << 63) + salt) : r->SetUInt64(m, f, (1ULL << 63) + salt); break;
    // 1.5 and -2.25, like their values less or plus one, are exact in binary, so the round trip
    // can be compared for equality without a tolerance.
    case F::CPPTYPE_FLOAT: rep ? r->AddFloat(m, f, 1.5f + salt) : r->SetFloat(m, f, 1.5f + salt); break;
    case F::CPPTYPE_DOUBLE: rep ? r->AddDouble(m, f, -2.25 - salt) : r->SetDouble(m, f, -2.25 - salt); break;
    case F::CPPTYPE_BOOL: rep ? r->AddBool(m, f, true) : r->SetBool(m, f, true); break;
    case F::CPPTYPE_STRING:
      // Bytes fields also get a NUL and 0xff, which is not valid UTF-8 and so is kept out of
      // string fields. The explicit length 2 matters: without it the literal would end at the NUL
      // and add nothing.
      if (f->type() == F::TYPE_BYTES) str += std::string("\0\xff", 2);
      rep ? r->AddString(m, f, str) : r->SetString(m, f, str);
      break;
    case F::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      // Counts back from the last value: with five values, salt 0 picks index 4 and salt 1 picks
      // index 3. The modulo keeps a one-value enum at index 0 for both salts.
      const auto* v = e->value(e->value_count() - 1 - (salt % e->value_count()));
      rep ? r->AddEnum(m, f, v) : r->SetEnum(m, f, v);
      break;
    }
    // Message fields are left to populate(), which creates and fills the child itself.
    case F::CPPTYPE_MESSAGE: break;
  }
}

// Fills every field (one member per oneof, chosen by `choice`); nested messages get their
// scalars, and below that only what is required, so the work stays linear in the schema.
void populate(pb::Message* m, int depth, int choice) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // From depth 2 on, optional and repeated fields are skipped, which ends the recursion for
    // types that contain themselves. Tests also call populate() with depth 2 directly to get the
    // smallest message that Encode accepts.
    if (depth >= 2 && !f->is_required()) continue;
    if (const auto* o = f->containing_oneof()) {
      // Exactly one member passes: with three members, choice 4 selects index 4 % 3 = 1. Setting
      // the others too would clear the earlier ones and leave just the last.
      if (o->field(choice % o->field_count()) != f) continue;
    }
    // Two elements make order and element count visible. A second populate() on the same message
    // appends two more, while singular fields are overwritten.
    int count = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        // k doubles as the salt, so the elements of a repeated field differ, except for bools and
        // one-value enums.
        setScalar(m, f, k);
      } else if (depth == 0 || f->is_required()) {
        auto* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        // The top message is depth 0 and its children depth 1, where scalars are still filled;
        // their children land at depth 2. Required messages are followed at any depth, since
        // Encode fails without them, so a type that required itself would recurse without end.
        populate(sub, depth + 1, 0);
      } else {
        // Deeper messages: present but holding only what they must.
        auto* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
        populate(sub, 2, 0);
      }
    }
  }
}

// The factory keeps ownership of the prototype; New() makes a separate empty instance that the
// caller owns. The descriptor must come from pool(), because the generated factory returns null
// for a foreign one and that would be dereferenced.
std::unique_ptr<pb::Message> newMessage(const pb::Descriptor* d) {
  const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<pb::Message>(proto->New());
}

TEST_F(Schemas, EveryMessageRoundTripsFullyPopulated) {
  int checked = 0;
  forEverything([&](const pb::Descriptor* d) {
    SCOPED_TRACE(d->full_name());
    // One pass per oneof member, so each is encoded at least once; a message without a oneof gets
    // a single pass.
    int variants = d->oneof_decl_count() ? d->oneof_decl(0)->field_count() : 1;
    for (int choice = 0; choice < variants; ++choice) {
      auto m = newMessage(d);
      populate(m.get(), 0, choice);
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        // Unselected oneof members are expected to be unset. No modulo is needed, as choice stays
        // below the member count here.
        if (f->containing_oneof() && f->containing_oneof()->field(choice) != f) continue;
        // Checks that populate() really filled the message before it is encoded. Otherwise two
        // equally empty messages would compare equal and the round trip would prove little. ASSERT
        // returns from the lambda alone, so a failure ends this type and the walk goes on to the
        // next.
        bool set = f->is_repeated() ? m->GetReflection()->FieldSize(*m, f) == 2
                                    : m->GetReflection()->HasField(*m, f);
        ASSERT_TRUE(set) << f->name();
      }
      auto bytes = waproto::Encode(*m);
      ASSERT_FALSE(bytes.err) << bytes.err.message();
      auto back = newMessage(d);
      ASSERT_FALSE(waproto::Decode(bytes.value, back.get()));
      std::string diff;
      MessageDifferencer md;
      // Has to be set before Compare(), which writes the differences into diff while it runs.
      md.ReportDifferencesToString(&diff);
      EXPECT_TRUE(md.Compare(*m, *back)) << diff;
      // Equal messages could still serialize differently, so the bytes are compared as well.
      EXPECT_EQ(waproto::Encode(*back).value, bytes.value);
      ++checked;
    }
  });
  // Each of the 762 types counts at least once and each further oneof member adds one, hence a
  // lower bound and not an exact number.
  EXPECT_GE(checked, 762);
}

// Appends a varint field under a number the message does not define.
int unusedNumber(const pb::Descriptor* d) {
  // Finds the lowest free number from 1 up: a message with fields 1, 2 and 4 gives 3.
  int n = 1;
  while (d->FindFieldByNumber(n)) ++n;
  return n;
}

TEST_F(Schemas, UnknownNumbersSurviveReencoding) {
  forEverything([&](const pb::Descriptor* d) {
    SCOPED_TRACE(d->full_name());
    auto m = newMessage(d);
    // Without the required fields Encode would fail and there would be no valid prefix to append
    // to.
    populate(m.get(), 2, 0);  // just what is required
    std::string wire = waproto::Encode(*m).value;
    std::string extra;
    {
      // The inner scope matters: the coded stream buffers its output and trims the string to the
      // bytes written when it is destroyed. Reading extra before that could give a wrong length.
      pb::io::StringOutputStream os(&extra);
      pb::io::CodedOutputStream cos(&os);
      cos.WriteTag(pb::internal::WireFormatLite::MakeTag(
          unusedNumber(d), pb::internal::WireFormatLite::WIRETYPE_VARINT));
      // 150 takes two varint bytes, 96 01, so a multi-byte value has to survive too. The second
      // field is length-delimited: its tag, 1000<<3|2 = 8002, is written as c2 3e, followed by
      // length 3 and "abc".
      cos.WriteVarint64(150);
      cos.WriteTag(pb::internal::WireFormatLite::MakeTag(
          1000, pb::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
      cos.WriteVarint32(3);
      cos.WriteRaw("abc", 3);
    }
    // A type that defines 1000 would parse the second field as known, so it is skipped.
    if (d->FindFieldByNumber(1000)) return;
    auto back = newMessage(d);
    ASSERT_FALSE(waproto::Decode(wire + extra, back.get()));
    EXPECT_EQ(back->GetReflection()->GetUnknownFields(*back).field_count(), 2);
    // Known fields are written first and unknown ones after them in the order read. The result is
    // therefore wire + extra even where the free number is lower than a required field's number.
    EXPECT_EQ(waproto::Encode(*back).value, wire + extra);
  });
}

TEST_F(Schemas, UnsetEnumFieldsReadTheFirstListedValue) {
  int noZeroFields = 0;
  forEverything([&](const pb::Descriptor* d) {
    auto m = newMessage(d);
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      // Repeated fields have no single default to read, so they are left out.
      if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_ENUM || f->is_repeated()) continue;
      // Descriptors are unique within a pool, so comparing the pointers compares the values
      // themselves.
      EXPECT_EQ(m->GetReflection()->GetEnum(*m, f), f->enum_type()->value(0)) << f->full_name();
      if (f->enum_type()->value(0)->number() != 0) ++noZeroFields;
    }
  });
  // Guards against an empty test: at least one field must have a first value other than 0, the
  // case where "first listed" and "zero" part ways.
  EXPECT_GT(noZeroFields, 0);
  const auto* cmd = pool()->FindMessageTypeByName("WACommon.Command");
  auto m = newMessage(cmd);
  EXPECT_EQ(m->GetReflection()->GetEnum(*m, cmd->FindFieldByName("commandType"))->name(),
            "EVERYONE");
}

TEST_F(Schemas, EmptyMessagesReadBackAsSet) {
  // Every field whose type has no fields: set, encoded (tag and zero length), read back set.
  int seen = 0;
  forEverything([&](const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      // message_type() is null for scalars and enums, so it is tested before field_count().
      // Repeated fields are excluded because HasField and MutableMessage work on singular ones.
      if (f->is_repeated() || !f->message_type() || f->message_type()->field_count() != 0)
        continue;
      SCOPED_TRACE(f->full_name());
      auto m = newMessage(d);
      populate(m.get(), 2, 0);
      // Asking for the mutable child is enough to mark the field present, though nothing is ever
      // set in the child.
      m->GetReflection()->MutableMessage(m.get(), f);
      auto back = newMessage(d);
      ASSERT_FALSE(waproto::Decode(waproto::Encode(*m).value, back.get()));
      EXPECT_TRUE(back->GetReflection()->HasField(*back, f));
      ++seen;
    }
  });
  // This counts fields that use an empty type, not the types, so one type may count several times.
  EXPECT_GE(seen, 10);
}

TEST_F(Schemas, SettingAOneofMemberClearsItsSiblings) {
  forEverything([&](const pb::Descriptor* d) {
    if (!d->oneof_decl_count() || d->oneof_decl(0)->field_count() < 2) return;
    const auto* o = d->oneof_decl(0);
    SCOPED_TRACE(d->full_name());
    auto m = newMessage(d);
    // The second call selects member 1 on a message that already holds member 0, and the protobuf
    // runtime has to drop member 0. The check after decoding then shows that just one member
    // reached the wire.
    populate(m.get(), 0, 0);
    populate(m.get(), 0, 1);
    const auto* r = m->GetReflection();
    EXPECT_EQ(r->GetOneofFieldDescriptor(*m, o), o->field(1));
    EXPECT_FALSE(r->HasField(*m, o->field(0)));
    auto back = newMessage(d);
    ASSERT_FALSE(waproto::Decode(waproto::Encode(*m).value, back.get()));
    EXPECT_EQ(back->GetReflection()->GetOneofFieldDescriptor(*back, o), o->field(1));
  });
  // Pins the declared order of one real oneof, since the choice index in populate() selects
  // members by that order.
  const auto* buttons = pool()->FindMessageTypeByName("WAWebProtobufsE2E.ButtonsMessage");
  ASSERT_NE(buttons, nullptr);
  std::vector<std::string> members;
  for (int i = 0; i < buttons->oneof_decl(0)->field_count(); ++i)
    members.push_back(buttons->oneof_decl(0)->field(i)->name());
  EXPECT_EQ(buttons->oneof_decl(0)->name(), "header");
  EXPECT_EQ(members, (std::vector<std::string>{"text", "documentMessage", "imageMessage",
                                               "videoMessage", "locationMessage"}));
}

TEST_F(Schemas, NamesAndOrderAreKeptAsWritten) {
  const auto* msg = pool()->FindMessageTypeByName("WAWebProtobufsE2E.Message");
  ASSERT_NE(msg, nullptr);
  // Lookups match exactly, so the triple s here, "Mesage" and "Sideby" in the names that follow
  // are part of the schema. Correcting the spelling would make these lookups return null.
  ASSERT_NE(msg->FindFieldByName("callLogMesssage"), nullptr);
  EXPECT_EQ(msg->FindFieldByName("callLogMesssage")->number(), 69);
  EXPECT_EQ(msg->oneof_decl_count(), 0);
  EXPECT_NE(pool()->FindMessageTypeByName("WAConsumerApplication.ConsumerApplication.StatusTextMesage"),
            nullptr);
  EXPECT_NE(pool()->FindMessageTypeByName(
                "WAWebProtobufsAICommon.BotFeedbackMessage.SideBySideSurveyMetadata."
                "SidebySideSurveyMetaAiAnalyticsData"),
            nullptr);

  const auto* eph = pool()->FindMessageTypeByName("WAMsgApplication.MessageApplication.EphemeralSetting");
  ASSERT_NE(eph, nullptr);
  // field(i) follows the order of declaration and not the numbers: 5 is declared before 4, and
  // sorting the schema would break this.
  std::vector<int> numbers;
  for (int i = 0; i < eph->field_count(); ++i) numbers.push_back(eph->field(i)->number());
  EXPECT_EQ(numbers, (std::vector<int>{2, 3, 5, 4}));

  const auto* pq = pool()->FindEnumTypeByName("WAWebProtobufsWa6.HandshakeMessage.HandshakePqMode");
  ASSERT_NE(pq, nullptr);
  // The same for enum values: the index is the position in the list, so value(3) has number 9 and
  // value(4) has number 3.
  EXPECT_EQ(pq->value(3)->number(), 9);
  EXPECT_EQ(pq->value(4)->number(), 3);

  const auto* hs = pool()->FindMessageTypeByName("WAWebProtobufsWa6.HandshakeMessage");
  EXPECT_EQ(hs->FindFieldByNumber(1), nullptr);
}

// Numbers a type leaves out, and wire types that differ from the plain varint.
TEST_F(Schemas, GapsAndWireTypesAsListed) {
  struct Gaps {
    const char* message;
    // -1 means the field count is not checked for that row.
    int fields;
    std::vector<int> absent;
  };
  // For Message, 21 of the listed gaps lie below 138, and 138 - 21 = 117 agrees with the field
  // count. Adding a field changes the count and, if it fills a gap, the absent list too.
  const Gaps gaps[] = {
      {"WAWebProtobufsE2E.Message", 117,
       {17, 19, 20, 21, 27, 32, 33, 34, 52, 57, 68, 73, 79, 81, 84, 89, 94, 108, 112, 114, 117, 139}},
      {"WAWebProtobufsWa6.ClientPayload", 37,
       {2, 4, 8, 11, 17, 25, 26, 27, 28, 29, 35, 39, 50}},
      {"WAWebProtobufsE2E.ProtocolMessage", -1, {3, 12, 13, 34}},
      {"WAArmadilloApplication.Armadillo.Content", -1, {2, 9, 12}},
      {"WAMsgTransport.DeviceListMetadata", 4, {}},
  };
  for (const auto& g : gaps) {
    SCOPED_TRACE(g.message);
    const auto* d = pool()->FindMessageTypeByName(g.message);
    ASSERT_NE(d, nullptr);
    if (g.fields >= 0) {
      EXPECT_EQ(d->field_count(), g.fields);
    }
    for (int n : g.absent) EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << n;
  }
  const auto* msg = pool()->FindMessageTypeByName("WAWebProtobufsE2E.Message");
  // Checks the other side of the gaps: 1 to 16 are all present, as is 138, right below the absent
  // 139.
  for (int n = 1; n < 17; ++n) EXPECT_NE(msg->FindFieldByNumber(n), nullptr) << n;
  EXPECT_NE(msg->FindFieldByNumber(138), nullptr);

  const auto* type = pool()->FindEnumTypeByName("WAWebProtobufsE2E.ProtocolMessage.Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->value(0)->name(), "REVOKE");
  for (int n : {1, 2, 12, 13, 15, 33, 38}) EXPECT_EQ(type->FindValueByNumber(n), nullptr) << n;
  // Two enums share the short name HistorySyncType but live in different packages and differ in
  // size, 7 values against 9, so they are not interchangeable.
  EXPECT_EQ(pool()->FindEnumTypeByName("WAWebProtobufsHistorySync.HistorySync.HistorySyncType")->value_count(), 7);
  EXPECT_EQ(pool()->FindEnumTypeByName("WAWebProtobufsE2E.HistorySyncType")->value_count(), 9);

  using F = pb::FieldDescriptor;
  // The declared type is compared and not the C++ type, because int32 and sfixed32 are both int32
  // in C++ yet encode differently. Field names are full: package, message, field.
  struct Wire {
    const char* field;
    F::Type type;
    bool packed;
  };
  const Wire wires[] = {
      {"WAWebProtobufsWa6.ClientPayload.sessionID", F::TYPE_SFIXED32, false},
      {"WAWebProtobufsWa6.ClientPayload.connectionSequenceInfo", F::TYPE_SFIXED32, false},
      {"WAWebProtobufsE2E.MessageSecretMessage.version", F::TYPE_SFIXED32, false},
      {"WAWebProtobufsE2E.AppStateSyncKeyFingerprint.deviceIndexes", F::TYPE_UINT32, true},
      {"WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.pn", F::TYPE_UINT64, false},
      {"WAWebProtobufLidMigrationSyncPayload.LIDMigrationMapping.assignedLid", F::TYPE_UINT64, false},
  };
  for (const auto& w : wires) {
    const auto* f = pool()->FindFieldByName(w.field);
    ASSERT_NE(f, nullptr) << w.field;
    EXPECT_EQ(f->type(), w.type) << w.field;
    EXPECT_EQ(f->is_packed(), w.packed) << w.field;
  }
}

// History-sync blobs depend on their required fields: a missing one fails the whole blob.
TEST_F(Schemas, MissingRequiredFieldsFailEncodingAndDecoding) {
  const auto* hsd = pool()->FindMessageTypeByName("WAWebProtobufsHistorySync.HistorySync");
  ASSERT_NE(hsd, nullptr);
  auto hs = newMessage(hsd);
  auto enc = waproto::Encode(*hs);
  ASSERT_TRUE(enc.err);
  // The error has to name the missing field, not just report a failure.
  EXPECT_NE(enc.err.message().find("syncType"), std::string::npos) << enc.err.message();
  // Empty input parses as a message with nothing set, so it fails on the same required field.
  EXPECT_TRUE(waproto::Decode("", newMessage(hsd).get()));

  // A conversation whose message lacks its key: encoding and decoding both fail.
  populate(hs.get(), 2, 0);
  const auto* r = hs->GetReflection();
  // Each pointer obtained from here on refers to a child owned by hs. Filling wmi later therefore
  // changes hs itself, with nothing to copy back.
  auto* conv = r->AddMessage(hs.get(), hsd->FindFieldByName("conversations"));
  populate(conv, 2, 0);
  auto* hmsg = conv->GetReflection()->AddMessage(conv, conv->GetDescriptor()->FindFieldByName("messages"));
  auto* wmi = hmsg->GetReflection()->MutableMessage(hmsg, hmsg->GetDescriptor()->FindFieldByName("message"));
  ASSERT_EQ(wmi->GetDescriptor()->full_name(), "WAWebProtobufsWeb.WebMessageInfo");
  EXPECT_TRUE(waproto::Encode(*hs).err);
  std::string partial;
  // The partial variant skips the required-field check, which is how the test gets bytes that
  // Encode refuses to produce.
  ASSERT_TRUE(hs->SerializePartialToString(&partial));
  auto back = newMessage(hsd);
  auto err = waproto::Decode(partial, back.get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("key"), std::string::npos) << err.message();
  // Filling in the missing required fields is the one change made before the retry, so success
  // here ties the earlier failures to them.
  populate(wmi, 2, 0);
  auto ok = waproto::Encode(*hs);
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_FALSE(waproto::Decode(ok.value, newMessage(hsd).get()));
}

// A number or enum name that is not found gives an empty name, and an unknown value name gives
// nullopt, so that result cannot be confused with a real value 0.
TEST_F(Schemas, EnumLookups) {
  EXPECT_EQ(waproto::EnumName("WAWebProtobufsE2E.ListMessage.ListType", 0), "UNKNOWN");
  EXPECT_EQ(waproto::EnumName("WAWebProtobufsWa6.ClientPayload.ConnectType", 100), "CELLULAR_EDGE");
  EXPECT_EQ(waproto::EnumName("WAWebProtobufsWa6.ClientPayload.ConnectType", 2), "");
  EXPECT_EQ(waproto::EnumName("No.Such.Enum", 0), "");
  EXPECT_EQ(waproto::EnumNumber("WACommon.Command.CommandType", "AI_IMAGINE"), 4);
  EXPECT_EQ(waproto::EnumNumber("WACommon.Command.CommandType", "NOPE"), std::nullopt);
}

// The expected form is the package with a lower-case "wa", a dot, and then the nested type names
// joined by underscores.
TEST_F(Schemas, CodeTypeNames) {
  EXPECT_EQ(waproto::CodeTypeName(pool()->FindMessageTypeByName(
                "WAArmadilloApplication.Armadillo.Content.RavenMessage")),
            "waArmadilloApplication.Armadillo_Content_RavenMessage");
  EXPECT_EQ(waproto::CodeTypeName(pool()->FindMessageTypeByName("WAMediaTransport.ImageTransport")),
            "waMediaTransport.ImageTransport");
}

std::string gunzip(std::string_view in) {
  z_stream zs{};
  // Window bits 15 plus 16 tell zlib to expect a gzip header and trailer in place of the zlib
  // ones. EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The output must fit in 4 MiB (1 << 22). Z_FINISH does the whole job in one call and returns
  // Z_STREAM_END just when it all fits, so a larger descriptor would fail the check below.
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the real length; the rest of the buffer is zero padding that would spoil the
  // parse.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST_F(Schemas, GzippedDescriptorIsMadeOnceAndDescribesTheFile) {
  const std::string file = "waMsgApplication/WAMsgApplication.proto";
  // One slot per thread, so the writes need no lock, and joining before the slots are read makes
  // them visible here. The slots are views, so the bytes must outlive the calls that returned
  // them.
  std::vector<std::string_view> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g, &file] { g = waproto::GzippedDescriptor(file).value; });
  for (auto& t : threads) t.join();
  for (auto g : got) {
    // The same address, not merely equal text, shows that the concurrent callers share one buffer.
    EXPECT_EQ(g.data(), got[0].data());
    EXPECT_EQ(g, got[0]);
  }
  ASSERT_GE(got[0].size(), 2u);
  // 1f 8b are the two bytes that open a gzip stream. The cast matters where char is signed, as
  // 0x8b would then compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(got[0][0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(got[0][1]), 0x8b);

  for (auto name : waproto::SchemaFiles()) {
    SCOPED_TRACE(std::string(name));
    auto gz = waproto::GzippedDescriptor(name);
    ASSERT_FALSE(gz.err);
    EXPECT_EQ(waproto::GzippedDescriptor(name).value, gz.value);
    pb::FileDescriptorProto fromGz, fromPool;
    ASSERT_TRUE(fromGz.ParseFromString(gunzip(gz.value)));
    pool()->FindFileByName(std::string(name))->CopyTo(&fromPool);
    // The parsed descriptors are compared, so the check does not depend on the compressed or
    // serialized bytes matching.
    EXPECT_TRUE(MessageDifferencer::Equals(fromGz, fromPool));
  }
  EXPECT_TRUE(waproto::GzippedDescriptor("nope.proto").err);
}

}  // namespace
