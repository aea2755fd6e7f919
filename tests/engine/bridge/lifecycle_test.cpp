// Start, pairing by QR code and by phone code, the connection status, stop and logout.
#include <png.h>
#include <sys/stat.h>

#include <future>
#include <regex>

#include "bridge_fixture.h"
#include "proto/codec.h"
#include "protocol/facts.h"
#include "store/sql/db.h"
#include "util/base64.h"
#include "wa/sim_phone.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "whatsapp/wa_port.h"

namespace kvt::bridgetest {
namespace {

namespace ev = ::wa::events;
using ::wa::binary::Node;

// Makes n different references, "2@ref0Xyz==", "2@ref1Xyz==" and so on. The index inside lets a
// test tell which of the codes is being shown.
std::vector<std::string> refs(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("2@ref" + std::to_string(i) + "Xyz==");
  return out;
}

// Answers the companion's phone-code requests as the phone's server does, except those that
// refusal() names with an error code and text; counts them.
void answerCodeRequests(::wa::fakes::ServerConn& server, ::wa::fakes::SimPhone& phone, std::atomic<int>& hellos,
                        const std::string& ref, std::function<std::pair<int, std::string>(int)> refusal) {
  // phone and hellos are held by reference and must outlive the server's use of the responder; ref
  // and refusal are copied. Returning false leaves a node to other responders, and true marks it
  // as answered.
  server.addResponder([&phone, &hellos, ref, refusal](::wa::fakes::ServerConn& conn, const Node& n) {
    if (n.Tag != "iq" || !n.GetOptionalChildByTag("link_code_companion_reg").second) return false;
    // The count rises before refusal() is asked, so the first request is number 1. A code of 0
    // means no refusal, and the simulated phone then answers.
    auto [code, text] = refusal(++hellos);
    if (code) {
      // The reply repeats the request's id, as that is how an iq answer finds its request.
      conn.send(Node{"iq",
                     {{"id", attr(n, "id")}, {"type", "error"}, {"from", "s.whatsapp.net"}},
                     ::wa::binary::Nodes{Node{"error", {{"code", std::to_string(code)}, {"text", text}}, {}}}});
    } else {
      auto answer = phone.answerHello(n, ref);
      EXPECT_TRUE(answer.ok()) << answer.err.message();
      conn.send(answer.value);
    }
    return true;
  });
}

// Gives the permission bits alone: the mask removes the file type, so the result can be compared
// with 0600. If stat fails, the zeroed struct makes the result 0.
int modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST_F(BridgeTest, InitOpensThePrivateStoreAndLog) {
  EXPECT_EQ(modeOf(dir.path / "waclient.sqlite"), 0600);
  EXPECT_EQ(modeOf(dir.path / "whatsapp.log"), 0600);
  EXPECT_FALSE(wa->HasSession());
  // A second opening of the same folder upgrades nothing and succeeds.
  WA again([](std::string_view, const json&) {});
  // Init returns an Error, and an empty one, false here, means success.
  EXPECT_FALSE(again.Init(dir.path));
  EXPECT_FALSE(again.HasSession());

  pairDevice();
  EXPECT_TRUE(wa->HasSession());
  // This object was opened before the pairing and not told of it, so the answer must come from the
  // shared store and not from something remembered since Init.
  EXPECT_TRUE(again.HasSession());
}

TEST(BridgeLog, LinesAtOrAboveWarnAppendedInTheLineFormat) {
  testing::TempDataDir dir;
  std::filesystem::create_directories(dir.path);
  auto file = dir.path / "whatsapp.log";
  {
    std::ofstream old(file);
    // A line from an earlier run, to show that opening the log appends and does not empty it.
    old << "önceki satır\n";
  }
  ::chmod(file.c_str(), 0644);
  // The file was widened to 0644 just above, so the 0600 found at the end can only come from
  // opening it here.
  auto log = FileLogger::open(file, "WA", LogLevel::Warn);
  auto client = log->sub("istemci");
  // A sub-logger of a sub-logger joins the names with a slash, giving WA/istemci/Socket in the
  // line.
  auto deeper = client->sub("Socket");
  client->infof("bilgi %d", 1);
  client->debugf("ayrıntı");
  client->warnf("uyarı %s", "x");
  deeper->errorf("hata");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // One old line plus the warning and the error; the info and debug lines are below the Warn
  // threshold. They can be read while the loggers are still open, so lines are not held back in a
  // buffer.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "önceki satır");
  std::regex warn(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WA/istemci WARN\] uyarı x$)");
  std::regex err(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[WA/istemci/Socket ERROR\] hata$)");
  EXPECT_TRUE(std::regex_match(lines[1], warn)) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], err)) << lines[2];
  EXPECT_EQ(modeOf(file), 0600) << "an older, wider log is narrowed";

  // A file that cannot be opened loses lines and nothing else.
  auto lost = FileLogger::open(dir.path / "yok" / "whatsapp.log", "WA", LogLevel::Warn);
  // The folder "yok" does not exist. open() still returns a usable logger, which reports even
  // Error as disabled, so callers need no null check.
  EXPECT_FALSE(lost->enabled(LogLevel::Error));
  lost->errorf("kayboldu");
}

