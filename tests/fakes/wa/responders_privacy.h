// The server's side of the privacy-settings queries: the account's categories, answered to
// "get" in full and changed by "set", with the faults a client must survive.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "binary/node.h"
#include "wa/server_conn.h"

namespace wa::fakes {

class PrivacyResponder {
 public:
  enum class Fault {
    None,
    NoPrivacyChild,  // a result without the "privacy" element
    ServerError,     // an iq error 500
  };

  // Wire name -> value; starts with all ten categories set.
  std::map<std::string, std::string> settings;
  Fault fault = Fault::None;
  // A "set" is answered with the full list of categories after the change.
  bool echoOnSet = false;

  PrivacyResponder();
  // Answers the next privacy query on the connection and returns it; none when no query came
  // within the limit (real time, a fail-fast cap).
  std::optional<binary::Node> serve(ServerConn& server,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));

  // A "privacy" element listing the categories.
  static binary::Node privacyElement(const std::map<std::string, std::string>& settings);
};

}  // namespace wa::fakes
