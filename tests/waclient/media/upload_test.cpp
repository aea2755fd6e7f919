// Uploads and deletes against the fake host: the URL, query, length and headers sent, the
// answer's fields, failures that keep the key and hashes, the video sidecar, the scratch file
// that never stays behind, and the auth token that never reaches a log line or an error.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/mac.h"
#include "media/download.h"
#include "media/upload.h"
#include "media_fixture.h"
#include "proto/names.h"
#include "util/base64.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::media::test {
namespace {

// The '+', '/' and '=' all change under percent-escaping, so a query value that still equals this
// string at the host shows that the client escaped it and the host decoded it back.
constexpr const char* kAuth = "S3cret+auth/token=";

// Serves a string it owns as a byte stream. A read may return less than was asked for, and once
// the string is used up it returns 0, which is how the consumer sees the end; it never reports an
// error.
class StringReader : public crypto::ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  kvt::Result<size_t> read(char* buf, size_t n) override {
    // pos_ advances by at most what is left, so the subtraction cannot wrap below zero.
    n = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Lists the names in a directory without "." and "..", in whatever order readdir gives them. A
// directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  while (d) {
    dirent* e = readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  return out;
}

class UploadTest : public MediaTest {
 protected:
  // tempDir is set before the base SetUp runs, so a limits() call made from there already sees the
  // real path. mkdtemp writes the final name into its argument, hence a local array and not a
  // string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/media-up-XXXXXX";
    tempDir = mkdtemp(tmpl);
    MediaTest::SetUp();
    fakes::MediaConnAnswer a;
    a.auth = kAuth;
    // With both hosts healthy, uploads are expected at the first one; UploadRequestAndAnswer
    // checks that hostB sees nothing.
    a.hosts = {hostA.host(), hostB.host()};
    responder->setAnswer(a);
  }
  // The base goes first so that the directory outlives whatever the fixture still has running.
  // rmdir removes only an empty directory.
  void TearDown() override {
    MediaTest::TearDown();
    rmdir(tempDir.c_str());
  }
  MediaLimits limits() override {
    MediaLimits l;
    l.tempDir = tempDir;
    return l;
  }
  // The hash goes in as raw bytes, not hex. The result serves both as the last path segment and as
  // the "token" query value.
  static std::string token(const std::string& hash) {
    return kvt::base64::encode(hash, kvt::base64::Form::Url);
  }
  std::string tempDir;
};

TEST_F(UploadTest, UploadRequestAndAnswer) {
  // Both sizes give the same Content-Length. Padding to 16-byte blocks adds at least one byte:
  // 100,000 is exactly 6,250 blocks and gains a whole extra one, 100,001 is filled up, and both
  // reach 100,016. The 10-byte MAC makes 100,026.
  for (size_t size : {100'000u, 100'001u}) {
    SCOPED_TRACE(size);
    // The host's log lives across loop rounds, and the size check below expects exactly one
    // request.
    hostA.clearRequests();
    const std::string plain = pattern(size, 31, 7);
    UploadResponse resp;
    ASSERT_FALSE(Upload({}, mc.get(), plain, MediaImage, resp));
    const std::string tok = token(resp.FileEncSHA256);
    auto log = hostA.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& q = log[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.path, "/mms/image/" + tok);
    EXPECT_EQ(q.query.size(), 2u);
    EXPECT_EQ(q.query.find("auth")->second, kAuth);
    EXPECT_EQ(q.query.find("token")->second, tok);
    EXPECT_EQ(q.headers.find("Content-Length")->second, "100026");
    EXPECT_EQ(q.headers.find("Origin")->second, "https://web.whatsapp.com");
    EXPECT_EQ(q.headers.find("Referer")->second, "https://web.whatsapp.com/");
    EXPECT_TRUE(hostB.requests().empty());

    // DirectPath keeps the host's query string, and URL is the same text behind the scheme and
    // host name.
    const std::string stored = fakes::MediaHost::uploadedPath("image", tok);
    EXPECT_EQ(resp.DirectPath, stored + "?ccb=1");
    EXPECT_EQ(resp.URL, "https://" + hostA.host() + stored + "?ccb=1");
    EXPECT_EQ(resp.Handle, "h-" + tok);
    EXPECT_EQ(resp.ObjectID, "obj-" + tok);
    EXPECT_EQ(resp.FileLength, size);
    EXPECT_EQ(resp.MediaKey.size(), 32u);
    EXPECT_EQ(resp.FileSHA256, crypto::sha256(plain));
    // The hash covers the whole body as sent, the MAC at its end included.
    EXPECT_EQ(resp.FileEncSHA256, crypto::sha256(q.body));
    EXPECT_TRUE(resp.StreamingSidecar.empty());

    // What a recipient does with the message: download and decrypt it.
    waE2E::ImageMessage m;
    m.set_directpath(resp.DirectPath);
    m.set_mediakey(resp.MediaKey);
    m.set_fileencsha256(resp.FileEncSHA256);
    m.set_filesha256(resp.FileSHA256);
    m.set_filelength(resp.FileLength);
    auto back = Download({}, mc.get(), m);
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_TRUE(back.value == plain);
  }
}

