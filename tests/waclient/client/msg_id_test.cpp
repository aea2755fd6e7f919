// Outgoing message ids: the form, the hash inputs (golden values computed with Python's
// hashlib), uniqueness, and the decimal ids of a Messenger-mode client.
#include <regex>
#include <set>

#include "client/msg_id_gen.h"
#include "client_fixture.h"
#include "store/device.h"

namespace wa::client::test {
namespace {

// Four fixed characters and 18 upper-case hex digits, which is 9 bytes of hash and 22 characters
// in all.
const std::regex kIDForm("3EB0[0-9A-F]{18}");

// The random part is fixed to the bytes 0 to 15, so the result depends on time and user alone. The
// first two cases differ only in the user and the last two only in the time, so each input is
// shown to count.
TEST(MessageIDFrom, MatchesHashOfTimeUserAndRandom) {
  std::string random;
  for (int i = 0; i < 16; ++i) random.push_back(static_cast<char>(i));
  struct Case {
    int64_t sec;
    const char* user;
    const char* want;
  } cases[] = {
      {1700000000, "123456789", "3EB022CEC316D7A23A6964"},
      {1700000000, "", "3EB0548FCCCE1A4485214D"},
      {0, "", "3EB0DBFB0EDD50EFE136F1"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageIDFrom(c.sec, c.user, random), c.want) << c.user;
}

class MessageIDTest : public ClientTest {};

// With the clock standing still, two ids of one client can differ only through their random part.
// The null client at the end of the list must also get a valid id.
TEST_F(MessageIDTest, IdsHaveTheFormAndDifferBetweenCallsAndClients) {
  auto paired = std::make_shared<store::Device>();
  paired->SetID(JID("123456789", 0, 3, DefaultUserServer));
  ClientDeps deps;
  deps.clock = clock;  // the same second for every id below
  deps.facts = facts;
  deps.device = paired;
  auto pairedCli = Client::create(std::move(deps));

  std::set<std::string> seen;
  const std::vector<const Client*> clients{cli.get(), cli.get(), pairedCli.get(), pairedCli.get(), nullptr};
  for (const Client* c : clients) {
    std::string id = GenerateMessageID(c);
    EXPECT_EQ(id.size(), kMessageIDLength);
    EXPECT_TRUE(std::regex_match(id, kIDForm)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated id " << id;
  }
}

TEST_F(MessageIDTest, MessengerClientUsesDecimalIdsFromTheClock) {
  ClientDeps deps;
  deps.clock = clock;
  deps.facts = facts;
  ClientOptions opts;
  // Having this config set is what switches GenerateMessageID to decimal ids.
  opts.MessengerConfig = MessengerConfig{"ua", "https://example.invalid", "wss://example.invalid"};
  auto fb = Client::create(std::move(deps), opts);
  std::string id = GenerateMessageID(fb.get());
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9]+"))) << id;
  int64_t n = std::stoll(id);
  // The milliseconds sit above the low 22 bits, so the shift drops the rest: at 1 ms, ids run from
  // 4194304 to 8388607.
  EXPECT_EQ(n >> 22, clock->nowMs());
}

}  // namespace
}  // namespace wa::client::test
