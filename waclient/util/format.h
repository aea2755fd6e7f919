// Go-style formatting of the message formats the system's texts are written in:
// %v %s %d %q %x %X %f %g %e %t %c %T %w %%, with flags (- + 0 space #), width and precision.
// %w prints an error's text and, through errorf, keeps the error as a cause.
// Include guard, not #pragma once: this header is in a precompiled set.
#ifndef KVT_UTIL_FORMAT_H
#define KVT_UTIL_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace kvt {

// Names the type of a value for %T, e.g. fmtType("*events.Message").
struct TypeName {
  std::string_view name;
};

// Bytes print as text with %s/%v and as hex with %x.
struct Bytes {
  std::string_view data;
};

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Type, Bytes, Null };

  FmtArg(const char* s) : kind_(s ? Kind::Str : Kind::Null), str_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}                     // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}                   // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}                                  // NOLINT
  FmtArg(char c) : kind_(Kind::Int), i_(c) {}                                   // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  FmtArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::Float), f_(d) {}                     // NOLINT
  FmtArg(float d) : kind_(Kind::Float), f_(d) {}                      // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}              // NOLINT
  // A sentinel is kept as its own error here: converting it at the call would leave a pointer
  // to a temporary that is gone before the text is formatted.
  FmtArg(const Sentinel& s) : kind_(Kind::Err), owned_(s), owns_(true) {}  // NOLINT
  FmtArg(TypeName t) : kind_(Kind::Type), str_(t.name) {}             // NOLINT
  FmtArg(Bytes b) : kind_(Kind::Bytes), str_(b.data) {}               // NOLINT
  FmtArg(std::nullptr_t) : kind_(Kind::Null) {}                       // NOLINT

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  const Error* err() const { return owns_ ? &owned_ : err_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* err_ = nullptr;
  Error owned_;
  bool owns_ = false;
};

std::string vformat(std::string_view fmt, const FmtArg* args, size_t n,
                    std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string format(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(fmt, nullptr, 0);
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return vformat(fmt, args, sizeof...(A));
  }
}

// Formats the text and keeps every %w argument as a cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... a) {
  std::vector<Error> causes;
  if constexpr (sizeof...(A) == 0) {
    return Error(vformat(fmt, nullptr, 0));
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    std::string msg = vformat(fmt, args, sizeof...(A), &causes);
    return Error::wrapping(std::move(msg), std::move(causes));
  }
}

// Shortest round-trip text of a double in Go's %v form (1.5, 250000, 1e+06, 1.234567e+06).
std::string formatFloatV(double d);
// Go's strconv.Quote: double-quoted with escapes.
std::string quote(std::string_view s);

}  // namespace kvt

#endif  // KVT_UTIL_FORMAT_H
