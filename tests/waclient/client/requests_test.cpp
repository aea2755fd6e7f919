#include <regex>

#include "client_fixture.h"

namespace wa::client::test {
namespace {

TEST_F(ClientTest, RequestIdsCarryTheClientPrefixAndCount) {
  std::smatch m;
  std::string prefix = cli->uniqueID();
  ASSERT_TRUE(std::regex_match(prefix, m, std::regex(R"((\d+)\.(\d+)-)")));
  EXPECT_LE(std::stoi(m[1]), 255);
  EXPECT_LE(std::stoi(m[2]), 255);
  EXPECT_EQ(cli->generateRequestID(), prefix + "1");
  EXPECT_EQ(cli->generateRequestID(), prefix + "2");
}

TEST_F(ClientTest, InfoQueryStanzaAndAnswersOutOfOrder) {
  auto server = up();
  auto first = async([&] { return cli->sendIQ({}, ping()); });
  auto q1 = server->expect(fakes::stanza("iq", "w:p"));
  ASSERT_TRUE(q1);
  auto second = async([&] { return cli->sendIQ({}, ping()); });
  auto q2 = server->expect(fakes::stanza("iq", "w:p"));
  ASSERT_TRUE(q2);
  EXPECT_EQ(idOf(*q1), cli->uniqueID() + "1");
  EXPECT_EQ(q1->Attrs.find("type")->toString(), "get");
  ASSERT_TRUE(q1->Attrs.find("to")->jid());
  EXPECT_EQ(q1->GetChildren().at(0).Tag, "ping");

  // The second is answered first, and with an ack: each reaches its own waiter.
  server->send(Node{"ack", {{"id", idOf(*q2)}, {"class", "iq"}}, {}});
  server->send(iqAnswer(idOf(*q1), "result", binary::Nodes{Node{"pong", {}, {}}}));
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  auto r1 = first.get();
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(r1.value->GetChildren().at(0).Tag, "pong");
  auto r2 = second.get();
  EXPECT_EQ(r2.value->Tag, "ack");
  EXPECT_TRUE(as<IQError>(r2.err)) << "an answer that is no iq result is an unexpected response";
  EXPECT_EQ(cli->responseWaiterCount(), 0u);
}

TEST_F(ClientTest, AnswerKinds) {
  auto errorChild = [](int code, const char* text) {
    return binary::Nodes{Node{"error", {{"code", std::to_string(code)}, {"text", text}}, {}}};
  };
  struct Case {
    const char* name;
    std::string type;
    binary::Value content;
    std::string text;  // prefix of the error text; empty: no error
    const IQError* match;
  };
  const Case cases[] = {
      {"result", "result", {}, "", nullptr},
      {"item not found", "error", errorChild(404, "item-not-found"),
       "info query returned status 404: item-not-found", &ErrIQItemNotFound},
      {"not authorized", "error", errorChild(401, "not-authorized"),
       "info query returned status 401: not-authorized", &ErrIQNotAuthorized},
      {"error without child", "error", {}, "info query returned unexpected response: <iq", nullptr},
      {"other type", "weird", {}, "info query returned unexpected response: ", nullptr},
  };
  auto server = up();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = async([&] { return cli->sendIQ({}, ping()); });
    auto q = server->expect(fakes::stanza("iq"));
    ASSERT_TRUE(q);
    server->send(iqAnswer(idOf(*q), c.type, c.content));
    ASSERT_TRUE(ready(f));
    auto r = f.get();
    ASSERT_TRUE(r.value);
    if (c.text.empty()) {
      EXPECT_FALSE(r.err);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind(c.text, 0), 0u) << r.err.message();
    if (c.match) {
      EXPECT_TRUE(matches(r.err, *c.match));
    }
    EXPECT_FALSE(matches(r.err, ErrIQGone));
  }
}

TEST_F(ClientTest, QueryTimesOutAfter75SecondsAndALateAnswerIsDropped) {
  std::atomic<int> iqHandled = 0;
  cli->setNodeHandler("iq", [&](const kvt::Context&, NodePtr) { ++iqHandled; });
  auto server = up();

  auto f = async([&] { return cli->sendIQ({}, ping()); });
  auto q = server->expect(fakes::stanza("iq"));
  ASSERT_TRUE(q);
  // The query's own timer: another one held for a moment must not let the clock move first.
  ASSERT_TRUE(clock->waitForTimerIn(75s));
  clock->advance(74s);
  EXPECT_FALSE(ready(f, 50ms));
  clock->advance(1s);
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(is(f.get().err, ErrInfoQueryTimedOut));

  EXPECT_EQ(cli->responseWaiterCount(), 1u) << "the waiter stays until its answer";
  server->send(iqAnswer(idOf(*q), "result"));
  idle();
  EXPECT_EQ(iqHandled, 0);
  EXPECT_EQ(cli->responseWaiterCount(), 0u);
}

TEST_F(ClientTest, OwnTimeoutAndCallerCancel) {
  auto server = up();
  auto q = ping();
  q.Timeout = 3s;
  auto f = async([&] { return cli->sendIQ({}, q); });
  ASSERT_TRUE(server->expect(fakes::stanza("iq")));
  ASSERT_TRUE(clock->waitForTimerIn(3s));
  clock->advance(3s);
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(is(f.get().err, ErrInfoQueryTimedOut));

  auto [ctx, cancel] = kvt::Context().withCancel();
  auto g = async([&, ctx = ctx] { return cli->sendIQ(ctx, ping()); });
  ASSERT_TRUE(server->expect(fakes::stanza("iq")));
  cancel();
  ASSERT_TRUE(ready(g));
  EXPECT_TRUE(is(g.get().err, kvt::ErrCanceled));
}

TEST_F(ClientTest, SendingWithoutConnection) {
  auto r = cli->sendIQ({}, ping());
  EXPECT_TRUE(is(r.err, ErrWebsocketNotConnected));
  EXPECT_EQ(cli->responseWaiterCount(), 0u) << "a query that was not sent leaves no waiter";
}

TEST_F(ClientTest, RetryAfterReconnectUsesTheSameIdOnce) {
  auto server = up();
  auto f = async([&] { return cli->sendIQ({}, ping()); });
  auto q = server->expect(fakes::stanza("iq"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(clock->waitForTimers(1));
  server->close();
  ASSERT_TRUE(clock->waitForTimerIn(5s)) << "waits for a reconnect";

  ASSERT_FALSE(cli->connect({}));
  auto server2 = connector->next();
  ASSERT_TRUE(server2);
  auto again = server2->expect(fakes::stanza("iq"));
  ASSERT_TRUE(again);
  EXPECT_EQ(idOf(*again), idOf(*q));
  server2->send(iqAnswer(idOf(*q), "result"));
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get().err);

  // A second disconnect under the resent query ends it.
  auto g = async([&] { return cli->sendIQ({}, ping()); });
  ASSERT_TRUE(server2->expect(fakes::stanza("iq")));
  server2->close();
  idle();
  ASSERT_FALSE(cli->connect({}));
  auto server3 = connector->next();
  ASSERT_TRUE(server3->expect(fakes::stanza("iq")));
  server3->close();
  ASSERT_TRUE(ready(g));
  auto err = g.get().err;
  EXPECT_TRUE(matches(err, DisconnectedError{"info query (retry)", nullptr}));
  EXPECT_EQ(err.message(), "websocket disconnected before info query (retry) returned response");
}

// The query ends at once with the first attempt's disconnect error, without a retry.
template <class T>
void expectEndedWithoutRetry(std::future<T>& f, kvt::FakeClock& clock) {
  const bool promptly = f.wait_for(kCap) == std::future_status::ready;
  if (!promptly) clock.advance(5s);  // ends a reconnect wait that should not have begun
  ASSERT_TRUE(promptly);
  auto err = f.get().err;
  EXPECT_TRUE(matches(err, DisconnectedError{"info query", nullptr})) << err.message();
  EXPECT_FALSE(matches(err, DisconnectedError{"info query (retry)", nullptr}));
}

TEST_F(ClientTest, DisconnectWithoutRetry) {
  struct Case {
    const char* name;
    bool noRetry;
    std::function<void(fakes::ServerConn&)> end;
    bool advance;  // the reconnect wait must run out
  };
  const Case cases[] = {
      {"NoRetry", true, [](fakes::ServerConn& s) { s.close(); }, false},
      {"no reconnect in 5 s", false, [](fakes::ServerConn& s) { s.close(); }, true},
      {"auth stream error", false,
       [this](fakes::ServerConn&) {
         cli->clearResponseWaiters(std::make_shared<const Node>(Node{"stream:error", {{"code", "401"}}, {}}));
       },
       false},
      {"replaced", false,
       [this](fakes::ServerConn&) {
         cli->clearResponseWaiters(std::make_shared<const Node>(
             Node{"stream:error", {}, binary::Nodes{Node{"conflict", {{"type", "replaced"}}, {}}}}));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = cli->isConnected() ? nullptr : up();
    if (!server) {
      cli->disconnect();
      server = up();
    }
    auto q = ping();
    q.NoRetry = c.noRetry;
    auto f = async([&] { return cli->sendIQ({}, q); });
    ASSERT_TRUE(server->expect(fakes::stanza("iq")));
    ASSERT_TRUE(clock->waitForTimers(1));
    c.end(*server);
    if (c.advance) {
      ASSERT_TRUE(clock->waitForTimerIn(5s));
      clock->advance(5s);
    }
    expectEndedWithoutRetry(f, *clock);
  }
}

// A Disconnect asked for here brings no reconnect, so a query it interrupts ends without the
// 5 s wait for one, also when the link's report of the close comes before the teardown's own
// end of the connection (which left the query to its 75 s timeout).
TEST_F(ClientTest, LocalDisconnectEndsAQueryWithoutTheReconnectWait) {
  auto server = up();
  auto f = async([&] { return cli->sendIQ({}, ping()); });
  ASSERT_TRUE(server->expect(fakes::stanza("iq")));
  ASSERT_TRUE(clock->waitForTimerIn(kDefaultIQTimeout));
  cli->Disconnect();
  expectEndedWithoutRetry(f, *clock);
}

TEST(ClientErrors, MatchingThroughWrapping) {
  IQError raw{401, "not-authorized", nullptr, nullptr};
  kvt::Error wrapped = wrappedIQError(ErrProfilePictureHidden, raw.err());
  EXPECT_EQ(wrapped.message(), "the user has hidden their profile picture from you");
  EXPECT_TRUE(is(wrapped, ErrProfilePictureHidden));
  EXPECT_TRUE(matches(wrapped, ErrIQNotAuthorized));
  kvt::Error deeper = kvt::errorf("outer: %w", kvt::errorf("middle: %w", wrapped));
  EXPECT_TRUE(matches(deeper, ErrIQNotAuthorized));
  EXPECT_TRUE(is(deeper, ErrProfilePictureHidden));
  EXPECT_FALSE(matches(deeper, ErrIQForbidden));

  kvt::Error dl = kvt::errorf("download: %w", DownloadHTTPError{404}.err());
  EXPECT_TRUE(matches(dl, ErrMediaDownload404));
  EXPECT_FALSE(matches(dl, ErrMediaDownload410));
  EXPECT_EQ(DownloadHTTPError{404}.message(), "download failed with status code 404");

  // Without codes, error nodes are compared by their text.
  auto node = std::make_shared<const Node>(Node{"error", {{"text", "x"}}, {}});
  EXPECT_TRUE(matches(IQError{0, "", node, nullptr}.err(), IQError{0, "", node, nullptr}));
  EXPECT_FALSE(matches(IQError{0, "", node, nullptr}.err(), ErrIQBadRequest));
  EXPECT_EQ(IQError{}.message(), "unknown info query error");
}

}  // namespace
}  // namespace wa::client::test
