// The fake server's answers to link, bot, block-list and status-privacy queries. A generic
// answerer takes the next request of a namespace and replies with a scripted node or error;
// the block list keeps a small model of the account's list and its hash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "responders_users.h"
#include "server_conn.h"

namespace wa::fakes {

// What the server replies to one request.
struct Reply {
  binary::Value content;  // the result's content
  int errorCode = 0;      // an iq error instead (404 "item-not-found", 500 ...)
  std::string errorText;
  static Reply error(int code, std::string text) {
    Reply r;
    r.errorCode = code;
    r.errorText = std::move(text);
    return r;
  }
};

// Waits for the next "iq" of the namespace, answers it with what reply returns for it, and
// returns the request; none when nothing came in time.
std::optional<binary::Node> answerIQ(ServerConn& conn, const std::string& xmlns,
                                     const std::function<Reply(const binary::Node& request)>& reply);

// One entry of a bot list or a bot profile.
struct FakeBot {
  JID jid;
  std::string persona;
  std::string name, description, category, attributes;
  bool isDefault = false;
  std::vector<std::pair<std::string, std::string>> prompts;   // emoji, text
  std::vector<std::pair<std::string, std::string>> commands;  // name, description
  std::string commandsDescription;
};
// The "bot" answer: sections of type "all" and others.
binary::Node botListAnswer(const std::vector<FakeBot>& all, const std::vector<FakeBot>& featured = {});
// A usync answer listing the profile of each asked bot found in the catalogue.
binary::Node botProfilesAnswer(const binary::Node& request, const std::vector<FakeBot>& catalogue);

// The account's block list. Entries are LIDs with an optional phone number.
class FakeBlocklist {
 public:
  struct Entry {
    JID lid;
    JID pn;
    bool active = true;
  };
  std::vector<Entry> entries;
  std::string addressingMode = "lid";

  // The hash of the current list.
  std::string dhash() const;
  binary::Node listNode() const;
  // Answers the next "blocklist" request: a get with the current hash gets no list; a set
  // adds or removes the entry and answers the new list ("matched" when the caller's hash was
  // current before the change).
  std::optional<binary::Node> serve(ServerConn& conn);
};

// A "privacy" answer of status rules: type, default flag, users.
struct FakeStatusRule {
  std::string type;
  bool isDefault = false;
  std::vector<JID> users;
};
binary::Node statusPrivacyAnswer(const std::vector<FakeStatusRule>& rules);

}  // namespace wa::fakes
