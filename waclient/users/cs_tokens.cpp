/*
 * Derives two HMAC-based tokens and manages the salt behind the first. The cs token path checks
 * the recipient, loads the stored salt, turns a phone number into its LID and hashes that address,
 * giving an empty string as soon as a step has nothing to offer. The reporting path walks raw
 * protobuf bytes against a fixed field tree, joins the kept fields in field-number order and MACs
 * them under a key made from the message secret. The two paths share no state.
 */
#include "users/cs_tokens.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "crypto/mac.h"
#include "crypto/msg_secret_key.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::users {

using kvt::Context;
using kvt::Error;
using client::Client;

namespace {

// The reporting field list: field numbers of Message, "m" for whole nested messages, "s" for
// the kept sub-fields.
constexpr std::string_view kReportingFieldsJSON =
    R"json([{"f":1},{"f":3,"s":[{"f":2},{"f":3},{"f":8},{"f":11},{"f":17,"s":[{"f":21},{"f":22}]},{"f":25}]},{"f":4,"s":[{"f":1},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":5,"s":[{"f":3},{"f":4},{"f":5},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":6,"s":[{"f":1},{"f":17,"s":[{"f":21},{"f":22}]},{"f":30}]},{"f":7,"s":[{"f":2},{"f":7},{"f":10},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":8,"s":[{"f":2},{"f":7},{"f":9},{"f":17,"s":[{"f":21},{"f":22}]},{"f":21}]},{"f":9,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":12,"s":[{"f":1},{"f":2},{"f":14,"m":true},{"f":15}]},{"f":18,"s":[{"f":6},{"f":16},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":26,"s":[{"f":4},{"f":5},{"f":8},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]}]},{"f":28,"s":[{"f":1},{"f":2},{"f":4},{"f":5},{"f":6},{"f":7,"s":[{"f":21},{"f":22}]}]},{"f":37,"s":[{"f":1,"m":true}]},{"f":49,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":53,"s":[{"f":1,"m":true}]},{"f":55,"s":[{"f":1,"m":true}]},{"f":58,"s":[{"f":1,"m":true}]},{"f":59,"s":[{"f":1,"m":true}]},{"f":60,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":64,"s":[{"f":2},{"f":3,"s":[{"f":1},{"f":2}]},{"f":5,"s":[{"f":21},{"f":22}]},{"f":8,"s":[{"f":1},{"f":2}]}]},{"f":66,"s":[{"f":2},{"f":6},{"f":7},{"f":13},{"f":17,"s":[{"f":21},{"f":22}]},{"f":20}]},{"f":74,"s":[{"f":1,"m":true}]},{"f":87,"s":[{"f":1,"m":true}]},{"f":88,"s":[{"f":1},{"f":2,"s":[{"f":1}]},{"f":3,"s":[{"f":21},{"f":22}]}]},{"f":92,"s":[{"f":1,"m":true}]},{"f":93,"s":[{"f":1,"m":true}]},{"f":94,"s":[{"f":1,"m":true}]}])json";


// Recursion follows the nesting of "s". An entry without "f" makes at() throw, which
// reportingFields catches; "m" and "s" may be absent.
ReportingField fieldFrom(const nlohmann::json& j) {
  ReportingField f;
  f.FieldNumber = j.at("f").get<int>();
  f.IsMessage = j.value("m", false);
  if (j.contains("s"))
    for (const auto& s : j.at("s")) f.Subfields.push_back(fieldFrom(s));
  return f;
}

// Reads a varint at pos; false when the bytes end or it runs past 10 bytes.
bool readVarint(std::string_view d, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= d.size()) return false;
    uint8_t b = uint8_t(d[pos++]);
    // The tenth byte lands at bit 63, where one bit is left, so a value above 1 would overflow 64
    // bits or ask for an eleventh byte.
    if (shift == 63 && b > 1) return false;
    // Seven-bit groups arrive lowest first: AC 02 gives 44, then 2 << 7 = 256, together 300.
    out |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void writeVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(uint8_t(v) | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}

// One selected field: its number for sorting and its complete encoding, tag included, ready to be
// joined.
struct Kept {
  uint64_t num;
  std::string bytes;
};

// The result points into fields and must not outlive it; null means the field is not kept.
// Comparing as 64 bits keeps a huge number in the input from being truncated to a listed one.
const ReportingField* findField(const std::vector<ReportingField>& fields, uint64_t num) {
  for (const auto& f : fields)
    if (uint64_t(f.FieldNumber) == num) return &f;
  return nullptr;
}

