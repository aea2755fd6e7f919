// The fake server's directory of users: phone number, LID, names, status, picture and devices
// (with the hosted ones flagged). It answers lookups by either address and computes the
// participant hash of a device list on its own, so a client fault is not mirrored.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "types/jid.h"

namespace wa::fakes {

struct DirUser {
  std::string pn;   // phone-number user part
  std::string lid;  // LID user part; empty when the account has none
  std::string pushName;
  std::string status;
  std::string pictureID;
  std::vector<int64_t> devices{0};  // as the server lists them; may hold ids out of range
  std::set<int64_t> hosted;         // which of them are hosted
  std::string verifiedNameCert;     // encoded certificate bytes; empty: not a business
};

class Directory {
 public:
  void add(DirUser u) { users_.push_back(std::move(u)); }
  // The user behind a phone-number or LID JID (agent and device ignored), or null.
  const DirUser* find(const JID& jid) const;
  const DirUser* findPhone(const std::string& pn) const;
  // The device JIDs the server would list for the user under the asked address's server.
  std::vector<JID> devicesOf(const JID& user) const;
  std::vector<DirUser>& users() { return users_; }

 private:
  std::vector<DirUser> users_;
};

// "2:" and unpadded Base64 of 6 bytes of SHA-256 over the sorted "user.agent:device@server"
// texts, written without the client's code.
std::string participantHash(const std::vector<JID>& devices);

}  // namespace wa::fakes
