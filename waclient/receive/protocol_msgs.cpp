#include "receive/protocol_msgs.h"

namespace wa::receive {

void storeMessageSecret(const kvt::Context&, client::Client&, const MessageInfo&,
                        const WAWebProtobufsE2E::Message&) {}

void handleSenderKeyDistributionMessage(const kvt::Context&, client::Client&, const JID&, const JID&,
                                        std::string_view) {}

}  // namespace wa::receive
