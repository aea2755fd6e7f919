// A fresh device pairs through the bridge with the simulated phone over a real WebSocket: the
// phone reads the QR code back from the picture the bridge drew, links the device, and the
// bridge reports it connected. The events on the way are exactly those the interface follows.
#include <png.h>
#include <zbar.h>

#include "bridge_fixture.h"
#include "client/login.h"
#include "protocol/facts.h"
#include "util/base64.h"
#include "wa/phone_server.h"
#include "wa/sim_phone.h"
#include "world_fixture.h"

namespace kvt::bridgetest {
namespace {

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> gray;
};

// The PNG of a data URL as gray pixels; none when it is not a PNG data URL.
std::optional<Picture> pictureOf(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  auto png = base64::decode(url.substr(prefix.size()), base64::Form::Std);
  if (!png) return std::nullopt;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png->data(), png->size())) return std::nullopt;
  img.format = PNG_FORMAT_GRAY;
  Picture p{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  bool ok = png_image_finish_read(&img, nullptr, p.gray.data(), 0, nullptr);
  png_image_free(&img);
  if (!ok) return std::nullopt;
  return p;
}

// The texts of the QR codes a reader finds in the picture.
std::vector<std::string> readQR(const Picture& p) {
  using namespace zbar;
  std::vector<std::string> out;
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, p.width, p.height);
  zbar_image_set_data(image, p.gray.data(), p.gray.size(), nullptr);
  if (zbar_scan_image(scanner, image) > 0)
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s))
      out.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return out;
}

TEST(QRPicture, ReadsBackAsItsTextAndNothingElse) {
  const std::string text = ::wa::protocol::kQRLinkPrefix.data() + std::string("2@ref,AAAA,BBBB,CCCC,1");
  auto p = pictureOf(qrDataURL(text));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 320u);
  EXPECT_EQ(p->height, 320u);
  EXPECT_EQ(readQR(*p), std::vector<std::string>{text});
  // A blank picture of the same size holds no code: the reader is not just echoing.
  Picture blank{320, 320, std::vector<uint8_t>(320 * 320, 255)};
  EXPECT_TRUE(readQR(blank).empty());
}

class PairingTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    wa->setClientFactory([this](std::shared_ptr<::wa::store::Device> device, LoggerPtr,
                                const ::wa::client::ClientOptions& opts) -> Result<std::shared_ptr<::wa::api::Client>> {
      ::wa::client::LoginConfig cfg;
      cfg.device = device;
      cfg.facts = server.facts();
      cfg.clock = clock;
      cfg.log = log;
      ::wa::api::ClientDeps deps{server.facts(), clock, ::wa::client::newLoginConnector(cfg), nullptr};
      deps.keepAlive = false;
      return std::make_shared<::wa::api::Client>(std::move(device), log, std::move(deps), opts);
    });
  }
  void TearDown() override {
    wa.reset();
    BridgeTest::TearDown();
  }
  ::wa::fakes::PhoneServer server{[this] {
    ::wa::fakes::PhoneServer::Options o;
    o.clock = clock;
    return o;
  }()};
};

TEST_F(PairingTest, TheScannedPictureLinksTheDeviceAndTheBridgeConnects) {
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json&) { return n == "wa-qr"; }));

  // The phone reads the code from the picture, not from the raw text.
  std::string url;
  for (const auto& [n, p] : emitted.all())
    if (n == "wa-qr") url = p.get<std::string>();
  auto picture = pictureOf(url);
  ASSERT_TRUE(picture) << url.substr(0, 40);
  EXPECT_EQ(picture->width, 320u);
  EXPECT_EQ(picture->height, 320u);
  auto read = readQR(*picture);
  ASSERT_EQ(read.size(), 1u);
  auto qr = ::wa::fakes::SimPhone::parseQR(read[0], ::wa::protocol::kQRLinkPrefix);
  ASSERT_TRUE(qr) << "a linking code";
  EXPECT_EQ(qr->ref, "2@fakeRefOne==") << "the fake's first reference";
  ASSERT_FALSE(server.scan(read[0]));

  ASSERT_TRUE(emitted.waitStatus("bagli")) << [&] {
    std::string s;
    for (const auto& h : server.happenings()) s += h + "\n";
    return s;
  }();
  const std::string me = server.phone().account().pnUser + "@s.whatsapp.net";
  const auto all = emitted.all();
  ASSERT_EQ(all.size(), 4u);
  for (size_t i : {0, 1, 3}) EXPECT_EQ(all[i].first, "wa") << i;
  EXPECT_EQ(all[0].second, json({{"status", "baglaniyor"}, {"me", nullptr}}));
  EXPECT_EQ(all[1].second, json({{"status", "qr"}, {"me", nullptr}})) << "no QR text in the status";
  EXPECT_EQ(all[2].first, "wa-qr");
  EXPECT_EQ(all[2].second, json(url));
  EXPECT_EQ(all[3].second["status"], "bagli");
  EXPECT_EQ(all[3].second["me"]["jid"], me);
  EXPECT_EQ(all[3].second.size(), 2u) << all[3].second.dump();

  EXPECT_EQ(server.happenings(), (std::vector<std::string>{"registering", "offered", "scanned", "paired",
                                                           "logged-in", "connected"}));
  EXPECT_EQ(wa->MeJid(), me);
  EXPECT_TRUE(wa->HasSession());
  auto snap = wa->Snapshot();
  EXPECT_EQ(snap.status, "bagli");
  EXPECT_EQ(snap.qr, "") << "the code is forgotten once connected";
  expectQRTextKept(read[0], all, dir.path);
}

// Pairing by phone code over the wire: the bridge asks for a code with the owner's number, the
// owner types the code it showed into the phone, and the device is linked and connects.
class CodePairingTest : public WorldBridgeTest {};

TEST_F(CodePairingTest, TheCodeTypedIntoThePhoneLinksTheDevice) {
  ASSERT_FALSE(wa->Start("+1 555 000 1234"));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) { return n == "wa-pair" && p != ""; }));
  std::string code;
  for (const auto& [n, p] : emitted.all())
    if (n == "wa-pair") code = p;
  ASSERT_FALSE(world.enterCode(code));
  ASSERT_TRUE(emitted.waitStatus("bagli"));
  EXPECT_EQ(wa->MeJid(), "15550001234@s.whatsapp.net");
  EXPECT_TRUE(wa->HasSession());
  auto seen = world.happenings();
  for (const char* step : {"registering", "offered", "code requested", "code entered", "paired", "logged-in"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), step), seen.end()) << step;
  EXPECT_EQ(world.phone().helloAccountUser(), "15550001234");
  expectNotLogged(code, dir.path);
}

}  // namespace
}  // namespace kvt::bridgetest
