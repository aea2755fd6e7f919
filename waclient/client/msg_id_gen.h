// Ids of outgoing messages: "3EB0" and 18 upper-case hex digits from a hash over the time, the
// own user and 16 secure random bytes; a Messenger-mode client uses decimal 64-bit ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace wa::client {

class Client;

inline constexpr std::string_view kMessageIDPrefix = "3EB0";
inline constexpr size_t kMessageIDLength = 22;

// Works on an absent client (real time, no user) and on an unpaired one.
std::string GenerateMessageID(const Client* cli);
// The Unix time in milliseconds shifted left by 22 bits, OR 22 random bits.
int64_t GenerateFacebookMessageID(kvt::Clock* clock = nullptr);

// The id for these inputs: the seconds as 8 bytes big-endian, then the user followed by
// "@c.us" when there is one, then the random bytes, hashed with SHA-256.
std::string messageIDFrom(int64_t unixSeconds, std::string_view ownUser, std::string_view random16);

}  // namespace wa::client
