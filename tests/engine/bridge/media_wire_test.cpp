// Customers' media over the wire: pictures and voice notes sealed by simulated customers, their
// files on the fake media host, fetched by the real bridge into the agent's rows.
#include <chrono>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "api/bridge.h"
#include "pictures.h"
#include "shop/media.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "world_fixture.h"

namespace kvt::bridgetest {
namespace {

using ::wa::JID;
using ::wa::binary::Node;
using MediaMsg = WAWebProtobufsE2E::Message;

constexpr const char* kPictureKeys = "WhatsApp Image Keys";
constexpr const char* kVoiceKeys = "WhatsApp Audio Keys";

std::string pnOfCustomer(int n) { return "90555200" + std::to_string(1000 + n); }
std::string chatOfCustomer(int n) { return pnOfCustomer(n) + "@s.whatsapp.net"; }

class MediaWireTest : public WorldBridgeTest {
 protected:
  void SetUp() override {
    WorldBridgeTest::SetUp();
    agent = agentOn(*wa, messenger, *clock);
    wa->OnMediaReady = [this](const std::string& jid) {
      {
        std::lock_guard lk(readyMu);
        ready.push_back(jid);
      }
      readyCv.notify_all();
    };
    for (int n = 0; n < kCustomers; ++n) world.addContact(pnOfCustomer(n), std::to_string(300000000 + n), "Müşteri");
    world.keys().setCount(40);
    saveCompanion();
    ASSERT_FALSE(wa->Start(""));
    ASSERT_TRUE(world.login());
    ASSERT_TRUE(emitted.waitStatus("bagli"));
    ASSERT_TRUE(world.upload());
  }
  void TearDown() override {
    wa.reset();
    agent.reset();
  }

  // A picture (or voice note) message of a hosted file.
  static MediaMsg mediaMessage(const ::wa::fakes::HostedMedia& h, bool voice, const std::string& caption = "") {
    MediaMsg m;
    auto fill = [&](auto* part) {
      part->set_url(h.url);
      part->set_directpath(h.directPath);
      part->set_mediakey(h.mediaKey);
      part->set_fileencsha256(h.fileEncSHA256);
      part->set_filesha256(h.fileSHA256);
      part->set_filelength(h.fileLength);
    };
    if (voice) {
      fill(m.mutable_audiomessage());
      m.mutable_audiomessage()->set_mimetype("audio/ogg; codecs=opus");
    } else {
      fill(m.mutable_imagemessage());
      m.mutable_imagemessage()->set_mimetype("image/jpeg");
      if (!caption.empty()) m.mutable_imagemessage()->set_caption(caption);
    }
    return m;
  }
  static std::string hostPath(const ::wa::fakes::HostedMedia& h) { return h.directPath.substr(0, h.directPath.find('?')); }

  // The customer's message, delivered; true once the client sent its receipt.
  bool send(int customer, const std::string& id, const MediaMsg& m) {
    ::wa::binary::Attrs a;
    a.set("notify", "Müşteri");
    if (world.deliver(JID(pnOfCustomer(customer), ::wa::DefaultUserServer), id, m.SerializeAsString(), a)) return false;
    return world.current()->expect([&](const Node& n) { return n.Tag == "receipt" && attr(n, "id") == id; }, kCap)
        .has_value();
  }
  // Waits until the fetch of the chat's media was settled this many times.
  bool readyFor(const std::string& jid, size_t times = 1) {
    std::unique_lock lk(readyMu);
    return readyCv.wait_for(lk, kCap, [&] { return size_t(std::count(ready.begin(), ready.end(), jid)) >= times; });
  }
  Row rowOf(const std::string& id) {
    auto rows = qAll("SELECT * FROM messages WHERE wa_id=?", {id});
    EXPECT_EQ(rows.size(), 1u) << id;
    return rows.empty() ? Row() : rows[0];
  }

