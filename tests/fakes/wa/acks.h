// The server's answers to message stanzas, chosen per message id: an ack with a time, server id
// and participant hash, an error code (479), a forced different hash, silence, or a dropped
// connection. Every message stanza is kept for the test to open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "server_conn.h"

namespace wa::fakes {

class AckServer {
 public:
  enum class Kind { Ok, Error, Silence, Drop };
  struct Policy {
    Kind kind = Kind::Ok;
    int64_t t = 1'700'000'000;  // Unix seconds
    uint64_t serverID = 0;      // 0: no server_id
    std::string phash;          // empty: none
    int code = 479;             // for Kind::Error
  };
  static Policy ok(std::string phash = "") { return {Kind::Ok, 1'700'000'000, 0, std::move(phash), 0}; }
  static Policy error(int code) { return {Kind::Error, 1'700'000'000, 0, "", code}; }
  static Policy silence() { return {Kind::Silence, 0, 0, "", 0}; }
  static Policy drop() { return {Kind::Drop, 0, 0, "", 0}; }

  // Answers the message stanzas of this connection.
  void attach(ServerConn& conn);
  void set(const std::string& id, Policy p);
  // For ids without a policy of their own.
  void setDefault(Policy p);
  // How many times a message with this id arrived (resends count).
  int arrivals(const std::string& id);
  // The next message stanza not yet taken, waiting up to the limit (real time, fail-fast).
  std::optional<binary::Node> next(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool respond(ServerConn& conn, const binary::Node& stanza);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Policy> byID_;
  Policy default_;
  std::map<std::string, int> arrivals_;
  std::vector<binary::Node> queue_;
};

}  // namespace wa::fakes
