// Shared pieces of the agent tests: a recording messenger, an event log and an agent on a fake
// clock over a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/db.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "shop/media.h"
#include "test_env.h"
#include "util/clock.h"

namespace kvt::testing {

class FakeMessenger : public Messenger {
 public:
  struct Sent {
    std::string kind, jid, text, image;
  };
  void MarkRead(const std::string& jid, const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    std::string all;
    for (auto& i : ids) all += (all.empty() ? "" : ",") + i;
    log.push_back({"read", jid, all, ""});
  }
  std::string MeJid() override { return me; }
  Result<std::string> SendImage(const std::string& jid, const std::string& image, const std::string& caption) override {
    std::lock_guard lk(mu);
    log.push_back({"image", jid, caption, image});
    return "IMG" + std::to_string(log.size());
  }
  Result<std::string> SendText(const std::string& jid, const std::string& text) override {
    if (onSendText) onSendText();
    std::lock_guard lk(mu);
    log.push_back({"text", jid, text, ""});
    if (!failWith.empty()) return Result<std::string>("", Error(failWith));
    return "TXT" + std::to_string(log.size());
  }
  std::string Status() override { return "bagli"; }
  void Typing(const std::string& jid, bool on) override {
    std::lock_guard lk(mu);
    log.push_back({on ? "typing-on" : "typing-off", jid, "", ""});
  }
  std::vector<Sent> sent() {
    std::lock_guard lk(mu);
    return log;
  }

  std::mutex mu;
  std::vector<Sent> log;
  std::string me;
  std::string failWith;
  std::function<void()> onSendText;  // runs as a text leaves, before it is logged
};

class EventLog {
 public:
  EmitFn fn() {
    return [this](std::string_view name, const json& p) {
      std::lock_guard lk(mu);
      events.emplace_back(std::string(name), p);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return events.size();
  }
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

// A model request's size beyond its fixed parts (the system prompt, the tool declarations), and
// the room the JSON around each message's text may take besides the request budget.
inline size_t variablePart(const fakes::Request& r) {
  json body = r.json();
  body.erase("systemInstruction");
  body.erase("tools");
  body.erase("generationConfig");
  return body.dump().size();
}
inline constexpr size_t kFraming = 8 * 1024;

// The date of a Monday at least a week after nowMs: inside the booking horizon, on an open day.
inline std::string mondayAWeekAhead(int64_t nowMs) {
  std::time_t t = static_cast<std::time_t>(nowMs / 1000) + 7 * 86400;
  std::tm day{};
  localtime_r(&t, &day);
  while (day.tm_wday != 1) {
    t += 86400;
    localtime_r(&t, &day);
  }
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &day);
  return date;
}

// Turns on the agent with one AI profile, so that the reply rules let turns through.
inline void activeProfileSettings() {
  auto r = setSettings(json::parse(R"({"ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini",
      "name":"Test","model":"gemini-test","caps":{"text":true,"tools":true}}]}})"));
  ASSERT_TRUE(r.ok()) << r.err.message();
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok);
    std::filesystem::create_directories(db.path / "medya");
    setMediaDir(db.path / "medya");
    startAgent(nullptr, nullptr);
  }
  void TearDown() override { agent.reset(); }

  // (Re)creates the agent on the fake clock, messenger and event log.
  void startAgent(std::shared_ptr<Model> model, std::shared_ptr<SecretStore> secrets) {
    agent.reset();
    Agent::Deps d;
    d.model = std::move(model);
    d.secrets = std::move(secrets);
    d.messenger = &wa;
    d.clock = &clock;
    d.emit = events.fn();
    d.rand = [] { return 0.5; };
    d.now = [this] { return clock.nowMs(); };
    agent = std::make_unique<Agent>(std::move(d));
  }

  InMsg text(const std::string& jid, const std::string& waId, const std::string& body) {
    InMsg m;
    m.Jid = jid;
    m.Phone = jid.substr(0, jid.find('@'));
    m.PushName = "Ayşe";
    m.WaID = waId;
    m.Kind = "text";
    m.Text = body;
    m.Ts = clock.nowMs();
    return m;
  }
  Row conv(const std::string& jid) {
    auto rows = qAll("SELECT * FROM conversations WHERE jid=?", {jid});
    return rows.empty() ? Row{} : rows[0];
  }

  EngineDb db;
  FakeClock clock;
  FakeMessenger wa;
  EventLog events;
  std::unique_ptr<Agent> agent;
};

// An agent whose model is the Gemini adapter pointed at the scripted fake, with the active
// profile "p1" and its key.
class GeminiAgentTest : public AgentTest {
 protected:
  void SetUp() override {
    setenv("KVT_GEMINI_BASE_URL", gemini.baseURL().c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    AgentTest::SetUp();
    auto secrets = std::make_shared<memSecrets>();
    ASSERT_FALSE(secrets->Set("profile:p1", "test-key"));
    startAgent(std::make_shared<geminiModel>(), secrets);
    activeProfileSettings();
  }
  void TearDown() override {
    AgentTest::TearDown();
    unsetenv("KVT_GEMINI_BASE_URL");
  }
  fakes::FakeGemini gemini;
};

}  // namespace kvt::testing
