// Pairing by phone code: the code and the wrapped key (against values made with Python), the
// number checks, the whole exchange with the simulated phone, a wrong code, and the failures
// of the code notification.
#include "pair_fixture.h"
#include "vector_file.h"

namespace wa::pair::test {
namespace {

using wa::testing::readVectors;
using wa::testing::unhex;

// Five bytes are 40 bits, which split into eight 5-bit digits with no padding. All zero bits give
// "11111111", so '1' stands for 0, and all one bits give 'Z' for 31.
TEST(LinkingCode, Base32OverTheCodeAlphabet) {
  struct Case {
    std::string bytes, code;
  };
  // The inputs with zero bytes are built with an explicit length, since a plain C string would
  // stop at the first zero. The cases fix the bit order, high bits first: 0x80 starts with 10000,
  // so the first digit is 16, 'H'; a final 0x01 changes only the last digit; 08 42 10 84 21 is
  // 00001 eight times over, hence eight times '2'.
  for (const auto& c : {Case{std::string(5, '\0'), "11111111"}, Case{std::string(5, '\xff'), "ZZZZZZZZ"},
                        Case{std::string("\0\0\0\0\x01", 5), "11111112"},
                        Case{std::string("\x80\0\0\0\0", 5), "H1111111"},
                        Case{std::string("\x08\x42\x10\x84\x21", 5), "22222222"}}) {
    EXPECT_EQ(encodeLinkingCode(c.bytes), c.code);
  }
  EXPECT_EQ(formatLinkingCode("ABCD2345"), "ABCD-2345");
  EXPECT_EQ(phoneDigits("+1 (555) 000-1234"), "15550001234");
  EXPECT_EQ(phoneDigits("١٢٣ 45"), "45") << "ASCII digits only";
}

TEST(LinkCodeWrap, AgreesWithTheFixture) {
  auto cases = readVectors("link-code-wrap.txt", "COUNT");
  // Stops here if the vectors were not read in full; with an empty list the loop below would check
  // nothing and still pass.
  ASSERT_EQ(cases.size(), 2u);
  for (auto& c : cases) {
    std::string wrapped = unhex(c["WRAPPED"]);
    auto pub = unwrapLinkCodeKey(c["CODE"], wrapped);
    ASSERT_TRUE(pub.ok()) << pub.err.message();
    EXPECT_EQ(pub.value, unhex(c["PUB"]));
    // Wrapping takes its two leading parts as arguments, so the fixture's own 32 and 16 bytes can
    // be fed back in and the output compared byte for byte. The other 32 of the 80 bytes depend on
    // the code and the public key.
    auto again = wrapLinkCodeKey(c["CODE"], wrapped.substr(0, 32), wrapped.substr(32, 16), unhex(c["PUB"]));
    EXPECT_EQ(again.value, wrapped);
    // Only the first 80 bytes count; fewer are refused with their length.
    EXPECT_EQ(unwrapLinkCodeKey(c["CODE"], wrapped + std::string(16, 'x')).value, unhex(c["PUB"]));
    EXPECT_EQ(unwrapLinkCodeKey(c["CODE"], wrapped.substr(0, 79)).err.message(),
              "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79");
  }
}

TEST(LinkCodeWrap, AGeneratedKeyOpensOnlyWithItsCode) {
  auto eph = generateCompanionEphemeralKey();
  ASSERT_EQ(eph.code.size(), 8u);
  for (char ch : eph.code) EXPECT_NE(kLinkingCodeAlphabet.find(ch), std::string::npos) << ch;
  ASSERT_EQ(eph.wrapped.size(), kWrappedKeySize);
  EXPECT_EQ(unwrapLinkCodeKey(eph.code, eph.wrapped).value, crypto::AsBytes(eph.keyPair.Pub));
  std::string other = eph.code;
  // Swaps the first character for another one of the alphabet, whatever it was, so the changed
  // code is well formed and differs in every run.
  other[0] = other[0] == '1' ? '2' : '1';
  // Compares the key and not an error: a wrong code is not noticed when unwrapping, it just yields
  // other bytes. AWrongCodeFailsCleanly shows what follows from that.
  EXPECT_NE(unwrapLinkCodeKey(other, eph.wrapped).value, crypto::AsBytes(eph.keyPair.Pub));
}

TEST_F(PairTest, PhoneNumbersAreCheckedAfterStrippingBeforeSending) {
  auto server = up();
  struct Case {
    std::string number;
    const kvt::Sentinel* err;
  };
  // Length and leading zero are judged on the digits alone. "+12 (34) 56" has eleven characters
  // but strips to 123456, six digits, and is too short; "+0 12 345 67" strips to 01234567, long
  // enough but with a leading 0 where a country code belongs.
  for (const auto& c : {Case{"123456", &client::ErrPhoneNumberTooShort},
                        Case{"+12 (34) 56", &client::ErrPhoneNumberTooShort},
                        Case{"0123456789", &client::ErrInternationalPhoneNumberRequired},
                        Case{"+0 12 345 67", &client::ErrInternationalPhoneNumberRequired}}) {
    auto r = pairing->PairPhone({}, c.number, true, "1", "Chrome (Linux)");
    EXPECT_TRUE(kvt::is(r.err, *c.err)) << c.number << ": " << r.err.message();
  }
  idle();
  // The refusals come before any request goes out and before linking state is stored, so a later
  // attempt starts fresh.
  EXPECT_TRUE(server->record().empty());
  EXPECT_FALSE(pairing->hasPendingPhoneLinking());
}

// Starts a phone-code linking the way the bridge does: QR codes first, then the code.
struct Linking {
  PairTest::Scanned s;
  // shown is the code as PairPhone returns it, with the dash; typed is the same code without it,
  // as the phone uses it. typed stays empty if shown does not have nine characters.
  std::string shown, typed;
};

class PhoneCodeTest : public PairTest {
 protected:
  // Runs the first half of the exchange and returns with the linking pending. It uses EXPECT and
  // an early return because the ASSERT macros work only in functions returning void. The ref given
  // here is the one the code notification must repeat later.
  Linking start(const std::string& ref = "REF-1") {
    Linking l;
    l.s = scanFirstCode();
    // Bounded, so that a test that fails before the answer still ends.
    auto call = std::async(std::launch::async, [this] {
      auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
      return pairing->PairPhone(ctx, "+1 (555) 000-1234", true, "1", "Chrome (Linux)");
    });
    // PairPhone waits for the answer to its hello, so it runs on another thread while this one
    // plays the server. Calling it directly would block before the answer could be sent.
    auto hello = l.s.server->expect(fakes::stanza("iq", "md"));
    EXPECT_TRUE(hello);
    // Leaving here destroys the future, and a future from std::async waits for its task to end.
    // The timeout on the context is what lets that wait finish.
    if (!hello) return l;
    const Node& reg = hello->GetChildByTag("link_code_companion_reg");
    EXPECT_EQ(attr(reg, "stage"), "companion_hello");
    EXPECT_EQ(attr(reg, "should_show_push_notification"), "true");
    EXPECT_EQ(attr(*hello, "type"), "set");
    auto answer = phone.answerHello(*hello, ref);
    EXPECT_TRUE(answer.ok()) << answer.err.message();
    l.s.server->send(answer.value);
    EXPECT_EQ(call.wait_for(kCap), std::future_status::ready);
    auto code = call.get();
    EXPECT_TRUE(code.ok()) << code.err.message();
    l.shown = code.value;
    // Cuts out the dash at index 4, so "ABCD-2345" becomes "ABCD2345". The size check keeps substr
    // from throwing on a short string after a failure.
    l.typed = l.shown.size() == 9 ? l.shown.substr(0, 4) + l.shown.substr(5) : "";
    EXPECT_EQ(phone.helloAccountUser(), "15550001234") << "the number's digits alone";
    EXPECT_EQ(phone.helloNoisePub(), crypto::AsBytes(device->NoiseKey.Pub));
    EXPECT_EQ(phone.helloPlatformID(), "1");
    return l;
  }
};

TEST_F(PhoneCodeTest, PairsEndToEndAndDropsTheLinkingState) {
  auto l = start();
  ASSERT_EQ(l.shown.size(), 9u);
  EXPECT_EQ(l.shown[4], '-');
  EXPECT_TRUE(pairing->hasPendingPhoneLinking());
  // Read before the notification goes out, because finishing the exchange replaces the device's
  // ADV secret.
  const std::string qrSecret = device->AdvSecretKey();

  l.s.server->send(phone.codeNotification("n-1", l.typed, "REF-1"));
  EXPECT_TRUE(l.s.server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "n-1"; }));
  auto finish = l.s.server->expect([](const Node& n) {
    return n.Tag == "iq" && attr(n.GetChildByTag("link_code_companion_reg"), "stage") == "companion_finish";
  });
  ASSERT_TRUE(finish);
  // The JID is built from the stripped digits, not from the number as it was passed in with spaces
  // and brackets.
  EXPECT_EQ(attr(finish->GetChildByTag("link_code_companion_reg"), "jid"), "15550001234@s.whatsapp.net");
  auto adv = phone.openFinish(*finish);
  ASSERT_TRUE(adv.ok()) << adv.err.message();
  EXPECT_EQ(adv.value, device->AdvSecretKey()) << "both ends derived the same ADV secret";
  EXPECT_NE(adv.value, qrSecret);
  l.s.server->send(fakes::SimPhone::iqResult(*finish));

