/*
 * Keeps a snapshot of the privacy settings on the client and replaces it whole. A fetch fills a
 * blank object; a change copies the current snapshot, edits the copy and stores that, so holders
 * of the old one see no change. parsePrivacySettings serves fetches, change answers and
 * notifications alike, using one table to find the member for a category name. The timer and push
 * functions share only the query builder.
 */
#include "users/privacy.h"

#include <array>
#include <string_view>

#include "binary/attrs.h"
#include "client/errors.h"

namespace wa::users {

using kvt::Context;
using kvt::Error;

namespace {

// Ties a category's wire name to the setting it fills and to the event flag that reports it,
// through member pointers, so one loop handles all categories.
struct Category {
  std::string_view name;
  PrivacySetting PrivacySettings::*field;
  bool events::PrivacySettings::*changed;
};

// The size must match the number of rows. A larger one would add entries with an empty name and
// null member pointers, and a category without a name would then match them.
constexpr std::array<Category, 10> kCategories{{
    {"groupadd", &PrivacySettings::GroupAdd, &events::PrivacySettings::GroupAddChanged},
    {"last", &PrivacySettings::LastSeen, &events::PrivacySettings::LastSeenChanged},
    {"status", &PrivacySettings::Status, &events::PrivacySettings::StatusChanged},
    {"profile", &PrivacySettings::Profile, &events::PrivacySettings::ProfileChanged},
    {"readreceipts", &PrivacySettings::ReadReceipts, &events::PrivacySettings::ReadReceiptsChanged},
    {"online", &PrivacySettings::Online, &events::PrivacySettings::OnlineChanged},
    {"calladd", &PrivacySettings::CallAdd, &events::PrivacySettings::CallAddChanged},
    {"messages", &PrivacySettings::Messages, &events::PrivacySettings::MessagesChanged},
    {"defense", &PrivacySettings::Defense, &events::PrivacySettings::DefenseChanged},
    {"stickers", &PrivacySettings::Stickers, &events::PrivacySettings::StickersChanged},
}};

// The result points into the constant table, so it stays valid; callers must test it for null,
// which means an unknown name.
const Category* categoryOf(std::string_view name) {
  for (const auto& c : kCategories)
    if (c.name == name) return &c;
  return nullptr;
}

client::InfoQuery query(std::string ns, std::string type, binary::Node content) {
  client::InfoQuery q;
  q.Namespace = std::move(ns);
  q.Type = std::move(type);
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{std::move(content)};
  return q;
}

}  // namespace

// Members whose category is not listed keep what the caller put there. With a sole child "last" =
// "none", LastSeen becomes "none", LastSeenChanged turns true and the rest stays as it was.
// NewSettings is left for the caller to fill.
events::PrivacySettings parsePrivacySettings(const binary::Node& node, PrivacySettings& settings) {
  events::PrivacySettings evt;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "category") continue;
    auto ag = child.AttrGetter();
    std::string name = ag.String("name");
    std::string value = ag.String("value");
    if (const Category* c = categoryOf(name)) {
      settings.*(c->field) = std::move(value);
      // Set even if the value equals the old one: the flag means the category was listed.
      evt.*(c->changed) = true;
    }
  }
  return evt;
}

kvt::Result<std::shared_ptr<const PrivacySettings>> TryFetchPrivacySettings(client::Client* cli,
                                                                            const Context& ctx,
                                                                            bool ignoreCache) {
  if (!cli) return Error(client::ErrClientIsNil);
  if (!ignoreCache) {
    // A hit hands out the shared snapshot itself and sends nothing.
    if (auto cached = cli->privacySettingsCache.load()) return cached;
  }
  auto resp = cli->sendIQ(ctx, query("privacy", "get", binary::Node{"privacy", {}, {}}));
  if (resp.err) return resp.err;
  auto [privacy, found] = resp.value->GetOptionalChildByTag("privacy");
  if (!found) return client::ElementMissingError{"privacy", "response to privacy settings query"}.err();
  // Starts blank rather than from the cache, so a category absent from the answer ends up empty
  // instead of keeping an old value.
  auto settings = std::make_shared<PrivacySettings>();
  (void)parsePrivacySettings(privacy, *settings);
  std::shared_ptr<const PrivacySettings> stored = settings;
  // Reached only after a usable answer; a failed refresh leaves the earlier snapshot in place.
  cli->privacySettingsCache.store(stored);
  return stored;
}

