// The self-test mode, run as the real program against the fake Gemini with fixtures made here.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/db.h"
#include "child_reports.h"
#include "fake_gemini.h"
#include "shop/media.h"
#include "test_env.h"

// POSIX leaves this variable for the program itself to declare. runEngine copies it as the
// starting point of the child's environment.
extern char** environ;

namespace kvt::testing {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGemini;
using fakes::Reply;
using fakes::Request;

// Dropped from the inherited environment, so that a key, model, filter or folder set in the
// developer's shell can't change a run. A name the test doesn't pass in env is unset for the
// child, which the test without a key depends on.
const std::vector<std::string> kControlled = {"GEMINI_API_KEY", "KVT_USER_DATA", "KVT_GEMINI_BASE_URL",
                                              "KVT_GEMINI_MODEL", "KVT_ONLY", "TMPDIR"};


// A final newline adds no empty entry: "a\nb\n" gives two lines, so out.back() is the last line
// printed. Empty text gives an empty list.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// code is the exit status, or 128 plus the signal number when a signal ended the child. It stays
// -1 if the child never started and is -2 if it was killed at the deadline.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs kvt-backend with the arguments, in the folder, with env entries over a cleaned environment.
Outcome runEngine(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd,
              const fs::path& scratch) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    bool drop = false;
    // The "=" belongs to the prefix, so a longer name that merely begins with KVT_ONLY is kept.
    for (const auto& n : kControlled)
      if (s.rfind(n + "=", 0) == 0) drop = true;
    if (!drop) envs.push_back(s);
  }
  // Added after the filtering, so a controlled name set by the test has no inherited duplicate
  // that could win over it.
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<std::string> argvS = {KVT_BACKEND_PATH};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  // envp and argv hold bare pointers into envs and argvS. Both string lists must therefore be
  // complete by now and stay unchanged until the spawn call returns; each pointer list ends with a
  // null, as posix_spawn expects.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argvS) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Files instead of pipes: the loop below only polls for the exit, so a child that printed a lot
  // would block on a full pipe nobody reads. A second run in the same scratch folder truncates
  // both files.
  fs::path outFile = scratch / "stdout.txt", errFile = scratch / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts in cwd, which decides where it finds fixtures when no -fixtures argument is
  // given.
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  Outcome r;
  // posix_spawn returns an error number and leaves pid unspecified on failure, hence the reset to
  // -1 that the check below relies on.
  if (posix_spawn(&pid, KVT_BACKEND_PATH, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid <= 0) return r;
  // The steady clock keeps the two-minute limit independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // With WNOHANG the call gives 0 while the child still runs and its pid once it has ended, so the
  // loop can watch the deadline in between.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // A blocking wait collects the killed child so that no zombie is left. The -2 keeps a
      // timeout apart from a child that died of SIGKILL for another reason, which would give 128 +
      // 9 = 137.
      waitpid(pid, &status, 0);
      r.code = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Examples: exit(2) gives 2, an abort by signal 6 gives 134.
  if (r.code != -2) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(outFile);
  r.err = slurp(errFile);
  expectNoSanitizerReport(r.err, "the engine");
  return r;
}

// ofstream creates no folders, so the parents come first. The stream is a temporary, closed at the
// end of its statement, so the data is in the file when this returns.
void writeWithDirs(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A small picture of its own colour and stripes for each name.
std::string picture(const std::string& name) {
  // The same name gives the same hash within one process, and so the same pixels. makeFixtures
  // uses this to make a customer's picture that equals a catalogue picture.
  size_t h = std::hash<std::string>{}(name);
  Image img;
  img.w = 48;
  img.h = 32;
  // Four bytes per pixel: 48 * 32 * 4 = 6144.
  img.px.resize(size_t(img.w) * img.h * 4);
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      uint8_t* p = img.px.data() + (size_t(y) * img.w + x) * 4;
      // Stripes six pixels wide, shifted by 0 to 6 pixels. With h % 7 = 2, x from 0 to 3 falls in
      // the first stripe and x from 4 to 9 in the next.
      bool stripe = ((x + int(h % 7)) / 6) % 2 == 0;
      // The casts keep the lowest eight bits, so the shifts pick different bytes of the hash for
      // the channels and the two kinds of stripe.
      p[0] = uint8_t(stripe ? h : h >> 8);
      p[1] = uint8_t(stripe ? h >> 16 : h >> 24);
      p[2] = uint8_t(stripe ? h >> 32 : 255 - (h & 255));
      p[3] = 255;
    }
  return encodeJpeg(img, 85);
}