// Content selection; depth is bounded by the fixed list, not by the input.
std::string extract(std::string_view d, const std::vector<ReportingField>& fields) {
  std::vector<Kept> kept;
  size_t pos = 0;
  while (true) {
    size_t start = pos;
    uint64_t tag;
    if (!readVarint(d, pos, tag)) break;
    // The tag packs number and wire type: 0x1A is 26, so field 3 with wire type 2.
    uint64_t num = tag >> 3;
    unsigned wire = unsigned(tag & 7);
    // Unlisted fields still go through the switch, because the next tag can be found only by
    // measuring their value.
    const ReportingField* f = findField(fields, num);
    size_t valueStart = pos;
    switch (wire) {
      case 0: {
        uint64_t ignored;
        if (!readVarint(d, pos, ignored)) return {};
        break;
      }
      case 1:
        if (d.size() - pos < 8) return {};
        pos += 8;
        break;
      case 5:
        if (d.size() - pos < 4) return {};
        pos += 4;
        break;
      case 2: {
        uint64_t len;
        // Comparing with the bytes left, instead of adding len to pos, keeps a huge length from
        // wrapping round. pos never exceeds d.size(), so the subtraction cannot underflow.
        if (!readVarint(d, pos, len) || len > d.size() - pos) return {};
        valueStart = pos;
        pos += size_t(len);
        break;
      }
      // In a nested call an empty result makes the caller drop just that field; at the top level
      // it empties the whole content.
      default: return {};
    }
    if (!f) continue;
    // Such a field is copied byte for byte with its original tag. Without wire type 2 there are no
    // nested bytes to filter, even if the list has sub-fields for it.
    if (wire != 2 || (f->Subfields.empty() && !f->IsMessage)) {
      kept.push_back({num, std::string(d.substr(start, pos - start))});
      continue;
    }
    // Filtering changes the size of the value, so the length is written anew: when 3 of 8 inner
    // bytes are kept, it becomes 3. If nothing is kept, the field disappears instead of staying as
    // an empty one.
    std::string inner = extract(d.substr(valueStart, pos - valueStart), f->Subfields);
    if (inner.empty()) continue;
    std::string b;
    writeVarint(b, tag);
    writeVarint(b, inner.size());
    b += inner;
    kept.push_back({num, std::move(b)});
  }
  // The order of different fields in the input stops mattering, while repeats of one field keep
  // theirs: 6, 1a, 1b becomes 1a, 1b, 6.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.num < b.num; });
  std::string out;
  for (const auto& k : kept) out += k.bytes;
  return out;
}

}  // namespace

bool shouldSendCsToken(const JID& jid) {
  return (jid.Server == DefaultUserServer || jid.Server == HiddenUserServer) && jid.User != "0" && !jid.IsBot();
}

std::string generateCsToken(const Context& ctx, Client& cli, const JID& jid) {
  if (!shouldSendCsToken(jid)) return {};
  auto dev = cli.store();
  auto saltStore = dev ? dev->NCTSalt() : nullptr;
  if (!saltStore) return {};
  auto salt = saltStore->GetNCTSalt(storeCtx(ctx, cli));
  if (salt.err) {
    cli.log()->debugf("Failed to load NCT salt for cstoken: %v", salt.err);
    return {};
  }
  if (salt.value.empty()) return {};
  // The device part is dropped, so the token is tied to the user and not to one device.
  JID target = jid.ToNonAD();
  if (target.Server == DefaultUserServer) {
    auto lids = dev->LIDs();
    if (!lids) return {};
    auto lid = lids->GetLIDForPN(storeCtx(ctx, cli), target);
    if (lid.err) {
      cli.log()->debugf("Failed to resolve LID for cstoken JID %s: %v", target.String(), lid.err);
      return {};
    }
    if (lid.value.IsEmpty()) return {};
    target = lid.value.ToNonAD();
  }
  return crypto::hmacSha256(salt.value, target.String());
}

Error storeNCTSalt(const Context& ctx, Client& cli, std::string_view salt) {
  if (salt.empty()) return {};
  auto dev = cli.store();
  auto saltStore = dev ? dev->NCTSalt() : nullptr;
  // A missing store is an error here, while generateCsToken treats the same state as having no
  // token.
  if (!saltStore) return Error(client::ErrNoDeviceJID);
  if (auto err = saltStore->PutNCTSalt(storeCtx(ctx, cli), salt)) return err;
  cli.log()->debugf("Stored new NCT salt");
  return {};
}

Error clearNCTSalt(const Context& ctx, Client& cli) {
  cli.log()->debugf("Clearing NCT salt");
  auto dev = cli.store();
  auto saltStore = dev ? dev->NCTSalt() : nullptr;
  if (!saltStore) return Error(client::ErrNoDeviceJID);
  return saltStore->DeleteNCTSalt(storeCtx(ctx, cli));
}

const std::vector<ReportingField>& reportingFields() {
  // Built on the first call; the language makes concurrent first callers wait, and the returned
  // reference stays valid afterwards.
  static const std::vector<ReportingField> fields = [] {
    std::vector<ReportingField> out;
    try {
      for (const auto& j : nlohmann::json::parse(kReportingFieldsJSON)) out.push_back(fieldFrom(j));
    } catch (...) {
      out.clear();  // fixed data: not reached
    }
    return out;
  }();
  return fields;
}

std::string extractReportingTokenContent(std::string_view data, const std::vector<ReportingField>& fields) {
  return extract(data, fields);
}

std::string getReportingToken(std::string_view plaintext) {
  return extractReportingTokenContent(plaintext, reportingFields());
}

binary::Node getMessageReportingToken(std::string_view plaintext, const WAWebProtobufsE2E::Message& msg,
                                      const JID& sender, const JID& recipient, std::string_view msgID) {
  const std::string& secret = msg.messagecontextinfo().messagesecret();
  auto k = crypto::generateMsgSecretKey(crypto::EncSecretReportToken, recipient, msgID, sender, secret);
  // msg supplies just the secret and the MAC covers plaintext, so both must describe the same
  // message. The first 16 of the 32 digest bytes are sent.
  std::string token = crypto::hmacSha256(k.key, getReportingToken(plaintext)).substr(0, 16);
  binary::Node tok{"reporting_token", {{"v", std::string(kReportingTokenVersion)}},
                   binary::Bytes(std::move(token))};
  return binary::Node{"reporting", {}, binary::Nodes{std::move(tok)}};
}

}  // namespace wa::users
