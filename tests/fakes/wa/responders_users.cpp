/*
 * Builds the server's answers to user queries out of a Directory and the request itself. The
 * answer functions that take a connection wait for a matching iq, send one reply through iqResult
 * or iqError and hand the request back, or return an empty optional when none came. Both usync
 * entry points share userAnswer, which turns one requested user into one "user" node holding the
 * protocols the query listed. Nothing is kept between calls.
 */
#include "responders_users.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;

namespace {

std::string text(const Node& n, const char* key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "";
}

// The pointer leads into n's own children, so it is good only while n lives and is unchanged; null
// when no child has the tag.
const Node* child(const Node& n, const std::string& tag) {
  for (const auto& c : n.GetChildren())
    if (c.Tag == tag) return &c;
  return nullptr;
}

bool isIQ(const Node& n, const char* xmlns) {
  return n.Tag == "iq" && text(n, "xmlns") == xmlns;
}

// A user is looked up by the phone number in its "contact" child if that has text, otherwise by
// its "jid" attribute. Someone the directory lacks still gets a node, but of the protocols only
// "contact" then adds a child, with type "out".
Node userAnswer(const Directory& dir, const Node& user, const std::vector<std::string>& protocols) {
  JID asked;
  std::string contactText;
  if (const auto* v = user.Attrs.find("jid"); v && v->jid()) asked = *v->jid();
  if (const Node* c = child(user, "contact")) {
    // The number may arrive as a string or as raw bytes, depending on how the node was built or
    // decoded, so both are accepted.
    if (c->Content.text()) contactText = *c->Content.text();
    else if (c->Content.bytes()) contactText = c->Content.bytes()->str();
  }
  const DirUser* u = nullptr;
  if (!contactText.empty()) {
    // Cuts the server part and a leading plus: "+4912345@x" becomes "4912345". Without an '@',
    // find gives npos and substr keeps the whole text.
    std::string number = contactText.substr(0, contactText.find('@'));
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    u = dir.findPhone(number);
    asked = u ? JID(u->pn, DefaultUserServer) : JID(number, DefaultUserServer);
  } else {
    u = dir.find(asked);
  }
  Node out{"user", {{"jid", asked}}, {}};
  Nodes kids;
  for (const auto& p : protocols) {
    if (p == "contact") {
      // The text goes back exactly as asked, plus sign included, so the client can match the
      // answer to its own query.
      kids.push_back(Node{"contact", {{"type", u ? "in" : "out"}}, binary::Bytes(contactText)});
      if (u && !u->lid.empty()) {
        // With a LID on file, the "contact" protocol changes the node's main address to the LID
        // and moves the phone number address to "pn_jid". Queries that leave out "contact" keep
        // the address set above.
        out.Attrs.set("jid", JID(u->lid, HiddenUserServer));
        out.Attrs.set("pn_jid", JID(u->pn, DefaultUserServer));
      }
    } else if (p == "devices" && u) {
      Nodes devs;
      for (int64_t id : u->devices) {
        Node d{"device", {{"id", std::to_string(id)}}, {}};
        // The attribute is present only for hosted devices; the others do not carry it as "false".
        if (u->hosted.count(id)) d.Attrs.set("is_hosted", "true");
        devs.push_back(std::move(d));
      }
      kids.push_back(Node{"devices", {}, Nodes{Node{"device-list", {}, std::move(devs)}}});
    } else if (p == "status" && u) {
      kids.push_back(Node{"status", {}, binary::Bytes(u->status)});
    } else if (p == "picture" && u) {
      kids.push_back(Node{"picture", {{"id", u->pictureID}}, {}});
    } else if (p == "lid" && u && !u->lid.empty()) {
      kids.push_back(Node{"lid", {{"val", JID(u->lid, HiddenUserServer)}}, {}});
    } else if (p == "business" && u && !u->verifiedNameCert.empty()) {
      kids.push_back(Node{"business",
                          {},
                          Nodes{Node{"verified_name", {{"verified_level", "unknown"}, {"v", "1"}},
                                     binary::Bytes(u->verifiedNameCert)}}});
    }
  }
  out.Content = std::move(kids);
  return out;
}

}  // namespace

