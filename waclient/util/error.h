// Errors are values: a message, an optional sentinel identity, an optional typed payload and
// the causes it wraps. A default-constructed Error means "no error".
// Include guard, not #pragma once: this header is in a precompiled set.
#ifndef KVT_UTIL_ERROR_H
#define KVT_UTIL_ERROR_H

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kvt {

// A sentinel is compared by address: declare one per identity, e.g.
//   inline const Sentinel ErrNotConnected{"websocket not connected"};
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string msg);
  Error(const Sentinel& s);  // NOLINT: a sentinel converts to its error

  // A typed error whose payload can be recovered with as<T>().
  template <class T>
  static Error typed(std::string msg, T payload, std::vector<Error> causes = {}) {
    auto impl = std::make_shared<Impl>();
    impl->msg = std::move(msg);
    impl->payload = std::make_shared<const T>(std::move(payload));
    impl->payloadType = std::type_index(typeid(T));
    impl->causes = std::move(causes);
    return Error(std::move(impl));
  }
  // A message that keeps the given errors as causes (for %w and explicit wrapping).
  static Error wrapping(std::string msg, std::vector<Error> causes);
  // A message with a sentinel identity of its own.
  static Error withSentinel(std::string msg, const Sentinel& s, std::vector<Error> causes = {});

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const Sentinel* sentinel() const { return impl_ ? impl_->sentinel : nullptr; }

  template <class T>
  const T* payload() const {
    if (!impl_ || impl_->payloadType != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(impl_->payload.get());
  }

 private:
  struct Impl {
    std::string msg;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Does err, or anything it wraps at any depth, carry the sentinel's identity?
bool is(const Error& err, const Sentinel& s);

// The first payload of type T found in err or anything it wraps, or nullptr.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = err.payload<T>()) return p;
  for (const auto& c : err.causes())
    if (auto* p = as<T>(c)) return p;
  return nullptr;
}

// "context: cause", keeping cause.
Error wrap(const Error& cause, std::string_view context);

// A value and an error, both always present: some operations return a value also on failure.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}          // NOLINT
  Result(Error e) : err(std::move(e)) {}        // NOLINT
  Result(const Sentinel& s) : err(s) {}         // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

}  // namespace kvt

#endif  // KVT_UTIL_ERROR_H
