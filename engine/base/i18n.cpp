/*
 * Turns the engine's Turkish texts into the interface language and writes weekdays and dates in
 * each language's style. A text passes through L, which asks uiLang for the language and hands
 * both to translate; translate looks the Turkish sentence itself up as the key. Dates take a
 * separate path through custDayIn and weekdayName and never touch the phrase table. The parts are
 * tied together by position: the language list, the phrase columns, slot and the weekday rows must
 * keep matching orders. The tables are constant once built, so the language setting is the one
 * input here that can change between calls.
 */
#include "base/i18n.h"

#include <array>
#include <cstdio>
#include <unordered_map>

#include "base/settings.h"

namespace kvt {

namespace {

// The order matters: weekdayName uses a language's position here as its row in kWeekdays, with
// "tr" at 0 as the fallback row. A new language also needs a column in Phrases, a code in slot, a
// row in kWeekdays and the larger loop bounds that go with them.
constexpr Language kLanguages[] = {{"tr", "Türkçe"},  {"en", "İngilizce"}, {"es", "İspanyolca"},
                                   {"pt", "Portekizce (Brezilya)"}, {"id", "Endonezce"}, {"ar", "Arapça"}};

// en, es, pt, id, ar
using Phrases = std::array<const char*, 5>;

// Built on the first call and shared from then on; C++ makes that first initialization safe across
// threads. The keys are views of string literals, which live as long as the program, so no key can
// dangle.
const std::unordered_map<std::string_view, Phrases>& table() {
  // A key must match the caller's text byte for byte, including emoji, line breaks and
  // placeholders; a changed source sentence needs the same change here or it stays Turkish.
  // Percent placeholders keep one order in all columns because they are filled by position. Names
  // in braces may move: the appointment reminder has {tarih} {saat} {hizmet} in Turkish but
  // {hizmet} {tarih} {saat} in English.
  static const std::unordered_map<std::string_view, Phrases> t = {
    {"Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊",
     {"Hi {ad}, if you have any questions left, I'd be happy to help 😊", "Hola {ad}, si le quedó alguna duda, con gusto le ayudo 😊", "Olá {ad}, se ficou alguma dúvida, terei prazer em ajudar 😊", "Halo {ad}, jika masih ada pertanyaan, dengan senang hati saya bantu 😊", "مرحبًا {ad}، إذا كان لديك أي سؤال، يسعدني مساعدتك 😊"}},
    {"Merhaba {ad}, dünkü konuşmamızı hatırlatmak istedim. Devam etmek isterseniz bu mesaja yazmanız yeterli.",
     {"Hi {ad}, just a reminder about our conversation yesterday. If you'd like to continue, simply reply to this message.", "Hola {ad}, quería recordarle nuestra conversación de ayer. Si desea continuar, basta con responder a este mensaje.", "Olá {ad}, queria lembrar da nossa conversa de ontem. Se quiser continuar, é só responder esta mensagem.", "Halo {ad}, saya ingin mengingatkan percakapan kita kemarin. Jika ingin melanjutkan, cukup balas pesan ini.", "مرحبًا {ad}، أردت تذكيرك بمحادثتنا أمس. إذا رغبت في المتابعة، يكفي الرد على هذه الرسالة."}},
    {"Merhaba {ad}, {tarih} {saat} için {hizmet} randevunuzu hatırlatırız. Değişiklik veya iptal için bu mesaja yazabilirsiniz 😊",
     {"Hi {ad}, a reminder of your {hizmet} appointment on {tarih} at {saat}. To change or cancel, just reply to this message 😊", "Hola {ad}, le recordamos su cita de {hizmet} el {tarih} a las {saat}. Para cambiarla o cancelarla, responda a este mensaje 😊", "Olá {ad}, lembramos do seu agendamento de {hizmet} em {tarih} às {saat}. Para alterar ou cancelar, é só responder esta mensagem 😊", "Halo {ad}, kami mengingatkan janji temu {hizmet} Anda pada {tarih} pukul {saat}. Untuk mengubah atau membatalkan, cukup balas pesan ini 😊", "مرحبًا {ad}، نذكّرك بموعد {hizmet} يوم {tarih} الساعة {saat}. للتغيير أو الإلغاء، يكفي الرد على هذه الرسالة 😊"}},
    {"Merhaba {ad}, bugün saat {saat} randevunuz var. Görüşmek üzere!",
     {"Hi {ad}, you have an appointment today at {saat}. See you soon!", "Hola {ad}, tiene una cita hoy a las {saat}. ¡Hasta pronto!", "Olá {ad}, você tem um agendamento hoje às {saat}. Até logo!", "Halo {ad}, Anda punya janji temu hari ini pukul {saat}. Sampai jumpa!", "مرحبًا {ad}، لديك موعد اليوم الساعة {saat}. نراك قريبًا!"}},
    {"Merhaba {ad}, ilettiğimiz bilgilerle ilgili kararınızı merak ettim. Sorunuz varsa memnuniyetle yanıtlarım.",
     {"Hi {ad}, I was wondering what you decided about the information we sent. If you have any questions, I'm happy to answer.", "Hola {ad}, quería saber qué decidió sobre la información que le enviamos. Si tiene preguntas, con gusto le respondo.", "Olá {ad}, queria saber o que decidiu sobre as informações que enviamos. Se tiver dúvidas, respondo com prazer.", "Halo {ad}, saya ingin tahu keputusan Anda tentang informasi yang kami kirim. Jika ada pertanyaan, dengan senang hati saya jawab.", "مرحبًا {ad}، أردت معرفة قرارك بشأن المعلومات التي أرسلناها. إذا كان لديك سؤال، يسعدني الرد."}},
    {"Merhaba {ad}, sizi rahatsız etmek istemem; ihtiyacınız olduğunda {isletme} olarak buradayız 🙏",
     {"Hi {ad}, I don't want to bother you; whenever you need us, {isletme} is here 🙏", "Hola {ad}, no quiero molestarle; cuando nos necesite, en {isletme} estamos para ayudarle 🙏", "Olá {ad}, não quero incomodar; quando precisar, a {isletme} está aqui 🙏", "Halo {ad}, saya tidak ingin mengganggu; kapan pun Anda butuh, {isletme} siap membantu 🙏", "مرحبًا {ad}، لا أريد إزعاجك؛ متى احتجت إلينا، فريق {isletme} هنا 🙏"}},
    {"(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)",
     {"(Don't want reminders like this? Just reply \"stop\".)", "(¿No desea recibir estos recordatorios? Responda \"parar\".)", "(Não quer receber estes lembretes? Responda \"parar\".)", "(Tidak ingin menerima pengingat seperti ini? Cukup balas \"berhenti\".)", "(لا ترغب في مثل هذه التذكيرات؟ يكفي أن ترد بكلمة \"توقف\".)"}},
    {"⚠️ Yapay zekâ: \"%s\" bağlantısı çalışmadı, \"%s\" ile devam ediliyor.\nSebep: %s",
     {"⚠️ AI: connection \"%s\" failed, continuing with \"%s\".\nReason: %s", "⚠️ IA: la conexión \"%s\" falló, se continúa con \"%s\".\nMotivo: %s", "⚠️ IA: a conexão \"%s\" falhou, continuando com \"%s\".\nMotivo: %s", "⚠️ AI: koneksi \"%s\" gagal, dilanjutkan dengan \"%s\".\nAlasan: %s", "⚠️ الذكاء الاصطناعي: فشل الاتصال \"%s\"، والمتابعة باستخدام \"%s\".\nالسبب: %s"}},
    {"🙋 Konuşma size devredildi\nKişi: %s %s\nSebep: %s",
     {"🙋 Conversation handed over to you\nContact: %s %s\nReason: %s", "🙋 Conversación transferida a usted\nContacto: %s %s\nMotivo: %s", "🙋 Conversa transferida para você\nContato: %s %s\nMotivo: %s", "🙋 Percakapan dialihkan ke Anda\nKontak: %s %s\nAlasan: %s", "🙋 حُوّلت المحادثة إليك\nجهة الاتصال: %s %s\nالسبب: %s"}},
    {"🛒 Yeni sipariş #%d\n%s\nAd: %s\nTel: %s\nAdres: %s\nÖdeme: %s",
     {"🛒 New order #%d\n%s\nName: %s\nPhone: %s\nAddress: %s\nPayment: %s", "🛒 Nuevo pedido #%d\n%s\nNombre: %s\nTel.: %s\nDirección: %s\nPago: %s", "🛒 Novo pedido #%d\n%s\nNome: %s\nTel.: %s\nEndereço: %s\nPagamento: %s", "🛒 Pesanan baru #%d\n%s\nNama: %s\nTelp: %s\nAlamat: %s\nPembayaran: %s", "🛒 طلب جديد #%d\n%s\nالاسم: %s\nالهاتف: %s\nالعنوان: %s\nالدفع: %s"}},
    {"\nToplam: ",
     {"\nTotal: ", "\nTotal: ", "\nTotal: ", "\nTotal: ", "\nالإجمالي: "}},
    {"Kişi: ",
     {"Contact: ", "Contacto: ", "Contato: ", "Kontak: ", "جهة الاتصال: "}},
    {"📅 Yeni randevu",
     {"📅 New appointment", "📅 Nueva cita", "📅 Novo agendamento", "📅 Janji temu baru", "📅 موعد جديد"}},
    {"❌ Randevu iptal edildi",
     {"❌ Appointment cancelled", "❌ Cita cancelada", "❌ Agendamento cancelado", "❌ Janji temu dibatalkan", "❌ أُلغي الموعد"}},
    {"🔁 Randevu değişti",
     {"🔁 Appointment changed", "🔁 Cita modificada", "🔁 Agendamento alterado", "🔁 Janji temu diubah", "🔁 تغيّر الموعد"}},
    {"Eski: %v\nYeni: %v",
     {"Old: %v\nNew: %v", "Antes: %v\nAhora: %v", "Antes: %v\nAgora: %v", "Lama: %v\nBaru: %v", "السابق: %v\nالجديد: %v"}},
    {"Müşteri görsel gönderdi, seçili model görselleri anlamıyor",
     {"Customer sent an image; the selected model can't read images", "El cliente envió una imagen; el modelo seleccionado no entiende imágenes", "O cliente enviou uma imagem; o modelo selecionado não entende imagens", "Pelanggan mengirim gambar; model yang dipilih tidak memahami gambar", "أرسل العميل صورة؛ النموذج المحدد لا يفهم الصور"}},
    {"Müşteriler",
     {"Customers", "Clientes", "Clientes", "Pelanggan", "العملاء"}},
    {"Ad Soyad",
     {"Name", "Nombre", "Nome", "Nama", "الاسم"}},
    {"Telefon",
     {"Phone", "Teléfono", "Telefone", "Telepon", "الهاتف"}},
    {"Rehberde",
     {"In contacts", "En contactos", "Nos contatos", "Di kontak", "في جهات الاتصال"}},
    {"İlk mesaj",
     {"First message", "Primer mensaje", "Primeira mensagem", "Pesan pertama", "أول رسالة"}},
    {"Son mesaj",
     {"Last message", "Último mensaje", "Última mensagem", "Pesan terakhir", "آخر رسالة"}},
    {"Mesaj",
     {"Messages", "Mensajes", "Mensagens", "Pesan", "الرسائل"}},
    {"Sipariş",
     {"Orders", "Pedidos", "Pedidos", "Pesanan", "الطلبات"}},
    {"Randevu",
     {"Appointments", "Citas", "Agendamentos", "Janji temu", "المواعيد"}},
    {"Son adres",
     {"Last address", "Última dirección", "Último endereço", "Alamat terakhir", "آخر عنوان"}},
    {"Evet",
     {"Yes", "Sí", "Sim", "Ya", "نعم"}},
    {"Hayır",
     {"No", "No", "Não", "Tidak", "لا"}},
  };
  return t;
}

// Gives the column of a language in Phrases, or -1 for "tr" and for unknown codes. It is one less
// than the position in kLanguages, since Turkish has no column: "pt" is 3 there and 2 here.
int slot(std::string_view lang) {
  // Must stay in the column order of Phrases, or a reader of one language gets another's text.
  static constexpr std::string_view order[] = {"en", "es", "pt", "id", "ar"};
  for (int i = 0; i < 5; ++i)
    if (order[i] == lang) return i;
  return -1;
}

// Matches whole codes with case: "en" is known, while "EN", "en-US" and the empty text are not.
bool known(std::string_view code) {
  for (const auto& l : kLanguages)
    if (code == l.code) return true;
  return false;
}

// One row per entry of kLanguages in the same order, so Turkish is row 0 and Arabic row 5. Columns
// start at Sunday, as tm_wday does.
constexpr const char* kWeekdays[6][7] = {
    {"Pazar", "Pazartesi", "Salı", "Çarşamba", "Perşembe", "Cuma", "Cumartesi"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"},
    {"domingo", "segunda-feira", "terça-feira", "quarta-feira", "quinta-feira", "sexta-feira", "sábado"},
    {"Minggu", "Senin", "Selasa", "Rabu", "Kamis", "Jumat", "Sabtu"},
    {"الأحد", "الاثنين", "الثلاثاء", "الأربعاء", "الخميس", "الجمعة", "السبت"},
};

}  // namespace

// The caller gets a pointer to the constant array itself and must not free it; n is overwritten
// with the number of entries.
const Language* languages(size_t& n) {
  n = std::size(kLanguages);
  return kLanguages;
}

// The name is Turkish whatever the interface language is, because it does not go through
// translate: "pt" gives "Portekizce (Brezilya)".
std::string languageName(std::string_view code) {
  for (const auto& l : kLanguages)
    if (code == l.code) return l.name;
  return "";
}

// Calls getSettings on each use and keeps no copy of its own. An empty or unsupported value falls
// through to the next choice, so the result is one of the six codes. Locale has to be a bare code
// as well: with no usable UILang, a Locale of "en-US" ends at "tr".
std::string uiLang() {
  Settings s = getSettings();
  if (known(s.UILang)) return s.UILang;
  if (known(s.Locale)) return s.Locale;
  return "tr";
}

// Falls back in steps: the wanted language, then English, then the Turkish source. For "Evet",
// "es" is column 1 and gives "Sí"; "de" has no column and gives "Yes". A text missing from the
// table comes back unchanged, so the result is usable even without a translation.
std::string translate(std::string_view text, std::string_view lang) {
  // Needed for correctness, not just speed: slot gives -1 for "tr", so without this line a Turkish
  // reader would get the English text.
  if (lang == "tr") return std::string(text);
  // The lookup needs the raw template. Once values are filled in, the text no longer equals any
  // key, which is why Lf translates first and formats afterwards.
  auto it = table().find(text);
  if (it == table().end()) return std::string(text);
  int i = slot(lang);
  // The pointer is tested before the character it points to. A row written with fewer than five
  // texts leaves null pointers at its end, and building a std::string from null is undefined.
  if (i >= 0 && it->second[i] && *it->second[i]) return it->second[i];
  if (it->second[0] && *it->second[0]) return it->second[0];
  return std::string(text);
}

// Reads the settings again for each text; code writing many texts in one language can call uiLang
// once and then translate.
std::string L(std::string_view text) { return translate(text, uiLang()); }

// An unknown language gets Turkish names here, unlike translate, which falls back to English.
std::string weekdayName(std::string_view lang, int wday) {
  int li = 0;
  for (int i = 0; i < 6; ++i)
    if (lang == kLanguages[i].code) li = i;
  // The double remainder keeps the index within 0 to 6 for negative input too: -1 % 7 is -1 in
  // C++, plus 7 is 6, Saturday; 8 gives 1, Monday.
  return kWeekdays[li][((wday % 7) + 7) % 7];
}

// Three date styles follow the weekday. For Tuesday, 5 March 2024, "en" gives "Tuesday Mar 5,
// 2024", "tr" gives "Salı 05.03.2024" and "es" gives "martes 05/03/2024". The weekday is taken
// from tm_wday and not worked out from the date, so the caller must have filled it in.
std::string custDayIn(std::string_view lang, const std::tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string day = weekdayName(lang, t.tm_wday);
  // An int prints in at most 11 characters, so three of them with their separators fit well within
  // this.
  char buf[64];
  if (lang == "en") {
    // The month is wrapped into 0 to 11 because it indexes an array here; the numeric styles only
    // print it. tm_year counts from 1900, so 124 prints as 2024.
    std::snprintf(buf, sizeof buf, "%s %d, %04d", kMonths[((t.tm_mon % 12) + 12) % 12], t.tm_mday, t.tm_year + 1900);
  } else if (lang == "tr" || !known(lang)) {
    // Unknown codes join Turkish here so that the date style agrees with weekdayName's fallback
    // row.
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  } else {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  }
  return day + " " + buf;
}

std::string custDay(const std::tm& t) { return custDayIn(uiLang(), t); }

}  // namespace kvt
