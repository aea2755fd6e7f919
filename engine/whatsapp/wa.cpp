#include "whatsapp/wa.h"

#include <png.h>
#include <qrencode.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "api/bridge.h"
#include "api/client.h"
#include "base/db.h"
#include "base/link.h"
#include "base/text.h"
#include "shop/media.h"
#include "shop/mime_sniff.h"
#include "store/client_payload.h"
#include "store/device.h"
#include "store/sql/container.h"
#include "store/sql/db.h"
#include "types/events.h"
#include "util/base64.h"
#include "util/tasks.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

// A message that cannot be stored is tried again this many times, after these pauses.
constexpr int kStoreTries = 5;
constexpr int64_t kStoreRetryFirstMs = 1000;
constexpr size_t kSentMemory = 500;
constexpr size_t kReadsMemory = 2000;
constexpr Millis kPairLimit{30'000};
constexpr Millis kLogoutLimit{20'000};

std::string digitsOf(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// What the agent gets of a message's content: kind, text, which media part, declared type.
struct Classified {
  std::string kind, text, mime;
  int media = 0;  // 0 none, 1 image, 2 audio
};

std::optional<Classified> classify(const wa::api::ContentView& v) {
  std::string base = !v.conversation.empty() ? v.conversation : v.extendedText;
  if (v.image.present) return Classified{"image", v.image.caption, v.image.mimetype, 1};
  if (v.audio.present) return Classified{"audio", "", v.audio.mimetype, 2};
  if (v.sticker.present) return Classified{"other", "[çıkartma]", "", 0};
  if (v.video.present) return Classified{"other", "[video] " + v.video.caption, "", 0};
  if (v.document.present) return Classified{"other", "[belge] " + v.document.fileName, "", 0};
  if (v.location)
    return Classified{"text", "[konum] " + coordText(v.latitude) + "," + coordText(v.longitude) + " " + v.address, "",
                      0};
  if (v.contact) return Classified{"text", "[kişi kartı] " + cleanOutsideName(v.contactName), "", 0};
  if (base.empty()) return std::nullopt;
  return Classified{"text", base, "", 0};
}

bool isPictureType(const std::string& t) {
  return t == "image/jpeg" || t == "image/png" || t == "image/gif" || t == "image/webp";
}

bool isSoundType(const std::string& t) {
  return startsWith(t, "audio/") || t == "application/ogg" || t == "video/mp4" || t == "video/webm";
}

bool isUserAddress(const wa::JID& j) {
  if (j.Server != wa::DefaultUserServer && j.Server != wa::HiddenUserServer) return false;
  if (j.User.empty()) return false;
  for (char c : j.User)
    if (c < '0' || c > '9') return false;
  return true;
}

// Why a phone-code request failed, as the owner reads it (the interface translates it); the
// library's own text goes to the log.
std::string pairFailureText(const Error& err) {
  namespace wc = wa::client;
  if (kvt::is(err, wc::ErrPhoneNumberTooShort)) return "Telefon numarası çok kısa; ülke koduyla birlikte yazın.";
  if (kvt::is(err, wc::ErrInternationalPhoneNumberRequired))
    return "Numarayı 0 ile değil, ülke koduyla başlayarak yazın (örneğin 90…).";
  if (kvt::is(err, wc::ErrInfoQueryTimedOut) || kvt::is(err, ErrDeadlineExceeded))
    return "WhatsApp zamanında cevap vermedi; biraz sonra tekrar deneyin.";
  if (kvt::as<wc::IQError>(err)) return "WhatsApp bu numara için kod vermedi; numarayı denetleyip tekrar deneyin.";
  return "Eşleştirme kodu alınamadı; bağlantıyı denetleyip tekrar deneyin.";
}

}  // namespace

std::string coordText(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  if (v == 0) return "0";
  char buf[64];
  double a = std::fabs(v);
  if (a >= 1e-4 && a < 1e6) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // At least two exponent digits: 1e-05, 1.5e+06.
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size()) {
    std::string digits = s.substr(e + 2);
    if (digits.size() < 2) s = s.substr(0, e + 2) + "0" + digits;
  }
  return s;
}

WA::WA(EmitFn emit)
    : Emit(std::move(emit)),
      OnMessage([](const InMsg&) { return Error(); }),
      OnHuman([](const HumanMsg&) { return Error(); }),
      OnMediaReady([](const std::string&) {}),
      clock_(&RealClock::instance()),
      tasks_(std::make_unique<TaskGroup>(nullptr)) {
  std::tie(intake_, endIntake_) = Context().withCancel();
}

WA::~WA() {
  // A store being tried again gives up at once, so the gate below does not wait for its pauses.
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  endIntake_();
  {
    std::unique_lock gate(gate_->mu);
    gate_->open = false;
  }
  std::shared_ptr<wa::api::Client> c;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    c = takeClientLocked();
  }
  {
    std::lock_guard lk(mediaMu_);
    mediaCv_.notify_all();
  }
  tasks_->close();
  if (c) c->Disconnect();
}

void WA::setClientFactory(ClientFactory f) { makeClient_ = std::move(f); }
void WA::setPortFactory(PortFactory f) { makePort_ = std::move(f); }
void WA::setClock(Clock* clock) { clock_ = clock ? clock : &RealClock::instance(); }
int64_t WA::now() { return clock_->nowMs(); }

json meToJson(const std::optional<WAMe>& me) {
  if (!me) return nullptr;
  return json{{"jid", me->jid}, {"name", me->name}};
}

json failureToJson(const WAFailure& f) {
  json out{{"reason", f.reason}, {"reasonCode", f.code}};
  if (f.banUntil > 0) out["banUntil"] = f.banUntil;
  return out;
}

// ---- device store and log

