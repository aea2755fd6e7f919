// Downloads of media from the media hosts: a loop over the hosts of the media connection with
// retries on network failures and busy answers, then the hash, MAC and decryption checks. One
// road ends in memory, the other streams into a caller's file and decrypts it in place.
// Bodies are capped per media kind and by the length the message declares, while they stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/conn.h"
#include "media/keys.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace google::protobuf {
class Message;
}

namespace wa::media {

inline const kvt::Sentinel ErrMediaTooLarge{"media file too large"};

// Everything one download needs; the entry points fill it.
struct DownloadParams {
  std::string directPath;                  // begins with "/", usually with a query
  std::optional<std::string> encFileHash;  // present (even empty): the body is encrypted
  bool hashOptional = false;               // only the path-only entry points set it
  std::optional<std::string> fileHash;
  std::string mediaKey;  // empty: none
  MediaType type;
  std::string mmsType;  // empty: mmsTypeByMediaType(type)
  std::optional<uint64_t> declaredLength;  // plain length the message announces
};

// The destination of the to-file road. The caller owns it; on success it holds exactly the
// plain media, on failure its content is undefined.
class File {
 public:
  virtual ~File() = default;
  // Up to n bytes from the current position; 0 only at the end.
  virtual kvt::Result<size_t> read(char* buf, size_t n) = 0;
  virtual kvt::Result<size_t> readAt(char* buf, size_t n, int64_t offset) = 0;
  // To an offset from the start.
  virtual kvt::Error seek(int64_t offset) = 0;
  virtual kvt::Result<int64_t> size() = 0;
  virtual kvt::Error truncate(int64_t size) = 0;
  // All of data at the current position.
  virtual kvt::Error write(std::string_view data) = 0;
  virtual kvt::Result<size_t> writeAt(const char* buf, size_t n, int64_t offset) = 0;
};

// A File over an open descriptor, closed with the object.
class FdFile final : public File {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override;
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;
  int fd() const { return fd_; }
  kvt::Result<size_t> read(char* buf, size_t n) override;
  kvt::Result<size_t> readAt(char* buf, size_t n, int64_t offset) override;
  kvt::Error seek(int64_t offset) override;
  kvt::Result<int64_t> size() override;
  kvt::Error truncate(int64_t size) override;
  kvt::Error write(std::string_view data) override;
  kvt::Result<size_t> writeAt(const char* buf, size_t n, int64_t offset) override;

 private:
  int fd_;
};

// A protobuf media message (image, video, audio, document, sticker, history-sync notification,
// external blob reference, ...): its direct path, hashes, key and declared length.
kvt::Result<DownloadParams> downloadParams(const google::protobuf::Message& msg);

kvt::Result<std::string> Download(const kvt::Context& ctx, MediaClient* mc,
                                  const google::protobuf::Message& msg);
kvt::Error DownloadToFile(const kvt::Context& ctx, MediaClient* mc,
                          const google::protobuf::Message& msg, File& file);
// The first of image, video, audio, document and sticker that the message carries.
kvt::Result<std::string> DownloadAny(const kvt::Context& ctx, MediaClient* mc,
                                     const google::protobuf::Message* msg);

// The thumbnail of a message (its thumbnail path and hashes, its media key); the media type
// comes from the message's kind.
kvt::Result<std::string> DownloadThumbnail(const kvt::Context& ctx, MediaClient* mc,
                                           const google::protobuf::Message& msg);
// The integral part of a Messenger media transport: its path, hashes and key as they stand
// (the key is kept even without an encrypted-file hash).
kvt::Result<std::string> DownloadFB(const kvt::Context& ctx, MediaClient* mc,
                                    const google::protobuf::Message& integral, MediaType type);
kvt::Error DownloadFBToFile(const kvt::Context& ctx, MediaClient* mc,
                            const google::protobuf::Message& integral, MediaType type, File& file);

kvt::Result<std::string> DownloadMediaWithPath(const kvt::Context& ctx, MediaClient* mc,
                                               DownloadParams p);
kvt::Error DownloadMediaWithPathToFile(const kvt::Context& ctx, MediaClient* mc, DownloadParams p,
                                       File& file);
// No hashes and no key: the body comes back unchecked.
kvt::Result<std::string> DownloadMediaWithOnlyPath(const kvt::Context& ctx, MediaClient* mc,
                                                   const std::string& directPath);
kvt::Error DownloadMediaWithOnlyPathToFile(const kvt::Context& ctx, MediaClient* mc,
                                           const std::string& directPath, File& file);

// The metadata of a sticker pack from the sticker-pack endpoint (one request, no retries).
kvt::Result<StickerPack> FetchStickerPack(const kvt::Context& ctx, MediaClient* mc,
                                          const std::string& packID);
// The endpoint's answer: a JSON array of packs, the first one taken.
kvt::Result<StickerPack> parseStickerPackAnswer(std::string_view body);

// A Retry-After value: whole seconds or an HTTP date (relative to nowMs). None when it is
// neither; never negative.
std::optional<kvt::Millis> parseRetryAfter(std::string_view value, int64_t nowMs);
// Whether a failed attempt is worth another one on the same host.
bool shouldRetryMediaDownload(const kvt::Context& ctx, const kvt::Error& err);

}  // namespace wa::media
