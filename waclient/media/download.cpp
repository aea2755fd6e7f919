/*
 * Fetches media over HTTPS from the hosts of the media connection, then checks and decrypts it, in
 * memory or in a File. The entry points turn a message or a bare path into DownloadParams for
 * hostLoop, which completes them and tries the hosts in turn. For one host, withRetries repeats
 * doMediaDownloadRequest while a CappedSink limits what arrives; hashes, MAC and decryption follow
 * once a transfer is complete. The resulting error goes back to hostLoop, where stopsHostLoop
 * decides whether to ask another host. Sticker pack metadata takes a shorter road: one request,
 * without retries.
 */
#include "media/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>

#include "client/core.h"
#include "client/errors.h"
#include "crypto/aes.h"
#include "crypto/mac.h"
#include "media/http_curl.h"
#include "protocol/facts.h"
#include "util/base64.h"
#include "util/json_depth.h"

#include <nlohmann/json.hpp>

namespace wa::media {
namespace {

using kvt::Error;
using kvt::Result;

constexpr int kMaxAttempts = 5;

// Reads errno, so it must run right after the failed call, before another call can change it.
Error sysErr(const char* what) { return kvt::errorf("%s: %s", what, std::strerror(errno)); }

// The most an encrypted body of a plain length can take: whole-block padding and the MAC.
uint64_t encryptedLength(uint64_t plain) { return (plain / 16 + 1) * 16 + kMediaMacSize; }

// An encrypted-file hash that is present counts even when it is empty; checkHashLength then
// rejects it.
bool isEncrypted(const DownloadParams& p) { return p.encFileHash.has_value(); }

// The byte limit of the body, from the kind's cap and the declared length.
uint64_t bodyLimit(const MediaClient& mc, const DownloadParams& p) {
  // The limit counts bytes as transferred, so an encrypted body gets room for padding and MAC. A
  // declared length of 100 gives (100 / 16 + 1) * 16 = 112 plus the MAC; 112 gives 128 plus the
  // MAC, because the padding adds a whole block when the last one is full.
  uint64_t cap = p.declaredLength ? *p.declaredLength : mc.limits().forType(p.type);
  return isEncrypted(p) ? encryptedLength(cap) : cap;
}

Error tooLarge(uint64_t limit) {
  const Error cause(ErrMediaTooLarge);  // errorf keeps a pointer to its arguments
  return kvt::errorf("%w: more than %d bytes", cause, limit);
}

// Counts and caps the body; discards the body of a non-200 answer. expect, when set, hears the
// length the answer announces, once it is known to be within the cap.
class CappedSink : public client::BodySink {
 public:
  CappedSink(uint64_t limit, std::function<Error(std::string_view)> out,
             std::function<void(uint64_t)> expect = {})
      : limit_(limit), out_(std::move(out)), expect_(std::move(expect)) {}
  Error head(const client::HttpResponse& r) override {
    ok_ = r.status == 200;
    if (!ok_) return {};
    // An announced length over the limit ends the transfer before any of the body is stored, and a
    // number too big for uint64_t counts as too large. A value that is not a number is ignored,
    // since write enforces the limit anyway.
    if (const std::string* cl = findHeader(r, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > limit_))
        return tooLarge(limit_);
      if (ec == std::errc() && expect_) expect_(n);
    }
    return {};
  }
  Error write(std::string_view chunk) override {
    if (!ok_) return {};
    // count_ never exceeds limit_, so this subtraction cannot wrap, whereas adding the chunk size
    // to count_ could. With a limit of 100 and 90 bytes counted, a chunk of 10 passes and one of
    // 11 fails before any of it reaches out_.
    if (chunk.size() > limit_ - count_) return tooLarge(limit_);
    count_ += chunk.size();
    return out_(chunk);
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t limit_;
  std::function<Error(std::string_view)> out_;
  std::function<void(uint64_t)> expect_;
  uint64_t count_ = 0;
  // False until head has seen a 200, so write passes nothing on before that.
  bool ok_ = false;
};

// One attempt's failure and what the host asked for before the next one.
struct Attempt {
  Error err;
  std::optional<std::string> retryAfter;
};

// Makes one request. A status other than 200 becomes a DownloadHTTPError, whose code
// shouldRetryMediaDownload and stopsHostLoop look at; a transport failure is returned unchanged.
// Retry-After is handed back as raw text for withRetries to parse.
Attempt doMediaDownloadRequest(const kvt::Context& ctx, MediaClient& mc, const std::string& url,
                               client::BodySink& sink) {
  auto http = mc.http();
  if (http.err) return {http.err, {}};
  client::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Origin", std::string(protocol::kOrigin)},
                 {"Referer", std::string(protocol::kOrigin) + "/"}};
  const auto& opts = mc.client().options();
  // When a MessengerConfig is set, its user agent is used even if empty, and then no User-Agent
  // header is added here.
  const std::string& ua = opts.MessengerConfig ? opts.MessengerConfig->UserAgent : opts.UserAgent;
  if (!ua.empty()) req.headers.emplace_back("User-Agent", ua);
  auto resp = http.value->send(req, ctx, &sink);
  if (resp.err) return {resp.err, {}};
  if (resp.value.status != 200) {
    Attempt a{client::DownloadHTTPError{resp.value.status}.err(), {}};
    if (const std::string* ra = findHeader(resp.value, "Retry-After")) a.retryAfter = *ra;
    return a;
  }
  return {};
}

// Up to five attempts with growing waits (or the host's Retry-After) between them.
Error withRetries(const kvt::Context& ctx, MediaClient& mc, const std::function<Attempt()>& once) {
  Attempt last;
  for (int n = 0; n < kMaxAttempts;) {
    // The callback runs again after a failure, so it must itself discard what the earlier attempt
    // left behind.
    last = once();
    if (!last.err || !shouldRetryMediaDownload(ctx, last.err)) return last.err;
    ++n;
    kvt::Millis wait(1000LL * n);
    // A Retry-After that parses replaces the growing wait, even with zero; one that does not parse
    // leaves the n seconds in place. A value of 120 gives 120,000 ms, which the default
    // maxRetryWait then cuts to 60,000.
    if (last.retryAfter && as<client::DownloadHTTPError>(last.err)) {
      if (auto ra = parseRetryAfter(*last.retryAfter, mc.client().clock().nowMs())) wait = *ra;
    }
    // A host cannot hold a download for longer than the cap.
    wait = std::min(wait, mc.limits().maxRetryWait);
    mc.log().warnf("Failed to download media due to network error: %v, retrying in %s...",
                   last.err, client::durationText(wait.count()));
    // An interrupted sleep returns the context's error instead of the last network error, so
    // stopsHostLoop can recognise a cancellation.
    if (!mc.client().clock().sleep(wait, ctx.token())) return ctx.err();
  }
  return last.err;
}

// True where another host would not help. A 403, 404 or 410 is taken as the answer for the path
// itself. On the file road a plaintext mismatch comes after the ciphertext matched its hash, so
// another intact copy would decrypt to the same bytes. A ciphertext mismatch is not listed, so the
// next host is tried.
bool stopsHostLoop(const Error& err) {
  return !err || kvt::is(err, ErrMediaPlaintextHashMismatch) ||
         client::matches(err, client::ErrMediaDownload403) ||
         client::matches(err, client::ErrMediaDownload404) ||
         client::matches(err, client::ErrMediaDownload410) || kvt::is(err, kvt::ErrCanceled);
}

// Checks shared by both roads, then the loop over the hosts.
Error hostLoop(const kvt::Context& ctx, MediaClient* mc, DownloadParams& p,
               const std::function<Error(const std::string& url)>& oneHost) {
  if (!mc) return client::ErrClientIsNil;
  // p is the object that oneHost reads too, so what is filled in here and for mmsType reaches the
  // per-host step. With a hash present the later comparison runs, where an absent one would skip
  // it; hashOptional opts out of that.
  if (!p.hashOptional && !p.fileHash) p.fileHash = std::string(32, '\0');
  // The path is joined directly to the hostname below, so without its leading slash the first
  // characters would become part of the host name.
  if (p.directPath.empty() || p.directPath[0] != '/')
    return kvt::errorf("media download path does not start with slash: %s", p.directPath);
  const uint64_t cap = mc->limits().forType(p.type);
  // Also bounds the padding arithmetic in encryptedLength and the memory that downloadAndDecrypt
  // reserves.
  if (p.declaredLength && *p.declaredLength > cap) return tooLarge(cap);
  auto conn = mc->refreshMediaConn(ctx);
  if (conn.err) return kvt::errorf("failed to refresh media connections: %w", conn.err);
  if (conn.value->Hosts.empty()) return ErrNoMediaHosts;
  if (p.mmsType.empty()) p.mmsType = std::string(mmsTypeByMediaType(p.type));
  // This reference stays valid for the whole loop because conn shares ownership of the answer,
  // even if a refresh elsewhere replaces the cache meanwhile.
  const auto& hosts = conn.value->Hosts;
  // The server's paths carry a query; one without gets it started here.
  const char sep = p.directPath.find('?') == std::string::npos ? '?' : '&';
  // The URL form of base64 avoids + and /, which have meanings of their own in a URL. Without an
  // encrypted-file hash the parameter is still sent, with no value.
  const std::string hash = kvt::base64::encode(p.encFileHash.value_or(""), kvt::base64::Form::Url);
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::string url = "https://" + hosts[i].Hostname + p.directPath + sep + "hash=" + hash +
                      "&mms-type=" + p.mmsType + "&__wa-mms=";
    Error err = oneHost(url);
    if (stopsHostLoop(err)) return err;
    // The last error is wrapped and returned, not logged, so callers can still test for its cause.
    if (i + 1 == hosts.size()) return kvt::errorf("failed to download media from last host: %w", err);
    mc->log().warnf("Failed to download media: %s, trying with next host...", err.message());
  }
  return {};
}

