// Frame reassembly and the frame socket over an in-memory link.
#include <gtest/gtest.h>

#include <thread>

#include "socket/frame_socket.h"
#include "socket/io_thread.h"
#include "wa/mem_link.h"
#include "wa/recording_logger.h"

namespace wa::socket {
namespace {

std::string framed(std::string_view payload) {
  size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(payload);
  return out;
}

TEST(FrameReassembler, SplitsAndJoins) {
  const std::string a = framed("hello"), b = framed(std::string(300, 'b')), e = framed("");
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::vector<std::string> frames;
    int partialHeaders;
  };
  const Case cases[] = {
      {"two frames in one message", {a + b}, {"hello", std::string(300, 'b')}, 0},
      {"one frame over three messages", {b.substr(0, 10), b.substr(10, 200), b.substr(210)},
       {std::string(300, 'b')}, 0},
      {"message ends after one prefix byte", {a + b.substr(0, 1), b.substr(1)},
       {"hello", std::string(300, 'b')}, 1},
      {"message ends after two prefix bytes", {b.substr(0, 2), b.substr(2)},
       {std::string(300, 'b')}, 1},
      {"prefix split and rest merged with the next frame", {a.substr(0, 1), a.substr(1) + e + b},
       {"hello", "", std::string(300, 'b')}, 1},
      {"empty frame", {e}, {""}, 0},
  };
  for (const auto& c : cases) {
    FrameReassembler r;
    std::vector<std::string> got;
    int partial = 0;
    for (auto m : c.messages)
      partial += r.feed(m, [&](std::span<char> f) { got.emplace_back(f.data(), f.size()); });
    EXPECT_EQ(got, c.frames) << c.name;
    EXPECT_EQ(partial, c.partialHeaders) << c.name;
  }
}

TEST(FrameReassembler, WholeFrameIsAViewIntoTheMessage) {
  FrameReassembler r;
  std::string msg = framed("abc") + framed("de");
  std::vector<const char*> at;
  r.feed(msg, [&](std::span<char> f) { at.push_back(f.data()); });
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0], msg.data() + 3);
  EXPECT_EQ(at[1], msg.data() + 9);
}

struct Fixture : ::testing::Test {
  IoThread io;
  std::shared_ptr<fakes::MemDialer> dialer = std::make_shared<fakes::MemDialer>(io);
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  kvt::Context bg;
  // Real time only as a fail-fast cap on waits for the I/O thread, for the whole test: only a
  // failing wait runs into it, so it is generous for loaded two-core machines.
  kvt::Context capCtx = bg.withTimeout(kvt::RealClock::instance(), kvt::Millis(30000)).first;
  const kvt::Context& cap() { return capCtx; }

