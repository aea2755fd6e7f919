// Answers of the fake server to the user queries, from its directory: usync (contact, devices,
// status, picture, LID, business), the issuing of privacy tokens, profile pictures and the
// Messenger device query. Each waits for the next such request, answers it and returns it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "binary/node.h"
#include "directory.h"
#include "server_conn.h"

namespace wa::fakes {

// The iq answer with the request's id: type "result" with the given content, or an "error"
// child with the code and text.
binary::Node iqResult(const binary::Node& request, binary::Value content = {});
binary::Node iqError(const binary::Node& request, int code, const std::string& text);

std::optional<binary::Node> answerUsync(ServerConn& conn, const Directory& dir);
// The answer to one usync request, for responders that answer as stanzas arrive.
binary::Node usyncAnswerFor(const binary::Node& request, const Directory& dir);
// Answers a "privacy" set with an empty result.
std::optional<binary::Node> answerPrivacyTokenIssue(ServerConn& conn);

struct PictureAnswer {
  int errorCode = 0;  // an iq error (401, 404, ...) instead of a result
  std::string errorText;
  std::optional<int> status;  // "status" attribute of the picture
  bool noPicture = false;     // a result without a picture element
  std::string url = "https://pps.test/pic.jpg";
  std::string directPath = "/v/pic.jpg";
  std::string hash = "aGFzaA==";
};
// Answers a "w:profile:picture" or "w:g2" picture query; the id is the user's picture id.
std::optional<binary::Node> answerProfilePicture(ServerConn& conn, const Directory& dir,
                                                 const PictureAnswer& a = {});

// The first "user" child of the request's usync list, and its query protocol tags.
std::vector<std::string> usyncProtocols(const binary::Node& request);
const binary::Nodes& usyncUsers(const binary::Node& request);

}  // namespace wa::fakes
