/*
 * Queries go out through sendIQ, and separate parse functions turn the answers into records, so
 * the parsers can also be used on nodes that came another way. Names take another path: they are
 * written to the contact store, and an event follows only if the store reports a change. Such a
 * change is also written under the user's alternate JID, so both addresses show the same name.
 * Without a contact store the name functions do nothing.
 */
#include "users/profiles.h"

#include <chrono>

#include "binary/attrs.h"
#include "client/errors.h"
#include "proto/codec.h"
#include "users/tc_tokens.h"
#include "util/format.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waVnameCert/WAWebProtobufsVnameCert.pb.h"

namespace wa::users {

using kvt::Context;
using kvt::Error;
using binary::Node;
using binary::Nodes;

namespace {

// Standard Base64 as far as it is well formed: a fault ends the output without an error.
std::string decodeBase64Prefix(std::string_view text) {
  // Maps a character to its 6-bit value; -1 marks one outside the alphabet, including a misplaced
  // "=".
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Takes whole groups of four; one to three characters left at the end are ignored.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group.
      if (c == '=' && k >= 2 && i + 4 == text.size()) {
        v[k] = 0;
        pad++;
      } else {
        // Data after padding, as in "TW=u", is a fault. The group in progress adds nothing, and
        // the bytes of earlier groups are returned.
        if (pad) return out;
        v[k] = value(c);
        if (v[k] < 0) return out;
      }
    }
    // Packs four 6-bit values into 24 bits. "TWE=" gives 19, 22, 4 and 0, so q is 0x4D6100; with
    // one pad the first two bytes, "Ma", are written and the third is dropped.
    uint32_t q = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(char(q >> 16));
    if (pad < 2) out.push_back(char(q >> 8 & 0xff));
    if (pad < 1) out.push_back(char(q & 0xff));
  }
  return out;
}

// Clears agent and device, so that names from a user's different devices land on one contact
// entry.
JID reduced(const JID& j) {
  JID r = j;
  r.RawAgent = 0;
  r.Device = 0;
  return r;
}

}  // namespace

// There are three outcomes: a picture, an empty optional for "unchanged", or an error. Callers
// must tell the empty optional from a picture that is not set, which is an error.
kvt::Result<std::optional<ProfilePictureInfo>> parseProfilePictureAnswer(const Node& answer,
                                                                         bool community,
                                                                         bool haveExistingID) {
  const Node* holder = &answer;
  if (community) {
    auto [pics, ok] = answer.GetOptionalChildByTag("pictures");
    if (!ok) return client::ElementMissingError{"pictures", "response to profile picture query"}.err();
    holder = &pics;
  }
  auto [pic, found] = holder->GetOptionalChildByTag("picture");
  if (!found) {
    // A caller that named the picture it already has can take a missing element as "unchanged";
    // for others there is nothing to return, so it is an error.
    if (haveExistingID) return std::optional<ProfilePictureInfo>();
    return client::ElementMissingError{"picture", "response to profile picture query"}.err();
  }
  auto ag = pic.AttrGetter();
  int64_t status = ag.OptionalInt("status");
  // Both codes are handled before the attributes are read, since an answer without a picture would
  // otherwise be reported for its missing id or url.
  if (status == 304) return std::optional<ProfilePictureInfo>();
  if (status == 204) return Error(client::ErrProfilePictureNotSet);
  ProfilePictureInfo info;
  info.ID = ag.String("id");
  info.URL = ag.String("url");
  info.Type = ag.String("type");
  info.DirectPath = ag.String("direct_path");
  info.Hash = decodeBase64Prefix(ag.OptionalString("hash"));
  // Value and error travel together: if a required attribute is missing, the partly filled info
  // comes with an error, so check the error first.
  return {std::optional<ProfilePictureInfo>(std::move(info)), ag.Error()};
}

kvt::Result<std::optional<ProfilePictureInfo>> GetProfilePictureInfo(
    const Context& ctx, Client& cli, const JID& jid,
    const std::optional<GetProfilePictureParams>& given) {
  GetProfilePictureParams p = given.value_or(GetProfilePictureParams{});
  binary::Attrs attrs{{"query", "url"}, {"type", p.Preview ? "preview" : "image"}};
  if (!p.ExistingID.empty()) attrs.set("id", p.ExistingID);
  if (!p.InviteCode.empty()) attrs.set("invite", p.InviteCode);
  client::InfoQuery q;
  q.Type = "get";
  // A community picture is asked of the group itself, with the JID repeated as an attribute.
  // CommonGID and PersonaID are not used on this path, and no token is requested.
  if (p.IsCommunity) {
    attrs.set("parent_group_jid", jid);
    q.Namespace = "w:g2";
    q.To = jid;
    q.Content = Nodes{Node{"pictures", {}, Nodes{Node{"picture", std::move(attrs), {}}}}};
  } else {
    if (!p.CommonGID.IsEmpty()) attrs.set("common_gid", p.CommonGID);
    if (!p.PersonaID.empty()) attrs.set("persona_id", p.PersonaID);
    // attrs is moved away here, so every attribute has to be set before this line.
    Node picture{"picture", std::move(attrs), {}};
    auto token = ensureTCToken(ctx, cli, jid);  // its error only means no token
    if (token.ok() && token.value)
      picture.Content = Nodes{Node{"tctoken", {}, binary::Bytes(*token.value)}};
    q.Namespace = "w:profile:picture";
    // The query is addressed to the server; the person whose picture is wanted goes in Target.
    q.To = ServerRootJID();
    q.Target = jid;
    q.Content = Nodes{std::move(picture)};
  }
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) {
    // The two refusals get errors of their own, and other failures pass unchanged.
    // ErrProfilePictureNotSet can therefore arise in two places: from an item-not-found error
    // here, or from status 204 in the parser.
    if (client::matches(answer.err, client::ErrIQNotAuthorized))
      return client::wrappedIQError(client::ErrProfilePictureHidden, answer.err);
    if (client::matches(answer.err, client::ErrIQItemNotFound))
      return client::wrappedIQError(client::ErrProfilePictureNotSet, answer.err);
    return answer.err;
  }
  return parseProfilePictureAnswer(*answer.value, p.IsCommunity, !p.ExistingID.empty());
}