// Any stranger can add a line (an undecryptable message): at its cap the log moves to
// whatsapp.log.1, replacing the older one, and starts afresh, so a flood never outgrows the two.
TEST(BridgeLog, CappedAndRotatedIntoOneOlderFile) {
  namespace fs = std::filesystem;
  testing::TempDataDir dir;
  fs::create_directories(dir.path);
  auto file = dir.path / "whatsapp.log", older = dir.path / "whatsapp.log.1";
  constexpr size_t kCapBytes = 4096;
  // An older run's oversized log is moved aside at the first line.
  writeFile(file, std::string(3 * kCapBytes, 'x'));
  auto log = FileLogger::open(file, "WA", LogLevel::Warn, kCapBytes);
  auto client = log->sub("istemci");
  // The file starts at 12288 bytes, three times the cap, and opening it does not move it; the
  // first line written does. The older file therefore keeps its full oversized length.
  client->warnf("line %d", 0);
  EXPECT_EQ(fs::file_size(older), 3 * kCapBytes);
  // A line takes about 47 bytes, so some 87 fit under the cap of 4096 and these calls rotate the
  // log roughly eleven times. The older file is thus replaced again and again, not just created
  // once.
  for (int i = 1; i < 1000; ++i) client->warnf("line %d", i);
  auto lines = [](const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    // Keeps what follows the last space, which is the line's number, so the order of lines can be
    // checked across both files.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.rfind(' ') + 1));
    return out;
  };
  auto now = lines(file), before = lines(older);
  ASSERT_FALSE(now.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(now.back(), "999");
  // If the older file ends with line n, the current one must begin with n + 1; a line dropped
  // during the move would leave a gap.
  EXPECT_EQ(std::stoi(before.back()) + 1, std::stoi(now.front())) << "no line lost between the files";
  // A line longer than the cap is cut to it.
  client->errorf("%s", std::string(3 * kCapBytes, 'y'));
  for (const auto& p : {file, older}) {
    EXPECT_LE(fs::file_size(p), kCapBytes) << p;
    EXPECT_EQ(modeOf(p), 0600) << p;
  }
  // Two entries in the folder: the log and its one predecessor, with no further numbered files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

// Protobuf's own complaint about a peer's text (a string field that is not UTF-8) goes to the
// client log, never to standard error.
TEST_F(BridgeTest, ProtobufLinesGoToTheClientLog) {
  WAWebProtobufsE2E::Message m;
  // The first byte is the tag of the conversation field and the second its length, 3. The framing
  // is valid, so only the text itself can be complained about.
  std::string wire = "\x0a\x03\xff\xfe!";  // conversation = three bytes that are not UTF-8
  ::testing::internal::CaptureStderr();
  auto err = ::waproto::Decode(wire, &m);
  // Standard error is given back before the expectations run, so that their own failure messages
  // are not swallowed.
  std::string printed = ::testing::internal::GetCapturedStderr();
  // Decoding still succeeds: the bad text is reported in the log, but the message is not refused
  // for it.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(printed, "");
  std::string logged = slurp(dir.path / "whatsapp.log");
  EXPECT_NE(logged.find("[WA/protobuf ERROR] "), std::string::npos) << logged;
  EXPECT_NE(logged.find("invalid UTF-8"), std::string::npos) << logged;
}

TEST_F(BridgeTest, APairedDeviceBacksOffThenConnects) {
  pairDevice();
  // Set before Start(), so the very first attempt already fails.
  mem->failWith(Error("connection refused"));
  // Start() reports success although the connection is refused, because connecting and retrying go
  // on in the background.
  ASSERT_FALSE(wa->Start(""));
  std::vector<int64_t> waits;
  for (size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(emitted.waitFor([&](const std::string& n, const json& p) {
      size_t seen = 0;
      (void)p;
      // Counts the events that carry a wait, so round i ends when failure number i + 1 has been
      // announced. Other "wa" events do not disturb the count.
      for (const auto& e : emitted.got) seen += e.first == "wa" && e.second.contains("wait");
      return n == "wa" && seen > i;
    }));
    // The retry must already be asleep when the clock moves. Advancing earlier would pass it by,
    // and it would then sleep with nobody left to wake it.
    ASSERT_TRUE(clock->waitForSleepers(1));
    // After the seventh failure the error is cleared while the retry still sleeps, so the eighth
    // attempt gets through.
    if (i == 6) mem->failWith(Error());
    // Sixty seconds is the longest wait, so this step ends any of them, whether 2 seconds or the
    // full minute.
    clock->advance(Millis(60'000));
  }
  for (const auto& [n, p] : emitted.all())
    if (n == "wa" && p.contains("wait")) {
      EXPECT_EQ(p["status"], "yeniden");
      waits.push_back(p["wait"].get<int64_t>());
    }
  // The wait doubles from 2 seconds. After 32 it would be 64, which is cut to 60, and it stays
  // there.
  EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000}));
  EXPECT_EQ(emitted.all().front().second["status"], "baglaniyor");
  auto server = mem->next();
  ASSERT_TRUE(server) << "the eighth attempt connects";
  // Found twice because the sixth and the seventh failure both wait the full 60 seconds; the
  // shorter waits give other texts.
  EXPECT_EQ(qAll("SELECT text FROM log WHERE text = "
                 "'WhatsApp bağlantısı kurulamadı (connection refused), 60 sn sonra yeniden denenecek'")
                .size(),
            2u);

  // Connected resets the count: a new connect task starts again at 2 seconds.
  dispatch(ev::Connected{});
  ASSERT_TRUE(emitted.waitStatus("bagli"));
  EXPECT_EQ(wa->MeJid(), "905550000000@s.whatsapp.net");
  wa->Stop();
  // Empties the record so that the waits below cannot be satisfied by events from the first round.
  emitted.clear();
  mem->failWith(Error("connection refused"));
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(emitted.waitStatus("yeniden"));
  EXPECT_EQ(emitted.all().back().second["wait"], 2000);
  // Stops while the retry is asleep, so the stop must also end a wait that the clock has not
  // finished.
  wa->Stop();
  ASSERT_TRUE(emitted.waitStatus("kapali"));
}

TEST_F(BridgeTest, ConnectionEventsDriveTheStatus) {
  auto server = connectPaired();
  auto last = [&] { return wa->Status(); };
  auto meJson = emitted.all().back().second["me"];
  EXPECT_EQ(meJson, json({{"jid", "905550000000@s.whatsapp.net"}, {"name", "Dükkan"}}));

  dispatch(ev::Disconnected{});
  EXPECT_EQ(last(), "yeniden");
  dispatch(ev::Connected{});
  EXPECT_EQ(last(), "bagli");
  // The push name comes later, with the app-state sync: "wa" tells it again.
  wa->currentClient()->core().store()->SetPushName("Vexa Fırın");
  dispatch(ev::PushNameSetting{});
  EXPECT_EQ(emitted.all().back().second["me"]["name"], "Vexa Fırın");
  EXPECT_EQ(wa->Snapshot().me->name, "Vexa Fırın");
  EXPECT_EQ(last(), "bagli");

  // Replaced elsewhere: off, and the dropped client's later events change nothing.
  auto client = wa->currentClient();
  dispatch(ev::StreamReplaced{});
  EXPECT_EQ(last(), "kapali");
  EXPECT_FALSE(wa->currentClient());
  size_t before = emitted.count("wa");
  // Sent through the old client's own core, since wa has no current client any more. Were they
  // still heard, the Connected event would turn the status back to "bagli".
  client->core().dispatchEvent(ev::Disconnected{});
  client->core().dispatchEvent(ev::Connected{});
  EXPECT_EQ(emitted.count("wa"), before);
  EXPECT_EQ(last(), "kapali");
  EXPECT_TRUE(wa->HasSession()) << "a replaced session is kept";

  // Outdated: off as well.
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(mem->next());
  dispatch(ev::Connected{});
  EXPECT_EQ(last(), "bagli");
  dispatch(ev::ClientOutdated{});
  EXPECT_EQ(last(), "kapali");
}

// Outcomes after which the client does not reconnect by itself drop it, keep the device and
// say why; the next start connects anew. (Refused logins over the wire: outcomes_test.)
TEST_F(BridgeTest, OutcomesWithoutARetryDropTheClientAndSayWhy) {
  // One outcome with the reason and the code that the last "wa" event must show.
  struct Case {
    ::wa::Event evt;
    // Zero for an outcome that has no status number of its own, like the failed refresh.
    int code;
    std::string reason;
  } cases[] = {
      {ev::CATRefreshError{Error("token endpoint down")}, 0, "CAT refresh failed: token endpoint down"},
      {ev::TemporaryBan{ev::TempBanReason{102}, ev::Duration(0)}, 402,
       "You've been temporarily banned: 102: too many people blocked you"},
      {ev::ConnectFailure{ev::ConnectFailureReason{503}, "", nullptr}, 503, "503: unknown error"},
  };
  // Pairs once for all cases. From the second round on, Start() has a device to connect with only
  // because the outcome before it kept the device.
  pairDevice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_FALSE(wa->Start(""));
    ASSERT_TRUE(mem->next());
    dispatch(ev::Connected{});
    ASSERT_EQ(wa->Status(), "bagli");
    dispatch(c.evt);
    EXPECT_EQ(wa->Status(), "kapali");
    json last = emitted.all().back().second;
    EXPECT_EQ(last["reason"], c.reason);
    EXPECT_EQ(last["reasonCode"], c.code);
    // The ban is given with a duration of 0, so there is no end to tell and the key is left out
    // altogether.
    EXPECT_FALSE(last.contains("banUntil")) << "no known end";
    EXPECT_FALSE(wa->currentClient());
    EXPECT_TRUE(wa->HasSession());
    EXPECT_EQ(wa->MeJid(), "905550000000@s.whatsapp.net") << "the account is still known";
  }
}

