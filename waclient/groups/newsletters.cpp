/*
 * Carries out newsletter operations and turns newsletter notifications into events. Messages and
 * live updates use "newsletter" info queries, metadata and membership use mex queries with JSON
 * variables, and view receipts and reactions are sent as plain nodes. JSON answers go through
 * parseObject, which bounds their depth, and the wanted member is then written back to text for
 * FromJSON. An absent or null member is an empty result and not an error. A mex answer may hold
 * data and an error together, and the lookups then return both, so callers should check err even
 * when a value is present.
 */
#include "groups/newsletters.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "binary/attrs.h"

#include "client/errors.h"
#include "client/mex.h"
#include "client/msg_id_gen.h"
#include "proto/codec.h"
#include "util/base64.h"
#include "util/format.h"
#include "util/json_depth.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;
using ojson = nlohmann::ordered_json;
using client::NodePtr;

constexpr int kMaxJSONDepth = 64;

// A JSON object text: parsed with its depth checked first, so deep input never recurses.
kvt::Result<ojson> parseObject(std::string_view text) {
  // The limit also matters after parsing: dump recurses once per nesting level when a member is
  // written back to text.
  if (!kvt::jsonDepthWithin(text, kMaxJSONDepth)) return kvt::Error("JSON nested too deeply");
  // The last argument turns exceptions off, so bad input comes back as a discarded value.
  ojson j = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return kvt::Error("invalid JSON");
  // Any JSON value gets this far, including null and arrays, so callers have to check is_object
  // before they use find.
  return j;
}

// Compact output. With the replace handler, a byte that is not valid UTF-8, say in a newsletter
// name from the caller, becomes the replacement character; the default handler would throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// The target differs by request: GetNewsletterMessages addresses the server root and names the
// newsletter in an attribute, while message updates and the live subscription go to the
// newsletter's own JID.
kvt::Result<NodePtr> newsletterIQ(const kvt::Context& ctx, client::Client& cli, std::string_view type,
                                  const JID& to, Node content) {
  client::InfoQuery q;
  q.Namespace = "newsletter";
  q.Type = std::string(type);
  q.To = to;
  q.Content = Nodes{std::move(content)};
  return cli.sendIQ(ctx, std::move(q));
}

kvt::Result<std::string> mex(const kvt::Context& ctx, client::Client& cli, std::string_view id, const ojson& vars) {
  return client::sendMexIQ(ctx, cli, id, dump(vars));
}

kvt::Result<std::optional<NewsletterMetadata>> getNewsletterInfo(const kvt::Context& ctx, client::Client& cli,
                                                                 ojson input, bool viewerMeta) {
  // Each inner list is a string followed by a value, so nlohmann builds an object from them, and
  // ordered_json keeps the keys in the order written here.
  ojson vars{{"fetch_creation_time", true},
             {"fetch_full_image", true},
             {"fetch_viewer_metadata", viewerMeta},
             {"input", std::move(input)}};
  auto data = mex(ctx, cli, kQueryNewsletterInfo, vars);
  if (data.value.empty()) return data.err;
  auto decoded = decodeNewsletterMember(data.value, "xwa2_newsletter");
  // Data that arrived with an error is still decoded and returned. The query's error takes
  // precedence, so a decoding error on top of it is dropped.
  if (data.err) return {std::move(decoded.value), data.err};
  return decoded;
}

