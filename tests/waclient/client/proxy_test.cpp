#include "client_fixture.h"

namespace wa::client::test {
namespace {

struct RecordingHttp : HttpClient {
  kvt::Result<HttpResponse> send(const HttpRequest&, const kvt::Context&, BodySink*) override { return HttpResponse{}; }
  void setProxy(ProxySelector s) override {
    calls++;
    selector = std::move(s);
  }
  std::optional<std::string> proxied() const {
    if (!selector) return std::nullopt;
    return selector(HttpRequest{}).value;
  }
  int calls = 0;
  ProxySelector selector;
};

TEST_F(ClientTest, ProxySetters) {
  auto http = std::make_shared<RecordingHttp>();
  cli->SetMediaHTTPClient(http);
  const std::string socks = "socks5://user:s3cret@127.0.0.1:1080";

  ASSERT_FALSE(cli->SetProxyAddress(socks));
  EXPECT_EQ(cli->websocketProxy()->url, socks);
  EXPECT_EQ(cli->preLoginProxy()->url, socks);
  EXPECT_EQ(http->proxied(), socks);

  ASSERT_FALSE(cli->SetProxyAddress("", {}));
  EXPECT_FALSE(cli->websocketProxy());
  EXPECT_FALSE(http->proxied());

  ASSERT_FALSE(cli->SetProxyAddress("http://127.0.0.1:3128", {.OnlyLogin = true}));
  EXPECT_FALSE(cli->websocketProxy()) << "a paired device's connection stays direct";
  EXPECT_TRUE(cli->preLoginProxy());
  EXPECT_TRUE(http->proxied());

  int calls = http->calls;
  ASSERT_FALSE(cli->SetProxyAddress("https://127.0.0.1:3128", {.NoWebsocket = true, .NoMedia = true}));
  EXPECT_EQ(http->calls, calls);
  EXPECT_EQ(cli->preLoginProxy()->url, "http://127.0.0.1:3128");

  struct Bad {
    std::string addr;
    std::string text;
  };
  const Bad bad[] = {
      {"ftp://user:s3cret@host:21", "unsupported proxy scheme \"ftp\""},
      {"user:s3cret@host:1080", "invalid proxy address: missing scheme"},
      {"socks5://user:s3cret@", "invalid proxy address: missing host"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.addr);
    auto err = cli->SetProxyAddress(b.addr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), b.text);
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
    EXPECT_EQ(cli->preLoginProxy()->url, "http://127.0.0.1:3128") << "a failure changes nothing";
  }
  EXPECT_FALSE(log->contains("s3cret"));
}

}  // namespace
}  // namespace wa::client::test
