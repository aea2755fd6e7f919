// The sub-protocol envelope and the Decode/Set operations of the application schemas.
#include <gtest/gtest.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "proto/armadilloutil/armadilloutil.h"
#include "proto/extra/markers.h"
#include "proto/names.h"
#include "proto/waArmadilloApplication/extra.h"
#include "proto/waConsumerApplication/extra.h"
#include "proto/waMsgApplication/extra.h"
#include "proto/waMsgTransport/extra.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"
#include "waMultiDevice/WAMultiDevice.pb.h"

namespace {

using armadilloutil::ErrUnsupportedSubprotocolVersion;
using armadilloutil::Marshal;
using armadilloutil::Unmarshal;

// The path sits three messages deep, so finding it again after a round trip shows that nested
// content survived.
waMediaTransport::ImageTransport image(const std::string& path) {
  waMediaTransport::ImageTransport t;
  t.mutable_integral()->mutable_transport()->mutable_integral()->set_directpath(path);
  return t;
}

// The reference points into the message, so the message must outlive its use. A temporary lasts to
// the end of the full expression, which is enough for the checks below.
const std::string& pathOf(const waMediaTransport::ImageTransport& t) {
  return t.integral().transport().integral().directpath();
}

TEST(Envelope, VersionMismatchTextAndIdentity) {
  struct Case {
    const char* name;
    // When false, Unmarshal gets a null envelope.
    bool present;
    // A negative value leaves the version field unset, which is not the same input as a null
    // envelope but must be reported the same way, as version 0.
    int version;
    int expected;
    const char* text;
  };
  const Case cases[] = {
      {"absent", false, 0, 1,
       "unsupported subprotocol version 0 in *waMediaTransport.ImageTransport (expected 1)"},
      {"unset version", true, -1, 1,
       "unsupported subprotocol version 0 in *waMediaTransport.ImageTransport (expected 1)"},
      {"newer", true, 2, 1,
       "unsupported subprotocol version 2 in *waMediaTransport.ImageTransport (expected 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waCommon::SubProtocol env;
    // The payload is valid on purpose: had it been parsed before the version check, the target
    // would not be empty at the end.
    env.set_payload(image("x").SerializeAsString());
    if (c.version >= 0) env.set_version(c.version);
    waMediaTransport::ImageTransport target;
    auto err = Unmarshal(&target, c.present ? &env : nullptr, c.expected);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_TRUE(kvt::is(err, ErrUnsupportedSubprotocolVersion));
    EXPECT_EQ(target.ByteSizeLong(), 0u);  // payload not looked at
  }
}

TEST(Envelope, MarshalAndUnmarshal) {
  // An empty message and an envelope without payload are fine.
  auto env = Marshal(waMediaTransport::ContactTransport(), 1);
  ASSERT_FALSE(env.err);
  EXPECT_EQ(env.value->version(), 1);
  // An empty message serializes to zero bytes, but the payload field is still marked as present.
  EXPECT_TRUE(env.value->has_payload());
  waMediaTransport::ContactTransport contact;
  EXPECT_FALSE(Unmarshal(&contact, env.value.get(), 1));

  waCommon::SubProtocol bare;
  bare.set_version(1);
  waMediaTransport::ImageTransport img;
  // Without a payload there is nothing to parse, and with a matching version that counts as an
  // empty message, not as an error.
  EXPECT_FALSE(Unmarshal(&img, &bare, 1));

  // Decode, then encode again: accepted again.
  auto first = Marshal(image("/p"), 1);
  waMediaTransport::ImageTransport once;
  ASSERT_FALSE(Unmarshal(&once, first.value.get(), 1));
  auto second = Marshal(once, 1);
  waMediaTransport::ImageTransport twice;
  ASSERT_FALSE(Unmarshal(&twice, second.value.get(), 1));
  EXPECT_EQ(pathOf(twice), "/p");

  // Undecodable payload: the decoder's error, not the sentinel.
  waCommon::SubProtocol junk;
  junk.set_version(1);
  // 0x0a opens field 1 as length-delimited and 0x09 promises nine bytes, but none follow, so
  // parsing fails on a truncated field.
  junk.set_payload("\x0a\x09");
  auto err = Unmarshal(&img, &junk, 1);
  ASSERT_TRUE(err);
  EXPECT_FALSE(kvt::is(err, ErrUnsupportedSubprotocolVersion));
}

TEST(Envelope, MarshalFailsOnMissingRequiredField) {
  namespace pb = google::protobuf;
  // The type is looked up by name in the generated pool, which saves including its header. The
  // lookup gives null if the type is not linked in, so that is checked before use.
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "WAWebProtobufSyncAction.PaymentTosAction");
  ASSERT_NE(d, nullptr);
  // New() hands ownership to the caller. The message is left without its required fields, which is
  // what makes Marshal fail.
  std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  auto env = Marshal(*m, 1);
  ASSERT_TRUE(env.err);
  // On failure Marshal gives no envelope at all, so callers must look at err before using value.
  EXPECT_EQ(env.value, nullptr);
  EXPECT_FALSE(kvt::is(env.err, ErrUnsupportedSubprotocolVersion));
}

TEST(Envelope, TransportPayloadDecodeFBAndIG) {
  waMsgApplication::MessageApplication app;
  app.mutable_metadata()->set_frankingversion(7);
  // Version 2 is what DecodeFB expects, while DecodeIG wants 3. One payload can therefore show
  // both the match and the mismatch.
  auto env = Marshal(app, 2);
  waMsgTransport::MessageTransport_Payload p;
  *p.mutable_applicationpayload() = *env.value;

  auto fb = waMsgTransport::DecodeFB(&p);
  ASSERT_FALSE(fb.err);
  EXPECT_EQ(fb.value->metadata().frankingversion(), 7);

  auto ig = waMsgTransport::DecodeIG(&p);
  ASSERT_TRUE(ig.err);
  EXPECT_EQ(ig.err.message(),
            "unsupported subprotocol version 2 in *instamadilloTransportPayload.TransportPayload "
            "(expected 3)");
  // Even on a version error the result holds a message object, unlike a failed Marshal, so a value
  // that is not null does not mean success.
  ASSERT_NE(ig.value, nullptr);

  // A null payload is handled like a missing envelope and ends in the same sentinel.
  auto none = waMsgTransport::DecodeFB(nullptr);
  EXPECT_TRUE(kvt::is(none.err, ErrUnsupportedSubprotocolVersion));
}

TEST(Envelope, RavenMessageMembers) {
  waArmadilloApplication::Armadillo_Content_RavenMessage raven;
  waMediaTransport::VideoTransport video;
  ASSERT_FALSE(waArmadilloApplication::SetVideoMessage(&raven, video));
  // Only the video member is set, so there is no image envelope to read, and that shows up as
  // version 0 and not as an error of its own.
  auto img = waArmadilloApplication::DecodeImageMessage(&raven);
  ASSERT_TRUE(img.err);
  EXPECT_EQ(img.err.message(),
            "unsupported subprotocol version 0 in *waMediaTransport.ImageTransport (expected 1)");
  EXPECT_FALSE(waArmadilloApplication::DecodeVideoMessage(&raven).err);

  ASSERT_FALSE(waArmadilloApplication::SetImageMessage(&raven, image("/r")));
  // The members exclude each other: setting the image removed the video.
  EXPECT_FALSE(raven.has_videomessage());
  auto back = waArmadilloApplication::DecodeImageMessage(&raven);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(pathOf(*back.value), "/r");
}

TEST(Envelope, GalleryDecodeAndSet) {
  waArmadilloApplication::Armadillo_Content_ImageGalleryMessage gallery;
  auto empty = waArmadilloApplication::Decode(&gallery);
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
  // A null gallery decodes to an empty list, in contrast to the null image message in the consumer
  // test below, which is an error.
  EXPECT_TRUE(waArmadilloApplication::Decode(nullptr).value.empty());

  auto a = image("/a"), b = image("/b"), c = image("/c");
  const waMediaTransport::ImageTransport* imgs[] = {&a, &b, &c};
  // Set takes pointers and keeps their order, so index 2 must come back as "/c".
  ASSERT_FALSE(waArmadilloApplication::Set(&gallery, imgs));
  auto all = waArmadilloApplication::Decode(&gallery);
  ASSERT_FALSE(all.err);
  ASSERT_EQ(all.value.size(), 3u);
  EXPECT_EQ(pathOf(*all.value[2]), "/c");

  // Spoils only the middle image. The two good ones are not returned either: decoding gives the
  // whole gallery or an empty list with the error.
  gallery.mutable_images(1)->clear_version();
  auto broken = waArmadilloApplication::Decode(&gallery);
  ASSERT_TRUE(broken.err);
  EXPECT_TRUE(broken.value.empty());
  EXPECT_NE(broken.err.message().find("version 0"), std::string::npos);
}

TEST(Envelope, ConsumerMediaAndSubProtocolCases) {
  waConsumerApplication::ConsumerApplication_ImageMessage im;
  ASSERT_FALSE(waConsumerApplication::Set(&im, image("/i")));
  // The caller passes no version; Set writes the one that Decode will ask for.
  EXPECT_EQ(im.image().version(), 1);
  EXPECT_EQ(pathOf(*waConsumerApplication::Decode(&im).value), "/i");
  // The cast picks the overload, because Decode exists for several message types and a bare
  // nullptr would fit more than one.
  EXPECT_TRUE(waConsumerApplication::Decode(
                  static_cast<const waConsumerApplication::ConsumerApplication_ImageMessage*>(nullptr))
                  .err);

  waConsumerApplication::ConsumerApplication_ExtendedTextMessage text;
  ASSERT_FALSE(waConsumerApplication::SetThumbnail(&text, image("/t")));
  EXPECT_EQ(pathOf(*waConsumerApplication::DecodeThumbnail(&text).value), "/t");

  waMsgApplication::MessageApplication_SubProtocolPayload sp;
  waConsumerApplication::ConsumerApplication consumer;
  // Sets one field to a recognizable value, so that the decoded copy can be told from a default
  // message.
  consumer.mutable_metadata()->set_specialtextsize(
      waConsumerApplication::ConsumerApplication_Metadata_SpecialTextSize_LARGE);
  ASSERT_FALSE(waMsgApplication::SetConsumerMessage(&sp, consumer));
  EXPECT_EQ(sp.subProtocol_case(),
            waMsgApplication::MessageApplication_SubProtocolPayload::kConsumerMessage);
  auto got = waMsgApplication::DecodeConsumerMessage(&sp);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value->metadata().specialtextsize(),
            waConsumerApplication::ConsumerApplication_Metadata_SpecialTextSize_LARGE);

