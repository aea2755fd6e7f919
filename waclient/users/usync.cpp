/*
 * Asks the server about users and turns its answers into accounts, user details and device lists.
 * usync builds and sends the shared request and returns the list element, which IsOnWhatsApp,
 * GetUserInfo and GetUserDevices each read in their own way; Messenger users go through a separate
 * request in getFBIDDevices. GetUserDevices answers from userDevicesCache where it can and fills
 * it from what it fetches, holding the cache lock from the lookup to the last write. LID and phone
 * number pairs found on the way are saved to the store.
 */
#include "users/usync.h"

#include <limits>

#include "binary/attrs.h"
#include "client/errors.h"
#include "client/msg_ids.h"
#include "users/profiles.h"
#include "users/tc_tokens.h"
#include "util/format.h"

namespace wa::users {

using binary::Node;
using binary::Nodes;
using kvt::Context;
using kvt::Error;

namespace {

// The most Messenger users put in one request.
constexpr size_t kFBIDChunk = 15;

// The device ids of one list; ids outside the device number's range are logged and left out.
template <class Add>
void readDevices(const JID& user, const Node& list, kvt::Logger* log, Add add) {
  for (const auto& c : list.GetChildren()) {
    auto ag = c.AttrGetter();
    auto [id, ok] = ag.GetInt64("id", true);
    // Children with another tag or without a readable id are passed over silently; only an id out
    // of range is logged.
    if (c.Tag != "device" || !ok) continue;
    // Must come before the cast below, which would wrap: 65536 would become device 0 and name a
    // different device.
    if (id < 0 || id > std::numeric_limits<uint16_t>::max()) {
      if (log) log->warnf("Skipping device %d of %s: the id does not fit a device number", id,
                          user.String());
      continue;
    }
    add(uint16_t(id), ag.OptionalBool("is_hosted"));
  }
}

}  // namespace

kvt::Result<NodePtr> usync(const Context& ctx, Client& cli, const std::vector<JID>& jids,
                           const std::string& mode, const std::string& context,
                           std::vector<Node> query, const std::vector<UsyncQueryExtras>& extras) {
  if (extras.size() > 1) return Error("only one extra parameter may be provided to usync()");
  // An empty record for extra to refer to when the caller gave none; it has to live as long as
  // that reference.
  const UsyncQueryExtras none;
  const UsyncQueryExtras& extra = extras.empty() ? none : extras[0];
  Nodes users;
  users.reserve(jids.size());
  for (const auto& jid : jids) {
    if (jid.Server == LegacyUserServer) {
      // A legacy JID stands for a phone number still to be looked up, so it goes as contact text
      // and not as a jid attribute.
      users.push_back(Node{"user", {}, Nodes{Node{"contact", {}, jid.String()}}});
    } else if (jid.Server == DefaultUserServer || jid.Server == HiddenUserServer) {
      Node user{"user", {{"jid", jid}}, {}};
      if (jid.IsBot()) {
        // Stays empty when the extras hold no entry for this bot; with several entries the last
        // one wins.
        std::string persona;
        for (const auto& b : extra.BotListInfo)
          if (b.BotJID.User == jid.User) persona = b.PersonaID;
        user.Content = Nodes{Node{"bot", {}, Nodes{Node{"profile", {{"persona_id", persona}}, {}}}}};
      } else if (extra.IncludePrivacyToken) {
        // Tokens are a help, not a condition: on an error or without a valid token the user is
        // still queried, just without the tctoken element. This call may also read the store for
        // each user.
        auto token = ensureTCToken(ctx, cli, jid);
        if (token.err)
          cli.log()->warnf("Failed to get privacy token for usync status query to %s: %v", jid.String(),
                           token.err);
        else if (token.value && !token.value->empty())
          user.Content = Nodes{Node{"tctoken", {}, binary::Bytes(*token.value)}};
      }
      users.push_back(std::move(user));
    } else {
      // One JID on an unsupported server fails the whole call, before anything is sent.
      return kvt::errorf("unknown user server '%s'", jid.Server);
    }
  }
  client::InfoQuery q;
  q.Namespace = "usync";
  q.Type = "get";
  q.To = ServerRootJID();
  // The query element says what is wanted and the list element about whom; both go in one request,
  // whatever the number of users.
  q.Content = Nodes{Node{"usync",
                         {{"sid", cli.generateRequestID()},
                          {"mode", mode},
                          {"last", "true"},
                          {"index", "0"},
                          {"context", context}},
                         Nodes{Node{"query", {}, std::move(query)}, Node{"list", {}, std::move(users)}}}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return kvt::errorf("failed to send usync query: %w", answer.err);
  auto [list, ok] = answer.value->GetOptionalChildByTag("usync", "list");
  if (!ok) return client::ElementMissingError{"list", "response to usync query"}.err();
  // Points at the list element but shares ownership of the whole answer, so the tree stays alive
  // while the caller reads the children.
  return NodePtr(answer.value, &list);
}

kvt::Result<std::vector<IsOnWhatsAppResponse>> IsOnWhatsApp(const Context& ctx, Client& cli,
                                                            const std::vector<std::string>& phones) {
  std::vector<JID> jids;
  // The legacy server makes usync send each number as contact text.
  for (const auto& p : phones) jids.emplace_back(p, LegacyUserServer);
  auto list = usync(ctx, cli, jids, "query", "interactive",
                    {Node{"contact", {{"addressing_mode", "lid"}}, {}},
                     Node{"business", {}, Nodes{Node{"verified_name", {}, {}}}},
                     Node{"disappearing_mode", {}, {}}, Node{"username", {}, {}}});
  if (list.err) return list.err;
  std::vector<IsOnWhatsAppResponse> out;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : list.value->GetChildren()) {
    auto ag = child.AttrGetter();
    JID jid = ag.OptionalJIDOrEmpty("jid");
    JID pn = ag.OptionalJIDOrEmpty("pn_jid");
    // An entry with neither JID identifies nobody. One with only pn_jid is kept and reported under
    // the phone number.
    if (child.Tag != "user" || (jid.IsEmpty() && pn.IsEmpty())) continue;
    IsOnWhatsAppResponse r;
    r.JID = jid.IsEmpty() ? pn : jid;
    r.PhoneNumber = pn;
    // Both servers are checked so that only a true LID and phone number pair is stored. When jid
    // was empty, r.JID is the phone number itself and no pair is made.
    if (r.JID.Server == HiddenUserServer && pn.Server == DefaultUserServer) pairs.push_back({r.JID, pn});
    auto vn = parseVerifiedName(child.GetChildByTag("business"));
    if (vn.err)
      cli.log()->warnf("Failed to parse %s's verified name details: %v", jid.String(), vn.err);
    else
      r.VerifiedName = std::move(vn.value);
    const Node& contact = child.GetChildByTag("contact");
    r.IsIn = contact.AttrGetter().OptionalString("type") == "in";
    const auto* b = contact.Content.bytes();
    std::string query = b ? b->str() : "";
    constexpr std::string_view suffix = "@c.us";
    if (query.size() >= suffix.size() && query.compare(query.size() - suffix.size(), suffix.size(), suffix) == 0)
      query.resize(query.size() - suffix.size());
    r.Query = std::move(query);
    out.push_back(std::move(r));
  }
  if (!pairs.empty()) {
    auto dev = cli.store();
    auto lids = dev ? dev->LIDs() : nullptr;
    if (lids) {
      // Returns the results together with the error: the lookup itself succeeded, so a caller may
      // still use the value when err is set.
      if (Error err = lids->PutManyLIDMappings(store::Ctx(ctx.token(), cli.log()), pairs))
        return {std::move(out), kvt::errorf("failed to store LID mappings: %w", err)};
    }
  }
  return out;
}

kvt::Result<std::map<JID, UserInfo>> GetUserInfo(const Context& ctx, Client& cli,
                                                 const std::vector<JID>& jids) {
  UsyncQueryExtras extra;
  // Makes usync attach a valid trusted-contact token to each non-bot user that has one.
  extra.IncludePrivacyToken = true;
  auto list = usync(ctx, cli, jids, "full", "background",
                    {Node{"business", {}, Nodes{Node{"verified_name", {}, {}}}}, Node{"status", {}, {}},
                     Node{"picture", {}, {}}, Node{"devices", {{"version", "2"}}, {}},
                     Node{"lid", {}, {}}},
                    {extra});
  if (list.err) return list.err;
  std::map<JID, UserInfo> out;
  std::vector<store::LIDMapping> pairs;
  for (const auto& child : list.value->GetChildren()) {
    auto [jid, ok] = child.AttrGetter().GetJID("jid", true);
    if (child.Tag != "user" || !ok) continue;
    UserInfo info;
    auto vn = parseVerifiedName(child.GetChildByTag("business"));
    // An unreadable business name costs only that field; the user is still returned.
    if (vn.err)
      cli.log()->warnf("Failed to parse %s's verified name details: %v", jid.String(), vn.err);
    else
      info.VerifiedName = std::move(vn.value);
    const auto* status = child.GetChildByTag("status").Content.bytes();
    info.Status = status ? status->str() : "";
    info.PictureID = child.GetChildByTag("picture").AttrGetter().OptionalString("id");
    // The device list goes only into the result. The cache is left alone, as this function does
    // not hold its lock.
    info.Devices = parseDeviceList(jid, child.GetChildByTag("devices"), cli.log().get());
    info.LID = child.GetChildByTag("lid").AttrGetter().OptionalJIDOrEmpty("val");
    if (!info.LID.IsEmpty()) pairs.push_back({info.LID, jid});
    // Has to run before info is moved into the map below, since it reads the name and the LID from
    // it.
    if (info.VerifiedName)
      updateBusinessName(ctx, cli, jid, info.LID, std::nullopt, verifiedNameText(*info.VerifiedName));
    out[jid] = std::move(info);
  }
  auto dev = cli.store();
  auto lids = dev ? dev->LIDs() : nullptr;
  if (lids) {
    // Unlike in IsOnWhatsApp, a storage failure is only logged and the call still succeeds.
    if (Error err = lids->PutManyLIDMappings(store::Ctx(ctx.token(), cli.log()), pairs))
      cli.log()->errorf("Failed to place LID mappings from USync call");
  }
  return out;
}

std::vector<JID> parseDeviceList(const JID& user, const Node& devices, kvt::Logger* log) {
  std::vector<JID> out;
  if (devices.Tag != "devices") return out;
  auto [list, ok] = devices.GetOptionalChildByTag("device-list");
  if (!ok) return out;
  readDevices(user, list, log, [&](uint16_t id, bool hosted) {
    JID d = user;
    d.Device = id;
    // Hosted devices live on a server of their own, chosen by the user's address kind: a LID user
    // gets HostedLIDServer, others HostedServer.
    if (hosted) d.Server = user.Server == HiddenUserServer ? HostedLIDServer : HostedServer;
    out.push_back(std::move(d));
  });
  return out;
}

Client::DeviceCacheEntry parseFBDeviceList(const JID& user, const Node& devices, kvt::Logger* log) {
  Client::DeviceCacheEntry out;
  // Here the device elements are direct children, with no device-list around them, and the hosted
  // flag is ignored.
  readDevices(user, devices, log, [&](uint16_t id, bool) {
    JID d = user;
    d.Device = id;
    out.devices.push_back(std::move(d));
  });
  // The hash is the one the server sent; GetUserDevices computes its own for the users it gets
  // through usync.
  out.dhash = devices.AttrGetter().OptionalString("dhash");
  return out;
}

kvt::Result<NodePtr> getFBIDDevicesInternal(const Context& ctx, Client& cli,
                                            const std::vector<JID>& jids) {
  Nodes users;
  for (const auto& j : jids) users.push_back(Node{"user", {{"jid", j}}, {}});
  client::InfoQuery q;
  q.Namespace = "fbid:devices";
  q.Type = "get";
  q.To = ServerRootJID();
  q.Content = Nodes{Node{"users", {}, std::move(users)}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return kvt::errorf("failed to send usync query: %w", answer.err);
  auto [list, ok] = answer.value->GetOptionalChildByTag("users");
  if (!ok) return client::ElementMissingError{"users", "response to fbid devices query"}.err();
  // Shares ownership of the whole answer, as in usync.
  return NodePtr(answer.value, &list);
}

kvt::Result<std::vector<JID>> getFBIDDevices(const Context& ctx, Client& cli,
                                             const std::vector<JID>& jids) {
  std::vector<JID> out;
  for (size_t at = 0; at < jids.size(); at += kFBIDChunk) {
    // min keeps the last chunk within the vector: 32 users give the ranges 0 to 15, 15 to 30 and
    // 30 to 32.
    std::vector<JID> chunk(jids.begin() + at, jids.begin() + std::min(jids.size(), at + kFBIDChunk));
    auto users = getFBIDDevicesInternal(ctx, cli, chunk);
    // A failed chunk ends the call without a result, but users from earlier chunks are already in
    // the cache and need no new request next time.
    if (users.err) return users.err;
    for (const auto& child : users.value->GetChildren()) {
      auto [jid, ok] = child.AttrGetter().GetJID("jid", true);
      if (child.Tag != "user" || !ok) continue;
      auto entry = parseFBDeviceList(jid, child.GetChildByTag("devices"), cli.log().get());
      // Copied out first, because the next statement moves the entry into the cache.
      out.insert(out.end(), entry.devices.begin(), entry.devices.end());
      cli.userDevicesCache[jid] = std::move(entry);
    }
  }
  return out;
}

kvt::Result<std::vector<JID>> GetUserDevices(const Context& ctx, Client& cli,
                                             const std::vector<JID>& jids) {
  // The wait takes the context, and a failed acquire returns before the guard below exists, so a
  // lock that was not obtained is never released.
  if (Error err = cli.userDevicesCacheLock.acquire(ctx)) return err;
  // Releases on every way out, including the error returns further down. The lock is held during
  // the network requests too, so other callers wait and then find the cache filled.
  struct Release {
    Client& c;
    ~Release() { c.userDevicesCacheLock.release(); }
  } release{cli};

  std::vector<JID> out, fbid, query;
  for (const auto& jid : jids) {
    auto it = cli.userDevicesCache.find(jid);
    // An empty cached list counts as a miss, so such a user is asked about again on each call.
    if (it != cli.userDevicesCache.end() && !it->second.devices.empty())
      out.insert(out.end(), it->second.devices.begin(), it->second.devices.end());
    else if (jid.Server == MessengerServer)
      fbid.push_back(jid);
    else if (jid.IsBot())
      out.push_back(jid);
    else
      query.push_back(jid);
  }
  if (!query.empty()) {
    auto list = usync(ctx, cli, query, "query", "message", {Node{"devices", {{"version", "2"}}, {}}});
    if (list.err) return list.err;
    for (const auto& child : list.value->GetChildren()) {
      auto [jid, ok] = child.AttrGetter().GetJID("jid", true);
      if (child.Tag != "user" || !ok) continue;
      auto devices = parseDeviceList(jid, child.GetChildByTag("devices"), cli.log().get());
      out.insert(out.end(), devices.begin(), devices.end());
      // Computed before devices is moved into the cache entry on the next line.
      std::string hash = client::participantListHashV2(devices);
      cli.userDevicesCache[jid] = Client::DeviceCacheEntry{std::move(devices), std::move(hash)};
    }
  }
  if (!fbid.empty()) {
    // Relies on the lock taken above, because it writes the cache without taking the lock itself.
    auto more = getFBIDDevices(ctx, cli, fbid);
    if (more.err) return more.err;
    out.insert(out.end(), more.value.begin(), more.value.end());
  }
  return out;
}

}  // namespace wa::users