// A wrong length is caught before the request goes out; an absent hash passes.
Error checkHashLength(const DownloadParams& p) {
  if (p.encFileHash && p.encFileHash->size() != 32)
    return kvt::errorf("invalid checksum length: expected 32, got %d", p.encFileHash->size());
  return {};
}

// --- in memory ---

Result<std::string> downloadAndDecrypt(const kvt::Context& ctx, MediaClient& mc,
                                       const DownloadParams& p, const std::string& url) {
  if (auto err = checkHashLength(p)) return err;
  std::string body;
  const uint64_t limit = bodyLimit(mc, p);
  Error err = withRetries(ctx, mc, [&]() -> Attempt {
    // Drops the partial body of a failed attempt, which would otherwise end up in front of the new
    // one.
    body.clear();
    // The body's room is taken once, from the length the message declares or the answer
    // announces (both within the cap): growing by doubling would hold up to three times a
    // large file while it is copied over.
    if (p.declaredLength) body.reserve(static_cast<size_t>(limit));
    CappedSink sink(
        limit,
        [&](std::string_view c) {
          body.append(c);
          return Error{};
        },
        [&](uint64_t announced) { body.reserve(static_cast<size_t>(announced)); });
    return doMediaDownloadRequest(ctx, mc, url, sink);
  });
  if (err) return err;
  // Encrypted bodies leave here. The body is moved into decryptMedia, so this function keeps no
  // second copy of a large file.
  if (isEncrypted(p))
    return decryptMedia(std::move(body), p.mediaKey, p.type, *p.encFileHash, p.fileHash.value_or(""));
  if (!p.mediaKey.empty()) {
    // A key without an encrypted-file hash: encrypted, but no MAC was split off.
    MediaKeys keys = getMediaKeys(p.mediaKey, p.type);
    if (auto e = validateMedia(keys.iv, body, keys.macKey, "")) return e;
  }
  // The size is tested first, so a hash of another length is a mismatch however constantTimeEqual
  // treats unequal lengths.
  if (p.fileHash &&
      (p.fileHash->size() != 32 || !crypto::constantTimeEqual(crypto::sha256(body), *p.fileHash)))
    return ErrUnencryptedMediaHashMismatch;
  return body;
}

