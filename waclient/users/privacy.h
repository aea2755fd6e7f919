// The account's privacy settings: fetching them, the in-memory copy on the client, changing one
// category, the server's change notifications, the default disappearing timer and the push
// configuration queries.
#pragma once

#include <memory>

#include "binary/node.h"
#include "client/core.h"
#include "types/events.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::users {

// The cached settings, fetching them first when nothing is cached or ignoreCache is set.
// ErrClientIsNil without a client; an answer without "privacy" is an ElementMissingError.
kvt::Result<std::shared_ptr<const PrivacySettings>> TryFetchPrivacySettings(client::Client* cli,
                                                                            const kvt::Context& ctx,
                                                                            bool ignoreCache);
// A copy of the settings; all empty (after an error log) when they cannot be had, and all empty
// without a query in Messenger mode.
PrivacySettings GetPrivacySettings(client::Client* cli, const kvt::Context& ctx);
// Sets one category and returns the settings the cache then holds; empty settings on error.
kvt::Result<PrivacySettings> SetPrivacySetting(client::Client* cli, const kvt::Context& ctx,
                                               const PrivacySettingType& name,
                                               const PrivacySetting& value);
// The timer goes out in whole seconds, fractions dropped.
kvt::Error SetDefaultDisappearingTimer(client::Client* cli, const kvt::Context& ctx, kvt::Millis timer);

// Writes every known "category" child of node into settings; the event flags what it wrote.
// Missing names or values read as empty; unknown names and other children are ignored.
events::PrivacySettings parsePrivacySettings(const binary::Node& node, PrivacySettings& settings);
// Applies the "privacy" element of an account-sync notification to the cache and dispatches
// the change; dropped after an error log when the current settings cannot be had.
void handlePrivacySettingsNotification(client::Client& cli, const kvt::Context& ctx,
                                       const binary::Node& node);

// The attributes of the push configuration a caller registers; no implementation here.
class PushConfig {
 public:
  virtual ~PushConfig() = default;
  virtual binary::Attrs GetPushConfigAttrs() const = 0;
};

// The server's answer node, unchanged.
kvt::Result<client::NodePtr> GetServerPushNotificationConfig(client::Client* cli, const kvt::Context& ctx);
kvt::Error RegisterForPushNotifications(client::Client* cli, const kvt::Context& ctx,
                                        const PushConfig& config);

}  // namespace wa::users
