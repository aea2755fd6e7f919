/*
 * Sends media to a media host and deletes it there. The four upload functions differ in where the
 * bytes come from (memory or a stream) and whether they are encrypted first; they meet in
 * rawUpload, which picks host and path, posts the body and has the answer parsed. Results gather
 * in a Publish record that reaches the caller's response when the function returns, so a key and
 * hashes made before a failure are still delivered. File positions are shared state: a file must
 * be sought back to its start between one pass and the next.
 */
#include "media/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/core.h"
#include "crypto/mac.h"
#include "media/http_curl.h"
#include "protocol/facts.h"
#include "util/base64.h"
#include "util/json_depth.h"
#include "util/uuid.h"

namespace wa::media {
namespace {

using kvt::Error;
using kvt::Result;

constexpr uint64_t kMaxAnswer = 1 << 20;

// Form encoding of one query value: unreserved bytes as they are, space as "+", the rest %XX.
std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, which
  // std::isalnum does not accept and which would index hex below its start. As an example, "="
  // (0x3D) gives "%3D".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Keys already in alphabetical order.
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) {
    if (!q.empty()) q += '&';
    q += k + "=" + formEscape(v);
  }
  return q;
}

std::vector<std::pair<std::string, std::string>> originHeaders() {
  return {{"Origin", std::string(protocol::kOrigin)},
          {"Referer", std::string(protocol::kOrigin) + "/"}};
}

class StringReader : public crypto::ByteReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    // At the end of the view n becomes 0, which the sidecar loop takes as end of stream.
    n = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

class FileReader : public crypto::ByteReader {
 public:
  // Reads from the file's current position and moves it, so whoever passes the file on must seek
  // first.
  explicit FileReader(File& f) : f_(f) {}
  Result<size_t> read(char* buf, size_t n) override { return f_.read(buf, n); }

 private:
  File& f_;
};

class FileWriter : public crypto::ByteWriter {
 public:
  explicit FileWriter(File& f) : f_(f) {}
  Error write(std::string_view data) override { return f_.write(data); }

 private:
  File& f_;
};

// Keeps the 200 answer's body, up to a cap.
class AnswerSink : public client::BodySink {
 public:
  Error head(const client::HttpResponse& r) override {
    // Bodies of other statuses are swallowed without an error, so that rawUpload can report the
    // status code.
    keep_ = r.status == 200;
    return {};
  }
  Error write(std::string_view c) override {
    if (!keep_) return {};
    // The subtraction cannot wrap, as body never grows past the cap. With 1048000 bytes held, a
    // chunk of 576 still fits and one of 577 fails.
    if (c.size() > kMaxAnswer - body.size()) return Error("upload answer too large");
    body.append(c);
    return {};
  }
  std::string body;

 private:
  bool keep_ = false;
};

// The scratch file of UploadReader: made exclusively under an unpredictable name, readable
// only by its owner, and unlinked at once, so that no outcome leaves it behind.
Result<std::unique_ptr<FdFile>> tempFile(const MediaLimits& limits) {
  std::string dir = limits.tempDir;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  for (int i = 0; i < 8; ++i) {
    std::string name = dir + "/waclient-upload-" +
                       kvt::base64::encode(kvt::randomBytes(12), kvt::base64::Form::UrlRaw);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A taken name is worth another try with fresh random bytes; a different error ends the call
    // at once.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error(std::string("open: ") + std::strerror(errno));
    ::unlink(name.c_str());
    return std::make_unique<FdFile>(fd);
  }
  return Error("open: no free name");
}