kvt::Result<BusinessProfile> GetBusinessProfile(const Context& ctx, Client& cli, const JID& jid) {
  client::InfoQuery q;
  q.Namespace = "w:biz";
  q.Type = "get";
  q.To = ServerRootJID();
  q.Content = Nodes{Node{"business_profile", {{"v", "244"}}, Nodes{Node{"profile", {{"jid", jid}}, {}}}}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return answer.err;
  auto [bp, ok] = answer.value->GetOptionalChildByTag("business_profile");
  if (!ok) return client::ElementMissingError{"business_profile", "response to business profile query"}.err();
  return parseBusinessProfile(bp);
}

// The jid is the one field whose absence is an error.
kvt::Result<BusinessProfile> parseBusinessProfile(const Node& node) {
  const Node& profile = node.GetChildByTag("profile");
  auto ag = profile.AttrGetter();
  auto [jid, ok] = ag.GetJID("jid", true);
  if (!ok) return Error("missing jid in business profile");
  BusinessProfile out;
  out.JID = jid;
  out.Address = bytesText(profile.GetChildByTag("address"));
  out.Email = bytesText(profile.GetChildByTag("email"));
  const Node& hours = profile.GetChildByTag("business_hours");
  out.BusinessHoursTimeZone = hours.AttrGetter().OptionalString("timezone");
  for (const auto& c : hours.GetChildren()) {
    // Other children of business_hours are skipped; the configs keep the order in which the server
    // listed them.
    if (c.Tag != "business_hours_config") continue;
    auto cag = c.AttrGetter();
    out.BusinessHours.push_back({cag.OptionalString("day_of_week"), cag.OptionalString("mode"),
                                 cag.OptionalString("open_time"), cag.OptionalString("close_time")});
  }
  for (const auto& c : profile.GetChildByTag("categories").GetChildren()) {
    if (c.Tag != "category") continue;
    out.Categories.push_back({c.AttrGetter().OptionalString("id"), bytesText(c)});
  }
  // The child's tag is the key, so for a repeated tag the last text wins.
  for (const auto& c : profile.GetChildByTag("profile_options").GetChildren())
    out.ProfileOptions[c.Tag] = bytesText(c);
  return out;
}

// Wraps the serialized input as {"input": ...} by hand, which relies on ToJSON returning a
// complete JSON value.
Error SetStatusMessage(const Context& ctx, Client& cli, const SetStatusInput& input) {
  return cli.hooks().mex->sendMexIQ(ctx, cli, "4514747597968306", "{\"input\":" + ToJSON(input) + "}").err;
}

// Bulk import: a bad entry is logged and skipped so the rest still get stored. Unlike
// updatePushName, it looks up no alternate JID and dispatches no events.
void handleHistoricalPushNames(const Context& ctx, Client& cli,
                               const std::vector<const WAWebProtobufsHistorySync::Pushname*>& names) {
  auto dev = cli.store();
  auto contacts = dev ? dev->Contacts() : nullptr;
  if (!contacts) return;
  cli.log()->infof("Updating contact store with %d push names from history sync", names.size());
  for (const auto* rec : names) {
    // A name of "-" is not stored, so it cannot replace a real one.
    if (!rec || rec->pushname() == "-") continue;
    auto jid = ParseJID(rec->id());
    if (jid.err) {
      cli.log()->warnf("Failed to parse user ID '%s' in push name history sync: %v", rec->id(), jid.err);
      continue;
    }
    auto r = contacts->PutPushName(storeCtx(ctx, cli), jid.value, rec->pushname());
    if (r.err)
      cli.log()->warnf("Failed to store push name of %s from history sync: %v", jid.value.String(), r.err);
  }
}

// The store's answer to the first write decides everything after it. If that write fails or
// changes nothing, the alternate entry is not touched and no event goes out.
void updatePushName(const Context& ctx, Client& cli, const JID& user, const JID& alt,
                    const std::optional<MessageInfo>& info, const std::string& name) {
  auto dev = cli.store();
  auto contacts = dev ? dev->Contacts() : nullptr;
  if (!contacts) return;
  JID u = reduced(user);
  auto changed = contacts->PutPushName(storeCtx(ctx, cli), u, name);
  if (changed.err) {
    cli.log()->errorf("Failed to save push name of %s in device store: %v", u.String(), changed.err);
    return;
  }
  if (!changed.value.Changed) return;
  JID a = reduced(alt);
  // When the caller gave no alternate, the device store is asked. A failed lookup is not reported;
  // if no JID results, the second write is skipped and the event carries an empty JIDAlt.
  if (a.IsEmpty()) a = store::GetAltJID(dev.get(), storeCtx(ctx, cli), u).value;
  if (!a.IsEmpty()) {
    auto r = contacts->PutPushName(storeCtx(ctx, cli), a, name);
    // A failure on the alternate is only logged, since the main entry has already changed and
    // listeners still need the event.
    if (r.err) cli.log()->errorf("Failed to save push name of %s in device store: %v", a.String(), r.err);
  }
  cli.log()->debugf("Push name of %s changed from %s to %s, dispatching event", u.String(),
                    changed.value.Previous, name);
  events::PushName evt;
  evt.JID = u;
  evt.JIDAlt = a;
  evt.Message = info;
  // The old name is the one held under the main JID, not under the alternate.
  evt.OldPushName = changed.value.Previous;
  evt.NewPushName = name;
  cli.dispatchEvent(Event(std::move(evt)));
}

// Follows the same order as updatePushName: write, stop if unchanged, copy to the alternate,
// dispatch. The event it sends is not given the alternate JID.
void updateBusinessName(const Context& ctx, Client& cli, const JID& user, const JID& alt,
                        const std::optional<MessageInfo>& info, const std::string& name) {
  auto dev = cli.store();
  auto contacts = dev ? dev->Contacts() : nullptr;
  if (!contacts) return;
  auto changed = contacts->PutBusinessName(storeCtx(ctx, cli), user, name);
  if (changed.err) {
    cli.log()->errorf("Failed to save business name of %s in device store: %v", user.String(), changed.err);
    return;
  }
  if (!changed.value.Changed) return;
  JID a = reduced(alt);
  if (a.IsEmpty()) a = store::GetAltJID(dev.get(), storeCtx(ctx, cli), user).value;
  if (!a.IsEmpty()) {
    auto r = contacts->PutBusinessName(storeCtx(ctx, cli), a, name);
    if (r.err) cli.log()->errorf("Failed to save business name of %s in device store: %v", a.String(), r.err);
  }
  cli.log()->debugf("Business name of %s changed from %s to %s, dispatching event", user.String(),
                    changed.value.Previous, name);
  events::BusinessName evt;
  evt.JID = user;
  evt.Message = info;
  evt.OldBusinessName = changed.value.Previous;
  evt.NewBusinessName = name;
  cli.dispatchEvent(Event(std::move(evt)));
}

kvt::Result<std::optional<VerifiedName>> parseVerifiedName(const Node& node) {
  if (node.Tag != "business") return std::optional<VerifiedName>();
  auto [vn, ok] = node.GetOptionalChildByTag("verified_name");
  if (!ok) return std::optional<VerifiedName>();
  return parseVerifiedNameContent(vn);
}

// Content that is not bytes means no verified name rather than an error; bytes that fail to decode
// are an error.
kvt::Result<std::optional<VerifiedName>> parseVerifiedNameContent(const Node& node) {
  const auto* raw = node.Content.bytes();
  if (!raw) return std::optional<VerifiedName>();
  auto cert = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate>();
  if (Error err = waproto::Decode(raw->view(), cert.get())) return err;
  auto details = std::make_shared<WAWebProtobufsVnameCert::VerifiedNameCertificate_Details>();
  // The details are a serialized message inside the certificate, so a second decode is needed, and
  // it can fail even when the first succeeded.
  if (Error err = waproto::Decode(cert->details(), details.get())) return err;
  VerifiedName out;
  out.Certificate = cert;
  out.Details = details;
  // These values come from the element's attributes, not from the certificate.
  auto ag = node.AttrGetter();
  out.VerifiedLevel = ag.OptionalString("verified_level");
  out.Version = ag.OptionalInt("v");
  out.HostStorage = ag.OptionalInt("host_storage");
  out.ActualActors = ag.OptionalInt("actual_actors");
  // Without the attribute PrivacyModeTS stays unset.
  if (auto t = ag.OptionalUnixTime("privacy_mode_ts"))
    out.PrivacyModeTS = std::chrono::time_point_cast<std::chrono::microseconds>(*t);
  return std::optional<VerifiedName>(std::move(out));
}

// Details can be null in a VerifiedName that did not come from parseVerifiedNameContent, hence the
// test.
std::string verifiedNameText(const VerifiedName& vn) {
  return vn.Details ? vn.Details->verifiedname() : std::string();
}

}  // namespace wa::users
