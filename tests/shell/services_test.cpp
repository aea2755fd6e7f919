// The shell's own services in process: tray texts, the page commands confirm_dialog and
// open_url, the media scheme and the system settings, each against a recording double.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/media.h"
#include "core/page_commands.h"
#include "core/requests.h"
#include "core/system_settings.h"
#include "core/translate.h"
#include "core/tray.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Returns the path of a fresh private directory. mkdtemp overwrites the six X's in place, so the
// template must be a writable buffer; t.data() provides one, and t then holds the real name. An
// empty string means that no directory could be made.
std::string temp_dir() {
  std::string t = (fs::temp_directory_path() / "kvt-services-XXXXXX").string();
  return mkdtemp(t.data()) ? t : std::string();
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller goes on. Binary mode keeps them unchanged, and a file already there is
// replaced.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Pins two separate fallbacks. An unknown language selects the English column, and an unknown key
// selects the disconnected text of the chosen language: "es" with "no-such-status" still answers
// in Spanish, while "fr" with "quit" answers in English. Menu items and status codes share one key
// space.
TEST(TrayText, LanguagesAndKeys) {
  struct Case {
    std::string lang, key, text;
  };
  const std::vector<Case> cases = {
      {"en", "qr", "🟡 Waiting for QR scan"},
      {"tr", "open", "Pencereyi aç"},
      {"es", "quit", "Salir por completo (el agente se detiene)"},
      {"pt", "bagli", "🟢 WhatsApp conectado"},
      {"es", "bagli", "🟢 WhatsApp conectado"},
      {"id", "cikis", "🔴 Sesi berakhir"},
      {"ar", "yeniden", "🟠 جارٍ إعادة الاتصال…"},
      {"tr", "baglaniyor", "🟡 Bağlanıyor…"},
      {"pt", "quit", "Sair totalmente (o agente para)"},
      {"id", "open", "Buka jendela"},
      {"ar", "kapali", "⚪ WhatsApp غير متصل"},
      {"tr", "kapali", "⚪ WhatsApp kapalı"},
      {"es", "no-such-status", "⚪ WhatsApp desconectado"},
      {"en", "", "⚪ WhatsApp disconnected"},
      // Only the exact lower-case codes select a column.
      {"tr-TR", "open", "Open window"},
      {"TR", "open", "Open window"},
      {"fr", "quit", "Quit completely (agent stops)"},
      {"", "cikis", "🔴 Signed out"},
      {"ar ", "open", "Open window"},
      // Keys match exactly too.
      {"tr", "Open", "⚪ WhatsApp kapalı"},
  };
  // EXPECT lets the loop run on after a mismatch, so the language and key are streamed to tell
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(tray_text(c.lang, c.key), c.text) << c.lang << " " << c.key;
  // "…" is the one character U+2026.
  EXPECT_EQ(tray_text("en", "yeniden"), "\xF0\x9F\x9F\xA0 Reconnecting\xE2\x80\xA6");
}

// Puts the three kinds of call into one log, each with its own prefix, so that ElementsAre checks
// the order of the calls as well as their texts and also notices a call too many.
struct RecordingTray : TraySink {
  std::vector<std::string> log;
  void set_status_text(const std::string& t) override { log.push_back("status=" + t); }
  void set_item_text(const std::string& k, const std::string& t) override { log.push_back(k + "=" + t); }
  void set_tooltip(const std::string& t) override { log.push_back("tip=" + t); }
};

// One TrayTexts object goes through all the steps, so each step starts from the language and
// status the previous one left. The log is cleared before a step so that it holds just the calls
// of that step.
TEST(TrayTexts, StatusAndLanguageRelabelTheTray) {
  TrayTexts texts;
  // Before the tray exists only the values are kept.
  texts.set_lang("tr");
  // The status arrives as an event payload, an object with a "status" text, and not as a bare
  // string.
  texts.set_wa_status({{"status", "bagli"}});
  EXPECT_EQ(texts.lang(), "tr");
  EXPECT_EQ(texts.wa_status(), "bagli");
  // Both values change once more before the tray is attached. The labels seen after attach
  // therefore prove that the latest values are used and not the first ones.
  texts.set_lang("en");
  texts.set_wa_status({{"status", "kapali"}});

  auto tray = std::make_shared<RecordingTray>();
  // Attaching writes the whole state at once: the status, both menu items and the tooltip. A tray
  // that joins late needs no further event to be labelled correctly.
  texts.attach(tray);
  EXPECT_THAT(tray->log, ElementsAre("status=⚪ WhatsApp disconnected", "open=Open window",
                                     "quit=Quit completely (agent stops)",
                                     "tip=Vexa AI Assistant — ⚪ WhatsApp disconnected"));

  tray->log.clear();
  // A new status touches the status line and the tooltip alone. The two menu items depend on the
  // language and are not written again.
  texts.set_wa_status({{"status", "qr"}});
  EXPECT_THAT(tray->log, ElementsAre("status=🟡 Waiting for QR scan", "tip=Vexa AI Assistant — 🟡 Waiting for QR scan"));

  tray->log.clear();
  // A new language rewrites all four texts, the menu items first. The stored code "qr" is
  // translated again, so the status does not have to be sent a second time.
  texts.set_lang("ar");
  EXPECT_THAT(tray->log, ElementsAre("open=فتح النافذة", "quit=خروج كامل (يتوقف الوكيل)",
                                     "status=🟡 بانتظار رمز QR", "tip=Vexa AI Assistant — 🟡 بانتظار رمز QR"));

  // No status, or not a text: disconnected and stored as "kapali".
  for (const nlohmann::json& payload : {nlohmann::json::object(), nlohmann::json{{"status", 3}}, nlohmann::json()}) {
    tray->log.clear();
    // The three payloads are an object without the field, a number in its place, and a JSON null
    // that is no object at all. The language is still "ar" from the step above, hence the Arabic
    // text.
    texts.set_wa_status(payload);
    EXPECT_EQ(texts.wa_status(), "kapali");
    EXPECT_THAT(tray->log, ElementsAre("status=⚪ WhatsApp غير متصل", "tip=Vexa AI Assistant — ⚪ WhatsApp غير متصل"));
  }

  // An unknown code is kept as it came and shown as disconnected, also after a new language.
  texts.set_wa_status({{"status", "garip"}});
  // The stored code and the shown text part ways here: wa_status() returns "garip" unchanged,
  // while the tray shows the fallback text.
  EXPECT_EQ(texts.wa_status(), "garip");
  tray->log.clear();
  texts.set_lang("tr");
  EXPECT_EQ(texts.wa_status(), "garip");
  EXPECT_THAT(tray->log, ElementsAre("open=Pencereyi aç", "quit=Tamamen çık (temsilci durur)",
                                     "status=⚪ WhatsApp kapalı", "tip=Vexa AI Assistant — ⚪ WhatsApp kapalı"));
}

// Records the address before it answers, so a launch that fails is seen in the list too. An empty
// optional means success, and a text is the reason for the failure.
struct FakeLauncher : UriLauncher {
  std::vector<std::string> opened;
  std::optional<std::string> fail;
  std::optional<std::string> launch(const std::string& url) override {
    opened.push_back(url);
    return fail;
  }
};

TEST(OpenUrl, OnlyWebAddressesReachTheSystem) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", true},
      {"http://example.com", true},
      {"http://", true},
      {"HTTPS://example.com", false},
      {"Http://example.com", false},
      {"mailto:a@example.com", false},
      {"ftp://example.com/f", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"/relative/path", false},
      {" https://example.com", false},
      {"https:/example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new launcher for each row keeps the list down to this row's address, which lets the check
    // demand exactly one launch, or none.
    FakeLauncher launcher;
    CallResult r = open_url(launcher, {{"url", c.url}});
    if (c.opened) {
      EXPECT_TRUE(r.ok) << c.url;
      EXPECT_THAT(launcher.opened, ElementsAre(c.url));
    } else {
      EXPECT_FALSE(r.ok) << c.url;
      EXPECT_EQ(r.error, kOnlyWebLinks) << c.url;
      EXPECT_TRUE(launcher.opened.empty()) << c.url;
    }
  }
  FakeLauncher failing;
  // The address itself is acceptable here, so the error can only come from the launcher. Its text
  // must reach the page unchanged.
  failing.fail = "tarayıcı yok";
  CallResult r = open_url(failing, {{"url", "https://example.com"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "tarayıcı yok");
  // No field, a number, and a bare string as the whole payload. These are malformed calls and must
  // get an error other than the one for a refused address.
  for (const json& bad : {json::object(), json{{"url", 5}}, json("https://example.com")}) {
    CallResult refused = open_url(failing, bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error, kOnlyWebLinks);
  }
}

// Models the three outcomes of a message box: true for accept, false for cancel, and no value when
// the box could not be shown, with the reason in err. The asked list is replaced on each call, so
// it describes the latest box only.
struct FakeBox : MessageBox {
  std::optional<bool> answer;
  std::string error;
  std::vector<std::string> asked;
  std::optional<bool> ask(const std::string& title, const std::string& text, const std::string& accept,
                          const std::string& cancel, std::string& err) override {
    asked = {title, text, accept, cancel};
    err = error;
    return answer;
  }
};

// Keeps two things apart: ok says whether the question could be put to the user, and out holds the
// answer. Cancelling is therefore a successful call whose result is false.
TEST(ConfirmDialog, AnswersTheUsersChoice) {
  FakeBox box;
  box.answer = true;
  CallResult r = confirm_dialog(box, {{"message", "Silinsin mi?"}}, "tr");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, true);
  EXPECT_THAT(box.asked, ElementsAre("Vexa AI Assistant", "Silinsin mi?", "Evet", "Vazgeç"));

  box.answer = false;  // cancel, Escape or the close box
  // An empty message is still a text, so the box is shown with it. Only a message of another type
  // is refused, as the last step checks.
  r = confirm_dialog(box, {{"message", ""}}, "tr");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, false);
  EXPECT_THAT(box.asked, ElementsAre("Vexa AI Assistant", "", "Evet", "Vazgeç"));

  // No answer together with an error text is the failure case. It must not be mistaken for a
  // cancel, which would come back as ok with false.
  box.answer.reset();
  box.error = "pencere açılamadı";
  r = confirm_dialog(box, {{"message", "x"}}, "tr");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "pencere açılamadı");

  // Cleared because the previous step left its texts here. If the list stays empty, the malformed
  // message was refused before any box was opened.
  box.asked.clear();
  r = confirm_dialog(box, {{"message", 1}}, "tr");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(box.asked.empty());
}

