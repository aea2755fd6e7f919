// Answers to the media_conn query: any node gives a media connection or an error value. The
// first byte picks the form of the rest: a frame payload (decoded like any incoming stanza),
// or NUL-separated texts placed into the answer's attributes and host names.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "binary/codec.h"
#include "media/conn.h"
#include "wa/facts.h"

namespace {

using wa::binary::Node;

Node structured(const std::string& in) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (parts.size() < 64) {
    size_t end = in.find('\0', at);
    parts.push_back(in.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  wa::binary::Attrs attrs;
  const char* keys[] = {"auth", "ttl", "auth_ttl", "max_buckets"};
  for (size_t i = 0; i < 4 && i < parts.size(); ++i)
    if (parts[i] != "-") attrs.set(keys[i], parts[i]);
  wa::binary::Nodes hosts;
  for (size_t i = 4; i < parts.size(); ++i) {
    if (parts[i] == "-") hosts.push_back(Node{"host", {}, {}});
    else if (parts[i] == "+") hosts.push_back(Node{"other", {}, {}});
    else hosts.push_back(Node{"host", {{"hostname", parts[i]}}, {}});
  }
  return Node{"iq", {}, wa::binary::Nodes{Node{"media_conn", std::move(attrs), std::move(hosts)}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Node answer;
  if (data[0] & 1) {
    answer = structured(in);
  } else {
    auto enc = wa::binary::Unpack(std::move(in));
    if (!enc.ok()) return 0;
    auto node = wa::binary::Unmarshal(dict, std::move(enc.value));
    if (!node.ok()) return 0;
    answer = std::move(node.value);
  }
  auto r = wa::media::parseMediaConn(answer, 1000, *kvt::NoopLogger::instance());
  if (r.ok() == (r.value == nullptr)) std::abort();  // a value exactly when there is no error
  if (r.ok() && r.value->FetchedAtMs != 1000) std::abort();
  if (r.ok()) (void)r.value->ExpiryMs();  // any time to live, without overflow
  return 0;
}
