/*
 * Draws bytes from OpenSSL's generator, throwing if that fails, and formats sixteen as UUID text.
 */
#include "util/uuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace kvt {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string newUUID() {
  std::string b = randomBytes(16);
  // The high nibble becomes version 4: 0xB7 turns into 0x47.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  char buf[37];
  // Read as signed char, 0xBF would sign-extend and print as ffffffbf.
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

}  // namespace kvt
