/*
 * Picks tray texts from a fixed table by key and language, and pushes them to the attached sink
 * when the status or the language changes. A setter stores its value first, builds the text from
 * the stored state, and calls the sink with no lock held, so a sink may call back into the getters
 * without a deadlock.
 */
#include "tray.h"

#include <array>

namespace shell {

namespace {

// A language's position here is its column in Row::text, so both orders must change together.
// Column 0 is the fallback.
constexpr std::array<std::string_view, 6> kLangs = {"en", "tr", "es", "pt", "id", "ar"};

// The members are views of string literals, so the table owns no text.
struct Row {
  std::string_view key;
  std::array<std::string_view, 6> text;
};

// The last row answers every key that is not listed.
constexpr std::array<Row, 8> kRows = {{
    {"qr", {"🟡 Waiting for QR scan", "🟡 QR bekleniyor", "🟡 Esperando el QR", "🟡 Aguardando o QR",
            "🟡 Menunggu QR", "🟡 بانتظار رمز QR"}},
    {"open", {"Open window", "Pencereyi aç", "Abrir ventana", "Abrir janela", "Buka jendela",
              "فتح النافذة"}},
    {"quit", {"Quit completely (agent stops)", "Tamamen çık (temsilci durur)",
              "Salir por completo (el agente se detiene)", "Sair totalmente (o agente para)",
              "Keluar sepenuhnya (agen berhenti)", "خروج كامل (يتوقف الوكيل)"}},
    {"bagli", {"🟢 WhatsApp connected", "🟢 WhatsApp bağlı", "🟢 WhatsApp conectado",
               "🟢 WhatsApp conectado", "🟢 WhatsApp terhubung", "🟢 WhatsApp متصل"}},
    {"cikis", {"🔴 Signed out", "🔴 Oturum kapandı", "🔴 Sesión cerrada", "🔴 Sessão encerrada",
               "🔴 Sesi berakhir", "🔴 انتهت الجلسة"}},
    {"yeniden", {"🟠 Reconnecting…", "🟠 Yeniden bağlanıyor…", "🟠 Reconectando…", "🟠 Reconectando…",
                 "🟠 Menghubungkan ulang…", "🟠 جارٍ إعادة الاتصال…"}},
    {"baglaniyor", {"🟡 Connecting…", "🟡 Bağlanıyor…", "🟡 Conectando…", "🟡 Conectando…",
                    "🟡 Menghubungkan…", "🟡 جارٍ الاتصال…"}},
    {"", {"⚪ WhatsApp disconnected", "⚪ WhatsApp kapalı", "⚪ WhatsApp desconectado",
          "⚪ WhatsApp desconectado", "⚪ WhatsApp terputus", "⚪ WhatsApp غير متصل"}},
}};

}  // namespace

std::string tray_text(std::string_view lang, std::string_view key) {
  size_t col = 0;
  for (size_t i = 1; i < kLangs.size(); ++i) {
    if (lang == kLangs[i]) col = i;
  }
  // The loop leaves out the last row because it is already the starting choice. "kapali" has no
  // row of its own and gets its text this way.
  const Row* row = &kRows.back();
  for (size_t i = 0; i + 1 < kRows.size(); ++i) {
    if (key == kRows[i].key) row = &kRows[i];
  }
  return std::string(row->text[col]);
}

std::string tray_tooltip(const std::string& status_text) {
  return std::string(kProductName) + " \xE2\x80\x94 " + status_text;
}

// Hands out a shared copy, so the sink stays alive while it is called after the lock is released.
std::shared_ptr<TraySink> TrayTexts::sink() {
  std::lock_guard lock(sink_mu_);
  return sink_;
}

std::string TrayTexts::lang() {
  std::lock_guard lock(lang_mu_);
  return lang_;
}

std::string TrayTexts::wa_status() {
  std::lock_guard lock(status_mu_);
  return wa_status_;
}

std::string TrayTexts::current_tray_text(std::string_view key) { return tray_text(lang(), key); }

void TrayTexts::attach(std::shared_ptr<TraySink> s) {
  // The tray is built before any status arrives: it starts as disconnected.
  const std::string status = current_tray_text("kapali");
  // The sink is used before it is stored, so it must not be null, and the setters cannot reach it
  // until these first texts are in place.
  s->set_status_text(status);
  s->set_item_text("open", current_tray_text("open"));
  s->set_item_text("quit", current_tray_text("quit"));
  s->set_tooltip(tray_tooltip(status));
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(s);
}

void TrayTexts::set_wa_status(const nlohmann::json& payload) {
  // A malformed payload therefore replaces the former status instead of leaving it standing.
  std::string status = "kapali";
  if (payload.is_object()) {
    auto it = payload.find("status");
    if (it != payload.end() && it->is_string()) status = it->get<std::string>();
  }
  {
    std::lock_guard lock(status_mu_);
    // The code is kept, not its text, so that it can be translated again later.
    wa_status_ = status;
  }
  const std::string text = current_tray_text(status);
  if (auto s = sink()) {
    s->set_status_text(text);
    s->set_tooltip(tray_tooltip(text));
  }
}

void TrayTexts::set_lang(const std::string& lang) {
  {
    std::lock_guard lock(lang_mu_);
    lang_ = lang;
  }
  if (auto s = sink()) {
    s->set_item_text("open", tray_text(lang, "open"));
    s->set_item_text("quit", tray_text(lang, "quit"));
  }
  // The status line and tooltip depend on the language too. Sending the stored code through again
  // turns "bagli" from "WhatsApp connected" into "WhatsApp bağlı" after a change from en to tr;
  // lang_ must already hold the new value.
  set_wa_status(nlohmann::json{{"status", wa_status()}});
}

}  // namespace shell
