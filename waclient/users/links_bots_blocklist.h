// Small request/answer operations around links, bots and the block list: resolving business
// message links and contact QR links, the own contact QR link, the server's bot list and bot
// profiles, and reading and changing the block list. None of them keeps state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "store/interfaces.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace wa::users {

// The bare code of a pasted link: the first matching prefix removed and a query string after
// the code cut off. Text that matches no prefix is returned unchanged.
std::string stripURLPrefix(std::string_view text, std::span<const std::string_view> prefixes);

// The target of a link; when a required attribute is missing or malformed the target comes
// with the attribute error list. A code the server does not know gives
// ErrBusinessMessageLinkNotFound / ErrContactQRLinkNotFound wrapping the 404.
kvt::Result<BusinessMessageLinkTarget> ResolveBusinessMessageLink(const kvt::Context& ctx,
                                                                  client::Client& cli,
                                                                  std::string_view code);
kvt::Result<ContactQRLinkTarget> ResolveContactQRLink(const kvt::Context& ctx, client::Client& cli,
                                                      std::string_view code);
// The own contact QR code; revoke makes the server issue a new one.
kvt::Result<std::string> GetContactQRLink(const kvt::Context& ctx, client::Client& cli, bool revoke);

kvt::Result<std::vector<BotListInfo>> GetBotListV2(const kvt::Context& ctx, client::Client& cli);
kvt::Result<std::vector<BotProfileInfo>> GetBotProfiles(const kvt::Context& ctx, client::Client& cli,
                                                        const std::vector<BotListInfo>& bots);

// The answers' readers, for the operations above and for the fuzz target.
kvt::Result<BusinessMessageLinkTarget> parseBusinessMessageLink(const binary::Node& answer);
kvt::Result<ContactQRLinkTarget> parseContactQRLink(const binary::Node& answer);
kvt::Result<std::string> parseOwnContactQRLink(const binary::Node& answer);
kvt::Result<std::vector<BotListInfo>> parseBotList(const binary::Node& answer);
// One profile per child of the usync "list" node, whatever its tag. Missing texts are empty.
std::vector<BotProfileInfo> parseBotProfiles(const binary::Node& list);

// The block list of a "list" node and the LID-phone pairs of its active entries. Entries
// without a usable "jid" are skipped (logged at debug level when log is set).
std::pair<Blocklist, std::vector<store::LIDMapping>> parseBlocklist(const binary::Node& list,
                                                                     kvt::Logger* log = nullptr);

// None with no error when the caller's hash is current.
kvt::Result<std::optional<Blocklist>> GetBlocklist(const kvt::Context& ctx, client::Client& cli,
                                                  std::string_view dhash = {});
// Blocks or unblocks (action "block" / "unblock") a phone-number JID or a LID. None with no
// error when the caller gave a hash and the server says its list still matches.
kvt::Result<std::optional<Blocklist>> UpdateBlocklist(const kvt::Context& ctx, client::Client& cli,
                                                     const JID& jid, std::string_view action,
                                                     std::string_view dhash = {});

}  // namespace wa::users