// The id is copied from the request, since that is how a client pairs an iq answer with its query.
Node iqResult(const Node& request, binary::Value content) {
  return Node{"iq", {{"id", text(request, "id")}, {"type", "result"}, {"from", JID("", DefaultUserServer)}},
              std::move(content)};
}

Node iqError(const Node& request, int code, const std::string& errText) {
  return Node{"iq",
              {{"id", text(request, "id")}, {"type", "error"}, {"from", JID("", DefaultUserServer)}},
              Nodes{Node{"error", {{"code", std::to_string(code)}, {"text", errText}}, {}}}};
}

// Returns a reference into the request, which must outlive it. The static empty list gives a
// request without "usync" or "list" something valid to refer to.
const Nodes& usyncUsers(const Node& request) {
  static const Nodes none;
  const Node* us = child(request, "usync");
  const Node* list = us ? child(*us, "list") : nullptr;
  return list ? list->GetChildren() : none;
}

// Keeps the order of the query's children, which becomes the order of the children in each user
// answer.
std::vector<std::string> usyncProtocols(const Node& request) {
  std::vector<std::string> out;
  const Node* us = child(request, "usync");
  const Node* q = us ? child(*us, "query") : nullptr;
  if (q)
    for (const auto& c : q->GetChildren()) out.push_back(c.Tag);
  return out;
}

std::optional<Node> answerUsync(ServerConn& conn, const Directory& dir) {
  auto req = conn.expect([](const Node& n) { return isIQ(n, "usync"); });
  if (!req) return req;
  auto protocols = usyncProtocols(*req);
  Nodes users;
  for (const auto& u : usyncUsers(*req)) users.push_back(userAnswer(dir, u, protocols));
  const Node* us = child(*req, "usync");
  // The "sid" is echoed from the request, or left empty if there was no "usync" child.
  conn.send(iqResult(*req, Nodes{Node{"usync",
                                      {{"sid", us ? text(*us, "sid") : ""}},
                                      Nodes{Node{"list", {}, std::move(users)}}}}));
  return req;
}

Node usyncAnswerFor(const Node& req, const Directory& dir) {
  auto protocols = usyncProtocols(req);
  Nodes users;
  for (const auto& u : usyncUsers(req)) users.push_back(userAnswer(dir, u, protocols));
  const Node* us = child(req, "usync");
  return iqResult(req, Nodes{Node{"usync", {{"sid", us ? text(*us, "sid") : ""}}, Nodes{Node{"list", {}, std::move(users)}}}});
}

// Matches on the namespace alone, as PrivacyResponder::serve does, so on one connection whichever
// waits first takes the stanza.
std::optional<Node> answerPrivacyTokenIssue(ServerConn& conn) {
  auto req = conn.expect([](const Node& n) { return isIQ(n, "privacy"); });
  if (req) conn.send(iqResult(*req));
  return req;
}

std::optional<Node> answerProfilePicture(ServerConn& conn, const Directory& dir, const PictureAnswer& a) {
  auto req = conn.expect([](const Node& n) { return isIQ(n, "w:profile:picture") || isIQ(n, "w:g2"); });
  if (!req) return req;
  // An error code wins over the other fields of the answer: noPicture and status are then not
  // looked at.
  if (a.errorCode) {
    conn.send(iqError(*req, a.errorCode, a.errorText));
    return req;
  }
  // The namespace decides both where the address is read ("to" for "w:g2", "target" otherwise) and
  // how deep the picture sits in the result.
  bool community = text(*req, "xmlns") == "w:g2";
  JID target;
  if (const auto* v = req->Attrs.find(community ? "to" : "target"); v && v->jid()) target = *v->jid();
  const DirUser* u = dir.find(target);
  // Someone missing from the directory still gets a picture, under the id "1"; only noPicture
  // leaves the element out.
  Node pic{"picture",
           {{"id", u ? u->pictureID : "1"},
            {"url", a.url},
            {"type", "image"},
            {"direct_path", a.directPath},
            {"hash", a.hash}},
           {}};
  if (a.status) pic.Attrs.set("status", std::to_string(*a.status));
  binary::Value content;
  if (!a.noPicture) content = community ? Nodes{Node{"pictures", {}, Nodes{pic}}} : Nodes{pic};
  conn.send(iqResult(*req, std::move(content)));
  return req;
}

}  // namespace wa::fakes