// --- into a file ---

struct SeekerView : MediaReadSeeker {
  // Borrowed, not owned: the file must outlive the view.
  File& f;
  explicit SeekerView(File& file) : f(file) {}
  Error seekStart() override { return f.seek(0); }
  Result<size_t> read(char* buf, size_t n) override { return f.read(buf, n); }
};

// Gives cbcDecryptFile one file as both input and output, so decryption happens in place. With
// FdFile, writeAt does not move the position from which read continues.
struct CbcView : crypto::CbcFile {
  File& f;
  explicit CbcView(File& file) : f(file) {}
  Result<size_t> read(char* buf, size_t n) override { return f.read(buf, n); }
  Result<int64_t> size() override { return f.size(); }
  Result<size_t> writeAt(const char* buf, size_t n, int64_t off) override {
    return f.writeAt(buf, n, off);
  }
  Error truncate(int64_t size) override { return f.truncate(size); }
};

// Hashes from the current position to the end, so callers seek to 0 first. Reading in chunks keeps
// memory use constant whatever the file size.
Result<std::string> hashFile(File& f) {
  crypto::Sha256 h;
  std::string buf(crypto::kCbcChunk, '\0');
  for (;;) {
    auto n = f.read(buf.data(), buf.size());
    if (n.err) return n.err;
    if (n.value == 0) break;
    h.update(std::string_view(buf.data(), n.value));
  }
  return h.finish();
}