// Builds a new tree for each test. Only dir is passed to the media functions as the media folder;
// root is its parent and holds a file that must stay out of reach.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp_dir();
    dir = root + "/medya";
    fs::create_directories(dir);
    // Each file contains its own name, as in "data of a.jpg", so a response body proves which file
    // was served and not merely that some file was.
    for (const char* name : {"a.jpg", "b.png", "PHOTO.JPG", "voice.OPUS", "doc.pdf", "noext", ".hidden",
                             "a%zz.png", "s.webp", "v.ogg", "m.mp3", "r.m4a", "w.wav", "x.jpeg"}) {
      write_file(dir + "/" + name, std::string("data of ") + name);
    }
    // Two links cover two cases: link.jpg leads out of the folder by an absolute path, while
    // inner.jpg points to a neighbour that could be served under its own name. Both must be
    // refused, so the rule concerns links as such and not where they lead.
    write_file(root + "/secret.jpg", "outside");
    fs::create_symlink(root + "/secret.jpg", dir + "/link.jpg");
    fs::create_symlink("a.jpg", dir + "/inner.jpg");
    // A directory whose name ends like an image shows that the file type is checked and not only
    // the extension.
    fs::create_directories(dir + "/folder.png");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // An open that waited would hang the test instead of failing it. ASSERT in SetUp also keeps
    // the test body from running without the pipe.
    ASSERT_EQ(mkfifo((dir + "/pipe.ogg").c_str(), 0600), 0);
  }
  // remove_all deletes the links themselves and not what they point to, so the order in which the
  // tree is taken down does not matter.
  void TearDown() override { fs::remove_all(root); }
  std::string root, dir;
};

