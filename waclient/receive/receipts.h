// Receipts and acknowledgements: incoming "receipt" stanzas become Receipt events, every
// handled stanza gets its "ack" under the client's acknowledgement policy, and the client's
// own delivery and read receipts are built and sent here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "receive/source.h"
#include "types/events.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::receive {

inline const kvt::Sentinel ErrNoMessageIDs{"no message IDs specified"};
inline const kvt::Sentinel ErrTooManyReceiptTypes{"too many receipt types specified"};

// The error code of the acknowledgement of a stanza that does not parse.
inline constexpr int kAckParseError = 487;

struct ParsedReceipt {
  events::Receipt receipt;
  // Set for a group receipt without a participant: the receipt is the base of each user's.
  std::vector<binary::Node> participants;
};

kvt::Result<ParsedReceipt> parseReceipt(const OwnJIDs& own, const binary::Node& node);

// The "receipt" node handler.
void handleReceipt(client::Client& cli, const kvt::Context& ctx, const client::NodePtr& node);
// Dispatches one receipt per "user" child; true when a handler reported failure.
bool handleGroupedReceipt(client::Client& cli, const binary::Node& participants,
                          const events::Receipt& base);

// Runs fn in a task of its own, or at once with SynchronousAck.
void backgroundIfAsyncAck(client::Client& cli, std::function<void()> fn);
// Called once after the event is dispatched, with dispatchEvent's failure flag (or null).
using AckFunc = std::function<void(const bool* failed)>;
// Without SynchronousAck the ack leaves at once from a task and the function does nothing;
// with it the function sends the ack unless the flag is set or ctx has ended.
AckFunc maybeDeferredAck(client::Client& cli, const kvt::Context& ctx, const client::NodePtr& node);

// The "ack" stanza for node; code 0 means success and adds no error.
binary::Node buildAck(const binary::Node& node, int code);
void sendAck(client::Client& cli, const kvt::Context& ctx, const binary::Node& node, int code);

// The delivery receipt of a handled message.
binary::Node buildMessageReceipt(const client::Client& cli, const MessageInfo& info, const binary::Node& node);
void sendMessageReceipt(client::Client& cli, const kvt::Context& ctx, const MessageInfo& info,
                        const binary::Node& node);

// Marks messages of one chat read (or played, ...): one "receipt" for all ids. Without a type
// it is "read", sent as "read-self" when the own read receipts are off or the chat is a channel.
kvt::Error MarkRead(client::Client& cli, const kvt::Context& ctx, const std::vector<std::string>& ids,
                    Time timestamp, const JID& chat, const JID& sender,
                    const std::vector<ReceiptType>& types = {});

// True forces active delivery receipts; false makes them inactive. No client: nothing.
void SetForceActiveDeliveryReceipts(client::Client* cli, bool active);

// Installs the "receipt" node handler; before the first connect.
void registerReceiptHandlers(client::Client& cli);

}  // namespace wa::receive
