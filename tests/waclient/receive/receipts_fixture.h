// A paired client with the receipt handler installed, a recording retry hook and an event
// recorder whose handlers can be told to fail.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "../client/client_fixture.h"
#include "receive_helpers.h"
#include "receive/receipts.h"
#include "wa/retry_recorder.h"

namespace wa::receive::test {

using namespace client::test;

// Shared state for receipt tests. The event handler writes receipts and the test reads them, so
// both go through mu.
class ReceiptTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    device->SetID(J("1111:5@s.whatsapp.net"));
    device->SetLID(J("9999:5@lid"));
    cli = makeReceiptClient(true);
  }
  std::shared_ptr<client::Client> makeReceiptClient(bool synchronousAck) {
    client::ClientOptions opts;
    opts.SynchronousAck = synchronousAck;
    auto deps = fakes::scriptedDeps(connector, facts, clock, log, device);
    auto c = client::Client::create(std::move(deps), opts);
    // The hook is taken from the member at this moment, so a test that later replaces retry must
    // assign it to the client again.
    c->hooks().retry = retry;
    registerReceiptHandlers(*c);
    c->AddEventHandlerWithSuccessStatus([this](const Event& e) {
      const auto* r = e.as<events::Receipt>();
      // Other event kinds report success, so a withheld ack can be traced to failIf.
      if (!r) return true;
      std::lock_guard lk(mu);
      // The receipt is recorded before failIf is asked, so refused receipts show up in taken()
      // too. The predicate runs with mu held and must not call taken() or setFail().
      receipts.push_back(*r);
      return !(failIf && failIf(*r));
    });
    return c;
  }
  std::vector<events::Receipt> taken() {
    std::lock_guard lk(mu);
    // Leaves an empty vector behind, so the next call returns just what arrived in between.
    return std::exchange(receipts, {});
  }
  void setFail(std::function<bool(const events::Receipt&)> f) {
    std::lock_guard lk(mu);
    failIf = std::move(f);
  }
  static size_t acks(const fakes::ServerConn& server) {
    size_t n = 0;
    for (const auto& s : server.record()) n += s.Tag == "ack";
    return n;
  }

  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<fakes::RecordingRetryHooks> retry = std::make_shared<fakes::RecordingRetryHooks>();
  std::mutex mu;
  std::vector<events::Receipt> receipts;
  std::function<bool(const events::Receipt&)> failIf;  // under mu
};

}  // namespace wa::receive::test