  // The phone authenticates the pairing with the secret it derived itself from the finish bundle,
  // so success here depends on both ends having agreed on it.
  l.s.server->send(phone.pairSuccess("ps-1", adv.value, crypto::AsBytes(device->IdentityKey.Pub)));
  auto answer = answerTo(*l.s.server, "ps-1");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(phone.checkPairDeviceSign(*answer, crypto::AsBytes(device->IdentityKey.Pub)));
  EXPECT_EQ(next(l.s.ch).Event, "success") << "the QR channel reports this way too";
  // The outcome is recorded on another thread, so the lists are read only after the wait.
  ASSERT_TRUE(outcomes->waitFor(1));
  EXPECT_EQ(outcomes->successes.size(), 1u);
  EXPECT_FALSE(pairing->hasPendingPhoneLinking());
  auto rows = container->GetAllDevices(sctx);
  ASSERT_EQ(rows.value.size(), 1u);
  EXPECT_EQ(rows.value[0]->AdvSecretKey(), adv.value);
  // Looks for the code both with and without the dash, and for the old ADV secret as well as the
  // new one.
  expectNothingSecretLogged({l.shown, l.typed, l.s.text, kvt::base64::encode(adv.value, kvt::base64::Form::Std),
                             kvt::base64::encode(qrSecret, kvt::base64::Form::Std)});
}