TEST_F(UploadTest, FailuresKeepKeyAndHashes) {
  // The upload path contains the hash of a ciphertext that does not exist yet, so the fault is set
  // with an empty path instead of an exact one. Status 201 shows that an upload accepts 200 alone,
  // not any 2xx; a delete does accept 204.
  hostA.setFault("", [] {
    fakes::MediaFault f;
    f.status = 201;
    return f;
  }());
  const std::string plain = pattern(5000, 31, 7);
  UploadResponse resp;
  // Old values show that Upload clears the response's address fields even when it fails, so a
  // reused response cannot point at an earlier file.
  resp.URL = "stale";
  resp.DirectPath = "stale";
  auto err = Upload({}, mc.get(), plain, MediaImage, resp);
  EXPECT_EQ(err.message(), "upload failed with status code 201");
  EXPECT_EQ(resp.URL, "");
  EXPECT_EQ(resp.DirectPath, "");
  EXPECT_EQ(resp.MediaKey.size(), 32u);
  EXPECT_EQ(resp.FileSHA256, crypto::sha256(plain));
  // Upload makes the key itself, so the ciphertext hash has no value known beforehand and only its
  // length is checked.
  EXPECT_EQ(resp.FileEncSHA256.size(), 32u);
  EXPECT_EQ(resp.FileLength, plain.size());

  // The streamed road fails the same way and leaves no scratch file behind.
  StringReader in(plain);
  UploadResponse r2;
  EXPECT_EQ(UploadReader({}, mc.get(), in, nullptr, MediaImage, r2).message(),
            "upload failed with status code 201");
  EXPECT_EQ(r2.MediaKey.size(), 32u);
  EXPECT_EQ(r2.FileSHA256, crypto::sha256(plain));
  EXPECT_TRUE(entries(tempDir).empty());

  // No hosts at all is an error, not a silent success.
  fakes::MediaConnAnswer none;
  // This answer lists no hosts. The refresh after it makes the client take it up in place of the
  // one fetched for the uploads above.
  responder->setAnswer(none);
  ASSERT_FALSE(mc->refreshMediaConn({}, true).err);
  UploadResponse r3;
  EXPECT_TRUE(kvt::is(Upload({}, mc.get(), plain, MediaImage, r3), ErrNoMediaHosts));
}

