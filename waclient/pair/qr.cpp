/*
 * Turns a batch of linking codes into timed items on an output channel, while client events add
 * status items to the same channel and can close it. startEmitter spawns a task running emitQRs,
 * which offers one code, sleeps in waitNext and acts on the reason it woke. The event handler,
 * timer and rotation change shared state first and then call wake, so the sleeping task tests it
 * again. Each batch has its own Run, whose end stops that emitter without closing the channel.
 */
#include "pair/qr.h"

#include <stop_token>

#include "client/core.h"
#include "protocol/facts.h"
#include "store/client_payload.h"
#include "util/base64.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace wa::pair {

using kvt::Context;
using kvt::Millis;

// Counting what is left ties the long time to six remaining codes: a batch of six runs 60 + 5 × 20
// = 160 seconds, while a batch of five starts at 20.
kvt::Millis qrDisplayTime(size_t remaining) {
  return remaining == 6 ? kFirstQRTimeout : kLaterQRTimeout;
}

// The ADV secret goes in as base64 text, and emitQRs later finds it by plain search, so a
// rotation's old secret must come in the same form to match.
std::string makeQRData(const store::Device& device, std::string_view ref, const PairClientType& type) {
  using kvt::base64::Form;
  std::string out(protocol::kQRLinkPrefix);
  out.append(ref);
  out += ',';
  out += kvt::base64::encode(crypto::AsBytes(device.NoiseKey.Pub), Form::Std);
  out += ',';
  out += kvt::base64::encode(crypto::AsBytes(device.IdentityKey.Pub), Form::Std);
  out += ',';
  out += kvt::base64::encode(device.AdvSecretKey(), Form::Std);
  out += ',';
  out += type;
  return out;
}

PairClientType getQRClientType(const PairClientType& option) {
  if (!option.empty()) return option;
  using Props = WACompanionReg::DeviceProps;
  // A platform without a case here falls through to the payload's user agent, so an unlisted
  // device type with a WEB agent gives "9".
  switch (store::DefaultDeviceProps()->platformtype()) {
    case Props::CHROME: return "1";
    case Props::FIREFOX: return "3";
    case Props::IE: return "4";
    case Props::OPERA: return "5";
    case Props::SAFARI: return "6";
    case Props::EDGE: return "2";
    case Props::ANDROID_PHONE: return "e";
    case Props::UWP: return "8";
    default: break;
  }
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  switch (store::DefaultClientPayload()->useragent().platform()) {
    case UA::WEB: return "9";
    case UA::MACOS: return "c";
    default: return "0";
  }
}

// A code embeds the ADV secret, so the text shows only whether one is present; finalStatus sends
// this text to the log.
std::string qrItemText(const QRChannelItem& item) {
  return kvt::format("{Event:%s Error:%v Code:%s Timeout:%s PasskeyRequest:%s PasskeyConfirmation:%s}",
                     item.Event, item.Error ? item.Error.message() : std::string("<nil>"),
                     item.Code.empty() ? "" : "[redacted]", client::durationText(item.Timeout.count()),
                     item.PasskeyRequest ? "{...}" : "<nil>",
                     item.PasskeyConfirmation ? "{...}" : "<nil>");
}

namespace {

QRChannelItem itemOf(std::string_view event) {
  QRChannelItem item;
  item.Event = std::string(event);
  return item;
}

}  // namespace

// One emitter: it ends quietly when its context ends, which a newer batch of codes does.
struct QRChannelState::Run {
  Context ctx;
  kvt::CancelFunc cancel;
  std::mutex mu;
  std::shared_ptr<kvt::Stopper> timer;
  bool ended = false;

