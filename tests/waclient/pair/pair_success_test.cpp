// Pair-success with the simulated phone: the countersigned answer and the stored device (which
// survives reopening the store), every refusal with its answer, and a device left as it was.
#include "pair_fixture.h"
#include "pair/pair_success.h"
#include "store/noop.h"
#include "wa/memory_stores.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::pair::test {
namespace {

using Fault = fakes::SimPhone::Fault;

// The steps follow the protocol's order: scan, pair-success, the client's answer, the two channel
// items, the recorded event, and last the device read back from disk. A failure early in that
// chain usually explains the ones after it.
TEST_F(PairTest, QRPairingStoresTheDeviceAndSurvivesReopening) {
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub));
  auto answer = answerTo(*s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(*answer, "to"), "s.whatsapp.net");
  // A set error converts to true, so EXPECT_FALSE means the simulated phone accepted the device
  // signature in the answer. The second call is there just to print the reason.
  EXPECT_FALSE(phone.checkPairDeviceSign(*answer, s.qr.identityPub)) << phone.checkPairDeviceSign(*answer, s.qr.identityPub).message();
  EXPECT_EQ(next(s.ch).Event, "success");
  EXPECT_EQ(next(s.ch).Event, "closed");
  // The QR channel and the recorded events are separate outputs, so having read "closed" from the
  // channel does not prove that the event has been recorded. The vectors are read after this wait.
  ASSERT_TRUE(outcomes->waitFor(1));
  ASSERT_EQ(outcomes->successes.size(), 1u);
  const auto& ev = outcomes->successes[0];
  EXPECT_EQ(ev.ID, phone.companionJID());
  EXPECT_EQ(ev.LID, phone.companionLID());
  EXPECT_EQ(ev.BusinessName, "Vexa Bakery");
  EXPECT_EQ(ev.Platform, "android");
  ASSERT_TRUE(ev.Props);
  EXPECT_TRUE(ev.Props->ischatdblidmigrated());

  EXPECT_TRUE(cli->pairedFlag());
  EXPECT_TRUE(cli->expectedDisconnectEvent().isSet()) << "the server restarts the stream next";
  EXPECT_FALSE(cli->forceAutoReconnect);
  // The offset is kept in milliseconds: a server clock 123 seconds ahead gives 123'000.
  EXPECT_EQ(cli->serverTimeOffsetMs.load(), 123'000) << "server time minus the rounded local time";
  EXPECT_FALSE(connector->closedByClient->isSet()) << "a success does not disconnect";

  // Everything the login after the restart needs is on disk.
  const std::string advSecret = device->AdvSecretKey();
  // The secret is read from the live device just before, so the loaded device is compared with the
  // value this pairing really used.
  auto d = reopened();
  ASSERT_TRUE(d && d->ID());
  EXPECT_EQ(*d->ID(), phone.companionJID());
  EXPECT_EQ(d->LID(), phone.companionLID());
  EXPECT_EQ(d->BusinessName(), "Vexa Bakery");
  EXPECT_EQ(d->Platform(), "android");
  EXPECT_EQ(d->AdvSecretKey(), advSecret);
  ASSERT_TRUE(d->Account());
  EXPECT_EQ(d->Account()->accountsignaturekey(), phone.identityPub()) << "the stored account keeps the key";
  EXPECT_EQ(d->Account()->devicesignature().size(), 64u);
  EXPECT_EQ(d->Account()->accountsignature().size(), 64u);
  JID primaryLID(phone.account().lidUser, 0, 0, HiddenUserServer);
  auto key = crypto::ToKey32(phone.identityPub());
  // The address is the primary's LID user with ":0" for device 0, not the phone number and not the
  // companion's own device number.
  auto trusted = d->Identities()->IsTrustedIdentity(sctx, primaryLID.SignalAddressUser() + ":0", *key);
  EXPECT_TRUE(trusted.value);
  auto otherKey = *key;
  // The check above would also pass in a store that trusts an address it holds no key for.
  // Flipping one bit and expecting a refusal shows that a key is stored there and is compared.
  otherKey[0] ^= 1;
  auto untrusted = d->Identities()->IsTrustedIdentity(sctx, primaryLID.SignalAddressUser() + ":0", otherKey);
  EXPECT_FALSE(untrusted.value) << "the primary's key is stored under its LID, device 0";
  // companionJID() names a device, while the mapping is kept per user, so the device part is taken
  // off before the lookup.
  auto lidOfPN = container->LIDMap->GetLIDForPN(sctx, phone.companionJID().ToNonAD());
  EXPECT_EQ(lidOfPN.value.User, phone.account().lidUser);
  expectNothingSecretLogged({s.text, kvt::base64::encode(advSecret, kvt::base64::Form::Std)});
}

