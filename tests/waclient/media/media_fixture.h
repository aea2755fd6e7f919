// A logged-in client on a fake clock whose media_conn queries a responder answers, the two fake
// HTTPS media hosts, and the curl HTTP client trusting the test CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/core.h"
#include "media/conn.h"
#include "media/http_curl.h"
#include "wa/facts.h"
#include "wa/media_host.h"
#include "wa/recording_logger.h"
#include "wa/responders_media.h"
#include "wa/server_conn.h"
#include "wa/test_ca.h"

namespace wa::media::test {

using namespace std::chrono_literals;

// Real-time cap for what should end at once.
inline constexpr auto kCap = 30s;

// n bytes that are not all alike: byte i is i * step + start.
inline std::string pattern(size_t n, size_t step, size_t start) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * step + start);
  return s;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto facts = serviceFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    client::ClientDeps deps;
    deps.log = log;
    deps.clock = clock;
    deps.connector = connector;
    deps.facts = facts;
    deps.http = newCurlHttpClient({fakes::TestCA::get().caFile});
    deps.keepAlive = false;  // the tests move the clock; no pings on this scripted server
    deps.device = std::make_shared<store::Device>();
    cli = client::Client::create(std::move(deps), clientOptions());
    ASSERT_FALSE(cli->connect({}));
    server = connector->next();
    ASSERT_TRUE(server);
    cli->setLoggedIn(true);
    fakes::MediaConnAnswer a;
    a.hosts = {hostA.host(), hostB.host()};
    responder = std::make_unique<fakes::MediaConnResponder>(server, a);
    mc = std::make_unique<MediaClient>(cli, limits());
  }
  void TearDown() override {
    responder.reset();
    cli->disconnect();
  }
  virtual MediaLimits limits() { return {}; }
  virtual std::shared_ptr<const protocol::Facts> serviceFacts() { return fake::testFacts(); }
  virtual client::ClientOptions clientOptions() { return {}; }

  template <class F>
  static auto async(F f) {
    return std::async(std::launch::async, std::move(f));
  }
  // Runs time forward whenever the operation sleeps on the clock, until it ends.
  template <class T>
  T drive(std::future<T>& f) {
    auto until = std::chrono::steady_clock::now() + kCap;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) ADD_FAILURE() << "operation did not end";
      if (std::chrono::steady_clock::now() > until) break;
      if (clock->waitForSleepers(1, 20ms)) clock->advance(60s);
    }
    return f.get();
  }
  // Polls (real time, a fail-fast cap) until pred holds.
  template <class P>
  static bool eventually(P pred) {
    auto until = std::chrono::steady_clock::now() + kCap;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  size_t warnings(std::string_view text) const {
    kvt::LogLevel w = kvt::LogLevel::Warn;
    return log->count(text, &w);
  }

  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<client::Client> cli;
  std::shared_ptr<fakes::ServerConn> server;
  fakes::MediaHost hostA, hostB;
  std::unique_ptr<fakes::MediaConnResponder> responder;
  std::unique_ptr<MediaClient> mc;
};

}  // namespace wa::media::test