  // Ends the run and stops its timer at once, so a replaced emitter leaves no timer behind.
  void end() {
    // The timer is moved out under the lock and stopped after its release, so stop runs without mu
    // held. A second end finds no timer left to stop.
    std::shared_ptr<kvt::Stopper> t;
    {
      std::lock_guard lk(mu);
      ended = true;
      t = std::move(timer);
    }
    if (t) t->stop();
    cancel();
  }
  // Arms the timer unless the run has ended.
  bool arm(kvt::Clock& clock, Millis d, std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (ended) return false;
    timer = clock.afterFunc(d, std::move(fn));
    return true;
  }
  void disarm() {
    std::shared_ptr<kvt::Stopper> t;
    {
      std::lock_guard lk(mu);
      t = std::move(timer);
    }
    if (t) t->stop();
  }
};

QRChannelState::QRChannelState(std::shared_ptr<client::Client> cli, const Context& ctx,
                               std::shared_ptr<kvt::TaskGroup> tasks, PasskeyConfirmer confirmer)
    : cli_(cli),
      log_(cli->log()->sub("QRChannel")),
      ctx_(ctx),
      tasks_(std::move(tasks)),
      clock_(cli->sharedClock()),
      confirmer_(std::move(confirmer)) {}

QRChannelState::~QRChannelState() {
  std::lock_guard lk(runMu_);
  if (run_) run_->end();
}

// Callers change their flag or queue before this. Taking wakeMu_ then means a waiter either has
// yet to test its condition or is already asleep and gets the notification; without the lock, a
// wake between test and sleep would be lost.
void QRChannelState::wake() {
  std::lock_guard lk(wakeMu_);
  ++wakes_;
  wakeCv_.notify_all();
}

void QRChannelState::removeHandlerLater() {
  // Dispatch holds the handler lock while it calls us, so the removal runs elsewhere.
  std::weak_ptr<client::Client> weak = cli_;
  uint32_t id = handlerID_;
  tasks_->spawn("QR channel handler removal", [weak, id](const Context&) {
    if (auto cli = weak.lock()) cli->RemoveEventHandler(id);
  });
}

// The exchange lets just one caller through, so the last item and the close happen once even when
// an event and the emitter finish together. Sharing mu_ with put keeps items from following the
// close.
bool QRChannelState::closeOutput(const std::optional<QRChannelItem>& last, const Context& waitCtx) {
  std::lock_guard lk(mu_);
  if (closed_.exchange(true)) return false;
  if (last) (void)output_->push(waitCtx, *last);
  output_->close();
  return true;
}

void QRChannelState::put(QRChannelItem item, const Context& waitCtx) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  (void)output_->push(waitCtx, std::move(item));
}

void QRChannelState::startEmitter(std::vector<std::string> codes) {
  if (closed_) {
    log_->debugf("Dropping QR codes, channel is closed");
    return;
  }
  auto cli = cli_.lock();
  if (!cli) return;
  auto run = std::make_shared<Run>();
  std::tie(run->ctx, run->cancel) = tasks_->context().withCancel();
  {
    std::lock_guard lk(runMu_);
    if (run_) {
      log_->debugf("Replacing the running QR emitter with new codes");
      run_->end();
    }
    run_ = run;
  }
  log_->debugf("Received QR code event, starting to emit codes to channel");
  auto self = shared_from_this();
  // Wakes the emitter when the client marks the coming disconnect as expected.
  tasks_->spawn("QR expected disconnect", [self, cli, run](const Context&) {
    if (!cli->expectedDisconnectEvent().wait(run->ctx)) self->wake();
  });
  tasks_->spawn("QR emitter", [self, run, codes = std::move(codes)](const Context& taskCtx) mutable {
    self->emitQRs(taskCtx, run, std::move(codes));
    // This also cancels the context the watcher above waits on; otherwise that task would go on
    // holding this state and the client after the emitter has left.
    run->end();
  });
}

void QRChannelState::rotate(const events::RotateADVSecret& evt) {
  if (closed_) return;
  if (rotateAdv_.tryPush(evt) != kvt::Channel<events::RotateADVSecret>::Push::Ok)
    log_->warnf("Rotate ADV channel didn't accept event");
  wake();
}

