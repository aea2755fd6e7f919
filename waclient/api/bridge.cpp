/*
 * Turns protobuf message content into plain structs and back, and runs single client operations as
 * free functions, so that callers work with strings, numbers and small structs. Incoming content
 * is inspected with viewContent; its media is fetched with downloadPart, either at once or later
 * from bytes that encodeContent produced and decodeContent restored. An outgoing image takes two
 * steps: uploadImage returns the location, key and hashes, and sendImage copies them into a
 * message. Nothing is remembered between calls here; pairing, clock and media connection belong to
 * the Client passed in.
 */
#include "api/bridge.h"

#include "client/msg_id_gen.h"
#include "media/conn.h"
#include "media/download.h"
#include "media/http_curl.h"
#include "media/upload.h"
#include "pair/pairing.h"
#include "proto/codec.h"
#include "receive/receipts.h"
#include "users/presence.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::api {

// Fills only what the message has and leaves the rest at its defaults. An event without content
// returns early with present false, so callers can check that one flag first. An extended text
// "hi", for example, leaves conversation empty and sets extendedText to "hi".
ContentView viewContent(const events::Message& evt) {
  ContentView v;
  if (!evt.Message) return v;
  const auto& m = *evt.Message;
  v.present = true;
  v.protocol = m.has_protocolmessage();
  v.reaction = m.has_reactionmessage();
  v.senderKeyDistribution = m.has_senderkeydistributionmessage();
  // An unset protobuf string reads as empty, so no presence check is needed; an absent text and an
  // empty one look the same in the view.
  v.conversation = m.conversation();
  if (m.has_extendedtextmessage()) v.extendedText = m.extendedtextmessage().text();
  // The values follow the order of Part's members: present, caption, mimetype, fileName,
  // fileLength. The empty braces hold the place of fileName, so reordering Part would shift values
  // here.
  if (m.has_imagemessage())
    v.image = {true, m.imagemessage().caption(), m.imagemessage().mimetype(), {}, m.imagemessage().filelength()};
  if (m.has_audiomessage()) v.audio = {true, {}, m.audiomessage().mimetype(), {}, m.audiomessage().filelength()};
  if (m.has_stickermessage()) v.sticker = {true, {}, m.stickermessage().mimetype(), {}};
  if (m.has_videomessage()) v.video = {true, m.videomessage().caption(), m.videomessage().mimetype(), {}};
  if (m.has_documentmessage())
    v.document = {true, m.documentmessage().caption(), m.documentmessage().mimetype(),
                  m.documentmessage().filename()};
  if (m.has_locationmessage()) {
    v.location = true;
    v.latitude = m.locationmessage().degreeslatitude();
    v.longitude = m.locationmessage().degreeslongitude();
    v.address = m.locationmessage().address();
  }
  if (m.has_contactmessage()) {
    v.contact = true;
    v.contactName = m.contactmessage().displayname();
  }
  return v;
}

std::shared_ptr<media::MediaClient> mediaFor(Client& cli) { return cli.sharedMediaClient(); }

// Missing content or a missing part is refused before any transfer starts, with an error that
// names what was absent. The part must match the message: asking for Audio on an image message is
// an error.
kvt::Result<std::string> downloadPart(const kvt::Context& ctx, media::MediaClient& mc,
                                      const events::Message& evt, MediaPart part) {
  if (!evt.Message) return kvt::Error("no message content");
  const auto& m = *evt.Message;
  if (part == MediaPart::Image) {
    if (!m.has_imagemessage()) return kvt::Error("no image in the message");
    return media::Download(ctx, &mc, m.imagemessage());
  }
  // Image has returned by now, so what remains is Audio. A value added to MediaPart would land
  // here too unless it gets its own branch.
  if (!m.has_audiomessage()) return kvt::Error("no audio in the message");
  return media::Download(ctx, &mc, m.audiomessage());
}

// Missing content and a failed encoding both give an empty string, and protobuf also encodes a
// message with no fields set as zero bytes. An empty result therefore does not tell these cases
// apart.
std::string encodeContent(const events::Message& evt) {
  if (!evt.Message) return {};
  auto bytes = waproto::Encode(*evt.Message);
  return bytes.err ? std::string() : std::move(bytes.value);
}

