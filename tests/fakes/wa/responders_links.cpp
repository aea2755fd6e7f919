/*
 * Builds the answers to bot, block-list and status-privacy queries and sends those that go through
 * answerIQ, which waits for one request, asks a callback for the reply and sends it as a result or
 * an error. FakeBlocklist::serve is such a callback working directly on entries; the remaining
 * builders turn their arguments into nodes and keep no state. Nothing locks entries, so a test
 * must not change them while serve runs on another thread.
 */
#include "responders_links.h"

#include <openssl/sha.h>

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

namespace {

std::string attr(const Node& n, const char* key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "";
}

Node bytes(std::string tag, std::string data) { return Node{std::move(tag), {}, binary::Bytes(std::move(data))}; }

}  // namespace

std::optional<Node> answerIQ(ServerConn& conn, const std::string& xmlns,
                             const std::function<Reply(const Node& request)>& reply) {
  auto req = conn.expect([xmlns](const Node& n) { return n.Tag == "iq" && attr(n, "xmlns") == xmlns; });
  // When no request came, the callback is not run and nothing is sent.
  if (!req) return req;
  Reply r = reply(*req);
  // A non-zero error code wins: content set in the same reply is dropped.
  conn.send(r.errorCode ? iqError(*req, r.errorCode, r.errorText) : iqResult(*req, std::move(r.content)));
  return req;
}

Node botListAnswer(const std::vector<FakeBot>& all, const std::vector<FakeBot>& featured) {
  auto section = [](const char* type, const std::vector<FakeBot>& bots) {
    Nodes kids;
    for (const auto& b : bots) kids.push_back(Node{"bot", {{"jid", b.jid}, {"persona_id", b.persona}}, {}});
    return Node{"section", {{"type", type}}, std::move(kids)};
  };
  Nodes sections;
  // An empty featured list leaves its section out, while the "all" section is sent even with no
  // bots in it.
  if (!featured.empty()) sections.push_back(section("featured", featured));
  sections.push_back(section("all", all));
  return Node{"bot", {}, std::move(sections)};
}

Node botProfilesAnswer(const Node& request, const std::vector<FakeBot>& catalogue) {
  Nodes users;
  for (const auto& u : usyncUsers(request)) {
    const auto* v = u.Attrs.find("jid");
    const JID* asked = v ? v->jid() : nullptr;
    // A user whose "jid" is missing or not held as a JID gets no entry in the answer.
    if (!asked) continue;
    // The search runs to the end, so the last of several catalogue entries with the same JID is
    // used.
    const FakeBot* bot = nullptr;
    for (const auto& b : catalogue)
      if (b.jid == *asked) bot = &b;
    if (!bot) {
      // An unknown bot is still listed, as a bare user node without a "bot" child.
      users.push_back(Node{"user", {{"jid", *asked}}, {}});
      continue;
    }
    Nodes prompts, commands;
    for (const auto& [emoji, text] : bot->prompts)
      prompts.push_back(Node{"prompt", {}, Nodes{bytes("emoji", emoji), bytes("text", text)}});
    for (const auto& [name, desc] : bot->commands)
      commands.push_back(Node{"command", {}, Nodes{bytes("name", name), bytes("description", desc)}});
    // This description belongs to the command list as a whole and sits beside the "command" nodes,
    // not inside one.
    commands.push_back(bytes("description", bot->commandsDescription));
    Nodes profile{bytes("name", bot->name), bytes("attributes", bot->attributes),
                  bytes("description", bot->description), bytes("category", bot->category),
                  Node{"prompts", {}, std::move(prompts)}, Node{"commands", {}, std::move(commands)}};
    if (bot->isDefault) profile.push_back(Node{"default", {}, {}});
    users.push_back(Node{"user",
                         {{"jid", bot->jid}},
                         Nodes{Node{"bot", {}, Nodes{Node{"profile", {{"persona_id", bot->persona}}, std::move(profile)}}}}});
  }
  return Node{"usync", {}, Nodes{Node{"list", {}, std::move(users)}}};
}

std::string FakeBlocklist::dhash() const {
  std::string text;
  // Each entry adds its LID, "|", its phone number, "+" or "-" for active, and ";". Order
  // therefore counts: the same entries in another order give another hash. An empty list hashes
  // the empty text, so its hash is not an empty string.
  for (const auto& e : entries) text += e.lid.String() + "|" + e.pn.String() + (e.active ? "+" : "-") + ";";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes of the digest give 16 hex digits, high half first: 0xaf becomes "af".
  for (int i = 0; i < 8; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Node FakeBlocklist::listNode() const {
  Nodes items;
  for (const auto& e : entries) {
    Node item{"item", {{"jid", e.lid}, {"active", e.active ? "true" : "false"}}, {}};
    if (!e.pn.IsEmpty()) item.Attrs.set("pn_jid", e.pn);
    items.push_back(std::move(item));
  }
  return Node{"list", {{"dhash", dhash()}, {"addressing_mode", addressingMode}}, std::move(items)};
}

std::optional<Node> FakeBlocklist::serve(ServerConn& conn) {
  return answerIQ(conn, "blocklist", [this](const Node& req) {
    Reply r;
    // Points into the request, which outlives this callback. The last "item" child is the one
    // used.
    const Node* item = nullptr;
    for (const auto& c : req.GetChildren())
      if (c.Tag == "item") item = &c;
    std::string given = item ? attr(*item, "dhash") : "";
    if (attr(req, "type") == "get") {
      // The untouched reply has neither content nor error code, so it goes out as an empty result.
      if (!given.empty() && given == dhash()) return r;  // the caller's copy is current
      r.content = Nodes{listNode()};
      return r;
    }
    // Any type other than "get" is handled as a change from here on, and a change needs an item
    // with a JID.
    if (!item) return Reply::error(400, "bad-request");
    // Must be worked out before entries change, because dhash() reads the list as it stands.
    bool current = !given.empty() && given == dhash();
    const auto* jv = item->Attrs.find("jid");
    const JID* jid = jv ? jv->jid() : nullptr;
    if (!jid) return Reply::error(400, "bad-request");
    // Removing first keeps a LID from being listed twice. Blocking it again moves it to the end
    // and replaces its phone number, which is lost if the new request has none. For any action but
    // "block" the removal is the whole change.
    std::erase_if(entries, [&](const Entry& e) { return e.lid == *jid; });
    if (attr(*item, "action") == "block") {
      Entry e;
      e.lid = *jid;
      if (const auto* pv = item->Attrs.find("pn_jid"); pv && pv->jid()) e.pn = *pv->jid();
      entries.push_back(e);
    }
    Node list = listNode();
    if (current) list.Attrs.set("matched", "true");
    r.content = Nodes{std::move(list)};
    return r;
  });
}

Node statusPrivacyAnswer(const std::vector<FakeStatusRule>& rules) {
  Nodes lists;
  for (const auto& rule : rules) {
    Nodes users;
    for (const auto& u : rule.users) users.push_back(Node{"user", {{"jid", u}}, {}});
    Node list{"list", {{"type", rule.type}}, std::move(users)};
    // The attribute is present only on a default rule; it is never sent as "false".
    if (rule.isDefault) list.Attrs.set("default", "true");
    lists.push_back(std::move(list));
  }
  return Node{"privacy", {}, std::move(lists)};
}

}  // namespace wa::fakes