// Says which side is of the hosted type. The two flags vary independently, because the account's
// signature and the device's signature can each call for a different prefix.
struct HostedCase {
  bool account, device;
};
class HostedPairing : public PairTest, public ::testing::WithParamInterface<HostedCase> {};

// Both directions are covered. If the client checked the phone's data under the wrong prefix it
// would answer with an error instead of "result", and if it signed under the wrong one
// checkPairDeviceSign would return an error.
TEST_P(HostedPairing, PrefixesFollowTheAccountAndDeviceTypes) {
  fakes::SimPhone::Account acct;
  acct.hostedAccount = GetParam().account;
  acct.hostedDevice = GetParam().device;
  // The phone is replaced before the scan, so the pair-success and the later check of the answer
  // both come from the account with these flags.
  phone = fakes::SimPhone(acct);
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub));
  auto answer = answerTo(*s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(attr(*answer, "type"), "result");
  EXPECT_FALSE(phone.checkPairDeviceSign(*answer, s.qr.identityPub));
  EXPECT_EQ(next(s.ch).Event, "success");
}

INSTANTIATE_TEST_SUITE_P(Types, HostedPairing,
                         ::testing::Values(HostedCase{true, false}, HostedCase{false, true},
                                           HostedCase{true, true}));

// One fault planted in the pair-success, with the code and text the server must get and the error
// the application must see. The two differ on purpose: the server gets a short reason, the
// application the detailed one.
struct RefusalCase {
  Fault fault;
  std::string code, text;
  std::string error;  // the start of the error's text
};
class Refusals : public PairTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal has to show in four places: the answer to the server, the QR channel, the error event
// and the closed link. The device and the log are checked after these, when the pairing has come
// to its end.
TEST_P(Refusals, AnswerTheServerAndStoreNothing) {
  const auto& c = GetParam();
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub, c.fault));
  auto answer = answerTo(*s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(errorOf(*answer), std::make_pair(c.code, c.text));
  EXPECT_EQ(attr(*answer, "to"), "s.whatsapp.net");

  auto item = next(s.ch);
  EXPECT_EQ(item.Event, "error");
  // Just the start is compared, cut to the length of the expected text. The parse error, for
  // example, ends in ": " here and goes on with details that the test does not fix.
  EXPECT_EQ(item.Error.message().substr(0, c.error.size()), c.error);
  ASSERT_TRUE(outcomes->waitFor(1));
  ASSERT_EQ(outcomes->errors.size(), 1u);
  EXPECT_EQ(outcomes->errors[0].ID, phone.companionJID()) << "the event carries the request's values";
  // The channel item and the event must carry the same error text, so an application may listen to
  // either one.
  EXPECT_EQ(outcomes->errors[0].Error.message(), item.Error.message());
  EXPECT_TRUE(clientClosedLink()) << "a failed pairing disconnects";
  expectNothingPaired();
  expectNothingSecretLogged({s.text, kvt::base64::encode(s.qr.advSecret, kvt::base64::Form::Std)});
}

// Data that parses but fails a check is answered 401, and a container that cannot be parsed 500.
// The short key and short signature cases give a shorter prefix than the wrong signature case, as
// the rest of their text is not pinned.
INSTANTIATE_TEST_SUITE_P(
    Faults, Refusals,
    ::testing::Values(
        RefusalCase{Fault::WrongHMAC, "401", "hmac-mismatch", "invalid device identity HMAC in pair success message"},
        RefusalCase{Fault::WrongSignature, "401", "signature-mismatch", "invalid device signature in pair success message"},
        RefusalCase{Fault::ShortSignatureKey, "401", "signature-mismatch", "invalid device signature"},
        RefusalCase{Fault::ShortSignature, "401", "signature-mismatch", "invalid device signature"},
        RefusalCase{Fault::BadContainer, "500", "internal-error",
                    "failed to parse device identity container in pair success message: "}));

