// A certificate authority made at run time for TLS tests: its root in a file the client is
// given explicitly, and a leaf for 127.0.0.1 and localhost.
#pragma once

#include <string>

namespace wa::fakes {

struct TestCA {
  std::string caPem;
  std::string leafCertPem;  // signed by the CA, for 127.0.0.1 and localhost
  std::string leafKeyPem;
  std::string caFile;       // caPem, written to a temporary file
  std::string otherCaFile;  // a second, unrelated root: the leaf does not verify against it

  // One per process; made on first use.
  static const TestCA& get();
};

}  // namespace wa::fakes
