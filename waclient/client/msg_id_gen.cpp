/*
 * Builds ids for outgoing messages. GenerateMessageID collects the time, the user and fresh random
 * bytes, then hands them to messageIDFrom, which depends on its arguments alone; a Messenger
 * configuration diverts it to the numeric generator instead.
 */
#include "client/msg_id_gen.h"

#include "client/core.h"
#include "crypto/mac.h"
#include "util/uuid.h"

namespace wa::client {

std::string messageIDFrom(int64_t unixSeconds, std::string_view ownUser, std::string_view random16) {
  std::string data;
  data.reserve(8 + ownUser.size() + 5 + random16.size());
  const auto t = static_cast<uint64_t>(unixSeconds);
  // Most significant byte first: 1700000000 becomes 00 00 00 00 65 53 F1 00.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((t >> shift) & 0xFF));
  if (!ownUser.empty()) {
    data.append(ownUser);
    data.append("@c.us");
  }
  data.append(random16);
  const std::string hash = crypto::sha256(data);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(kMessageIDPrefix);
  // Nine hash bytes give 18 digits, which with the four-character prefix make kMessageIDLength.
  for (size_t i = 0; i < 9; ++i) {
    const auto b = static_cast<unsigned char>(hash[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

int64_t GenerateFacebookMessageID(kvt::Clock* clock) {
  const int64_t nowMs = (clock ? *clock : kvt::RealClock::instance()).nowMs();
  const std::string r = kvt::randomBytes(4);
  uint32_t n = 0;
  for (char c : r) n = (n << 8) | static_cast<unsigned char>(c);
  // The mask keeps 22 of the 32 random bits, so they cannot spill into the time. The result stays
  // positive while the time is below 2^41 ms.
  return static_cast<int64_t>((static_cast<uint64_t>(nowMs) << 22) | (n & 0x3FFFFFu));
}

std::string GenerateMessageID(const Client* cli) {
  kvt::Clock* clock = cli ? &cli->clock() : nullptr;
  if (cli && cli->options().MessengerConfig) return std::to_string(GenerateFacebookMessageID(clock));
  const int64_t nowMs = (clock ? *clock : kvt::RealClock::instance()).nowMs();
  std::string user;
  if (cli && cli->store()) {
    if (auto id = cli->store()->ID()) user = id->User;
  }
  return messageIDFrom(nowMs / 1000, user, kvt::randomBytes(16));
}

}  // namespace wa::client
