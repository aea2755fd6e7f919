/*
 * Checks the event types that the client hands to its users: the texts of failures and bans, the
 * peeling of wrapped messages, the JSON form of notifications and the type-erased Event holder.
 * The tests share no state and need no connection; each builds its values in place. Message events
 * are given a raw protobuf in RawMessage, and UnwrapRaw then fills Message and sets the flags for
 * the wrappers it removed. FromJSON returns an error, so a false result there means success.
 */
#include <gtest/gtest.h>

#include "types/event.h"
#include "types/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::events {
namespace {

using waE2E = WAWebProtobufsE2E::Message;

TEST(Events, ConnectFailureReasons) {
  struct Case {
    int code;
    bool loggedOut;
    const char* text;
  };
  // Of these codes 401, 403 and 406 mean that the session is logged out. 499 has no text of its
  // own and shows the fallback, which still prints the number.
  const Case cases[] = {
      {401, true, "401: logged out from another device"},
      {402, false, "402: account temporarily banned"},
      {403, true, "403: primary device was logged out"},
      {405, false, "405: client is out of date"},
      {406, true, "406: logged out for unknown reason"},
      {409, false, "409: client user agent was rejected"},
      {413, false, "413: messenger crypto auth token has expired"},
      {414, false, "414: messenger crypto auth token is invalid"},
      {499, false, "499: unknown error"},
  };
  for (const auto& c : cases) {
    ConnectFailureReason r{c.code};
    EXPECT_EQ(r.IsLoggedOut(), c.loggedOut) << c.code;
    EXPECT_EQ(r.String(), c.text);
    EXPECT_EQ(r.NumberString(), std::to_string(c.code));
  }
}

TEST(Events, TempBanTexts) {
  // 105 stands last because it is the gap in the list: it gets the general text, with the code
  // kept in front.
  const std::pair<int, const char*> cases[] = {
      {101, "101: you sent too many messages to people who don't have you in their address books"},
      {102, "102: too many people blocked you"},
      {103, "103: you created too many groups with people who don't have you in their address "
            "books"},
      {104, "104: you sent the same message to too many people"},
      {106, "106: you sent too many messages to a broadcast list"},
      {105, "105: you may have violated the terms of service (unknown error)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(TempBanReason{code}.String(), text);

  // The duration is counted in seconds, so 24 hours are 86400. Once hours are printed, minutes and
  // seconds follow even when zero, as in "24h0m0s".
  TemporaryBan ban{TempBanReason{101}, std::chrono::hours(24)};
  EXPECT_EQ(ban.String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't "
            "have you in their address books. The ban expires in 24h0m0s");
  // A zero duration drops the whole expiry sentence instead of printing "0s".
  TemporaryBan forever{TempBanReason{101}, Duration(0)};
  EXPECT_EQ(forever.PermanentDisconnectDescription(),
            "temporarily banned: You've been temporarily banned: 101: you sent too many messages "
            "to people who don't have you in their address books");
  // 3725 = 1 * 3600 + 2 * 60 + 5. Leading units that are zero are left out, as the next two lines
  // show.
  EXPECT_EQ(FormatDuration(Duration(3725)), "1h2m5s");
  EXPECT_EQ(FormatDuration(Duration(65)), "1m5s");
  EXPECT_EQ(FormatDuration(Duration(7)), "7s");
  // The server's expiry as sent, the extremes included.
  EXPECT_EQ(FormatDuration(Duration(-65)), "-1m5s");
  // The magnitude of INT64_MIN does not fit in int64_t, so a plain negation would overflow.
  // 9223372036854775808 seconds are 2562047788015215 hours and 1808 seconds, that is 30m8s;
  // INT64_MAX is one second less.
  EXPECT_EQ(FormatDuration(Duration(INT64_MIN)), "-2562047788015215h30m8s");
  EXPECT_EQ(FormatDuration(Duration(INT64_MAX)), "2562047788015215h30m7s");
}

TEST(Events, PermanentDisconnectDescriptions) {
  EXPECT_EQ((LoggedOut{true, ConnectFailureLoggedOut}).PermanentDisconnectDescription(),
            "401: logged out from another device");
  EXPECT_EQ(StreamReplaced{}.PermanentDisconnectDescription(), "stream replaced");
  EXPECT_EQ(ClientOutdated{}.PermanentDisconnectDescription(), "client outdated");
  // The wrapped error's own text, "x" here, does not appear in the description.
  EXPECT_EQ(CATRefreshError{kvt::Error("x")}.PermanentDisconnectDescription(),
            "CAT refresh failed");
  // The description puts "connect failure: " before the reason's text, whereas LoggedOut above
  // returns the reason's text alone.
  ConnectFailure cf;
  cf.Reason = ConnectFailureBadUserAgent;
  EXPECT_EQ(cf.PermanentDisconnectDescription(),
            "connect failure: 409: client user agent was rejected");
}

TEST(Events, UnwrapRawPeelsInOrder) {
  // ephemeral(viewOnceV2(text)): both wrappers go, all three flags are set.
  auto raw = std::make_shared<waE2E>();
  // Each mutable_ call creates the nested message when it is absent, so this one chain builds both
  // wrappers around the text.
  raw->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessagev2()
      ->mutable_message()->set_conversation("inner");
  Message ev;
  ev.RawMessage = raw;
  ev.UnwrapRaw();
  ASSERT_TRUE(ev.Message);
  EXPECT_EQ(ev.Message->conversation(), "inner");
  // A V2 view-once wrapper sets the general IsViewOnce flag as well as its own, so code that
  // handles view-once messages can test one flag.
  EXPECT_TRUE(ev.IsEphemeral && ev.IsViewOnce && ev.IsViewOnceV2);
  EXPECT_FALSE(ev.IsViewOnceV2Extension || ev.IsEdit || ev.IsBotInvoke);
  // This pointer is filled only when a device-sent wrapper was peeled, so null means there was
  // none.
  EXPECT_FALSE(ev.Info.DeviceSentMeta);

  // A step comes once: view-once before ephemeral is not peeled past the view-once step.
  auto late = std::make_shared<waE2E>();
  // Here the nesting is reversed. The ephemeral step has already passed when the view-once wrapper
  // is removed, so the ephemeral one inside stays in Message and its flag stays false.
  late->mutable_viewoncemessage()->mutable_message()->mutable_ephemeralmessage()
      ->mutable_message()->set_conversation("x");
  Message ev2;
  ev2.RawMessage = late;
  ev2.UnwrapRaw();
  EXPECT_TRUE(ev2.IsViewOnce);
  EXPECT_FALSE(ev2.IsEphemeral);
  EXPECT_TRUE(ev2.Message->has_ephemeralmessage());

  // The same wrapper twice: only the outer one is peeled.
  auto twice = std::make_shared<waE2E>();
  twice->mutable_editedmessage()->mutable_message()->mutable_editedmessage()
      ->mutable_message()->set_conversation("x");
  Message ev3;
  ev3.RawMessage = twice;
  ev3.UnwrapRaw();
  EXPECT_TRUE(ev3.IsEdit);
  EXPECT_TRUE(ev3.Message->has_editedmessage());

  // A wrapper without an inner message stays.
  auto empty = std::make_shared<waE2E>();
  // This makes the wrapper present but gives it no inner message. Peeling it would leave nothing
  // to show, so neither the flag nor Message may reflect it.
  empty->mutable_botinvokemessage();
  Message ev4;
  ev4.RawMessage = empty;
  ev4.UnwrapRaw();
  EXPECT_FALSE(ev4.IsBotInvoke);
  // With nothing to peel, Message is the very same object as RawMessage, compared here by pointer,
  // and not a copy.
  EXPECT_EQ(ev4.Message, ev4.RawMessage);

  // Without a raw message the call does nothing: Message stays null and a flag set earlier is not
  // reset.
  Message none;
  none.IsEdit = true;
  none.UnwrapRaw();
  EXPECT_FALSE(none.Message);
  EXPECT_TRUE(none.IsEdit);
}

TEST(Events, UnwrapRawDeviceSentTakesContext) {
  auto raw = std::make_shared<waE2E>();
  auto* ds = raw->mutable_devicesentmessage();
  ds->set_destinationjid("1@s.whatsapp.net");
  ds->set_phash("2:abc");
  ds->mutable_message()->set_conversation("hi");
  // The context info sits on the outer message, beside the wrapper. Peeling would lose it, so it
  // is carried over to the inner message.
  raw->mutable_messagecontextinfo()->set_messagesecret("s");
  Message ev;
  ev.RawMessage = raw;
  ev.UnwrapRaw();
  ASSERT_TRUE(ev.Info.DeviceSentMeta);
  EXPECT_EQ(ev.Info.DeviceSentMeta->DestinationJID, "1@s.whatsapp.net");
  EXPECT_EQ(ev.Info.DeviceSentMeta->Phash, "2:abc");
  EXPECT_EQ(ev.Message->conversation(), "hi");
  EXPECT_TRUE(ev.Message->has_messagecontextinfo());
  // Adding the context has to happen on a copy, since the raw message is shared and must still
  // show what arrived.
  EXPECT_FALSE(raw->devicesentmessage().message().has_messagecontextinfo());  // raw untouched

  auto bare = std::make_shared<waE2E>();
  bare->mutable_devicesentmessage()->mutable_message()->set_conversation("x");
  Message ev2;
  ev2.RawMessage = bare;
  ev2.UnwrapRaw();
  // The metadata exists even when the wrapper names no destination; its strings are then empty.
  ASSERT_TRUE(ev2.Info.DeviceSentMeta);
  EXPECT_EQ(ev2.Info.DeviceSentMeta->DestinationJID, "");
}

TEST(Events, NewsletterJSON) {
  NewsletterMilestone m;
  // The server id arrives as a JSON string and is held as a number: "12" becomes 12.
  ASSERT_FALSE(FromJSON(R"({"newsletter_id":"123@newsletter","message_server_id":"12",
      "type":"views","value":1000,"reaction_code":"x"})", m));
  EXPECT_EQ(m.MessageServerID, 12);
  EXPECT_EQ(m.ID.String(), "123@newsletter");
  EXPECT_EQ(m.Value, 1000);
  NewsletterMilestone back;
  ASSERT_FALSE(FromJSON(ToJSON(m), back));
  EXPECT_EQ(back.MessageServerID, 12);

  // In order: a number where a string is needed, a string with a trailing letter, a string where a
  // number is needed, an array instead of an object, cut-off text, and a JID whose user part has
  // two colons.
  for (const char* bad : {R"({"message_server_id":12})", R"({"message_server_id":"1x"})",
                          R"({"value":"3"})", "[]", "{", R"({"newsletter_id":"a:b:c@x@y"})"}) {
    NewsletterMilestone keep;
    keep.Value = 7;
    EXPECT_TRUE(FromJSON(bad, keep)) << bad;
    // A failed parse leaves the target as it was, so a caller can keep using its old value.
    EXPECT_EQ(keep.Value, 7) << bad;
  }
  // A thousand unclosed arrays must come back as an ordinary error.
  EXPECT_TRUE(FromJSON(std::string(1000, '[') , m));

  NotifyAccountReachoutTimelock t;
  // Fields at their default are left out, so an untouched value prints as an empty object.
  EXPECT_EQ(ToJSON(t), "{}");
  t.IsActive = true;
  t.EnforcementType = "BAN";
  t.TimeEnforcementEnds = TimeFromUnix(1700000000);
  // The time is written as a string of Unix seconds, and reading it back must give the same
  // instant.
  EXPECT_EQ(ToJSON(t),
            R"({"enforcement_type":"BAN","is_active":true,"time_enforcement_ends":"1700000000"})");
  NotifyAccountReachoutTimelock t2;
  ASSERT_FALSE(FromJSON(ToJSON(t), t2));
  EXPECT_EQ(t2.TimeEnforcementEnds, t.TimeEnforcementEnds);

  NewsletterLeave leave;
  ASSERT_FALSE(FromJSON(R"({"id":"5@newsletter","role":"SUBSCRIBER"})", leave));
  // Role and mute state are lowered on reading, so comparisons with the lower-case names work
  // whatever case was sent.
  EXPECT_EQ(leave.Role, "subscriber");
  NewsletterMuteChange mute;
  ASSERT_FALSE(FromJSON(R"({"id":"5@newsletter","mute":"ON"})", mute));
  EXPECT_EQ(mute.Mute, "on");
}

TEST(Events, TypeErasedEvent) {
  Event e = Connected{};
  EXPECT_TRUE(e.is<Connected>());
  // Asking for a type the event does not hold gives a null pointer, so as() can serve as both test
  // and access.
  EXPECT_FALSE(e.as<Disconnected>());
  Event f = LoggedOut{false, ConnectFailureUnknownLogout};
  ASSERT_TRUE(f.as<LoggedOut>());
  EXPECT_EQ(f.as<LoggedOut>()->Reason.Code, 406);
  Event copy = f;
  EXPECT_EQ(copy.as<LoggedOut>(), f.as<LoggedOut>());  // shared, not copied
  // A default-made Event holds nothing and tests as false.
  EXPECT_FALSE(Event{});
}

}  // namespace
}  // namespace wa::events
