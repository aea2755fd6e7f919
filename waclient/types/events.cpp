/*
 * Turns connection and ban codes into readable text, unwraps received messages and converts
 * newsletter and account notifications from and to JSON. Unwrapping begins at RawMessage, peels
 * the known wrappers in a fixed order, records each as a flag and leaves the innermost message in
 * Message. The JSON readers share one path: parseObject checks and parses the text, Fields picks
 * out typed members and keeps the first error, and readInto hands over the result only if there
 * was none.
 */
#include "types/events.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "util/format.h"
#include "util/json_depth.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::events {

namespace {

std::string_view connectFailureText(int code) {
  switch (code) {
    case 401: return "logged out from another device";
    case 402: return "account temporarily banned";
    case 403: return "primary device was logged out";
    case 405: return "client is out of date";
    case 406: return "logged out for unknown reason";
    case 409: return "client user agent was rejected";
    case 413: return "messenger crypto auth token has expired";
    case 414: return "messenger crypto auth token is invalid";
  }
  // Empty stands for an unknown code; String() then supplies a general text, so the number still
  // reaches the reader.
  return {};
}

std::string_view tempBanText(int code) {
  switch (code) {
    case 101: return "you sent too many messages to people who don't have you in their address books";
    case 102: return "too many people blocked you";
    case 103: return "you created too many groups with people who don't have you in their address books";
    case 104: return "you sent the same message to too many people";
    case 106: return "you sent too many messages to a broadcast list";
  }
  return {};
}

}  // namespace

// Only these three codes count as a logout. Others with a text of their own, such as 402 for a ban
// or 405 for an outdated client, do not.
bool ConnectFailureReason::IsLoggedOut() const {
  return Code == 401 || Code == 403 || Code == 406;
}
std::string ConnectFailureReason::NumberString() const { return std::to_string(Code); }
std::string ConnectFailureReason::String() const {
  // Code 405 gives "405: client is out of date", and a code without a text, such as 499, gives
  // "499: unknown error".
  auto text = connectFailureText(Code);
  return kvt::format("%d: %s", Code, text.empty() ? std::string_view("unknown error") : text);
}

std::string TempBanReason::String() const {
  auto text = tempBanText(Code);
  return kvt::format("%d: %s", Code,
                     text.empty()
                         ? std::string_view("you may have violated the terms of service (unknown error)")
                         : text);
}

// Leaves out leading units that are zero but keeps the smaller ones: 3725 seconds give "1h2m5s",
// 3600 give "1h0m0s", 65 give "1m5s" and 0 gives "0s". A negative duration gets one sign in front.
std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const std::string sign = n < 0 ? "-" : "";
  // The magnitude unsigned: the most negative count has no positive counterpart.
  const uint64_t s = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
  uint64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  if (h > 0) return kvt::format("%s%dh%dm%ds", sign, h, m, sec);
  if (m > 0) return kvt::format("%s%dm%ds", sign, m, sec);
  return kvt::format("%s%ds", sign, sec);
}

std::string TemporaryBan::String() const {
  // A count of zero means that no expiry is known, so the sentence about it is left out.
  if (Expire.count() == 0) return kvt::format("You've been temporarily banned: %s", Code.String());
  return kvt::format("You've been temporarily banned: %s. The ban expires in %s", Code.String(),
                     FormatDuration(Expire));
}

std::string LoggedOut::PermanentDisconnectDescription() const { return Reason.String(); }
std::string StreamReplaced::PermanentDisconnectDescription() const { return "stream replaced"; }
std::string ClientOutdated::PermanentDisconnectDescription() const { return "client outdated"; }
std::string CATRefreshError::PermanentDisconnectDescription() const {
  return "CAT refresh failed";
}
std::string TemporaryBan::PermanentDisconnectDescription() const {
  return kvt::format("temporarily banned: %s", String());
}
std::string ConnectFailure::PermanentDisconnectDescription() const {
  return kvt::format("connect failure: %s", Reason.String());
}

// Message holds one of several alternatives; null is returned when it currently holds another one.
Ptr<WAConsumerApplication::ConsumerApplication> FBMessage::GetConsumerApplication() const {
  auto* p = std::get_if<Ptr<WAConsumerApplication::ConsumerApplication>>(&Message);
  return p ? *p : nullptr;
}
Ptr<WAArmadilloApplication::Armadillo> FBMessage::GetArmadillo() const {
  auto* p = std::get_if<Ptr<WAArmadilloApplication::Armadillo>>(&Message);
  return p ? *p : nullptr;
}

