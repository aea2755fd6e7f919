/*
 * Plays the server for privacy queries. serve() takes one matching iq from the connection, applies
 * a "set" to the settings map and sends one answer, so a later "get" shows what earlier calls
 * changed. The fault and echo flags are read when the answer is built, so a test sets them before
 * it calls serve().
 */
#include "responders_privacy.h"

namespace wa::fakes {

namespace {

std::string text(const binary::Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

}  // namespace

PrivacyResponder::PrivacyResponder()
    : settings{{"groupadd", "all"},      {"last", "all"},         {"status", "contacts"},
               {"profile", "all"},       {"readreceipts", "all"}, {"online", "all"},
               {"calladd", "all"},       {"messages", "all"},     {"defense", "off"},
               {"stickers", "all"}} {}

binary::Node PrivacyResponder::privacyElement(const std::map<std::string, std::string>& settings) {
  binary::Nodes cats;
  for (const auto& [name, value] : settings)
    cats.push_back(binary::Node{"category", {{"name", name}, {"value", value}}, {}});
  return binary::Node{"privacy", {}, std::move(cats)};
}

std::optional<binary::Node> PrivacyResponder::serve(ServerConn& server, std::chrono::milliseconds limit) {
  auto q = server.expect(stanza("iq", "privacy"), limit);
  if (!q) return q;
  binary::Attrs attrs{{"id", text(*q, "id")}, {"from", JID("", DefaultUserServer)}};
  binary::Value content;
  // The error path never looks at the categories, so a refused "set" leaves settings as they were.
  if (fault == Fault::ServerError) {
    attrs.set("type", "error");
    content = binary::Nodes{binary::Node{"error", {{"code", "500"}, {"text", "internal-server-error"}}, {}}};
  } else {
    attrs.set("type", "result");
    bool list = text(*q, "type") == "get";
    if (text(*q, "type") == "set") {
      // A "set" is merged: categories it does not name keep their value. This also happens under
      // NoPrivacyChild, which cuts only the answer.
      const auto& privacy = q->GetChildByTag("privacy");
      for (const auto& c : privacy.GetChildren())
        if (c.Tag == "category") settings[text(c, "name")] = text(c, "value");
      // Without the echo, a "set" gets a bare result with no content.
      list = echoOnSet;
    }
    if (list && fault != Fault::NoPrivacyChild) content = binary::Nodes{privacyElement(settings)};
  }
  (void)server.send(binary::Node{"iq", std::move(attrs), std::move(content)});
  return q;
}

}  // namespace wa::fakes
