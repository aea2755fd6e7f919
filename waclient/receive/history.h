// History sync: the queue of history-sync notifications from the own phone and the task that
// downloads, inflates, dispatches and stores each announced blob.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core.h"
#include "types/events.h"
#include "util/context.h"

namespace WAWebProtobufsHistorySync {
class Conversation;
class PhoneNumberToLIDMapping;
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync

namespace wa::receive {

using HistorySyncPtr = std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>;
using HistorySyncNotificationPtr = std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>;

inline constexpr std::string_view kHistoryMediaType = "WhatsApp History Keys";
// The history task ends after this long without a notification.
inline constexpr kvt::Millis kHistorySyncIdle{60'000};
// The most an inflated history blob may hold.
inline constexpr size_t kMaxHistorySyncSize = size_t(256) << 20;

// Puts the notification into the client's history queue (waiting while it is full, bounded by
// the context) and starts the history task when none runs.
void queueHistorySyncNotification(const kvt::Context& ctx, client::Client& cli,
                                  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notif);

// The task's body: works the queue until it stays empty for a minute or the client closes.
void handleHistorySyncNotificationLoop(const kvt::Context& bg, client::Client& cli);

// The zlib stream inflated, refused once it grows past maxSize.
kvt::Result<std::string> inflateHistorySync(std::string_view data, size_t maxSize);
// Inflates and decodes a blob (no download, no storage).
kvt::Result<HistorySyncPtr> decodeHistorySyncBlob(std::string_view compressed,
                                                  size_t maxSize = kMaxHistorySyncSize);

// Takes the inline payload or downloads the blob, decodes it and stores what the client needs
// from it, on this task or (synchronousStorage false) on a task of its own.
kvt::Result<HistorySyncPtr> DownloadHistorySync(const kvt::Context& ctx, client::Client& cli,
                                                const HistorySyncNotificationPtr& notif,
                                                bool synchronousStorage,
                                                size_t maxSize = kMaxHistorySyncSize);

// Tells the own phone that the blob of that notification could not be fetched.
kvt::Error SendHistorySyncServerErrorReceipt(const kvt::Context& ctx, client::Client& cli,
                                             const std::string& msgID, const std::string& mediaKey);

// The storage steps, exposed for their own tests.
void storeHistorySync(const kvt::Context& ctx, client::Client& cli, const WAWebProtobufsHistorySync::HistorySync& blob);
void storeHistoricalMessageSecrets(const kvt::Context& ctx, client::Client& cli,
                                   const std::vector<const WAWebProtobufsHistorySync::Conversation*>& convs);
void storeHistoricalPNLIDMappings(const kvt::Context& ctx, client::Client& cli,
                                  const std::vector<const WAWebProtobufsHistorySync::PhoneNumberToLIDMapping*>& maps);
void storeGlobalSettings(const kvt::Context& ctx, client::Client& cli,
                         const WAWebProtobufsHistorySync::GlobalSettings& settings);
void storeCompanionMetaNonce(const kvt::Context& ctx, client::Client& cli, const std::string& nonce);

}  // namespace wa::receive
