// The real engine program against the fake world over a real WebSocket, with the fake Gemini:
// a paired device in a fresh data folder, customers that write in bursts, and the engine killed
// (SIGKILL) at random moments while it handles them; and a flood of server notifications.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/db.h"
#include "base/settings.h"
#include "child_reports.h"
#include "fake_gemini.h"
#include "pictures.h"
#include "store/sql/container.h"
#include "wa/phone_server.h"
#include "wa/world.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "whatsapp/wa.h"
#include "world_fixture.h"

extern char** environ;

namespace kvt::enginewire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::wa::JID;

// One run of kvt-backend on the data folder as the shell starts it: the link on standard input
// and output (secret requests answered with the model's key), standard error into a file.
class EngineRun {
 public:
  EngineRun(const fs::path& data, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {enginePath(), "-data", data.string()};
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, (data / "engine-stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    reader_ = std::thread([this] { serve(); });
  }
  ~EngineRun() { kill9(); }

  // The engine's program: the one built beside this test, or another build's (figures).
  static std::string enginePath() {
    const char* other = std::getenv("KVT_ENGINE_UNDER_TEST");
    return other && *other ? other : KVT_BACKEND_PATH;
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && !done_; }

  void kill9() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      done_ = true;
    }
    // The reader ends at the dead engine's end of file; only then are the pipes closed, since
    // it still writes answers to one of them.
    if (reader_.joinable()) reader_.join();
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
  }

  // A line of /proc/<pid>/status as a number ("Threads", "VmRSS" in kB); -1 when unknown.
  long long status(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    return -1;
  }

 private:
  void serve() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      pollfd p{outFd_, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r < 0) return;
      if (r == 0) {
        if (done_) return;
        continue;
      }
      ssize_t n = ::read(outFd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        auto frame = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (!frame.is_object() || !frame.contains("req")) continue;
        nlohmann::json answer = {{"rid", frame["rid"]}, {"ok", true}};
        std::string req = frame["req"].get<std::string>();
        if (req == "secret:get") answer["out"] = "test-key";
        else if (req == "secret:has") answer["out"] = true;
        else answer["out"] = nullptr;
        std::string line = answer.dump() + "\n";
        if (inFd_ >= 0) (void)!::write(inFd_, line.data(), line.size());
      }
    }
  }

  pid_t pid_ = -1;
  int inFd_ = -1, outFd_ = -1;
  std::atomic<bool> done_{false};
  std::thread reader_;
};

