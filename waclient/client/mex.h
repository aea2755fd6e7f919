// MEX requests: a persisted GraphQL query id and a JSON document of variables sent as a w:mex
// info query, answered with a JSON document of data and errors.
#pragma once

#include <string>
#include <string_view>

#include "client/core.h"
#include "client/hooks.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::client {

// The other answer encoding, which this client does not read.
inline const kvt::Sentinel ErrArgoDecoding{"argo decoding is currently broken"};

// The query id the service expects from this device: web ids pass unchanged unless the payload
// names macOS or carries no web information, which use the native ids.
std::string convertQueryID(Client& cli, std::string_view queryID);

// The raw JSON of the answer's "data". GraphQL errors come back as "graphql error: ..." beside
// whatever data the answer held; each GraphQLError stays matchable as a cause.
kvt::Result<std::string> sendMexIQ(const kvt::Context& ctx, Client& cli, std::string_view queryID,
                                   std::string_view variablesJSON);

// The answer's JSON document as it came: data and errors, or the decoding error.
kvt::Result<std::string> decodeMexResult(const binary::Node& answer);

class MexRequests final : public MexHooks {
 public:
  kvt::Result<std::string> sendMexIQ(const kvt::Context& ctx, Client& cli, const std::string& queryID,
                                     const std::string& variablesJSON) override {
    return client::sendMexIQ(ctx, cli, queryID, variablesJSON);
  }
};

}  // namespace wa::client