// The demo catalogue's pictures, the price list, the customers' pictures and a voice message.
void makeFixtures(const fs::path& dir) {
  // Eleven pictures, which agrees with the eleven products and eleven product images the full run
  // expects in the database.
  for (const char* n : {"nevresim-lacivert-papatya", "nevresim-pembe-papatya", "nevresim-gri-cizgili",
                        "nevresim-kirmizi-ekose", "pike-mint-puantiye", "pike-yesil-yaprak", "yorgan-mavi-yildiz",
                        "ayakkabi-beyaz-kirmizi-serit", "ayakkabi-siyah-beyaz-serit", "kupa-kirmizi", "kupa-beyaz"})
    writeWithDirs(dir / "katalog" / (std::string(n) + ".jpg"), picture(n));
  writeWithDirs(dir / "fiyat-listesi.jpg", picture("fiyat"));
  // Drawn from the file name with its extension, so these get other hashes than the catalogue
  // pictures. The first one is overwritten just below.
  for (const char* n : {"geri-gonderilen-papatya.jpg", "ekran-goruntusu-papatya.jpg", "fotograf-ekose.jpg",
                        "katalogda-yok.jpg", "fotograf-ayakkabi.jpg", "kupa-yesil-katalogda-yok.jpg"})
    writeWithDirs(dir / "musteri" / n, picture(n));
  // A customer sending back a catalogue picture as it is.
  writeWithDirs(dir / "musteri" / "geri-gonderilen-papatya.jpg", picture("nevresim-lacivert-papatya"));
  // Not a real recording: the fake model never listens to it.
  std::string ogg = "OggS";
  // The four letters that open an Ogg page, then 2000 filler bytes, 2004 in all.
  ogg.append(2000, '\x01');
  writeWithDirs(dir / "musteri" / "sesli-mesaj.ogg", ogg);
}

// Answers like a model would, in the "tools" style: a handover when asked for a discount, a text
// and a handover for the opening price question, an order on confirmation, else a short text.
Reply shopModel(const Request& r) {
  using fakes::contentReply;
  using fakes::functionCallPart;
  using fakes::textReply;
  // The same usage on each reply, so the totals in the report can be worked out as 100 and 10
  // times the number of calls. Changing these numbers means changing those checks.
  auto usage = fakes::usageMeta(100, 10);
  // Tested before any wording, because a request that brings back a tool result needs a closing
  // text. This is why the confirming step reports an order followed by "Tamamdır.".
  if (fakes::endsWithFunctionResponse(r)) return textReply("Tamamdır.", usage);
  std::string text = fakes::lastContentText(r);
  // Text and call in a single reply: the step must report both, in this order.
  if (text.find("fiyatları nedir") != std::string::npos)
    return contentReply({{{"text", "Tek kişilik 950 TL, çift kişilik 1.250 TL."}},
                         functionCallPart("handover_to_human", {{"reason", "fiyat soruldu"}}, "c1")},
                        usage);
  // A call with no text beside it, so the step has the handover as its one action.
  if (text.find("indirim") != std::string::npos)
    return contentReply({functionCallPart("handover_to_human", {{"reason", "pazarlık"}}, "c2")}, usage);
  if (text.find("onaylıyorum") != std::string::npos)
    return contentReply({functionCallPart("save_order",
                                          {{"items", {{{"product", "Lacivert Papatya"}, {"quantity", 1}}}},
                                           {"customer_name", "Ayşe Demir"},
                                           {"phone", "05554443322"},
                                           {"address", "Zeytinburnu"},
                                           {"payment", "kapıda kart"}},
                                          "c3")},
                        usage);
  // The line break is there on purpose: the printed output must show this reply on one line, with
  // a space in its place.
  return textReply("Size nasıl yardımcı olabilirim?\nBuradayım.", usage);
}

