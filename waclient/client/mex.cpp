/*
 * Sends a GraphQL query named by its id and unwraps the reply. sendMexIQ first refuses to run when
 * the default client payload is macOS, then lets convertQueryID pick the id, wraps the variables
 * in a small JSON document and sends both through the client's info query. The answer goes to
 * decodeMexResult, which finds the result element, checks its format and parses its JSON. Errors
 * from sending are returned unchanged.
 */
#include "client/mex.h"

#include <array>
#include <utility>

#include "client/errors.h"
#include "store/client_payload.h"
#include "types/records.h"
#include "util/format.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace wa::client {
namespace {

constexpr int kPlatformMacOS = 24;

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNativeIDs{{
    {"6563316087068696", "9779843322044422"},   // newsletter info
    {"6234210096708695", "27527996220149684"},  // create
    {"6274038279359549", "5971669009605755"},   // mute
    {"6068417879924485", "6104029483058502"},   // unmute
    {"6392786840836363", "8782612271820087"},   // unfollow
}};

// Looks at the process-wide default payload, whereas convertQueryID looks at the payload of the
// client's own device.
bool baseIsMacOS() {
  auto payload = store::DefaultClientPayload();
  return payload && payload->useragent().platform() == kPlatformMacOS;
}

}  // namespace

// Falls back to the id as given when there is no device or no payload, so a lookup problem does
// not stop the query.
std::string convertQueryID(Client& cli, std::string_view queryID) {
  const auto& device = cli.store();
  if (!device) return std::string(queryID);
  auto payload = store::GetClientPayload(*device);
  if (payload.err || !payload.value) return std::string(queryID);
  const bool native = payload.value->useragent().platform() == kPlatformMacOS || !payload.value->has_webinfo();
  // The ids in the table's first column have 16 digits, so another length cannot match.
  if (!native || queryID.size() != 16) return std::string(queryID);
  for (const auto& [web, replacement] : kNativeIDs)
    if (web == queryID) return std::string(replacement);
  return std::string(queryID);
}

kvt::Result<std::string> decodeMexResult(const binary::Node& answer) {
  auto [result, found] = answer.GetOptionalChildByTag("result");
  if (!found) return ElementMissingError{"result", "mex response"}.err();
  const binary::Bytes* bytes = result.Content.bytes();
  if (!bytes) return kvt::errorf("unexpected content type %s in mex response", result.Content.typeName());
  const binary::Value* format = result.Attrs.find("format");
  if (format && format->toString() == "argo") return kvt::Error(ErrArgoDecoding);
  GraphQLResponse resp;
  if (kvt::Error err = FromJSON(bytes->view(), resp)) return kvt::errorf("failed to unmarshal graphql response: %w", err);
  // Data and error travel together here, so a caller that stops at the error loses partial data.
  if (!resp.Errors.empty()) return {std::move(resp.Data), kvt::errorf("graphql error: %w", resp.Errors.AsError())};
  return std::move(resp.Data);
}

kvt::Result<std::string> sendMexIQ(const kvt::Context& ctx, Client& cli, std::string_view queryID,
                                   std::string_view variablesJSON) {
  if (baseIsMacOS()) return kvt::Error(ErrArgoDecoding);
  std::string id = convertQueryID(cli, queryID);
  std::string doc;
  doc.reserve(variablesJSON.size() + 16);
  // The variables are inserted verbatim and must already be valid JSON; empty input gives
  // {"variables":{}}.
  doc.append("{\"variables\":").append(variablesJSON.empty() ? "{}" : variablesJSON).append("}");
  InfoQuery q;
  q.Namespace = "w:mex";
  q.Type = "get";
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{binary::Node{"query", {{"query_id", id}}, binary::Bytes(std::move(doc))}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) return answer.err;
  return decodeMexResult(*answer.value);
}

}  // namespace wa::client
