/*
 * Asks the server for the media hosts and the upload token, turns the answer into a shared
 * read-only MediaConn, and picks size caps by media type. refreshMediaConn is the caching road: it
 * takes the client's refresh lock, looks at the cache, and only then lets queryMediaConn send the
 * query and parseMediaConn read the reply. The cached pointer has a mutex of its own, so it can be
 * read while a query is running.
 */
#include "media/conn.h"

#include <algorithm>

#include "binary/attrs.h"
#include "client/core.h"

namespace wa::media {

int64_t MediaConn::ExpiryMs() const {
  // The server's TTL is taken as sent up to a century, so the sum cannot overflow.
  constexpr int64_t kMaxTTL = 100LL * 365 * 24 * 3600;
  return FetchedAtMs + std::clamp(TTL, -kMaxTTL, kMaxTTL) * 1000;
}

uint64_t MediaLimits::forType(MediaType type) const {
  if (type == MediaImage) return image;
  if (type == MediaVideo) return video;
  if (type == MediaAudio) return audio;
  if (type == MediaDocument) return document;
  if (type == MediaHistory) return history;
  if (type == MediaAppState) return appState;
  if (type == MediaStickerPack) return stickerPack;
  if (type == MediaLinkThumbnail) return linkThumbnail;
  return other;
}

kvt::Result<std::shared_ptr<const MediaConn>> parseMediaConn(const binary::Node& answer,
                                                             int64_t nowMs, kvt::Logger& log) {
  const binary::Nodes& children = answer.GetChildren();
  if (children.empty() || children.front().Tag != "media_conn")
    return kvt::Error("failed to query media connections: unexpected child tag");
  const binary::Node& mc = children.front();
  auto conn = std::make_shared<MediaConn>();
  conn->FetchedAtMs = nowMs;
  auto ag = mc.AttrGetter();
  conn->Auth = ag.String("auth");
  conn->TTL = ag.Int("ttl");
  conn->AuthTTL = ag.Int("auth_ttl");
  conn->MaxBuckets = ag.Int("max_buckets");
  // Asked once after the four reads, so a faulty attribute fails the whole answer, while an
  // unknown child below costs only a warning.
  if (!ag.OK()) return kvt::errorf("failed to parse media connections: %+v", ag.Error());
  for (const auto& child : mc.GetChildren()) {
    if (child.Tag != "host") {
      log.warnf("Unexpected child in media_conn element: %s", child.String());
      continue;
    }
    auto hag = child.AttrGetter();
    MediaConnHost host{hag.String("hostname")};
    if (!hag.OK()) return kvt::errorf("failed to parse media connection host: %+v", hag.Error());
    conn->Hosts.push_back(std::move(host));
  }
  return std::shared_ptr<const MediaConn>(std::move(conn));
}

MediaClient::MediaClient(std::shared_ptr<client::Client> cli, MediaLimits limits)
    : cli_(std::move(cli)), limits_(std::move(limits)) {
  // A null client is accepted here and gets a no-op logger; refreshMediaConn and queryMediaConn
  // report it as an error later.
  log_ = cli_ ? kvt::orNoop(cli_->log()) : kvt::NoopLogger::instance();
}

kvt::Result<std::shared_ptr<client::HttpClient>> MediaClient::http() const {
  const auto& h = cli_->mediaHTTP();
  if (!h) return ErrNoMediaHTTPClient;
  return h;
}

std::shared_ptr<const MediaConn> MediaClient::cached() const {
  if (!cli_) return nullptr;
  std::lock_guard lk(cli_->mediaConnCacheMu);
  return cli_->mediaConnCache;
}

size_t MediaClient::refreshWaiting() { return cli_ ? cli_->mediaConnLock.waiting() : 0; }

kvt::Result<std::shared_ptr<const MediaConn>> MediaClient::refreshMediaConn(const kvt::Context& ctx,
                                                                            bool force) {
  if (!cli_) return client::ErrClientIsNil;
  if (auto err = cli_->mediaConnLock.acquire(ctx)) return err;
  struct Release {
    kvt::WeightedSemaphore& s;
    ~Release() { s.release(); }
  } release{cli_->mediaConnLock};
  // Read only once the lock is held, so a caller that waited behind another's query finds the new
  // answer here. One fetched at 1,000 ms with a TTL of 60 is reused up to 60,999 ms and queried
  // anew at 61,000.
  auto current = cached();
  if (current && !force && cli_->clock().nowMs() < current->ExpiryMs()) return current;
  auto fresh = queryMediaConn(ctx);
  std::lock_guard lk(cli_->mediaConnCacheMu);
  // Storing null after a failure makes the next caller query again, even if the old answer had
  // time left.
  cli_->mediaConnCache = fresh.ok() ? fresh.value : nullptr;
  return fresh;
}

kvt::Result<std::shared_ptr<const MediaConn>> MediaClient::queryMediaConn(const kvt::Context& ctx) {
  if (!cli_) return client::ErrClientIsNil;
  client::InfoQuery q;
  q.Namespace = "w:m";
  q.Type = "set";
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{binary::Node{"media_conn", {}, {}}};
  auto resp = cli_->sendIQ(ctx, std::move(q));
  if (resp.err) return kvt::errorf("failed to query media connections: %w", resp.err);
  // The clock is read after the reply has arrived, so the TTL counts from receipt and not from
  // sending.
  return parseMediaConn(*resp.value, cli_->clock().nowMs(), *log_);
}

}  // namespace wa::media
