// The server's "notification" stanzas: each is acknowledged under the client's acknowledgement
// policy and handed to the handler of its "type". The handlers without a layer of their own
// (pre-key counts and identity changes, app-state changes, pictures, status texts, account
// settings with the block list) live here; the rest are called in the layers that own them.
#pragma once

#include <functional>
#include <memory>

#include "binary/node.h"
#include "client/core.h"
#include "client/hooks.h"
#include "groups/changes.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::pair {
class Pairing;
}

namespace wa::notify {

using client::Client;
using client::HookNode;

// What the dispatcher calls in other layers; an empty function takes the real one.
struct DispatcherDeps {
  // The pairing steps ("companion_reg_refresh", "link_code_companion_reg"); none: only logged.
  std::shared_ptr<pair::Pairing> pairing;
  std::function<kvt::Result<groups::GroupNotification>(Client&, const binary::Node&)> parseGroupNotification;
  std::function<void(const kvt::Context&, Client&, bool initialUpload)> uploadPreKeys;
};

class NotificationDispatcher final : public client::NotificationRouter {
 public:
  explicit NotificationDispatcher(DispatcherDeps deps = {});
  void handleNotification(const kvt::Context& ctx, Client& cli, const HookNode& node) override;
  void handleCallEvent(const kvt::Context& ctx, Client& cli, const HookNode& node) override;

 private:
  // The "cancelled" flag of the acknowledgement: true withholds it under SynchronousAck.
  bool route(const kvt::Context& ctx, Client& cli, const HookNode& node, const std::string& type);
  bool handleGroupNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);
  DispatcherDeps deps_;
};

// Before the first connect: the dispatcher becomes the client's notification router.
void installNotificationDispatcher(Client& cli, DispatcherDeps deps = {});

void handleEncryptNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node,
                               const std::function<void(const kvt::Context&, Client&, bool)>& uploadPreKeys);
// False only when it stopped because the connection is gone.
bool handleAppStateNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);
void handlePictureNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);
void handleStatusNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);
void handleAccountSyncNotification(const kvt::Context& ctx, Client& cli, const binary::Node& node);
// The "blocklist" element of an account-sync notification.
void handleBlocklist(const kvt::Context& ctx, Client& cli, const binary::Node& blocklist);

}  // namespace wa::notify
