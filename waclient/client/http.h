// The HTTP seam of the client: media transfer and other plain requests go through it, so that
// the proxy setters can reach the HTTP client before the media layer exists. The body is
// handed to a sink while it streams, so size caps apply during the transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace wa::client {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body read while it is sent, in place of `body`, with its length known in advance (a
  // file streamed as an upload). It fills up to n bytes and returns how many; 0 ends it early.
  std::function<kvt::Result<size_t>(char* buf, size_t n)> bodySource;
  uint64_t bodyLength = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Receives the response body in pieces; an error stops the transfer and is returned.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual kvt::Error write(std::string_view chunk) = 0;
  // Once per response, before the first body piece (also for an empty body): the status and
  // headers. An error stops the transfer and is returned.
  virtual kvt::Error head(const HttpResponse&) { return {}; }
};

// Carried by transport failures that a later attempt may not meet: no connection, a time-out,
// an unresolved name, a connection broken off mid-transfer.
inline const kvt::Sentinel ErrNetwork{"network error"};

// Which proxy a request goes through: none for a direct connection.
using ProxySelector =
    std::function<kvt::Result<std::optional<std::string>>(const HttpRequest& req)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The response head once the body has gone to sink (null sink: the body is dropped).
  virtual kvt::Result<HttpResponse> send(const HttpRequest& req, const kvt::Context& ctx,
                                         BodySink* sink) = 0;
  // Replaces the proxy choice for later requests; an empty selector means direct.
  virtual void setProxy(ProxySelector selector) = 0;
};

}  // namespace wa::client