NewsletterMessage parseMessage(kvt::Logger& log, const Node& node) {
  NewsletterMessage m;
  binary::AttrUtility ag = node.AttrGetter();  // missing attributes leave zero values
  m.MessageServerID = ag.OptionalInt("server_id");
  m.MessageID = ag.OptionalString("id");
  m.Type = ag.OptionalString("type");
  m.Timestamp = binary::toTime(ag.OptionalUnixTime("t"));
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "plaintext") {
      const binary::Bytes* b = child.Content.bytes();
      if (!b) continue;
      // The protobuf is decoded into a separate object and attached only on success. After a
      // failure m.Message stays as it was, yet the message is kept with its ids and counts.
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      if (kvt::Error err = waproto::Decode(b->view(), msg.get())) {
        log.warnf("Failed to unmarshal newsletter message: %v", err);
        continue;
      }
      m.Message = std::move(msg);
    } else if (child.Tag == "reactions") {
      for (const auto& r : child.GetChildren()) {
        binary::AttrUtility rag = r.AttrGetter();
        // Assigned and not added up: if a code occurs twice, the later count replaces the earlier
        // one.
        m.ReactionCounts[rag.OptionalString("code")] = rag.OptionalInt("count");
      }
    } else if (child.Tag == "views_count") {
      m.ViewsCount = child.AttrGetter().OptionalInt("count");
    } else if (child.Tag == "forwards_count") {
      m.ForwardsCount = child.AttrGetter().OptionalInt("count");
    }
  }
  return m;
}

kvt::Result<std::vector<NewsletterMessage>> messagesOf(client::Client& cli, const Node& messages, bool found) {
  // A missing element is an error, whereas a messages element with no message in it gives an empty
  // list.
  if (!found) return client::ElementMissingError{"messages", "newsletter messages response"}.err();
  return parseNewsletterMessages(*cli.log(), messages);
}

}  // namespace

std::vector<NewsletterMessage> parseNewsletterMessages(kvt::Logger& log, const Node& node) {
  std::vector<NewsletterMessage> out;
  // Children with other tags are passed over, and the server's order is kept.
  for (const auto& child : node.GetChildren())
    if (child.Tag == "message") out.push_back(parseMessage(log, child));
  return out;
}

// Separates "nothing there" from "malformed". Empty text, a top-level null, a missing key and a
// null member all give an empty optional without error, so {"xwa2_newsletter":null} means no
// newsletter. A top-level array, or a member FromJSON rejects, is an error.
kvt::Result<std::optional<NewsletterMetadata>> decodeNewsletterMember(std::string_view data, std::string_view key) {
  if (data.empty()) return std::optional<NewsletterMetadata>();
  auto j = parseObject(data);
  if (j.err) return j.err;
  if (j.value.is_null()) return std::optional<NewsletterMetadata>();
  if (!j.value.is_object()) return kvt::Error("invalid JSON: expected an object");
  auto it = j.value.find(key);
  if (it == j.value.end() || it->is_null()) return std::optional<NewsletterMetadata>();
  NewsletterMetadata meta;
  // FromJSON takes text, so the member is serialised again on its own.
  if (kvt::Error err = FromJSON(dump(*it), meta)) return err;
  return std::optional<NewsletterMetadata>(std::move(meta));
}

kvt::Result<std::vector<NewsletterMetadata>> decodeNewsletterList(std::string_view data, std::string_view key) {
  std::vector<NewsletterMetadata> out;
  if (data.empty()) return out;
  auto j = parseObject(data);
  if (j.err) return j.err;
  if (j.value.is_null()) return out;
  if (!j.value.is_object()) return kvt::Error("invalid JSON: expected an object");
  auto it = j.value.find(key);
  if (it == j.value.end() || it->is_null()) return out;
  if (!it->is_array()) return kvt::errorf("invalid JSON field %q: expected an array", key);
  for (const auto& item : *it) {
    NewsletterMetadata meta;
    // One bad entry ends the decoding, but the entries before it are returned with the error: if
    // the third of five fails, the caller gets two.
    if (kvt::Error err = FromJSON(dump(item), meta)) return {std::move(out), err};
    out.push_back(std::move(meta));
  }
  return out;
}

kvt::Result<kvt::Millis> NewsletterSubscribeLiveUpdates(const kvt::Context& ctx, client::Client& cli,
                                                        const JID& newsletter) {
  auto answer = newsletterIQ(ctx, cli, "set", newsletter, Node{"live_updates", {}, {}});
  if (answer.err) return answer.err;
  auto [live, found] = answer.value->GetOptionalChildByTag("live_updates");
  if (!found) return kvt::Millis(0);
  int64_t seconds = live.AttrGetter().OptionalInt("duration");
  // Checked before the multiplication, which would overflow above INT64_MAX / 1000. A duration of
  // 300 gives 300000 ms, while a negative or oversized one gives 0, the same as an answer without
  // a live_updates element, and no error.
  if (seconds < 0 || seconds > INT64_MAX / 1000) return kvt::Millis(0);
  return kvt::Millis(seconds * 1000);
}

