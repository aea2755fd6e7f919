// The client's HTTP client on libcurl: one transfer per request, the body streamed into the
// caller's sink, the proxy chosen per request, cancellation through the request's context.
#pragma once

#include <memory>
#include <string>

#include "client/http.h"

namespace wa::media {

struct CurlHttpOptions {
  // Trusted roots in PEM; empty: the system store. Tests pass their own CA here.
  std::string caFile;
};

std::shared_ptr<client::HttpClient> newCurlHttpClient(CurlHttpOptions opts = {});

// The value of the first header of that name (case-insensitive), if any.
const std::string* findHeader(const client::HttpResponse& resp, std::string_view name);

}  // namespace wa::media
