// The media connection: the answer's parsing, the query's wire form, caching by time to live,
// one query for concurrent callers, and a failed query leaving nothing cached.
#include "media_fixture.h"

namespace wa::media::test {
namespace {

using binary::Node;

TEST(MediaConnAnswer, Parsing) {
  auto host = [](const char* name) { return Node{"host", {{"hostname", name}}, {}}; };
  auto conn = [](binary::Attrs attrs, binary::Nodes kids) {
    return Node{"iq", {}, binary::Nodes{Node{"media_conn", std::move(attrs), std::move(kids)}}};
  };
  const binary::Attrs full{{"auth", "AU"}, {"ttl", "300"}, {"auth_ttl", "900"}, {"max_buckets", "4"}};
  const binary::Attrs noBuckets{{"auth", "AU"}, {"ttl", "300"}, {"auth_ttl", "900"}};
  struct Case {
    const char* name;
    Node answer;
    std::string err;  // prefix; empty: parses
  };
  const Case cases[] = {
      {"hosts in order, other child skipped",
       conn(full, {host("a.example"), Node{"other", {}, {}}, host("b.example")}), ""},
      {"no children", Node{"iq", {}, {}}, "failed to query media connections: unexpected child tag"},
      {"other first child", Node{"iq", {}, binary::Nodes{Node{"x", {}, {}}}},
       "failed to query media connections: unexpected child tag"},
      {"max_buckets missing", conn(noBuckets, {}), "failed to parse media connections: [didn't find required attribute 'max_buckets'"},
      {"ttl not a number",
       conn({{"auth", "AU"}, {"ttl", "x"}, {"auth_ttl", "1"}, {"max_buckets", "1"}}, {}),
       "failed to parse media connections: ["},
      {"host without hostname", conn(full, {host("a.example"), Node{"host", {}, {}}}),
       "failed to parse media connection host: [didn't find required attribute 'hostname'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::RecordingLogger log;
    auto r = parseMediaConn(c.answer, 5000, log);
    if (!c.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message().rfind(c.err, 0), 0u) << r.err.message();
      EXPECT_EQ(r.value, nullptr);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value->Auth, "AU");
    EXPECT_EQ(r.value->TTL, 300);
    EXPECT_EQ(r.value->AuthTTL, 900);
    EXPECT_EQ(r.value->MaxBuckets, 4);
    EXPECT_EQ(r.value->ExpiryMs(), 5000 + 300'000);
    ASSERT_EQ(r.value->Hosts.size(), 2u);
    EXPECT_EQ(r.value->Hosts[0].Hostname, "a.example");
    EXPECT_EQ(r.value->Hosts[1].Hostname, "b.example");
    EXPECT_EQ(log.count("Unexpected child in media_conn element: <other"), 1u);
  }
}

// The server's time to live at the extremes: the expiry saturates at a century either way
// instead of overflowing.
TEST(MediaConnAnswer, ExtremeTimeToLiveKeepsTheExpiryInRange) {
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600 * 1000;
  struct Case {
    const char* ttl;
    int64_t want;
  } cases[] = {{"9223372036854775807", 5000 + kCentury}, {"-9223372036854775808", 5000 - kCentury}, {"-1", 4000}};
  for (const auto& c : cases) {
    Node answer{"iq", {}, binary::Nodes{Node{"media_conn", {{"auth", "AU"}, {"ttl", c.ttl}, {"auth_ttl", "1"}, {"max_buckets", "1"}}, {}}}};
    fakes::RecordingLogger log;
    auto r = parseMediaConn(answer, 5000, log);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value->ExpiryMs(), c.want) << c.ttl;
  }
}

TEST_F(MediaTest, QueryWireFormAndCachingByTimeToLive) {
  auto first = mc->refreshMediaConn({});
  ASSERT_FALSE(first.err) << first.err.message();
  auto q = server->record();
  ASSERT_FALSE(q.empty());
  const Node& iq = q.back();
  EXPECT_EQ(iq.Attrs.find("xmlns")->toString(), "w:m");
  EXPECT_EQ(iq.Attrs.find("type")->toString(), "set");
  ASSERT_TRUE(iq.Attrs.find("to")->jid());
  EXPECT_EQ(*iq.Attrs.find("to")->jid(), JID("", DefaultUserServer));
  ASSERT_EQ(iq.GetChildren().size(), 1u);
  EXPECT_EQ(iq.GetChildren()[0].Tag, "media_conn");
  EXPECT_TRUE(iq.GetChildren()[0].Attrs.empty());
  EXPECT_EQ(first.value->FetchedAtMs, clock->nowMs());

  // Fresh until its time to live has passed; a forced refresh asks again.
  EXPECT_EQ(mc->refreshMediaConn({}).value, first.value);
  clock->advance(3599s);
  EXPECT_EQ(mc->refreshMediaConn({}).value, first.value);
  EXPECT_EQ(responder->queries(), 1);
  clock->advance(1s);
  auto second = mc->refreshMediaConn({});
  EXPECT_NE(second.value, first.value);
  EXPECT_EQ(responder->queries(), 2);
  EXPECT_NE(mc->refreshMediaConn({}, true).value, second.value);
  EXPECT_EQ(responder->queries(), 3);

  // A time to live of 0 asks every time, even when the clock stands still.
  fakes::MediaConnAnswer zero;
  zero.ttl = 0;
  zero.hosts = {"h"};
  responder->setAnswer(zero);
  (void)mc->refreshMediaConn({}, true);
  (void)mc->refreshMediaConn({});
  (void)mc->refreshMediaConn({});
  EXPECT_EQ(responder->queries(), 6);
}

TEST_F(MediaTest, FailedQueryClearsTheCache) {
  ASSERT_FALSE(mc->refreshMediaConn({}).err);
  fakes::MediaConnAnswer bad;
  bad.errorCode = 500;
  responder->setAnswer(bad);
  auto r = mc->refreshMediaConn({}, true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("failed to query media connections: info query returned status 500", 0), 0u)
      << r.err.message();
  EXPECT_EQ(mc->cached(), nullptr);

  // The older answer had not expired, yet the next call asks again.
  fakes::MediaConnAnswer good;
  good.hosts = {"h"};
  responder->setAnswer(good);
  auto again = mc->refreshMediaConn({});
  ASSERT_FALSE(again.err);
  EXPECT_EQ(responder->queries(), 3);
  EXPECT_EQ(mc->cached(), again.value);

  // A malformed answer is a failure too, and caches nothing.
  fakes::MediaConnAnswer raw;
  raw.raw = Node{"media_conn", {{"auth", "a"}}, {}};
  responder->setAnswer(raw);
  EXPECT_TRUE(mc->refreshMediaConn({}, true).err);
  EXPECT_EQ(mc->cached(), nullptr);
}

TEST_F(MediaTest, ConcurrentCallersShareOneQuery) {
  // The cache and its lock belong to the client: a second handle on it (as the bridge's)
  // waits for the same query instead of sending its own.
  MediaClient other(cli);
  for (MediaClient* second : {mc.get(), &other}) {
    SCOPED_TRACE(second == mc.get() ? "one handle" : "two handles");
    clock->advance(3600s);  // what an earlier round cached has expired
    const int before = responder->queries();
    responder->hold();
    auto a = async([&] { return mc->refreshMediaConn({}); });
    auto b = async([&] { return second->refreshMediaConn({}); });
    // One query is out, the other caller is queued on the lock rather than on the network.
    const bool lined = eventually([&] { return responder->seen() == before + 1 && mc->refreshWaiting() == 1; });
    responder->release();
    EXPECT_TRUE(lined);
    ASSERT_EQ(a.wait_for(kCap), std::future_status::ready);
    ASSERT_EQ(b.wait_for(kCap), std::future_status::ready);
    auto first = a.get();
    EXPECT_EQ(first.value, b.get().value);
    EXPECT_EQ(responder->queries(), before + 1);
    EXPECT_EQ(other.cached(), first.value);
  }
}

}  // namespace
}  // namespace wa::media::test