QRChannelState::Wake QRChannelState::waitNext(const Context& taskCtx, Run& run,
                                              client::Client& cli, Millis d) {
  // Each wait has its own flag, so a timer callback arriving late from an earlier wait causes just
  // a spurious wake-up and cannot skip a code.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<QRChannelState> weak = weak_from_this();
  if (!run.arm(*clock_, d, [fired, weak] {
        fired->store(true);
        if (auto self = weak.lock()) self->wake();
      }))
    return Wake::Ended;
  auto poke = [this] { wake(); };
  // A stop_callback runs at once if stop was already requested, and poke locks wakeMu_, so these
  // must be built before that mutex is taken below or the thread would deadlock on itself.
  std::stop_callback onApp(ctx_.token(), poke);
  std::stop_callback onRun(run.ctx.token(), poke);
  std::stop_callback onTask(taskCtx.token(), poke);
  Wake why = Wake::Timer;
  {
    std::unique_lock lk(wakeMu_);
    wakeCv_.wait(lk, [&] {
      // The order sets priority when several things are true: a pending rotation beats an elapsed
      // timer, so the current code is reissued with the new secret before the batch moves on.
      if (ctx_.done()) why = Wake::AppDone;
      else if (run.ctx.done() || taskCtx.done()) why = Wake::Ended;
      else if (rotateAdv_.size() > 0) why = Wake::Rotate;
      else if (cli.expectedDisconnectEvent().isSet()) why = Wake::Expected;
      else if (stopped_) why = Wake::Stop;
      else if (fired->load()) why = Wake::Timer;
      else return false;
      return true;
    });
  }
  run.disarm();
  return why;
}

void QRChannelState::emitQRs(const Context& taskCtx, const std::shared_ptr<Run>& run,
                             std::vector<std::string> codes) {
  auto cli = cli_.lock();
  if (!cli) return;
  // An end reached by the emitter itself also disconnects the client, unlike finalStatus; the
  // guard leaves this to whichever side actually closed the channel.
  auto endChannel = [&](const std::optional<QRChannelItem>& last) {
    if (!closeOutput(last, taskCtx)) return;
    removeHandlerLater();
    cli->disconnect();
  };
  size_t current = 0;
  for (;;) {
    const size_t left = codes.size() - current;
    if (left == 0) {
      if (closed_) {
        log_->debugf("Ran out of QR codes, but channel is already closed");
        return;
      }
      log_->debugf("Ran out of QR codes, closing channel with status %s and disconnecting client",
                   QREventTimeout);
      endChannel(itemOf(QREventTimeout));
      return;
    }
    if (closed_) {
      log_->debugf("QR code channel is closed, exiting QR emitter");
      return;
    }
    if (run->ctx.done()) return;
    const Millis shown = qrDisplayTime(left);
    bool accepted;
    {
      std::lock_guard lk(mu_);
      if (closed_ || run->ctx.done()) return;  // a replaced emitter offers nothing more
      QRChannelItem item = itemOf(QREventCode);
      item.Code = codes[current];
      item.Timeout = shown;
      // tryPush does not wait for a slow reader: a full output counts as a refusal, which ends the
      // channel below with no status item.
      accepted = output_->tryPush(std::move(item)) == QRChannel::Push::Ok;
    }
    if (!accepted) {
      log_->debugf("Output channel didn't accept code, exiting QR emitter");
      endChannel(std::nullopt);
      return;
    }
    switch (waitNext(taskCtx, *run, *cli, shown)) {
      case Wake::AppDone:
        log_->debugf("Context is done, stopping QR emitter");
        endChannel(std::nullopt);
        return;
      case Wake::Ended:
        log_->debugf("QR emitter replaced or shut down");
        return;
      case Wake::Rotate: {
        log_->debugf("Rotating ADV secrets in remaining QR codes");
        // Queued rotations apply in order, so A to B followed by B to C leaves C. With current at
        // 2 of six, indexes 2 to 5 are rewritten. The empty check matters because find locates an
        // empty string at position 0, where replace would insert the new secret.
        while (auto evt = rotateAdv_.tryPop()) {
          for (size_t i = current; i < codes.size(); ++i) {
            auto at = codes[i].find(evt->OldSecret);
            if (at != std::string::npos && !evt->OldSecret.empty())
              codes[i].replace(at, evt->OldSecret.size(), evt->NewSecret);
          }
        }
        continue;  // the current code again, with its time computed afresh
      }
      // The emitter leaves without closing the channel, so a later event can still deliver the
      // final item.
      case Wake::Expected:
        log_->debugf("Client is expected to disconnect, stopping QR emitter");
        return;
      case Wake::Stop:
        log_->debugf("Got signal to stop QR emitter");
        return;
      case Wake::Timer:
        ++current;
        continue;
    }
  }
}