// Escapes are decoded first, then the path is cut at slashes and backslashes, and only the last
// real part names the file. "/m/..%2Fa.jpg" becomes "/m/../a.jpg" and serves a.jpg from the
// folder; "/m/a.jpg/.." ends in ".." and gets 404. Empty and "." parts at the end are skipped, so
// "/m/a.jpg/./" still finds a.jpg. An escape that is not hexadecimal stays as written. The
// extension decides the content type regardless of case, and unknown ones become
// application/octet-stream.
TEST_F(Media, PathsNamesAndContentTypes) {
  struct Case {
    std::string path;
    int status;
    std::string file;  // served file's name
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/m/a.jpg", 200, "a.jpg", "image/jpeg"},
      {"/a.jpg", 200, "a.jpg", "image/jpeg"},
      {"///m/a.jpg", 200, "a.jpg", "image/jpeg"},
      {"/m/x/y/a.jpg", 200, "a.jpg", "image/jpeg"},
      {"/m/x\\y\\a.jpg", 200, "a.jpg", "image/jpeg"},
      {"/m/..%2Fa.jpg", 200, "a.jpg", "image/jpeg"},
      {"/m/%2E%2E", 404, "", ""},
      {"/m/a.jpg/..", 404, "", ""},
      {"/m/sub%2Fb.png", 200, "b.png", "image/png"},
      {"/m/a.jpg/", 200, "a.jpg", "image/jpeg"},
      {"/m/a.jpg/./", 200, "a.jpg", "image/jpeg"},
      {"/", 404, "", ""},
      {"", 404, "", ""},
      {"/m/", 404, "", ""},
      {"/m//", 404, "", ""},
      {"/m/PHOTO.JPG", 200, "PHOTO.JPG", "image/jpeg"},
      {"/m/voice.OPUS", 200, "voice.OPUS", "audio/ogg"},
      {"/m/doc.pdf", 200, "doc.pdf", "application/octet-stream"},
      {"/m/noext", 200, "noext", "application/octet-stream"},
      {"/m/.hidden", 200, ".hidden", "application/octet-stream"},
      {"/m/a%zz.png", 200, "a%zz.png", "image/png"},
      {"/m/%61.jpg", 200, "a.jpg", "image/jpeg"},
      {"/m/s.webp", 200, "s.webp", "image/webp"},
      {"/m/v.ogg", 200, "v.ogg", "audio/ogg"},
      {"/m/m.mp3", 200, "m.mp3", "audio/mpeg"},
      {"/m/r.m4a", 200, "r.m4a", "audio/mp4"},
      {"/m/w.wav", 200, "w.wav", "audio/wav"},
      {"/m/x.jpeg", 200, "x.jpeg", "image/jpeg"},
      {"/m/missing.jpg", 404, "", ""},
      // Names with NUL or control characters are refused.
      {"/m/a.jpg%00.png", 404, "", ""},
      {"/m/a%0A.jpg", 404, "", ""},
      {"/m/a%7F.jpg", 404, "", ""},
      {"/m/%1Fa.jpg", 404, "", ""},
      // Nothing but regular files, and no link is followed.
      {"/m/link.jpg", 404, "", ""},
      {"/m/inner.jpg", 404, "", ""},
      {"/m/folder.png", 404, "", ""},
      {"/m/pipe.ogg", 404, "", ""},
      {"/m/%FF.jpg", 404, "", ""},
  };
  for (const auto& c : cases) {
    MediaResponse r = serve_media(c.path, dir);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "data of " + c.file) << c.path;
      EXPECT_EQ(r.content_type, c.type) << c.path;
    } else {
      // A refusal carries neither a body nor a type, so every 404 looks the same whether the name
      // was bad, missing, or not a regular file.
      EXPECT_TRUE(r.body.empty()) << c.path;
      EXPECT_TRUE(r.content_type.empty()) << c.path;
    }
  }
}

