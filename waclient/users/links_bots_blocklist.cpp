/*
 * Builds queries for links, bots and the block list, sends them, and turns the answer nodes into
 * records. Each operation returns a request error before it touches the answer, then hands the
 * node to a parse function that needs no client and can run alone. The bot list feeds
 * GetBotProfiles, which goes through usync instead of a direct query. GetBlocklist saves LID-phone
 * pairs in the LID store, where UpdateBlocklist looks up addresses before it asks the server.
 */
#include "users/links_bots_blocklist.h"

#include "binary/attrs.h"
#include "client/errors.h"
#include "protocol/facts.h"
#include "users/usync.h"
#include "util/format.h"

namespace wa::users {

using binary::Node;
using binary::Nodes;
using kvt::Context;
using kvt::Error;

namespace {

// The bytes of a child as text; empty when it is missing or holds something else.
std::string childText(const Node& parent, std::string_view tag) {
  auto [c, ok] = parent.GetOptionalChildByTag(tag);
  return ok ? bytesText(c) : std::string();
}

// Shared by link lookups, which use type "get", and by the own link, which uses "set".
client::InfoQuery qrQuery(std::string type, Node content) {
  client::InfoQuery q;
  q.Namespace = "w:qr";
  q.Type = std::move(type);
  q.Content = Nodes{std::move(content)};  // no "to": the link service answers for itself
  return q;
}

// The answer to a link lookup, with the server's 404 turned into the link's own error.
kvt::Result<client::NodePtr> lookupLink(const Context& ctx, client::Client& cli, std::string code,
                                        const kvt::Sentinel& notFound) {
  auto answer = cli.sendIQ(ctx, qrQuery("get", Node{"qr", {{"code", std::move(code)}}, {}}));
  if (answer.err) {
    // Only the not-found answer is translated, keeping the original error wrapped inside; other
    // failures reach the caller as they came.
    if (client::matches(answer.err, client::ErrIQItemNotFound))
      return client::wrappedIQError(notFound, answer.err);
    return answer.err;
  }
  return answer.value;
}

}  // namespace

// Prefixes are tried in the order given and the first match ends the search, so a longer prefix
// must stand before a shorter one that it starts with.
std::string stripURLPrefix(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = text.substr(prefix.size());
    size_t q = rest.find('?');
    // With prefix "p/", "p/AB?c=1" gives "AB". A rest that begins with "?" is left whole, since
    // cutting there would leave an empty code. Text without a known prefix never gets here and
    // keeps its query string.
    if (q != std::string_view::npos && q > 0) rest = rest.substr(0, q);
    return std::string(rest);
  }
  return std::string(text);
}

kvt::Result<BusinessMessageLinkTarget> parseBusinessMessageLink(const Node& answer) {
  auto [qr, ok] = answer.GetOptionalChildByTag("qr");
  if (!ok) return client::ElementMissingError{"qr", "response to business message link query"}.err();
  // The getter collects attribute faults while the fields are read, so Error() is taken last.
  // Callers can receive a partly filled target together with an error and must check the error
  // first.
  auto ag = qr.AttrGetter();
  BusinessMessageLinkTarget t;
  t.JID = ag.JID("jid");
  t.PushName = ag.String("notify");
  // The message and business children are optional: when one is absent its fields keep their
  // defaults and no error is raised.
  if (auto [msg, has] = qr.GetOptionalChildByTag("message"); has) t.Message = bytesText(msg);
  if (auto [biz, has] = qr.GetOptionalChildByTag("business"); has) {
    auto bg = biz.AttrGetter();  // its faults are not reported
    t.VerifiedName = bg.OptionalString("verified_name");
    t.IsSigned = bg.OptionalBool("is_signed");
    t.VerifiedLevel = bg.OptionalString("verified_level");
  }
  return {std::move(t), ag.Error()};
}