class EngineWire : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    data = fs::temp_directory_path() / ("kvt-enginewire-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::remove_all(data);
    ASSERT_FALSE(openDB(data));
    auto set = setSettings(nlohmann::json::parse(R"({
      "agent":{"first_delay_min":0,"first_delay_max":0,"batch_window":0.3,"max_replies_per_hour":100000},
      "ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"Test",
            "model":"gemini-test","caps":{"text":true,"tools":true}}]}})"));
    ASSERT_TRUE(set.ok()) << set.err.message();
    gemini.setChatHandler([](const fakes::Request&) { return fakes::textReply("Tamam, bakıyorum."); });
    std::ofstream(data / "wa-protocol.json") << ::wa::fakes::protocolFileText(*world.facts());
    world.keys().setCount(10);
    // Customers known by their numbers only: their devices never hear the replies, so they keep
    // sending pre-key messages of their first session, which a session moved to another
    // address would no longer read (the real phone starts again on the retry receipt).
    for (int c = 0; c < kCustomers; ++c) world.addContact(customerPN(c), "", "Müşteri " + std::to_string(c));
    pairDevice();
  }
  void TearDown() override {
    engine.reset();
    std::ifstream err(data / "engine-stderr.txt");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    testing::expectNoSanitizerReport(text, "kvt-backend");
    setEngineDb(nullptr);
    std::error_code ec;
    fs::remove_all(data, ec);
  }

  static constexpr int kCustomers = 4;
  static std::string customerPN(int c) { return "90555100000" + std::to_string(c); }
  static std::string customerChat(int c) { return customerPN(c) + "@s.whatsapp.net"; }

  // The shop's account, linked before: the world's companion device in the engine's store.
  void pairDevice() {
    WA w(nullptr);
    ASSERT_FALSE(w.Init(data));
    bridgetest::saveWorldCompanion(w, world);
  }

  // Starts the engine and waits until it has logged in for the n-th time.
  void start(int login) {
    engine = std::make_unique<EngineRun>(data, std::vector<std::string>{
                                                   "KVT_WA_CHAT_URL=" + world.facts()->chatURL,
                                                   "KVT_GEMINI_BASE_URL=" + gemini.baseURL(),
                                                   "KVT_WA_CA_FILE=" + world.caFile(),
                                                   "NO_PROXY=127.0.0.1",
                                                   "no_proxy=127.0.0.1",
                                               });
    ASSERT_TRUE(engine->alive());
    ASSERT_TRUE(world.login(login, 60s)) << "login " << login;
  }

  void say(int c, const std::string& id, const std::string& text) {
    WAWebProtobufsE2E::Message m;
    m.set_conversation(text);
    ::wa::binary::Attrs a;
    a.set("notify", "Müşteri " + std::to_string(c));
    ASSERT_FALSE(world.deliver(JID(customerPN(c), ::wa::DefaultUserServer), id, m.SerializeAsString(), a));
  }

  // A customer's picture with this caption, hosted on the world's media host, whose first answer
  // for it waits (until the world ends) when held; its path on the host.
  std::string showPicture(const std::string& pn, const std::string& id, const std::string& caption, bool held) {
    auto h = world.hostMedia(testing::pngOf(testing::blocks(40, 30, unsigned(id.size()))), "WhatsApp Image Keys");
    const std::string path = h.directPath.substr(0, h.directPath.find('?'));
    if (held) {
      ::wa::fakes::MediaFault hang;
      hang.delay = 10min;
      hang.times = 1;
      world.media().setFault(path, hang);
    }
    WAWebProtobufsE2E::Message m;
    auto* im = m.mutable_imagemessage();
    im->set_url(h.url);
    im->set_directpath(h.directPath);
    im->set_mediakey(h.mediaKey);
    im->set_fileencsha256(h.fileEncSHA256);
    im->set_filesha256(h.fileSHA256);
    im->set_filelength(h.fileLength);
    im->set_mimetype("image/png");
    im->set_caption(caption);
    ::wa::binary::Attrs a;
    a.set("notify", "Müşteri");
    EXPECT_FALSE(world.deliver(JID(pn, ::wa::DefaultUserServer), id, m.SerializeAsString(), a));
    return path;
  }
  bool asked(const std::string& path) {
    for (const auto& r : world.media().requests())
      if (r.path == path) return true;
    return false;
  }
  // Waits (real time) until pred holds.
  static bool eventually(const std::function<bool()>& pred, std::chrono::seconds cap = 60s) {
    auto until = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Every message the world saw receipted is stored exactly once.
  void expectReceiptedStoredOnce(const std::string& when) {
    std::set<std::string> ids;
    for (const auto& id : world.receiptedIds()) ids.insert(id);
    for (const auto& id : ids) {
      auto rows = qAll("SELECT COUNT(*) n FROM messages WHERE wa_id=?", {id});
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Int("n"), 1) << when << ": " << id << " was receipted";
    }
  }

  // How often each customer text was the new message of a model request.
  std::map<std::string, int> askedFor() {
    std::map<std::string, int> out;
    for (const auto& r : gemini.chatRequests()) {
      std::string text = fakes::lastContentText(r);
      for (size_t b = 0; b <= text.size();) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        if (line.rfind("m-", 0) == 0) ++out[line];
        b = e + 1;
      }
    }
    return out;
  }

  // Rounds of bursts from every customer with the engine killed at a random receipt of each.
  void killRounds(int rounds, int perCustomer) {
    std::mt19937 rng(std::random_device{}());
    int total = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // What the last run left unanswered is delivered again at the login.
      start(round + 1);
      const size_t receiptedBefore = world.receiptedIds().size();
      for (int k = 0; k < perCustomer; ++k)
        for (int c = 0; c < kCustomers; ++c) {
          std::string id = "R" + std::to_string(round) + "C" + std::to_string(c) + "K" + std::to_string(k);
          say(c, id, "m-" + id);
        }
      total += perCustomer * kCustomers;
      const size_t at = receiptedBefore + std::uniform_int_distribution<size_t>(0, perCustomer * kCustomers)(rng);
      ASSERT_TRUE(eventually([&] { return world.receiptedIds().size() >= at; }));
      engine->kill9();
      expectReceiptedStoredOnce("after the kill of round " + std::to_string(round));
    }
    // The last start: everything is answered by the engine, and each text was asked for once.
    start(rounds + 1);
    ASSERT_TRUE(eventually([&] { return world.unanswered().empty(); })) << world.unanswered().size() << " unanswered";
    expectReceiptedStoredOnce("at the end");
    EXPECT_EQ(qAll("SELECT COUNT(*) n FROM messages WHERE direction='in'").at(0).Int("n"), total);
    ASSERT_TRUE(eventually([&] { return qAll("SELECT 1 FROM messages WHERE direction='in' AND processed=0").empty(); }));
    auto asked = askedFor();
    for (const auto& [text, n] : asked) EXPECT_EQ(n, 1) << text << " answered " << n << " times";
    std::printf("%d kill rounds: %d messages, %zu receipts, %zu asked for, %zu model requests\n", rounds, total,
                world.receiptedIds().size(), asked.size(), gemini.chatRequests().size());
  }

  fs::path data;
  ::wa::fakes::World world;
  fakes::FakeGemini gemini;
  std::unique_ptr<EngineRun> engine;
};

