/*
 * Derives the 32-byte key of a message secret by HKDF and, for some use cases, builds the
 * additional data that goes with it.
 */
#include "crypto/msg_secret_key.h"

#include "crypto/kdf.h"

namespace wa::crypto {

MsgSecretKey generateMsgSecretKey(MsgSecretType useCase, const JID& modificationSender,
                                  std::string_view origMsgID, const JID& origMsgSender,
                                  std::string_view origMsgSecret) {
  std::string origSender = origMsgSender.ToNonAD().String();
  std::string modSender = modificationSender.ToNonAD().String();
  // The parts are joined without separators, so their order is part of the key: swapping the two
  // senders gives different info.
  std::string info;
  info.reserve(origMsgID.size() + origSender.size() + modSender.size() + useCase.size());
  info.append(origMsgID).append(origSender).append(modSender).append(useCase);
  MsgSecretKey out;
  // 32 bytes is always within what HKDF can give.
  out.key = hkdfSha256(origMsgSecret, std::nullopt, info, 32).value;
  if (useCase == EncSecretPollVote || useCase == EncSecretEventResponse || useCase.empty()) {
    // An id of 4 bytes and a sender of 10 give 15 bytes, the zero byte between them included.
    out.additionalData.append(origMsgID).push_back('\0');
    out.additionalData.append(modSender);
  }
  return out;
}

}  // namespace wa::crypto