kvt::Result<ContactQRLinkTarget> parseContactQRLink(const Node& answer) {
  auto [qr, ok] = answer.GetOptionalChildByTag("qr");
  if (!ok) return client::ElementMissingError{"qr", "response to contact link query"}.err();
  auto ag = qr.AttrGetter();
  ContactQRLinkTarget t;
  t.JID = ag.JID("jid");
  t.Type = ag.String("type");
  // The name is optional here, whereas a business message link without "notify" reports a fault.
  t.PushName = ag.OptionalString("notify");
  return {std::move(t), ag.Error()};
}

kvt::Result<std::string> parseOwnContactQRLink(const Node& answer) {
  auto [qr, ok] = answer.GetOptionalChildByTag("qr");
  if (!ok) return client::ElementMissingError{"qr", "response to own contact link fetch"}.err();
  auto ag = qr.AttrGetter();
  std::string code = ag.String("code");
  return {std::move(code), ag.Error()};
}

kvt::Result<BusinessMessageLinkTarget> ResolveBusinessMessageLink(const Context& ctx, client::Client& cli,
                                                                  std::string_view code) {
  // The user may pass a whole link or just the code; stripping first means the server is sent the
  // bare code in both cases.
  auto answer = lookupLink(ctx, cli, stripURLPrefix(code, protocol::kBusinessMessageLinkPrefixes),
                           client::ErrBusinessMessageLinkNotFound);
  if (answer.err) return answer.err;
  return parseBusinessMessageLink(*answer.value);
}

kvt::Result<ContactQRLinkTarget> ResolveContactQRLink(const Context& ctx, client::Client& cli,
                                                      std::string_view code) {
  auto answer = lookupLink(ctx, cli, stripURLPrefix(code, protocol::kContactQRLinkPrefixes),
                           client::ErrContactQRLinkNotFound);
  if (answer.err) return answer.err;
  return parseContactQRLink(*answer.value);
}

kvt::Result<std::string> GetContactQRLink(const Context& ctx, client::Client& cli, bool revoke) {
  // Reading the link is also a "set" request; only the action attribute separates it from
  // revoking. Both answers are read the same way.
  auto answer = cli.sendIQ(
      ctx, qrQuery("set", Node{"qr", {{"type", "contact"}, {"action", revoke ? "revoke" : "get"}}, {}}));
  if (answer.err) return answer.err;
  return parseOwnContactQRLink(*answer.value);
}

// --- bots ---

kvt::Result<std::vector<BotListInfo>> parseBotList(const Node& answer) {
  auto [bot, ok] = answer.GetOptionalChildByTag("bot");
  if (!ok) return client::ElementMissingError{"bot", "response to bot list query"}.err();
  std::vector<BotListInfo> out;
  for (const auto& section : bot.GetChildren()) {
    // Only sections of type "all" count, so a bot that appears solely under another section type
    // is not returned. If no section qualifies, the result is an empty list without an error.
    if (section.Tag != "section" || section.AttrGetter().OptionalString("type") != "all") continue;
    for (const auto& b : section.GetChildren()) {
      if (b.Tag != "bot") continue;
      auto ag = b.AttrGetter();  // faults leave empty values
      out.push_back(BotListInfo{ag.OptionalJIDOrEmpty("jid"), ag.OptionalString("persona_id")});
    }
  }
  return out;
}