TEST_F(EngineWire, KilledDuringBurstsNothingReceiptedIsLostOrAnsweredTwice) { killRounds(3, 3); }

// Killed while every customer's picture is still being fetched: after the restart each picture
// is fetched, kept and answered once.
TEST_F(EngineWire, KilledWithPicturesPendingEachIsFetchedAndAnsweredOnce) {
  start(1);
  std::vector<std::string> paths;
  for (int c = 0; c < kCustomers; ++c) {
    std::string id = "PIC" + std::to_string(c);
    // The first fetch of each picture never ends.
    paths.push_back(showPicture(customerPN(c), id, "m-" + id, true));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : paths)
      if (!asked(p)) return false;
    return true;
  })) << "every chat's picture is being fetched at once";
  engine->kill9();
  expectReceiptedStoredOnce("after the kill");
  EXPECT_EQ(qAll("SELECT COUNT(*) n FROM media_pending").at(0).Int("n"), kCustomers);

  start(2);
  ASSERT_TRUE(eventually([&] { return qAll("SELECT 1 FROM media_pending").empty(); }));
  ASSERT_TRUE(eventually([&] { return askedFor().size() == size_t(kCustomers); })) << "each picture's turn ran";
  expectReceiptedStoredOnce("at the end");
  for (int c = 0; c < kCustomers; ++c) {
    auto rows = qAll("SELECT * FROM messages WHERE wa_id=?", {"PIC" + std::to_string(c)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Str("kind"), "image");
    EXPECT_FALSE(rows[0].Str("media").empty());
    EXPECT_EQ(rows[0].Str("media_state"), "");
  }
  ASSERT_TRUE(eventually([&] { return qAll("SELECT 1 FROM messages WHERE direction='in' AND processed=0").empty(); }));
  for (const auto& [text, n] : askedFor()) EXPECT_EQ(n, 1) << text << " answered " << n << " times";
}

// Thirty customers send a picture at once while one customer's picture host never answers:
// every other customer gets one answer all the same.
TEST_F(EngineWire, ThirtyCustomersAtOnceEachGetOneAnswerWhileOneHostHangs) {
  constexpr int kMany = 30;
  auto manyPN = [](int c) { return "9055520" + std::to_string(10000 + c); };
  // Each writes once, so each may be known by a LID too, and the answers reach them.
  for (int c = 0; c < kMany; ++c) world.addContact(manyPN(c), std::to_string(400000000 + c), "Müşteri");
  start(1);
  for (int c = 0; c < kMany; ++c) {
    std::string id = "MANY" + std::to_string(c);
    showPicture(manyPN(c), id, "m-" + id, c == 0);
  }
  ASSERT_TRUE(eventually([&] { return askedFor().size() == size_t(kMany - 1); }, 180s))
      << askedFor().size() << " chats answered";
  expectReceiptedStoredOnce("with one host hanging");
  auto asked = askedFor();
  EXPECT_EQ(asked.count("m-MANY0"), 0u) << "its picture is still being fetched";
  for (int c = 1; c < kMany; ++c) EXPECT_EQ(asked["m-MANY" + std::to_string(c)], 1) << c;
  EXPECT_EQ(qAll("SELECT COUNT(*) n FROM media_pending").at(0).Int("n"), 1);
  // One answer sent to each customer whose picture came.
  auto sentTo = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& r : qAll("SELECT jid, COUNT(*) n FROM messages WHERE author='temsilci' GROUP BY jid"))
      out[r.Str("jid")] = r.Int("n");
    return out;
  };
  ASSERT_TRUE(eventually([&] { return sentTo().size() == size_t(kMany - 1); }, 120s)) << sentTo().size() << " answered";
  for (const auto& [jid, n] : sentTo()) EXPECT_EQ(n, 1) << jid;
  EXPECT_EQ(sentTo().count(manyPN(0) + "@s.whatsapp.net"), 0u);
}

