/*
 * Checks the printf-like formatter and the errors whose messages it builds. A table compares
 * finished strings verb by verb; then one error chain is wrapped and searched both by sentinel
 * identity and by payload type.
 */
#include <gtest/gtest.h>

#include "util/error.h"
#include "util/format.h"

namespace kvt {
namespace {

inline const Sentinel ErrSample{"sample sentinel"};
// Has no error base or message of its own: it is attached to an error and found again by its type.
struct IQErrorLike {
  int code;
};

// For %v, 250000.0 prints plain while 1e6 turns to exponent form, and likewise 0.0001 against
// 0.00001. A verb without an argument leaves a marker in the text.
TEST(Format, VerbsTable) {
  Error e("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%v", "x"), "x"},
      {format("%s and %d", std::string("a"), 42), "a and 42"},
      {format("%v", 1.5), "1.5"},
      {format("%v", 250000.0), "250000"},
      {format("%v", 1e6), "1e+06"},
      {format("%v", 1234567.0), "1.234567e+06"},
      {format("%v", 0.0001), "0.0001"},
      {format("%v", 0.00001), "1e-05"},
      {format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {format("%q", "çay"), "\"çay\""},
      {format("%x", Bytes{"\x01\xff"}), "01ff"},
      {format("%x", 255), "ff"},
      {format("%05d", 42), "00042"},
      {format("%-4s|", "ab"), "ab  |"},
      {format("%.2f", 3.14159), "3.14"},
      {format("%T", TypeName{"*events.Message"}), "*events.Message"},
      {format("%v", e), "boom"},
      {format("%v", true), "true"},
      {format("100%%"), "100%"},
      {format("%d"), "%!d(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errors, WrapKeepsIdentityAndPayload) {
  Error base(ErrSample);
  // The payload 404 and the cause ErrSample travel beside the text: both are found through the
  // outer wrap, though the message shows neither.
  Error typed = Error::typed("info query failed", IQErrorLike{404}, {base});
  Error outer = errorf("failed to get info: %w", typed);
  EXPECT_EQ(outer.message(), "failed to get info: info query failed");
  EXPECT_TRUE(is(outer, ErrSample));
  ASSERT_NE(as<IQErrorLike>(outer), nullptr);
  EXPECT_EQ(as<IQErrorLike>(outer)->code, 404);
  EXPECT_FALSE(is(Error("sample sentinel"), ErrSample));  // same text, other identity
  // An empty error stays empty when wrapped, so context can be added without testing for failure
  // first.
  EXPECT_TRUE(wrap(Error(), "ctx").ok());
  EXPECT_EQ(wrap(Error("x"), "ctx").message(), "ctx: x");

  Error fromSentinel = errorf("dial: %w (%d)", ErrSample, 7);  // a sentinel passed directly
  EXPECT_EQ(fromSentinel.message(), "dial: sample sentinel (7)");
  EXPECT_TRUE(is(fromSentinel, ErrSample));
}

}  // namespace
}  // namespace kvt