// The request with `device` in place of its "device" child (none: the child is left out).
Node withPairDevice(const Node& req, std::optional<Node> device) {
  const Node& ps = req.GetChildByTag("pair-success");
  // The other children are kept in their order and the replacement goes last, so a test built on
  // this must not depend on the position of "device".
  binary::Nodes kids;
  for (const auto& c : ps.GetChildren())
    if (c.Tag != "device") kids.push_back(c);
  if (device) kids.push_back(std::move(*device));
  // The copy keeps the request's own tag and attributes, above all the id that the answer is
  // matched by. Its content becomes the rebuilt pair-success alone.
  Node out = req;
  out.Content = binary::Nodes{Node{"pair-success", ps.Attrs, std::move(kids)}};
  return out;
}

struct DeviceCase {
  const char* name;
  std::optional<Node> device;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as raw bytes instead of its name.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
class UnusableDevices : public PairTest, public ::testing::WithParamInterface<DeviceCase> {};

// A device the server named badly could never log in: refused like any other pairing fault.
TEST_P(UnusableDevices, AreRefusedAndStoreNothing) {
  auto s = scanFirstCode();
  s.server->send(withPairDevice(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub), GetParam().device));
  auto answer = answerTo(*s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(errorOf(*answer), std::make_pair(std::string("500"), std::string("internal-error")));
  auto item = next(s.ch);
  EXPECT_EQ(item.Event, "error");
  // The answer's 500 is shared with other failures, so the error value is what shows that the
  // device child was the reason.
  EXPECT_TRUE(kvt::is(item.Error, ErrPairSuccessDevice)) << item.Error.message();
  ASSERT_TRUE(outcomes->waitFor(1));
  EXPECT_TRUE(outcomes->successes.empty());
  ASSERT_EQ(outcomes->errors.size(), 1u);
  EXPECT_TRUE(clientClosedLink());
  expectNothingPaired();
}

// Two well-formed addresses for the same device number. The cases below take them as the good
// half, so that one thing is wrong at a time and the refusal can be put down to it.
const JID kPairPN("15550001234", 0, 7, DefaultUserServer);
const JID kPairLID("987654321012345", 0, 7, HiddenUserServer);
// The last case holds a LID as a plain string, where the others hold JID values: the attribute's
// type counts, not just its text. Test names may not contain spaces, so they are built from the
// index, Case0 to Case7, and the readable name comes from PrintTo.
INSTANTIATE_TEST_SUITE_P(
    Devices, UnusableDevices,
    ::testing::Values(DeviceCase{"no device child", std::nullopt},
                      DeviceCase{"no LID", Node{"device", {{"jid", kPairPN}}, {}}},
                      DeviceCase{"no phone number", Node{"device", {{"lid", kPairLID}}, {}}},
                      DeviceCase{"LID on the group server",
                                 Node{"device", {{"jid", kPairPN}, {"lid", JID("987654321012345", "g.us")}}, {}}},
                      DeviceCase{"phone number without a user",
                                 Node{"device", {{"jid", JID("", DefaultUserServer)}, {"lid", kPairLID}}, {}}},
                      DeviceCase{"phone number on the LID server",
                                 Node{"device", {{"jid", kPairLID}, {"lid", kPairLID}}, {}}},
                      DeviceCase{"LID user with an @",
                                 Node{"device", {{"jid", kPairPN}, {"lid", JID("98@76", HiddenUserServer)}}, {}}},
                      DeviceCase{"LID as text", Node{"device", {{"jid", kPairPN}, {"lid", "987654321012345@lid"}}, {}}}),
    [](const ::testing::TestParamInfo<DeviceCase>& i) { return "Case" + std::to_string(i.index); });

// One pairing per device: a request after it, or sent right behind it, is refused without
// touching the device just paired, whoever's account it names.
TEST_F(PairTest, APairedDeviceRefusesFurtherPairSuccess) {
  // A different user on both servers, so a mix-up would show in the stored JID as well as in the
  // LID.
  fakes::SimPhone::Account otherAccount;
  otherAccount.pnUser = "15550009999";
  otherAccount.lidUser = "111122223333444";
  fakes::SimPhone other(otherAccount);
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub));
  // Sent without waiting for the first answer, so it can arrive while the first pairing is still
  // being worked on.
  s.server->send(other.pairSuccess("ps-2", s.qr.advSecret, s.qr.identityPub));
  auto first = answerTo(*s.server, "ps-1");
  auto second = answerTo(*s.server, "ps-2");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(attr(*first, "type"), "result");
  EXPECT_EQ(errorOf(*second), std::make_pair(std::string("500"), std::string("internal-error")));
  EXPECT_EQ(next(s.ch).Event, "success");
  ASSERT_TRUE(outcomes->waitFor(1));
  // The third request must meet a pairing that is completely over, unlike the second, so the tasks
  // have to end before it is sent.
  ASSERT_TRUE(pairingTasksEnded());

  s.server->send(other.pairSuccess("ps-3", s.qr.advSecret, s.qr.identityPub));
  auto third = answerTo(*s.server, "ps-3");
  ASSERT_TRUE(third);
  EXPECT_EQ(errorOf(*third), std::make_pair(std::string("500"), std::string("internal-error")));
  // The checks below are about things that must not happen. Giving the client time first keeps
  // them from passing just because a late event had not arrived yet.
  idle();
  ASSERT_TRUE(pairingTasksEnded());
  EXPECT_EQ(outcomes->successes.size(), 1u);
  EXPECT_TRUE(outcomes->errors.empty()) << "the pairing that happened did not fail";
  EXPECT_TRUE(cli->pairedFlag());
  EXPECT_FALSE(connector->closedByClient->isSet()) << "the paired client waits for the stream restart";
  EXPECT_FALSE(device->Deleted());
  ASSERT_TRUE(device->ID());
  EXPECT_EQ(*device->ID(), phone.companionJID());

  // Checks the disk as well as the live object: a refused request that wrote the other account to
  // the store would show only here.
  auto loaded = reopened();
  ASSERT_TRUE(loaded && loaded->ID());
  EXPECT_EQ(*loaded->ID(), phone.companionJID());
  EXPECT_EQ(loaded->LID(), phone.companionLID());
}

