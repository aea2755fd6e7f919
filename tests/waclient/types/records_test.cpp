/*
 * Checks the plain record types and the conversions around them: message sources as text, Unix
 * counts turned into times, receipt and error texts, blocklist matching and the JSON forms. JSON
 * is tested from three sides: populated and bare values go out and back through roundTrip, exact
 * spellings are compared with literal text, and malformed input has to come back as an error. The
 * tests build their own values and share no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "types/records.h"

namespace wa {
namespace {

// A std::string, so that "5@" + kPnServer in the expected texts is a string concatenation.
const std::string kPnServer(DefaultUserServer);

// A broadcast chat alone is not enough: a message from me counts as an incoming broadcast once
// BroadcastListOwner is set as well. The status address gives false here, with neither IsFromMe
// nor an owner set.
TEST(Records, BroadcastAndSourceString) {
  MessageSource fromMe;
  fromMe.Chat = JID("1234", BroadcastServer);
  fromMe.Sender = JID("1", kPnServer);
  fromMe.IsFromMe = true;
  EXPECT_FALSE(fromMe.IsIncomingBroadcast());
  fromMe.BroadcastListOwner = JID("1", kPnServer);
  EXPECT_TRUE(fromMe.IsIncomingBroadcast());
  MessageSource status;
  status.Chat = StatusBroadcastAddress();
  EXPECT_FALSE(status.IsIncomingBroadcast());

  // With Chat equal to Sender a single address is printed; otherwise the sender comes first and
  // the chat follows after " in ".
  MessageSource direct;
  direct.Chat = direct.Sender = JID("5", kPnServer);
  EXPECT_EQ(direct.SourceString(), "5@" + kPnServer);
  direct.Sender.Device = 2;  // differs in one field: both are printed
  EXPECT_EQ(direct.SourceString(), "5:2@" + kPnServer + " in 5@" + kPnServer);
  MessageInfo group;
  group.Chat = JID("123-456", GroupServer);
  group.Sender = JID("7", HiddenUserServer);
  EXPECT_EQ(group.SourceString(), "7@lid in 123-456@g.us");
}

// Time counts from outside, signed and unsigned: the extremes are clamped to the ends a Time
// holds, in every unit, and ordinary values are exact.
TEST(Records, TimeCountsAreClampedNotWrapped) {
  using std::chrono::microseconds;
  // The range is symmetric: its bottom is -INT64_MAX microseconds, one above INT64_MIN, so
  // INT64_MIN itself has to be clamped too.
  const Time top = Time(microseconds::max()), bottom = Time(-microseconds::max());
  // The largest whole second that fits is 9223372036854, from 9223372036854775807 / 1000000.
  // Clamping works on the count in its own unit, so the result lies 775807 microseconds below top.
  const Time topSec = Time(std::chrono::seconds(INT64_MAX / 1'000'000));
  const Time topMs = Time(std::chrono::milliseconds(INT64_MAX / 1'000));
  struct Case {
    const char* what;
    Time got, want;
  } cases[] = {
      {"s INT64_MAX", TimeFromUnix(INT64_MAX), topSec},
      {"s UINT64_MAX", TimeFromUnix(UINT64_MAX), topSec},
      {"s INT64_MIN", TimeFromUnix(INT64_MIN), Time(-std::chrono::seconds(INT64_MAX / 1'000'000))},
      {"s -1", TimeFromUnix(-1), Time(std::chrono::seconds(-1))},
      {"s 1700000000", TimeFromUnix(uint32_t(1'700'000'000)), Time(std::chrono::seconds(1'700'000'000))},
      {"ms INT64_MAX", TimeFromUnixMilli(INT64_MAX), topMs},
      {"ms UINT64_MAX", TimeFromUnixMilli(UINT64_MAX), topMs},
      {"ms INT64_MIN", TimeFromUnixMilli(INT64_MIN), Time(-std::chrono::milliseconds(INT64_MAX / 1'000))},
      {"ms -5", TimeFromUnixMilli(-5), Time(std::chrono::milliseconds(-5))},
      {"us INT64_MAX", TimeFromUnixMicro(INT64_MAX), top},
      {"us UINT64_MAX", TimeFromUnixMicro(UINT64_MAX), top},
      {"us INT64_MIN", TimeFromUnixMicro(INT64_MIN), bottom},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(TimeCountFits<std::chrono::seconds>(INT64_MAX / 1'000'000));
  // 9223372036855 seconds would be 9223372036855000000 microseconds, above INT64_MAX, so the first
  // count past the quotient is refused.
  EXPECT_FALSE(TimeCountFits<std::chrono::seconds>(INT64_MAX / 1'000'000 + 1));
  // The unsigned value has to be judged before any conversion to a signed type: as int64_t it
  // would become -1, which fits.
  EXPECT_FALSE(TimeCountFits<std::chrono::milliseconds>(UINT64_MAX));
  EXPECT_FALSE(TimeCountFits<std::chrono::microseconds>(INT64_MIN));
  EXPECT_TRUE(TimeCountFits<std::chrono::microseconds>(-INT64_MAX));
  // A clamped time still reads back as whole units without overflow.
  EXPECT_EQ(UnixSeconds(TimeFromUnix(UINT64_MAX)), INT64_MAX / 1'000'000);
  EXPECT_EQ(UnixMilli(TimeFromUnixMilli(INT64_MIN)), -(INT64_MAX / 1'000));
}

// The known receipt types give a constant's name, and the empty string stands for "delivered". Any
// other text, "sender" among them, is printed as a quoted conversion with inner quotes escaped, so
// a"b becomes "a\"b".
TEST(Records, EnumerationTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "types.ReceiptTypeDelivered"},
      {"read", "types.ReceiptTypeRead"},
      {"read-self", "types.ReceiptTypeReadSelf"},
      {"played", "types.ReceiptTypePlayed"},
      {"sender", "types.ReceiptType(\"sender\")"},
      {"a\"b", "types.ReceiptType(\"a\\\"b\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiptTypeGoString(c.in), c.want);
  EXPECT_EQ(UnmarshalNewsletterEnum("ADMIN"), "admin");
}

TEST(Records, GraphQLErrorTexts) {
  auto err = [](int64_t code, std::string msg) {
    GraphQLError e;
    e.Extensions.ErrorCode = code;
    e.Extensions.Severity = "CRITICAL";
    e.Message = std::move(msg);
    return e;
  };
  // The three lists cover the forms of Error(): empty text, a single error, and the first error
  // plus a count of the rest, here 3 - 1 = 2.
  GraphQLErrors none, one{err(400, "bad")}, three{err(500, "x"), err(1, "y"), err(2, "z")};
  EXPECT_EQ(none.Error(), "");
  EXPECT_TRUE(none.AsError().ok());
  EXPECT_EQ(one.Error(), "400 bad (CRITICAL)");
  EXPECT_EQ(three.Error(), "500 x (CRITICAL) (and 2 other errors)");
  // Unwrap keeps the list's order, so index 1 is the error with code 1, printed without the "other
  // errors" suffix.
  auto parts = three.Unwrap();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].message(), "1 y (CRITICAL)");
  // The combined error carries the list's text, but a lookup by type reaches a single GraphQLError
  // in it: the first, whose message is "x".
  kvt::Error all = three.AsError();
  EXPECT_EQ(all.message(), three.Error());
  ASSERT_NE(kvt::as<GraphQLError>(all), nullptr);
  EXPECT_EQ(kvt::as<GraphQLError>(all)->Message, "x");
}

// An address matches an entry through its LID or its phone number, and the whole JID has to be
// equal: another device, a missing device or a different Integrator is no match. LIDs() keeps the
// order of Items and includes the inactive entry.
TEST(Records, BlocklistComparesEveryField) {
  Blocklist bl;
  bl.Items.push_back({JID("9", HiddenUserServer), JID("5", 0, 1, kPnServer), true});
  bl.Items.push_back({JID("8", HiddenUserServer), JID(), false});
  EXPECT_TRUE(bl.IsBlocked(JID("9", HiddenUserServer)));
  EXPECT_TRUE(bl.IsBlocked(JID("5", 0, 1, kPnServer)));
  EXPECT_FALSE(bl.IsBlocked(JID("5", 0, 2, kPnServer)));  // other device
  EXPECT_FALSE(bl.IsBlocked(JID("5", kPnServer)));
  JID integ("9", HiddenUserServer);
  integ.Integrator = 1;
  EXPECT_FALSE(bl.IsBlocked(integ));
  EXPECT_EQ(bl.LIDs(), (std::vector<JID>{JID("9", HiddenUserServer), JID("8", HiddenUserServer)}));
}

// One populated value of each JSON record: written, read back, compared.
template <class T>
void roundTrip(const T& v, const char* name) {
  std::string text = ToJSON(v);
  T back;
  kvt::Error err = FromJSON(text, back);
  // A failed ASSERT leaves just this helper, so the records after it in the calling test are still
  // checked.
  ASSERT_TRUE(err.ok()) << name << ": " << err.message() << "\n" << text;
  EXPECT_EQ(back, v) << name << "\n" << text;
  // Writing a second time also shows a difference that operator== might overlook.
  EXPECT_EQ(ToJSON(back), text) << name;
}

TEST(Records, JSONFormsRoundTrip) {
  // The explicit length is needed because the bytes begin with a NUL, which would end a plain C
  // string at once.
  ProfilePictureInfo pic{"https://x/y", "42", "image", "/v/t", std::string("\x00\xff\x10", 3)};

  NewsletterMetadata nl;
  nl.ID = JID("120363", NewsletterServer);
  nl.State.Type = "active";
  nl.ThreadMeta.CreationTime = TimeFromUnix(1700000000);
  nl.ThreadMeta.InviteCode = "abc";
  // This time has a fraction of a second (123456 microseconds), so writing it in whole seconds
  // would break the round trip; CreationTime above has none.
  nl.ThreadMeta.Name = {"Name", "n1", Time(std::chrono::microseconds(1700000000123456))};
  nl.ThreadMeta.Description = {"", "", Time{}};
  nl.ThreadMeta.SubscriberCount = 12345;
  nl.ThreadMeta.VerificationState = "verified";
  nl.ThreadMeta.Picture = pic;
  nl.ThreadMeta.Preview = {"u", "1", "preview", "/p", ""};
  nl.ThreadMeta.Settings.ReactionCodes.Value = "ALL";
  nl.ViewerMeta = NewsletterViewerMetadata{"on", "subscriber"};
  // ViewerMeta stays unset here: an absent optional has to come back absent, not as an empty
  // object.
  NewsletterMetadata nlBare;
  nlBare.ID = JID("1", NewsletterServer);

  GraphQLResponse gql;
  // Data holds JSON text and is compared as a string, so the reader has to give it back character
  // for character.
  gql.Data = R"({"a":[1,2]})";
  GraphQLError ge;
  ge.Extensions = {429, true, "WARNING"};
  ge.Message = "rate";
  ge.Path = {"xwa", "q"};
  gql.Errors.push_back(ge);

  StickerPack sp;
  sp.StickerPackID = "pack";
  sp.Name = "Şirin";
  sp.FileSize = "2048";
  StickerPackItem item;
  item.MediaKey = std::string(32, '\x07');
  item.FileHash = "h";
  item.EncFileHash = "e";
  // 2^40 does not fit in 32 bits, so a narrower integer on the way would show.
  item.FileSize = 1LL << 40;
  item.Emojis = {"😀", "x"};
  item.StickerHashWithoutMeta = "s";
  // The default item next to the filled one checks that empty fields inside an array survive too.
  sp.Stickers = {item, StickerPackItem{}};
  sp.Animated = 1;
  sp.PreviewImageIDs = {"a", "b"};

  OrderDetails od;
  od.ID = "o1";
  od.CreatedAt = TimeFromUnix(1690000000);
  od.Price = {1000, 1200, "TRY", ""};
  OrderProduct prod;
  prod.ID = "p";
  prod.Price = -5;
  prod.Quantity = 3;
  prod.VariantInfo.Properties = "renk: kırmızı";
  od.Products = {prod, OrderProduct{}};

  WebAuthnPublicKey pk;
  // These bytes encode as "-_8B", which contains both characters that differ between URL-safe and
  // standard Base64.
  pk.Challenge = std::string("\xfb\xff\x01", 3);
  pk.Timeout = 60000;
  pk.RelyingPartID = "example.org";
  pk.AllowCredentials = {{std::string("\xfe\x01", 2), "public-key", {"internal", "hybrid"}}};
  pk.UserVerification = "required";
  pk.Extensions = {{"credProps", "true"}, {"x", R"({"k":[1]})"}};

  WebAuthnResponse resp;
  resp.ID = "cred-id";
  resp.RawID = std::string("\xff\xfe", 2);
  resp.Type = "public-key";
  resp.Response = {"{}", std::string("\x01\x02", 2), "sig", std::string("u")};
  WebAuthnResponse respNoHandle = resp;
  // Without a handle the optional must read back as unset, which differs from a present but empty
  // string.
  respNoHandle.Response.UserHandle.reset();

  SetStatusInput st{std::string("hi"), SetStatusEmoji{"🙂"}, std::chrono::seconds(3600)};
  SetStatusInput stBare;

  roundTrip(pic, "ProfilePictureInfo");
  roundTrip(nl, "NewsletterMetadata");
  roundTrip(nlBare, "NewsletterMetadata bare");
  roundTrip(gql, "GraphQLResponse");
  roundTrip(sp, "StickerPack");
  roundTrip(od, "OrderDetails");
  roundTrip(pk, "WebAuthnPublicKey");
  roundTrip(resp, "WebAuthnResponse");
  roundTrip(respNoHandle, "WebAuthnResponse without handle");
  roundTrip(st, "SetStatusInput");
  roundTrip(stBare, "SetStatusInput bare");
}

TEST(Records, JSONFormDetails) {
  // Times as strings with "0" for the zero time, counts as strings, unpadded URL-safe Base64,
  // "text": null, omitted-when-empty keys, whole seconds.
  NewsletterMetadata nl;
  std::string t = ToJSON(nl);
  EXPECT_NE(t.find(R"("creation_time":"0")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("update_time":"0")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("subscribers_count":"0")"), std::string::npos) << t;

  WebAuthnPublicKey pk;
  // The bits of fb ff split into 62, 63 and 60, hence "-_8"; standard Base64 would give "+/8=".
  pk.Challenge = std::string("\xfb\xff", 2);
  EXPECT_NE(ToJSON(pk).find(R"("challenge":"-_8")"), std::string::npos) << ToJSON(pk);

  SetStatusInput st;
  // 1999 ms becomes 1, not 2: the fraction is cut off, not rounded.
  st.Duration = std::chrono::milliseconds(1999);
  EXPECT_EQ(ToJSON(st), R"({"text":null,"ephemeral_duration_sec":1})");

  OrderDetails od;
  od.Products.emplace_back();
  std::string o = ToJSON(od);
  for (const char* absent : {"catalog_id", "price_status", "image_id", "image_url", "properties"})
    EXPECT_EQ(o.find(absent), std::string::npos) << absent;

  // Reading: empty and "0" are the zero time; enumerations are lower-cased.
  NewsletterMetadata back;
  // The text also leaves out many keys and adds the unknown "extra"; neither is an error.
  ASSERT_TRUE(FromJSON(R"({"id":"1@newsletter","state":{"type":"ACTIVE"},
      "thread_metadata":{"creation_time":"","subscribers_count":"7","verification":"VERIFIED",
      "name":{"update_time":"0"}},"viewer_metadata":{"role":"ADMIN","mute":"ON"},"extra":1})",
                       back)
                  .ok());
  EXPECT_TRUE(IsZeroTime(back.ThreadMeta.CreationTime));
  EXPECT_EQ(back.ThreadMeta.SubscriberCount, 7);
  EXPECT_EQ(back.State.Type, "active");
  EXPECT_EQ(back.ViewerMeta->Role, "admin");
  EXPECT_EQ(back.ThreadMeta.VerificationState, "verified");
}

TEST(Records, MalformedJSONIsAnError) {
  NewsletterMetadata nl;
  WebAuthnPublicKey pk;
  StickerPack sp;
  // Deep nesting has to end in an error; a reader that recursed without a limit could exhaust the
  // stack first.
  std::string deep(100000, '[');
  struct Case {
    const char* name;
    std::function<kvt::Error()> run;
  } cases[] = {
      {"not json", [&] { return FromJSON("{", nl); }},
      {"not an object", [&] { return FromJSON("[1]", nl); }},
      {"deep", [&] { return FromJSON(R"({"id":)" + deep, nl); }},
      {"bad jid", [&] { return FromJSON(R"({"id":"1.2.3@lid"})", nl); }},
      {"count not a number", [&] {
         return FromJSON(R"({"thread_metadata":{"subscribers_count":"x"}})", nl);
       }},
      {"time too large", [&] {
         // Here the text is refused, whereas TimeFromUnix clamps the same number: INT64_MAX
         // seconds do not fit in a Time.
         return FromJSON(R"({"thread_metadata":{"creation_time":"9223372036854775807"}})", nl);
       }},
      {"padded challenge", [&] { return FromJSON(R"({"challenge":"-_8="})", pk); }},
      {"wrong type", [&] { return FromJSON(R"({"timeout":"60"})", pk); }},
      {"sticker not object", [&] { return FromJSON(R"({"stickers":[1]})", sp); }},
      {"bad base64", [&] { return FromJSON(R"({"stickers":[{"media-key":"!!"}]})", sp); }},
  };
  // The cases read into the shared nl, pk and sp, whose contents after a failed read are not
  // looked at.
  for (const auto& c : cases) EXPECT_FALSE(c.run().ok()) << c.name;
}

}  // namespace
}  // namespace wa