// The ciphertext goes straight into the caller's file, which is then checked, cut and decrypted in
// place. After an error the file may therefore hold partial or still encrypted data.
Error downloadAndDecryptToFile(const kvt::Context& ctx, MediaClient& mc, const DownloadParams& p,
                               const std::string& url, File& file) {
  if (auto err = checkHashLength(p)) return err;
  uint64_t count = 0;
  std::string hash;
  Error err = withRetries(ctx, mc, [&]() -> Attempt {
    // Every attempt writes from the start of the file.
    if (auto e = file.seek(0)) return {kvt::errorf("failed to seek to start of file to retry download: %w", e), {}};
    // Hash and sink are made anew for each attempt, so the bytes of a broken-off transfer do not
    // count; count and hash end up describing the last attempt. Hashing while writing also saves a
    // second pass over the ciphertext.
    crypto::Sha256 h;
    CappedSink sink(bodyLimit(mc, p), [&](std::string_view c) {
      h.update(c);
      return file.write(c);
    });
    Attempt a = doMediaDownloadRequest(ctx, mc, url, sink);
    count = sink.count();
    hash = h.finish();
    return a;
  });
  if (err) return err;
  std::string mac;
  if (isEncrypted(p)) {
    // Requires at least one byte before the MAC, which also keeps the unsigned subtraction below
    // from wrapping.
    if (count < kMediaMacSize + 1) return ErrFileTooShort;
    // This hash covers the whole body including the MAC, so it is compared before the MAC is cut
    // off.
    if (!crypto::constantTimeEqual(hash, *p.encFileHash)) return ErrMediaCiphertextHashMismatch;
    mac.resize(kMediaMacSize);
    // The MAC is the tail of the body. Its position comes from count and not from the file size,
    // because a longer earlier attempt can have left bytes behind; the truncate below removes
    // those together with the MAC.
    const int64_t at = static_cast<int64_t>(count - kMediaMacSize);
    auto n = file.readAt(mac.data(), mac.size(), at);
    // readAt reports the end of the file as a short count without an error, so that case is turned
    // into one here.
    if (!n.err && n.value != mac.size()) n.err = kvt::Error("short read");
    if (n.err) return kvt::errorf("failed to read MAC from file: %w", n.err);
    if (auto e = file.truncate(at)) return kvt::errorf("failed to truncate file to remove MAC: %w", e);
  } else if (auto e = file.truncate(static_cast<int64_t>(count))) {
    // An earlier, longer attempt must not leave bytes behind the body.
    return kvt::errorf("failed to truncate file: %w", e);
  }
  if (isEncrypted(p) || !p.mediaKey.empty()) {
    MediaKeys keys = getMediaKeys(p.mediaKey, p.type);
    SeekerView sv(file);
    // The MAC is checked while the ciphertext is still there; decryption overwrites it, and the
    // check could not be made afterwards.
    if (auto e = validateMediaFile(sv, keys.iv, keys.macKey, mac)) return e;
    // Validating, decrypting and hashing all read through the same file position, so it is set
    // back to 0 between the passes.
    if (auto e = file.seek(0)) return kvt::errorf("failed to seek to start of file after validating mac: %w", e);
    CbcView cv(file);
    if (auto e = crypto::cbcDecryptFile(keys.cipherKey, keys.iv, cv))
      return kvt::errorf("failed to decrypt file: %w", e);
    if (auto e = file.seek(0)) return kvt::errorf("failed to seek to start of file after decrypting: %w", e);
    auto plain = hashFile(file);
    if (plain.err) return kvt::errorf("failed to hash file: %w", plain.err);
    if (!crypto::constantTimeEqual(plain.value, p.fileHash.value_or("")))
      return ErrMediaPlaintextHashMismatch;
    return {};
  }
  // Reached without a hash only under hashOptional, since hostLoop fills one in otherwise; the
  // body then stays as it came.
  if (!p.fileHash) return {};
  if (auto e = file.seek(0)) return kvt::errorf("failed to seek to start of file: %w", e);
  auto plain = hashFile(file);
  if (plain.err) return kvt::errorf("failed to hash file: %w", plain.err);
  if (!crypto::constantTimeEqual(plain.value, *p.fileHash)) return ErrUnencryptedMediaHashMismatch;
  return {};
}