// The request every upload makes.
Error rawUpload(const kvt::Context& ctx, MediaClient& mc, client::HttpRequest req,
                std::string_view uploadHash, MediaType type, bool newsletter,
                UploadResponse& resp) {
  auto conn = mc.refreshMediaConn(ctx);
  if (conn.err) return kvt::errorf("failed to refresh media connections: %w", conn.err);
  // front() and back() below are undefined on an empty list.
  if (conn.value->Hosts.empty()) return ErrNoMediaHosts;
  auto http = mc.http();
  if (http.err) return kvt::errorf("failed to prepare request: %w", http.err);
  const std::string token = kvt::base64::encode(uploadHash, kvt::base64::Form::Url);
  std::string pathType(mmsTypeByMediaType(type));
  std::string prefix = "mms";
  // Messenger mode posts to the last host under its own prefix, voice as "ptt".
  const bool messenger = mc.client().options().MessengerConfig.has_value();
  if (messenger) {
    prefix = "wa-msgr/mms";
    if (pathType == "audio") pathType = "ptt";
  }
  // Comes after the messenger case because it replaces the prefix but keeps the path type chosen
  // there: messenger audio for a newsletter gives "newsletter/newsletter-ptt", still on the last
  // host.
  if (newsletter) {
    prefix = "newsletter";
    pathType = "newsletter-" + pathType;
  }
  const auto& host = messenger ? conn.value->Hosts.back() : conn.value->Hosts.front();
  req.method = "POST";
  req.url = "https://" + host.Hostname + "/" + prefix + "/" + pathType + "/" +
            token + "?" + formQuery({{"auth", conn.value->Auth}, {"token", token}});
  req.headers = originHeaders();
  AnswerSink sink;
  auto r = http.value->send(req, ctx, &sink);
  if (r.err) return kvt::errorf("failed to execute request: %w", r.err);
  if (r.value.status != 200) return kvt::errorf("upload failed with status code %d", r.value.status);
  if (auto err = parseUploadAnswer(sink.body, resp))
    return kvt::errorf("failed to parse upload response: %w", err);
  return {};
}

// Leaves the input unread for other types; for video it reads to the end, so a file has to be
// rewound before it is posted.
Error fillSidecar(MediaType type, std::string_view iv, std::string_view macKey,
                  crypto::ByteReader& in, UploadResponse& rec) {
  if (type != MediaVideo) return {};
  auto sc = makeStreamingSidecar(iv, macKey, in);
  if (sc.err) return sc.err;
  rec.StreamingSidecar = std::move(sc.value);
  return {};
}

// Copies the record into the caller's response when the call ends, whatever the outcome.
struct Publish {
  // The work is done on rec, not on out: the destructor runs after the return value is made, on
  // early returns too, and replaces the old content of out, with an empty record when mc is null.
  UploadResponse& out;
  UploadResponse rec;
  ~Publish() { out = std::move(rec); }
};

}  // namespace

Error parseUploadAnswer(std::string_view body, UploadResponse& resp) {
  if (!kvt::jsonDepthWithin(body, 16)) return Error("answer nests too deep");
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("invalid JSON");
  if (!j.is_object()) return Error("answer is not an object");
  const std::pair<const char*, std::string*> keys[] = {{"url", &resp.URL},
                                                       {"direct_path", &resp.DirectPath},
                                                       {"handle", &resp.Handle},
                                                       {"object_id", &resp.ObjectID}};
  for (const auto& [k, dst] : keys) {
    auto it = j.find(k);
    // An absent or null key leaves its field as it was and is no error, so {"url":"x"} sets the
    // URL alone. Fields set before a wrongly typed one stay set.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return kvt::errorf("field %q is not a string", k);
    *dst = it->get<std::string>();
  }
  return {};
}

Result<std::string> makeStreamingSidecar(std::string_view iv, std::string_view macKey,
                                         crypto::ByteReader& encrypted) {
  // Layout: 16 bytes of preceding data, then room for one chunk, so that the MAC input is one
  // contiguous range.
  std::string buf(kSidecarChunk + 16, '\0');
  std::memcpy(buf.data(), iv.data(), std::min<size_t>(16, iv.size()));
  std::string out;
  for (;;) {
    size_t filled = 0;
    // A reader may return fewer bytes than asked; the chunk borders must not depend on that.
    while (filled < kSidecarChunk) {
      auto n = encrypted.read(buf.data() + 16 + filled, kSidecarChunk - filled);
      if (n.err) return kvt::errorf("failed to read encrypted file for sidecar: %w", n.err);
      if (n.value == 0) break;
      filled += n.value;
    }
    // Input that ends exactly on a chunk border adds no entry for the empty rest, while empty
    // input still gets one, over the IV alone. So 131072 bytes give 20 bytes of sidecar and 150000
    // (65536 + 65536 + 18928) give 30.
    if (filled == 0 && !out.empty()) break;
    out += crypto::hmacSha256(macKey, std::string_view(buf.data(), 16 + filled)).substr(0, 10);
    if (filled < kSidecarChunk) break;
    // Moves the chunk's last 16 bytes to the front. In CBC that ciphertext block acts as the IV of
    // what follows, so a chunk can be checked and decrypted without the ones before it.
    std::memmove(buf.data(), buf.data() + kSidecarChunk, 16);
  }
  return out;
}

