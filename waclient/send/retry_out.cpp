#include "send/retry_out.h"

namespace wa::send {

void sendRetryReceipt(const kvt::Context&, client::Client&, const client::HookNode&, const MessageInfo&,
                      bool) {}
void immediateRequestMessageFromPhone(const kvt::Context&, client::Client&, const MessageInfo&) {}
void cancelDelayedRequestFromPhone(client::Client&, const std::string&) {}
void clearDelayedMessageRequests(client::Client&) {}

}  // namespace wa::send
