// Certificate chains from the server: any bytes give an error value or success, never a crash;
// the first 32 bytes stand for the decrypted static key.
#include <cstdint>
#include <string>

#include "client/login.h"
#include "wa/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto facts = wa::fake::testFacts();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string serverStatic = in.substr(0, 32);
  std::string chain = in.size() > 32 ? in.substr(32) : std::string();
  (void)wa::client::verifyServerCert(chain, serverStatic, *facts, 1'700'000'000'000);
  return 0;
}
