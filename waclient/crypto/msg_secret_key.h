// The per-use key of a message secret: the secret of an original message, bound to who changes
// it and for what, gives the AES-GCM key that seals a reaction, vote, comment, edit or token.
#pragma once

#include <string>
#include <string_view>

#include "types/jid.h"

namespace wa::crypto {

// The use of a derived key; the last part of the derivation input.
using MsgSecretType = std::string_view;
inline constexpr MsgSecretType EncSecretPollVote = "Poll Vote";
inline constexpr MsgSecretType EncSecretEventResponse = "Event Response";
inline constexpr MsgSecretType EncSecretReaction = "Enc Reaction";
inline constexpr MsgSecretType EncSecretComment = "Enc Comment";
inline constexpr MsgSecretType EncSecretEventEdit = "Event Edit";
inline constexpr MsgSecretType EncSecretMessageEdit = "Message Edit";
inline constexpr MsgSecretType EncSecretPollEdit = "Poll Edit";
inline constexpr MsgSecretType EncSecretReportToken = "Report Token";
inline constexpr MsgSecretType EncSecretBotMsg = "";

struct MsgSecretKey {
  std::string key;             // 32 bytes
  std::string additionalData;  // empty for the use cases that bind none
};

// HKDF-SHA256 of the secret (no salt) with info = original id, original sender, modifying
// sender and use case; both JIDs without agent and device.
MsgSecretKey generateMsgSecretKey(MsgSecretType useCase, const JID& modificationSender,
                                  std::string_view origMsgID, const JID& origMsgSender,
                                  std::string_view origMsgSecret);

}  // namespace wa::crypto
