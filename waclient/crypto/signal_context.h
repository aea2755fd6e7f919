// The Signal protocol library's global context: crypto on OpenSSL, a recursive lock, its log
// routed to debug. The library's headers stay in the .cpp files.
#pragma once

#include <memory>

#include "util/error.h"
#include "util/log.h"

struct signal_context;  // the library's type

namespace wa::crypto {

class SignalContext {
 public:
  static kvt::Result<std::shared_ptr<SignalContext>> create(kvt::LoggerPtr log = nullptr);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  signal_context* raw() const;
  // The lock the library takes around its session and group operations; recursive, so a store
  // callback running under it may take it again.
  void lock();
  void unlock();

 private:
  struct Impl;
  explicit SignalContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A process-wide context for stateless calls (signatures); created on first use.
SignalContext& SharedSignalContext();

}  // namespace wa::crypto
