// A scripted stand-in for the Gemini REST API on 127.0.0.1 (ephemeral port). It records every
// request (method, path, query, headers, body) and answers generateContent from a queue of
// scripted replies (or a handler) and the model list from pages keyed by pageToken.
//
//   FakeGemini g;                      // listening once constructed
//   setenv("KVT_GEMINI_BASE_URL", g.baseURL().c_str(), 1);
//   g.pushChat(textReply("Merhaba", usageMeta(10, 5)));
//   ... call the adapter ...
//   auto body = g.chatRequests().at(0).json();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvt::fakes {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remotePort = 0;  // the client's end of the connection it came on

  // A header by name (any case); "" when absent.
  std::string header(std::string_view name) const;
  // The body as JSON (a discarded value when it is not JSON).
  nlohmann::json json() const;
  // The model of a generateContent path, "" for other paths.
  std::string model() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // held back this long (cut short when the fake stops)
};

// usageMetadata of an answer.
nlohmann::json usageMeta(int64_t prompt, int64_t candidates, int64_t thoughts = 0,
                         int64_t cached = 0);
// An answer whose first candidate has the given parts (role "model"). A list of parts, not one
// json value: a braced list of one json element is an array for gcc but a copy for clang.
Reply contentReply(std::vector<nlohmann::json> parts, nlohmann::json usage = nullptr);
// An answer with one text part.
Reply textReply(const std::string& text, nlohmann::json usage = nullptr);
// A function call part; id may be empty (left out).
nlohmann::json functionCallPart(const std::string& name, nlohmann::json args,
                                const std::string& id = "");
// Any JSON answer as it stands.
Reply rawReply(const nlohmann::json& answer, int status = 200);
// An error answer in the API's form {"error":{"code","message","status"}}.
Reply errorReply(int status, const std::string& message, const std::string& statusName = "",
                 std::optional<std::string> retryAfter = std::nullopt);
// One page of the model list: (name as listed, e.g. "models/gemini-2.5-flash", methods).
Reply modelsPage(const std::vector<std::pair<std::string, std::vector<std::string>>>& models,
                 const std::string& nextPageToken = "");

class FakeGemini {
 public:
  FakeGemini();
  ~FakeGemini();
  FakeGemini(const FakeGemini&) = delete;
  FakeGemini& operator=(const FakeGemini&) = delete;

  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:PORT"

  // Scripted generateContent answers, used in order.
  void pushChat(Reply r);
  // Answers generateContent once the scripted queue is empty.
  void setChatHandler(std::function<Reply(const Request&)> h);
  // The model-list page answered for a pageToken ("" for the first page). An unknown token
  // gets a 400 error answer.
  void setModelsPage(const std::string& pageToken, Reply r);

  std::vector<Request> requests() const;
  std::vector<Request> chatRequests() const;
  size_t pendingChats() const;
  // The connections the requests came on (each has a client port of its own); the server keeps
  // a connection open for any number of requests, as the real API does.
  size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvt::fakes

namespace kvt::fakes {

// The text parts of the last content of a generateContent body joined by line breaks; "" when
// it has none (a turn that only answers function calls).
std::string lastContentText(const Request& r);
// Whether the last content of a generateContent body answers function calls.
bool endsWithFunctionResponse(const Request& r);

}  // namespace kvt::fakes
