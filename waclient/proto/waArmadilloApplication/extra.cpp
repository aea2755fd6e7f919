/*
 * Wraps and unwraps the images and videos of raven and gallery messages, leaving the envelope
 * encoding to armadilloutil and fixing the version here. Readers pass on a null envelope when the
 * owner or member is absent, so absence takes the same path as a bad envelope. Setters encode
 * first and touch the message only once that has worked.
 */
#include "proto/waArmadilloApplication/extra.h"

#include "proto/armadilloutil/armadilloutil.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace WAArmadilloApplication {

using WAMediaTransport::ImageTransport;
using WAMediaTransport::VideoTransport;
using Raven = Armadillo_Content_RavenMessage;

kvt::Result<std::unique_ptr<ImageTransport>> DecodeImageMessage(const Raven* m) {
  // Without the has_ test, imagemessage() would return the default envelope when the oneof holds a
  // video.
  return armadilloutil::UnmarshalNew<ImageTransport>(
      m && m->has_imagemessage() ? &m->imagemessage() : nullptr, kMediaTransportVersion);
}

kvt::Error SetImageMessage(Raven* m, const ImageTransport& t) {
  // Must precede mutable_imagemessage(), which already switches the oneof and drops a stored
  // video.
  auto env = armadilloutil::Marshal(t, kMediaTransportVersion);
  if (env.err) return env.err;
  *m->mutable_imagemessage() = std::move(*env.value);
  return {};
}

kvt::Result<std::unique_ptr<VideoTransport>> DecodeVideoMessage(const Raven* m) {
  return armadilloutil::UnmarshalNew<VideoTransport>(
      m && m->has_videomessage() ? &m->videomessage() : nullptr, kMediaTransportVersion);
}

kvt::Error SetVideoMessage(Raven* m, const VideoTransport& t) {
  auto env = armadilloutil::Marshal(t, kMediaTransportVersion);
  if (env.err) return env.err;
  *m->mutable_videomessage() = std::move(*env.value);
  return {};
}

kvt::Result<std::vector<std::unique_ptr<ImageTransport>>> Decode(
    const Armadillo_Content_ImageGalleryMessage* m) {
  std::vector<std::unique_ptr<ImageTransport>> out;
  if (!m) return out;
  out.reserve(m->images_size());
  for (const auto& env : m->images()) {
    auto img = armadilloutil::UnmarshalNew<ImageTransport>(&env, kMediaTransportVersion);
    // Returning here discards the images decoded so far.
    if (img.err) return img.err;
    out.push_back(std::move(img.value));
  }
  return out;
}

kvt::Error Set(Armadillo_Content_ImageGalleryMessage* m,
               std::span<const ImageTransport* const> images) {
  // Envelopes gather in this local field: if the second of three images fails, m still has its old
  // list.
  google::protobuf::RepeatedPtrField<WACommon::SubProtocol> envs;
  envs.Reserve(static_cast<int>(images.size()));
  for (const auto* img : images) {
    // Each pointer is dereferenced unchecked, so the span must hold no nulls.
    auto env = armadilloutil::Marshal(*img, kMediaTransportVersion);
    if (env.err) return env.err;
    *envs.Add() = std::move(*env.value);
  }
  m->mutable_images()->Swap(&envs);
  return {};
}

}  // namespace WAArmadilloApplication
