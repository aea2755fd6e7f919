// Message secrets: payloads sealed a second time with a key derived from the secret of an
// earlier message (encrypted reactions and comments, poll votes, edits, bot replies), the
// messages that carry them, and the root-secret sealing of messages to the assistant bot.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core.h"
#include "crypto/msg_secret_key.h"
#include "types/events.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace WACommon {
class MessageKey;
}  // namespace WACommon
namespace WAWebProtobufsE2E {
class ReactionMessage;
class EncReactionMessage;
class PollVoteMessage;
class PollUpdateMessage;
}  // namespace WAWebProtobufsE2E

namespace wa::receive {

inline const kvt::Sentinel ErrOriginalMessageSecretNotFound{"original message secret key not found"};
inline const kvt::Sentinel ErrNotEncryptedReactionMessage{"given message isn't an encrypted reaction message"};
inline const kvt::Sentinel ErrNotEncryptedCommentMessage{"given message isn't an encrypted comment message"};
inline const kvt::Sentinel ErrNotPollUpdateMessage{"given message isn't a poll update message"};
inline const kvt::Sentinel ErrNotSecretEncryptedMessage{"given message isn't a secret encrypted message"};

// What every sealed payload carries: the 12-byte nonce and the ciphertext with its tag.
struct EncryptedSecret {
  std::string iv;
  std::string payload;
};

struct SealedSecret {
  std::string ciphertext;
  std::string iv;
};

// The sender of the original message, seen from the modifying message.
kvt::Result<JID> getOrigSenderFromKey(const events::Message& msg, const WACommon::MessageKey& key);

kvt::Result<std::string> decryptMsgSecret(const kvt::Context& ctx, client::Client& cli,
                                          const events::Message& msg, crypto::MsgSecretType useCase,
                                          const EncryptedSecret& enc, const WACommon::MessageKey& origKey);

kvt::Result<SealedSecret> encryptMsgSecret(const kvt::Context& ctx, client::Client& cli, const JID& ownID,
                                           const JID& chat, const JID& origSender,
                                           std::string_view origMsgID, crypto::MsgSecretType useCase,
                                           std::string_view plaintext);

// A bot's reply sealed with the secret of the message it answers.
kvt::Result<std::string> decryptBotMessage(const kvt::Context& ctx, client::Client& cli,
                                           std::string_view messageSecret, const EncryptedSecret& enc,
                                           std::string_view messageID, const JID& targetSenderJID,
                                           const MessageInfo& info);

// The bytes to encrypt for the assistant bot: the message sealed with the chat's root secret.
kvt::Result<std::string> encryptWASAMessage(const kvt::Context& ctx, client::Client& cli,
                                            std::string_view msgID, const WAWebProtobufsE2E::Message& msg,
                                            const JID& recipient);

kvt::Result<std::shared_ptr<WAWebProtobufsE2E::ReactionMessage>> DecryptReaction(
    const kvt::Context& ctx, client::Client& cli, const events::Message& reaction);
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptComment(const kvt::Context& ctx,
                                                                         client::Client& cli,
                                                                         const events::Message& comment);
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::PollVoteMessage>> DecryptPollVote(
    const kvt::Context& ctx, client::Client& cli, const events::Message& vote);
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptSecretEncryptedMessage(
    const kvt::Context& ctx, client::Client& cli, const events::Message& evt);

std::shared_ptr<WACommon::MessageKey> getKeyFromInfo(const MessageInfo& info);
std::vector<std::string> HashPollOptions(const std::vector<std::string>& optionNames);
std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                               const std::vector<std::string>& optionNames,
                                                               int selectableOptionCount);
// The message is returned also on error, then without its poll update.
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> BuildPollVote(const kvt::Context& ctx,
                                                                        client::Client& cli,
                                                                        const MessageInfo& pollInfo,
                                                                        const std::vector<std::string>& optionNames);
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::PollUpdateMessage>> EncryptPollVote(
    const kvt::Context& ctx, client::Client& cli, const MessageInfo& pollInfo,
    const WAWebProtobufsE2E::PollVoteMessage& vote);
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::Message>> EncryptComment(const kvt::Context& ctx,
                                                                         client::Client& cli,
                                                                         const MessageInfo& rootMsgInfo,
                                                                         const WAWebProtobufsE2E::Message& comment);
// Takes the key out of the given reaction.
kvt::Result<std::shared_ptr<WAWebProtobufsE2E::EncReactionMessage>> EncryptReaction(
    const kvt::Context& ctx, client::Client& cli, const MessageInfo& rootMsgInfo,
    WAWebProtobufsE2E::ReactionMessage& reaction);

}  // namespace wa::receive