// The figures of the issue's acceptance: run with --gtest_also_run_disabled_tests.
TEST_F(EngineWire, DISABLED_TwentyKillRounds) { killRounds(20, 6); }

// 100,000 notifications with a customer's message in the middle, the engine's threads and
// memory sampled on the way (KVT_ENGINE_UNDER_TEST may name a release build).
TEST_F(EngineWire, DISABLED_AFloodOfNotifications) {
  start(1);
  ASSERT_TRUE(eventually([&] { return world.upload().has_value(); }));
  auto conn = world.current();
  // Counted as they come, without going over the connection's record again and again.
  auto acks = std::make_shared<std::atomic<size_t>>(0);
  conn->addResponder([acks](::wa::fakes::ServerConn&, const ::wa::binary::Node& n) {
    if (n.Tag == "ack") ++*acks;
    return false;
  });
  ASSERT_TRUE(eventually([&] { return engine->status("Threads") > 0; }));
  std::this_thread::sleep_for(3s);  // idle figures after the login's own work
  const long long idleThreads = engine->status("Threads"), idleRss = engine->status("VmRSS");
  long long peakThreads = idleThreads, peakRss = idleRss;
  const JID someone(customerPN(0), ::wa::DefaultUserServer);
  const int total = 100'000;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    if (i == total / 2) say(1, "MIDDLE", "m-ortada");
    ::wa::binary::Node set{"set", {{"jid", someone}, {"id", std::to_string(i)}}, {}};
    ASSERT_FALSE(conn->send(::wa::binary::Node{
        "notification",
        {{"id", "FLOOD" + std::to_string(i)}, {"type", "picture"}, {"from", someone}, {"t", "1700000000"}},
        ::wa::binary::Nodes{set}}));
    if (i % 1000 == 0) {
      peakThreads = std::max(peakThreads, engine->status("Threads"));
      peakRss = std::max(peakRss, engine->status("VmRSS"));
    }
  }
  auto sent = std::chrono::steady_clock::now();
  bool stored = eventually([&] {
    peakThreads = std::max(peakThreads, engine->status("Threads"));
    peakRss = std::max(peakRss, engine->status("VmRSS"));
    return world.receipted("MIDDLE");
  }, 600s);
  auto middle = std::chrono::steady_clock::now();
  bool more = eventually([&] {
    peakThreads = std::max(peakThreads, engine->status("Threads"));
    peakRss = std::max(peakRss, engine->status("VmRSS"));
    return acks->load() >= size_t(total);
  }, 600s);
  auto all = std::chrono::steady_clock::now();
  auto secs = [&](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("flood: threads %lld idle, %lld peak; memory %lld kB idle, %lld kB peak (+%lld kB); sent in %.1f s, "
              "middle stored after %.1f s, %zu acks after %.1f s; logins %d\n",
              idleThreads, peakThreads, idleRss, peakRss, peakRss - idleRss, secs(started, sent),
              secs(started, middle), acks->load(), secs(started, all), world.logins());
  EXPECT_TRUE(stored);
  EXPECT_TRUE(more);
  EXPECT_EQ(qAll("SELECT COUNT(*) n FROM messages WHERE wa_id='MIDDLE'").at(0).Int("n"), 1);
  EXPECT_EQ(world.logins(), 1) << "the keep-alive kept the connection";
  EXPECT_LT(peakThreads, 300);
  EXPECT_LT(peakRss - idleRss, 100 * 1024);
}

}  // namespace
}  // namespace kvt::enginewire