Error WA::Init(const fs::path& dataDir) {
  dir_ = dataDir;
  log_ = FileLogger::open(dataDir / "whatsapp.log", "WA", LogLevel::Warn);
  protoLog_ = log_->sub("protobuf");
  wa::api::setProtobufLog(protoLog_);
  auto db = wa::store::sql::DB::Open(dataDir / "waclient.sqlite");
  if (!db.ok()) return db.err;
  auto c = wa::store::sql::Container::NewWithDB(db.value, "sqlite3", log_->sub("db"));
  if (!c.ok()) return c.err;
  if (auto err = c.value->Upgrade(wa::store::Ctx())) return errorf("waclient veritabanı: %w", err);
  container_ = c.value;
  wa::store::SetOSInfo("Vexa AI Assistant", wa::store::WAVersionContainer{0, 2, 0});
  wa::store::SetPlatformType(7);  // DESKTOP
  return {};
}

bool WA::HasSession() {
  if (!container_) return false;
  auto dev = container_->GetFirstDevice(wa::store::Ctx());
  return dev.ok() && dev.value && dev.value->ID().has_value();
}

std::shared_ptr<wa::api::Client> WA::currentClient() {
  std::lock_guard lk(mu_);
  return wm_;
}

// ---- status

// The QR text holds the pairing secret: it never goes into this event, only its picture into
// "wa-qr".
json WA::statusPayloadLocked() const {
  json payload{{"status", status_}, {"me", meToJson(me_)}};
  if (failure_ && status_ == "kapali") payload.update(failureToJson(*failure_));
  if (!pairError_.empty()) payload["pairError"] = pairError_;
  return payload;
}

void WA::setStatus(const std::string& code, json extra) {
  json payload;
  {
    std::lock_guard lk(mu_);
    status_ = code;
    payload = statusPayloadLocked();
  }
  for (auto& [k, v] : extra.items()) payload[k] = v;
  if (Emit) Emit("wa", payload);
}

void WA::announce() {
  json payload;
  {
    std::lock_guard lk(mu_);
    payload = statusPayloadLocked();
  }
  if (Emit) Emit("wa", payload);
}

std::string WA::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

std::string WA::MeJid() {
  std::lock_guard lk(mu_);
  return me_ ? me_->jid : std::string();
}

WASnapshot WA::Snapshot() {
  std::lock_guard lk(mu_);
  return WASnapshot{status_, me_, qr_, pairCode_, status_ == "kapali" ? failure_ : std::nullopt, pairError_};
}

// ---- lifecycle

Error WA::Start(const std::string& phone) {
  std::string digits = digitsOf(phone);
  // Serialised: a second Start waits and then finds the first one's client.
  std::lock_guard start(startMu_);
  {
    std::unique_lock lk(mu_);
    stopping_ = false;
    if (wm_) {
      if (!digits.empty()) {
        pairPhone_ = digits;
        pairError_.clear();
      }
      bool pairNow = !digits.empty() && status_ == "qr";
      lk.unlock();
      if (pairNow) tasks_->spawn("wa-pair", [this](const Context&) { requestPair(); });
      return {};
    }
    pairPhone_ = digits;
    pairCode_.clear();
    pairError_.clear();
    failure_.reset();
  }
  if (!container_) return Error("WhatsApp deposu açık değil");
  auto dev = container_->GetFirstDevice(wa::store::Ctx());
  if (!dev.ok()) return dev.err;
  auto device = dev.value;
  LoggerPtr clog = log_ ? log_->sub("istemci") : nullptr;
  // A message is acknowledged only after its handler (the bridge's store) ran, and a copy that
  // comes again after a crash is read back from the decrypted-event buffer, since the Signal
  // session has already moved past it.
  wa::client::ClientOptions copts;
  copts.EnableAutoReconnect = true;
  copts.SynchronousAck = true;
  copts.EnableDecryptedEventBuffer = true;
  Result<std::shared_ptr<wa::api::Client>> made;
  if (makeClient_) {
    made = makeClient_(device, clog, copts);
  } else {
    wa::api::Options opts;
    if (std::error_code ec; fs::exists(dir_ / "wa-protocol.json", ec)) opts.protocolFile = (dir_ / "wa-protocol.json").string();
    if (const char* ca = std::getenv("KVT_WA_CA_FILE"); ca && *ca) opts.caFile = ca;
    if (const char* url = std::getenv("KVT_WA_CHAT_URL"); url && *url) opts.chatURL = url;
    opts.client = copts;
    auto created = wa::api::Client::create(device, clog, opts);
    if (!created.ok()) return created.err;
    std::shared_ptr<wa::api::Client> c(std::move(created.value));
    c->SetMediaHTTPClient(wa::api::newMediaHTTPClient(opts.caFile));
    made = c;
  }
  if (!made.ok()) return made.err;
  auto client = made.value;
  std::weak_ptr<wa::api::Client> weak = client;
  client->AddEventHandlerWithSuccessStatus([this, weak, gate = gate_](const wa::Event& evt) {
    std::shared_lock open(gate->mu);
    // A bridge that is gone stores nothing: the message is not acknowledged.
    if (!gate->open) return !evt.is<wa::events::Message>();
    auto c = weak.lock();
    if (!c) return true;
    if (auto* m = evt.as<wa::events::Message>()) return handleMessage(*c, *m);
    if (auto* u = evt.as<wa::events::UndecryptableMessage>()) return handleUndecryptable(*c, *u);
    onEvent(c, evt);
    return true;
  });
  auto [clientCtx, clientCancel] = Context().withCancel();
  auto port = makePort_ ? makePort_(client) : newRealClient(client);
  {
    std::lock_guard lk(mu_);
    wm_ = client;
    cli_ = port;
    wmCancel_ = clientCancel;
  }
  setStatus("baglaniyor");
  if (device->ID()) {
    auto ctx = clientCtx;
    tasks_->spawn("wa-connect", [this, client, ctx](const Context& task) { connectLoop(task, client, ctx); });
    return {};
  }
  auto ch = wa::api::qrChannel(clientCtx, *client);
  if (!ch.ok()) {
    dropClient(client, true);
    // Without a QR channel nothing is connecting.
    setStatus("kapali");
    return ch.err;
  }
  if (auto err = client->ConnectContext(clientCtx)) {
    dropClient(client, true);
    setStatus("kapali");
    return err;
  }
  auto channel = ch.value;
  tasks_->spawn("wa-qr", [this, client, channel](const Context& task) { qrLoop(task, client, channel); });
  return {};
}