  std::shared_ptr<FrameSocket> socket() {
    FrameSocket::Options o;
    o.url = "ws://mem/ws/chat";
    o.headers = {{"Origin", "https://web.example"}};
    o.log = log;
    return FrameSocket::create(dialer, o);
  }
  std::shared_ptr<fakes::MemEnd> accept() {
    auto r = dialer->accepted.pop(cap());
    EXPECT_TRUE(r.ok());
    return r.value;
  }
  std::string next(fakes::MemEnd& end) {
    auto r = end.inbox.pop(cap());
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
};

using FrameSocketTest = Fixture;

TEST_F(FrameSocketTest, HeaderOnlyOnTheFirstFrameAndSizeLimit) {
  auto fs = socket();
  ASSERT_FALSE(fs->connect(bg));
  auto server = accept();
  EXPECT_EQ(dialer->dials()[0].headers[0].second, "https://web.example");
  ASSERT_FALSE(fs->sendFrame(bg, "one"));
  ASSERT_FALSE(fs->sendFrame(bg, "two"));
  EXPECT_EQ(next(*server), std::string(kConnHeader) + framed("one"));
  EXPECT_EQ(next(*server), framed("two"));

  std::string big(kFrameMaxSize - 1, 'x');
  ASSERT_FALSE(fs->sendFrame(bg, big));
  EXPECT_EQ(next(*server).size(), kFrameMaxSize - 1 + 3);
  big.push_back('x');
  auto err = fs->sendFrame(bg, big);
  EXPECT_TRUE(is(err, ErrFrameTooLarge));
  EXPECT_EQ(err.message(), "frame too large (got 16777216 bytes, max 16777216 bytes)");

  EXPECT_EQ(fs->connect(bg).message(), "frame socket is already open");
  EXPECT_EQ(dialer->dials().size(), 1u);
}

TEST_F(FrameSocketTest, FramesBeforeAndAfterTheHandlerKeepTheirOrder) {
  auto fs = socket();
  ASSERT_FALSE(fs->connect(bg));
  auto server = accept();
  server->send(framed("a") + framed("b"));
  EXPECT_EQ(fs->nextFrame(cap()).value, "a");  // the handshake reads the first
  kvt::Channel<std::string> got(8);
  server->send(framed("c"));
  std::this_thread::yield();
  fs->setFrameHandler([&](std::span<char> f) { got.tryPush(std::string(f.data(), f.size())); });
  server->send(framed("d"));
  for (const char* want : {"b", "c", "d"}) EXPECT_EQ(got.pop(cap()).value, want);
}

TEST_F(FrameSocketTest, CloseReportsOnceWithTheRightSide) {
  struct Case {
    const char* name;
    bool localFirst;  // local close 1000, then the read side ends
    bool wantRemote;
  };
  for (auto c : {Case{"local 1000", true, false}, Case{"peer drops", false, true}}) {
    auto fs = socket();
    ASSERT_FALSE(fs->connect(bg));
    auto server = accept();
    kvt::Channel<bool> reports(4);
    fs->setDisconnectHandler([&](const kvt::Context&, bool remote) { reports.tryPush(remote); });
    auto sockCtx = fs->context();
    if (c.localFirst) {
      fs->close(1000);
      fs->close(1000);
      EXPECT_EQ(server->inbox.pop(cap()).err.message(), "channel closed");
      EXPECT_EQ(server->peerCloseCode(), 1000);
    } else {
      server->close(std::nullopt);
    }
    EXPECT_EQ(reports.pop(cap()).value, c.wantRemote) << c.name;
    EXPECT_TRUE(sockCtx.done());
    EXPECT_FALSE(fs->isConnected());
    EXPECT_TRUE(is(fs->sendFrame(bg, "x"), ErrFrameSocketClosed));
    fs->close(0);
    EXPECT_FALSE(reports.tryPop().has_value()) << c.name << ": reported twice";
  }
  EXPECT_EQ(log->count("Error reading from websocket: unexpected EOF"), 1u);
}

TEST_F(FrameSocketTest, ContextEndClosesAndDialFailureWraps) {
  auto fs = socket();
  auto [ctx, cancel] = bg.withCancel();
  ASSERT_FALSE(fs->connect(ctx));
  auto server = accept();
  kvt::Channel<bool> reports(2);
  fs->setDisconnectHandler([&](const kvt::Context&, bool remote) { reports.tryPush(remote); });
  cancel();
  EXPECT_TRUE(reports.pop(cap()).value);
  EXPECT_EQ(log->count("Error reading from websocket"), 0u) << "a cancelled read is not an error";

  dialer->failWith(kvt::Error::typed("websocket: bad handshake", StatusCodeError{503}));
  auto fs2 = socket();
  auto err = fs2->connect(bg);
  EXPECT_TRUE(is(err, ErrWebsocketDialFailed));
  EXPECT_EQ(err.message(), "failed to dial whatsapp web websocket: websocket: bad handshake");
  ASSERT_NE(kvt::as<StatusCodeError>(err), nullptr);
  EXPECT_EQ(kvt::as<StatusCodeError>(err)->statusCode, 503);
  EXPECT_TRUE(fs2->context().done());
}

}  // namespace
}  // namespace wa::socket
