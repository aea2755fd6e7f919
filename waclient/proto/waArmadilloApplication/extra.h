// Media of Armadillo raven and gallery messages travels as media-transport envelopes
// (version 1).
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "util/error.h"

namespace WAMediaTransport {
class ImageTransport;
class VideoTransport;
}  // namespace WAMediaTransport

namespace WAArmadilloApplication {

class Armadillo_Content_RavenMessage;
class Armadillo_Content_ImageGalleryMessage;

inline constexpr int32_t kMediaTransportVersion = 1;

// Decode reads the member of oneof mediaContent; when the oneof holds the other member (or
// none) it reads as version 0 and fails. Set replaces whichever member was set; a failed
// encoding leaves the message unchanged.
kvt::Result<std::unique_ptr<WAMediaTransport::ImageTransport>> DecodeImageMessage(
    const Armadillo_Content_RavenMessage* m);
kvt::Error SetImageMessage(Armadillo_Content_RavenMessage* m,
                           const WAMediaTransport::ImageTransport& t);
kvt::Result<std::unique_ptr<WAMediaTransport::VideoTransport>> DecodeVideoMessage(
    const Armadillo_Content_RavenMessage* m);
kvt::Error SetVideoMessage(Armadillo_Content_RavenMessage* m,
                           const WAMediaTransport::VideoTransport& t);

// All images in order; the first failure gives no list and that error. An absent gallery
// or one without images gives an empty list.
kvt::Result<std::vector<std::unique_ptr<WAMediaTransport::ImageTransport>>> Decode(
    const Armadillo_Content_ImageGalleryMessage* m);
// Replaces images with one envelope per given image, in order; on the first failure the
// gallery stays unchanged and that error is returned.
kvt::Error Set(Armadillo_Content_ImageGalleryMessage* m,
               std::span<const WAMediaTransport::ImageTransport* const> images);

}  // namespace WAArmadilloApplication