void WA::dropClient(const std::shared_ptr<wa::api::Client>& c, bool disconnect) {
  bool was = false;
  {
    std::lock_guard lk(mu_);
    if (wm_ == c) {
      wm_.reset();
      cli_.reset();
      wmCancel_();
      wmCancel_ = CancelFunc();
      was = true;
    }
  }
  // A forgotten client must not stay connected behind the bridge's back.
  if (was && disconnect) disconnectLater(c);
}

void WA::disconnectLater(std::shared_ptr<wa::api::Client> c) {
  if (!c) return;
  if (!tasks_->spawn("wa-disconnect", [c](const Context&) { c->Disconnect(); })) c->Disconnect();
}

void WA::qrLoop(const Context& task, std::shared_ptr<wa::api::Client> c,
                std::shared_ptr<Channel<wa::pair::QRChannelItem>> ch) {
  for (;;) {
    auto got = ch->pop(task);
    if (!got.ok()) return;
    const auto& item = got.value;
    if (item.Event == wa::pair::QREventCode) {
      bool want;
      {
        std::lock_guard lk(mu_);
        qr_ = item.Code;
        want = !pairPhone_.empty() && pairCode_.empty();
      }
      setStatus("qr");
      if (Emit) Emit("wa-qr", json(qrDataURL(item.Code)));
      if (want) requestPair();
    } else if (item.Event == wa::pair::QREventSuccess) {
      // The status follows the client's Connected event.
    } else if (item.Event == wa::pair::QREventTimeout) {
      logf("warn", "QR kodunun süresi doldu");
      {
        std::lock_guard lk(mu_);
        qr_.clear();
        pairCode_.clear();
        pairError_.clear();
      }
      dropClient(c, true);
      setStatus("kapali");
    } else {
      logf("warn", "eşleştirme olayı: %s %v", item.Event, item.Error ? item.Error.message() : std::string("<nil>"));
      {
        std::lock_guard lk(mu_);
        qr_.clear();
      }
      dropClient(c, true);
      setStatus("kapali");
    }
  }
}

void WA::connectLoop(const Context& task, std::shared_ptr<wa::api::Client> c, Context connectCtx) {
  for (;;) {
    auto err = c->ConnectContext(connectCtx);
    // Connected by the client's own reconnect in the meantime: nothing left to do.
    if (!err || kvt::is(err, wa::client::ErrAlreadyConnected)) return;
    int wait;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || wm_ != c) return;
      ++retry_;
      wait = 1 << std::min(retry_, 6);
      if (wait > 60) wait = 60;
    }
    logf("warn", "WhatsApp bağlantısı kurulamadı (%v), %d sn sonra yeniden denenecek", err, wait);
    setStatus("yeniden", json{{"wait", int64_t(wait) * 1000}});
    if (!clock_->sleep(Millis(int64_t(wait) * 1000), task.token())) return;
    if (connectCtx.err()) return;
  }
}

void WA::requestPair() {
  std::shared_ptr<wa::api::Client> c;
  std::string phone;
  {
    std::lock_guard lk(mu_);
    c = wm_;
    phone = pairPhone_;
  }
  if (!c || phone.empty()) return;
  auto [ctx, cancel] = Context().withTimeout(c->core().clock(), kPairLimit);
  auto code = wa::api::pairPhone(ctx, *c, phone, true, "1", "Chrome (Windows)");
  if (!code.ok()) code = wa::api::pairPhone(ctx, *c, phone, true, "1", "Chrome (Linux)");
  cancel();
  if (!code.ok()) {
    logf("warn", "eşleştirme kodu alınamadı: %v", code.err);
    {
      std::lock_guard lk(mu_);
      if (wm_ != c) return;
      pairError_ = pairFailureText(code.err);
    }
    if (Emit) Emit("wa-pair", json(""));
    // The QR code stays usable; the interface shows why and offers the request again.
    announce();
    return;
  }
  {
    std::lock_guard lk(mu_);
    pairCode_ = code.value;
    pairError_.clear();
  }
  if (Emit) Emit("wa-pair", json(code.value));
  logf("info", "eşleştirme kodu üretildi");
}

