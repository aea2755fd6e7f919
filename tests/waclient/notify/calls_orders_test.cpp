// Call stanzas as events, refusing a call, and the order query with its answer.
#include <gtest/gtest.h>

#include "client/errors.h"
#include "notify/calls_orders.h"
#include "notify_fixture.h"
#include "types/events.h"

namespace wa::notify::test {
namespace {

using fakes::call;
using fakes::text;

// The parser takes a shared pointer to a const node, which an event can hold on to.
client::NodePtr shared(Node n) { return std::make_shared<const Node>(std::move(n)); }

TEST_F(NotifyTest, CallChildrenBecomeTheirEvents) {
  const JID caller = pn("4915550001", 2);
  // These attributes sit on the child element. caller_pn deliberately differs from the caller's
  // number, so taking the wrong one as the other address would show up in basic().
  binary::Attrs meta{{"call-creator", caller}, {"call-id", "C1"}, {"caller_lid", lid("555")},
                     {"caller_pn", pn("4915550099")}, {"group-jid", JID("120363000000000001", GroupServer)}};
  // Builds a call stanza with one child. The extra attributes go on the child, while platform and
  // version go on the outer node, so the events must gather their fields from both levels.
  auto withPlatform = [&](std::string tag, binary::Attrs extra = {}) {
    // A copy, so that one case's extras do not leak into the next.
    binary::Attrs a = meta;
    for (const auto& [k, v] : extra) a.set(k, v);
    Node n = call(caller, std::move(tag), std::move(a), 1700000005);
    n.Attrs.set("platform", "android");
    n.Attrs.set("version", "2.24");
    return shared(std::move(n));
  };
  // Holds for each event built from meta, whatever the child's tag; From and Timestamp come from
  // the outer node.
  auto basic = [&](const BasicCallMeta& m) {
    EXPECT_EQ(m.From, caller);
    EXPECT_EQ(m.Timestamp, Time(std::chrono::seconds(1700000005)));
    EXPECT_EQ(m.CallCreator, caller);
    EXPECT_EQ(m.CallCreatorAlt, lid("555"));  // a phone-number caller: "caller_lid"
    EXPECT_EQ(m.CallID, "C1");
    EXPECT_EQ(m.GroupJID, JID("120363000000000001", GroupServer));
  };
  auto remote = [](const CallRemoteMeta& r) {
    EXPECT_EQ(r.RemotePlatform, "android");
    EXPECT_EQ(r.RemoteVersion, "2.24");
  };

  for (const char* tag : {"offer", "preaccept", "accept", "transport"}) {
    SCOPED_TRACE(tag);
    auto node = withPlatform(tag);
    Event e = parseCallEvent(node);
    const BasicCallMeta* m = nullptr;
    const CallRemoteMeta* r = nullptr;
    const events::NodePtr* data = nullptr;
    // An event holds one type, so at most one of these matches. The pointer then converts to the
    // shared base parts, which lets one set of checks serve four types. If none matches, m stays
    // null and the assertion stops before it is used.
    if (auto* p = e.as<events::CallOffer>()) m = p, r = p, data = &p->Data;
    if (auto* p = e.as<events::CallPreAccept>()) m = p, r = p, data = &p->Data;
    if (auto* p = e.as<events::CallAccept>()) m = p, r = p, data = &p->Data;
    if (auto* p = e.as<events::CallTransport>()) m = p, r = p, data = &p->Data;
    ASSERT_TRUE(m);
    basic(*m);
    remote(*r);
    ASSERT_TRUE(*data);
    // Data is the child element, not the whole stanza; only the unknown event carries that.
    EXPECT_EQ((*data)->Tag, tag);
  }
  // Here "media" and "type" are read from the child; this "type" describes the call and is not a
  // stanza type.
  auto notice = parseCallEvent(withPlatform("offer_notice", {{"media", "video"}, {"type", "group"}}));
  ASSERT_TRUE(notice.as<events::CallOfferNotice>());
  basic(*notice.as<events::CallOfferNotice>());
  EXPECT_EQ(notice.as<events::CallOfferNotice>()->Media, "video");
  EXPECT_EQ(notice.as<events::CallOfferNotice>()->Type, "group");
  EXPECT_TRUE(parseCallEvent(withPlatform("relaylatency")).as<events::CallRelayLatency>());
  EXPECT_TRUE(parseCallEvent(withPlatform("reject")).as<events::CallReject>());
  auto term = parseCallEvent(withPlatform("terminate", {{"reason", "timeout"}}));
  ASSERT_TRUE(term.as<events::CallTerminate>());
  EXPECT_EQ(term.as<events::CallTerminate>()->Reason, "timeout");
  // Without a reason, and without any attribute: empty fields, still the event.
  auto bare = parseCallEvent(shared(Node{"call", {}, Nodes{Node{"terminate", {}, {}}}}));
  ASSERT_TRUE(bare.as<events::CallTerminate>());
  EXPECT_EQ(bare.as<events::CallTerminate>()->Reason, "");
  EXPECT_TRUE(bare.as<events::CallTerminate>()->From.IsEmpty());
  EXPECT_EQ(bare.as<events::CallTerminate>()->Timestamp, Time{});
}

// The creator's own address form decides which attribute is read: a LID creator takes caller_pn, a
// phone-number creator caller_lid. The second attribute is present with another value to show that
// it is ignored.
TEST_F(NotifyTest, LIDCallerTakesThePhoneNumberAsItsOtherAddress) {
  auto e = parseCallEvent(shared(call(lid("555", 1), "offer",
                                      {{"call-creator", lid("555", 1)}, {"caller_pn", pn("4915550001")},
                                       {"caller_lid", lid("999")}})));
  ASSERT_TRUE(e.as<events::CallOffer>());
  EXPECT_EQ(e.as<events::CallOffer>()->CallCreatorAlt, pn("4915550001"));
}

TEST_F(NotifyTest, OddCallStanzasAreUnknownEventsWithTheWholeNode) {
  // Four ways to miss the expected shape: two children, none, raw bytes instead of children, and a
  // single child with an unknown tag. Two offers are odd as well, even though each alone would be
  // valid.
  const std::vector<Node> odd = {
      Node{"call", {{"from", pn("1")}}, Nodes{Node{"offer", {}, {}}, Node{"offer", {}, {}}}},
      Node{"call", {{"from", pn("1")}}, Nodes{}},
      Node{"call", {{"from", pn("1")}}, binary::Bytes(std::string("raw"))},
      Node{"call", {{"from", pn("1")}}, Nodes{Node{"hold", {}, {}}}},
  };
  for (const auto& n : odd) {
    SCOPED_TRACE(n.String());
    auto node = shared(n);
    auto e = parseCallEvent(node);
    ASSERT_TRUE(e.as<events::UnknownCallEvent>());
    // This compares shared pointers, so the event must hold the very node that was passed in, not
    // a copy.
    EXPECT_EQ(e.as<events::UnknownCallEvent>()->Node, node);
  }
}

TEST_F(NotifyTest, EveryCallStanzaIsAcknowledgedAndDispatched) {
  auto server = up();
  ASSERT_FALSE(server->send(call(pn("4915550001"), "offer", {{"call-id", "C1"}})));
  // A stanza the parser does not know must still be acknowledged, so it follows a normal one and
  // both are checked the same way.
  Node odd{"call", {{"id", "c2"}, {"from", pn("4915550001")}}, Nodes{Node{"hold", {}, {}}}};
  ASSERT_FALSE(server->send(odd));
  for (const char* id : {"c1", "c2"}) {
    auto ack = server->expect(ackOf(id));
    ASSERT_TRUE(ack) << id;
    EXPECT_EQ(attr(*ack, "class"), "call");
    EXPECT_EQ(attr(*ack, "to"), "4915550001@s.whatsapp.net");
  }
  // The events arrive in the order in which the stanzas were sent.
  auto all = waitEvents(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].as<events::CallOffer>());
  EXPECT_TRUE(all[1].as<events::UnknownCallEvent>());
}

TEST_F(NotifyTest, RejectCallSendsTheRejectWithoutDeviceParts) {
  auto server = up();
  // The device number 4 must not appear in "to" or "call-creator", and "from" is the own address
  // without its device.
  ASSERT_FALSE(RejectCall({}, *cli, pn("4915550001", 4), "C7"));
  auto sent = server->expect(fakes::stanza("call"));
  ASSERT_TRUE(sent);
  // The id is generated for each stanza, so only its presence can be checked.
  EXPECT_FALSE(attr(*sent, "id").empty());
  EXPECT_EQ(attr(*sent, "from"), "4915550000@s.whatsapp.net");
  EXPECT_EQ(attr(*sent, "to"), "4915550001@s.whatsapp.net");
  const Node& reject = sent->GetChildByTag("reject");
  ASSERT_EQ(reject.Tag, "reject");
  EXPECT_EQ(attr(reject, "call-id"), "C7");
  EXPECT_EQ(attr(reject, "call-creator"), "4915550001@s.whatsapp.net");
  EXPECT_EQ(attr(reject, "count"), "0");

  // Unpaired: refused before anything is sent.
  device->SetID(std::nullopt);
  EXPECT_TRUE(kvt::is(RejectCall({}, *cli, pn("4915550001"), "C8"), client::ErrNoDeviceJID));
  EXPECT_FALSE(server->expect(fakes::stanza("call"), 0ms));
}

// --- orders ---

Node product(std::string id, std::string qty, bool image, bool variant) {
  // All values travel as text children, numbers too, so qty can be given a text that is no number.
  // image and variant leave the whole element out, not just its content.
  Nodes c{text("id", id), text("name", "Kupa"), text("price", "1250"), text("currency", "TRY"), text("quantity", qty)};
  if (image) c.push_back(Node{"image", {}, Nodes{text("id", "img1"), text("url", "https://example.test/i.jpg")}});
  if (variant) c.push_back(Node{"variant_info", {}, Nodes{text("properties", "renk: mavi")}});
  return Node{"product", {}, std::move(c)};
}

TEST_F(NotifyTest, OrderQueryShapeAndAnswer) {
  auto server = up();
  // GetOrderDetails blocks until its answer arrives, so it runs on another thread while the test
  // plays the server. The future of std::async also blocks in its destructor, so a failed
  // assertion further down still waits for the call to return.
  auto result = std::async(std::launch::async, [&] { return GetOrderDetails(fakes::boundedContext(), *cli, "O1", "dG9rZW4="); });
  auto iq = server->expect(fakes::stanza("iq", "fb:thrift_iq"));
  ASSERT_TRUE(iq);
  EXPECT_EQ(attr(*iq, "type"), "get");
  EXPECT_EQ(attr(*iq, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(*iq, "smax_id"), "5");
  const Node& order = iq->GetChildByTag("order");
  EXPECT_EQ(attr(order, "op"), "get");
  EXPECT_EQ(attr(order, "id"), "O1");
  EXPECT_EQ(getStringChild(order.GetChildByTag("image_dimensions"), "width"), "100");
  EXPECT_EQ(getStringChild(order.GetChildByTag("image_dimensions"), "height"), "100");
  EXPECT_EQ(getStringChild(order, "token"), "dG9rZW4=");  // as given, not decoded

  Node answer{"order",
              {{"id", "O1"}, {"creation_ts", "1700000100"}},
              Nodes{Node{"price", {}, Nodes{text("subtotal", "2500"), text("total", "2750"), text("currency", "TRY"),
                                           text("price_status", "provided")}},
                    Node{"catalog", {}, Nodes{text("id", "cat9")}}, product("p1", "2", true, true),
                    product("p2", "iki", false, false)}};
  // The answer carries the id of the request, by which the client matches it to the waiting query.
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*iq), "result", Nodes{answer})));
  ASSERT_EQ(result.wait_for(kCap), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got.err) << got.err.message();
  const OrderDetails& d = got.value;
  EXPECT_EQ(d.ID, "O1");
  EXPECT_EQ(d.CreatedAt, Time(std::chrono::seconds(1700000100)));
  EXPECT_EQ(d.CatalogID, "cat9");
  // The fields are subtotal, total, currency and price status, in that order.
  EXPECT_EQ(d.Price, (OrderPrice{2500, 2750, "TRY", "provided"}));
  ASSERT_EQ(d.Products.size(), 2u);
  EXPECT_EQ(d.Products[0].ImageID, "img1");
  EXPECT_EQ(d.Products[0].ImageURL, "https://example.test/i.jpg");
  EXPECT_EQ(d.Products[0].VariantInfo.Properties, "renk: mavi");
  // Prices are kept as the plain integer that was sent; no decimal point is put in.
  EXPECT_EQ(d.Products[0].Price, 1250);
  EXPECT_EQ(d.Products[0].Quantity, 2);
  // No image, no variant, a quantity that is not a number: empty fields, 0, no error.
  EXPECT_EQ(d.Products[1].ImageID, "");
  EXPECT_EQ(d.Products[1].Quantity, 0);
}