TEST_F(PairTest, WrongHMACIsLoggedAndMatchesItsErrorValue) {
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub, Fault::WrongHMAC));
  ASSERT_TRUE(outcomes->waitFor(1));
  // The error is matched by value, so callers can test for it without comparing text.
  EXPECT_TRUE(kvt::is(outcomes->errors.at(0).Error, client::ErrInvalidDeviceIdentityHMAC));
  EXPECT_EQ(warningsOf("Invalid HMAC from pair success message"), 1u);
}

TEST_F(PairTest, PrePairCallbackRefusesBeforeAnythingIsStored) {
  std::vector<std::string> asked;
  PairingOptions opts;
  // Returning false refuses the pairing. The arguments are recorded to show that the callback is
  // asked about the device named in the request, with its platform and business name.
  opts.PrePairCallback = [&](const JID& jid, const std::string& platform, const std::string& biz) {
    asked = {jid.String(), platform, biz};
    return false;
  };
  // The options are given when a client is made, so a new one is built before the scan.
  makeClient(opts);
  auto s = scanFirstCode();
  s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub));
  auto answer = answerTo(*s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(errorOf(*answer), std::make_pair(std::string("500"), std::string("internal-error")));
  ASSERT_TRUE(outcomes->waitFor(1));
  EXPECT_TRUE(kvt::is(outcomes->errors.at(0).Error, client::ErrPrePairCallbackRejected));
  EXPECT_EQ(asked, (std::vector<std::string>{phone.companionJID().String(), "android", "Vexa Bakery"}));
  EXPECT_FALSE(device->ID());
  EXPECT_FALSE(device->Account());
}

