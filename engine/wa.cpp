/*
 * Keeps the bridge's status and identity and answers the messenger calls with no client behind
 * them: sends return an error, read marks and typing do nothing. One mutex guards that state, and
 * a status change reaches Emit as a JSON payload. Delivered messages bypass the state and go
 * straight to the callbacks on detached threads. The rest turns text into a QR picture: module
 * matrix, gray pixels, PNG in memory, data URL.
 */
#include "wa.h"

#include <png.h>
#include <qrencode.h>

#include <fstream>
#include <thread>

#include "db.h"
#include "util/base64.h"

namespace kvt {

namespace fs = std::filesystem;

// The two message callbacks start as no-ops, so delivery can call them unchecked; Emit may be
// empty, so setStatus tests it.
WA::WA(EmitFn emit) : Emit(std::move(emit)), OnMessage([](const InMsg&) {}), OnHuman([](const HumanMsg&) {}) {}

json meToJson(const std::optional<WAMe>& me) {
  if (!me) return nullptr;
  return json{{"jid", me->jid}, {"name", me->name}};
}

Error WA::Init(const fs::path& dataDir) {
  logPath_ = dataDir / "whatsapp.log";
  {
    // Append mode creates a missing log and keeps an existing one, so this only proves the path
    // writable.
    std::ofstream log(logPath_, std::ios::app);
    if (!log) return Error("open " + logPath_.string() + ": cannot open for appending");
  }
  auto opened = Db::open(dataDir / "waclient.sqlite");
  if (!opened.ok()) return errorf("waclient veritabanı: %w", opened.err);
  std::lock_guard lk(mu_);
  store_ = opened.value;
  return {};
}

bool WA::HasSession() {
  // No device identity can be stored before the client library exists.
  return false;
}

Error WA::Start(const std::string& phone) {
  // Only ASCII digits survive: "+90 (555) 12" becomes "9055512".
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits += c;
  {
    std::lock_guard lk(mu_);
    phone_ = digits;
    pairCode_.clear();
  }
  return Error("WhatsApp istemcisi bu sürümde yok");
}

void WA::setStatus(const std::string& s) {
  json payload;
  {
    std::lock_guard lk(mu_);
    status_ = s;
    payload = json{{"status", status_}, {"me", meToJson(me_)}};
  }
  // Called after mu_ is released, since a listener that asks for Status or Snapshot would
  // otherwise lock it twice.
  if (Emit) Emit("wa", payload);
}

void WA::Stop() {
  bool changed;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    changed = status_ != "kapali";
  }
  // Without a client and already off, stopping changes nothing and tells nobody.
  if (changed) setStatus("kapali");
}

Error WA::Logout() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Cleared before setStatus, so the payload already carries a null "me".
    me_.reset();
  }
  setStatus("kapali");
  return {};
}

WASnapshot WA::Snapshot() {
  std::lock_guard lk(mu_);
  return WASnapshot{status_, me_, qr_, pairCode_};
}

void WA::MarkRead(const std::string&, const std::vector<std::string>&) {}

std::string WA::MeJid() {
  std::lock_guard lk(mu_);
  return me_ ? me_->jid : std::string();
}

Result<std::string> WA::SendImage(const std::string&, const std::string&, const std::string&) {
  return Error("WhatsApp bağlı değil");
}

Result<std::string> WA::SendText(const std::string&, const std::string&) { return Error("WhatsApp bağlı değil"); }

std::string WA::Status() {
  std::lock_guard lk(mu_);
  return status_;
}

void WA::Typing(const std::string&, bool) {}

void WA::deliverIncoming(InMsg m) {
  // The thread owns copies of the callback and the message and never touches this object. Two
  // deliveries may overlap or finish out of order.
  auto cb = OnMessage;
  std::thread([cb, m = std::move(m)] { cb(m); }).detach();
}

void WA::deliverHuman(HumanMsg m) {
  auto cb = OnHuman;
  std::thread([cb, m = std::move(m)] { cb(m); }).detach();
}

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
  // libpng reports errors by jumping back here, so a failed write shares this cleanup and returns
  // an empty string, not a partial PNG.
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
    // Scales pixels to modules, shifted by the border. With width 21, modules is 29: y=44 gives -1
    // (border), y=45 gives 0, y=276 gives 21 (border again).
    int my = y * modules / kSize - kBorder;
    for (int x = 0; x < kSize; ++x) {
      int mx = x * modules / kSize - kBorder;
      // Only the lowest bit of a module byte means dark; the others must be masked off.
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
