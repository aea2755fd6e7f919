// The fake media host over real TLS: stored files, uploads, deletes, each fault and the log.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "wa/media_host.h"
#include "wa/test_ca.h"

namespace wa::fakes {
namespace {

// A verifying TLS client for the host's port on loopback that accepts certificates issued under
// caFile. A failed or timed-out request gives an empty result, which the tests check before using
// the response.
std::unique_ptr<httplib::SSLClient> client(const MediaHost& h, const std::string& caFile) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", h.port());
  c->set_ca_cert_path(caFile.c_str());
  c->enable_server_certificate_verification(true);
  c->set_connection_timeout(5);  // fail-fast caps only
  c->set_read_timeout(5);
  return c;
}

// Builds a fault from the defaults and lets the callback set what differs, so a table row shows
// only its own change.
template <class F>
MediaFault fault(F set) {
  MediaFault f;
  set(f);
  return f;
}

TEST(MediaHost, DownloadFaults) {
  MediaHost h;
  const std::string body(1000, 'b');
  h.putFile("/v/f1", body);
  auto c = client(h, TestCA::get().caFile);
  struct Case {
    const char* name;
    MediaFault fault;
    int status;         // 0: the request fails below HTTP
    std::string want;   // the body on 200
    std::string retryAfter;
  } cases[] = {
      {"plain", {}, 200, body, ""},
      {"status", fault([](auto& f) { f.status = 503, f.retryAfter = "7"; }), 503, "", "7"},
      {"flip", fault([](auto& f) { f.flipByte = 3; }), 200,
       body.substr(0, 3) + 'c' + body.substr(4), ""},
      {"short", fault([](auto& f) { f.shortBody = 100; }), 0, "", ""},
      {"reset", fault([](auto& f) { f.reset = true; }), 0, "", ""},
  };
  // All cases use one path, each setting its fault over the last. For "flip" the expected byte is
  // 'c' because 'b' (0x62) with its lowest bit flipped is 0x63.
  for (auto& k : cases) {
    h.setFault("/v/f1", k.fault);
    auto r = c->Get("/v/f1?ccb=1&hash=abc&mms-type=image&__wa-mms=", {{"Origin", "https://o"}});
    if (k.status == 0) {
      // A cut transfer may show up as no result or as a short body; either counts, as long as the
      // full 1000 bytes do not arrive.
      EXPECT_FALSE(r && r->body.size() == body.size()) << k.name;
      continue;
    }
    ASSERT_TRUE(r) << k.name << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status) << k.name;
    if (k.status == 200) {
      EXPECT_EQ(r->body, k.want) << k.name;
    }
    EXPECT_EQ(r->get_header_value("Retry-After"), k.retryAfter) << k.name;
  }
  h.clearFaults();
  // A fault for a count of requests, then the normal answer; an unknown path is 404.
  h.setFault("/v/f1", fault([](auto& f) { f.status = 500, f.times = 1; }));
  // The fault has times = 1: this request uses it up and the next one gets the stored file.
  EXPECT_EQ(c->Get("/v/f1")->status, 500);
  EXPECT_EQ(c->Get("/v/f1")->status, 200);
  EXPECT_EQ(c->Get("/v/none")->status, 404);

  auto log = h.requests();
  ASSERT_GE(log.size(), 5u);
  // The first entry is the "plain" request. The log keeps the path apart from the query, and a
  // parameter with an empty value is still recorded.
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/v/f1");
  EXPECT_EQ(log[0].query.find("mms-type")->second, "image");
  EXPECT_EQ(log[0].query.count("__wa-mms"), 1u);
  EXPECT_EQ(log[0].headers.find("Origin")->second, "https://o");
}

TEST(MediaHost, UploadThenDownloadAndDelete) {
  MediaHost h;
  auto c = client(h, TestCA::get().caFile);
  auto up = c->Post("/mms/image/TOK?auth=A&token=TOK", std::string("enc-bytes"),
                   "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  const std::string path = MediaHost::uploadedPath("image", "TOK");
  EXPECT_NE(up->body.find("\"direct_path\":\"" + path + "?ccb=1\""), std::string::npos) << up->body;
  // The direct_path from the upload answer can be fetched as it stands, query included.
  EXPECT_EQ(c->Get(path + "?ccb=1")->body, "enc-bytes");
  auto log = h.requests();
  EXPECT_EQ(log[0].query.find("auth")->second, "A");
  EXPECT_EQ(log[0].headers.find("Content-Length")->second, "9");

  h.setFault("/mms/image/T2", fault([](auto& f) { f.status = 201; }));
  EXPECT_EQ(c->Post("/mms/image/T2", std::string("x"), "application/octet-stream")->status, 201);
  // A fault status replaces the normal handling, so even a 201 leaves nothing stored.
  EXPECT_FALSE(h.file(MediaHost::uploadedPath("image", "T2")));

  EXPECT_EQ(c->Delete("/mms/image/TOK?auth=A&token=TOK")->status, 200);
  EXPECT_FALSE(h.file(path));
}

// A delayed answer waits until the host stops, never longer.
TEST(MediaHost, DelayEndsWithTheHost) {
  // Held by pointer so that the host can be destroyed while the client and its thread are still
  // alive.
  auto h = std::make_unique<MediaHost>();
  h->putFile("/slow", "x");
  h->setFault("/slow", fault([](auto& f) { f.delay = std::chrono::hours(1); }));
  auto c = client(*h, TestCA::get().caFile);
  std::thread t([&] { (void)c->Get("/slow"); });
  // Fail-fast cap while the request reaches the host.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h->requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(h->requests().size(), 1u);
  // The answer still has almost an hour of delay left, so the destructor must cut that wait short
  // for the test to end.
  h.reset();
  t.join();
}

TEST(MediaHost, OnlyTheTestCaVerifies) {
  MediaHost h;
  h.putFile("/f", "x");
  auto other = client(h, TestCA::get().otherCaFile);
  EXPECT_FALSE(other->Get("/f"));
  // Verification fails in the TLS handshake, before any HTTP is sent, so the host has nothing to
  // log.
  EXPECT_TRUE(h.requests().empty());
}

}  // namespace
}  // namespace wa::fakes
