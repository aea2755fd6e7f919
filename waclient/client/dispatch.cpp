// Event handlers: registered in order with process-wide ids, called in that order; the first
// failure stops a dispatch, and a crash in a handler is caught and logged.
#include <cxxabi.h>

#include <cstdlib>

#include "client/core.h"

namespace wa::client {

namespace {

std::atomic<uint32_t> handlerIDCounter{0};
// The client whose handlers this thread is calling, if any.
thread_local const Client* tDispatchingClient = nullptr;

std::string typeName(const Event& evt) {
  int status = 0;
  const char* mangled = evt.type().name();
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return "*" + out;
}

}  // namespace

uint32_t Client::AddEventHandler(EventHandler h) {
  return AddEventHandlerWithSuccessStatus([h = std::move(h)](const Event& evt) {
    h(evt);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus h) {
  uint32_t id = ++handlerIDCounter;
  std::unique_lock lk(eventMu_);
  eventHandlers_.push_back({std::move(h), id});
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock lk(eventMu_);
  for (auto it = eventHandlers_.begin(); it != eventHandlers_.end(); ++it) {
    if (it->id == id) {
      eventHandlers_.erase(it);
      return true;
    }
  }
  return false;
}

void Client::RemoveEventHandlers() {
  std::unique_lock lk(eventMu_);
  eventHandlers_.clear();
}

void Client::closeEvents() {
  eventsClosed_ = true;
  // A handler that ends the client returns on its own; waiting for it here would never end.
  if (tDispatchingClient == this) return;
  // Waits for the dispatches in flight.
  std::unique_lock lk(eventMu_);
  eventHandlers_.clear();
}

bool Client::dispatchEvent(const Event& evt) {
  std::shared_lock lk(eventMu_);
  struct Mark {
    const Client* before = tDispatchingClient;
    explicit Mark(const Client* c) { tDispatchingClient = c; }
    ~Mark() { tDispatchingClient = before; }
  } mark(this);
  for (const auto& h : eventHandlers_) {
    if (eventsClosed_) return false;
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      std::string type = typeName(evt);
      log_->errorf("Event handler panicked while handling a %T: %v\n%s", kvt::TypeName{type}, e.what(), "");
      return false;
    } catch (...) {
      std::string type = typeName(evt);
      log_->errorf("Event handler panicked while handling a %T: %v\n%s", kvt::TypeName{type}, "unknown exception", "");
      return false;
    }
  }
  return false;
}

}  // namespace wa::client