// --- messages by reflection ---

const google::protobuf::FieldDescriptor* field(const google::protobuf::Message& m, const char* name) {
  // Null when the message type has no field of that name, which lets the same helpers serve
  // different message types.
  return m.GetDescriptor()->FindFieldByName(name);
}

// Repeated fields are ruled out before HasField, because protobuf reflection treats asking it
// about them as a fatal misuse; the type test protects GetString likewise. Returning nullopt keeps
// an absent hash distinct from an empty one.
std::optional<std::string> bytesField(const google::protobuf::Message& m, const char* name) {
  const auto* f = field(m, name);
  if (!f || f->type() != google::protobuf::FieldDescriptor::TYPE_BYTES || f->is_repeated() ||
      !m.GetReflection()->HasField(m, f))
    return std::nullopt;
  return m.GetReflection()->GetString(m, f);
}

// Accepts bytes fields too, as both kinds have the C++ string type. An unset field gives its
// default value, so callers test for an empty path instead of presence.
std::string stringField(const google::protobuf::Message& m, const char* name) {
  const auto* f = field(m, name);
  if (!f || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING || f->is_repeated())
    return {};
  return m.GetReflection()->GetString(m, f);
}

// Tries the two names in order and takes the first that is set and a uint64. A field of another
// integer type is passed over as if absent, and the kind's cap then limits the body.
std::optional<uint64_t> lengthField(const google::protobuf::Message& m) {
  for (const char* name : {"fileLength", "fileSizeBytes"}) {
    const auto* f = field(m, name);
    if (!f || f->is_repeated() || !m.GetReflection()->HasField(m, f)) continue;
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_UINT64)
      return m.GetReflection()->GetUInt64(m, f);
  }
  return std::nullopt;
}

}  // namespace

// --- FdFile ---

