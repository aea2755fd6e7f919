// The QR channel: the one place an application reads the progress of a linking. Codes made
// from the server's references are offered one at a time on the clock (the first of six for
// 60 seconds, every other for 20), rewritten when the ADV secret rotates, and the channel ends
// with one status item. A later batch of references replaces the running emitter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/device.h"
#include "types/event.h"
#include "types/events.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/tasks.h"

namespace wa::client {
class Client;
}

namespace wa::pair {

// The kind of companion in QR texts and phone-code requests: one character.
using PairClientType = std::string;

struct QRChannelItem {
  std::string Event;
  kvt::Error Error;
  std::string Code;
  kvt::Millis Timeout{0};
  std::shared_ptr<const events::PairPasskeyRequest> PasskeyRequest;
  std::shared_ptr<const events::PairPasskeyConfirmation> PasskeyConfirmation;
};
using QRItem = QRChannelItem;
// The application's end: pop until ErrChannelClosed.
using QRChannel = kvt::Channel<QRChannelItem>;

inline constexpr std::string_view QREventCode = "code";
inline constexpr std::string_view QREventSuccess = "success";
inline constexpr std::string_view QREventTimeout = "timeout";
inline constexpr std::string_view QREventError = "error";
inline constexpr std::string_view QREventClientOutdated = "err-client-outdated";
inline constexpr std::string_view QREventScannedWithoutMultidevice = "err-scanned-without-multidevice";
inline constexpr std::string_view QREventUnexpectedState = "err-unexpected-state";
inline constexpr std::string_view QREventPasskeyRequest = "passkey-request";
inline constexpr std::string_view QREventPasskeyConfirmation = "passkey-confirmation";

inline constexpr size_t kQRChannelCapacity = 8;
inline constexpr size_t kRotateQueueCapacity = 4;
inline constexpr kvt::Millis kFirstQRTimeout{60'000};
inline constexpr kvt::Millis kLaterQRTimeout{20'000};

// How long a code is shown when n codes are left, the current one included.
kvt::Millis qrDisplayTime(size_t remaining);
// The text of one QR code: the link prefix, then the reference, the Noise and identity public
// keys, the ADV secret (standard base64) and the client type, joined by ",".
std::string makeQRData(const store::Device& device, std::string_view ref, const PairClientType& type);
// The option when set; else from the device properties' platform, then the payload's.
PairClientType getQRClientType(const PairClientType& option);
// The item in the form a status line prints it; a code is never shown.
std::string qrItemText(const QRChannelItem& item);

// Sends the confirmation of a passkey linking (set by the passkey layer).
using PasskeyConfirmer = std::function<kvt::Error(const kvt::Context& ctx)>;

// The state behind one channel: shared by the client's event handler and the emitters.
class QRChannelState : public std::enable_shared_from_this<QRChannelState> {
 public:
  QRChannelState(std::shared_ptr<client::Client> cli, const kvt::Context& ctx,
                 std::shared_ptr<kvt::TaskGroup> tasks, PasskeyConfirmer confirmer);
  ~QRChannelState();

  const std::shared_ptr<QRChannel>& output() const { return output_; }
  void setHandlerID(uint32_t id) { handlerID_ = id; }
  bool closed() const { return closed_.load(); }

  // The client's event handler: final statuses close the channel, others are reported.
  void handleEvent(const Event& evt);
  // A new batch of codes: stops the running emitter and starts one over these.
  void startEmitter(std::vector<std::string> codes);
  // The ADV secret changed: the running emitter rewrites the codes it has left.
  void rotate(const events::RotateADVSecret& evt);
  // Something the emitter waits for may have happened.
  void wake();

 private:
  struct Run;
  enum class Wake { Timer, Rotate, Expected, Stop, AppDone, Ended };
  void emitQRs(const kvt::Context& taskCtx, const std::shared_ptr<Run>& run,
               std::vector<std::string> codes);
  Wake waitNext(const kvt::Context& taskCtx, Run& run, client::Client& cli, kvt::Millis d);
  // Sets closed and closes the output after an optional last item; false when it was closed.
  bool closeOutput(const std::optional<QRChannelItem>& last, const kvt::Context& waitCtx);
  // Puts an item while the channel is open, waiting for room.
  void put(QRChannelItem item, const kvt::Context& waitCtx);
  void removeHandlerLater();
  void finalStatus(QRChannelItem item);

  std::weak_ptr<client::Client> cli_;
  kvt::LoggerPtr log_;
  kvt::Context ctx_;
  std::shared_ptr<kvt::TaskGroup> tasks_;
  std::shared_ptr<kvt::Clock> clock_;
  PasskeyConfirmer confirmer_;
  std::atomic<uint32_t> handlerID_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};
  std::shared_ptr<QRChannel> output_ = std::make_shared<QRChannel>(kQRChannelCapacity);
  kvt::Channel<events::RotateADVSecret> rotateAdv_{kRotateQueueCapacity};
  std::mutex mu_;  // puts into the output and its closing
  std::mutex runMu_;
  std::shared_ptr<Run> run_;  // the emitter that is current
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  uint64_t wakes_ = 0;
};

}  // namespace wa::pair
