// The cs token (an HMAC of a recipient's LID under the account's NCT salt, offered when no
// trusted-contact token is held) and the reporting token (a MAC over selected fields of a sent
// message, keyed from its message secret).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::users {

inline constexpr std::string_view kReportingTokenVersion = "2";

// One entry of the reporting field list.
struct ReportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<ReportingField> Subfields;
};

// Same rule as for trusted-contact tokens: phone-number or LID users, not "0", not bots.
bool shouldSendCsToken(const JID& jid);
// Empty when there is no salt, no known LID or the recipient does not qualify; never fails.
std::string generateCsToken(const kvt::Context& ctx, client::Client& cli, const JID& jid);
// An empty salt is ignored.
kvt::Error storeNCTSalt(const kvt::Context& ctx, client::Client& cli, std::string_view salt);
kvt::Error clearNCTSalt(const kvt::Context& ctx, client::Client& cli);

// The fixed list, parsed once per process.
const std::vector<ReportingField>& reportingFields();
// The fields of the protobuf bytes that the list keeps, sorted by field number; empty when the
// bytes hold a group wire type.
std::string extractReportingTokenContent(std::string_view data, const std::vector<ReportingField>& fields);
std::string getReportingToken(std::string_view plaintext);
// The "reporting" node for a sent message: plaintext as encrypted for the recipient.
binary::Node getMessageReportingToken(std::string_view plaintext, const WAWebProtobufsE2E::Message& msg,
                                      const JID& sender, const JID& recipient, std::string_view msgID);

}  // namespace wa::users