// stopped_ is raised before the close, so a waiting emitter wakes and returns instead of going on
// to its next code.
void QRChannelState::finalStatus(QRChannelItem item) {
  if (!stopped_.exchange(true)) wake();
  if (closed_) {
    log_->debugf("Got status %+v, but channel is already closed", qrItemText(item));
  } else {
    log_->debugf("Closing channel with status %+v", qrItemText(item));
    closeOutput(item, tasks_->context());
  }
  removeHandlerLater();
}

void QRChannelState::handleEvent(const Event& evt) {
  if (closed_) {
    log_->debugf("Dropping event of type %T, channel is closed", kvt::TypeName{evt.type().name()});
    return;
  }
  const Context& waitCtx = tasks_->context();
  auto status = itemOf;
  if (evt.is<events::QRScannedWithoutMultidevice>()) {
    log_->debugf("QR code scanned without multidevice enabled");
    put(status(QREventScannedWithoutMultidevice), waitCtx);
  } else if (auto* req = evt.as<events::PairPasskeyRequest>()) {
    QRChannelItem item = status(QREventPasskeyRequest);
    item.PasskeyRequest = std::make_shared<const events::PairPasskeyRequest>(*req);
    put(std::move(item), waitCtx);
  } else if (auto* conf = evt.as<events::PairPasskeyConfirmation>()) {
    // On success nothing is put on the channel; the reader hears of this step only if sending
    // fails. That error leaves the channel open, whereas PairError uses the same event name and
    // closes it.
    if (conf->SkipHandoffUX) {
      log_->debugf("Sending automatic passkey confirmation");
      kvt::Error err = confirmer_ ? confirmer_(ctx_) : kvt::Error(client::ErrNotAvailable);
      if (err) {
        QRChannelItem item = status(QREventError);
        item.Error = kvt::errorf("failed to send passkey confirmation automatically: %w", err);
        put(std::move(item), waitCtx);
      }
    } else {
      QRChannelItem item = status(QREventPasskeyConfirmation);
      item.PasskeyConfirmation = std::make_shared<const events::PairPasskeyConfirmation>(*conf);
      put(std::move(item), waitCtx);
    }
  } else if (auto* perr = evt.as<events::PairPasskeyError>()) {
    QRChannelItem item = status(QREventError);
    item.Error = perr->Error;
    put(std::move(item), waitCtx);
  } else if (evt.is<events::PairSuccess>()) {
    finalStatus(status(QREventSuccess));
  } else if (auto* pe = evt.as<events::PairError>()) {
    QRChannelItem item = status(QREventError);
    item.Error = pe->Error;
    finalStatus(std::move(item));
  } else if (evt.is<events::ClientOutdated>()) {
    finalStatus(status(QREventClientOutdated));
  } else if (evt.is<events::Disconnected>()) {
    finalStatus(status(QREventTimeout));
  } else if (evt.is<events::Connected>() || evt.is<events::LoggedOut>() ||
             evt.is<events::ConnectFailure>() || evt.is<events::TemporaryBan>()) {
    finalStatus(status(QREventUnexpectedState));
  }
}

}  // namespace wa::pair
