// The shell link's reader: whatever arrives on standard input, line by line.
#include <cstring>
#include <thread>

#include "base/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvt::Link link([](std::string_view) {});
  size_t off = 0;
  link.Serve(
      [&](char* buf, size_t n) -> long {
        size_t k = std::min(n, size - off);
        std::memcpy(buf, data + off, k);
        off += k;
        return static_cast<long>(k);
      },
      [](const std::string& ch, const std::vector<kvt::json>& args) -> kvt::Result<kvt::json> {
        // What a channel does with its arguments first: copy, inspect and encode them.
        kvt::json copy = args;
        if (ch == "crash") throw std::runtime_error("x");
        auto enc = kvt::encodeJson(copy);
        if (!enc.ok()) return enc.err;
        return kvt::json(enc.value.size());
      });
  while (link.running() > 0) std::this_thread::yield();
  return 0;
}