kvt::Result<std::vector<BotListInfo>> GetBotListV2(const Context& ctx, client::Client& cli) {
  client::InfoQuery q;
  q.Namespace = "bot";
  q.Type = "get";
  q.To = ServerRootJID();
  q.Content = Nodes{Node{"bot", {{"v", "2"}}, {}}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return answer.err;
  return parseBotList(*answer.value);
}

std::vector<BotProfileInfo> parseBotProfiles(const Node& list) {
  std::vector<BotProfileInfo> out;
  for (const auto& user : list.GetChildren()) {
    BotProfileInfo p;
    // The address sits on the user node itself, while everything else comes from the profile
    // nested in its "bot" child.
    p.JID = user.AttrGetter().OptionalJIDOrEmpty("jid");
    // A missing level leaves the search at the node above it, as the reader always does.
    const Node& profile = user.GetChildByTag("bot").GetChildByTag("profile");
    p.Name = childText(profile, "name");
    p.Attributes = childText(profile, "attributes");
    p.Description = childText(profile, "description");
    p.Category = childText(profile, "category");
    // The mere presence of the element sets the flag; its content is not looked at.
    p.IsDefault = profile.GetOptionalChildByTag("default").second;
    p.PersonaID = profile.AttrGetter().OptionalString("persona_id");
    const Node& prompts = profile.GetChildByTag("prompts");
    // Emoji and text are joined by one space. The space stays when either is missing, so a prompt
    // without an emoji starts with it.
    for (const auto& pr : prompts.GetChildren())
      if (pr.Tag == "prompt")
        p.Prompts.push_back(kvt::format("%s %s", childText(pr, "emoji"), childText(pr, "text")));
    const Node& commands = profile.GetChildByTag("commands");
    for (const auto& c : commands.GetChildren())
      if (c.Tag == "command")
        p.Commands.push_back(BotProfileCommand{childText(c, "name"), childText(c, "description")});
    p.CommandsDescription = childText(commands, "description");
    out.push_back(std::move(p));
  }
  return out;
}

kvt::Result<std::vector<BotProfileInfo>> GetBotProfiles(const Context& ctx, client::Client& cli,
                                                        const std::vector<BotListInfo>& bots) {
  std::vector<JID> jids;
  jids.reserve(bots.size());
  for (const auto& b : bots) jids.push_back(b.BotJID);
  // The bots are passed twice: as plain addresses to query, and as whole entries, persona IDs
  // included, in the extras.
  UsyncQueryExtras extra;
  extra.BotListInfo = bots;
  auto list = usync(ctx, cli, jids, "query", "interactive",
                    {Node{"bot", {}, Nodes{Node{"profile", {{"v", "1"}}, {}}}}}, {extra});
  if (list.err) return list.err;
  return parseBotProfiles(*list.value);
}

// --- block list ---

std::pair<Blocklist, std::vector<store::LIDMapping>> parseBlocklist(const Node& list, kvt::Logger* log) {
  std::pair<Blocklist, std::vector<store::LIDMapping>> out;
  Blocklist& bl = out.first;
  {
    auto ag = list.AttrGetter();
    bl.DHash = ag.OptionalString("dhash");
    bl.AddressingMode = ag.OptionalString("addressing_mode");
  }
  for (const auto& child : list.GetChildren()) {
    auto ag = child.AttrGetter();
    // The address is required, but a bad one costs only its own entry and the rest of the list is
    // still read.
    auto [jid, ok] = ag.GetJID("jid", true);
    if (!ok) {
      if (log) log->debugf("Ignoring contact blocked data with unexpected attributes: %v", ag.Error());
      continue;
    }
    BlocklistItem item;
    item.LID = jid;
    item.PN = ag.OptionalJIDOrEmpty("pn_jid");
    item.Active = ag.OptionalBool("active");
    // A pair is taken only from an active entry with a LID in "jid" and a phone number in
    // "pn_jid"; an entry with a phone number in "jid" gives none. The pair is copied before item
    // is moved into the list below.
    if (item.Active && item.LID.Server == HiddenUserServer && item.PN.Server == DefaultUserServer)
      out.second.push_back(store::LIDMapping{item.LID, item.PN});
    bl.Items.push_back(std::move(item));
  }
  return out;
}

kvt::Result<std::optional<Blocklist>> GetBlocklist(const Context& ctx, client::Client& cli,
                                                  std::string_view dhash) {
  client::InfoQuery q;
  q.Namespace = "blocklist";
  q.Type = "get";
  q.To = ServerRootJID();
  // Sending the hash lets the server leave out a list the caller already has; without it the
  // request has no content.
  if (!dhash.empty()) q.Content = Nodes{Node{"item", {{"dhash", std::string(dhash)}}, {}}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return answer.err;
  auto [list, ok] = answer.value->GetOptionalChildByTag("list");
  if (!ok) {
    // A missing list has two meanings: with a hash nothing has changed, without one the answer is
    // incomplete and becomes an error.
    if (!dhash.empty()) return std::optional<Blocklist>();  // the caller's copy is current
    return client::ElementMissingError{"list", "response to blocklist query"}.err();
  }
  auto [bl, pairs] = parseBlocklist(list, cli.log().get());
  // Saving the pairs is a side benefit, so a missing store is skipped and a failed write is only
  // logged; the caller still gets the list.
  if (!pairs.empty()) {
    auto dev = cli.store();
    auto lids = dev ? dev->LIDs() : nullptr;
    if (lids) {
      if (Error err = lids->PutManyLIDMappings(store::Ctx(ctx.token(), cli.log()), pairs))
        cli.log()->errorf("Failed to store LID mappings from blocklist query: %v", err);
    }
  }
  return std::optional<Blocklist>(std::move(bl));
}

kvt::Result<std::optional<Blocklist>> UpdateBlocklist(const Context& ctx, client::Client& cli,
                                                     const JID& jid, std::string_view action,
                                                     std::string_view dhash) {
  auto dev = cli.store();
  auto lids = dev ? dev->LIDs() : nullptr;
  const store::Ctx sctx(ctx.token(), cli.log());
  // target becomes the "jid" that is sent and ends up as a LID on both accepted paths; pn is the
  // phone number that goes along when blocking.
  JID target, pn;
  if (jid.Server == DefaultUserServer) {
    pn = jid;
    // The local store is asked first. A lookup error stops the call, while an empty answer or a
    // missing store leads on to the server query below.
    if (lids) {
      auto lid = lids->GetLIDForPN(sctx, jid);
      if (lid.err) return kvt::errorf("failed to get LID for PN %s: %w", jid.String(), lid.err);
      target = lid.value;
    }
    if (target.IsEmpty()) {
      auto info = GetUserInfo(ctx, cli, {jid});
      if (info.err)
        return kvt::errorf("failed to get user info for %s to fill LID cache: %w", jid.String(), info.err);
      // The server may answer without this user or without a LID; target then stays empty and the
      // check below refuses the request.
      if (auto it = info.value.find(jid); it != info.value.end()) target = it->second.LID;
    }
    if (target.IsEmpty())
      return kvt::errorf("%w: no LID found for %s from server", Error(client::ErrRecipientNotOnWhatsApp),
                         jid.String());
  } else if (jid.Server == HiddenUserServer) {
    target = jid;
    // The phone number matters only for blocking, so unblocking a LID needs no lookup. If no
    // number is known, pn stays empty and the block is sent without it.
    if (action == "block" && lids) {
      auto found = lids->GetPNForLID(sctx, jid);
      if (found.err) return kvt::errorf("failed to resolve PN for %s: %w", jid.String(), found.err);
      pn = found.value;
    }
  } else {
    // A request for any other server would carry an empty "jid"; refused before sending.
    return kvt::errorf("can't change the block list for %s: only phone-number and LID addresses are supported",
                       jid.String());
  }

  Node item{"item", {{"jid", target}, {"action", std::string(action)}}, {}};
  // This repeats the action test because a phone-number JID has set pn for unblocking too, where
  // it must not be sent.
  if (action == "block" && !pn.IsEmpty()) item.Attrs.set("pn_jid", pn);
  if (!dhash.empty()) item.Attrs.set("dhash", std::string(dhash));
  client::InfoQuery q;
  q.Namespace = "blocklist";
  q.Type = "set";
  q.To = ServerRootJID();
  q.Content = Nodes{std::move(item)};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return answer.err;
  auto [list, ok] = answer.value->GetOptionalChildByTag("list");
  if (!ok) return client::ElementMissingError{"list", "response to blocklist update"}.err();
  // "matched" counts only if the caller gave a hash, as without one there is no copy to keep using
  // and the list must be returned.
  if (!dhash.empty() && list.AttrGetter().OptionalBool("matched")) return std::optional<Blocklist>();
  // Only the list is used here; unlike GetBlocklist, this call does not store the LID-phone pairs.
  return std::optional<Blocklist>(parseBlocklist(list, cli.log().get()).first);
}

}  // namespace wa::users
