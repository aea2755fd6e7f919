#include "receive/plaintext.h"

namespace wa::receive {

bool handlePlaintextMessage(const kvt::Context&, client::Client&, const MessageInfo&, const binary::Node&) {
  return false;
}

ArmadilloOutcome handleDecryptedArmadillo(const kvt::Context&, client::Client&, const MessageInfo&,
                                          std::string_view, int) {
  return {false, true};
}

}  // namespace wa::receive
