// Media retry: asking the sender's phone to upload a media file again, and its answer.
#pragma once

#include <memory>
#include <string>

#include "binary/node.h"
#include "client/core.h"
#include "client/hooks.h"
#include "types/events.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::media {

class MediaClient;

// A "mediaretry" notification: a MediaRetry event, or a logged failure.
void handleMediaRetryNotification(const kvt::Context& ctx, client::Client& cli, const binary::Node& node);

// The request payload (a ServerErrorReceipt naming the message) sealed under a key derived
// from the media key, with the message id as additional data.
kvt::Result<client::MediaHooks::Sealed> encryptMediaRetryReceipt(const std::string& msgID,
                                                                 const std::string& mediaKey);
// The "server-error" receipt that asks for the media again; sent without waiting for an answer.
kvt::Error SendMediaRetryReceipt(const kvt::Context& ctx, client::Client* cli, const MessageInfo& info,
                                 const std::string& mediaKey);
kvt::Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);

// The client's media hooks over a media client (held weakly; its owner keeps it).
class ClientMediaHooks final : public client::MediaHooks {
 public:
  explicit ClientMediaHooks(std::weak_ptr<MediaClient> mc) : mc_(std::move(mc)) {}
  kvt::Result<std::string> download(const kvt::Context& ctx, client::Client& cli,
                                    const WAWebProtobufsE2E::HistorySyncNotification& notif) override;
  kvt::Error deleteMedia(const kvt::Context& ctx, client::Client& cli, const std::string& mediaType,
                         const std::string& directPath, const std::string& encFileHash,
                         const std::string& encHandle) override;
  kvt::Result<Sealed> encryptMediaRetryReceipt(const std::string& msgID,
                                               const std::string& mediaKey) override;

 private:
  std::weak_ptr<MediaClient> mc_;
};

}  // namespace wa::media