void WA::onEvent(const std::shared_ptr<wa::api::Client>& from, const wa::Event& evt) {
  namespace ev = wa::events;
  // Connection events of a client the bridge no longer holds change nothing.
  {
    std::lock_guard lk(mu_);
    if (wm_ != from) return;
  }
  if (evt.is<ev::Connected>()) {
    std::string meJid;
    {
      std::lock_guard lk(mu_);
      qr_.clear();
      pairCode_.clear();
      pairPhone_.clear();
      pairError_.clear();
      failure_.reset();
      retry_ = 0;
      connectedAt_ = now();
      auto dev = from->core().store();
      if (dev && dev->ID()) {
        me_ = WAMe{dev->ID()->ToNonAD().String(), dev->PushName()};
        wa::JID lid = dev->LID();
        meLID_ = lid.IsEmpty() ? std::string() : lid.ToNonAD().String();
        meJid = me_->jid;
      }
    }
    setStatus("bagli");
    if (!meJid.empty()) logf("info", "WhatsApp bağlandı: %s", meJid);
    resumeMedia();
  } else if (evt.is<ev::ClientOutdated>()) {
    logf("error", "WhatsApp istemci sürümü eski — uygulamanın güncellenmesi gerekiyor (waclient)");
    stopImpl(true);
  } else if (evt.is<ev::LoggedOut>()) {
    loggedOut();
  } else if (evt.is<ev::StreamReplaced>()) {
    logf("warn", "WhatsApp oturumu başka bir yerde açıldı; bu bilgisayarda bağlantı kapatıldı");
    stopImpl(true);
  } else if (evt.is<ev::Disconnected>()) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    logf("warn", "WhatsApp bağlantısı koptu, yeniden bağlanılıyor");
    setStatus("yeniden");
  } else if (auto* f = evt.as<ev::ConnectFailure>()) {
    if (f->Reason.IsLoggedOut()) {
      loggedOut();
      return;
    }
    logf("warn", "WhatsApp bağlantı hatası: %v %s", f->Reason.String(), f->Message);
    dropForFailure(from, WAFailure{f->Reason.String(), f->Reason.Code, 0});
  } else if (auto* ban = evt.as<ev::TemporaryBan>()) {
    int64_t secs = ban->Expire.count();
    int64_t until = secs > 0 && secs < int64_t(1) << 40 ? now() + secs * 1000 : 0;
    logf("warn", "WhatsApp hesabı geçici olarak engellendi: %s", ban->String());
    dropForFailure(from, WAFailure{ban->String(), ev::ConnectFailureTempBanned.Code, until});
  } else if (auto* cat = evt.as<ev::CATRefreshError>()) {
    logf("warn", "WhatsApp oturum belgesi yenilenemedi: %v", cat->Error);
    dropForFailure(from, WAFailure{format("%s: %v", cat->PermanentDisconnectDescription(), cat->Error), 0, 0});
  } else if (evt.is<ev::PushNameSetting>() || evt.is<ev::AppStateSyncComplete>()) {
    // The name comes with the app-state sync, after Connected: the device holds it by now (a
    // first, full sync tells only its completion).
    auto dev = from->core().store();
    std::string name = dev ? dev->PushName() : std::string();
    {
      std::lock_guard lk(mu_);
      if (!me_ || me_->name == name) return;
      me_->name = name;
    }
    announce();
  }
}

// After a login failure, a ban or a failed CAT refresh the client does not reconnect by
// itself: it is dropped as Stop drops it (the stored device stays), so that the status is
// true and "wa:start" connects anew.
void WA::dropForFailure(const std::shared_ptr<wa::api::Client>& c, WAFailure f) {
  {
    std::lock_guard lk(mu_);
    if (wm_ != c) return;
    (void)takeClientLocked();
    qr_.clear();
    pairCode_.clear();
    failure_ = std::move(f);
  }
  disconnectLater(c);
  setStatus("kapali");
}

// Forgets the client, with the port that holds it, and ends its tasks' context; mu_ is held.
std::shared_ptr<wa::api::Client> WA::takeClientLocked() {
  auto c = std::move(wm_);
  wm_.reset();
  cli_.reset();
  wmCancel_();
  wmCancel_ = CancelFunc();
  return c;
}

void WA::loggedOut() {
  logf("warn", "WhatsApp oturumu telefondan kapatıldı.");
  std::shared_ptr<wa::api::Client> c;
  {
    std::lock_guard lk(mu_);
    c = takeClientLocked();
    me_.reset();
    meLID_.clear();
    failure_.reset();
  }
  if (c) {
    if (auto dev = c->core().store()) (void)dev->Delete(wa::store::Ctx());
    disconnectLater(c);
  }
  setStatus("cikis");
}

void WA::stopImpl(bool fromClient) {
  std::shared_ptr<wa::api::Client> c;
  bool changed;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    c = takeClientLocked();
    changed = c || status_ != "kapali";
  }
  // The client's own event handler must not wait for the client's queue to end.
  if (c) {
    if (fromClient)
      disconnectLater(c);
    else
      c->Disconnect();
  }
  // Without a client and already off, stopping changes nothing and tells nobody.
  if (changed) setStatus("kapali");
}

void WA::Stop() { stopImpl(false); }

Error WA::Logout() {
  std::shared_ptr<wa::api::Client> c;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    c = takeClientLocked();
    me_.reset();
    meLID_.clear();
    failure_.reset();
    pairError_.clear();
  }
  if (c) {
    auto [ctx, cancel] = Context().withTimeout(c->core().clock(), kLogoutLimit);
    if (wa::api::logout(ctx, *c)) {
      if (auto dev = c->core().store()) (void)dev->Delete(wa::store::Ctx());
    }
    cancel();
    c->Disconnect();
  } else if (container_) {
    auto dev = container_->GetFirstDevice(wa::store::Ctx());
    if (dev.ok() && dev.value && dev.value->ID()) (void)dev.value->Delete(wa::store::Ctx());
  }
  setStatus("kapali");
  return {};
}

// ---- intake

namespace {

// A person's phone number: a user address on the phone-number server (never the status feed).
bool isPhoneNumber(const wa::JID& j) { return j.Server == wa::DefaultUserServer && isUserAddress(j); }

// Chats the shop does not answer: groups, broadcasts and the status feed, channels.
bool notAChat(const wa::JID& chat) {
  return chat.Server.empty() || chat.Server == wa::GroupServer || chat.Server == wa::BroadcastServer ||
         chat.Server == wa::NewsletterServer || chat.User == "status";
}

}  // namespace