FdFile::~FdFile() {
  // A negative descriptor stands for no open file, so there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

// Returns after one successful call, so the result can be shorter than n, and zero means the end
// of the file. EINTR only means that a signal came first, so the call is repeated.
Result<size_t> FdFile::read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return sysErr("read");
  }
}

// Goes on until n bytes are in or the file ends, so a short count means the end of the file. pread
// leaves alone the position that read and write use.
Result<size_t> FdFile::readAt(char* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysErr("read");
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Error FdFile::seek(int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return sysErr("seek");
  return {};
}

Result<int64_t> FdFile::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sysErr("stat");
  return static_cast<int64_t>(st.st_size);
}

// The file position does not move, so a caller that goes on reading or writing after a cut must
// seek first.
Error FdFile::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return sysErr("truncate");
  return {};
}

// The system may take only part of the data: if it accepts 4 of 10 bytes, the loop goes on with
// the remaining 6. Stopping on a zero result keeps it from spinning without progress.
Error FdFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return sysErr("write");
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

// Writes all n bytes or returns an error; on an error, the parts already written stay in the file.
Result<size_t> FdFile::writeAt(const char* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd_, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return sysErr("write");
    done += static_cast<size_t>(r);
  }
  return done;
}

// --- entry points ---

Result<DownloadParams> downloadParams(const google::protobuf::Message& msg) {
  DownloadParams p;
  p.type = GetMediaType(&msg);
  if (p.type.empty()) {
    const Error cause(ErrUnknownMediaType);
    const std::string type = "*" + std::string(msg.GetDescriptor()->full_name());
    return kvt::errorf("%w %T", cause, kvt::TypeName{type});
  }
  p.directPath = stringField(msg, "directPath");
  if (p.directPath.empty()) return ErrNoURLPresent;
  p.encFileHash = bytesField(msg, "fileEncSHA256");
  p.fileHash = bytesField(msg, "fileSHA256");
  // Without an encrypted-file hash the file is fetched as it is.
  if (p.encFileHash) p.mediaKey = bytesField(msg, "mediaKey").value_or("");
  p.mmsType = std::string(mmsTypeByMediaType(p.type));
  // Within the kind's cap this becomes the basis of the body limit; above it, hostLoop refuses the
  // download.
  p.declaredLength = lengthField(msg);
  return p;
}

Result<std::string> DownloadThumbnail(const kvt::Context& ctx, MediaClient* mc,
                                      const google::protobuf::Message& msg) {
  DownloadParams p;
  const std::string shortName(msg.GetDescriptor()->name());
  p.type = thumbnailMediaTypeByMessage(shortName);
  if (p.type.empty()) return kvt::errorf("%w '%s'", Error(ErrUnknownMediaType), shortName);
  p.directPath = stringField(msg, "thumbnailDirectPath");
  if (p.directPath.empty()) return ErrNoURLPresent;
  p.encFileHash = bytesField(msg, "thumbnailEncSHA256");
  p.fileHash = bytesField(msg, "thumbnailSHA256");
  // The message has one media key; what sets the thumbnail apart is p.type, which getMediaKeys
  // takes as well. No length is declared, so the cap of the thumbnail's kind applies.
  if (p.encFileHash) p.mediaKey = bytesField(msg, "mediaKey").value_or("");
  p.mmsType = std::string(mmsTypeByMediaType(p.type));
  return DownloadMediaWithPath(ctx, mc, std::move(p));
}

namespace {

// mmsType is left empty for hostLoop to fill in from the type, and without a declared length the
// kind's cap limits the body.
DownloadParams fbParams(const google::protobuf::Message& integral, MediaType type) {
  DownloadParams p;
  p.type = type;
  p.directPath = stringField(integral, "directPath");
  p.encFileHash = bytesField(integral, "fileEncSHA256");
  p.fileHash = bytesField(integral, "fileSHA256");
  p.mediaKey = bytesField(integral, "mediaKey").value_or("");
  return p;
}

}  // namespace

Result<std::string> DownloadFB(const kvt::Context& ctx, MediaClient* mc,
                               const google::protobuf::Message& integral, MediaType type) {
  return DownloadMediaWithPath(ctx, mc, fbParams(integral, type));
}

