/*
 * Pins down the message padding, where the low four bits of a random byte choose a length of 1 to
 * 15 and each pad byte holds that length, and its removal, which is done for version 2 and skipped
 * for version 3.
 */
#include <gtest/gtest.h>

#include "crypto/padding.h"

namespace wa::crypto {
namespace {

TEST(Padding, LengthComesFromTheLowBitsWithZeroAsFifteen) {
  const struct {
    uint8_t random;
    size_t want;
  } cases[] = {{0x00, 15}, {0x10, 15}, {0x01, 1}, {0xf3, 3}, {0x0f, 15}, {0x2e, 14}};
  // 0x2e has low bits 14 and gives 14 bytes; 0x10 has low bits 0 and gives 15, so a message is not
  // left without padding.
  for (const auto& c : cases) {
    std::string p = padMessageWith("ab", c.random);
    ASSERT_EQ(p.size(), 2 + c.want) << int(c.random);
    EXPECT_EQ(p.substr(2), std::string(c.want, char(c.want)));
  }
  for (int i = 0; i < 64; ++i) {
    std::string p = padMessage("");
    ASSERT_GE(p.size(), 1u);
    ASSERT_LE(p.size(), 15u);
    EXPECT_EQ(p, std::string(p.size(), char(p.size())));
    auto back = unpadMessage(p, 2);
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value, "");
  }
}

TEST(Padding, Unpad) {
  const struct {
    std::string in;
    int version;
    std::string want;
    const char* err;
  } cases[] = {
      {std::string("hi\x03\x03\x03", 5), 2, "hi", nullptr},
      {std::string("hi\x02\x03", 4), 2, "", "plaintext doesn't have expected padding"},
      {std::string("hi\x00", 3), 2, std::string("hi\x00", 3), nullptr},
      {"", 2, "", "plaintext is empty"},
      {"", 3, "", nullptr},
      {std::string("\x05\x05", 2), 2, "", "plaintext doesn't have expected padding"},
      {std::string("raw\x03", 4), 3, std::string("raw\x03", 4), nullptr},
  };
  // In version 2 a last byte of 0 strips nothing, and a length above the text's own size is
  // refused like mismatched bytes.
  for (const auto& c : cases) {
    auto r = unpadMessage(c.in, c.version);
    if (c.err) {
      EXPECT_EQ(r.err.message(), c.err) << c.in.size();
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, c.want);
    }
  }
}

}  // namespace
}  // namespace wa::crypto