// Gives each test its own folder, fixtures and fake server. The program runs as a separate
// process, so tests judge it by its exit code, its output, the files it leaves and the requests
// the server recorded.
class SelftestRun : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps apart
    // the tests within one of them.
    root = fs::temp_directory_path() / ("kvt-selftest-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    // Process ids are reused, so a folder left by an interrupted run may have this very name.
    fs::remove_all(root);
    // Becomes the child's TMPDIR in baseEnv, so whatever it puts into the temporary folder can be
    // counted without meeting other programs' files.
    fs::create_directories(root / "tmp");
    makeFixtures(root / "fx");
    gemini.setChatHandler(shopModel);
  }
  void TearDown() override { fs::remove_all(root); }

  // Returned as a fresh list, so a test can append its own entries without affecting another run.
  std::vector<std::string> baseEnv() {
    return {"GEMINI_API_KEY=test-key-123", "KVT_GEMINI_BASE_URL=" + gemini.baseURL(),
            "TMPDIR=" + (root / "tmp").string()};
  }
  Outcome run(const std::vector<std::string>& args, std::vector<std::string> env) {
    return runEngine(args, env, root, root);
  }
  // Parsing without exceptions: unreadable text gives a discarded value, which the is_object check
  // can report as a failure.
  static json report(const fs::path& p) { return json::parse(slurp(p), nullptr, false); }
  // Opens the database the finished run left behind. A failed open or query gives an empty list,
  // just as a query without rows does.
  static std::vector<Row> query(const fs::path& dataDir, const std::string& sql) {
    auto db = Db::open(dataDir / "veri.sqlite");
    if (!db.ok()) return {};
    auto rows = db.value->query(sql);
    return rows.ok() ? rows.value : std::vector<Row>{};
  }

  fs::path root;
  FakeGemini gemini;
};

