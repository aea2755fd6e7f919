/*
 * Builds the payload a connecting client presents to the service. Two process-wide templates, one
 * for the client payload and one for the device properties, share a mutex; the setters edit them
 * in place, while the other functions hand out copies, so a change reaches only payloads built
 * after it. GetClientPayload copies the payload template, then fills in either registration keys
 * or login details, depending on whether the device has an ID.
 */
#include "store/client_payload.h"

#include <openssl/evp.h>

#include <charconv>
#include <mutex>

#include "proto/codec.h"
#include "store/device.h"
#include "util/format.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace wa::store {

namespace {

using Payload = WAWebProtobufsWa6::ClientPayload;
using Props = WACompanionReg::DeviceProps;

// One mutex covers both messages, because SetOSInfo must change them as a unit and
// GetClientPayload must read them as a matching pair. The constructor's values hold until a setter
// replaces them.
struct Templates {
  std::mutex mu;
  Payload payload;
  Props props;

  Templates() {
    auto* ua = payload.mutable_useragent();
    ua->set_platform(Payload::UserAgent::WEB);
    ua->mutable_appversion()->set_primary(ClientVersion.Primary);
    ua->mutable_appversion()->set_secondary(ClientVersion.Secondary);
    ua->mutable_appversion()->set_tertiary(ClientVersion.Tertiary);
    ua->set_mcc("000");
    ua->set_mnc("000");
    ua->set_osversion("0.1");
    ua->set_manufacturer("");
    ua->set_device("Desktop");
    ua->set_osbuildnumber("0.1");
    ua->set_releasechannel(Payload::UserAgent::RELEASE);
    ua->set_localelanguageiso6391("en");
    ua->set_localecountryiso31661alpha2("US");
    payload.mutable_webinfo()->set_websubplatform(Payload::WebInfo::WEB_BROWSER);
    payload.set_connecttype(Payload::WIFI_UNKNOWN);
    payload.set_connectreason(Payload::USER_ACTIVATED);

    props.set_os("waclient");
    props.mutable_version()->set_primary(0);
    props.mutable_version()->set_secondary(1);
    props.mutable_version()->set_tertiary(0);
    props.set_platformtype(Props::UNKNOWN);
    props.set_requirefullsync(false);
    auto* h = props.mutable_historysyncconfig();
    h->set_storagequotamb(10240);
    h->set_inlineinitialpayloadine2eemsg(true);
    h->set_supportcallloghistory(true);
    h->set_supportbotuseragentchathistory(true);
    h->set_supportcagreactionsandpolls(true);
    h->set_supportbizhostedmsg(true);
    h->set_supportrecentsyncchunkmessagecounttuning(true);
    h->set_supporthostedgroupmsg(true);
    h->set_supportfbidbotchathistory(true);
    h->set_supportmessageassociation(true);
    h->set_supportgrouphistory(true);
    h->set_thumbnailsyncdayslimit(60);
    h->set_supportmanushistory(true);
    h->set_supporthatchhistory(true);
  }
};

// Built on the first call, which C++ makes thread-safe for a local static. Callers get a reference
// to the shared object and must lock mu before touching either message.
Templates& templates() {
  static Templates t;
  return t;
}

// Most significant byte first whatever the host's byte order, and four characters even when some
// are zero: 0x00012345 gives the bytes 00 01 23 45.
std::string bigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

}  // namespace

std::string WAVersionContainer::String() const {
  return kvt::format("%d.%d.%d", Primary, Secondary, Tertiary);
}