wa::JID WA::canonical(const wa::JID& chatIn, const wa::JID& alt, const std::shared_ptr<WAClientPort>& cli) {
  wa::JID chat = chatIn.ToNonAD();
  if (chat.Server != wa::HiddenUserServer) return chat;
  std::string text = chat.String();
  wa::JID pn;
  if (alt.Server == wa::DefaultUserServer) {
    pn = alt.ToNonAD();
  } else if (auto rows = qAll("SELECT jid FROM jid_alias WHERE alias=?", {text}); !rows.empty()) {
    if (auto stored = wa::ParseJID(rows[0].Str("jid")); stored.ok()) return stored.value;
    return chat;
  } else if (cli) {
    pn = cli->PNForLID(chat).ToNonAD();
  }
  if (pn.Server.empty()) return chat;
  // Only a person's number is remembered for the LID; anything else (the status feed) is
  // judged by the chat rules as it is.
  if (isPhoneNumber(pn)) mustRun("INSERT OR REPLACE INTO jid_alias(alias,jid) VALUES(?,?)", {text, pn.String()});
  return pn;
}

bool WA::wasSentByUs(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (sent_.count(id)) return true;
  }
  return !qAll("SELECT 1 x FROM sent_ids WHERE wa_id=?", {id}).empty();
}

bool WA::storeWithRetry(const std::string& id, const std::function<Error()>& store) {
  int64_t pause = kStoreRetryFirstMs;
  for (int attempt = 1;; ++attempt) {
    Error err = store();
    if (!err) return true;
    bool stopping;
    {
      std::lock_guard lk(mu_);
      stopping = stopping_;
    }
    if (attempt == kStoreTries || stopping) {
      logf("error", "mesaj %s kaydedilemedi, alındı bildirimi gönderilmiyor: %v", id, err);
      return false;
    }
    logf("warn", "mesaj %s kaydedilemedi, yeniden denenecek: %v", id, err);
    if (!clock_->sleep(Millis(pause), intake_.token())) return false;
    pause *= 2;
  }
}

namespace {

// Counts a message in hand while its handler runs (waitMessagesHandled waits for none).
struct InHand {
  explicit InHand(std::atomic<int>& count) : n(count) { ++n; }
  ~InHand() { --n; }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;
  std::atomic<int>& n;
};

}  // namespace

WA::Arrival WA::arrival(wa::api::Client& from) {
  Arrival a;
  {
    std::lock_guard lk(mu_);
    a.cli = cli_;
    a.connectedAt = connectedAt_;
    a.me = me_;
    a.meLID = meLID_;
  }
  // What the server had kept comes right after the login, before the Connected event (which
  // follows the login's own queries): the client's login time is the connection's.
  a.connectedAt = std::max(a.connectedAt, from.core().LastSuccessfulConnect.load());
  return a;
}

bool WA::handleMessage(wa::api::Client& from, const wa::events::Message& evt) {
  InHand inHand(messagesInHand_);
  const auto& info = evt.Info;
  const wa::JID& chat = info.Chat;
  if (info.IsGroup || notAChat(chat)) return true;
  int64_t ts = wa::IsZeroTime(info.Timestamp) ? now() : wa::UnixMilli(info.Timestamp);
  const Arrival at = arrival(from);
  const auto& cli = at.cli;
  const int64_t connectedAt = at.connectedAt;
  const auto& me = at.me;
  const auto& meLID = at.meLID;
  // Older than the backlog limit: kept and shown, never answered.
  const bool backlog = ts < connectedAt - kBacklogMs;
  auto view = wa::api::viewContent(evt);
  if (!view.present || view.protocol || view.reaction) return true;
  if (view.senderKeyDistribution && view.conversation.empty()) return true;
  const wa::JID& alt = info.IsFromMe ? info.RecipientAlt : info.SenderAlt;
  wa::JID canon = canonical(chat, alt, cli);
  // The chat rules again on the chat it became: an alternate address may name the status feed.
  // A chat that is no person's address is nobody the shop could answer.
  if (notAChat(canon) || !isUserAddress(canon)) return true;
  std::string jid = canon.String();
  if (me && (jid == me->jid || chat.ToNonAD().String() == meLID)) return true;
  auto cls = classify(view);
  if (!cls) return true;
  if (info.IsFromMe) {
    if (wasSentByUs(info.ID)) return true;
    HumanMsg h{jid, info.ID, cls->kind, cls->text, ts, backlog};
    if (storeWithRetry(info.ID, [&] { return OnHuman(h); })) return true;
    askForRedelivery(from);
    return false;
  }
  {
    std::lock_guard lk(mu_);
    reads_[info.ID] = ReadRef{info.Chat, info.Sender};
    if (reads_.size() > kReadsMemory) {
      ReadRef keep = reads_[info.ID];
      reads_.clear();
      reads_[info.ID] = keep;
    }
  }
  InMsg m;
  m.Jid = jid;
  m.WaID = info.ID;
  // Names come from the sender's side: cut and cleared before anything stores or shows them.
  m.PushName = cleanOutsideName(info.PushName);
  m.Kind = cls->kind;
  m.Text = cls->text;
  m.Mime = cls->mime;
  m.Ts = ts;
  m.Backlog = backlog;
  // The media is fetched after the row is stored, so a slow download holds up no other message.
  if (cls->media && cli) m.MediaRef = wa::api::encodeContent(evt);
  if (isPhoneNumber(canon)) m.Phone = canon.User;
  if (cli) {
    m.SavedName = cleanOutsideName(cli->ContactName(canon));
    if (m.SavedName.empty()) m.SavedName = cleanOutsideName(cli->ContactName(chat.ToNonAD()));
  }
  if (!storeWithRetry(info.ID, [&]() -> Error {
        // The copy the sender sent again after a failed decryption takes the place of the row
        // that said it could not be read.
        if (auto err = dropUnreadable(info.ID)) return err;
        return OnMessage(m);
      })) {
    askForRedelivery(from);
    return false;
  }
  if (!m.MediaRef.empty()) resumeMedia();
  return true;
}