PrivacySettings GetPrivacySettings(client::Client* cli, const Context& ctx) {
  // A Messenger account has no such settings on this server: nothing to ask.
  if (!cli || cli->options().MessengerConfig) return {};
  auto r = TryFetchPrivacySettings(cli, ctx, false);
  if (r.err) {
    cli->log()->errorf("Failed to fetch privacy settings: %v", r.err);
    return {};
  }
  return *r.value;
}

kvt::Result<PrivacySettings> SetPrivacySetting(client::Client* cli, const Context& ctx,
                                               const PrivacySettingType& name,
                                               const PrivacySetting& value) {
  // Fetched before the change is sent, so a failure here leaves the server's settings untouched.
  // This call also catches a null client, which the lines below rely on.
  auto current = TryFetchPrivacySettings(cli, ctx, false);
  if (current.err) return current.err;
  auto resp = cli->sendIQ(
      ctx, query("privacy", "set",
                 binary::Node{"privacy", {},
                              binary::Nodes{binary::Node{"category", {{"name", name}, {"value", value}}, {}}}}));
  if (resp.err) return resp.err;
  // Every category is written back, so the cache never keeps a value the server replaced;
  // where the answer lists categories, those are what the server now holds.
  auto updated = std::make_shared<PrivacySettings>(*current.value);
  // The requested value goes in first so that the server's answer can override it: if "contacts"
  // was asked for and the answer lists "all", "all" is cached. A name not in the table changes no
  // member here, though the query was sent.
  if (const Category* c = categoryOf(name)) (*updated).*(c->field) = value;
  auto [echo, found] = resp.value->GetOptionalChildByTag("privacy");
  if (found) (void)parsePrivacySettings(echo, *updated);
  cli->privacySettingsCache.store(std::shared_ptr<const PrivacySettings>(updated));
  return *updated;
}

Error SetDefaultDisappearingTimer(client::Client* cli, const Context& ctx, kvt::Millis timer) {
  if (!cli) return client::ErrClientIsNil;
  // Integer division: 90500 ms is sent as "90", and 999 ms as "0".
  int64_t seconds = timer.count() / 1000;
  auto resp = cli->sendIQ(ctx, query("disappearing_mode", "set",
                                     binary::Node{"disappearing_mode",
                                                  {{"duration", std::to_string(seconds)}}, {}}));
  return resp.err;
}

void handlePrivacySettingsNotification(client::Client& cli, const Context& ctx, const binary::Node& node) {
  cli.log()->debugf("Parsing privacy settings change notification");
  // With nothing cached this asks the server first, and the notification is then applied on top of
  // that answer.
  auto current = TryFetchPrivacySettings(&cli, ctx, false);
  if (current.err) {
    cli.log()->errorf("Failed to fetch privacy settings when handling change: %v", current.err);
    return;
  }
  auto updated = std::make_shared<PrivacySettings>(*current.value);
  events::PrivacySettings evt = parsePrivacySettings(node, *updated);
  // Stored before dispatching, so an event handler that asks for the settings gets the new ones.
  cli.privacySettingsCache.store(std::shared_ptr<const PrivacySettings>(updated));
  evt.NewSettings = *updated;
  (void)cli.dispatchEvent(Event(std::move(evt)));
}

kvt::Result<client::NodePtr> GetServerPushNotificationConfig(client::Client* cli, const Context& ctx) {
  if (!cli) return Error(client::ErrClientIsNil);
  return cli->sendIQ(ctx, query("urn:xmpp:whatsapp:push", "get", binary::Node{"settings", {}, {}}));
}

// The attributes come from the caller's PushConfig unchecked; of the answer, only the error is
// passed on.
Error RegisterForPushNotifications(client::Client* cli, const Context& ctx, const PushConfig& config) {
  if (!cli) return client::ErrClientIsNil;
  return cli->sendIQ(ctx, query("urn:xmpp:whatsapp:push", "set",
                                binary::Node{"config", config.GetPushConfigAttrs(), {}}))
      .err;
}

}  // namespace wa::users
