#include "client/core.h"

#include <cstdio>

#include "util/uuid.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;
using kvt::Millis;

NodePtr streamEndNode() {
  // Never destroyed: a client that ends on its own io thread while the process exits still
  // hands this node to its waiters.
  static const NodePtr* node =
      new NodePtr(std::make_shared<const binary::Node>(binary::Node{"xmlstreamend", {}, {}}));
  return *node;
}

std::string durationText(int64_t ms) {
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", int(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    sec += f;
  }
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + sec + "s";
}

std::shared_ptr<Client> Client::create(ClientDeps deps, ClientOptions opts) {
  std::shared_ptr<Client> core(new Client(std::move(deps), std::move(opts)), [](Client* c) {
    // The last reference went on one of the client's own threads, which goes on using the
    // client once it returns: the teardown, which waits for those threads, runs on another.
    if (c->onOwnThread())
      kvt::runAside([c] { delete c; });
    else
      delete c;
  });
  // The owners' handle shares the object, not its count: tasks keep the object, not the client
  // open.
  struct Owner {
    explicit Owner(std::shared_ptr<Client> c) : core(std::move(c)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { core->Close(); }
    std::shared_ptr<Client> core;
  };
  auto owner = std::make_shared<Owner>(core);
  return std::shared_ptr<Client>(owner, core.get());
}

Client::Client(ClientDeps deps, ClientOptions opts)
    : deps_(std::move(deps)),
      opts_(std::move(opts)),
      log_(kvt::orNoop(deps_.log)),
      recvLog_(log_->sub("Recv")),
      sendLog_(log_->sub("Send")),
      dict_(deps_.facts) {
  if (!deps_.clock) deps_.clock = std::shared_ptr<kvt::Clock>(&kvt::RealClock::instance(), [](kvt::Clock*) {});
  std::string two = kvt::randomBytes(2);
  uniqueID_ = std::to_string(uint8_t(two[0])) + "." + std::to_string(uint8_t(two[1])) + "-";
  paired_ = deps_.device && deps_.device->ID().has_value();
  io_ = std::make_shared<socket::IoThread>();
  tasks_ = std::make_unique<kvt::TaskGroup>(log_, kvt::Context(), kMaxClientTasks);

  // The layers above replace these; until then notifications and calls are acknowledged and
  // the rest is only logged.
  for (const char* tag : {"message", "status", "appdata", "receipt", "chatstate", "presence",
                          "success", "failure", "stream:error", "iq", "ib"}) {
    nodeHandlers_[tag] = [this](const Context&, NodePtr node) {
      log_->debugf("No handler installed for %s", node->Tag);
    };
  }
  nodeHandlers_["notification"] = [this](const Context& ctx, NodePtr node) {
    hooks_.notifications->handleNotification(ctx, *this, node);
  };
  nodeHandlers_["call"] = [this](const Context& ctx, NodePtr node) {
    hooks_.notifications->handleCallEvent(ctx, *this, node);
  };
}

Client::~Client() {
  Disconnect();
  tasks_->close();
}

bool Client::onOwnThread() const { return tasks_->onTaskThread() || io_->inThread(); }

void Client::Close() {
  if (closed_.exchange(true)) return;
  closeEvents();
  if (!onOwnThread()) {
    closeTasks();
    return;
  }
  // The caller is one of the tasks that would be waited for.
  auto self = shared_from_this();
  kvt::runAside([self] { self->closeTasks(); });
}

void Client::closeTasks() {
  Disconnect();
  auto left = tasks_->shutdown(*deps_.clock, kTaskEndWait);
  if (left.empty()) return;
  std::string names;
  for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
  log_->warnf("Tasks still running %s after the client was closed: %s", durationText(kTaskEndWait.count()), names);
}

// The connect gate and the lifecycle are in lifecycle.cpp.

std::shared_ptr<Client::Connection> Client::currentConnection() const {
  std::lock_guard lk(connMu_);
  return conn_;
}

bool Client::isConnected() const {
  std::lock_guard lk(connMu_);
  return liveLocked();
}

bool Client::liveLocked() const {
  // The transport may be gone before its close has been reported.
  return state_ == State::Connected && conn_ && conn_->link && conn_->link->isConnected();
}

void Client::setLoggedIn(bool on) {
  {
    std::lock_guard lk(connMu_);
    loggedIn_ = on;
  }
  connCv_.notify_all();
}

bool Client::waitForConnection(const Context& ctx) {
  std::unique_lock lk(connMu_);
  auto up = [&] { return liveLocked() && loggedIn_; };
  // A close that was asked for brings no reconnect to wait for.
  ctx.wait(connCv_, lk, [&] { return up() || expectedDisconnect_.isSet(); });
  return up();
}

Client::GateHold::GateHold(Client& c) : c_(c) {
  std::lock_guard lk(c_.connMu_);
  ++c_.gateHolds_;
}

Client::GateHold::~GateHold() {
  {
    std::lock_guard lk(c_.connMu_);
    --c_.gateHolds_;
  }
  c_.connCv_.notify_all();
}

void Client::notifyIdle() {
  std::lock_guard lk(idleMu_);
  idleCv_.notify_all();
}

Error Client::waitIdle(const Context& ctx) {
  // Frames already handed to the io thread reach the queue first.
  auto flushed = std::make_shared<kvt::OneShot<bool>>();
  io_->post([flushed] { flushed->set(true); });
  if (auto err = flushed->wait(ctx, nullptr)) return err;
  auto conn = currentConnection();
  if (!conn) return {};
  std::unique_lock lk(idleMu_);
  if (!ctx.wait(idleCv_, lk, [&] { return conn->ctx.done() || conn->pending == 0; }))
    return ctx.err();
  return {};
}

bool Client::spawn(std::string name, std::function<void(const Context&)> fn) {
  auto self = weak_from_this().lock();
  if (!self) return false;  // being destroyed
  return tasks_->spawn(std::move(name), [self = std::move(self), fn = std::move(fn)](const Context& ctx) mutable {
    // Released on the task itself, before the group sees it finish: the last reference may go
    // here, and the teardown must find this thread among the running ones.
    struct Release {
      std::shared_ptr<Client>& self;
      std::function<void(const Context&)>& fn;
      ~Release() {
        fn = nullptr;
        self.reset();
      }
    } release{self, fn};
    fn(ctx);
  });
}

std::shared_ptr<store::SignalSuite> Client::signalSuite() {
  std::lock_guard lk(signalMu_);
  if (!signal_ && deps_.device) {
    auto made = store::SignalSuite::create(deps_.device, log_->sub("Signal"));
    if (made.err) log_->errorf("Failed to set up the Signal protocol: %v", made.err);
    else signal_ = std::move(made.value);
  }
  return signal_;
}

void Client::setNodeHandler(const std::string& tag, NodeHandler h) { nodeHandlers_[tag] = std::move(h); }

// --- proxies ---

void Client::SetProxy(std::optional<DialProxy> proxy, SetProxyOptions opts) {
  {
    std::lock_guard lk(proxyMu_);
    if (!opts.NoWebsocket) {
      preLoginProxy_ = proxy;
      if (!opts.OnlyLogin) websocketProxy_ = proxy;
    }
  }
  if (!opts.NoMedia && deps_.http) {
    if (proxy) {
      std::string url = proxy->url;
      deps_.http->setProxy([url](const HttpRequest&) -> kvt::Result<std::optional<std::string>> {
        return std::optional<std::string>(url);
      });
    } else {
      deps_.http->setProxy(nullptr);
    }
  }
}

Error Client::SetProxyAddress(const std::string& addr, SetProxyOptions opts) {
  if (addr.empty()) {
    SetProxy(std::nullopt, opts);
    return {};
  }
  // The address may carry a password, so no error text repeats it.
  auto sep = addr.find("://");
  if (sep == std::string::npos || sep == 0) return Error("invalid proxy address: missing scheme");
  std::string scheme = addr.substr(0, sep);
  for (char& c : scheme) {
    if (!std::isalnum(uint8_t(c)) && c != '+' && c != '-' && c != '.')
      return Error("invalid proxy address: bad scheme");
    c = char(std::tolower(uint8_t(c)));
  }
  std::string rest = addr.substr(sep + 3);
  std::string hostPart = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = hostPart.rfind('@'); at != std::string::npos) hostPart = hostPart.substr(at + 1);
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    return kvt::errorf("unsupported proxy scheme %q", scheme);
  if (hostPart.empty()) return Error("invalid proxy address: missing host");
  SetProxy(DialProxy{scheme + "://" + rest}, opts);
  return {};
}

void Client::SetMediaHTTPClient(std::shared_ptr<HttpClient> c) { deps_.http = std::move(c); }

std::optional<DialProxy> Client::websocketProxy() const {
  std::lock_guard lk(proxyMu_);
  return websocketProxy_;
}

std::optional<DialProxy> Client::preLoginProxy() const {
  std::lock_guard lk(proxyMu_);
  return preLoginProxy_;
}

}  // namespace wa::client