// With status 200 the caller owns the descriptor and has to close it, as done below after the
// read.
TEST_F(Media, OpenedForStreaming) {
  MediaFile f = open_media("/m/v.ogg", dir);
  ASSERT_EQ(f.status, 200);
  ASSERT_GE(f.fd, 0);
  EXPECT_EQ(f.content_type, "audio/ogg");
  // The size is the file's length in bytes, here 13, known before anything has been read.
  EXPECT_EQ(f.size, static_cast<long long>(std::string("data of v.ogg").size()));
  char buf[64];
  ssize_t n = ::read(f.fd, buf, sizeof buf);  // blocking reads from the start
  ::close(f.fd);
  // A failed read returns -1, which would turn into a huge length as a size_t. Using 0 instead
  // gives an empty string and an ordinary failed comparison.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "data of v.ogg");
  // On a refusal the descriptor is -1, so the caller has nothing to close.
  for (const char* path : {"/m/pipe.ogg", "/m/link.jpg", "/m/missing.jpg"}) {
    MediaFile none = open_media(path, dir);
    EXPECT_EQ(none.status, 404) << path;
    EXPECT_EQ(none.fd, -1) << path;
  }
}

// Without a folder there is nothing to serve, and that is an ordinary 404 and not an error of its
// own. The same holds for a folder that does not exist.
TEST_F(Media, NothingBeforeTheFirstReady) {
  EXPECT_EQ(serve_media("/m/a.jpg", std::nullopt).status, 404);
  EXPECT_EQ(serve_media("/m/a.jpg", dir + "/missing-folder").status, 404);
  // A trailing slash on the folder makes no difference to the lookup.
  EXPECT_EQ(serve_media("/m/a.jpg", dir + "/").status, 200);
}

