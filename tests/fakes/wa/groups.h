// The fake server's groups: a registry of groups (members, modes, refusals) and the answers to
// the client's w:g2 info queries, built here from the registry rather than by the client's code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "types/jid.h"
#include "wa/server_conn.h"

namespace wa::fakes {

struct FakeGroupMember {
  JID jid;
  std::string type;  // "", "admin" or "superadmin"
  JID phoneNumber;   // for a member on "lid"
  JID lid;           // for a member on the phone-number server
  std::string displayName;
};

struct FakeGroup {
  std::string id;  // user part on "g.us"
  std::string subject;
  JID creator;
  int64_t creation = 0;
  int64_t subjectTime = 0;
  std::string addressingMode;
  std::string description;  // with descriptionID, a "description" child with a body
  std::string descriptionID;
  bool announce = false;
  bool locked = false;
  bool incognito = false;
  bool defaultSubGroup = false;
  bool parent = false;
  bool suspended = false;
  std::optional<uint64_t> ephemeral;        // "expiration" seconds
  std::optional<std::string> joinApproval;  // "state" of membership_approval_mode/group_join
  std::string memberAddMode;
  std::vector<FakeGroupMember> members;
  int refuse = 0;           // answer this error code (403, 404, 500) instead of the group
  std::string answerAs;     // answer naming this group id instead
};

class GroupRegistry {
 public:
  void put(FakeGroup g);
  void remove(const std::string& id);

  // The answer to one w:g2 iq: the group element, or an error ("404 item-not-found" for a group
  // the registry does not hold).
  binary::Node answer(const binary::Node& iq) const;
  // The group element of a registered group as the server sends it.
  static binary::Node groupNode(const FakeGroup& g);

  // Waits (real time, fail-fast) for the next w:g2 iq on the connection, answers it and returns
  // the query; none when none came.
  std::optional<binary::Node> answerNext(ServerConn& conn,
                                         std::chrono::milliseconds limit = std::chrono::seconds(30));
  size_t answered() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, FakeGroup> groups_;
  size_t answered_ = 0;
};

// The text of the standard error of a code ("forbidden" for 403, ...).
std::string iqErrorText(int code);

}  // namespace wa::fakes
