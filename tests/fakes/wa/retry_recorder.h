// A retry-hook stand-in for tests: records each retry receipt it is handed and acknowledges
// its stanza once, as the real retry handling does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "client/core.h"
#include "client/hooks.h"

namespace wa::fakes {

class RecordingRetryHooks final : public client::RetryHooks {
 public:
  void tryHandleRetryReceipt(const kvt::Context& ctx, client::Client& cli, const events::Receipt& receipt,
                             const client::HookNode& node) override {
    {
      std::lock_guard lk(mu_);
      receipts_.push_back(receipt);
    }
    (void)cli.sendNode(ctx, client::stubAckFor(*node));
  }
  void sendRetryReceipt(const kvt::Context&, client::Client&, const client::HookNode&, const MessageInfo&,
                        bool) override {}
  void immediateRequestMessageFromPhone(const kvt::Context&, client::Client&, const MessageInfo&) override {}
  void cancelDelayedRequestFromPhone(client::Client&, const std::string&) override {}
  void clearDelayedMessageRequests(client::Client&) override {}

  std::vector<events::Receipt> receipts() const {
    std::lock_guard lk(mu_);
    return receipts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<events::Receipt> receipts_;
};

}  // namespace wa::fakes