  ASSERT_FALSE(waMsgApplication::SetMultiDevice(&sp, waMultiDevice::MultiDevice()));
  // Setting the multi-device member clears the consumer message, and decoding the latter now
  // fails. The empty MultiDevice still decodes without error, since its envelope has a version.
  EXPECT_FALSE(sp.has_consumermessage());
  EXPECT_TRUE(waMsgApplication::DecodeConsumerMessage(&sp).err);
  EXPECT_FALSE(waMsgApplication::DecodeMultiDevice(&sp).err);
  EXPECT_TRUE(waMsgApplication::DecodeArmadillo(&sp).err);
}

TEST(Envelope, ApplicationMarkers) {
  using namespace waMsgApplication;
  // These checks run at compile time. The wider concept also accepts the unsupported kind, the
  // Real one does not, and a media type that is no application message is in neither.
  static_assert(RealMessageApplicationSub<waConsumerApplication::ConsumerApplication>);
  static_assert(RealMessageApplicationSub<waMultiDevice::MultiDevice>);
  static_assert(MessageApplicationSub<Unsupported_Voip>);
  static_assert(!RealMessageApplicationSub<Unsupported_Voip>);
  static_assert(!MessageApplicationSub<waMediaTransport::ImageTransport>);
  IsMessageApplicationSub(waMultiDevice::MultiDevice());

  waCommon::SubProtocol env;
  env.set_payload("raw");
  // Unsupported kinds keep the raw payload unparsed. The version is optional here, so an unset one
  // stays distinguishable from 0, unlike in the error texts above.
  auto voip = FromSubProtocol<Unsupported_Voip>(env);
  EXPECT_EQ(voip.payload, "raw");
  EXPECT_FALSE(voip.version.has_value());
}

}  // namespace