Error Upload(const kvt::Context& ctx, MediaClient* mc, std::string_view plain, MediaType type,
             UploadResponse& resp) {
  // Set up before the null check, so that even that failure clears the caller's response.
  Publish pub{resp, {}};
  if (!mc) return client::ErrClientIsNil;
  UploadResponse& rec = pub.rec;
  EncryptedMedia e = encryptMedia(plain, type);
  rec.FileLength = e.fileLength;
  rec.MediaKey = e.mediaKey;
  rec.FileSHA256 = e.fileSha256;
  rec.FileEncSHA256 = e.fileEncSha256;
  MediaKeys keys = getMediaKeys(e.mediaKey, type);
  StringReader body(e.body);
  // Must come before the move below: the reader looks into e.body.
  if (auto err = fillSidecar(type, keys.iv, keys.macKey, body, rec)) return err;
  client::HttpRequest req;
  req.body = std::move(e.body);
  // The hash passed here is a view into the record being filled. That works because the answer
  // parser writes none of the hash fields.
  return rawUpload(ctx, *mc, std::move(req), rec.FileEncSHA256, type, false, rec);
}

Error UploadReader(const kvt::Context& ctx, MediaClient* mc, crypto::ByteReader& plain,
                   File* scratch, MediaType type, UploadResponse& resp) {
  Publish pub{resp, {}};
  if (!mc) return client::ErrClientIsNil;
  UploadResponse& rec = pub.rec;
  // Recorded before the first step that can fail, so the caller gets the key in any outcome past
  // the null check.
  rec.MediaKey = kvt::randomBytes(32);
  MediaKeys keys = getMediaKeys(rec.MediaKey, type);
  // Keeps a temporary file alive until the function returns; scratch merely points to it. A
  // caller's file stays the caller's.
  std::unique_ptr<FdFile> own;
  if (!scratch) {
    auto t = tempFile(mc->limits());
    if (t.err) return kvt::errorf("failed to create temporary file: %w", t.err);
    own = std::move(t.value);
    scratch = own.get();
  }
  if (auto err = scratch->seek(0)) return kvt::errorf("failed to encrypt file: %w", err);
  FileWriter w(*scratch);
  auto d = crypto::cbcEncryptStream(keys.cipherKey, keys.iv, keys.macKey, plain, w);
  if (d.err) return kvt::errorf("failed to encrypt file: %w", d.err);
  rec.FileSHA256 = d.value.plainSha256;
  rec.FileEncSHA256 = d.value.writtenSha256;
  rec.FileLength = d.value.plainLength;
  if (auto err = scratch->seek(0))
    return kvt::errorf("failed to seek to start of temporary file: %w", err);
  if (type == MediaVideo) {
    FileReader r(*scratch);
    if (auto err = fillSidecar(type, keys.iv, keys.macKey, r, rec)) return err;
    if (auto err = scratch->seek(0))
      return kvt::errorf("failed to seek to start of temporary file: %w", err);
  }
  client::HttpRequest req;
  // The length of the encrypted file, not FileLength, which counts plain bytes.
  req.bodyLength = d.value.writtenLength;
  // Captures a bare pointer, which holds because own outlives the request.
  req.bodySource = [scratch](char* buf, size_t n) { return scratch->read(buf, n); };
  return rawUpload(ctx, *mc, std::move(req), rec.FileEncSHA256, type, false, rec);
}