// The first run has no key at all, the second an empty one, and both must end with code 2. Each
// names a place where a created folder would show: -data in the first, TMPDIR in the second.
TEST_F(SelftestRun, WithoutKeyNothingIsCreated) {
  Outcome r = run({"-selftest", "-data", (root / "data").string()}, {"KVT_GEMINI_BASE_URL=" + gemini.baseURL()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "GEMINI_API_KEY gerekli\n");
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(fs::exists(root / "data"));
  r = run({"-selftest"}, {"GEMINI_API_KEY=", "TMPDIR=" + (root / "tmp").string()});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_TRUE(gemini.requests().empty());
}

// Every scenario in a fresh temporary folder, with the fixtures found at the default place.
TEST_F(SelftestRun, AllScenariosPrintStepsAndWriteTheReport) {
  fs::create_directories(root / "testdata");
  // Moved, not copied, so root/fx is gone and the run has to look below its working folder.
  fs::rename(root / "fx", root / "testdata" / "fixtures");
  auto env = baseEnv();
  env.push_back("KVT_GEMINI_MODEL=gemini-fake-1");
  Outcome r = run({"-selftest"}, env);
  ASSERT_EQ(r.code, 0) << r.err;

  std::vector<fs::path> made;
  // Without -data the program makes its own folder here. It must be the single entry, and it has
  // to outlive the run for the checks below to read it.
  for (const auto& e : fs::directory_iterator(root / "tmp")) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  const fs::path data = made[0];
  EXPECT_EQ(data.filename().string().rfind("kvt-selftest-", 0), 0u);
  const fs::path reportFile = data / "selftest.json";
  struct stat st {};
  ASSERT_EQ(stat(reportFile.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner and
  // nothing for anybody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  json rep = report(reportFile);
  ASSERT_TRUE(rep.is_object()) << slurp(reportFile);
  // UTC with milliseconds, shaped like 2025-01-05T12:00:00.000Z. regex_match has to cover the
  // whole string, so extra text fails too.
  EXPECT_TRUE(std::regex_match(rep["date"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << rep["date"];
  EXPECT_TRUE(std::regex_search(rep["motor"].get<std::string>(), std::regex(R"(^.+ \(v2\) 0\.2\.2$)"))) << rep["motor"];
  ASSERT_EQ(rep["results"].size(), 12u);
  // Steps of each scenario in report order. They add up to 18, which is later compared with the
  // number of step lines printed.
  const size_t stepCounts[] = {2, 1, 1, 1, 1, 1, 1, 3, 1, 1, 1, 4};
  size_t totalSteps = 0;
  for (size_t i = 0; i < 12; ++i) {
    const json& res = rep["results"][i];
    EXPECT_EQ(res["profil"], "Gemini (gemini-fake-1)");
    EXPECT_EQ(res["adimlar"].size(), stepCounts[i]) << res["senaryo"];
    totalSteps += stepCounts[i];
    // A step that went well still carries the key, with null as its value.
    for (const auto& s : res["adimlar"]) EXPECT_TRUE(s["hata"].is_null()) << s.dump();
  }
  EXPECT_EQ(rep["results"][10]["senaryo"], "Pazarlık kuralı → devir");

  // A step's keys in their fixed order.
  std::string raw = slurp(reportFile);
  // Searched in the raw text, since the parsed value no longer shows the layout. The ten spaces
  // are five levels of nesting at two spaces each.
  EXPECT_NE(raw.find("{\n          \"musteri\": \"Bundan var mı?\",\n          \"gorsel\": \"geri-gonderilen-papatya.jpg\","),
            std::string::npos);

  // The opening step: a reply and a handover; the next request carries both as the agent's turn.
  const json& open = rep["results"][0]["adimlar"][0];
  EXPECT_EQ(open["musteri"], "Merhaba, nevresim takımı fiyatları nedir?");
  EXPECT_EQ(open["modele_giden"], "Merhaba, nevresim takımı fiyatları nedir?");
  EXPECT_TRUE(open["sure_sn"].is_number());
  EXPECT_EQ(open["temsilci"], json::parse(R"([{"type":"text","text":"Tek kişilik 950 TL, çift kişilik 1.250 TL."},
                                               {"type":"handover","text":"fiyat soruldu"}])"));
  // The loop skips requests with other texts and would pass without checking anything if none
  // matched. The flag makes that case fail.
  bool sawHistory = false;
  for (const auto& req : gemini.chatRequests()) {
    if (fakes::lastContentText(req) != "Evet modelleri görebilir miyim") continue;
    const json contents = req.json()["contents"];
    // The customer's opening question, the agent's turn and the new question.
    ASSERT_EQ(contents.size(), 3u) << contents.dump();
    EXPECT_EQ(contents[1]["role"], "model");
    // The handover call is replayed as a bracketed line of text within the model's turn, after the
    // words that were sent.
    EXPECT_EQ(contents[1]["parts"][0]["text"], "Tek kişilik 950 TL, çift kişilik 1.250 TL.\n[handover: fiyat soruldu]");
    sawHistory = true;
  }
  EXPECT_TRUE(sawHistory);

  // The voice message and the confirmed order (recorded, not stored).
  const json& voice = rep["results"][8]["adimlar"][0];
  // The report shows a placeholder for the recording and has no picture key. What went to the
  // model must mention the voice message as well.
  EXPECT_EQ(voice["musteri"], "[sesli mesaj]");
  EXPECT_FALSE(voice.contains("gorsel"));
  EXPECT_NE(voice["modele_giden"].get<std::string>().find("sesli mesaj"), std::string::npos);
  const json& confirm = rep["results"][11]["adimlar"][3];
  // The tool call comes first and the text given for its result second, as shopModel answers them
  // in two requests.
  ASSERT_EQ(confirm["temsilci"].size(), 2u) << confirm.dump();
  EXPECT_EQ(confirm["temsilci"][0]["type"], "order");
  EXPECT_EQ(confirm["temsilci"][0]["order"]["customer_name"], "Ayşe Demir");
  EXPECT_EQ(confirm["temsilci"][1], (json{{"type", "text"}, {"text", "Tamamdır."}}));
  EXPECT_TRUE(query(data, "SELECT id FROM orders").empty()) << "the self-test writes no order";

  // Every request with the key in its header, for the chosen model, counted as self-test usage.
  auto reqs = gemini.chatRequests();
  for (const auto& q : reqs) {
    EXPECT_EQ(q.header("x-goog-api-key"), "test-key-123");
    EXPECT_EQ(q.model(), "gemini-fake-1");
  }
  // One row, because all calls used the same profile. With 20 calls it would hold inp 2000 and
  // outp 200.
  ASSERT_EQ(rep["usage"].size(), 1u);
  EXPECT_EQ(rep["usage"][0]["profile_id"], "gemini-test");
  EXPECT_EQ(rep["usage"][0]["calls"], reqs.size());
  EXPECT_EQ(rep["usage"][0]["inp"], 100 * reqs.size());
  EXPECT_EQ(rep["usage"][0]["outp"], 10 * reqs.size());

  // The demo shop.
  EXPECT_EQ(query(data, "SELECT id FROM products").size(), 11u);
  EXPECT_EQ(query(data, "SELECT id FROM product_images").size(), 11u);
  EXPECT_EQ(query(data, "SELECT id FROM products WHERE out_of_stock=1 AND name='Pembe Papatya'").size(), 1u);
  EXPECT_EQ(query(data, "SELECT key FROM assets WHERE key='price_list'").size(), 1u);
  EXPECT_EQ(query(data, "SELECT id FROM knowledge WHERE active=1").size(), 4u);

  // Output: one line per step, notes for pictures and voice, one line per action, the summary.
  auto out = lines(r.out);
  std::vector<std::string> stepLines;
  // Matches lines ending like "→ 0.1 sn". Notes and actions begin with spaces, so they aren't
  // counted as steps.
  static const std::regex stepRe(R"(^\[Gemini\] (.+) :: (.+) → \d+\.\d sn$)");
  for (const auto& l : out)
    if (std::regex_match(l, stepRe)) stepLines.push_back(l);
  EXPECT_EQ(stepLines.size(), totalSteps) << r.out;
  // Gives the index of the first line with the prefix, or out.size() if there is none. Asserting
  // that the index plus an offset is below the size thus catches a missing line and a cut-off
  // output before anything is indexed.
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < out.size(); ++i)
      if (out[i].rfind(prefix, 0) == 0) return i;
    return out.size();
  };
  size_t first = at("[Gemini] Devir modu: karşılama → fiyat → desenler → devir :: Merhaba, nevresim takımı fiyatları nedir? → ");
  ASSERT_LT(first + 2, out.size()) << r.out;
  EXPECT_EQ(out[first + 1], "     text Tek kişilik 950 TL, çift kişilik 1.250 TL.");
  EXPECT_EQ(out[first + 2], "     handover fiyat soruldu");
  size_t v = at("[Gemini] Sesli mesaj :: sesli-mesaj.ogg → ");
  ASSERT_LT(v + 2, out.size()) << r.out;
  EXPECT_EQ(out[v + 1].rfind("     NOT ", 0), 0u) << out[v + 1];
  EXPECT_EQ(out[v + 2], "     text Size nasıl yardımcı olabilirim? Buradayım.");
  size_t pic = at("[Gemini] Görsel: ekran görüntüsü (çerçeveli) :: ");
  ASSERT_LT(pic + 1, out.size());
  EXPECT_EQ(out[pic + 1].rfind("     NOT Şu modelin çift kişiliği kaç para", 0), 0u) << out[pic + 1];
  size_t order = at("     order ");
  ASSERT_LT(order, out.size());
  // "     order " is 11 characters long: five spaces, the word and one space. The rest of the line
  // is the order as JSON, equal to the one in the report.
  EXPECT_EQ(json::parse(out[order].substr(11)), confirm["temsilci"][0]["order"]);
  ASSERT_FALSE(out.empty());
  const std::string rapor = "RAPOR " + reportFile.string() + " ";
  ASSERT_EQ(out.back().rfind(rapor, 0), 0u) << out.back();
  // After the path, the last line repeats the report's usage as JSON, so it can be read without
  // opening the file.
  EXPECT_EQ(json::parse(out.back().substr(rapor.size())), rep["usage"]);
}

TEST_F(SelftestRun, OnlyNarrowsTheScenariosAndFlagsChooseTheFolders) {
  auto env = baseEnv();
  env.push_back("KVT_ONLY=görsel");
  fs::path data = root / "data", reportFile = root / "out" / "rapor.json";
  // Made by hand, because the program fails when the report's folder is missing, as the last test
  // shows.
  fs::create_directories(reportFile.parent_path());
  // Old content has to be replaced completely; a leftover would make the report unparsable.
  std::ofstream(reportFile) << "old";
  Outcome r = run({"-selftest", "-data", data.string(), "-report", reportFile.string(), "-fixtures", (root / "fx").string()},
              env);
  ASSERT_EQ(r.code, 0) << r.err;
  // With -data no temporary folder is made, and with -report no copy goes to the default place in
  // the data folder.
  EXPECT_TRUE(fs::is_empty(root / "tmp"));
  EXPECT_FALSE(fs::exists(data / "selftest.json"));
  json rep = report(reportFile);
  // The filter is written in lower case while the names begin with "Görsel", so matching ignores
  // case. It picks 6 of the 12 scenarios.
  ASSERT_EQ(rep["results"].size(), 6u) << rep.dump();
  for (const auto& res : rep["results"]) {
    EXPECT_EQ(res["senaryo"].get<std::string>().rfind("Görsel", 0), 0u) << res["senaryo"];
    // The text sent to the model must begin with the customer's own words; anything the program
    // adds comes after them.
    EXPECT_EQ(res["adimlar"][0]["modele_giden"].get<std::string>().rfind(res["adimlar"][0]["musteri"].get<std::string>(), 0),
              0u);
  }
  const json& sentBack = rep["results"][0]["adimlar"][0];
  EXPECT_EQ(sentBack["gorsel"], "geri-gonderilen-papatya.jpg");
  // The fixture was drawn from the same name as the catalogue picture, hence a difference of 0.
  EXPECT_EQ(sentBack["ozet_eslesmesi"], "Lacivert Papatya (fark 0)");
  // One reply each, and a description request for each picture with no catalogue copy.
  size_t unmatched = 0;
  // The comparison adds 1 or 0. With four unmatched pictures, 6 + 4 = 10 requests are expected.
  for (const auto& res : rep["results"]) unmatched += res["adimlar"][0]["ozet_eslesmesi"] == "yok";
  EXPECT_GT(unmatched, 0u);
  EXPECT_EQ(gemini.chatRequests().size(), 6u + unmatched);

  // KVT_USER_DATA chooses the folder too; a pattern that matches nothing runs nothing.
  fs::path other = root / "other";
  // Built anew, so that KVT_ONLY isn't in the list twice with different values.
  env = baseEnv();
  env.push_back("KVT_USER_DATA=" + other.string());
  env.push_back("KVT_ONLY=^yok$");
  r = run({"-selftest", "-fixtures", (root / "fx").string()}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  rep = report(other / "selftest.json");
  // An empty run still succeeds and writes empty arrays, not null.
  EXPECT_EQ(rep["results"], json::array());
  EXPECT_EQ(rep["usage"], json::array());
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{"RAPOR " + (other / "selftest.json").string() + " []"}));
}

TEST_F(SelftestRun, FailedStepIsReportedAndTheRunGoesOn) {
  // Fails by the wording of the request and hands the rest to shopModel, so one scenario breaks
  // and the other works in the same run.
  gemini.setChatHandler([](const Request& q) {
    if (fakes::lastContentText(q).find("Pembe papatya") != std::string::npos)
      return fakes::errorReply(400, "istek bozuk", "INVALID_ARGUMENT");
    return shopModel(q);
  });
  auto env = baseEnv();
  // The bar means either pattern, which selects two scenarios. The failing one comes first, so the
  // second shows that the run went on.
  env.push_back("KVT_ONLY=tükenmiş|pazarlık");
  fs::path data = root / "data";
  Outcome r = run({"-selftest", "-data", data.string(), "-fixtures", (root / "fx").string()}, env);
  // A failed step doesn't change the exit code; the failure is found in the step's hata and in the
  // output.
  EXPECT_EQ(r.code, 0) << r.err;
  json rep = report(data / "selftest.json");
  ASSERT_EQ(rep["results"].size(), 2u);
  const json& failed = rep["results"][0]["adimlar"][0];
  ASSERT_TRUE(failed["hata"].is_string()) << failed.dump();
  EXPECT_NE(failed["hata"].get<std::string>().find("istek bozuk"), std::string::npos);
  EXPECT_EQ(failed["temsilci"], json::array());
  EXPECT_EQ(rep["results"][1]["adimlar"][0]["temsilci"],
            json::parse(R"([{"type":"handover","text":"pazarlık"}])"));
  auto out = lines(r.out);
  bool hata = false;
  for (const auto& l : out) hata = hata || (l.rfind("     HATA ", 0) == 0 && l.find("istek bozuk") != std::string::npos);
  EXPECT_TRUE(hata) << r.out;
}

TEST_F(SelftestRun, FailuresBeforeAndAfterTheScenarios) {
  fs::path withProfiles = root / "owner";
  {
    // An owner's folder: the self-test must not replace its AI connections.
    Outcome seed = run({"-selftest", "-data", withProfiles.string(), "-fixtures", (root / "fx").string()},
                   [&] {
                     auto e = baseEnv();
                     e.push_back("KVT_ONLY=^yok$");
                     return e;
                   }());
    ASSERT_EQ(seed.code, 0) << seed.err;
  }
  // Code 1 is for a folder or file that can't be used, 2 for a setting that can't be understood.
  // The folder that can't be made lies below a regular file, so creating it fails whatever rights
  // the user has.
  struct Case {
    const char* what;
    std::vector<std::string> args, extraEnv;
    int code;
    const char* errPart;
  } cases[] = {
      {"data folder with AI profiles", {"-data", withProfiles.string()}, {}, 1, "yapay zekâ bağlantıları var"},
      {"report cannot be written", {"-data", (root / "d2").string(), "-report", (root / "no" / "r.json").string()},
       {"KVT_ONLY=^yok$"}, 1, "r.json"},
      {"data folder cannot be made", {"-data", (root / "fx" / "fiyat-listesi.jpg" / "x").string()}, {}, 1, ""},
      {"pattern that is no expression", {"-data", (root / "d3").string()}, {"KVT_ONLY=(["}, 2, "KVT_ONLY"},
  };
  for (const auto& c : cases) {
    auto env = baseEnv();
    env.insert(env.end(), c.extraEnv.begin(), c.extraEnv.end());
    std::vector<std::string> args = {"-selftest", "-fixtures", (root / "fx").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = run(args, env);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.what << ": " << r.err;
    // No summary line either, even when the report is the one thing that failed.
    EXPECT_TRUE(r.out.empty()) << c.what;
  }
  EXPECT_FALSE(fs::exists(root / "d3")) << "a bad pattern is refused before anything is made";
  EXPECT_TRUE(gemini.chatRequests().empty());
}

}  // namespace
}  // namespace kvt::testing