TEST_F(BridgeTest, RemoteLogoutsDeleteTheDevice) {
  // A logout arrives either as its own event or as a connection refused with code 401; both must
  // have the same effect.
  for (const auto& evt : {::wa::Event(ev::LoggedOut{}),
                          ::wa::Event(ev::ConnectFailure{ev::ConnectFailureReason{401}, "logged out", nullptr})}) {
    emitted.clear();
    // Pairs anew in the second round too, as the first one deleted the device.
    connectPaired();
    ASSERT_TRUE(wa->HasSession());
    dispatch(evt);
    EXPECT_EQ(wa->Status(), "cikis");
    EXPECT_EQ(wa->MeJid(), "");
    // The event holds an explicit null for the account, so the interface is told to forget it.
    EXPECT_EQ(emitted.all().back().second["me"], nullptr);
    EXPECT_FALSE(wa->HasSession());
    EXPECT_FALSE(wa->currentClient());
  }
  EXPECT_EQ(qAll("SELECT text FROM log WHERE text = 'WhatsApp oturumu telefondan kapatıldı.'").size(), 2u);
}

TEST_F(BridgeTest, StopKeepsTheSessionLogoutRemovesIt) {
  connectPaired();
  wa->Stop();
  EXPECT_EQ(wa->Status(), "kapali");
  EXPECT_TRUE(wa->HasSession());
  EXPECT_FALSE(wa->currentClient());

  // Without a client, logout deletes the stored device.
  ASSERT_FALSE(wa->Logout());
  EXPECT_FALSE(wa->HasSession());

  // With a client: the server is asked to remove the companion.
  auto server = connectPaired();
  // Added before Logout(), which needs an answer to its request. The reply repeats the request's
  // id; other nodes are passed on.
  server->addResponder([](::wa::fakes::ServerConn& conn, const Node& n) {
    if (n.Tag != "iq" || !n.GetOptionalChildByTag("remove-companion-device").second) return false;
    conn.send(Node{"iq", {{"id", attr(n, "id")}, {"type", "result"}, {"from", "s.whatsapp.net"}}, {}});
    return true;
  });
  ASSERT_FALSE(wa->Logout());
  EXPECT_EQ(wa->Status(), "kapali");
  EXPECT_EQ(wa->MeJid(), "");
  EXPECT_FALSE(wa->HasSession());
  bool asked = false;
  // Searches all that the server received, so the test shows that the request was really sent and
  // the device was not just deleted locally.
  for (const auto& n : server->record()) asked |= n.GetOptionalChildByTag("remove-companion-device").second;
  EXPECT_TRUE(asked);
}

