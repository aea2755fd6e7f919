// The sales agent on a bridge of the fake world, asking the fake Gemini with a test key: a
// customer's message goes through the intake and a turn, and the reply back through the bridge.
#pragma once

#include <cstdlib>
#include <memory>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "world_fixture.h"

namespace kvt::bridgetest {

inline std::unique_ptr<Agent> wireAgent(::kvt::fakes::FakeGemini& gemini, WA& wa, FakeClock& clock) {
  setenv("KVT_GEMINI_BASE_URL", gemini.baseURL().c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);
  setenv("no_proxy", "127.0.0.1", 1);
  auto secrets = std::make_shared<memSecrets>();
  EXPECT_FALSE(secrets->Set("profile:p1", "test-key"));
  testing::activeProfileSettings();
  Agent::Deps d;
  d.model = std::make_shared<geminiModel>();
  d.secrets = secrets;
  d.messenger = &wa;
  d.clock = &clock;
  d.emit = [](std::string_view, const json&) {};
  d.rand = [] { return 0.5; };
  d.now = [&clock] { return clock.nowMs(); };
  auto agent = std::make_unique<Agent>(std::move(d));
  wa.OnMessage = [a = agent.get()](const InMsg& m) { return a->OnIncoming(m); };
  return agent;
}

}  // namespace kvt::bridgetest
