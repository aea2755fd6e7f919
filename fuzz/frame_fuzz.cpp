// Frames from the wire: any byte stream, cut into messages anywhere, reassembles without a
// crash and within the frame limit, and every frame goes through transport decryption.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "socket/frame_socket.h"
#include "socket/noise_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: number of cuts; then two bytes per cut offset; the rest is the stream.
  size_t cuts = data[0] % 8;
  size_t pos = 1;
  std::vector<size_t> at;
  for (size_t i = 0; i < cuts && pos + 1 < size; ++i, pos += 2) at.push_back((data[pos] << 8) | data[pos + 1]);
  std::string stream(reinterpret_cast<const char*>(data) + pos, size - std::min(pos, size));

  static wa::crypto::Gcm key = wa::crypto::Gcm::prepare(std::string(32, 'k')).value;
  wa::socket::FrameReassembler r;
  uint32_t counter = 0;
  size_t emitted = 0;
  auto emit = [&](std::span<char> frame) {
    if (frame.size() >= wa::socket::kFrameMaxSize) std::abort();
    emitted += frame.size();
    auto n = key.openInPlace(wa::socket::noiseNonce(counter++), frame.data(), frame.size(), {});
    if (n.ok() && n.value + wa::crypto::kGcmTagSize != frame.size()) std::abort();
  };
  size_t start = 0;
  std::sort(at.begin(), at.end());
  for (size_t cut : at) {
    cut = std::min(cut, stream.size());
    if (cut < start) continue;
    std::string msg = stream.substr(start, cut - start);
    r.feed(msg, emit);
    start = cut;
  }
  std::string rest = stream.substr(start);
  r.feed(rest, emit);
  if (emitted > stream.size()) std::abort();
  return 0;
}
