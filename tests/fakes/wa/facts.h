// Complete service facts for tests: the built-in ones, a unique test text in every empty
// dictionary slot, a test root key and serial, and a loopback chat URL.
#pragma once

#include <memory>
#include <string>

#include "protocol/facts.h"

namespace wa::fake {

inline constexpr const char* kTestChatURL = "ws://127.0.0.1/ws/chat";
inline constexpr uint32_t kTestIssuerSerial = 7;

// Test texts: "~s<i>" for single-byte entry i, "~d<dict>.<i>" for a double-byte entry. The
// root key is a fixed test value until the fake's trust chain supplies its own.
std::shared_ptr<const protocol::Facts> testFacts(const std::string& chatURL = kTestChatURL);

}  // namespace wa::fake