TEST_F(NotifyTest, OrderParsingEdges) {
  // Without a price: zeros and empty texts.
  auto noPrice = parseOrderDetailsNode(Node{"order", {{"id", "O2"}, {"creation_ts", "1"}}, {}});
  ASSERT_FALSE(noPrice.err);
  EXPECT_EQ(noPrice.value.Price, OrderPrice{});
  EXPECT_TRUE(noPrice.value.Products.empty());

  // The two required attributes.
  for (const auto& attrs : {binary::Attrs{{"id", "O3"}}, binary::Attrs{{"creation_ts", "1"}},
                            binary::Attrs{{"id", "O3"}, {"creation_ts", "soon"}}}) {
    auto r = parseOrderDetailsNode(Node{"order", attrs, {}});
    EXPECT_TRUE(r.err);
  }
  auto missing = parseOrderDetailsNode(Node{"order", {{"id", "O3"}}, {}});
  EXPECT_NE(missing.err.message().find("creation_ts"), std::string::npos) << missing.err.message();

  // Number texts as a lenient decimal parser reads them.
  struct Num {
    const char* text;
    int64_t value;
  };
  // Trailing characters spoil the whole text, so "12x" gives 0 and not 12. Values beyond 64 bits
  // stop at the nearest limit instead of wrapping or becoming 0. The last one is exactly the
  // minimum and so a regular value.
  for (const auto& n : {Num{"42", 42}, Num{"-7", -7}, Num{"+8", 8}, Num{"", 0}, Num{"12x", 0}, Num{"1.5", 0},
                        Num{"99999999999999999999", INT64_MAX}, Num{"-99999999999999999999", INT64_MIN},
                        Num{"-9223372036854775808", INT64_MIN}}) {
    SCOPED_TRACE(n.text);
    auto r = parseOrderDetailsNode(
        Node{"order", {{"id", "O4"}, {"creation_ts", "1"}}, Nodes{Node{"price", {}, Nodes{text("total", n.text)}}}});
    EXPECT_EQ(r.value.Price.Total, n.value);
  }
}