TEST_F(BridgeTest, StartNeverMakesASecondClient) {
  pairDevice();
  // With the connection refused, no call can find a finished connection, and the four starts meet
  // while connecting is still under way.
  mem->failWith(Error("connection refused"));
  std::vector<std::future<Error>> starts;
  // The async policy gives each call its own thread, so they really compete; a deferred call would
  // run one after the other in get().
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [this] { return wa->Start(""); }));
  for (auto& s : starts) EXPECT_FALSE(s.get());
  EXPECT_EQ(emitted.count("wa") >= 1, true);
  size_t connecting = 0;
  for (const auto& [n, p] : emitted.all()) connecting += n == "wa" && p["status"] == "baglaniyor";
  // "baglaniyor" is told when a connect task begins, so one such event means that the other three
  // calls joined the first and still reported success.
  EXPECT_EQ(connecting, 1u);
  wa->Stop();
}

// The QR road: every code gives "wa" and then its picture (never the text, which holds the
// pairing secret); expiry ends it.
TEST_F(BridgeTest, QRCodesUntilTheyExpire) {
  // No device is paired and no number is given, so the start leads to the QR codes.
  ASSERT_FALSE(wa->Start(""));
  auto server = mem->next();
  ASSERT_TRUE(server);
  ASSERT_FALSE(server->send(::wa::fakes::SimPhone::pairDevice("pd-1", refs(6))));
  // Each code is shown for its time on the clock: the first 60 s, the others 20 s.
  std::vector<std::string> codes;
  for (size_t k = 1; k <= 6; ++k) {
    ASSERT_TRUE(emitted.waitFor([&](const std::string&, const json&) {
      size_t codes = 0;
      for (const auto& e : emitted.got) codes += e.first == "wa-qr";
      return codes >= k;
    }));
    // The raw text is taken from the snapshot while its code is on show, as the events carry just
    // the picture.
    codes.push_back(wa->Snapshot().qr);
    Millis shown(k == 1 ? 60'000 : 20'000);
    // Waits until the bridge has set its timer for this code; moving the clock before that would
    // leave the timer running from the later time. The six codes last 60 + 5 × 20 = 160 seconds in
    // all.
    ASSERT_TRUE(clock->waitForTimerIn(shown)) << k;
    clock->advance(shown);
  }
  ASSERT_TRUE(emitted.waitStatus("kapali")) << [&] {
    std::string s;
    for (const auto& [n, p] : emitted.all()) s += n + " " + p.dump().substr(0, 60) + "\n";
    return s;
  }();
  auto all = emitted.all();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].first, "wa");
  EXPECT_EQ(all[0].second, json({{"status", "baglaniyor"}, {"me", nullptr}}));
  // One event for connecting, two for each of the six codes and one for the end make 14. An extra
  // or missing event would shift the pairs checked below.
  ASSERT_EQ(all.size(), 2 * codes.size() + 2);
  // i steps over pairs while k counts codes: events 1 and 2 belong to code 0, events 3 and 4 to
  // code 1. The bound leaves out the closing event.
  for (size_t i = 1, k = 0; i + 1 < all.size(); i += 2, ++k) {
    EXPECT_EQ(all[i].first, "wa");
    EXPECT_EQ(all[i].second, json({{"status", "qr"}, {"me", nullptr}}));
    auto qr = ::wa::fakes::SimPhone::parseQR(codes[k], ::wa::protocol::kQRLinkPrefix);
    ASSERT_TRUE(qr) << "the fake's reference is in the code";
    EXPECT_EQ(qr->ref, "2@ref" + std::to_string(k) + "Xyz==");
    ASSERT_EQ(all[i + 1].first, "wa-qr");
    // Drawing the same text gives the same picture, so this shows that each event held the code
    // that was current then.
    EXPECT_EQ(all[i + 1].second, json(qrDataURL(codes[k])));
  }
  EXPECT_EQ(all.back().second, json({{"status", "kapali"}, {"me", nullptr}}));

  // The picture is a 320×320 PNG.
  std::string url = all[2].second;
  auto png = base64::decode(url.substr(url.find(',') + 1), base64::Form::Std);
  ASSERT_TRUE(png);
  png_image img{};
  // libpng requires the version to be set in a zeroed struct before reading begins.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
  EXPECT_EQ(img.width, 320u);
  EXPECT_EQ(img.height, 320u);
  // Reading the header allocates memory inside img, and as the picture is not read to the end it
  // has to be freed by hand.
  png_image_free(&img);

  auto snap = wa->Snapshot();
  // After the expiry nothing may be left that a user could still try to scan or type.
  EXPECT_EQ(snap.qr, "");
  EXPECT_EQ(snap.pairCode, "");
  EXPECT_FALSE(wa->currentClient());
  EXPECT_EQ(qAll("SELECT text FROM log WHERE text = 'QR kodunun süresi doldu'").size(), 1u);
  for (const auto& c : codes) expectQRTextKept(c, all, dir.path);
}

