// The media connection: the media hosts and the upload token, fetched with one info query and
// reused until its time to live runs out. The cache and its lock live on the client, so every
// MediaClient of one client shares them; a MediaClient adds the limits on downloaded bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binary/node.h"
#include "media/keys.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"

namespace wa::client {
class Client;
class HttpClient;
}  // namespace wa::client

namespace wa::media {

// A media connection without hosts can serve no transfer.
inline const kvt::Sentinel ErrNoMediaHosts{"no media hosts"};
inline const kvt::Sentinel ErrNoMediaHTTPClient{"no media HTTP client"};
// The sticker-pack endpoint is the service's own value, given by the protocol file.
inline const kvt::Sentinel ErrNoStickerPackHost{
    "no sticker pack host configured (sticker_pack_host in the protocol file)"};

struct MediaConnHost {
  std::string Hostname;
};

struct MediaConn {
  std::string Auth;
  int64_t AuthTTL = 0;  // seconds, as sent; not used for expiry
  int64_t TTL = 0;      // seconds for which the whole answer may be reused
  int64_t MaxBuckets = 0;
  int64_t FetchedAtMs = 0;  // clock time (Unix ms) at which the answer was parsed
  std::vector<MediaConnHost> Hosts;

  int64_t ExpiryMs() const;
};

// The answer of the media_conn query; warns about children it does not know.
kvt::Result<std::shared_ptr<const MediaConn>> parseMediaConn(const binary::Node& answer,
                                                             int64_t nowMs, kvt::Logger& log);

// Largest body accepted per media kind, in bytes (plain length; the encrypted body may be up to
// 26 bytes longer). A download whose message declares more fails before any request.
struct MediaLimits {
  uint64_t image = 64ull << 20;
  uint64_t video = 2048ull << 20;
  uint64_t audio = 256ull << 20;
  uint64_t document = 2048ull << 20;
  uint64_t history = 512ull << 20;
  uint64_t appState = 128ull << 20;
  uint64_t stickerPack = 64ull << 20;
  uint64_t linkThumbnail = 8ull << 20;
  uint64_t stickerPackAnswer = 4ull << 20;  // largest metadata answer
  uint64_t other = 256ull << 20;  // a path without a known type
  // Longest wait that a host's Retry-After can ask for.
  kvt::Millis maxRetryWait{60'000};
  // Where upload scratch files go; empty: $TMPDIR, else /tmp.
  std::string tempDir;

  uint64_t forType(MediaType type) const;
};

class MediaClient {
 public:
  explicit MediaClient(std::shared_ptr<client::Client> cli, MediaLimits limits = {});

  client::Client& client() const { return *cli_; }
  const MediaLimits& limits() const { return limits_; }
  kvt::Logger& log() const { return *log_; }
  // The client's media HTTP client, or ErrNoMediaHTTPClient.
  kvt::Result<std::shared_ptr<client::HttpClient>> http() const;

  // The cached answer while it is fresh, else a new query (force: always). The lock is held
  // across the query, so concurrent callers share one; a failed query empties the cache.
  kvt::Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const kvt::Context& ctx,
                                                                 bool force = false);
  kvt::Result<std::shared_ptr<const MediaConn>> queryMediaConn(const kvt::Context& ctx);

  // Callers waiting for a refresh that another one runs (tests).
  size_t refreshWaiting();
  // What is cached now (tests).
  std::shared_ptr<const MediaConn> cached() const;

 private:
  std::shared_ptr<client::Client> cli_;
  MediaLimits limits_;
  kvt::LoggerPtr log_;
};

}  // namespace wa::media