bool WA::handleUndecryptable(wa::api::Client& from, const wa::events::UndecryptableMessage& evt) {
  InHand inHand(messagesInHand_);
  const auto& info = evt.Info;
  // Only a customer's own message is shown as unreadable; the owner's copies and the chats the
  // shop does not answer leave nothing.
  if (info.IsGroup || info.IsFromMe || notAChat(info.Chat)) return true;
  const Arrival at = arrival(from);
  const auto& cli = at.cli;
  const int64_t connectedAt = at.connectedAt;
  const auto& me = at.me;
  const auto& meLID = at.meLID;
  wa::JID canon = canonical(info.Chat, info.SenderAlt, cli);
  if (notAChat(canon) || !isUserAddress(canon)) return true;
  std::string jid = canon.String();
  if (me && (jid == me->jid || info.Chat.ToNonAD().String() == meLID)) return true;
  InMsg m;
  m.Jid = jid;
  m.WaID = info.ID;
  m.PushName = cleanOutsideName(info.PushName);
  m.Kind = "okunamadi";
  m.Ts = wa::IsZeroTime(info.Timestamp) ? now() : wa::UnixMilli(info.Timestamp);
  m.Backlog = m.Ts < connectedAt - kBacklogMs;
  if (isPhoneNumber(canon)) m.Phone = canon.User;
  if (cli) m.SavedName = cleanOutsideName(cli->ContactName(canon));
  // A second failure of the same message (the sender's retry) finds its row and adds nothing.
  if (storeWithRetry(info.ID, [&] { return OnMessage(m); })) return true;
  askForRedelivery(from);
  return false;
}

Error WA::dropUnreadable(const std::string& waId) {
  if (qAll("SELECT 1 x FROM messages WHERE wa_id=? AND kind='okunamadi'", {waId}).empty()) return {};
  auto db = engineDb();
  if (!db) return Error("veritabanı açık değil");
  return db->tx([&]() -> Error {
    auto rows = qAll("SELECT jid FROM messages WHERE wa_id=? AND kind='okunamadi'", {waId});
    if (rows.empty()) return {};
    if (auto r = qRun("DELETE FROM messages WHERE wa_id=? AND kind='okunamadi'", {waId}); !r.ok()) return r.err;
    if (auto r = qRun("UPDATE conversations SET unread=MAX(unread-1,0) WHERE jid=?", {rows[0].Str("jid")}); !r.ok())
      return r.err;
    return {};
  });
}

void WA::askForRedelivery(wa::api::Client& c) {
  constexpr int64_t kRedeliveryGapMs = 60'000;
  const int64_t t = now();
  std::shared_ptr<wa::api::Client> held;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || (lastRedelivery_ && t - lastRedelivery_ < kRedeliveryGapMs)) return;
    if (wm_.get() != &c) return;
    lastRedelivery_ = t;
    held = wm_;
  }
  // The server keeps what was not acknowledged and delivers it at the next login; the client's
  // own reconnect follows the reset.
  logf("warn", "kaydedilemeyen mesajın yeniden gelmesi için WhatsApp bağlantısı yenileniyor");
  (void)tasks_->spawn("wa-redeliver", [held](const Context&) { held->core().ResetConnection(); });
}

// ---- media fetched after the message is stored

void WA::setMediaBounds(const WAMediaBounds& b) {
  std::lock_guard lk(mediaMu_);
  mediaBounds_ = b;
}

void WA::mediaBusyLocked() { mediaBusy_ = mediaKick_ || mediaScanning_ || !mediaChats_.empty(); }

void WA::resumeMedia() {
  std::lock_guard lk(mediaMu_);
  mediaKick_ = true;
  mediaBusy_ = true;
  if (mediaRunning_) {
    mediaCv_.notify_all();
    return;
  }
  mediaRunning_ = tasks_->spawn("wa-media", [this](const Context& task) { mediaLoop(task); });
  if (!mediaRunning_) {
    // The bridge is ending: nothing will fetch.
    mediaKick_ = false;
    mediaBusyLocked();
  }
}

// Hands each chat with pending media to a fetcher of its own, a few chats at a time, so that a
// slow or silent host of one chat holds up no other chat.
void WA::mediaLoop(const Context& task) {
  for (;;) {
    {
      std::unique_lock lk(mediaMu_);
      mediaScanning_ = false;
      mediaBusyLocked();
      if (!task.wait(mediaCv_, lk, [&] { return mediaKick_; })) {
        mediaRunning_ = false;
        mediaBusyLocked();
        return;
      }
      mediaKick_ = false;
      mediaScanning_ = true;
    }
    auto chats = qAll("SELECT jid, MIN(msg_id) first FROM media_pending GROUP BY jid ORDER BY first");
    for (const auto& r : chats) {
      if (task.done()) break;
      std::string jid = r.Str("jid");
      {
        std::lock_guard lk(mediaMu_);
        if (int(mediaChats_.size()) >= kMediaChats) break;
        if (!mediaChats_.insert(jid).second) continue;
      }
      if (!tasks_->spawn("wa-media-chat", [this, jid](const Context& t) { mediaChatLoop(t, jid); })) {
        std::lock_guard lk(mediaMu_);
        mediaChats_.erase(jid);
      }
    }
  }
}

