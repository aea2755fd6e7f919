/*
 * Checks the hash over a list of device addresses against values computed outside this code. One
 * test reads lines of addresses and their expected hash from a fixture file, parses them with
 * parseAD and hashes each list forwards and reversed. The other changes one part of an address at
 * a time and expects a different hash.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/msg_ids.h"
#include "vector_file.h"

namespace wa::client::test {
namespace {

JID parseAD(const std::string& text) {
  // user.agent:device@server
  size_t dot = text.find('.'), colon = text.find(':'), at = text.find('@');
  return JID(text.substr(0, dot), uint8_t(std::stoi(text.substr(dot + 1, colon - dot - 1))),
             uint16_t(std::stoi(text.substr(colon + 1, at - colon - 1))), text.substr(at + 1));
}

// Hashes computed by Python's hashlib (fixtures/make_participant_hash.py).
TEST(ParticipantHash, MatchesHashesComputedOutsideAndIgnoresOrder) {
  std::ifstream in(wa::testing::fixturePath("vectors/participant-hash.txt"));
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    size_t arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    std::vector<JID> devices;
    std::istringstream words(line.substr(0, arrow));
    for (std::string w; words >> w;) devices.push_back(parseAD(w));
    // Skips the four characters of the arrow and its spaces.
    std::string want = line.substr(arrow + 4);
    EXPECT_EQ(participantListHashV2(devices), want) << line;
    EXPECT_EQ(want.size(), 10u);
    std::reverse(devices.begin(), devices.end());
    EXPECT_EQ(participantListHashV2(devices), want) << "reversed: " << line;
    cases++;
  }
  // Keeps an empty or cut-off fixture from passing unnoticed.
  EXPECT_GE(cases, 5);
}

TEST(ParticipantHash, DependsOnEveryAddressPart) {
  const JID base("111", 0, 3, DefaultUserServer);
  const std::string h = participantListHashV2({base});
  JID device = base, agent = base, server = base, user = base;
  device.Device = 4;
  agent.RawAgent = 1;
  server.Server = "hosted";
  user.User = "112";
  for (const JID& j : {device, agent, server, user}) EXPECT_NE(participantListHashV2({j}), h) << j.ADString();
  EXPECT_NE(participantListHashV2({base, base}), h) << "a device listed twice is hashed twice";
}

}  // namespace
}  // namespace wa::client::test