TEST_F(NotifyTest, OrderQueryFailures) {
  auto server = up();
  // The server reports success, but the result holds no order element. That must come back as an
  // error, not as empty details.
  auto noOrder = std::async(std::launch::async, [&] { return GetOrderDetails(fakes::boundedContext(), *cli, "O1", "t"); });
  auto iq = server->expect(fakes::stanza("iq", "fb:thrift_iq"));
  ASSERT_TRUE(iq);
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*iq), "result", Nodes{Node{"other", {}, {}}})));
  ASSERT_EQ(noOrder.wait_for(kCap), std::future_status::ready);
  EXPECT_EQ(noOrder.get().err.message(), "missing <order> element in response to order query");

  auto failed = std::async(std::launch::async, [&] { return GetOrderDetails(fakes::boundedContext(), *cli, "O1", "t"); });
  iq = server->expect(fakes::stanza("iq", "fb:thrift_iq"));
  ASSERT_TRUE(iq);
  ASSERT_FALSE(server->send(client::test::iqAnswer(client::test::idOf(*iq), "error",
                                                   Nodes{Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}})));
  ASSERT_EQ(failed.wait_for(kCap), std::future_status::ready);
  // get() may be called only once on a future, so the error is kept for the three checks.
  auto err = failed.get().err;
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix; the rest of the text belongs to the wrapped error.
  EXPECT_EQ(err.message().rfind("failed to send order IQ: ", 0), 0u) << err.message();
  // The added prefix must not hide the cause: callers can still get at the IQError underneath.
  EXPECT_TRUE(kvt::as<client::IQError>(err));
}

}  // namespace
}  // namespace wa::notify::test
