// "mediaretry" notifications: any node gives a MediaRetry event or an error value. The first
// byte picks the form of the rest: a frame payload (decoded like any incoming stanza), or
// NUL-separated texts for the attributes, with the low bits choosing which children exist.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "binary/codec.h"
#include "media/retry.h"
#include "wa/facts.h"

namespace {

using wa::binary::Node;
using wa::binary::Nodes;

Node structured(uint8_t shape, const std::string& in) {
  std::vector<std::string> p;
  size_t at = 0;
  while (p.size() < 8) {
    size_t end = in.find('\0', at);
    p.push_back(in.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  p.resize(8);
  auto maybe = [&](wa::binary::Attrs& a, const char* key, const std::string& v) {
    if (v != "-") a.set(key, v);
  };
  wa::binary::Attrs top, rmr;
  maybe(top, "t", p[0]);
  maybe(top, "id", p[1]);
  maybe(rmr, "jid", p[2]);
  maybe(rmr, "from_me", p[3]);
  maybe(rmr, "participant", p[4]);
  Nodes children;
  if (shape & 2) children.push_back(Node{"rmr", std::move(rmr), {}});
  if (shape & 4) children.push_back(Node{"error", {{"code", p[5]}}, {}});
  if (shape & 8) {
    Nodes enc;
    if (shape & 16) enc.push_back(Node{"enc_p", {}, wa::binary::Bytes(p[6])});
    if (shape & 32) enc.push_back(Node{"enc_iv", {}, wa::binary::Bytes(p[7])});
    children.push_back(Node{"encrypt", {}, std::move(enc)});
  }
  return Node{"notification", std::move(top), std::move(children)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Node node;
  if (data[0] & 1) {
    node = structured(data[0], in);
  } else {
    auto enc = wa::binary::Unpack(std::move(in));
    if (!enc.ok()) return 0;
    auto n = wa::binary::Unmarshal(dict, std::move(enc.value));
    if (!n.ok()) return 0;
    node = std::move(n.value);
  }
  auto r = wa::media::parseMediaRetryNotification(node);
  // An event carries either an error code or the sealed payload, never both.
  if (r.ok() && r.value.Error && (!r.value.Ciphertext.empty() || !r.value.IV.empty())) std::abort();
  return 0;
}
