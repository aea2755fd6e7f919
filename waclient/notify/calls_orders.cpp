/*
 * Turns call stanzas into typed events, refuses calls, and fetches and parses the details of an
 * order. For a call, handleCallEvent has parseCallEvent pick the event type by the tag of the
 * stanza's single child, with small templates filling in what the types share, then dispatches it
 * and acknowledges. For an order, GetOrderDetails wraps the node from buildOrderQuery in an IQ and
 * hands the answer's "order" child to parseOrderDetailsNode. Parsing is lenient: apart from an
 * order's id and creation time, a missing value ends up empty or 0 instead of failing.
 */
#include "notify/calls_orders.h"

#include "binary/attrs.h"

#include <charconv>
#include <chrono>
#include <limits>

#include "client/errors.h"
#include "client/msg_id_gen.h"
#include "receive/receipts.h"
#include "types/events.h"

namespace wa::notify {

using client::Client;
using kvt::Context;
using kvt::Error;

namespace {

BasicCallMeta basicMeta(const binary::Node& call, const binary::Node& child) {
  // The attribute errors are never looked at: a missing one leaves its field empty.
  auto ag = call.AttrGetter();
  auto cag = child.AttrGetter();
  BasicCallMeta m;
  m.From = ag.OptionalJIDOrEmpty("from");
  m.Timestamp = binary::toTime(ag.OptionalUnixTime("t"));
  m.CallCreator = cag.OptionalJIDOrEmpty("call-creator");
  // The creator's other address: a creator on HiddenUserServer comes with "caller_pn", one on
  // another server with "caller_lid".
  m.CallCreatorAlt =
      cag.OptionalJIDOrEmpty(m.CallCreator.Server == HiddenUserServer ? "caller_pn" : "caller_lid");
  m.CallID = cag.OptionalString("call-id");
  m.GroupJID = cag.OptionalJIDOrEmpty("group-jid");
  return m;
}

CallRemoteMeta remoteMeta(const binary::Node& call) {
  auto ag = call.AttrGetter();
  return CallRemoteMeta{ag.OptionalString("platform"), ag.OptionalString("version")};
}

// T must derive from both meta records and have a Data member; the casts fill the base parts and
// leave T's own remaining fields at their defaults.
template <class T>
T withRemote(const binary::Node& call, const binary::Node& child, events::NodePtr data) {
  T evt;
  static_cast<BasicCallMeta&>(evt) = basicMeta(call, child);
  static_cast<CallRemoteMeta&>(evt) = remoteMeta(call);
  evt.Data = std::move(data);
  return evt;
}

template <class T>
T basicOnly(const binary::Node& call, const binary::Node& child, events::NodePtr data) {
  T evt;
  static_cast<BasicCallMeta&>(evt) = basicMeta(call, child);
  evt.Data = std::move(data);
  return evt;
}

// A base-10 integer as a lenient decimal parser reads it: 0 for a text that is not a number,
// the nearest bound for one out of range.
int64_t decimal(const std::string& s) {
  std::string_view v(s);
  bool negative = false;
  // The sign is taken off by hand because from_chars reads no sign into an unsigned type. A second
  // one, as in "+-5", therefore stops it at once and gives 0.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, 10);
  // Text is left over. "12x" gives 0, as does a too long run of digits followed by a letter; a
  // plain run such as "99999999999999999999" is consumed whole and goes on to the bounds below.
  if (end != v.data() + v.size()) {
    if (ec != std::errc::result_out_of_range) return 0;
    // Out of range: only a run of digits reaches here; the parser gives the bound.
    for (const char* p = end; p < v.data() + v.size(); ++p)
      if (*p < '0' || *p > '9') return 0;
  }
  constexpr uint64_t maxPos = uint64_t(std::numeric_limits<int64_t>::max());
  // ec comes first since n keeps its 0 when the value does not fit 64 bits. The negative side
  // reaches one further: 9223372036854775808 is in range with a minus and is cut to
  // 9223372036854775807 without.
  if (ec == std::errc::result_out_of_range || n > maxPos + (negative ? 1 : 0))
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // The lowest value is returned by name, as negating it as an int64_t would overflow.
  if (negative) return n == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(n);
  return int64_t(n);
}

}  // namespace

Event parseCallEvent(const client::NodePtr& node) {
  const auto* children = node->Content.nodes();
  // Content that is not a node list gives null. Zero or several children count as unknown, because
  // the type hangs on a single tag.
  if (!children || children->size() != 1) return Event(events::UnknownCallEvent{node});
  const binary::Node& child = children->front();
  // The child shares the ownership of the whole stanza.
  events::NodePtr data(node, &child);
  const std::string& tag = child.Tag;
  const binary::Node& call = *node;
  // Offer, preaccept, accept and transport also take the platform and version of the outer node;
  // the other known types take the basic fields without them.
  if (tag == "offer") return Event(withRemote<events::CallOffer>(call, child, data));
  if (tag == "offer_notice") {
    auto evt = basicOnly<events::CallOfferNotice>(call, child, data);
    auto cag = child.AttrGetter();
    evt.Media = cag.OptionalString("media");
    evt.Type = cag.OptionalString("type");
    return Event(std::move(evt));
  }
  if (tag == "preaccept") return Event(withRemote<events::CallPreAccept>(call, child, data));
  if (tag == "accept") return Event(withRemote<events::CallAccept>(call, child, data));
  if (tag == "transport") return Event(withRemote<events::CallTransport>(call, child, data));
  if (tag == "relaylatency") return Event(basicOnly<events::CallRelayLatency>(call, child, data));
  if (tag == "reject") return Event(basicOnly<events::CallReject>(call, child, data));
  if (tag == "terminate") {
    auto evt = basicOnly<events::CallTerminate>(call, child, data);
    evt.Reason = child.AttrGetter().OptionalString("reason");
    return Event(std::move(evt));
  }
  return Event(events::UnknownCallEvent{node});
}

void handleCallEvent(const Context& ctx, Client& cli, const client::NodePtr& node) {
  auto ack = receive::maybeDeferredAck(cli, ctx, node);
  (void)cli.dispatchEvent(parseCallEvent(node));
  // Runs after the dispatch and whatever its result, which is dropped above.
  ack(nullptr);
}

binary::Node buildRejectCall(const JID& own, const JID& caller, const std::string& callID,
                             const std::string& id) {
  // The caller's non-AD form is both the addressee and the named creator of the call.
  const JID to = caller.ToNonAD();
  return binary::Node{
      "call",
      {{"id", id}, {"from", own.ToNonAD()}, {"to", to}},
      binary::Nodes{binary::Node{"reject", {{"call-id", callID}, {"call-creator", to}, {"count", "0"}}, {}}}};
}

Error RejectCall(const Context& ctx, Client& cli, const JID& caller, const std::string& callID) {
  const auto& dev = cli.store();
  auto own = dev ? dev->ID() : std::nullopt;
  if (!own || own->IsEmpty()) return client::ErrNoDeviceJID;
  return cli.sendNodeAndGetData(ctx, buildRejectCall(*own, caller, callID, client::GenerateMessageID(&cli))).err;
}

// A missing child and one whose content is not bytes look the same to the caller; through decimal
// both become 0.
std::string getStringChild(const binary::Node& node, std::string_view tag) {
  auto [child, found] = node.GetOptionalChildByTag(tag);
  if (!found) return "";
  const auto* bytes = child.Content.bytes();
  return bytes ? bytes->str() : "";
}

binary::Node buildOrderQuery(const std::string& orderID, const std::string& token) {
  auto text = [](std::string tag, std::string value) {
    return binary::Node{std::move(tag), {}, binary::Bytes(std::move(value))};
  };
  return binary::Node{
      "order",
      {{"op", "get"}, {"id", orderID}},
      binary::Nodes{binary::Node{"image_dimensions", {}, binary::Nodes{text("width", "100"), text("height", "100")}},
                    text("token", token)}};
}

kvt::Result<OrderDetails> parseOrderDetailsNode(const binary::Node& order) {
  auto ag = order.AttrGetter();
  OrderDetails out;
  // The non-optional getters note a failure in ag, so the one check below covers both attributes.
  out.ID = ag.String("id");
  out.CreatedAt = binary::toTime(ag.UnixTime("creation_ts"));
  if (!ag.OK()) return ag.Error();
  if (auto [price, found] = order.GetOptionalChildByTag("price"); found) {
    // A 0 may mean an absent or unreadable amount as well as a real zero.
    out.Price.Subtotal = decimal(getStringChild(price, "subtotal"));
    out.Price.Total = decimal(getStringChild(price, "total"));
    out.Price.Currency = getStringChild(price, "currency");
    out.Price.PriceStatus = getStringChild(price, "price_status");
  }
  if (auto [catalog, found] = order.GetOptionalChildByTag("catalog"); found)
    out.CatalogID = getStringChild(catalog, "id");
  for (const auto& child : order.GetChildren()) {
    // The price and catalog elements are children too and are passed over here; products keep the
    // order of the answer.
    if (child.Tag != "product") continue;
    OrderProduct p;
    p.ID = getStringChild(child, "id");
    p.Name = getStringChild(child, "name");
    p.Price = decimal(getStringChild(child, "price"));
    p.Currency = getStringChild(child, "currency");
    p.Quantity = decimal(getStringChild(child, "quantity"));
    if (auto [image, found] = child.GetOptionalChildByTag("image"); found) {
      p.ImageID = getStringChild(image, "id");
      p.ImageURL = getStringChild(image, "url");
    }
    if (auto [variant, found] = child.GetOptionalChildByTag("variant_info"); found)
      p.VariantInfo.Properties = getStringChild(variant, "properties");
    out.Products.push_back(std::move(p));
  }
  return out;
}

kvt::Result<OrderDetails> GetOrderDetails(const Context& ctx, Client& cli, const std::string& orderID,
                                          const std::string& token) {
  client::InfoQuery q;
  q.Namespace = "fb:thrift_iq";
  q.Type = "get";
  q.To = JID("", DefaultUserServer);
  q.SMaxID = "5";
  q.Content = binary::Nodes{buildOrderQuery(orderID, token)};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return kvt::errorf("failed to send order IQ: %w", answer.err);
  auto [order, found] = answer.value->GetOptionalChildByTag("order");
  if (!found) return client::ElementMissingError{"order", "response to order query"}.err();
  return parseOrderDetailsNode(order);
}

}  // namespace wa::notify