// Only the content comes back. Sender, chat and other event details were not encoded and keep
// their defaults, which is enough for viewContent and downloadPart.
kvt::Result<events::Message> decodeContent(std::string_view bytes) {
  auto m = std::make_shared<WAWebProtobufsE2E::Message>();
  if (auto err = waproto::Decode(bytes, m.get())) return err;
  events::Message evt;
  // Both members refer to the one decoded object, not to two copies.
  evt.Message = m;
  evt.RawMessage = m;
  return evt;
}

kvt::Result<UploadedImage> uploadImage(const kvt::Context& ctx, media::MediaClient& mc,
                                       const std::string& data) {
  media::UploadResponse resp;
  if (auto err = media::Upload(ctx, &mc, data, media::MediaImage, resp)) return err;
  // Filled by position: the first five members are all strings, so a swapped pair would still
  // compile and put, say, a hash where the key belongs.
  return UploadedImage{resp.URL, resp.DirectPath, resp.MediaKey, resp.FileEncSHA256, resp.FileSHA256,
                       resp.FileLength};
}

// The id is chosen by the caller, for instance with newMessageID, so it can be recorded before the
// send. Only the error of the send result is passed on.
kvt::Error sendText(const kvt::Context& ctx, Client& cli, const JID& to, const std::string& text,
                    const std::string& id) {
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  send::SendRequestExtra extra;
  extra.ID = id;
  return cli.SendMessage(ctx, to, msg, {extra}).err;
}

// The location, key, hashes and length describe one encrypted file, so they must all come from the
// same uploadImage result; mixing two uploads would give a key or hash that does not fit the file.
kvt::Error sendImage(const kvt::Context& ctx, Client& cli, const JID& to, const UploadedImage& up,
                     const ImageFields& f, const std::string& id) {
  WAWebProtobufsE2E::Message msg;
  auto* img = msg.mutable_imagemessage();
  img->set_caption(f.caption);
  img->set_mimetype(f.mimetype);
  img->set_url(up.URL);
  img->set_directpath(up.DirectPath);
  img->set_mediakey(up.MediaKey);
  img->set_fileencsha256(up.FileEncSHA256);
  img->set_filesha256(up.FileSHA256);
  img->set_filelength(up.FileLength);
  // Optional fields are written only when given, so an unknown width stays unset in the message
  // instead of being sent as 0.
  if (f.width) img->set_width(*f.width);
  if (f.height) img->set_height(*f.height);
  if (f.jpegThumbnail) img->set_jpegthumbnail(*f.jpegThumbnail);
  send::SendRequestExtra extra;
  extra.ID = id;
  return cli.SendMessage(ctx, to, msg, {extra}).err;
}

std::string newMessageID(Client& cli) { return client::GenerateMessageID(&cli.core()); }

kvt::Error chatPresence(const kvt::Context& ctx, Client& cli, const JID& chat, bool composing) {
  return users::SendChatPresence(ctx, cli.core(), chat,
                                 std::string(composing ? ChatPresenceComposing : ChatPresencePaused), "");
}

// One timestamp, read from the client's clock in milliseconds, covers all the ids, so a client
// built with a substitute clock marks them with that clock's time.
kvt::Error markRead(const kvt::Context& ctx, Client& cli, const std::vector<std::string>& ids,
                    const JID& chat, const JID& sender) {
  Time now = TimeFromUnixMilli(cli.core().clock().nowMs());
  return receive::MarkRead(cli.core(), ctx, ids, now, chat, sender);
}

kvt::Result<std::shared_ptr<pair::QRChannel>> qrChannel(const kvt::Context& ctx, Client& cli) {
  return cli.pairing().GetQRChannel(ctx);
}

kvt::Result<std::string> pairPhone(const kvt::Context& ctx, Client& cli, const std::string& phone,
                                   bool showPush, const std::string& clientType,
                                   const std::string& displayName) {
  return cli.pairing().PairPhone(ctx, phone, showPush, clientType, displayName);
}

kvt::Error logout(const kvt::Context& ctx, Client& cli) { return cli.core().Logout(ctx); }

std::shared_ptr<client::HttpClient> newMediaHTTPClient(const std::string& caFile) {
  media::CurlHttpOptions o;
  o.caFile = caFile;
  return media::newCurlHttpClient(o);
}

void setProtobufLog(const kvt::LoggerPtr& log) { waproto::SetLogSink(log); }

}  // namespace wa::api