Error DownloadFBToFile(const kvt::Context& ctx, MediaClient* mc,
                       const google::protobuf::Message& integral, MediaType type, File& file) {
  return DownloadMediaWithPathToFile(ctx, mc, fbParams(integral, type), file);
}

Result<std::string> Download(const kvt::Context& ctx, MediaClient* mc,
                             const google::protobuf::Message& msg) {
  // Tested before the message is read, so a null client is reported even when the message is
  // unusable too.
  if (!mc) return client::ErrClientIsNil;
  auto p = downloadParams(msg);
  if (p.err) return p.err;
  return DownloadMediaWithPath(ctx, mc, std::move(p.value));
}

Error DownloadToFile(const kvt::Context& ctx, MediaClient* mc, const google::protobuf::Message& msg,
                     File& file) {
  if (!mc) return client::ErrClientIsNil;
  auto p = downloadParams(msg);
  if (p.err) return p.err;
  return DownloadMediaWithPathToFile(ctx, mc, std::move(p.value), file);
}

Result<std::string> DownloadAny(const kvt::Context& ctx, MediaClient* mc,
                                const google::protobuf::Message* msg) {
  if (msg) {
    // The order of the names decides: a message holding both a video and a document gives the
    // video. The first attachment present settles the result, and if its download fails the later
    // ones are not tried.
    for (const char* name :
         {"imageMessage", "videoMessage", "audioMessage", "documentMessage", "stickerMessage"}) {
      const auto* f = field(*msg, name);
      if (!f || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE ||
          f->is_repeated() || !msg->GetReflection()->HasField(*msg, f))
        continue;
      return Download(ctx, mc, msg->GetReflection()->GetMessage(*msg, f));
    }
  }
  return ErrNoAttachmentsFound;
}

Result<std::string> DownloadMediaWithPath(const kvt::Context& ctx, MediaClient* mc,
                                          DownloadParams p) {
  std::string out;
  Error err = hostLoop(ctx, mc, p, [&](const std::string& url) {
    // Each host's result overwrites out, which is returned only when the loop ends without an
    // error. Dereferencing mc is allowed here because hostLoop rejects null before it calls this.
    auto r = downloadAndDecrypt(ctx, *mc, p, url);
    out = std::move(r.value);
    return r.err;
  });
  if (err) return err;
  return out;
}

Error DownloadMediaWithPathToFile(const kvt::Context& ctx, MediaClient* mc, DownloadParams p,
                                  File& file) {
  return hostLoop(ctx, mc, p, [&](const std::string& url) {
    return downloadAndDecryptToFile(ctx, *mc, p, url, file);
  });
}

Result<std::string> DownloadMediaWithOnlyPath(const kvt::Context& ctx, MediaClient* mc,
                                              const std::string& directPath) {
  DownloadParams p;
  p.directPath = directPath;
  // Keeps hostLoop from filling in a hash. With neither hash nor key, the body is returned as
  // sent, without a comparison.
  p.hashOptional = true;
  return DownloadMediaWithPath(ctx, mc, std::move(p));
}

Error DownloadMediaWithOnlyPathToFile(const kvt::Context& ctx, MediaClient* mc,
                                      const std::string& directPath, File& file) {
  DownloadParams p;
  p.directPath = directPath;
  p.hashOptional = true;
  return DownloadMediaWithPathToFile(ctx, mc, std::move(p), file);
}