TEST_F(PhoneCodeTest, AWrongCodeFailsCleanly) {
  auto l = start();
  std::string wrong = l.typed;
  // Changes the last character to a different one that is still in the alphabet, so that only the
  // key derivation can tell the codes apart.
  wrong[7] = wrong[7] == 'Z' ? 'Y' : 'Z';
  l.s.server->send(phone.codeNotification("n-1", wrong, "REF-1"));
  // The finish goes out even so: the companion cannot see that the code was wrong and carries on
  // with a useless key.
  auto finish = l.s.server->expect([](const Node& n) {
    return n.Tag == "iq" && attr(n.GetChildByTag("link_code_companion_reg"), "stage") == "companion_finish";
  });
  ASSERT_TRUE(finish);
  auto adv = phone.openFinish(*finish);
  EXPECT_EQ(adv.err.message(), "key bundle does not open") << "the phone cannot read the bundle";
  l.s.server->send(fakes::SimPhone::iqResult(*finish));
  // The phone can only authenticate with what it has; the companion refuses it.
  l.s.server->send(phone.pairSuccess("ps-1", l.s.qr.advSecret, l.s.qr.identityPub));
  auto answer = answerTo(*l.s.server, "ps-1");
  ASSERT_TRUE(answer);
  // The QR code's secret no longer helps, because the companion put a new one in its place when it
  // finished, so the HMAC does not match.
  EXPECT_EQ(errorOf(*answer), std::make_pair(std::string("401"), std::string("hmac-mismatch")));
  EXPECT_EQ(next(l.s.ch).Event, "error");
  ASSERT_TRUE(outcomes->waitFor(1));
  EXPECT_EQ(outcomes->errors.size(), 1u);
  EXPECT_FALSE(pairing->hasPendingPhoneLinking()) << "the ephemeral state is gone";
  EXPECT_FALSE(device->ID());
  EXPECT_TRUE(container->GetAllDevices(sctx).value.empty());
  expectNothingSecretLogged({l.shown, l.typed, wrong});
}