kvt::Error NewsletterMarkViewed(const kvt::Context& ctx, client::Client* cli, const JID& newsletter,
                                const std::vector<int64_t>& serverIDs) {
  if (!cli) return client::ErrClientIsNil;
  Nodes items;
  items.reserve(serverIDs.size());
  // An empty serverIDs is not special: the receipt then goes out with an empty list.
  for (int64_t id : serverIDs) items.push_back(Node{"item", {{"server_id", id}}, {}});
  const std::string reqID = cli->generateRequestID();
  // The waiter is registered before the receipt is sent; the other way round, a quick answer could
  // arrive with nobody waiting for it.
  auto waiter = cli->waitResponse(reqID);
  Node receipt{"receipt", {{"to", newsletter}, {"type", "view"}, {"id", reqID}},
               Nodes{Node{"list", {}, std::move(items)}}};
  if (kvt::Error err = cli->sendNode(ctx, receipt)) {
    // No answer will come for a receipt that was not sent, so its waiter is withdrawn before
    // returning.
    cli->cancelResponse(reqID, waiter);
    return err;
  }
  // The answer carries nothing we use; the wait is bounded like any request.
  auto [limited, cancel] = ctx.withTimeout(cli->clock(), client::kDefaultIQTimeout);
  NodePtr answer;
  kvt::Error err = waiter->wait(limited, &answer);
  cancel();
  if (!err) return {};
  // The wait ended without an answer, so the registration has to be removed here as well.
  cli->cancelResponse(reqID, waiter);
  // Tells the two limits apart. If the caller's own context has ended, its error is returned;
  // otherwise the failed wait is reported as a timeout.
  if (ctx.done()) return ctx.err();
  return client::ErrInfoQueryTimedOut;
}

// Returns as soon as sendNode does. Unlike NewsletterMarkViewed it waits for no answer, so success
// does not show that the server accepted the reaction.
kvt::Error NewsletterSendReaction(const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
                                  int64_t serverID, const std::string& reaction, const std::string& messageID) {
  Node msg{"message",
           {{"to", newsletter},
            {"id", messageID.empty() ? client::GenerateMessageID(&cli) : messageID},
            {"server_id", serverID},
            {"type", "reaction"}},
           {}};
  // An empty reaction still sends a reaction element, but without a code attribute, and the edit
  // attribute is set in that case alone.
  if (!reaction.empty()) {
    msg.Content = Nodes{Node{"reaction", {{"code", reaction}}, {}}};
  } else {
    msg.Attrs.set("edit", "7");
    msg.Content = Nodes{Node{"reaction", {}, {}}};
  }
  return cli.sendNode(ctx, msg);
}

kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfo(const kvt::Context& ctx, client::Client& cli,
                                                                 const JID& newsletter) {
  return getNewsletterInfo(ctx, cli, ojson{{"key", newsletter.String()}, {"type", std::string(NewsletterKeyTypeJID)}},
                           true);
}

kvt::Result<std::optional<NewsletterMetadata>> GetNewsletterInfoWithInvite(const kvt::Context& ctx,
                                                                           client::Client& cli,
                                                                           const std::string& key) {
  std::string_view k = key;
  // Both a full link and a bare key are accepted. A key shorter than the prefix is no problem,
  // since substr stops at the end of the text.
  if (k.substr(0, newsletterLinkPrefix.size()) == newsletterLinkPrefix) {
    k.remove_prefix(newsletterLinkPrefix.size());
    size_t q = k.find('?');
    // Cuts the query string off a link: the prefix followed by "ABC?x=1" gives "ABC". A bare key
    // is not cut, and neither is a link whose "?" directly follows the prefix, as that would leave
    // an empty key.
    if (q != std::string_view::npos && q > 0) k = k.substr(0, q);
  }
  return getNewsletterInfo(ctx, cli, ojson{{"key", std::string(k)}, {"type", std::string(NewsletterKeyTypeInvite)}},
                           false);
}

