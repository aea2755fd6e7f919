// Version-3 message parts from peers: decoding the transport and its sub-protocol application
// never crashes, and an error-free result always carries its transport.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "receive/plaintext.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = wa::receive::decodeArmadillo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok() && !r.value.Transport) std::abort();
  return 0;
}
