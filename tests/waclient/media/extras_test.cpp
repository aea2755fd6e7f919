// The other download and upload entry points: thumbnails, Messenger transports, newsletter
// uploads from a stream, and the Messenger-mode host, path and user agent.
#include <unistd.h>

#include "crypto/mac.h"
#include "media/download.h"
#include "media/upload.h"
#include "media_fixture.h"
#include "proto/names.h"
#include "util/base64.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMediaTransport/WAMediaTransport.pb.h"

namespace wa::media::test {
namespace {

// Also serves the Messenger image and the voice message below, not only thumbnails.
const std::string kThumbPath = "/v/t62/thumb";

// The seek back to 0 lets a reader such as the newsletter upload start at the first byte; without
// it the position would stay behind the data just written. An empty string gives a blank target
// for a download.
std::unique_ptr<FdFile> fileWith(const std::string& data) {
  char name[] = "/tmp/media-x-XXXXXX";
  int fd = mkstemp(name);
  unlink(name);
  auto f = std::make_unique<FdFile>(fd);
  (void)f->write(data);
  (void)f->seek(0);
  return f;
}

using ExtrasTest = MediaTest;

TEST_F(ExtrasTest, Thumbnail) {
  const std::string plain = pattern(5000, 17, 3);
  // The media type given here has to be the one DownloadThumbnail picks for this message class,
  // which its "thumbnail-link" request below confirms.
  auto enc = encryptMediaWithKey(plain, std::string(32, 'T'), MediaLinkThumbnail);
  hostA.putFile(kThumbPath, enc.body);
  waE2E::ExtendedTextMessage msg;
  msg.set_thumbnaildirectpath(kThumbPath + "?ccb=1");
  msg.set_thumbnailencsha256(enc.fileEncSha256);
  msg.set_thumbnailsha256(enc.fileSha256);
  msg.set_mediakey(enc.mediaKey);
  auto f = async([&] { return DownloadThumbnail({}, mc.get(), msg); });
  auto r = drive(f);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value == plain);
  EXPECT_EQ(hostA.requests().at(0).query.find("mms-type")->second, "thumbnail-link");

  waE2E::ImageMessage image;
  // The path is set so that the failure can only come from the message class, not from a missing
  // path.
  image.set_thumbnaildirectpath(kThumbPath);
  auto unknown = DownloadThumbnail({}, mc.get(), image);
  EXPECT_TRUE(kvt::is(unknown.err, ErrUnknownMediaType));
  EXPECT_EQ(unknown.err.message(), "unknown media type 'ImageMessage'");
  msg.clear_thumbnaildirectpath();
  EXPECT_TRUE(kvt::is(DownloadThumbnail({}, mc.get(), msg).err, ErrNoURLPresent));
}

// The caller passes the media type because the function takes it separately from the transport.
// The second half shows the difference from Download, which drops the key when the encrypted-file
// hash is absent.
TEST_F(ExtrasTest, MessengerTransportKeepsItsKey) {
  const std::string plain = pattern(3000, 17, 3);
  auto enc = encryptMediaWithKey(plain, std::string(32, 'F'), MediaImage);
  hostA.putFile(kThumbPath, enc.body);
  hostB.putFile(kThumbPath, enc.body);
  WAMediaTransport::WAMediaTransport::Integral in;
  in.set_directpath(kThumbPath + "?ccb=1");
  in.set_fileencsha256(enc.fileEncSha256);
  in.set_filesha256(enc.fileSha256);
  in.set_mediakey(enc.mediaKey);
  auto f = async([&] { return DownloadFB({}, mc.get(), in, MediaImage); });
  auto r = drive(f);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value == plain);

  auto file = fileWith("");
  auto g = async([&] { return DownloadFBToFile({}, mc.get(), in, MediaImage, *file); });
  ASSERT_FALSE(drive(g));
  std::string got(plain.size(), '\0');
  ASSERT_EQ(file->readAt(got.data(), got.size(), 0).value, plain.size());
  EXPECT_TRUE(got == plain);

  // Without an encrypted-file hash the key still makes the body count as encrypted, and a
  // body without its MAC fails on every host.
  hostA.putFile("/plain", plain);
  // Host B needs the file as well: a missing one would end the loop with a different error than
  // the bad MAC expected here.
  hostB.putFile("/plain", plain);
  in.set_directpath("/plain?ccb=1");
  in.clear_fileencsha256();
  hostA.clearRequests();
  hostB.clearRequests();
  auto h = async([&] { return DownloadFB({}, mc.get(), in, MediaImage); });
  auto bad = drive(h);
  EXPECT_TRUE(kvt::is(bad.err, ErrInvalidMediaHMAC)) << bad.err.message();
  EXPECT_EQ(hostA.requests().size(), 1u);
  EXPECT_EQ(hostB.requests().size(), 1u);
}

