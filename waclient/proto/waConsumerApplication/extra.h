// Media of consumer messages travels as sub-protocol envelopes of the media-transport schema
// (version 1); these read and write them.
#pragma once

#include <memory>

#include "util/error.h"

namespace WAMediaTransport {
class ImageTransport;
class StickerTransport;
class VideoTransport;
class AudioTransport;
class DocumentTransport;
class ContactTransport;
}  // namespace WAMediaTransport

namespace WAConsumerApplication {

class ConsumerApplication_ImageMessage;
class ConsumerApplication_StickerMessage;
class ConsumerApplication_ExtendedTextMessage;
class ConsumerApplication_VideoMessage;
class ConsumerApplication_AudioMessage;
class ConsumerApplication_DocumentMessage;
class ConsumerApplication_ContactMessage;

inline constexpr int32_t kMediaTransportVersion = 1;

// Decode: the inner message of the carrier field (an absent owner or field reads as version 0,
// which fails). Set: stores the new envelope; a failed encoding leaves the field unset.
kvt::Result<std::unique_ptr<WAMediaTransport::ImageTransport>> Decode(
    const ConsumerApplication_ImageMessage* m);
kvt::Error Set(ConsumerApplication_ImageMessage* m, const WAMediaTransport::ImageTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::StickerTransport>> Decode(
    const ConsumerApplication_StickerMessage* m);
kvt::Error Set(ConsumerApplication_StickerMessage* m, const WAMediaTransport::StickerTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::ImageTransport>> DecodeThumbnail(
    const ConsumerApplication_ExtendedTextMessage* m);
kvt::Error SetThumbnail(ConsumerApplication_ExtendedTextMessage* m,
                        const WAMediaTransport::ImageTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::VideoTransport>> Decode(
    const ConsumerApplication_VideoMessage* m);
kvt::Error Set(ConsumerApplication_VideoMessage* m, const WAMediaTransport::VideoTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::AudioTransport>> Decode(
    const ConsumerApplication_AudioMessage* m);
kvt::Error Set(ConsumerApplication_AudioMessage* m, const WAMediaTransport::AudioTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::DocumentTransport>> Decode(
    const ConsumerApplication_DocumentMessage* m);
kvt::Error Set(ConsumerApplication_DocumentMessage* m,
               const WAMediaTransport::DocumentTransport& t);

kvt::Result<std::unique_ptr<WAMediaTransport::ContactTransport>> Decode(
    const ConsumerApplication_ContactMessage* m);
kvt::Error Set(ConsumerApplication_ContactMessage* m, const WAMediaTransport::ContactTransport& t);

}  // namespace WAConsumerApplication