Error UploadNewsletter(const kvt::Context& ctx, MediaClient* mc, std::string_view plain,
                       MediaType type, UploadResponse& resp) {
  Publish pub{resp, {}};
  if (!mc) return client::ErrClientIsNil;
  pub.rec.FileLength = plain.size();
  // Nothing is encrypted: the plain hash names the object, and MediaKey and FileEncSHA256 stay
  // empty.
  pub.rec.FileSHA256 = crypto::sha256(plain);
  client::HttpRequest req;
  req.body = std::string(plain);
  return rawUpload(ctx, *mc, std::move(req), pub.rec.FileSHA256, type, true, pub.rec);
}

Error UploadNewsletterReader(const kvt::Context& ctx, MediaClient* mc, File& data, MediaType type,
                             UploadResponse& resp) {
  Publish pub{resp, {}};
  if (!mc) return client::ErrClientIsNil;
  // Hashing starts at the current position but posting starts at 0, so data must be handed in at
  // its start.
  FileReader r(data);
  crypto::Sha256 hash;
  uint64_t n = 0;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto got = r.read(buf.data(), buf.size());
    if (got.err) return kvt::errorf("failed to hash data: %w", got.err);
    if (got.value == 0) break;
    hash.update(std::string_view(buf.data(), got.value));
    n += got.value;
  }
  pub.rec.FileLength = n;
  pub.rec.FileSHA256 = hash.finish();
  if (auto err = data.seek(0)) return kvt::errorf("failed to seek to start of data: %w", err);
  client::HttpRequest req;
  req.bodyLength = n;
  req.bodySource = [&data](char* b, size_t len) { return data.read(b, len); };
  return rawUpload(ctx, *mc, std::move(req), pub.rec.FileSHA256, type, true, pub.rec);
}

Error DeleteMedia(const kvt::Context& ctx, MediaClient* mc, MediaType type,
                  const std::string& directPath, const std::string& encHandle,
                  const std::string& fileEncSha256) {
  if (!mc) return client::ErrClientIsNil;
  // Without a path there is nothing to delete, which counts as success and sends nothing.
  if (directPath.empty()) return {};
  auto conn = mc->refreshMediaConn(ctx);
  if (conn.err) return kvt::errorf("failed to refresh media connections: %w", conn.err);
  if (conn.value->Hosts.empty()) return ErrNoMediaHosts;
  auto http = mc->http();
  if (http.err) return kvt::errorf("failed to prepare request: %w", http.err);
  std::string path = directPath;
  // Cuts the query: "/v/a.enc?x=1" becomes "/v/a.enc". A path that starts with "?" is kept whole.
  if (auto q = path.find('?'); q != std::string::npos && q > 0) path.resize(q);
  const std::string token = kvt::base64::encode(fileEncSha256, kvt::base64::Form::Url);
  std::vector<std::pair<std::string, std::string>> query{
      {"auth", conn.value->Auth}, {"d_md", kvt::base64::encode(path, kvt::base64::Form::UrlRaw)}};
  if (!encHandle.empty()) query.emplace_back("e_handle", encHandle);
  query.emplace_back("token", token);
  client::HttpRequest req;
  req.method = "DELETE";
  req.url = "https://" + conn.value->Hosts.front().Hostname + "/mms/" +
            std::string(mmsTypeByMediaType(type)) + "/" + token + "?" + formQuery(query);
  req.headers = originHeaders();
  if (const auto& dev = mc->client().store(); dev && !encHandle.empty()) {
    std::string nonce = dev->CompanionMetaNonce();
    if (!nonce.empty()) req.headers.emplace_back("Companion_User_Secret", nonce);
  }
  auto r = http.value->send(req, ctx, nullptr);
  if (r.err) return kvt::errorf("failed to execute request: %w", r.err);
  // Any 2xx is accepted here, unlike in rawUpload.
  if (r.value.status < 200 || r.value.status > 299)
    return kvt::errorf("media delete failed with status code %d", r.value.status);
  return {};
}

}  // namespace wa::media