void WA::mediaChatLoop(const Context& task, const std::string& jid) {
  bool finished = true;
  for (;;) {
    auto rows = qAll("SELECT msg_id, kind, content FROM media_pending WHERE jid=? ORDER BY msg_id", {jid});
    if (rows.empty()) break;
    for (const auto& r : rows) {
      if (task.done() || !fetchMedia(task, r.Int("msg_id"), jid, r.Str("kind"), r.Str("content"))) {
        finished = false;
        break;
      }
    }
    if (!finished) break;
  }
  std::lock_guard lk(mediaMu_);
  mediaChats_.erase(jid);
  // The freed place goes to a chat still waiting; a fetch cut off with the connection waits
  // for the next one instead.
  if (finished) {
    mediaKick_ = true;
    mediaCv_.notify_all();
  }
  mediaBusyLocked();
}

namespace {

// One customer's picture is decoded at a time, whatever the number of fetchers: a large one
// takes its pixels' size four times over in memory.
std::mutex& pictureMu() {
  static std::mutex mu;
  return mu;
}

// The picture as it is kept: the bounded decoder's JPEG of it, its longest side at most side
// pixels ("" when it cannot be encoded); none when it does not decode.
std::optional<std::string> keptPicture(std::string_view data, int side) {
  std::lock_guard one(pictureMu());
  auto img = decodeImageFitting(data);
  if (!img) return std::nullopt;
  double scale = std::min(1.0, double(side) / double(std::max(img->w, img->h)));
  if (scale >= 1.0) return encodeJpeg(*img, 82);
  int w = std::max(1, int(std::lround(img->w * scale))), h = std::max(1, int(std::lround(img->h * scale)));
  return encodeJpeg(scaleTo(*img, w, h), 82);
}

// The data folder's disk space free for the shop; the largest value when it cannot be read.
uint64_t freeSpaceOf(const fs::path& dir) {
  std::error_code ec;
  auto info = fs::space(dir, ec);
  return ec ? UINT64_MAX : uint64_t(info.available);
}

}  // namespace

std::string WA::mediaRefusal(const std::string& jid, const WAMediaBounds& b, uint64_t bytes) {
  if (freeSpaceOf(mediaDir()) < b.freeFloor + bytes) return "diskte yer az";
  int files = 0;
  uint64_t total = bytes;
  for (const auto& r : qAll("SELECT media FROM messages WHERE jid=? AND direction='in' AND media<>'' AND ts>=?",
                            {jid, now() - 24 * 3600 * 1000})) {
    ++files;
    if (auto p = mediaPath(r.Str("media")); p.ok()) {
      std::error_code ec;
      auto size = fs::file_size(p.value, ec);
      if (!ec) total += size;
    }
  }
  if (files >= b.dayFiles || total > b.dayBytes) return "sohbetin günlük medya sınırı doldu";
  return {};
}

bool WA::fetchMedia(const Context& task, int64_t msgId, const std::string& jid, const std::string& kind,
                    const std::string& content) {
  std::shared_ptr<WAClientPort> cli;
  {
    std::lock_guard lk(mu_);
    if (status_ != "bagli") return false;
    cli = cli_;
  }
  if (!cli) return false;
  WAMediaBounds b;
  {
    std::lock_guard lk(mediaMu_);
    b = mediaBounds_;
  }
  const bool audio = kind == "audio";
  // state: "" kept, "indirilemedi" not downloadable for good, "saklanmadi" came but not kept.
  std::string newKind = kind, bytes, state;
  auto refuse = [&](const std::string& why) {
    logf("warn", "medya saklanmadı (%s): %s", jid, why);
    bytes.clear();
    state = "saklanmadi";
  };
  // Bytes that are not what the message says: something came, and nothing of it is kept.
  auto notWhatItSays = [&] {
    newKind = "other";
    state = "saklanmadi";
  };
  auto evt = wa::api::decodeContent(content);
  if (!evt.ok()) {
    logf("warn", "medya indirilemedi: %v", evt.err);
    state = "indirilemedi";
  } else {
    auto view = wa::api::viewContent(evt.value);
    const uint64_t declared = audio ? view.audio.fileLength : view.image.fileLength;
    if (audio && declared > b.soundCap) {
      refuse("ses kaydı çok büyük");
    } else if (auto why = mediaRefusal(jid, b, 0); !why.empty()) {
      refuse(why);
    } else if (auto got = cli->Download(task, evt.value, audio); !got.ok()) {
      // Cut off with the bridge or the connection: the next run or connection tries again.
      if (task.done()) return false;
      {
        std::lock_guard lk(mu_);
        if (status_ != "bagli") return false;
      }
      // Larger than the client takes in at all: it came, but nothing of it is kept.
      if (kvt::is(got.err, wa::api::ErrDownloadTooLarge)) {
        refuse("dosya çok büyük");
      } else {
        logf("warn", "medya indirilemedi: %v", got.err);
        state = "indirilemedi";
      }
    } else {
      // The sender's declared type is not trusted: the bytes decide. A picture is kept as the
      // bounded decoder's JPEG of it, never as the bytes that came.
      std::string real = sniffMime(got.value);
      if (audio) {
        if (!isSoundType(real)) notWhatItSays();
        else if (got.value.size() > b.soundCap) refuse("ses kaydı çok büyük");
        else bytes = std::move(got.value);
      } else if (auto kept = isPictureType(real) ? keptPicture(got.value, b.pictureSide) : std::nullopt) {
        bytes = std::move(*kept);
        if (bytes.empty()) refuse("resim kaydedilemedi");
      } else {
        notWhatItSays();
      }
      if (!bytes.empty())
        if (auto why = mediaRefusal(jid, b, bytes.size()); !why.empty()) refuse(why);
    }
  }
  std::string file;
  if (!bytes.empty()) {
    auto stored = saveMedia(bytes, audio ? "ogg" : "jpg");
    if (stored.ok()) {
      file = stored.value;
    } else {
      logf("warn", "medya kaydedilemedi: %v", stored.err);
      if (!stored.value.empty()) removeMedia(stored.value);
      state = "saklanmadi";
    }
  }
  Error err;
  if (auto db = engineDb()) {
    err = db->tx([&]() -> Error {
      if (auto r = qRun("UPDATE messages SET media=?, kind=?, media_state=? WHERE id=?", {file, newKind, state, msgId});
          !r.ok())
        return r.err;
      if (auto r = qRun("DELETE FROM media_pending WHERE msg_id=?", {msgId}); !r.ok()) return r.err;
      return {};
    });
  } else {
    err = Error("veritabanı açık değil");
  }
  if (err) {
    logf("error", "medya kaydedilemedi: %v", err);
    if (!file.empty()) removeMedia(file);
    return false;
  }
  if (Emit) Emit("message", json{{"jid", jid}});
  if (OnMediaReady) OnMediaReady(jid);
  return true;
}