// Hashes the dotted text without a terminating null, so for ClientVersion the input is
// "2.3000.1052556849". An MD5 digest is 16 bytes, which exactly fills the array.
std::array<uint8_t, 16> WAVersionContainer::Hash() const {
  std::string text = String();
  std::array<uint8_t, 16> out{};
  unsigned n = 0;
  // MD5 is what the service expects here; it is an identifier, not a safeguard.
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Computed once and then copied out; ClientVersion is a compile-time constant, so the cached value
// cannot go stale.
std::array<uint8_t, 16> ClientVersionHash() {
  static const std::array<uint8_t, 16> hash = ClientVersion.Hash();
  return hash;
}

std::unique_ptr<Payload> DefaultClientPayload() {
  auto& t = templates();
  std::lock_guard lk(t.mu);
  return std::make_unique<Payload>(t.payload);
}

std::unique_ptr<Props> DefaultDeviceProps() {
  auto& t = templates();
  std::lock_guard lk(t.mu);
  return std::make_unique<Props>(t.props);
}

// The version lands in two forms: {10, 0, 19045} becomes three numbers in the device properties
// and the text "10.0.19045" in both user agent fields. The name goes to the device properties
// alone.
void SetOSInfo(std::string_view name, WAVersionContainer version) {
  auto& t = templates();
  std::lock_guard lk(t.mu);
  t.props.set_os(std::string(name));
  t.props.mutable_version()->set_primary(version.Primary);
  t.props.mutable_version()->set_secondary(version.Secondary);
  t.props.mutable_version()->set_tertiary(version.Tertiary);
  std::string text = version.String();
  t.payload.mutable_useragent()->set_osversion(text);
  t.payload.mutable_useragent()->set_osbuildnumber(text);
}

void SetPlatformType(int platformType) {
  auto& t = templates();
  std::lock_guard lk(t.mu);
  // A number outside the enum is ignored without an error, and the earlier platform type stays.
  if (Props::PlatformType_IsValid(platformType))
    t.props.set_platformtype(static_cast<Props::PlatformType>(platformType));
}

kvt::Result<std::unique_ptr<Payload>> GetClientPayload(const Device& device) {
  // Read once, so the choice of branch and the login fields come from the same value even if
  // another thread changes the ID meanwhile.
  std::optional<JID> id = device.ID();
  if (id && id->IsEmpty()) return kvt::Error("GetClientPayload called with empty JID");
  std::unique_ptr<Payload> p;
  std::string props;
  {
    // The lock is held only while the templates are read; everything after this block works on
    // private copies. The properties are encoded here because that reads the shared message, and
    // only registration needs them.
    auto& t = templates();
    std::lock_guard lk(t.mu);
    p = std::make_unique<Payload>(t.payload);
    if (!id) {
      auto enc = waproto::Encode(t.props);
      if (!enc.ok()) return kvt::errorf("failed to encode device props: %w", enc.err);
      props = std::move(enc.value);
    }
  }
  if (!id) {
    auto* reg = p->mutable_devicepairingdata();
    reg->set_eregid(bigEndian32(device.RegistrationID));
    reg->set_ekeytype(std::string(1, '\x05'));
    reg->set_eident(std::string(crypto::AsBytes(device.IdentityKey.Pub)));
    // Dropping the first of four bytes leaves a three-byte big-endian number: key ID 258 becomes
    // 00 01 02. Only IDs up to 0xFFFFFF keep their full value.
    reg->set_eskeyid(bigEndian32(device.SignedPreKey.KeyID).substr(1));
    reg->set_eskeyval(std::string(crypto::AsBytes(device.SignedPreKey.Pair.Pub)));
    if (device.SignedPreKey.Signature)
      reg->set_eskeysig(std::string(crypto::AsBytes(*device.SignedPreKey.Signature)));
    auto hash = ClientVersionHash();
    reg->set_buildhash(std::string(crypto::AsBytes(hash)));
    reg->set_deviceprops(std::move(props));
    p->set_passive(false);
    p->set_pull(false);
    return p;
  }
  // The whole user part must be a decimal number that fits in 64 bits. "12345" gives 12345, while
  // an empty string, "123abc" (parsing stops before the end) or an overflowing number gives 0 and
  // no error.
  uint64_t user = 0;
  const std::string& u = id->User;
  auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), user);
  if (ec != std::errc() || end != u.data() + u.size()) user = 0;
  p->set_username(user);
  p->set_device(id->Device);
  p->set_passive(true);
  p->set_pull(true);
  p->set_liddbmigrated(true);
  // A value carried by the template would win; the template as built here sets none.
  if (!p->has_lc()) p->set_lc(1);
  return p;
}

}  // namespace wa::store
