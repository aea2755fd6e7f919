// The curl HTTP client against the fake host: the body streamed to the sink with the head
// first, headers passed through as sent, the trusted CA, the proxy choice, and requests
// ended by their context.
#include "client/http.h"
#include "media_fixture.h"

namespace wa::media::test {
namespace {

struct Collect : client::BodySink {
  std::string body;
  int headStatus = 0;
  size_t headBeforeBody = 0;
  kvt::Error head(const client::HttpResponse& r) override {
    headStatus = r.status;
    headBeforeBody = body.size();
    return {};
  }
  kvt::Error write(std::string_view c) override {
    body.append(c);
    return {};
  }
};

client::HttpRequest get(const fakes::MediaHost& h, const std::string& path) {
  client::HttpRequest r;
  r.url = "https://" + h.host() + path;
  return r;
}

TEST_F(MediaTest, CurlClientBasics) {
  auto http = newCurlHttpClient({fakes::TestCA::get().caFile});
  hostA.putFile("/f", std::string(200'000, 'q'));
  Collect c;
  auto r = http->send(get(hostA, "/f"), {}, &c);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(c.headStatus, 200);
  EXPECT_EQ(c.headBeforeBody, 0u);
  EXPECT_EQ(c.body.size(), 200'000u);

  // Retry-After as the host wrote it: "0" and a missing header are told apart.
  for (std::string ra : {"0", ""}) {
    fakes::MediaFault f;
    f.status = 503;
    f.retryAfter = ra;
    hostA.setFault("/f", f);
    auto busy = http->send(get(hostA, "/f"), {}, nullptr);
    ASSERT_FALSE(busy.err);
    EXPECT_EQ(busy.value.status, 503);
    const std::string* h = findHeader(busy.value, "retry-after");
    EXPECT_EQ(h != nullptr, !ra.empty());
    if (h) {
      EXPECT_EQ(*h, ra);
    }
  }

  // A sink error stops the transfer and is what comes back.
  hostA.clearFaults();
  struct Refuse : client::BodySink {
    kvt::Error write(std::string_view) override { return kvt::Error("enough"); }
  } refuse;
  EXPECT_EQ(http->send(get(hostA, "/f"), {}, &refuse).err.message(), "enough");

  // Without the test CA the host is not trusted.
  auto other = newCurlHttpClient({fakes::TestCA::get().otherCaFile});
  auto untrusted = other->send(get(hostA, "/f"), {}, nullptr);
  EXPECT_TRUE(untrusted.err);
}

TEST_F(MediaTest, CurlClientProxyChoice) {
  auto http = newCurlHttpClient({fakes::TestCA::get().caFile});
  hostA.putFile("/f", "x");
  http->setProxy([](const client::HttpRequest&) -> kvt::Result<std::optional<std::string>> {
    return kvt::Error("no proxy for you");
  });
  auto r = http->send(get(hostA, "/f"), {}, nullptr);
  EXPECT_EQ(r.err.message(), "failed to choose proxy: no proxy for you");
  // A proxy that is not there: the request never reaches the host.
  http->setProxy([](const client::HttpRequest&) -> kvt::Result<std::optional<std::string>> {
    return std::optional<std::string>("http://127.0.0.1:1");
  });
  auto dead = http->send(get(hostA, "/f"), {}, nullptr);
  EXPECT_TRUE(kvt::is(dead.err, client::ErrNetwork)) << dead.err.message();
  http->setProxy(nullptr);
  EXPECT_FALSE(http->send(get(hostA, "/f"), {}, nullptr).err);
  EXPECT_EQ(hostA.requests().size(), 1u);
}

TEST_F(MediaTest, CurlClientEndsWithItsContext) {
  auto http = newCurlHttpClient({fakes::TestCA::get().caFile});
  hostA.putFile("/slow", "x");
  fakes::MediaFault f;
  f.delay = std::chrono::hours(1);
  hostA.setFault("/slow", f);
  struct Case {
    const char* name;
    bool deadline;
    const kvt::Sentinel* want;
  } cases[] = {{"cancel", false, &kvt::ErrCanceled}, {"deadline", true, &kvt::ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostA.clearRequests();
    auto [ctx, cancel] = c.deadline ? kvt::Context().withTimeout(*clock, kvt::Millis(10'000))
                                    : kvt::Context().withCancel();
    auto fut = async([&, ctx = ctx] { return http->send(get(hostA, "/slow"), ctx, nullptr); });
    ASSERT_TRUE(eventually([&] { return !hostA.requests().empty(); }));
    if (c.deadline) clock->advance(kvt::Millis(10'000)); else cancel();
    ASSERT_EQ(fut.wait_for(kCap), std::future_status::ready);
    EXPECT_TRUE(kvt::is(fut.get().err, *c.want));
  }
}

}  // namespace
}  // namespace wa::media::test
