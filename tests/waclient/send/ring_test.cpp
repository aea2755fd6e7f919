// The recent-send ring: eviction after 256 recordings, the persistent retry store behind it,
// and concurrent recording and lookup.
#include <thread>

#include "send/ring.h"
#include "store/noop.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace wa::send {
namespace {

using namespace std::chrono_literals;

// Every call builds a separate message, so no two recordings share one object.
MessagePtr text(const std::string& t) {
  auto m = std::make_shared<WAWebProtobufsE2E::Message>();
  m->set_conversation(t);
  return m;
}

const JID kChat("123", DefaultUserServer);

// A default ring has no retry store, so only the in-memory part is under test. Recordings id0 to
// id255 fill the 256 places. The 257th, id256, takes the place of id0 and leaves id1 alone, which
// shows that exactly one entry goes and that it is the oldest.
TEST(RecentMessagesTest, The257thRecordingEvictsTheFirst) {
  RecentMessages ring;
  for (int i = 0; i < 256; ++i) ASSERT_FALSE(ring.addRecentMessage({}, kChat, "id" + std::to_string(i), text("m"), nullptr));
  EXPECT_FALSE(ring.getRecentMessage(kChat, "id0").IsEmpty());
  ASSERT_FALSE(ring.addRecentMessage({}, kChat, "id256", text("m"), nullptr));
  EXPECT_TRUE(ring.getRecentMessage(kChat, "id0").IsEmpty());
  EXPECT_FALSE(ring.getRecentMessage(kChat, "id1").IsEmpty());
  EXPECT_EQ(ring.getRecentMessage(kChat, "id256").wa->conversation(), "m");
  // The key is chat and id together.
  EXPECT_TRUE(ring.getRecentMessage(JID("124", DefaultUserServer), "id256").IsEmpty());
}

// An event buffer that records what it is given and can be made to fail.
class RecordingBuffer final : public store::NoopStore {
 public:
  // The failure check comes before the push, so a failed add leaves nothing in adds. The views are
  // copied into strings because they need not outlive the call.
  kvt::Error AddOutgoingEvent(const store::Ctx&, const JID& chat, std::string_view id,
                              std::string_view format, std::string_view plaintext) override {
    std::lock_guard lk(mu);
    if (failAdd) return kvt::Error("disk full");
    adds.push_back({chat.String(), std::string(id), std::string(format), std::string(plaintext)});
    return {};
  }
  // Failed purges are counted too, so purges is the number of attempts and not of successes.
  kvt::Error DeleteOldOutgoingEvents(const store::Ctx&) override {
    std::lock_guard lk(mu);
    ++purges;
    return failPurge ? kvt::Error("locked") : kvt::Error();
  }
  struct Add {
    std::string chat, id, format, plain;
  };
  std::mutex mu;
  std::vector<Add> adds;
  int purges = 0;
  bool failAdd = false, failPurge = false;
};

// Rings made here hold the address of the fixture's clock and must not outlive it. Each call of
// ring() gives a new ring over the same device and buffer, so recorded adds and purge counts carry
// over from one ring to the next within a test.
class RetryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device->Initialize(buffer, buffer, buffer);
  }
  RecentMessages ring() { return RecentMessages({true, device, &clock}); }
  std::shared_ptr<RecordingBuffer> buffer = std::make_shared<RecordingBuffer>();
  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  kvt::FakeClock clock;
};

TEST_F(RetryStoreTest, StoresEncodedMessagesAndPurgesAtMostTwiceADay) {
  RecentMessages r = ring();
  auto fb = std::make_shared<WAMsgApplication::MessageApplication>();
  fb->mutable_metadata()->set_frankingversion(1);
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "A", text("hello"), nullptr));
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "B", nullptr, fb));
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "C", nullptr, nullptr));  // nothing to store
  // Asserted, not just expected, because the lines below index adds[0] and adds[1].
  ASSERT_EQ(buffer->adds.size(), 2u);
  EXPECT_EQ(buffer->adds[0].format, "wa");
  // Parsing the stored bytes back shows that they are a complete encoded message, without tying
  // the test to one byte layout.
  WAWebProtobufsE2E::Message back;
  ASSERT_TRUE(back.ParseFromString(buffer->adds[0].plain));
  EXPECT_EQ(back.conversation(), "hello");
  EXPECT_EQ(buffer->adds[1].format, "fb");
  EXPECT_EQ(buffer->adds[1].chat, kChat.String());
  EXPECT_EQ(buffer->purges, 1);  // the first add purges; the next ones within 12 h do not

  // The limit is exclusive: at exactly 12 h after the first purge the add for D does not purge,
  // and one second later the add for E does.
  clock.advance(12h);
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "D", text("x"), nullptr));
  EXPECT_EQ(buffer->purges, 1);
  clock.advance(1s);
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "E", text("x"), nullptr));
  EXPECT_EQ(buffer->purges, 2);
}

TEST_F(RetryStoreTest, StoreFailuresFailTheRecordingAndLeaveTheRingUnchanged) {
  struct Case {
    bool failAdd, failPurge;
    const char* want;
  } cases[] = {
      {true, false, "failed to add message to retry store: disk full"},
      {false, true, "failed to clear old messages from retry store: locked"},
  };
  // Both flags are set in every round, so the first case's add failure does not leak into the
  // second. The new ring lets both cases use the ID "A" without seeing each other's entries.
  for (const auto& c : cases) {
    RecentMessages r = ring();
    buffer->failAdd = c.failAdd;
    buffer->failPurge = c.failPurge;
    kvt::Error err = r.addRecentMessage({}, kChat, "A", text("x"), nullptr);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(r.getRecentMessage(kChat, "A").IsEmpty()) << c.want;
  }
  // A failed purge is tried again on the next recording.
  buffer->failPurge = false;
  RecentMessages r = ring();
  // The counter already holds the attempts of the cases above, so the check is relative to it.
  int before = buffer->purges;
  ASSERT_FALSE(r.addRecentMessage({}, kChat, "A", text("x"), nullptr));
  EXPECT_EQ(buffer->purges, before + 1);
}

// Four threads record 500 IDs each, 2000 different ones in all, into a ring of 256. Thread and
// index form the ID, as in "2-17", so no recording repeats another's key.
TEST(RecentMessagesTest, ConcurrentRecordingAndLookupKeepTheRingBounded) {
  RecentMessages ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(ring.addRecentMessage({}, kChat, id, text(id), nullptr));
        auto got = ring.getRecentMessage(kChat, id);
        // The other threads may push out an entry before its own thread looks it up, so an empty
        // result is allowed. An entry that is found must carry its own ID as text, which would
        // expose a mix-up of keys and messages.
        if (!got.IsEmpty()) {
          EXPECT_EQ(got.wa->conversation(), id);
        }
      }
    });
  }
  // Counting starts after the joins, so nothing can be evicted between two lookups.
  for (auto& th : threads) th.join();
  int present = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 500; ++i)
      present += !ring.getRecentMessage(kChat, std::to_string(t) + "-" + std::to_string(i)).IsEmpty();
  // With 2000 distinct recordings the ring must be exactly full: fewer hits would mean lost or
  // doubled places, more would mean that it grew past its bound.
  EXPECT_EQ(present, 256);
}

}  // namespace
}  // namespace wa::send