// Starts from RawMessage each time, so calling it again gives the same Message. Flags are only
// ever set here, never cleared.
events::Message& Message::UnwrapRaw() {
  using waMsg = WAWebProtobufsE2E::Message;
  using Wrapper = WAWebProtobufsE2E::FutureProofMessage;
  if (!RawMessage) {
    Message = nullptr;
    return *this;
  }
  MessagePtr cur = RawMessage;
  // Inner messages share ownership with the received one: no copies while peeling.
  auto inner = [&](const waMsg& m) { return MessagePtr(cur, &m); };
  // The device-sent wrapper is the outermost one, so it is opened before the table below is
  // walked. Its destination and hash are not part of the inner message and are kept in Info.
  if (cur->has_devicesentmessage() && cur->devicesentmessage().has_message()) {
    const auto& ds = cur->devicesentmessage();
    Info.DeviceSentMeta = DeviceSentMeta{ds.destinationjid(), ds.phash()};
    cur = inner(ds.message());
  }
  // One wrapper kind: how to test for it, how to read it, and which flags it sets. Some kinds set
  // several, so code that asks only for IsViewOnce also catches the later view-once forms.
  struct Step {
    bool (waMsg::*has)() const;
    const Wrapper& (waMsg::*get)() const;
    std::vector<bool events::Message::*> flags;
  };
  const Step steps[] = {
      {&waMsg::has_botinvokemessage, &waMsg::botinvokemessage, {&events::Message::IsBotInvoke}},
      {&waMsg::has_ephemeralmessage, &waMsg::ephemeralmessage, {&events::Message::IsEphemeral}},
      {&waMsg::has_viewoncemessage, &waMsg::viewoncemessage, {&events::Message::IsViewOnce}},
      {&waMsg::has_viewoncemessagev2,
       &waMsg::viewoncemessagev2,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2}},
      {&waMsg::has_viewoncemessagev2extension,
       &waMsg::viewoncemessagev2extension,
       {&events::Message::IsViewOnce, &events::Message::IsViewOnceV2,
        &events::Message::IsViewOnceV2Extension}},
      {&waMsg::has_lottiestickermessage,
       &waMsg::lottiestickermessage,
       {&events::Message::IsLottieSticker}},
      {&waMsg::has_documentwithcaptionmessage,
       &waMsg::documentwithcaptionmessage,
       {&events::Message::IsDocumentWithCaption}},
      {&waMsg::has_editedmessage, &waMsg::editedmessage, {&events::Message::IsEdit}},
  };
  // A single pass in table order, with each step looking at what the previous one left. An
  // ephemeral message around a view-once message sets both flags; nested the other way round, the
  // ephemeral wrapper would stay in place.
  for (const auto& s : steps) {
    if (!((*cur).*s.has)()) continue;
    const Wrapper& w = ((*cur).*s.get)();
    // A wrapper without content is not opened and sets no flag, so cur never moves to an empty
    // default message.
    if (!w.has_message()) continue;
    cur = inner(w.message());
    for (auto f : s.flags) this->*f = true;
  }
  // The context info may sit only on the outer message and would be lost by peeling. One that the
  // inner message already has takes precedence.
  if (!cur->has_messagecontextinfo() && RawMessage->has_messagecontextinfo()) {
    // The inner message is part of the received one and shared as const, so it is copied before
    // the context is added, and RawMessage stays unchanged.
    auto copy = std::make_shared<waMsg>(*cur);
    copy->mutable_messagecontextinfo()->CopyFrom(RawMessage->messagecontextinfo());
    cur = std::move(copy);
  }
  Message = std::move(cur);
  return *this;
}

// Newsletter notifications.

namespace {

using ojson = nlohmann::ordered_json;
constexpr int kMaxDepth = 64;


// The members of one notification object; the first type error is kept.
struct Fields {
  // Only a reference: the parsed document must outlive this object. It has to be a JSON object,
  // which parseObject checks first.
  const ojson& j;
  kvt::Error err;

