/*
 * Builds the facts that tests run on from a copy of the built-in ones: it fills the empty slots,
 * replaces key, serial and URL, and ends the process if the result does not validate.
 */
#include "wa/facts.h"

#include <cstdlib>
#include <cstdio>

#include "util/format.h"

namespace wa::fake {

std::shared_ptr<const protocol::Facts> testFacts(const std::string& chatURL) {
  auto f = std::make_shared<protocol::Facts>(*protocol::builtIn());
  // Slot 0 is skipped and stays as the built-in facts have it.
  for (size_t i = 1; i < protocol::kSingleByteSize; ++i)
    if (f->single[i].empty()) f->single[i] = kvt::format("~s%d", i);
  for (size_t d = 0; d < protocol::kDoubleByteDicts; ++d)
    for (size_t i = 0; i < protocol::kDoubleByteSize; ++i)
      if (f->dbl[d][i].empty()) f->dbl[d][i] = kvt::format("~d%d.%d", d, i);
  // The loop appends, so the built-in key has to go first.
  f->rootKey.clear();
  for (size_t i = 0; i < protocol::kRootKeySize; ++i) f->rootKey += static_cast<char>(0xA0 + i);
  f->issuerSerial = kTestIssuerSerial;
  f->chatURL = chatURL;
  if (auto err = protocol::validate(*f)) {
    std::fprintf(stderr, "test facts: %s\n", err.message().c_str());
    std::abort();
  }
  return f;
}

}  // namespace wa::fake