// Store failures after the checks: the answer is 500 and the device's fields are put back.
TEST_F(PairTest, StoreFailuresLeaveNothingHalfSet) {
  // failSave picks the store that breaks: the container's save, or the later write of the
  // primary's identity. deleted says whether a saved device has to be removed again.
  struct Case {
    const char* name;
    bool failSave;
    std::string error;
    bool deleted;
  };
  for (const Case& c : {Case{"save", true, "failed to save device store: disk full", false},
                        Case{"identity", false, "failed to store main device identity: disk full", true}}) {
    SCOPED_TRACE(c.name);
    auto mem = std::make_shared<fakes::MemoryContainer>();
    // Each round starts from an unpaired device, so values left by the round before cannot hide a
    // missing rollback.
    device = container->NewDevice();
    // In the first case the container itself fails, so nothing was saved. In the second mem
    // accepts the save and the identity store fails after it, so the saved device must be deleted.
    if (c.failSave) {
      device->SetContainer(mem);
      mem->fail = kvt::Error("disk full");
    } else {
      device->Initialize(std::make_shared<store::NoopStore>(kvt::Error("disk full")),
                         std::make_shared<fakes::MemoryLIDStore>(), mem);
    }
    // Replaced before the client is made, so that at(0) below is this round's error and not the
    // one from the round before.
    outcomes = std::make_shared<Outcomes>();
    makeClient();
    auto s = scanFirstCode();
    s.server->send(phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub));
    auto answer = answerTo(*s.server, "ps-1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(errorOf(*answer), std::make_pair(std::string("500"), std::string("internal-error")));
    ASSERT_TRUE(outcomes->waitFor(1));
    EXPECT_EQ(outcomes->errors.at(0).Error.message(), c.error);
    // Follows from the order of the writes: 0 deletes when the save failed, 1 when the identity
    // failed after a good save.
    EXPECT_EQ(mem->deletes.load(), c.deleted ? 1 : 0);
    EXPECT_EQ(device->Deleted(), c.deleted);
    EXPECT_FALSE(device->ID());
    EXPECT_TRUE(device->LID().IsEmpty());
    EXPECT_FALSE(device->Account()) << "the account set before the save is put back";
    EXPECT_EQ(device->BusinessName(), "");
    EXPECT_EQ(device->Platform(), "");
    EXPECT_FALSE(cli->pairedFlag());
    // The context is cancelled and the client dropped before a new context is made, because the
    // next round's client needs one that is not cancelled.
    appCancel();
    dropClient();
    std::tie(appCtx, appCancel) = kvt::Context().withCancel();
  }
}

// The id is what an answer is matched by, so a request without one cannot be answered. It is
// logged and leaves the device unpaired.
TEST_F(PairTest, PairSuccessWithoutIDIsIgnored) {
  auto s = scanFirstCode();
  Node req = phone.pairSuccess("ps-1", s.qr.advSecret, s.qr.identityPub);
  req.Attrs.erase("id");
  s.server->send(req);
  idle();
  EXPECT_TRUE(log->contains("Ignoring pair-success request without an id"));
  EXPECT_FALSE(device->ID());
}

// The checks alone, over bytes: what a fuzzer reaches.
TEST(CheckDeviceIdentity, MalformedContainersAreRefusedNotCrashed) {
  crypto::KeyPair id = crypto::NewKeyPair();
  // The lengths are given explicitly where a literal holds zero bytes or is not text, since
  // building from the pointer alone would stop at the first zero byte.
  for (std::string bytes : {std::string(), std::string("\x0a\xff", 2), std::string(3, '\xff'),
                            std::string("\x0a\x00\x12\x00", 4)}) {
    PairRefusal r;
    auto res = checkDeviceIdentity(std::string(32, 'a'), id, bytes, &r);
    EXPECT_FALSE(res.ok());
    // Either code is right, because some inputs fail at parsing and others may parse and then fail
    // a check.
    EXPECT_TRUE(r.code == 500 || r.code == 401);
  }
}

}  // namespace
}  // namespace wa::pair::test