TEST_F(PhoneCodeTest, CodeNotificationFailures) {
  auto reg = [](binary::Nodes children) {
    return std::make_shared<const Node>(Node{"notification", {{"type", "link_code_companion_reg"}},
                                             binary::Nodes{Node{"link_code_companion_reg", {}, std::move(children)}}});
  };
  // Wraps the value as binary content. The handler tells this from text: the case below with
  // "text" as its content is reported as a missing element.
  auto bytes = [](const char* tag, std::string b) { return Node{tag, {}, binary::Bytes(std::move(b))}; };
  // Must run before start(), while there is no linking to match the notification against.
  EXPECT_EQ(pairing->handleCodePairNotification({}, reg({})).message(),
            "received code pair notification without a pending pairing");

  auto l = start("REF-1");
  const std::string secret = device->AdvSecretKey();
  const std::string primary = phone.identityPub();
  struct Case {
    std::shared_ptr<const Node> node;
    std::string error;
  };
  // The order of the checks shows in the cases. The one with neither ref nor identity key is
  // refused for the ref, so that comes first. Eighty 'w' bytes pass as a wrapped key, since
  // unwrapping only checks the length, and so the last two cases get as far as the identity key.
  std::vector<Case> cases = {
      {std::make_shared<const Node>(Node{"notification", {}, binary::Nodes{}}),
       "missing <link_code_companion_reg> element in notification"},
      {reg({bytes("link_code_pairing_ref", "REF-2"), bytes("link_code_pairing_wrapped_primary_ephemeral_pub", std::string(80, 'w')),
            bytes("primary_identity_pub", primary)}),
       "pairing ref mismatch in code pair notification"},
      {reg({bytes("link_code_pairing_wrapped_primary_ephemeral_pub", std::string(80, 'w'))}),
       "pairing ref mismatch in code pair notification"},
      {reg({bytes("link_code_pairing_ref", "REF-1"), bytes("link_code_pairing_wrapped_primary_ephemeral_pub", std::string(79, 'w')),
            bytes("primary_identity_pub", primary)}),
       "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79"},
      {reg({bytes("link_code_pairing_ref", "REF-1"), Node{"link_code_pairing_wrapped_primary_ephemeral_pub", {}, "text"},
            bytes("primary_identity_pub", primary)}),
       "missing <link_code_pairing_wrapped_primary_ephemeral_pub> element in notification"},
      {reg({bytes("link_code_pairing_ref", "REF-1"), bytes("link_code_pairing_wrapped_primary_ephemeral_pub", std::string(80, 'w'))}),
       "missing <primary_identity_pub> element in notification"},
      {reg({bytes("link_code_pairing_ref", "REF-1"), bytes("link_code_pairing_wrapped_primary_ephemeral_pub", std::string(80, 'w')),
            bytes("primary_identity_pub", "short")}),
       "failed to compute identity shared key: "},
  };
  for (const auto& c : cases) {
    kvt::Error err = pairing->handleCodePairNotification({}, c.node);
    // Compares only the beginning, because the last case's message goes on with the text of the
    // underlying error.
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    // A refused notification must not touch the secret, or the QR code still on display would stop
    // working.
    EXPECT_EQ(device->AdvSecretKey(), secret) << c.error;
  }
  EXPECT_TRUE(pairing->hasPendingPhoneLinking()) << "a bad notification keeps the linking";

  // 96 bytes: the last 16 are ignored and the finish goes out.
  l.s.server->send(phone.codeNotification("n-96", l.typed, "REF-1", 96));
  // After all the refusals above, the same code and ref still complete the linking.
  auto finish = l.s.server->expect([](const Node& n) {
    return n.Tag == "iq" && attr(n.GetChildByTag("link_code_companion_reg"), "stage") == "companion_finish";
  });
  ASSERT_TRUE(finish);
  EXPECT_TRUE(phone.openFinish(*finish).ok());
  l.s.server->send(fakes::SimPhone::iqResult(*finish));
  // Failures through the router are logged, never answered beyond the ack.
  l.s.server->send(Node{"notification",
                        {{"from", JID("", DefaultUserServer)}, {"id", "n-bad"}, {"type", "link_code_companion_reg"}},
                        binary::Nodes{}});
  EXPECT_TRUE(l.s.server->expect([](const Node& n) { return n.Tag == "ack" && attr(n, "id") == "n-bad"; }));
}

}  // namespace
}  // namespace wa::pair::test