  // Returns null for a missing member, for JSON null and after an earlier error. In each case the
  // caller leaves its output untouched, so defaults survive and a fill function can read member
  // after member without checks in between.
  const ojson* at(const char* key) {
    if (err) return nullptr;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* key, const char* want) {
    if (!err) err = kvt::errorf("invalid JSON field %q: expected %s", std::string(key), want);
  }
  void str(const char* key, std::string& out) {
    if (auto* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  void enumLower(const char* key, std::string& out) {
    str(key, out);
    out = UnmarshalNewsletterEnum(out);
  }
  void integer(const char* key, int64_t& out) {
    if (auto* v = at(key)) {
      // A number with a fraction part is refused, even 3.0, instead of being cut to an integer.
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(key, "an integer");
    }
  }
  void boolean(const char* key, bool& out) {
    if (auto* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  // A decimal number written as a JSON string; "" is 0.
  void numString(const char* key, int64_t& out) {
    std::string text;
    str(key, text);
    if (err || text.empty()) return;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be consumed: "12x" and " 12" fail, as does a number too large for 64
    // bits.
    if (ec != std::errc() || p != text.data() + text.size()) return fail(key, "a number string");
    out = v;
  }
  void jid(const char* key, JID& out) {
    std::string text;
    str(key, text);
    // An empty text leaves the JID at its default and is not reported as an error.
    if (err || text.empty()) return;
    auto r = ParseJID(text);
    if (!r.ok()) err = kvt::errorf("invalid JSON field %q: %w", std::string(key), r.err);
    else out = r.value;
  }
};

template <class F>
kvt::Error parseObject(std::string_view text, F fill) {
  // The depth is checked on the raw text, before a tree is built from it.
  if (!kvt::jsonDepthWithin(text, kMaxDepth)) return kvt::Error("JSON nested too deeply");
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  ojson j = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return kvt::Error("invalid JSON");
  if (!j.is_object()) return kvt::Error("invalid JSON: expected an object");
  Fields f{j, {}};
  fill(f);
  return f.err;
}

// Compact output. Invalid UTF-8 in a string is replaced, where the library's default would throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

template <class T, class F>
kvt::Error readInto(std::string_view json, T& out, F fill) {
  // Filled apart from out, so a failed read leaves the caller's value as it was.
  T v;
  kvt::Error err = parseObject(json, [&](Fields& f) { fill(f, v); });
  if (!err) out = std::move(v);
  return err;
}

}  // namespace

kvt::Error FromJSON(std::string_view json, NewsletterJoin& out) {
  NewsletterMetadata meta;
  if (kvt::Error err = wa::FromJSON(json, meta)) return err;
  NewsletterJoin v;
  // Only the metadata base is assigned; members that NewsletterJoin may add keep their defaults.
  static_cast<NewsletterMetadata&>(v) = std::move(meta);
  out = std::move(v);
  return {};
}
kvt::Error FromJSON(std::string_view json, NewsletterLeave& out) {
  return readInto(json, out, [](Fields& f, NewsletterLeave& v) {
    f.jid("id", v.ID);
    f.enumLower("role", v.Role);
  });
}
kvt::Error FromJSON(std::string_view json, NewsletterMuteChange& out) {
  return readInto(json, out, [](Fields& f, NewsletterMuteChange& v) {
    f.jid("id", v.ID);
    f.enumLower("mute", v.Mute);
  });
}
// The two numbers are encoded differently: message_server_id is a string such as "120", value a
// plain JSON number.
kvt::Error FromJSON(std::string_view json, NewsletterMilestone& out) {
  return readInto(json, out, [](Fields& f, NewsletterMilestone& v) {
    f.jid("newsletter_id", v.ID);
    f.numString("message_server_id", v.MessageServerID);
    f.str("type", v.Type);
    f.integer("value", v.Value);
    f.str("reaction_code", v.ReactionCode);
  });
}
kvt::Error FromJSON(std::string_view json, NotifyAccountReachoutTimelock& out) {
  return readInto(json, out, [](Fields& f, NotifyAccountReachoutTimelock& v) {
    f.str("enforcement_type", v.EnforcementType);
    f.boolean("is_active", v.IsActive);
    int64_t sec = 0;
    f.numString("time_enforcement_ends", sec);
    // Checked before the conversion below, so a count of seconds outside the range of Time becomes
    // a field error instead of overflowing.
    if (!TimeCountFits<std::chrono::seconds>(sec)) return f.fail("time_enforcement_ends", "a time");
    // Zero, which a missing or empty member also gives, means no end time and not the start of
    // 1970.
    v.TimeEnforcementEnds = sec == 0 ? Time{} : TimeFromUnix(sec);
  });
}

// Writes all five members, even empty ones, and puts the server ID in a string, as the reader
// above expects it.
std::string ToJSON(const NewsletterMilestone& v) {
  ojson j;
  j["newsletter_id"] = v.ID.String();
  j["message_server_id"] = std::to_string(v.MessageServerID);
  j["type"] = v.Type;
  j["value"] = v.Value;
  j["reaction_code"] = v.ReactionCode;
  return dump(j);
}
std::string ToJSON(const NotifyAccountReachoutTimelock& v) {
  // Made an object explicitly: with no member set, the output is then {} and not null, which the
  // reader would refuse.
  ojson j = ojson::object();
  if (!v.EnforcementType.empty()) j["enforcement_type"] = v.EnforcementType;
  if (v.IsActive) j["is_active"] = true;
  // Members with default values are left out, and the reader restores those defaults when they are
  // missing.
  if (!IsZeroTime(v.TimeEnforcementEnds))
    j["time_enforcement_ends"] = std::to_string(UnixSeconds(v.TimeEnforcementEnds));
  return dump(j);
}

}  // namespace wa::events
