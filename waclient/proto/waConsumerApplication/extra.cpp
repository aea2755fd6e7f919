/*
 * Reads and writes the media envelopes of consumer messages through two shared helpers. A public
 * reader picks the carrier field, or null when it is absent, and decode unwraps it at the fixed
 * transport version; a public setter hands store the field's accessors along with the message to
 * encode. The public functions therefore differ only in owner type, field and transport type, and
 * new media need one more such pair.
 */
#include "proto/waConsumerApplication/extra.h"

#include "proto/armadilloutil/armadilloutil.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace WAConsumerApplication {
namespace {

using WACommon::SubProtocol;

// The envelope of an optional carrier field, or null when the owner or the field is absent.
#define WAPROTO_CARRIER(owner, field) \
  ((owner) && (owner)->has_##field() ? &(owner)->field() : nullptr)

// Inner cannot be deduced from the envelope, so each caller names the transport type that belongs
// to its field.
template <class Inner>
kvt::Result<std::unique_ptr<Inner>> decode(const SubProtocol* env) {
  return armadilloutil::UnmarshalNew<Inner>(env, kMediaTransportVersion);
}

// Stores the outcome in every case: the new envelope, or nothing when encoding failed.
template <class Owner, class Mutable, class Clear>
kvt::Error store(Owner* m, const google::protobuf::MessageLite& inner, Mutable mut, Clear clear) {
  // Encoding runs before the field is touched. If it fails, clear also removes an envelope stored
  // earlier, unlike the Armadillo setters, which keep the old one.
  auto env = armadilloutil::Marshal(inner, kMediaTransportVersion);
  if (env.err) {
    (m->*clear)();
    return env.err;
  }
  *(m->*mut)() = std::move(*env.value);
  return {};
}

}  // namespace

using namespace WAMediaTransport;

// WAPROTO_CARRIER(m, image) tests m, then has_image(), and only then takes the address of image(),
// so a null m is never dereferenced.
kvt::Result<std::unique_ptr<ImageTransport>> Decode(const ConsumerApplication_ImageMessage* m) {
  return decode<ImageTransport>(WAPROTO_CARRIER(m, image));
}
kvt::Error Set(ConsumerApplication_ImageMessage* m, const ImageTransport& t) {
  // Both accessors must name the same field; otherwise a failed encoding would clear one field and
  // leave the old envelope in the other. m itself must not be null.
  return store(m, t, &ConsumerApplication_ImageMessage::mutable_image,
               &ConsumerApplication_ImageMessage::clear_image);
}

kvt::Result<std::unique_ptr<StickerTransport>> Decode(const ConsumerApplication_StickerMessage* m) {
  return decode<StickerTransport>(WAPROTO_CARRIER(m, sticker));
}
kvt::Error Set(ConsumerApplication_StickerMessage* m, const StickerTransport& t) {
  return store(m, t, &ConsumerApplication_StickerMessage::mutable_sticker,
               &ConsumerApplication_StickerMessage::clear_sticker);
}

// The thumbnail is a full ImageTransport envelope, the same type an image message carries.
kvt::Result<std::unique_ptr<ImageTransport>> DecodeThumbnail(
    const ConsumerApplication_ExtendedTextMessage* m) {
  return decode<ImageTransport>(WAPROTO_CARRIER(m, thumbnail));
}
kvt::Error SetThumbnail(ConsumerApplication_ExtendedTextMessage* m, const ImageTransport& t) {
  return store(m, t, &ConsumerApplication_ExtendedTextMessage::mutable_thumbnail,
               &ConsumerApplication_ExtendedTextMessage::clear_thumbnail);
}

kvt::Result<std::unique_ptr<VideoTransport>> Decode(const ConsumerApplication_VideoMessage* m) {
  return decode<VideoTransport>(WAPROTO_CARRIER(m, video));
}
kvt::Error Set(ConsumerApplication_VideoMessage* m, const VideoTransport& t) {
  return store(m, t, &ConsumerApplication_VideoMessage::mutable_video,
               &ConsumerApplication_VideoMessage::clear_video);
}

kvt::Result<std::unique_ptr<AudioTransport>> Decode(const ConsumerApplication_AudioMessage* m) {
  return decode<AudioTransport>(WAPROTO_CARRIER(m, audio));
}
// The move assignment replaces the whole stored envelope, payload and version together; nothing of
// an earlier one is merged in.
kvt::Error Set(ConsumerApplication_AudioMessage* m, const AudioTransport& t) {
  return store(m, t, &ConsumerApplication_AudioMessage::mutable_audio,
               &ConsumerApplication_AudioMessage::clear_audio);
}

// Overloads are chosen by the owner's type, so a null pointer must be typed: a bare nullptr would
// be ambiguous.
kvt::Result<std::unique_ptr<DocumentTransport>> Decode(
    const ConsumerApplication_DocumentMessage* m) {
  return decode<DocumentTransport>(WAPROTO_CARRIER(m, document));
}
kvt::Error Set(ConsumerApplication_DocumentMessage* m, const DocumentTransport& t) {
  return store(m, t, &ConsumerApplication_DocumentMessage::mutable_document,
               &ConsumerApplication_DocumentMessage::clear_document);
}

// Only presence is tested here: a contact field that is set but empty still goes to UnmarshalNew
// as an envelope.
kvt::Result<std::unique_ptr<ContactTransport>> Decode(const ConsumerApplication_ContactMessage* m) {
  return decode<ContactTransport>(WAPROTO_CARRIER(m, contact));
}
kvt::Error Set(ConsumerApplication_ContactMessage* m, const ContactTransport& t) {
  return store(m, t, &ConsumerApplication_ContactMessage::mutable_contact,
               &ConsumerApplication_ContactMessage::clear_contact);
}

}  // namespace WAConsumerApplication