kvt::Result<std::vector<NewsletterMetadata>> GetSubscribedNewsletters(const kvt::Context& ctx, client::Client& cli) {
  // ojson::object() is written as {}, whereas a default-constructed value would be sent as null.
  auto data = mex(ctx, cli, kQuerySubscribedNewsletters, ojson::object());
  if (data.value.empty()) return data.err;
  auto decoded = decodeNewsletterList(data.value, "xwa2_newsletter_subscribed");
  // As in getNewsletterInfo, newsletters that came with an error are returned beside it.
  if (data.err) return {std::move(decoded.value), data.err};
  return decoded;
}

kvt::Result<std::optional<NewsletterMetadata>> CreateNewsletter(const kvt::Context& ctx, client::Client& cli,
                                                                const CreateNewsletterParams& params) {
  ojson input{{"name", params.Name}};
  // Empty optional fields are left out of the input instead of being sent as empty strings.
  if (!params.Description.empty()) input["description"] = params.Description;
  if (!params.Picture.empty()) input["picture"] = kvt::base64::encode(params.Picture, kvt::base64::Form::Std);
  auto data = mex(ctx, cli, kQueryCreateNewsletter, ojson{{"newsletter_input", std::move(input)}});
  // Stricter than the lookups: with an error, any data in the answer is discarded.
  if (data.err) return data.err;
  return decodeNewsletterMember(data.value, "xwa2_newsletter_create");
}

kvt::Error AcceptTOSNotice(const kvt::Context& ctx, client::Client& cli, const std::string& noticeID,
                           const std::string& stage) {
  client::InfoQuery q;
  q.Namespace = "tos";
  q.Type = "set";
  q.To = ServerRootJID();
  q.Content = Nodes{Node{"notice", {{"id", noticeID}, {"stage", stage}}, {}}};
  return cli.sendIQ(ctx, std::move(q)).err;
}

kvt::Error NewsletterToggleMute(const kvt::Context& ctx, client::Client& cli, const JID& newsletter, bool mute) {
  // Muting and unmuting are two separate queries with the same variables; the flag itself is not
  // sent.
  return mex(ctx, cli, mute ? kQueryNewsletterMute : kQueryNewsletterUnmute,
             ojson{{"newsletter_id", newsletter.String()}})
      .err;
}

kvt::Error FollowNewsletter(const kvt::Context& ctx, client::Client& cli, const JID& newsletter) {
  return mex(ctx, cli, kQueryFollowNewsletter, ojson{{"newsletter_id", newsletter.String()}}).err;
}

kvt::Error UnfollowNewsletter(const kvt::Context& ctx, client::Client& cli, const JID& newsletter) {
  return mex(ctx, cli, kQueryUnfollowNewsletter, ojson{{"newsletter_id", newsletter.String()}}).err;
}

kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessages(
    const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
    const std::optional<GetNewsletterMessagesParams>& params) {
  Node req{"messages", {{"type", "jid"}, {"jid", newsletter}}, {}};
  if (params) {
    // Zero stands for "not set" in these fields and leaves the attribute out, so a caller cannot
    // ask for a literal 0.
    if (params->Count != 0) req.Attrs.set("count", params->Count);
    if (params->Before != 0) req.Attrs.set("before", params->Before);
  }
  auto answer = newsletterIQ(ctx, cli, "get", ServerRootJID(), std::move(req));
  if (answer.err) return answer.err;
  auto [messages, found] = answer.value->GetOptionalChildByTag("messages");
  return messagesOf(cli, messages, found);
}

kvt::Result<std::vector<NewsletterMessage>> GetNewsletterMessageUpdates(
    const kvt::Context& ctx, client::Client& cli, const JID& newsletter,
    const std::optional<GetNewsletterUpdatesParams>& params) {
  Node req{"message_updates", {}, {}};
  if (params) {
    if (params->Count != 0) req.Attrs.set("count", params->Count);
    // Sent in whole seconds; a zero time means no lower bound and is left out.
    if (!IsZeroTime(params->Since)) req.Attrs.set("since", UnixSeconds(params->Since));
    if (params->After != 0) req.Attrs.set("after", params->After);
  }
  auto answer = newsletterIQ(ctx, cli, "get", newsletter, std::move(req));
  if (answer.err) return answer.err;
  // The messages sit one level deeper here than in the answer to GetNewsletterMessages.
  auto [messages, found] = answer.value->GetOptionalChildByTag("message_updates", "messages");
  return messagesOf(cli, messages, found);
}