  static constexpr int kCustomers = 3;
  testing::FakeMessenger messenger;
  std::unique_ptr<Agent> agent;
  std::mutex readyMu;
  std::condition_variable readyCv;
  std::vector<std::string> ready;
};

// A host that never answers one chat's picture holds up neither another chat's picture nor
// the order of a third chat's pictures.
TEST_F(MediaWireTest, AHostThatHangsForOneChatHoldsUpNoOtherChat) {
  const std::string png = testing::pngOf(testing::blocks(32, 24, 5));
  auto stuck = world.hostMedia(png, kPictureKeys);
  ::wa::fakes::MediaFault hang;
  hang.delay = std::chrono::minutes(10);  // cut short when the bridge ends
  world.media().setFault(hostPath(stuck), hang);
  ASSERT_TRUE(send(0, "HANG1", mediaMessage(stuck, false)));

  std::vector<::wa::fakes::HostedMedia> third;
  for (int i = 0; i < 3; ++i) third.push_back(world.hostMedia(testing::pngOf(testing::blocks(16, 16, 10 + i)), kPictureKeys));
  auto other = world.hostMedia(png, kPictureKeys);
  ASSERT_TRUE(send(1, "OTHER1", mediaMessage(other, false)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(2, "ORDER" + std::to_string(i), mediaMessage(third[i], false)));

  ASSERT_TRUE(readyFor(chatOfCustomer(1))) << "the other chat's picture came while the first host hangs";
  ASSERT_TRUE(readyFor(chatOfCustomer(2), 3));
  EXPECT_FALSE(rowOf("OTHER1").Str("media").empty());
  EXPECT_EQ(qAll("SELECT * FROM media_pending WHERE jid=?", {chatOfCustomer(0)}).size(), 1u);
  EXPECT_TRUE(rowOf("HANG1").Str("media").empty());

  // One chat's pictures are asked for in the order they came.
  std::vector<std::string> asked;
  for (const auto& r : world.media().requests())
    for (const auto& h : third)
      if (r.path == hostPath(h)) asked.push_back(r.path);
  std::vector<std::string> expected;
  for (const auto& h : third) expected.push_back(hostPath(h));
  EXPECT_EQ(asked, expected);
}

// What is kept of a customer's media is bounded; each refusal leaves a row that says what came.
TEST_F(MediaWireTest, KeptMediaAreBoundedAndEveryRefusalIsMarked) {
  // A valid 1×1 picture followed by megabytes of junk.
  const std::string padded = testing::pngOf(testing::blocks(1, 1, 3)) + std::string(6 << 20, 'x');
  const std::string large = testing::pngOf(testing::blocks(1600, 800, 4));
  const std::string ogg = std::string("OggS\0\2\0\0", 8);
  const WAMediaBounds roomy{0, 64 << 10, 50, 100ull << 20, 768};
  struct Case {
    std::string name;
    std::string plain;
    bool voice;
    WAMediaBounds bounds;
    int fault;  // a status the host answers for good; 0 none
    std::string state, kind;
    int side;  // the kept picture's longest side; 0: no picture kept; -1: the voice bytes kept
    uint64_t declared = 0;  // the length the message claims; 0: the file's own
  };
  WAMediaBounds noRoom = roomy;
  noRoom.freeFloor = UINT64_MAX / 4;
  WAMediaBounds oneADay = roomy;
  oneADay.dayFiles = 1;
  const Case cases[] = {
      {"a picture with junk after it is kept as the picture alone", padded, false, roomy, 0, "", "image", 1},
      {"a large picture is kept shrunk", large, false, roomy, 0, "", "image", 768},
      {"a phone's 48-megapixel photo is kept shrunk", testing::jpegBlocks(8000, 6000, 6), false, roomy, 0, "",
       "image", 768},
      {"a voice note within the cap", ogg + std::string(20 << 10, '\1'), true, roomy, 0, "", "audio", -1},
      {"a voice note over the cap", ogg + std::string(80 << 10, '\1'), true, roomy, 0, "saklanmadi", "audio", 0},
      {"below the disk's free floor", large, false, noRoom, 0, "saklanmadi", "image", 0},
      {"the chat's second picture of the day", large, false, oneADay, 0, "saklanmadi", "image", 0},
      {"gone from the host", large, false, roomy, 404, "indirilemedi", "image", 0},
      {"expired on the host", ogg + std::string(100, '\1'), true, roomy, 410, "indirilemedi", "audio", 0},
      {"refused by the host", large, false, roomy, 403, "indirilemedi", "image", 0},
      {"a picture that claims a gigabyte", large, false, roomy, 0, "saklanmadi", "image", 0, 1ull << 30},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wa->setMediaBounds(c.bounds);
    auto hosted = world.hostMedia(c.plain, c.voice ? kVoiceKeys : kPictureKeys);
    if (c.declared) hosted.fileLength = c.declared;
    if (c.fault) {
      ::wa::fakes::MediaFault f;
      f.status = c.fault;
      world.media().setFault(hostPath(hosted), f);
    }
    const std::string id = "KEPT" + std::to_string(++n);
    ASSERT_TRUE(send(0, id, mediaMessage(hosted, c.voice, "bu")));
    ASSERT_TRUE(readyFor(chatOfCustomer(0), n));
    auto row = rowOf(id);
    EXPECT_EQ(row.Str("media_state"), c.state);
    EXPECT_EQ(row.Str("kind"), c.kind);
    const std::string file = row.Str("media");
    EXPECT_EQ(file.empty(), c.side == 0);
    if (file.empty() || c.side == 0) continue;
    auto bytes = readMedia(file);
    ASSERT_FALSE(bytes.err);
    if (c.side < 0) {
      EXPECT_EQ(bytes.value, c.plain);
      continue;
    }
    EXPECT_EQ(bytes.value.substr(0, 2), "\xFF\xD8") << "kept as a JPEG";
    auto img = decodeImage(bytes.value);
    ASSERT_TRUE(img);
    EXPECT_EQ(std::max(img->w, img->h), c.side);
    EXPECT_LT(bytes.value.size(), size_t(1) << 20) << "none of what followed the picture is kept";
  }
  EXPECT_TRUE(qAll("SELECT * FROM media_pending").empty());
}

}  // namespace
}  // namespace kvt::bridgetest
