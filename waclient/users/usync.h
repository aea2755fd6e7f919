// The server's user directory: the usync request and the lookups on it (accounts of phone
// numbers, user details, device lists), and the per-user device-list cache that every send
// reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/core.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::users {

using client::Client;
using client::NodePtr;

struct UsyncQueryExtras {
  std::vector<wa::BotListInfo> BotListInfo;
  bool IncludePrivacyToken = false;
};

// The "list" element of the answer. At most one extras record.
kvt::Result<NodePtr> usync(const kvt::Context& ctx, Client& cli, const std::vector<JID>& jids,
                           const std::string& mode, const std::string& context,
                           std::vector<binary::Node> query,
                           const std::vector<UsyncQueryExtras>& extras = {});

kvt::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const kvt::Context& ctx, Client& cli,
                                                            const std::vector<std::string>& phones);
kvt::Result<std::map<JID, UserInfo>> GetUserInfo(const kvt::Context& ctx, Client& cli,
                                                 const std::vector<JID>& jids);

// Every device of the users: cached ones and bots in request order, then the queried users in
// the server's order, then Messenger users. Holds userDevicesCacheLock throughout.
kvt::Result<std::vector<JID>> GetUserDevices(const kvt::Context& ctx, Client& cli,
                                             const std::vector<JID>& jids);
inline kvt::Result<std::vector<JID>> GetUserDevicesContext(const kvt::Context& ctx, Client& cli,
                                                           const std::vector<JID>& jids) {
  return GetUserDevices(ctx, cli, jids);
}

// Messenger users, in chunks of 15; writes the cache (the caller holds its lock).
kvt::Result<std::vector<JID>> getFBIDDevices(const kvt::Context& ctx, Client& cli,
                                             const std::vector<JID>& jids);
kvt::Result<NodePtr> getFBIDDevicesInternal(const kvt::Context& ctx, Client& cli,
                                            const std::vector<JID>& jids);

// The devices of a "devices" element (none when it is not one or has no "device-list"). A
// device id that does not fit a device number is skipped and logged, never truncated.
std::vector<JID> parseDeviceList(const JID& user, const binary::Node& devices,
                                 kvt::Logger* log = nullptr);
Client::DeviceCacheEntry parseFBDeviceList(const JID& user, const binary::Node& devices,
                                           kvt::Logger* log = nullptr);

}  // namespace wa::users
