// The HTTP seam of the client: media transfer and other plain requests go through it, so that
// the proxy setters can reach the HTTP client before the media layer exists. The body is
// handed to a sink while it streams, so size caps apply during the transfer.
#pragma once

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
};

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