bool WA::waitMessagesHandled(Millis limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool busy;
    {
      std::lock_guard lk(mediaMu_);
      busy = mediaBusy_;
    }
    if (messagesInHand_.load() == 0 && !busy) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

// ---- sending

Result<std::shared_ptr<WAClientPort>> WA::ensure() {
  std::lock_guard lk(mu_);
  if (cli_ && status_ == "bagli") return cli_;
  return Error("WhatsApp bağlı değil");
}

Result<wa::JID> WA::target(const std::shared_ptr<WAClientPort>& port, const std::string& text) {
  auto parsed = wa::ParseJID(text);
  // The bridge writes only to a person: a phone-number or LID address with a number.
  if (!parsed.ok() || !isUserAddress(parsed.value)) return errorf("geçersiz JID: %s", text);
  if (parsed.value.Server == wa::DefaultUserServer && port) {
    wa::JID lid = port->LIDForPN(parsed.value);
    if (!lid.Server.empty()) return lid;
  }
  return parsed.value;
}

void WA::markSent(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (sent_.insert(id).second) sentList_.push_back(id);
    while (sentList_.size() > kSentMemory) {
      sent_.erase(sentList_.front());
      sentList_.pop_front();
    }
  }
  // Committed before the send, so that its echo is known as ours even after a crash; the sync
  // to disk is left to the next synced commit (the sent message's own row comes right after).
  auto record = [&] { mustRun("INSERT OR IGNORE INTO sent_ids(wa_id,ts) VALUES(?,?)", {id, nowMs()}); };
  if (auto db = engineDb()) {
    if (auto err = db->txDeferredSync([&]() -> Error {
          record();
          return {};
        }))
      logf("error", "gönderilen mesajın kimliği kaydedilemedi: %v", err);
  } else {
    record();
  }
}

Result<WA::Outgoing> WA::beginSend(const std::string& jid) {
  auto port = ensure();
  if (!port.ok()) return port.err;
  auto to = target(port.value, jid);
  if (!to.ok()) return to.err;
  std::string id = port.value->NewID();
  markSent(id);
  return Outgoing{port.value, to.value, std::move(id)};
}

Result<std::string> WA::SendText(const std::string& jid, const std::string& text) {
  auto out = beginSend(jid);
  if (!out.ok()) return out.err;
  Result<std::string> r(out.value.id);
  r.err = out.value.port->SendText(out.value.to, text, out.value.id);
  return r;
}

Result<std::string> WA::SendImage(const std::string& jid, const std::string& image, const std::string& caption) {
  auto out = beginSend(jid);
  if (!out.ok()) return out.err;
  Result<std::string> r(out.value.id);
  r.err = out.value.port->SendImage(out.value.to, image, caption, out.value.id);
  return r;
}

void WA::Typing(const std::string& jid, bool on) {
  std::shared_ptr<WAClientPort> cli;
  {
    std::lock_guard lk(mu_);
    cli = cli_;
  }
  if (!cli) return;
  auto to = target(cli, jid);
  if (!to.ok()) return;
  (void)cli->ChatPresence(to.value, on);
}

void WA::MarkRead(const std::string&, const std::vector<std::string>& ids) {
  std::shared_ptr<WAClientPort> cli;
  std::map<ReadRef, std::vector<std::string>> groups;
  {
    std::lock_guard lk(mu_);
    cli = cli_;
    for (const auto& id : ids) {
      auto it = reads_.find(id);
      if (it != reads_.end()) groups[it->second].push_back(id);
    }
  }
  if (!cli) return;
  for (const auto& [ref, list] : groups) (void)cli->MarkRead(list, ref.chat, ref.sender);
}

Error WA::deliverIncoming(InMsg m) { return OnMessage(m); }

Error WA::deliverHuman(HumanMsg m) { return OnHuman(m); }

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

std::string encodePngGray(int w, int h, const std::vector<uint8_t>& pixels) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * w));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::string qrDataURL(const std::string& text) {
  if (text.empty()) return "";
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return "";
  constexpr int kSize = 320;
  constexpr int kBorder = 4;  // modules of quiet zone
  const int modules = qr->width + 2 * kBorder;
  std::vector<uint8_t> px(size_t(kSize) * kSize, 255);
  for (int y = 0; y < kSize; ++y) {
    int my = y * modules / kSize - kBorder;
    for (int x = 0; x < kSize; ++x) {
      int mx = x * modules / kSize - kBorder;
      if (mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1))
        px[size_t(y) * kSize + x] = 0;
    }
  }
  QRcode_free(qr);
  std::string png = encodePngGray(kSize, kSize, px);
  if (png.empty()) return "";
  return "data:image/png;base64," + base64::encode(png, base64::Form::Std);
}

}  // namespace kvt