// The path contains the hash of the whole content, so the stream must be read to its end before
// the request can be formed, and the same bytes must then be sent. Newsletter media goes out
// unencrypted, which is why the body equals the plain text and the key and encrypted hash stay
// empty.
TEST_F(ExtrasTest, NewsletterUploadFromAStream) {
  const std::string plain = pattern(70'000, 17, 3);
  auto file = fileWith(plain);
  UploadResponse resp;
  auto f = async([&] { return UploadNewsletterReader({}, mc.get(), *file, MediaImage, resp); });
  ASSERT_FALSE(drive(f));
  const std::string token = kvt::base64::encode(crypto::sha256(plain), kvt::base64::Form::Url);
  auto log = hostA.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/newsletter/newsletter-image/" + token);
  EXPECT_EQ(log[0].headers.find("Content-Length")->second, std::to_string(plain.size()));
  EXPECT_TRUE(log[0].body == plain);
  EXPECT_EQ(resp.FileLength, plain.size());
  EXPECT_EQ(resp.FileSHA256, crypto::sha256(plain));
  EXPECT_TRUE(resp.MediaKey.empty());
  EXPECT_TRUE(resp.FileEncSHA256.empty());
  EXPECT_FALSE(resp.DirectPath.empty());
}

// The sticker-pack host is the protocol file's value.
class StickerPackTest : public MediaTest {
 protected:
  // Works on a copy, so the shared test facts stay unchanged for other tests. The host has to be
  // filled in here because it belongs to this test's own fake server.
  std::shared_ptr<const protocol::Facts> serviceFacts() override {
    auto f = std::make_shared<protocol::Facts>(*fake::testFacts());
    f->stickerPackHost = hostA.host();
    return f;
  }
};

// Uses the plain fixture, whose facts name no sticker-pack host. The call needs no drive() because
// it ends before any network work.
TEST_F(MediaTest, StickerPackWithoutAHostFailsBeforeAnyRequest) {
  auto r = FetchStickerPack({}, mc.get(), "p");
  EXPECT_TRUE(kvt::is(r.err, ErrNoStickerPackHost)) << r.err.message();
  EXPECT_TRUE(hostA.requests().empty());
  EXPECT_TRUE(hostB.requests().empty());
}

TEST_F(StickerPackTest, FetchAndAnswers) {
  hostA.putFile("/sticker", R"([{"sticker-pack-id":"p1","name":"Kediler","publisher":"Ece"},{"name":"second"}])");
  auto f = async([&] { return FetchStickerPack({}, mc.get(), "a b/c"); });
  auto r = drive(f);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.StickerPackID, "p1");
  EXPECT_EQ(r.value.Name, "Kediler");
  auto log = hostA.requests();
  ASSERT_EQ(log.size(), 1u);
  // The id is form-encoded: "a b/c" becomes "a+b%2Fc", so a space or slash in it cannot break the
  // query.
  EXPECT_EQ(log[0].target, "/sticker?lottie=1&cat=sticker_pack_data&id=a+b%2Fc&lg=en");
  EXPECT_EQ(log[0].headers.find("Origin")->second, "https://web.whatsapp.com");

  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"[]", "no sticker pack found in response"},
      {"{}", "failed to decode response: "},
      {"not json", "failed to decode response: "},
      {std::string(100, '[') + std::string(100, ']'), "failed to decode response: "},
  };
  // These go straight to the parser, without a host. An empty array is well formed but has no
  // first pack to return, so it gets its own message; the 100 nested arrays are valid JSON too,
  // yet must fail as a decode error.
  for (const auto& c : cases) {
    auto p = parseStickerPackAnswer(c.body);
    EXPECT_EQ(p.err.message().rfind(c.want, 0), 0u) << c.body << " -> " << p.err.message();
  }
  // 5 << 20 is 5,242,880 bytes. Spaces alone would give a decode error if they reached the parser,
  // so ErrMediaTooLarge shows that the size is checked first.
  hostA.putFile("/sticker", std::string(5 << 20, ' '));
  auto g = async([&] { return FetchStickerPack({}, mc.get(), "p"); });
  EXPECT_TRUE(kvt::is(drive(g).err, ErrMediaTooLarge));
}

// Sets two different user agents, so the test can tell which one a request carried.
class MessengerModeTest : public MediaTest {
 protected:
  client::ClientOptions clientOptions() override {
    client::ClientOptions o;
    o.UserAgent = "web-ua";
    o.MessengerConfig = client::MessengerConfig{"msgr-ua/1.0", "", ""};
    return o;
  }
};

TEST_F(MessengerModeTest, UploadsGoToTheLastHostAndDownloadsNameTheMessengerAgent) {
  UploadResponse resp;
  const std::string voice = pattern(4000, 17, 3);
  auto f = async([&] { return Upload({}, mc.get(), voice, MediaAudio, resp); });
  ASSERT_FALSE(drive(f));
  EXPECT_TRUE(hostA.requests().empty());
  auto log = hostB.requests();
  ASSERT_EQ(log.size(), 1u);
  // Only the beginning is fixed here: the Messenger prefix and the audio type's "ptt" segment.
  EXPECT_EQ(log[0].path.rfind("/wa-msgr/mms/ptt/", 0), 0u) << log[0].path;

  auto enc = encryptMediaWithKey(voice, std::string(32, 'M'), MediaAudio);
  // Stored on host A alone: downloads still begin with the first host, and one that began with the
  // last, as the upload did, would not find the file.
  hostA.putFile(kThumbPath, enc.body);
  waE2E::AudioMessage msg;
  msg.set_directpath(kThumbPath + "?ccb=1");
  msg.set_fileencsha256(enc.fileEncSha256);
  msg.set_filesha256(enc.fileSha256);
  msg.set_mediakey(enc.mediaKey);
  auto g = async([&] { return Download({}, mc.get(), msg); });
  ASSERT_FALSE(drive(g).err);
  EXPECT_EQ(hostA.requests().back().headers.find("User-Agent")->second, "msgr-ua/1.0");
}

}  // namespace
}  // namespace wa::media::test
