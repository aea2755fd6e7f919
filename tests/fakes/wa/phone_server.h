// The fake WhatsApp server on 127.0.0.1 over a real WebSocket, with a simulated phone: a fresh
// companion that registers is offered QR references; when the phone is told the text of the
// QR code it scans, it links the companion, checks its signed answer and has it restart the
// stream; a paired companion that logs in is told it succeeded, and the few queries a fresh
// login makes (pre-key count and upload, the passive switch, pings) are answered. Anything else
// a client asks gets a "not implemented" error at once, so nothing waits on a silent server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/facts.h"
#include "util/clock.h"
#include "util/error.h"
#include "wa/sim_phone.h"

namespace wa::fakes {

class PhoneServer {
 public:
  struct Options {
    bool tls = false;  // wss with the runtime test CA
    std::vector<std::string> refs = {"2@fakeRefOne==", "2@fakeRefTwo==", "2@fakeRefThree=="};
    SimPhone::Account account;
    std::shared_ptr<kvt::Clock> clock;  // certificate times and the success stamp; null: real time
    // Told of each happening as it is recorded (from the server's threads).
    std::function<void(const std::string&)> onHappening;
  };

  explicit PhoneServer(Options opts);
  PhoneServer() : PhoneServer(Options{}) {}
  ~PhoneServer();
  PhoneServer(const PhoneServer&) = delete;
  PhoneServer& operator=(const PhoneServer&) = delete;

  std::string url() const;
  // The test facts a client of this server needs: its URL, its root key and serial.
  std::shared_ptr<const protocol::Facts> facts() const;
  const SimPhone& phone() const;

  // The phone scans a QR code. An error when the text is no QR code of a companion this
  // server is linking (wrong prefix or fields, a reference it never offered).
  kvt::Error scan(std::string_view qrText);

  // What happened, in order: "registering", "offered", "scanned", "paired", "logged-in",
  // "connected", and "problem: <text>" for what a client got wrong.
  std::vector<std::string> happenings() const;
  // Waits (real time, a fail-fast cap) until the happening has been recorded.
  bool waitFor(std::string_view what, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The owner protocol file that gives a client these facts: every dictionary entry the built-in
// facts leave empty, the root key and the issuer serial, as JSON text.
std::string protocolFileText(const protocol::Facts& facts);

}  // namespace wa::fakes