// Tests the name alone, without the file system. The byte FF can never be part of UTF-8 and
// becomes U+FFFD, while %C3%BC forms one valid letter. Three dots are an ordinary name, unlike
// "..".
TEST(MediaName, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(media_file_name("/m/%FF.jpg"), "\xEF\xBF\xBD.jpg");
  EXPECT_EQ(media_file_name("/m/g%C3%BCl.png"), "gül.png");
  EXPECT_EQ(media_file_name("/m/..."), "...");
}

// The counters live apart from the objects that change them, so a test can still read them after a
// request is gone. requests counts attempts, including refused ones; held counts the requests
// alive at this moment.
struct Power {
  int requests = 0;
  int held = 0;
  std::vector<std::string> reasons;
  std::optional<std::string> fail;
};

// Being alive is what keeps the machine awake: the constructor raises held and the destructor
// lowers it. Releasing a request therefore means destroying it, and the shared pointer keeps the
// counters valid until then.
struct FakeRequest : KeepAwakeRequest {
  explicit FakeRequest(std::shared_ptr<Power> p) : power(std::move(p)) { ++power->held; }
  ~FakeRequest() override { --power->held; }
  std::shared_ptr<Power> power;
};

struct FakeInhibitor : PowerBackend {
  std::shared_ptr<Power> power = std::make_shared<Power>();
  std::variant<std::unique_ptr<KeepAwakeRequest>, std::string> keep_awake(const std::string& why) override {
    // Counted before the failure check, so a refused attempt also shows up in requests and
    // reasons.
    ++power->requests;
    power->reasons.push_back(why);
    // The string alternative of the variant carries the reason for the refusal; held stays as it
    // was, since no request object is made.
    if (power->fail) return *power->fail;
    return std::unique_ptr<KeepAwakeRequest>(std::make_unique<FakeRequest>(power));
  }
};