TEST_F(BridgeTest, PhoneCodeWithTheSecondDisplayName) {
  ASSERT_FALSE(wa->Start("+1 (555) 000-1234"));
  auto server = mem->next();
  ASSERT_TRUE(server);
  ::wa::fakes::SimPhone phone;
  std::atomic<int> hellos{0};
  // The first request is refused with 400 and the second is answered, so the code is obtained only
  // if the bridge tries again with its other display name.
  answerCodeRequests(*server, phone, hellos, "REF-1", [](int n) {
    return n == 1 ? std::make_pair(400, std::string("bad-request")) : std::make_pair(0, std::string());
  });
  ASSERT_FALSE(server->send(::wa::fakes::SimPhone::pairDevice("pd-1", refs(6))));
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json&) { return n == "wa-pair"; }));
  std::string code;
  // Takes the last such event, which holds the code to be shown.
  for (const auto& [n, p] : emitted.all())
    if (n == "wa-pair") code = p;
  EXPECT_TRUE(std::regex_match(code, std::regex("^[A-Z0-9]{4}-[A-Z0-9]{4}$"))) << code;
  EXPECT_EQ(hellos.load(), 2);
  EXPECT_EQ(phone.helloAccountUser(), "15550001234") << "only the digits of the number";
  EXPECT_EQ(wa->Snapshot().pairCode, code);

  // The next code asks for nothing more.
  ASSERT_TRUE(clock->waitForTimerIn(Millis(60'000)));
  clock->advance(Millis(60'000));
  ASSERT_TRUE(emitted.waitFor([this](const std::string&, const json&) {
    // "ref1" belongs to the second reference, so this waits for the next QR code to replace the
    // first.
    return wa->Snapshot().qr.find("ref1") != std::string::npos;
  }));
  // Still the two requests from before: a new QR code must not start another request, which would
  // make the code already on the user's screen useless.
  EXPECT_EQ(hellos.load(), 2);
  EXPECT_EQ(emitted.count("wa-pair"), 1u);
  expectNotLogged(code, dir.path);
  wa->Stop();
}

// A failed phone-code request tells the interface why while the QR code stays usable, and
// asking again works.
TEST_F(BridgeTest, AFailedPhoneCodeRequestSaysWhyAndCanBeAskedAgain) {
  ASSERT_FALSE(wa->Start("905551112233"));
  auto server = mem->next();
  ASSERT_TRUE(server);
  ::wa::fakes::SimPhone phone;
  std::atomic<int> hellos{0};
  std::atomic<bool> allowed{false};
  // Refuses with 429 for as long as allowed is false. The flag is atomic and held by reference, so
  // the test can switch the answer while the server is running.
  answerCodeRequests(*server, phone, hellos, "REF-2", [&allowed](int) {
    return allowed ? std::make_pair(0, std::string()) : std::make_pair(429, std::string("rate-overlimit"));
  });
  ASSERT_FALSE(server->send(::wa::fakes::SimPhone::pairDevice("pd-1", refs(6))));
  const std::string why = "WhatsApp bu numara için kod vermedi; numarayı denetleyip tekrar deneyin.";
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) { return n == "wa" && p.contains("pairError"); }));
  json told;
  for (const auto& [n, p] : emitted.all())
    if (n == "wa" && p.contains("pairError")) told = p;
  // The status stays "qr" and the reason is an added key, so the interface can show the failure
  // without taking the QR code away.
  EXPECT_EQ(told, json({{"status", "qr"}, {"me", nullptr}, {"pairError", why}}));
  EXPECT_EQ(hellos.load(), 2) << "both display names were tried";
  EXPECT_EQ(emitted.count("wa-pair"), 1u);
  auto snap = wa->Snapshot();
  EXPECT_EQ(snap.status, "qr");
  EXPECT_EQ(snap.pairError, why);
  EXPECT_FALSE(snap.qr.empty()) << "the QR code stays usable";
  EXPECT_TRUE(wa->currentClient());
  EXPECT_EQ(qAll("SELECT text FROM log WHERE text LIKE 'eşleştirme kodu alınamadı: %'").size(), 1u);

  // Switched before the second Start(), so its first request is already accepted.
  allowed = true;
  emitted.clear();
  // The client is still running and the same server answers, so this call asks for a new code on
  // the open connection.
  ASSERT_FALSE(wa->Start("905551112233"));
  EXPECT_EQ(wa->Snapshot().pairError, "") << "a new request clears the old reason";
  // Passes over an event with an empty text, so the wait ends with a real code.
  ASSERT_TRUE(emitted.waitFor([](const std::string& n, const json& p) { return n == "wa-pair" && p != ""; }));
  // Two refused requests from the first try and one accepted now; the second display name is not
  // needed this time.
  EXPECT_EQ(hellos.load(), 3);
  EXPECT_FALSE(wa->Snapshot().pairCode.empty());
  wa->Stop();
}

}  // namespace
}  // namespace kvt::bridgetest
