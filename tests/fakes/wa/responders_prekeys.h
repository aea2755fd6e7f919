// The server's side of pre-keys and the passive switch: answers "encrypt" count, upload and
// bundle queries and "passive" queries, and checks each upload on its own (lengths, key ids,
// the signature over the signed pre-key) so that a client fault is not mirrored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "wa/server_conn.h"

namespace wa::fakes {

class PreKeyServer {
 public:
  struct Upload {
    uint32_t registrationID = 0;
    std::string identity;     // 32 bytes
    std::vector<uint32_t> keyIDs;
    uint32_t signedKeyID = 0;
    std::vector<std::string> problems;  // empty when the upload was valid
    bool accepted = false;              // valid and answered with success
  };

  // Answers the stanzas of this connection.
  void attach(ServerConn& conn);

  // A new companion was linked to the account: its stock of one-time keys starts empty, and
  // its key ids are its own, whatever ids the former device had uploaded.
  void newDevice();
  // What the count query answers; a valid upload adds its keys.
  void setCount(int n);
  int count();
  // Count queries answer this error code instead (0: answer normally).
  void failCounts(int code);
  // Uploads answer this error code instead (after being checked and recorded).
  void failUploads(int code);
  // The "user" node served for this JID in bundle answers; a JID without one is left out. Its
  // one-time key goes out once: later answers carry the signed pre-key alone.
  void setBundle(const JID& jid, binary::Node user);
  // Every bundle answer has no "list" child, or no child at all.
  void answerWithoutList(bool noChildrenAtAll);

  std::vector<Upload> uploads();
  std::vector<std::string> passiveModes();  // "active" or "passive", per query
  int countQueries();

  // A user node of a bundle answer, as the server writes it.
  static binary::Node bundleNode(const JID& jid, uint32_t registrationID, const std::string& identity,
                                 std::optional<std::pair<uint32_t, std::string>> oneTime,
                                 uint32_t signedID, const std::string& signedPub,
                                 const std::string& signature, bool inKeys = true);

 private:
  bool respond(ServerConn& conn, const binary::Node& iq);
  Upload check(const binary::Node& iq);

  std::mutex mu_;
  int count_ = 0;
  int failCounts_ = 0, failUploads_ = 0;
  int countQueries_ = 0;
  int noList_ = 0;  // 1: no list child, 2: no children
  std::map<std::string, binary::Node> bundles_;
  std::vector<Upload> uploads_;
  size_t deviceFirstUpload_ = 0;  // the current device's uploads start here in uploads_
  std::vector<std::string> passive_;
};

// XEdDSA check over a Curve25519 public key, written on OpenSSL's Ed25519.
bool verifyCurveSignature(const std::string& pub32, const std::string& message, const std::string& sig64);

}  // namespace wa::fakes