namespace {

// A query value escaped as a form encoder does (space as "+").
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum does not accept negative values other than EOF, and
  // shifting one would give a negative index into hex. The text "a b/" becomes "a+b%2F", as the
  // slash is 0x2F and yields hex[2] and hex[15].
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(char(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<StickerPack> parseStickerPackAnswer(std::string_view body) {
  auto fail = [](const Error& e) { return kvt::errorf("failed to decode response: %w", e); };
  // Depth is limited before parsing because writing the value out again below recurses once per
  // level.
  if (!kvt::jsonDepthWithin(body, 32)) return fail(Error("answer nests too deep"));
  // With exceptions switched off, malformed input gives a discarded value to test for instead of a
  // throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail(Error("invalid JSON"));
  if (!j.is_array()) return fail(Error("answer is not an array"));
  if (j.empty()) return Error("no sticker pack found in response");
  StickerPack pack;
  // FromJSON takes text, so the first element is serialised again; further elements are ignored.
  if (auto e = FromJSON(j.front().dump(), pack)) return fail(e);
  return pack;
}

Result<StickerPack> FetchStickerPack(const kvt::Context& ctx, MediaClient* mc, const std::string& packID) {
  if (!mc) return client::ErrClientIsNil;
  const std::string& host = mc->client().facts().stickerPackHost;
  if (host.empty()) return Error(ErrNoStickerPackHost);
  const std::string url = "https://" + host + "/sticker?lottie=1&cat=sticker_pack_data&id=" +
                          queryEscape(packID) + "&lg=en";
  std::string body;
  CappedSink sink(mc->limits().stickerPackAnswer, [&](std::string_view c) {
    body.append(c);
    return Error();
  });
  // Sent once, to the configured host and not to one from the media connection, so a failure goes
  // straight to the caller.
  auto a = doMediaDownloadRequest(ctx, *mc, url, sink);
  if (a.err) return a.err;
  return parseStickerPackAnswer(body);
}

// Takes a number of seconds or an HTTP date and gives the wait in milliseconds, never below zero,
// or nullopt when neither form fits. Huge values become the maximum, which withRetries cuts to its
// own cap.
std::optional<kvt::Millis> parseRetryAfter(std::string_view v, int64_t nowMs) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // Only a number that fills the whole text counts: "120" gives 120,000 ms, while "12x" goes on to
  // the date forms and ends as nullopt.
  if (end == v.data() + v.size()) {
    // from_chars passes over all the digits even when the value does not fit, so the sign tells
    // which end of the range was overrun.
    if (ec == std::errc::result_out_of_range) return v.front() == '-' ? kvt::Millis(0) : kvt::Millis::max();
    if (ec != std::errc()) return std::nullopt;
    if (secs <= 0) return kvt::Millis(0);
    // Above this bound the multiplication by 1000 would overflow.
    if (secs > INT64_MAX / 1000) return kvt::Millis::max();
    return kvt::Millis(secs * 1000);
  }
  // The three HTTP date forms, all in GMT.
  const std::string text(v);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Made anew for each format, because a failed strptime may already have set some of the
    // fields.
    struct tm tm {};
    const char* rest = strptime(text.c_str(), fmt, &tm);
    if (!rest || *rest != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. A date 5
    // seconds after nowMs gives 5,000 ms, and one already past gives 0.
    int64_t at = static_cast<int64_t>(timegm(&tm)) * 1000;
    return kvt::Millis(std::max<int64_t>(0, at - nowMs));
  }
  return std::nullopt;
}

bool shouldRetryMediaDownload(const kvt::Context& ctx, const Error& err) {
  // Cancellation is tested first, on the error and on the context, because a cancelled transfer
  // can surface as a network error that would otherwise be repeated.
  if (kvt::is(err, kvt::ErrCanceled) || kvt::is(ctx.err(), kvt::ErrCanceled)) return false;
  if (kvt::is(err, client::ErrNetwork) || kvt::is(err, kvt::ErrDeadlineExceeded)) return true;
  if (err.message().rfind("stream error:", 0) == 0) return true;
  if (const auto* h = as<client::DownloadHTTPError>(err)) {
    int s = h->StatusCode;
    // Rate limiting and gateway trouble often pass with time. Other codes are not repeated on the
    // same host: after a 500 hostLoop moves on to the next one, while a 404 ends the download.
    return s == 429 || s == 502 || s == 503 || s == 504;
  }
  return false;
}

}  // namespace wa::media
