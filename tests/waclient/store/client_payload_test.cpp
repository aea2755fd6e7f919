/*
 * Checks the payload that GetClientPayload builds from a Device, and the version text and hash
 * that go with it. A device without an ID yields a registration payload with its public keys and
 * device properties, one with an ID yields a login payload, and an ID that is set but empty is an
 * error. The payloads start from templates shared by the whole process: SetOSInfo and
 * SetPlatformType change them, while building a payload must not.
 */
#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "proto/codec.h"
#include "store/client_payload.h"
#include "store/device.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace wa::store {
namespace {

// Writes two lower-case digits per byte, so 0x05 gives "05". The loop variable is unsigned because
// a negative char would index outside the digit table.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Has keys but no ID, which is what makes GetClientPayload choose registration. Both numeric IDs
// are 1, so the tests can see how many bytes each is padded to.
std::unique_ptr<Device> unpaired() {
  auto dev = std::make_unique<Device>();
  dev->IdentityKey = crypto::NewKeyPair();
  dev->SignedPreKey = crypto::CreateSignedPreKey(dev->IdentityKey, 1);
  dev->RegistrationID = 1;
  return dev;
}

TEST(ClientPayload, VersionAndHash) {
  EXPECT_EQ(ClientVersion.String(), "2.3000.1052556849");
  auto h = ClientVersionHash();
  // MD5("2.3000.1052556849"), computed independently with Python's hashlib.
  EXPECT_EQ(hex(crypto::AsBytes(h)), "697f267ddaf911401c994b5966ab14b3");
  EXPECT_EQ(WAVersionContainer({0, 2, 0}).String(), "0.2.0");
  EXPECT_EQ(hex(crypto::AsBytes(WAVersionContainer{0, 2, 0}.Hash())),
            "44b732a6709d52e07db0367d4938965c");
}

TEST(ClientPayload, RegistrationPayload) {
  // These settings hold for the process and must come before the payload is built. They also stay
  // in force for tests that run later.
  SetOSInfo("Vexa AI Assistant", {0, 2, 0});
  SetPlatformType(WACompanionReg::DeviceProps::DESKTOP);
  auto dev = unpaired();
  auto r = GetClientPayload(*dev);
  ASSERT_TRUE(r.ok()) << r.err.message();
  const auto& p = *r.value;
  ASSERT_TRUE(p.has_devicepairingdata());
  const auto& reg = p.devicepairingdata();
  // The same value 1 takes four big-endian bytes as registration ID and three as signed pre-key
  // ID.
  EXPECT_EQ(hex(reg.eregid()), "00000001");
  EXPECT_EQ(hex(reg.eskeyid()), "000001");
  EXPECT_EQ(hex(reg.ekeytype()), "05");
  EXPECT_EQ(reg.eident(), crypto::AsBytes(dev->IdentityKey.Pub));
  EXPECT_EQ(reg.eskeyval(), crypto::AsBytes(dev->SignedPreKey.Pair.Pub));
  EXPECT_EQ(reg.eskeysig(), crypto::AsBytes(*dev->SignedPreKey.Signature));
  EXPECT_EQ(reg.buildhash(), crypto::AsBytes(ClientVersionHash()));
  // Presence is checked along with the value: false has to be set explicitly, as an unset field
  // would also read as false.
  EXPECT_TRUE(p.has_passive() && !p.passive());
  EXPECT_TRUE(p.has_pull() && !p.pull());
  EXPECT_FALSE(p.has_username() || p.has_device() || p.has_lc());

  WACompanionReg::DeviceProps props;
  // The device properties travel as serialized bytes inside the payload and need a decode of their
  // own.
  ASSERT_FALSE(waproto::Decode(reg.deviceprops(), &props));
  EXPECT_EQ(props.os(), "Vexa AI Assistant");
  EXPECT_EQ(props.version().primary(), 0u);
  EXPECT_EQ(props.version().secondary(), 2u);
  EXPECT_EQ(props.version().tertiary(), 0u);
  EXPECT_EQ(props.platformtype(), WACompanionReg::DeviceProps::DESKTOP);
  EXPECT_EQ(props.historysyncconfig().storagequotamb(), 10240u);
  EXPECT_EQ(props.historysyncconfig().thumbnailsyncdayslimit(), 60u);
  EXPECT_FALSE(props.historysyncconfig().has_fullsyncdayslimit());
  EXPECT_EQ(p.useragent().osversion(), "0.2.0");
  EXPECT_EQ(p.useragent().osbuildnumber(), "0.2.0");
  EXPECT_EQ(p.useragent().platform(), WAWebProtobufsWa6::ClientPayload::UserAgent::WEB);
  // This is the last part of the version text 2.3000.1052556849.
  EXPECT_EQ(p.useragent().appversion().tertiary(), 1052556849u);
  EXPECT_TRUE(p.useragent().has_manufacturer());
  EXPECT_EQ(p.connecttype(), WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
}

TEST(ClientPayload, LoginPayload) {
  struct Case {
    std::string user;
    uint16_t device;
    uint64_t username;
  };
  // A numeric user becomes the username, and 905551112233 needs more than 32 bits. "1a" and the
  // empty user are no numbers: they give 0, and the payload is still built.
  const Case cases[] = {{"905551112233", 7, 905551112233ull}, {"1a", 2, 0}, {"", 1, 0}};
  for (const auto& c : cases) {
    auto dev = unpaired();
    dev->SetID(JID(c.user, 0, c.device, DefaultUserServer));
    auto r = GetClientPayload(*dev);
    ASSERT_TRUE(r.ok()) << r.err.message();
    const auto& p = *r.value;
    EXPECT_EQ(p.username(), c.username) << c.user;
    EXPECT_EQ(p.device(), c.device);
    EXPECT_TRUE(p.passive() && p.pull() && p.liddbmigrated());
    EXPECT_EQ(p.lc(), 1);
    EXPECT_FALSE(p.has_devicepairingdata());
  }
  auto dev = unpaired();
  dev->SetID(JID());
  auto r = GetClientPayload(*dev);
  EXPECT_EQ(r.err.message(), "GetClientPayload called with empty JID");
  EXPECT_FALSE(r.value);
}

TEST(ClientPayload, BuildingLeavesTemplatesUnchanged) {
  // Taken before any payload is built, so that the comparison at the end covers both kinds.
  std::string before, propsBefore;
  ASSERT_TRUE(DefaultClientPayload()->SerializeToString(&before));
  ASSERT_TRUE(DefaultDeviceProps()->SerializeToString(&propsBefore));
  auto reg = unpaired();
  auto logged = unpaired();
  logged->SetID(JID("1", 0, 1, DefaultUserServer));
  ASSERT_TRUE(GetClientPayload(*reg).ok());
  auto r = GetClientPayload(*logged);
  ASSERT_TRUE(r.ok());
  // Changing the returned payload must not reach the template, which it would if the two shared a
  // message.
  r.value->set_username(99);
  std::string after, propsAfter;
  ASSERT_TRUE(DefaultClientPayload()->SerializeToString(&after));
  ASSERT_TRUE(DefaultDeviceProps()->SerializeToString(&propsAfter));
  EXPECT_EQ(before, after);
  EXPECT_EQ(propsBefore, propsAfter);
  EXPECT_FALSE(DefaultClientPayload()->has_devicepairingdata());
  EXPECT_FALSE(DefaultClientPayload()->has_lc());
}

}  // namespace
}  // namespace wa::store
