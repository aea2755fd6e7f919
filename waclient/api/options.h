// What an embedding program gives the public client: the production options, and the
// dependencies tests inject in their place.
#pragma once

#include <memory>
#include <string>

#include "client/core.h"
#include "client/http.h"
#include "protocol/facts.h"
#include "util/clock.h"

namespace wa::api {

struct Options {
  // The owner's protocol file; empty: the built-in facts only. A path that is set must load.
  std::string protocolFile;
  // A CA file to trust for the WebSocket instead of the system store (a local test server).
  std::string caFile;
  // Tests: the chat URL of a local fake server in place of the service's; empty: the service's.
  std::string chatURL;
  client::ClientOptions client;
};

// The seams a test replaces: service facts, time, the connection and HTTP.
struct ClientDeps {
  std::shared_ptr<const protocol::Facts> facts;  // null: the built-in facts
  std::shared_ptr<kvt::Clock> clock;             // null: real time
  std::shared_ptr<client::Connector> connector;  // null: Connect fails
  std::shared_ptr<client::HttpClient> http;      // may be null
  // Keep-alive pings; tests that move a fake clock far turn them off (nobody answers them).
  bool keepAlive = true;
};

}  // namespace wa::api
