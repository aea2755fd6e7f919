// Wire bytes that peers depend on, checked against hand-written encodings.
#include <gtest/gtest.h>

#include "proto/codec.h"
#include "proto/names.h"
#include "proto/schemas.h"
#include "waAdv/WAAdv.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace {

// Takes ints because a value such as 0xff would be a narrowing error in a list of char where char
// is signed. Zero bytes are kept, since the string grows by push_back.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(ProtoWire, Sfixed32IsFourLittleEndianBytes) {
  waWa6::ClientPayload p;
  // -2 is fffffffe, stored low byte first as fe ff ff ff. A varint would have needed ten bytes.
  p.set_sessionid(-2);
  p.set_connectionsequenceinfo(0x01020304);
  // 9<<3|5 = 0x4d; 43<<3|5 = 0x15d -> varint dd 02.
  EXPECT_EQ(waproto::Encode(p).value,
            bytes({0x4d, 0xfe, 0xff, 0xff, 0xff, 0xdd, 0x02, 0x04, 0x03, 0x02, 0x01}));
  waWa6::ClientPayload back;
  ASSERT_FALSE(waproto::Decode(waproto::Encode(p).value, &back));
  EXPECT_EQ(back.sessionid(), -2);
}

TEST(ProtoWire, PackedFieldsWriteOneRunAndReadBothForms) {
  waAdv::ADVKeyIndexList l;
  l.add_validindexes(1);
  l.add_validindexes(2);
  l.add_validindexes(300);
  // 22 is 4<<3|2, then the length 4, then 1, 2 and 300 as ac 02.
  EXPECT_EQ(waproto::Encode(l).value, bytes({0x22, 0x04, 0x01, 0x02, 0xac, 0x02}));

  waAdv::ADVKeyIndexList unpacked;
  // 20 is 4<<3|0, the same field with one tag per element; parsers must accept either form.
  ASSERT_FALSE(waproto::Decode(bytes({0x20, 0x01, 0x20, 0x02}), &unpacked));
  ASSERT_EQ(unpacked.validindexes_size(), 2);
  EXPECT_EQ(unpacked.validindexes(1), 2u);

  // Unpacked repeated scalars: one tag per element.
  waWa6::ClientPayload p;
  p.add_shards(5);
  p.add_shards(6);
  EXPECT_EQ(waproto::Encode(p).value, bytes({0x70, 0x05, 0x70, 0x06}));
}

TEST(ProtoWire, NumbersNotDeclaredArePreserved) {
  // ClientPayload has no field 2 or 39; both come back out unchanged.
  std::string in = bytes({0x08, 0x07, 0x10, 0x2a, 0xba, 0x02, 0x01, 0x78});
  waWa6::ClientPayload p;
  // 08 07 is field 1; 10 2a is field 2 with 42; ba 02 is 39<<3|2, followed by length 1 and "x".
  // The bytes match on output because the known field already comes first.
  ASSERT_FALSE(waproto::Decode(in, &p));
  EXPECT_EQ(p.username(), 7u);
  EXPECT_EQ(waproto::Encode(p).value, in);
}

TEST(ProtoWire, FieldsAreWrittenInNumberOrderAndDefaultsReadAsListed) {
  waWa6::HandshakeMessage h;
  // Set in reverse on purpose: clientHello (tag 12, field 2) must still precede clientFinish (tag
  // 22, field 4). The accessor ends in an underscore because static is a C++ keyword.
  h.mutable_clientfinish()->set_static_("s");
  h.mutable_clienthello()->set_pqmode(waWa6::HandshakeMessage_HandshakePqMode_XXKEM_EPH);
  EXPECT_EQ(waproto::Encode(h).value, bytes({0x12, 0x02, 0x48, 0x09, 0x22, 0x03, 0x0a, 0x01, 's'}));
  waWa6::HandshakeMessage empty;
  // Reading an unset submessage yields its default instance and does not create it.
  EXPECT_EQ(empty.clienthello().pqmode(), waWa6::HandshakeMessage_HandshakePqMode_HANDSHAKE_PQ_MODE_UNKNOWN);

  waCommon::Command c;
  EXPECT_EQ(c.commandtype(), waCommon::Command_CommandType_EVERYONE);
  // The getter returns the first listed value even though nothing is set, so presence has to be
  // asked for separately.
  EXPECT_FALSE(c.has_commandtype());
  waMmsRetry::MediaRetryNotification n;
  EXPECT_EQ(n.result(), waMmsRetry::MediaRetryNotification_ResultType_GENERAL_ERROR);
  EXPECT_EQ(waproto::EnumName(waWa6::ClientPayload_ConnectType_descriptor(), 1), "WIFI_UNKNOWN");
}

TEST(ProtoWire, InvalidDataIsAnErrorNotACrash) {
  waWa6::ClientPayload p;
  EXPECT_TRUE(waproto::Decode(bytes({0x0a, 0x05, 0x01}), &p));  // length past the end
  EXPECT_TRUE(waproto::Decode(bytes({0x07}), &p));              // wire type 7
}

}  // namespace