// One table drives three places that must agree on the language: the buttons of the message box,
// the names of the file filters, and the reason for keeping awake. The "xx" row checks that each
// of them falls back to English.
TEST(ShellTexts, ButtonsFiltersAndTheKeepAwakeReasonFollowThePagesLanguage) {
  struct Case {
    std::string lang;
    std::string yes, cancel, images, image, audio, reason;
  };
  const std::vector<Case> cases = {
      {"tr", "Evet", "Vazgeç", "Görseller", "Görsel", "Ses", "WhatsApp müşterilerine cevap veriliyor"},
      {"en", "Yes", "Cancel", "Images", "Image", "Audio", "Replying to WhatsApp customers"},
      {"es", "Sí", "Cancelar", "Imágenes", "Imagen", "Audio", "Respondiendo a clientes de WhatsApp"},
      {"pt", "Sim", "Cancelar", "Imagens", "Imagem", "Áudio", "Respondendo a clientes do WhatsApp"},
      {"id", "Ya", "Batal", "Gambar", "Gambar", "Suara", "Membalas pelanggan WhatsApp"},
      {"ar", "نعم", "إلغاء", "الصور", "صورة", "الصوت", "جارٍ الرد على عملاء WhatsApp"},
      {"xx", "Yes", "Cancel", "Images", "Image", "Audio", "Replying to WhatsApp customers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    FakeBox box;
    box.answer = true;
    ASSERT_TRUE(confirm_dialog(box, {{"message", "?"}}, c.lang).ok);
    EXPECT_THAT(box.asked, ElementsAre("Vexa AI Assistant", "?", c.yes, c.cancel));
    // The page sends filter names in Turkish whatever its language. The three known ones are
    // translated, and a name outside the table, here "Excel", passes through unchanged and in its
    // place.
    const json options = {{"filters", {{{"name", "Görseller"}}, {{"name", "Görsel"}}, {{"name", "Ses"}}, {{"name", "Excel"}}}}};
    std::vector<std::string> names;
    for (const auto& f : parse_filters(options, c.lang)) names.push_back(f.name);
    EXPECT_THAT(names, ElementsAre(c.images, c.image, c.audio, "Excel"));
    EXPECT_EQ(shell_text(c.lang, kKeepAwakeReason), c.reason);
  }
}

// Records the requested value even when it then reports a failure, so the calls list shows
// attempts and not successes.
struct FakeAutostart : AutostartBackend {
  std::vector<bool> calls;
  std::optional<std::string> fail;
  std::optional<std::string> set_enabled(bool on) override {
    calls.push_back(on);
    return fail;
  }
};

// Wires real SystemSettings to the recording doubles. The tests drive it through apply() and
// set_reason() and then read the doubles.
class SystemSettingsTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. Clearing the variable on both sides keeps a
  // value from the outside, or one set by a single test, from changing the others.
  void SetUp() override { unsetenv("KVT_NO_AUTOSTART"); }
  void TearDown() override { unsetenv("KVT_NO_AUTOSTART"); }
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeInhibitor> inhibitor = std::make_shared<FakeInhibitor>();
  std::vector<std::string> logs;
  // Must stay below the members it uses: they are built first, and settings is destroyed before
  // the log list that its callback writes to.
  SystemSettings settings{autostart, inhibitor, [this](const std::string& l) { logs.push_back(l); },
                          "Replying to WhatsApp customers"};
  Power& power() { return *inhibitor->power; }
};

// Follows the request through on, on again, off, off again and on. A repeated value must not stack
// a second request, and a release must allow a new one later.
TEST_F(SystemSettingsTest, OneRequestWhileOnAndReleasedWhenOff) {
  const json on = {{"open_at_login", true}, {"prevent_sleep", true}, {"start_minimized", false}};
  settings.apply(on);
  settings.apply(on);  // a second "system" event
  EXPECT_EQ(power().requests, 1);
  EXPECT_EQ(power().held, 1);
  EXPECT_THAT(autostart->calls, ElementsAre(true, true));  // each event writes the entry again

  settings.apply({{"open_at_login", true}, {"prevent_sleep", false}});
  EXPECT_EQ(power().held, 0);
  EXPECT_FALSE(settings.keeping_awake());
  // Already off, so there is nothing to release and nothing to ask for; requests stays at 1.
  settings.apply({{"prevent_sleep", false}});
  EXPECT_EQ(power().requests, 1);

  settings.apply(on);
  EXPECT_EQ(power().requests, 2);
  EXPECT_EQ(power().held, 1);
  EXPECT_TRUE(logs.empty());
}

