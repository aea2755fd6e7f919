#include "types/records.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>

#include "util/base64.h"
#include "util/format.h"
#include "util/json_depth.h"

namespace wa {

using ojson = nlohmann::ordered_json;
using kvt::base64::Form;

std::string ReceiptTypeGoString(std::string_view t) {
  if (t == ReceiptTypeDelivered) return "types.ReceiptTypeDelivered";
  if (t == ReceiptTypeRead) return "types.ReceiptTypeRead";
  if (t == ReceiptTypeReadSelf) return "types.ReceiptTypeReadSelf";
  if (t == ReceiptTypePlayed) return "types.ReceiptTypePlayed";
  return "types.ReceiptType(" + kvt::quote(t) + ")";
}

std::string UnmarshalNewsletterEnum(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool MessageSource::IsIncomingBroadcast() const {
  if (IsFromMe && BroadcastListOwner.IsEmpty()) return false;
  return Chat.IsBroadcastList();
}

std::string MessageSource::SourceString() const {
  if (Sender == Chat) return Chat.String();
  return kvt::format("%s in %s", Sender.String(), Chat.String());
}

std::vector<JID> Blocklist::LIDs() const {
  std::vector<JID> out;
  out.reserve(Items.size());
  for (const auto& it : Items) out.push_back(it.LID);
  return out;
}

bool Blocklist::IsBlocked(const JID& jid) const {
  for (const auto& it : Items)
    if (it.LID == jid || it.PN == jid) return true;
  return false;
}

std::string GraphQLError::Error() const {
  return kvt::format("%d %s (%s)", Extensions.ErrorCode, Message, Extensions.Severity);
}

std::string GraphQLErrors::Error() const {
  if (empty()) return "";
  if (size() == 1) return front().Error();
  return kvt::format("%v (and %d other errors)", front().Error(), size() - 1);
}

std::vector<kvt::Error> GraphQLErrors::Unwrap() const {
  std::vector<kvt::Error> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(kvt::Error::typed(e.Error(), e));
  return out;
}

kvt::Error GraphQLErrors::AsError() const {
  if (empty()) return {};
  return kvt::Error::wrapping(Error(), Unwrap());
}

namespace {

constexpr int kMaxDepth = 64;

// Text fields may hold invalid UTF-8 from the wire: replace it rather than throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }


// Reads the keys of one JSON object into a record; the first type error is kept.
class Reader {
 public:
  Reader(const ojson& j, std::string path, kvt::Error& err) : j_(j), path_(std::move(path)), err_(err) {
    if (!err_ && !j_.is_object() && !j_.is_null()) fail("", "an object");
  }

  // The value under key, or null when absent or null.
  const ojson* at(const char* key) const {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  Reader child(const char* key) const {
    static const ojson null;
    const ojson* v = at(key);
    return Reader(v ? *v : null, path_ + "." + key, err_);
  }

  void str(const char* key, std::string& out) const {
    if (auto* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  void optStr(const char* key, std::optional<std::string>& out) const {
    if (auto* v = at(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "a string");
    }
  }
  void enumLower(const char* key, std::string& out) const {
    str(key, out);
    out = UnmarshalNewsletterEnum(out);
  }
  void integer(const char* key, int64_t& out) const {
    if (auto* v = at(key)) {
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(key, "an integer");
    }
  }
  void boolean(const char* key, bool& out) const {
    if (auto* v = at(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "a boolean");
    }
  }
  void strings(const char* key, std::vector<std::string>& out) const {
    if (auto* v = at(key)) {
      if (!v->is_array()) return fail(key, "a list of strings");
      out.clear();
      for (const auto& e : *v) {
        if (!e.is_string()) return fail(key, "a list of strings");
        out.push_back(e.get<std::string>());
      }
    }
  }
  void stringMap(const char* key, std::map<std::string, std::string>& out) const {
    if (auto* v = at(key)) {
      if (!v->is_object()) return fail(key, "an object of strings");
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) return fail(key, "an object of strings");
        out[it.key()] = it.value().get<std::string>();
      }
    }
  }
  void rawMap(const char* key, std::map<std::string, std::string>& out) const {
    if (auto* v = at(key)) {
      if (!v->is_object()) return fail(key, "an object");
      out.clear();
      for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = dump(it.value());
    }
  }
  void bytes(const char* key, std::string& out, Form form) const {
    std::string text;
    str(key, text);
    if (err_ || text.empty()) return;
    auto dec = kvt::base64::decode(text, form);
    if (!dec) return fail(key, form == Form::UrlRaw ? "unpadded URL-safe Base64" : "Base64");
    out = std::move(*dec);
  }
  void optBytesUrl(const char* key, std::optional<std::string>& out) const {
    if (!at(key)) return;
    std::string b;
    bytes(key, b, Form::UrlRaw);
    if (!err_) out = std::move(b);
  }
  // A decimal number written as a JSON string; "" and "0" are 0.
  void numString(const char* key, int64_t& out) const {
    std::string text;
    str(key, text);
    if (err_ || text.empty()) return;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return fail(key, "a number string");
    out = v;
  }
  void unixSeconds(const char* key, Time& out) const {
    int64_t v = 0;
    numString(key, v);
    if (err_) return;
    if (!TimeCountFits<std::chrono::seconds>(v)) return fail(key, "a time");
    out = v == 0 ? Time{} : TimeFromUnix(v);
  }
  void unixMicros(const char* key, Time& out) const {
    int64_t v = 0;
    numString(key, v);
    if (!err_) out = v == 0 ? Time{} : TimeFromUnixMicro(v);
  }
  void jid(const char* key, JID& out) const {
    std::string text;
    str(key, text);
    if (err_) return;
    auto r = ParseJID(text);
    if (!r.ok()) {
      err_ = kvt::errorf("invalid JSON field %q: %w", path_ + "." + key, r.err);
      return;
    }
    out = r.value;
  }
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, F each) const {
    if (auto* v = at(key)) {
      if (!v->is_array()) return fail(key, "a list");
      out.clear();
      for (const auto& e : *v) {
        T item;
        each(Reader(e, path_ + "." + key + "[]", err_), item);
        if (err_) return;
        out.push_back(std::move(item));
      }
    }
  }
  bool present(const char* key) const { return at(key) != nullptr; }
  bool failed() const { return static_cast<bool>(err_); }

 private:
  void fail(const char* key, const char* want) const {
    if (err_) return;
    std::string where = *key ? path_ + "." + key : path_;
    err_ = kvt::errorf("invalid JSON field %q: expected %s", where, want);
  }
  const ojson& j_;
  std::string path_;
  kvt::Error& err_;
};

template <class F>
kvt::Error parseWith(std::string_view text, F fill) {
  if (!kvt::jsonDepthWithin(text, kMaxDepth)) return kvt::Error("JSON nested too deeply");
  ojson j = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return kvt::Error("invalid JSON");
  if (!j.is_object()) return kvt::Error("invalid JSON: expected an object");
  kvt::Error err;
  fill(Reader(j, "", err));
  return err;
}

std::string secondsText(Time t) { return IsZeroTime(t) ? "0" : std::to_string(UnixSeconds(t)); }
std::string microsText(Time t) {
  return IsZeroTime(t) ? "0" : std::to_string(t.time_since_epoch().count());
}
std::string urlRaw(std::string_view b) { return kvt::base64::encode(b, Form::UrlRaw); }
std::string stdB64(std::string_view b) { return kvt::base64::encode(b, Form::Std); }

// Profile pictures.
ojson write(const ProfilePictureInfo& v) {
  return ojson{{"url", v.URL}, {"id", v.ID}, {"type", v.Type}, {"direct_path", v.DirectPath},
               {"hash", stdB64(v.Hash)}};
}
void read(const Reader& r, ProfilePictureInfo& v) {
  r.str("url", v.URL);
  r.str("id", v.ID);
  r.str("type", v.Type);
  r.str("direct_path", v.DirectPath);
  r.bytes("hash", v.Hash, Form::Std);
}

// Newsletters.
ojson write(const NewsletterText& v) {
  return ojson{{"text", v.Text}, {"id", v.ID}, {"update_time", microsText(v.UpdateTime)}};
}
void read(const Reader& r, NewsletterText& v) {
  r.str("text", v.Text);
  r.str("id", v.ID);
  r.unixMicros("update_time", v.UpdateTime);
}
ojson write(const NewsletterMetadata& v) {
  const auto& t = v.ThreadMeta;
  ojson thread{{"creation_time", secondsText(t.CreationTime)},
               {"invite", t.InviteCode},
               {"name", write(t.Name)},
               {"description", write(t.Description)},
               {"subscribers_count", std::to_string(t.SubscriberCount)},
               {"verification", t.VerificationState},
               {"picture", t.Picture ? write(*t.Picture) : ojson(nullptr)},
               {"preview", write(t.Preview)},
               {"settings", {{"reaction_codes", {{"value", t.Settings.ReactionCodes.Value}}}}}};
  ojson out{{"id", v.ID.String()}, {"state", {{"type", v.State.Type}}}, {"thread_metadata", thread}};
  out["viewer_metadata"] =
      v.ViewerMeta ? ojson{{"mute", v.ViewerMeta->Mute}, {"role", v.ViewerMeta->Role}} : ojson();
  return out;
}
void read(const Reader& r, NewsletterMetadata& v) {
  r.jid("id", v.ID);
  r.child("state").enumLower("type", v.State.Type);
  Reader t = r.child("thread_metadata");
  auto& m = v.ThreadMeta;
  t.unixSeconds("creation_time", m.CreationTime);
  t.str("invite", m.InviteCode);
  read(t.child("name"), m.Name);
  read(t.child("description"), m.Description);
  t.numString("subscribers_count", m.SubscriberCount);
  t.enumLower("verification", m.VerificationState);
  if (t.present("picture")) {
    m.Picture.emplace();
    read(t.child("picture"), *m.Picture);
  }
  read(t.child("preview"), m.Preview);
  t.child("settings").child("reaction_codes").str("value", m.Settings.ReactionCodes.Value);
  if (r.present("viewer_metadata")) {
    Reader vm = r.child("viewer_metadata");
    v.ViewerMeta.emplace();
    vm.enumLower("mute", v.ViewerMeta->Mute);
    vm.enumLower("role", v.ViewerMeta->Role);
  }
}

// GraphQL.
ojson write(const GraphQLResponse& v) {
  ojson errs = ojson::array();
  for (const auto& e : v.Errors)
    errs.push_back({{"extensions",
                     {{"error_code", e.Extensions.ErrorCode},
                      {"is_retryable", e.Extensions.IsRetryable},
                      {"severity", e.Extensions.Severity}}},
                    {"message", e.Message},
                    {"path", e.Path}});
  ojson data = v.Data.empty() ? ojson(nullptr) : ojson::parse(v.Data, nullptr, false);
  if (data.is_discarded()) data = nullptr;
  return ojson{{"data", data}, {"errors", errs}};
}
void read(const Reader& r, GraphQLResponse& v) {
  if (auto* d = r.at("data")) v.Data = dump(*d);
  std::vector<GraphQLError> errs;
  r.list("errors", errs, [](const Reader& e, GraphQLError& out) {
    Reader x = e.child("extensions");
    x.integer("error_code", out.Extensions.ErrorCode);
    x.boolean("is_retryable", out.Extensions.IsRetryable);
    x.str("severity", out.Extensions.Severity);
    e.str("message", out.Message);
    e.strings("path", out.Path);
  });
  v.Errors.assign(errs.begin(), errs.end());
}

// Sticker packs.
ojson write(const StickerPack& v) {
  ojson items = ojson::array();
  for (const auto& s : v.Stickers)
    items.push_back({{"media-key", stdB64(s.MediaKey)},
                     {"enc-file-hash", stdB64(s.EncFileHash)},
                     {"file-hash", stdB64(s.FileHash)},
                     {"direct-path", s.DirectPath},
                     {"url", s.URL},
                     {"file-size", s.FileSize},
                     {"mimetype", s.MimeType},
                     {"height", s.Height},
                     {"width", s.Width},
                     {"emojis", s.Emojis},
                     {"accessibility-text", s.AccessibilityText},
                     {"handle", s.Handle},
                     {"sticker-hash-without-meta", stdB64(s.StickerHashWithoutMeta)},
                     {"preview-webp-id", s.PreviewWebpID}});
  return ojson{{"sticker-pack-id", v.StickerPackID},
               {"name", v.Name},
               {"publisher", v.Publisher},
               {"description", v.Description},
               {"file-size", v.FileSize},
               {"image-data-hash", v.ImageDataHash},
               {"stickers", items},
               {"animated", v.Animated},
               {"lottie", v.Lottie},
               {"preview-image-ids", v.PreviewImageIDs},
               {"tray-image-id", v.TrayImageID},
               {"tray-image-preview", v.TrayImagePreview}};
}
void read(const Reader& r, StickerPack& v) {
  r.str("sticker-pack-id", v.StickerPackID);
  r.str("name", v.Name);
  r.str("publisher", v.Publisher);
  r.str("description", v.Description);
  r.str("file-size", v.FileSize);
  r.str("image-data-hash", v.ImageDataHash);
  r.list("stickers", v.Stickers, [](const Reader& e, StickerPackItem& s) {
    e.bytes("media-key", s.MediaKey, Form::Std);
    e.bytes("enc-file-hash", s.EncFileHash, Form::Std);
    e.bytes("file-hash", s.FileHash, Form::Std);
    e.str("direct-path", s.DirectPath);
    e.str("url", s.URL);
    e.integer("file-size", s.FileSize);
    e.str("mimetype", s.MimeType);
    e.integer("height", s.Height);
    e.integer("width", s.Width);
    e.strings("emojis", s.Emojis);
    e.str("accessibility-text", s.AccessibilityText);
    e.str("handle", s.Handle);
    e.bytes("sticker-hash-without-meta", s.StickerHashWithoutMeta, Form::Std);
    e.str("preview-webp-id", s.PreviewWebpID);
  });
  r.integer("animated", v.Animated);
  r.integer("lottie", v.Lottie);
  r.strings("preview-image-ids", v.PreviewImageIDs);
  r.str("tray-image-id", v.TrayImageID);
  r.str("tray-image-preview", v.TrayImagePreview);
}

// Orders.
ojson write(const OrderDetails& v) {
  ojson out{{"id", v.ID}, {"created_at", secondsText(v.CreatedAt)}};
  if (!v.CatalogID.empty()) out["catalog_id"] = v.CatalogID;
  ojson price{{"subtotal", v.Price.Subtotal}, {"total", v.Price.Total},
              {"currency", v.Price.Currency}};
  if (!v.Price.PriceStatus.empty()) price["price_status"] = v.Price.PriceStatus;
  out["price"] = price;
  ojson products = ojson::array();
  for (const auto& p : v.Products) {
    ojson o{{"id", p.ID}};
    if (!p.ImageID.empty()) o["image_id"] = p.ImageID;
    if (!p.ImageURL.empty()) o["image_url"] = p.ImageURL;
    o["price"] = p.Price;
    o["currency"] = p.Currency;
    o["name"] = p.Name;
    o["quantity"] = p.Quantity;
    ojson variant = ojson::object();
    if (!p.VariantInfo.Properties.empty()) variant["properties"] = p.VariantInfo.Properties;
    o["variant_info"] = variant;
    products.push_back(o);
  }
  out["products"] = products;
  return out;
}
void read(const Reader& r, OrderDetails& v) {
  r.str("id", v.ID);
  r.unixSeconds("created_at", v.CreatedAt);
  r.str("catalog_id", v.CatalogID);
  Reader p = r.child("price");
  p.integer("subtotal", v.Price.Subtotal);
  p.integer("total", v.Price.Total);
  p.str("currency", v.Price.Currency);
  p.str("price_status", v.Price.PriceStatus);
  r.list("products", v.Products, [](const Reader& e, OrderProduct& o) {
    e.str("id", o.ID);
    e.str("image_id", o.ImageID);
    e.str("image_url", o.ImageURL);
    e.integer("price", o.Price);
    e.str("currency", o.Currency);
    e.str("name", o.Name);
    e.integer("quantity", o.Quantity);
    e.child("variant_info").str("properties", o.VariantInfo.Properties);
  });
}

// Passkeys.
ojson write(const WebAuthnPublicKey& v) {
  ojson creds = ojson::array();
  for (const auto& c : v.AllowCredentials)
    creds.push_back({{"id", urlRaw(c.ID)}, {"type", c.Type}, {"transports", c.Transports}});
  ojson ext = ojson::object();
  for (const auto& [k, raw] : v.Extensions) {
    ojson val = ojson::parse(raw, nullptr, false);
    ext[k] = val.is_discarded() ? ojson(nullptr) : val;
  }
  return ojson{{"challenge", urlRaw(v.Challenge)},
               {"timeout", v.Timeout},
               {"rpId", v.RelyingPartID},
               {"allowCredentials", creds},
               {"userVerification", v.UserVerification},
               {"extensions", ext}};
}
void read(const Reader& r, WebAuthnPublicKey& v) {
  r.bytes("challenge", v.Challenge, Form::UrlRaw);
  r.integer("timeout", v.Timeout);
  r.str("rpId", v.RelyingPartID);
  r.list("allowCredentials", v.AllowCredentials, [](const Reader& e, AllowedCredential& c) {
    e.bytes("id", c.ID, Form::UrlRaw);
    e.str("type", c.Type);
    e.strings("transports", c.Transports);
  });
  r.str("userVerification", v.UserVerification);
  r.rawMap("extensions", v.Extensions);
}
ojson write(const WebAuthnResponse& v) {
  const auto& d = v.Response;
  ojson resp{{"clientDataJSON", urlRaw(d.ClientDataJSON)},
             {"authenticatorData", urlRaw(d.AuthenticatorData)},
             {"signature", urlRaw(d.Signature)}};
  if (d.UserHandle) resp["userHandle"] = urlRaw(*d.UserHandle);
  return ojson{{"id", v.ID}, {"rawId", urlRaw(v.RawID)}, {"type", v.Type}, {"response", resp}};
}
void read(const Reader& r, WebAuthnResponse& v) {
  r.str("id", v.ID);
  r.bytes("rawId", v.RawID, Form::UrlRaw);
  r.str("type", v.Type);
  Reader d = r.child("response");
  d.bytes("clientDataJSON", v.Response.ClientDataJSON, Form::UrlRaw);
  d.bytes("authenticatorData", v.Response.AuthenticatorData, Form::UrlRaw);
  d.bytes("signature", v.Response.Signature, Form::UrlRaw);
  d.optBytesUrl("userHandle", v.Response.UserHandle);
}

// Status.
ojson write(const SetStatusInput& v) {
  ojson out{{"text", v.Text ? ojson(*v.Text) : ojson(nullptr)}};
  if (v.Emoji) out["emoji"] = {{"content", v.Emoji->Content}};
  out["ephemeral_duration_sec"] =
      std::chrono::duration_cast<std::chrono::seconds>(v.Duration).count();
  return out;
}
void read(const Reader& r, SetStatusInput& v) {
  r.optStr("text", v.Text);
  if (r.present("emoji")) {
    v.Emoji.emplace();
    r.child("emoji").str("content", v.Emoji->Content);
  }
  int64_t sec = 0;
  r.integer("ephemeral_duration_sec", sec);
  if (sec > INT64_MAX / 1000 || sec < INT64_MIN / 1000) sec = 0;
  v.Duration = std::chrono::seconds(sec);
}

template <class T>
kvt::Error fromJSON(std::string_view json, T& out) {
  T v;
  kvt::Error err = parseWith(json, [&](const Reader& r) { read(r, v); });
  if (!err) out = std::move(v);
  return err;
}

}  // namespace

std::string ToJSON(const ProfilePictureInfo& v) { return dump(write(v)); }
std::string ToJSON(const NewsletterMetadata& v) { return dump(write(v)); }
std::string ToJSON(const GraphQLResponse& v) { return dump(write(v)); }
std::string ToJSON(const StickerPack& v) { return dump(write(v)); }
std::string ToJSON(const OrderDetails& v) { return dump(write(v)); }
std::string ToJSON(const WebAuthnPublicKey& v) { return dump(write(v)); }
std::string ToJSON(const WebAuthnResponse& v) { return dump(write(v)); }
std::string ToJSON(const SetStatusInput& v) { return dump(write(v)); }
kvt::Error FromJSON(std::string_view j, ProfilePictureInfo& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, NewsletterMetadata& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, GraphQLResponse& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, StickerPack& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, OrderDetails& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, WebAuthnPublicKey& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, WebAuthnResponse& out) { return fromJSON(j, out); }
kvt::Error FromJSON(std::string_view j, SetStatusInput& out) { return fromJSON(j, out); }

}  // namespace wa
