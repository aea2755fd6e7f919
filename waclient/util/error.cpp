/*
 * Creates error records and searches their cause trees. A record is filled first and then held as
 * const, so copies of an Error can share it; is() walks from record to record through causes().
 */
#include "util/error.h"

namespace kvt {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Error(std::string msg) {
  auto impl = std::make_shared<Impl>();
  impl->msg = std::move(msg);
  impl_ = std::move(impl);
}

Error::Error(const Sentinel& s) {
  auto impl = std::make_shared<Impl>();
  impl->msg = std::string(s.text);
  impl->sentinel = &s;
  impl_ = std::move(impl);
}

// Causes that hold no error are dropped; the result is an error even when none remain.
Error Error::wrapping(std::string msg, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->msg = std::move(msg);
  for (auto& c : causes)
    if (c) impl->causes.push_back(std::move(c));
  return Error(std::move(impl));
}

Error Error::withSentinel(std::string msg, const Sentinel& s, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->msg = std::move(msg);
  impl->sentinel = &s;
  for (auto& c : causes)
    if (c) impl->causes.push_back(std::move(c));
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->msg : kEmpty; }
const std::vector<Error>& Error::causes() const { return impl_ ? impl_->causes : kNoCauses; }

// Searches depth first; two sentinels with equal text do not match.
bool is(const Error& err, const Sentinel& s) {
  if (!err) return false;
  if (err.sentinel() == &s) return true;
  for (const auto& c : err.causes())
    if (is(c, s)) return true;
  return false;
}

Error wrap(const Error& cause, std::string_view context) {
  // No error stays no error, so a result can be wrapped unchecked; "dial" around ErrCanceled gives
  // "dial: context canceled".
  if (!cause) return {};
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error::wrapping(std::move(msg), {cause});
}

}  // namespace kvt