// Each of the six events writes "off", including the one without fields and the one that is no
// object. A missing or mistyped value is thus not ignored but turns the setting off.
TEST_F(SystemSettingsTest, OnlyTheValueTrueCountsAsOn) {
  for (const json& v : {json("true"), json(1), json(nullptr), json(false)}) {
    settings.apply({{"open_at_login", v}, {"prevent_sleep", v}});
  }
  settings.apply(json::object());
  settings.apply(json("not an object"));
  EXPECT_THAT(autostart->calls, ElementsAre(false, false, false, false, false, false));
  EXPECT_EQ(power().requests, 0);
}

TEST_F(SystemSettingsTest, NoAutostartVariableLeavesTheEntryAlone) {
  setenv("KVT_NO_AUTOSTART", "", 1);  // an empty value counts too
  settings.apply({{"open_at_login", true}, {"prevent_sleep", true}});
  // The variable blocks both directions, so the entry is neither written nor removed. Keeping
  // awake is not affected by it.
  settings.apply({{"open_at_login", false}, {"prevent_sleep", true}});
  EXPECT_TRUE(autostart->calls.empty());
  EXPECT_EQ(power().held, 1);
}

TEST_F(SystemSettingsTest, FailuresAreLoggedAndTheNextEventTriesAgain) {
  autostart->fail = "salt okunur";
  power().fail = "oturum yöneticisi yok";
  settings.apply({{"open_at_login", true}, {"prevent_sleep", true}});
  // Two lines show that the settings are independent: a failed autostart entry does not stop the
  // attempt to keep awake, which comes second.
  EXPECT_THAT(logs, ElementsAre("[kabuk] açılışta başlama ayarlanamadı: salt okunur",
                                "[kabuk] uyku engellenemedi: oturum yöneticisi yok"));
  EXPECT_FALSE(settings.keeping_awake());
  power().fail.reset();
  // The count of 2 below includes the refused first attempt. Nothing was held after it, so the
  // same value asks again instead of being taken as already on.
  settings.apply({{"prevent_sleep", true}});
  EXPECT_EQ(power().requests, 2);
  EXPECT_TRUE(settings.keeping_awake());
}

TEST_F(SystemSettingsTest, TheKeepAwakeReasonFollowsTheLanguage) {
  settings.set_reason("Respondiendo a clientes de WhatsApp");  // nothing held: only kept
  EXPECT_EQ(power().requests, 0);
  // The request carries the reason set above and not the one given to the constructor.
  settings.apply({{"prevent_sleep", true}});
  settings.set_reason("WhatsApp müşterilerine cevap veriliyor");
  // The same text again changes nothing: two reasons are recorded below and not three. A different
  // text while a request is held does make a new request.
  settings.set_reason("WhatsApp müşterilerine cevap veriliyor");
  EXPECT_THAT(power().reasons, ElementsAre("Respondiendo a clientes de WhatsApp", "WhatsApp müşterilerine cevap veriliyor"));
  EXPECT_EQ(power().held, 1);
  // If the new request is refused, the old one must still be held, under its old reason. A
  // replacement therefore has to be obtained before the previous request is let go, or the machine
  // could fall asleep in between.
  power().fail = "oturum yöneticisi yok";
  settings.set_reason("Replying to WhatsApp customers");
  EXPECT_EQ(power().held, 1) << "the old request holds";
  EXPECT_TRUE(settings.keeping_awake());
}

}  // namespace
}  // namespace shell
