// A client on a fake clock, connected through the in-memory connector to a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/core.h"
#include "wa/facts.h"
#include "wa/recording_logger.h"
#include "wa/server_conn.h"

namespace wa::client::test {

using namespace std::chrono_literals;
using binary::Node;

// Real-time cap for waits that should end at once.
inline constexpr auto kCap = 30s;

// Connects through the in-memory connector and marks the client logged in; returns the server's end.
inline std::shared_ptr<fakes::ServerConn> connectLoggedIn(Client& cli, fakes::MemConnector& connector) {
  EXPECT_FALSE(cli.connect({}));
  auto s = connector.next();
  EXPECT_TRUE(s);
  cli.setLoggedIn(true);
  return s;
}

// Waits until the client has no task left, within the cap.
inline void waitIdle(Client& cli) {
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
  ASSERT_FALSE(cli.waitIdle(ctx));
  cancel();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts = fake::testFacts();
    connector = std::make_shared<fakes::MemConnector>(facts);
    cli = makeClient();
  }
  std::shared_ptr<Client> makeClient() {
    return Client::create(fakes::scriptedDeps(connector, facts, clock, log, nullptr));
  }
  std::shared_ptr<fakes::ServerConn> up() { return connectLoggedIn(*cli, *connector); }
  void idle() { waitIdle(*cli); }
  // Everything already handed to the io thread has been taken in.
  void flushIo() {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    auto flushed = std::make_shared<kvt::OneShot<bool>>();
    cli->io().post([flushed] { flushed->set(true); });
    ASSERT_FALSE(flushed->wait(ctx, nullptr));
    cancel();
  }
  template <class F>
  static auto async(F f) {
    return std::async(std::launch::async, std::move(f));
  }
  template <class T>
  static bool ready(std::future<T>& f, std::chrono::milliseconds limit = kCap) {
    return f.wait_for(limit) == std::future_status::ready;
  }
  // Waits (fail-fast, no sleeping) until the condition holds.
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

  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<fakes::MemConnector> connector;
  std::shared_ptr<Client> cli;
};

inline Node iqAnswer(const std::string& id, const std::string& type, binary::Value content = {}) {
  return Node{"iq", {{"id", id}, {"type", type}, {"from", JID("", DefaultUserServer)}}, std::move(content)};
}

inline std::string idOf(const Node& n) {
  const auto* v = n.Attrs.find("id");
  return v && v->text() ? *v->text() : "";
}

inline InfoQuery ping() {
  InfoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{Node{"ping", {}, {}}};
  return q;
}

}  // namespace wa::client::test
