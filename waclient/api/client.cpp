#include "api/client.h"

namespace wa::api {

Client::Client(std::shared_ptr<store::Device> device, kvt::LoggerPtr logger, ClientDeps deps,
               client::ClientOptions opts) {
  client::ClientDeps core;
  core.device = std::move(device);
  core.log = std::move(logger);
  core.clock = std::move(deps.clock);
  core.connector = std::move(deps.connector);
  core.http = std::move(deps.http);
  core.facts = deps.facts ? std::move(deps.facts) : protocol::builtIn();
  core_ = client::Client::create(std::move(core), std::move(opts));
  install();
}

Client::~Client() = default;

kvt::Result<std::unique_ptr<Client>> Client::create(std::shared_ptr<store::Device> device,
                                                   kvt::LoggerPtr logger, Options options) {
  auto facts = protocol::load(options.protocolFile);
  if (facts.err) return kvt::errorf("loading the protocol file: %w", facts.err);
  ClientDeps deps;
  deps.facts = facts.value;
  deps.connector = productionConnector(device, logger, facts.value);
  // The media layer supplies the HTTP client; until then media requests are unavailable.
  return std::make_unique<Client>(std::move(device), std::move(logger), std::move(deps),
                                  std::move(options.client));
}

std::shared_ptr<client::Connector> productionConnector(const std::shared_ptr<store::Device>&,
                                                       const kvt::LoggerPtr&,
                                                       const std::shared_ptr<const protocol::Facts>&) {
  return nullptr;
}

void Client::install() {
  // The core's own handlers stand until the receiving, pairing and notification layers
  // register theirs here; the node table is read without a lock once connected.
}

kvt::Error Client::Connect() { return core_->connect(kvt::Context()); }
kvt::Error Client::ConnectContext(const kvt::Context& ctx) { return core_->connect(ctx); }
void Client::Disconnect() { core_->disconnect(); }
bool Client::IsConnected() const { return core_->isConnected(); }
bool Client::IsLoggedIn() const { return core_->isLoggedIn(); }

bool Client::WaitForConnection(kvt::Millis timeout) {
  auto [ctx, cancel] = kvt::Context().withTimeout(core_->clock(), timeout);
  bool ok = core_->waitForConnection(ctx);
  cancel();
  return ok;
}

uint32_t Client::AddEventHandler(client::EventHandler h) { return core_->AddEventHandler(std::move(h)); }
uint32_t Client::AddEventHandlerWithSuccessStatus(client::EventHandlerWithSuccessStatus h) {
  return core_->AddEventHandlerWithSuccessStatus(std::move(h));
}
bool Client::RemoveEventHandler(uint32_t id) { return core_->RemoveEventHandler(id); }
void Client::RemoveEventHandlers() { core_->RemoveEventHandlers(); }

kvt::Error Client::SetProxyAddress(const std::string& addr, client::SetProxyOptions opts) {
  return core_->SetProxyAddress(addr, opts);
}
void Client::SetProxy(std::optional<client::DialProxy> proxy, client::SetProxyOptions opts) {
  core_->SetProxy(std::move(proxy), opts);
}
void Client::SetMediaHTTPClient(std::shared_ptr<client::HttpClient> c) {
  core_->SetMediaHTTPClient(std::move(c));
}

}  // namespace wa::api
