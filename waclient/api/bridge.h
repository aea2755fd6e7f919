// What an embedding program that speaks no protobuf needs of the client: a plain view of an
// incoming message's content, the text and image sends, media transfer, presence, receipts,
// pairing and logout, each on the public Client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "client/http.h"
#include "pair/qr.h"
#include "types/events.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::media {
class MediaClient;
}

namespace wa::api {

// The parts of a message's content an embedder judges, read out of the protobuf.
struct ContentView {
  bool present = false;  // the event carries content at all
  bool protocol = false;
  bool reaction = false;
  bool senderKeyDistribution = false;
  std::string conversation;
  std::string extendedText;
  struct Part {
    bool present = false;
    std::string caption, mimetype, fileName;
    uint64_t fileLength = 0;  // the length the sender declares; 0 when none
  };
  Part image, audio, sticker, video, document;
  bool location = false;
  double latitude = 0, longitude = 0;
  std::string address;
  bool contact = false;
  std::string contactName;
};
ContentView viewContent(const events::Message& evt);

// The client's own media handle (the media connection cache is the client's, shared by every
// transfer).
std::shared_ptr<media::MediaClient> mediaFor(Client& cli);

enum class MediaPart { Image, Audio };
// The plain bytes of the message's image or audio.
kvt::Result<std::string> downloadPart(const kvt::Context& ctx, media::MediaClient& mc,
                                      const events::Message& evt, MediaPart part);
// The message's content as bytes an embedder can keep (a download that must survive a
// restart), and an event holding that content again; an error for bytes that are no content.
std::string encodeContent(const events::Message& evt);
kvt::Result<events::Message> decodeContent(std::string_view bytes);

// The image's upload: what the image message carries of it.
struct UploadedImage {
  std::string URL, DirectPath, MediaKey, FileEncSHA256, FileSHA256;
  uint64_t FileLength = 0;
};
kvt::Result<UploadedImage> uploadImage(const kvt::Context& ctx, media::MediaClient& mc,
                                       const std::string& data);

struct ImageFields {
  std::string caption, mimetype;
  std::optional<uint32_t> width, height;
  std::optional<std::string> jpegThumbnail;
};

// One message with the given id: a plain conversation text, or an image.
kvt::Error sendText(const kvt::Context& ctx, Client& cli, const JID& to, const std::string& text,
                    const std::string& id);
kvt::Error sendImage(const kvt::Context& ctx, Client& cli, const JID& to, const UploadedImage& up,
                     const ImageFields& f, const std::string& id);

std::string newMessageID(Client& cli);
kvt::Error chatPresence(const kvt::Context& ctx, Client& cli, const JID& chat, bool composing);
kvt::Error markRead(const kvt::Context& ctx, Client& cli, const std::vector<std::string>& ids,
                    const JID& chat, const JID& sender);

kvt::Result<std::shared_ptr<pair::QRChannel>> qrChannel(const kvt::Context& ctx, Client& cli);
kvt::Result<std::string> pairPhone(const kvt::Context& ctx, Client& cli, const std::string& phone,
                                   bool showPush, const std::string& clientType,
                                   const std::string& displayName);
// Asks the server to remove this companion, then deletes it locally.
kvt::Error logout(const kvt::Context& ctx, Client& cli);

// The production HTTP client for media (the CA file: tests' own roots; empty: the system).
std::shared_ptr<client::HttpClient> newMediaHTTPClient(const std::string& caFile);

// Protobuf's own log lines (a peer's string field that is not UTF-8, ...) go to this logger,
// never to standard error; it is held weakly, so they are dropped once its owner lets it go.
void setProtobufLog(const kvt::LoggerPtr& log);

}  // namespace wa::api
