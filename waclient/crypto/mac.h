// SHA-256, HMAC-SHA256 (one call or streamed) and constant-time comparison.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace wa::crypto {

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Equal length and equal bytes, in time that depends on the length only.
bool constantTimeEqual(std::string_view a, std::string_view b);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // The 32-byte digest; the object starts over afterwards.
  std::string finish();

 private:
  evp_md_ctx_st* ctx_;
};

class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  void update(std::string_view data);
  std::string finish();

 private:
  evp_mac_ctx_st* ctx_;
};

}  // namespace wa::crypto