// The reader can be consumed only once, yet the hash is needed for the path before the body goes
// out, so the encrypted bytes pass through a scratch file. 200,000 is 12,500 full blocks; one
// padding block and the MAC bring it to 200,026.
TEST_F(UploadTest, UploadReaderStreamsTheScratchFile) {
  const std::string plain = pattern(200'000, 31, 7);
  StringReader in(plain);
  UploadResponse resp;
  ASSERT_FALSE(UploadReader({}, mc.get(), in, nullptr, MediaVideo, resp));
  EXPECT_TRUE(entries(tempDir).empty());
  auto log = hostA.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/mms/video/" + token(resp.FileEncSHA256));
  EXPECT_EQ(log[0].headers.find("Content-Length")->second, "200026");
  EXPECT_EQ(log[0].body.size(), 200'026u);
  EXPECT_EQ(crypto::sha256(log[0].body), resp.FileEncSHA256);
  // Decrypting with the returned key, type and both hashes ties the response to the body the host
  // really received.
  auto plainBack = decryptMedia(log[0].body, resp.MediaKey, MediaVideo, resp.FileEncSHA256, resp.FileSHA256);
  ASSERT_FALSE(plainBack.err) << plainBack.err.message();
  EXPECT_TRUE(plainBack.value == plain);
  EXPECT_EQ(resp.StreamingSidecar.size(), 40u);  // 200,026 bytes: four chunks
}

TEST_F(UploadTest, Sidecar) {
  const std::string key(32, 'S');
  MediaKeys k = getMediaKeys(key, MediaVideo);
  // The sizes sit on both sides of the 65,536-byte chunk border: a full chunk gives one value, and
  // one byte more starts a second. Each value is an HMAC cut to 10 bytes.
  struct Case {
    size_t encrypted;
    size_t values;
  } cases[] = {{1, 1}, {65'536, 1}, {65'537, 2}, {131'072, 2}, {131'073, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encrypted);
    const std::string enc = pattern(c.encrypted, 31, 7);
    StringReader r(enc);
    auto sc = makeStreamingSidecar(k.iv, k.macKey, r);
    ASSERT_FALSE(sc.err);
    ASSERT_EQ(sc.value.size(), 10 * c.values);
    // Each value covers the 16 bytes before its chunk (the IV first) and the chunk.
    for (size_t i = 0; i < c.values; ++i) {
      // For the second chunk, at is 65,536 and the prefix is bytes 65,520 to 65,535. With 65,537
      // bytes in all, that chunk is a single byte and the HMAC runs over 17; substr cuts the last
      // chunk short by itself.
      const size_t at = i * kSidecarChunk;
      const std::string before = i == 0 ? k.iv : enc.substr(at - 16, 16);
      const std::string want =
          crypto::hmacSha256(k.macKey, before + enc.substr(at, kSidecarChunk)).substr(0, 10);
      EXPECT_EQ(sc.value.substr(10 * i, 10), want) << i;
    }
  }
  // Only video gets one.
  for (MediaType t : {MediaImage, MediaAudio, MediaDocument, MediaVideo}) {
    UploadResponse resp;
    ASSERT_FALSE(Upload({}, mc.get(), pattern(70'000, 31, 7), t, resp));
    // 70,000 bytes encrypt to 70,026, which spans two chunks, so video gets 20 bytes.
    EXPECT_EQ(resp.StreamingSidecar.size(), t == MediaVideo ? 20u : 0u) << t;
  }
}

// Nothing is encrypted here, so the token comes from the plaintext hash, and the key and encrypted
// hash stay empty.
TEST_F(UploadTest, NewsletterUploadIsPlain) {
  const std::string plain = pattern(3000, 31, 7);
  UploadResponse resp;
  ASSERT_FALSE(UploadNewsletter({}, mc.get(), plain, MediaAudio, resp));
  auto log = hostA.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/newsletter/newsletter-audio/" + token(crypto::sha256(plain)));
  EXPECT_TRUE(log[0].body == plain);
  EXPECT_TRUE(resp.MediaKey.empty());
  EXPECT_TRUE(resp.FileEncSHA256.empty());
  EXPECT_EQ(resp.Handle, "h-" + token(crypto::sha256(plain)));
}

TEST_F(UploadTest, DeleteQueryAndHeaders) {
  // The nonce is stored for all cases, so where the header is absent the reason is the empty
  // handle, not a lacking nonce.
  cli->store()->SetCompanionMetaNonce("NONCE-1");
  const std::string hash = crypto::sha256("enc");
  const std::string tok = token(hash);
  struct Case {
    const char* name;
    std::string handle;
    int status;  // the host's answer
    std::string err;
  } cases[] = {
      {"with handle", "EH", 200, ""},
      {"without handle", "", 200, ""},
      {"204 succeeds", "EH", 204, ""},
      {"500 fails", "EH", 500, "media delete failed with status code 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostA.clearRequests();
    hostA.clearFaults();
    // For 200 no fault is set and the host gives its normal answer.
    if (c.status != 200) {
      fakes::MediaFault f;
      f.status = c.status;
      hostA.setFault("/mms/document/" + tok, f);
    }
    // The query part "?ccb=9" must be cut off before the path is encoded; d_md below is checked
    // against the bare "/o/document/X".
    auto err = DeleteMedia({}, mc.get(), MediaDocument, "/o/document/X?ccb=9", c.handle, hash);
    EXPECT_EQ(err.message(), c.err);
    auto log = hostA.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& q = log[0];
    EXPECT_EQ(q.method, "DELETE");
    EXPECT_EQ(q.path, "/mms/document/" + tok);
    EXPECT_EQ(q.query.find("auth")->second, kAuth);
    EXPECT_EQ(q.query.find("d_md")->second, kvt::base64::encode("/o/document/X", kvt::base64::Form::UrlRaw));
    EXPECT_EQ(q.query.find("token")->second, tok);
    EXPECT_EQ(q.query.count("e_handle"), c.handle.empty() ? 0u : 1u);
    EXPECT_EQ(q.headers.count("Companion_User_Secret"), c.handle.empty() ? 0u : 1u);
    if (!c.handle.empty()) {
      EXPECT_EQ(q.query.find("e_handle")->second, c.handle);
      EXPECT_EQ(q.headers.find("Companion_User_Secret")->second, "NONCE-1");
    }
    EXPECT_EQ(q.headers.find("Origin")->second, "https://web.whatsapp.com");
  }
  hostA.clearRequests();
  // An empty direct path counts as success, and no request goes out.
  EXPECT_FALSE(DeleteMedia({}, mc.get(), MediaDocument, "", "EH", hash));
  EXPECT_TRUE(hostA.requests().empty());
}

TEST_F(UploadTest, TheAuthTokenStaysOutOfLogsAndErrors) {
  std::vector<std::string> errors;
  auto note = [&](const kvt::Error& e) { errors.push_back(e.message()); };
  UploadResponse resp;
  note(Upload({}, mc.get(), pattern(100, 31, 7), MediaImage, resp));
  fakes::MediaFault f;
  f.status = 500;
  hostA.setFault("", f);
  note(Upload({}, mc.get(), pattern(100, 31, 7), MediaImage, resp));
  note(DeleteMedia({}, mc.get(), MediaImage, resp.DirectPath, "EH", resp.FileEncSHA256));
  // A host that refuses connections: the transport's own error text.
  fakes::MediaConnAnswer dead;
  dead.auth = kAuth;
  // A loopback port where normally nothing listens, so the connection fails before any HTTP answer
  // and the error text comes from curl.
  dead.hosts = {"127.0.0.1:1"};
  responder->setAnswer(dead);
  ASSERT_FALSE(mc->refreshMediaConn({}, true).err);
  note(Upload({}, mc.get(), pattern(100, 31, 7), MediaImage, resp));
  note(DeleteMedia({}, mc.get(), MediaImage, "/o/x", "EH", resp.FileEncSHA256));
  ASSERT_EQ(errors.size(), 5u);
  // Index 3 is the upload to the refusing host. Checking its text proves that the transport's own
  // message was among those searched below.
  EXPECT_NE(errors[3].find("failed to execute request: curl: "), std::string::npos) << errors[3];
  const std::string escaped = "S3cret%2Bauth%2Ftoken%3D";
  // "S3cret" has no character that escaping changes, so this search finds the token in plain and
  // in escaped form. "auth=" also catches a piece of the URL's query that lost the value.
  for (const auto& e : errors) {
    EXPECT_EQ(e.find("S3cret"), std::string::npos) << e;
    EXPECT_EQ(e.find("auth="), std::string::npos) << e;
  }
  EXPECT_FALSE(log->contains("S3cret"));
  EXPECT_FALSE(log->contains(escaped));
}

}  // namespace
}  // namespace wa::media::test