// Yields at most one event per update. The members are tried in the fixed order below, so data
// holding both a join and a leave gives only the join. An update without data, or with no known
// member, gives an empty Event and no error, which handleMexNotification skips.
kvt::Result<Event> decodeMexUpdate(std::string_view json, Time timestamp, const std::string& opName) {
  auto j = parseObject(json);
  if (j.err) return j.err;
  if (!j.value.is_object()) return kvt::Error("invalid JSON: expected an object");
  auto data = j.value.find("data");
  if (data == j.value.end() || data->is_null()) return Event();
  if (!data->is_object()) return kvt::Error("invalid JSON field \"data\": expected an object");
  const events::MexNotificationData mexData{timestamp, opName};
  auto member = [&](const char* key) -> const ojson* {
    auto it = data->find(key);
    // The pointer refers into the parsed document j, so it must not outlive this call.
    return it == data->end() || it->is_null() ? nullptr : &*it;
  };
  // The type of the empty record passed in selects the FromJSON overload and the kind of event.
  auto decode = [&](const ojson& m, auto record) -> kvt::Result<Event> {
    if (kvt::Error err = FromJSON(dump(m), record)) return err;
    // Set after decoding, so that nothing in the JSON can replace the notification's time and
    // operation name.
    record.Mex = mexData;
    return Event(std::move(record));
  };
  if (const ojson* m = member("xwa2_notify_newsletter_on_join")) return decode(*m, events::NewsletterJoin{});
  if (const ojson* m = member("xwa2_notify_newsletter_on_leave")) return decode(*m, events::NewsletterLeave{});
  if (const ojson* m = member("xwa2_notify_newsletter_on_mute_change"))
    return decode(*m, events::NewsletterMuteChange{});
  if (const ojson* m = member("xwa2_notify_newsletter_milestone")) return decode(*m, events::NewsletterMilestone{});
  if (const ojson* m = member("xwa2_notify_account_reachout_timelock"))
    return decode(*m, events::NotifyAccountReachoutTimelock{});
  return Event();
}

void handleNewsletterNotification(const kvt::Context&, client::Client& cli, const Node& node) {
  binary::AttrUtility ag = node.AttrGetter();
  events::NewsletterLiveUpdate evt;
  evt.JID = ag.OptionalJIDOrEmpty("from");
  evt.Time = binary::toTime(ag.OptionalUnixTime("t"));
  // The path lookup stops at the deepest element it reached.
  const Node& messages = node.GetChildByTag("live_updates", "messages");
  // If the path ended early, the children of the element reached are scanned instead, and those
  // not tagged "message" are ignored. The event is dispatched even when the list is empty.
  evt.Messages = parseNewsletterMessages(*cli.log(), messages);
  cli.dispatchEvent(Event(std::move(evt)));
}

void handleMexNotification(const kvt::Context&, client::Client& cli, const Node& node) {
  // Read once from the notification, so all events from its updates carry the same time.
  const Time timestamp = binary::toTime(node.AttrGetter().OptionalUnixTime("t"));
  for (const auto& update : node.GetChildren()) {
    if (update.Tag != "update") continue;
    const std::string opName = update.AttrGetter().OptionalString("op_name");
    const binary::Bytes* b = update.Content.bytes();
    if (!b) continue;
    auto evt = decodeMexUpdate(b->view(), timestamp, opName);
    if (evt.err) {
      cli.log()->errorf("Failed to unmarshal JSON in mex event: %v", evt.err);
      // An update that fails to decode is logged and skipped, and the ones after it are still
      // handled.
      continue;
    }
    if (evt.value) cli.dispatchEvent(evt.value);
  }
}

}  // namespace wa::groups
