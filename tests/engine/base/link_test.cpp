/*
 * Drives Link from both ends in memory: a Feed plays the incoming byte stream and a Sink records
 * each written frame by its position. Most tests run Serve on its own thread, push JSON lines,
 * wait for a frame by index, then close the feed so that Serve returns and the thread can be
 * joined. The same channel carries two kinds of traffic: calls with an "id" that a handler
 * answers, and requests with a "rid" that wait for a reply. Frame positions and rids both count up
 * through a test, so an added call or request shifts the numbers after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <thread>

#include "base/link.h"
#include "base/secrets.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

// Collects written frames; lets a test wait for them.
struct Sink {
  // Guards lines, which link threads append to while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this Sink, so the Sink must outlive each Link that
  // writes through it. Tests declare it first for that reason.
  LineWriter writer() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
      cv.notify_all();
    };
  }
  // Waits up to five seconds for the frame at position i, counted from 0. Frames are not consumed,
  // so the same index can be read again. On a timeout it returns null instead of hanging, and the
  // caller's comparison fails.
  json waitFrame(size_t i) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return lines.size() > i; })) return nullptr;
    EXPECT_EQ(lines[i].back(), '\n');
    return json::parse(lines[i]);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
};

// Input fed line by line from the test.
struct Feed {
  // Guards data and closed, shared by the pushing test and the reading link.
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool closed = false;
  void push(const std::string& s) {
    std::lock_guard lk(mu);
    data += s;
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  // Blocks until bytes arrive or the feed is closed. Bytes pushed before close() are still
  // delivered first; 0, the end of input, is returned only once data is empty. A read hands over
  // at most n bytes, so a line may arrive in pieces or together with others.
  ByteReader reader() {
    return [this](char* buf, size_t n) -> long {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !data.empty() || closed; });
      if (data.empty()) return 0;
      size_t k = std::min(n, data.size());
      std::memcpy(buf, data.data(), k);
      data.erase(0, k);
      return static_cast<long>(k);
    };
  }
};

TEST(Link, CallsRunConcurrentlyAndCrashesBecomeErrors) {
  Sink out;
  Feed in;
  auto link = std::make_shared<Link>(out.writer());
  std::mutex gate;
  // Held by the test so that the "slow" call cannot finish. The answer to id 2 can then arrive
  // first only if calls do not wait for each other.
  gate.lock();
  std::thread server([&] {
    link->Serve(in.reader(), [&](const std::string& ch, const std::vector<json>& args) -> Result<json> {
      if (ch == "slow") {
        std::lock_guard lk(gate);
        return json("slow done");
      }
      if (ch == "crash-text") throw std::string("abc");
      if (ch == "crash-std") throw std::runtime_error("kırıldı");
      if (ch == "nan") return json(std::nan(""));
      // Carries a value and an error at once; the expected frame for id 5 shows that the error
      // wins.
      if (ch == "both") return Result<json>(json(1), Error("yalnız hata"));
      if (ch == "count") return json(args.size());
      return json(nullptr);
    });
  });
  in.push(R"({"id":1,"ch":"slow","args":[]})" "\n" R"({"id":2,"ch":"fast"})" "\n");
  EXPECT_EQ(out.waitFrame(0), json::parse(R"({"id":2,"ok":true,"out":null})"));
  gate.unlock();
  EXPECT_EQ(out.waitFrame(1), json::parse(R"({"id":1,"ok":true,"out":"slow done"})"));

  // Ends in a carriage return and line feed, which must be accepted like a plain line feed.
  in.push(R"({"id":3,"ch":"crash-text"})" "\r\n");
  EXPECT_EQ(out.waitFrame(2), json::parse(R"({"id":3,"ok":false,"error":"iç hata: abc"})"));
  in.push(R"({"id":4,"ch":"crash-std"})" "\n");
  EXPECT_EQ(out.waitFrame(3), json::parse(R"({"id":4,"ok":false,"error":"iç hata: kırıldı"})"));
  in.push(R"({"id":5,"ch":"both"})" "\n");
  EXPECT_EQ(out.waitFrame(4), json::parse(R"({"id":5,"ok":false,"error":"yalnız hata"})"));

  // An answer that cannot be encoded: the log event, then an answer of its own.
  in.push(R"({"id":6,"ch":"nan"})" "\n");
  // JSON has no NaN, so this one call yields two frames: the log event at 5 and the failed answer
  // at 6. Later indexes in this test count both.
  json logEv = out.waitFrame(5);
  EXPECT_EQ(logEv["ev"], "log");
  EXPECT_EQ(logEv["p"].get<std::string>().rfind("json: ", 0), 0u);
  json ans = out.waitFrame(6);
  EXPECT_EQ(ans["id"], 6);
  EXPECT_EQ(ans["ok"], false);

  // Lines of the wrong shape are dropped; a last line without a line feed still counts.
  in.push("{}\n" R"({"id":"7","ch":"count"})" "\n" R"({"id":null})" "\n" R"({"id":8,"args":"x"})" "\n");
  // Id 9 is the only call here that gets an answer. The lines before it have no id, a text id, a
  // null id, or a numeric id without a channel.
  in.push(R"({"id":9,"ch":"count","args":[1,2,3]})");
  in.close();
  server.join();
  EXPECT_EQ(out.waitFrame(7), json::parse(R"({"id":9,"ok":true,"out":3})"));
  while (link->running() > 0) std::this_thread::sleep_for(1ms);
  // Frames 0 to 7 are accounted for. Waiting for running() to reach zero first gives an unexpected
  // answer to a dropped line the chance to show up.
  EXPECT_EQ(out.count(), 8u);
}

TEST(Link, SecretCallsTheShellLeavesUnansweredEndWithTheOwnersText) {
  Sink out;
  Feed in;
  auto link = std::make_shared<Link>(out.writer());
  std::thread server([&] { link->Serve(in.reader(), [](auto&, auto&) -> Result<json> { return json(nullptr); }); });
  // A keyring that waits for an unlock: the shell never answers.
  shellSecrets secrets(link, 200ms);
  // Each of these three calls waits out the 200 ms limit and uses up one rid, 1 to 3, and one
  // frame, 0 to 2. The next request is therefore frame 3 with rid 4.
  EXPECT_EQ(secrets.Set("profile:a", "anahtar").message(), kSecretStoreSilent);
  EXPECT_EQ(secrets.Get("profile:a").err.message(), kSecretStoreSilent);
  EXPECT_FALSE(secrets.Has("profile:a"));
  // The late answers are dropped; the next call gets its own.
  for (int rid = 1; rid <= 3; ++rid) in.push(json{{"rid", rid}, {"ok", true}, {"out", "geç"}}.dump() + "\n");
  std::string got;
  std::thread t([&] { got = secrets.Get("profile:b").value; });
  // Wait for the request to be written before answering it; a reply pushed earlier would find no
  // request waiting for rid 4.
  EXPECT_EQ(out.waitFrame(3)["rid"], 4);
  in.push(R"({"rid":4,"ok":true,"out":"zamanında"})" "\n");
  t.join();
  EXPECT_EQ(got, "zamanında");
  // Other refusals keep their own text.
  std::thread u([&] { EXPECT_EQ(secrets.Set("profile:c", "x").message(), "kırık"); });
  EXPECT_EQ(out.waitFrame(4)["rid"], 5);
  in.push(R"({"rid":5,"ok":false,"error":"kırık"})" "\n");
  u.join();
  in.close();
  server.join();
}

// Two requests are open at once and are answered in reverse order, so a link that paired replies
// by arrival would hand the secret to the wrong caller. The table then covers how a reply's shape
// decides between success, an untouched destination and an error.
TEST(Link, RequestsMatchRepliesByRid) {
  Sink out;
  Feed in;
  auto link = std::make_shared<Link>(out.writer());
  std::thread server([&] { link->Serve(in.reader(), [](auto&, auto&) -> Result<json> { return json(nullptr); }); });

  shellSecrets secrets(link);
  std::string got;
  bool has = true;
  std::thread a([&] { got = secrets.Get("profile:a").value; });
  json r1 = out.waitFrame(0);
  EXPECT_EQ(r1, json::parse(R"({"rid":1,"req":"secret:get","args":["profile:a"]})"));
  std::thread b([&] { has = secrets.Has("profile:b"); });
  json r2 = out.waitFrame(1);
  EXPECT_EQ(r2["rid"], 2);
  in.push(R"({"rid":2,"ok":false,"error":"İşletim sistemi anahtar deposu okunamadı: x"})" "\n");
  in.push(R"({"rid":1,"ok":true,"out":"s3cr3t","id":77})" "\n");  // rid wins over id
  a.join();
  b.join();
  EXPECT_EQ(got, "s3cr3t");
  // has starts as true, so this proves that the failed reply really turned into false.
  EXPECT_FALSE(has);

  struct Case {
    const char* reply;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"ok":true,"out":null})", true, "önce"},  // destination left as it was
      {R"({"ok":true})", true, "önce"},
      {R"({"ok":true,"out":"yeni"})", true, "yeni"},
      {R"({"ok":false,"error":""})", false, ""},
      {R"({"ok":false,"error":"kırık"})", false, "kırık"},
      {R"({"ok":true,"out":42})", false, ""},  // cannot decode into text
  };
  // Frames 0 and 1 were the two requests above. The six cases use frames 2 to 7 and rids 3 to 8,
  // which makes the timed-out request below rid 9.
  size_t next = 2;
  for (const auto& c : cases) {
    std::string dest = "önce";
    Error err;
    // Request blocks until its reply comes, so it needs its own thread while the test answers. The
    // join must come before err and dest are read.
    std::thread t([&] { err = link->Request("secret:get", json::array({"x"}), dest); });
    json req = out.waitFrame(next++);
    json reply = json::parse(c.reply);
    // Copies the rid from the request actually sent, so the table rows need not know their number.
    reply["rid"] = req["rid"];
    in.push(reply.dump() + "\n");
    t.join();
    EXPECT_EQ(err.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(dest, c.text) << c.reply;
    } else if (!c.text.empty()) {
      EXPECT_EQ(err.message(), c.text);
    }
  }

  // No reply in time: the request fails with the link's text and a late reply is dropped.
  link->setRequestTimeout(50ms);
  auto late = link->Request("dialog:save", json::array());
  EXPECT_EQ(late.err.message(), "kabuk cevap vermedi: dialog:save");
  in.push(R"({"rid":9,"ok":true,"out":"late"})" "\n");
  in.close();
  server.join();
}

TEST(Link, LinesUpTo64MiBAreReadLongerOnesEndTheReading) {
  Sink out;
  Link link(out.writer());
  // 2 << 20 is 2097152 characters, the size the handler reports back. The line is far larger than
  // a small read buffer yet within the limit.
  std::string big = R"({"id":1,"ch":"x","args":[")" + std::string(2 << 20, 'y') + "\"]}\n";
  // The text alone is 16 bytes over kMaxLine. Serve stops there, so the valid line with id 3 is
  // never handled.
  std::string huge = R"({"id":2,"ch":"x","args":[")" + std::string(Link::kMaxLine + 16, 'z') + "\"]}\n";
  std::string after = R"({"id":3,"ch":"x"})" "\n";
  std::string all = big + huge + after;
  size_t off = 0;
  int calls = 0;
  std::mutex mu;
  link.Serve(
      [&](char* buf, size_t n) -> long {
        // Once everything is handed out k is 0, which the link takes as the end of input.
        size_t k = std::min(n, all.size() - off);
        std::memcpy(buf, all.data() + off, k);
        off += k;
        return static_cast<long>(k);
      },
      [&](const std::string&, const std::vector<json>& args) -> Result<json> {
        std::lock_guard lk(mu);
        ++calls;
        return json(args.at(0).get<std::string>().size());
      });
  EXPECT_EQ(out.waitFrame(0), json::parse(R"({"id":1,"ok":true,"out":2097152})"));
  while (link.running() > 0) std::this_thread::sleep_for(1ms);
  // calls is read without the mutex, which is fine only because the wait above lets the handler
  // finish first.
  EXPECT_EQ(calls, 1) << "reading stopped at the over-long line";
}

TEST(Link, DeeplyNestedLinesAreRefusedWithoutDecoding) {
  Sink out;
  Link link(out.writer());
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // The surrounding object is one level itself, so kMaxJsonDepth - 1 brackets bring the line
  // exactly to the cap.
  const std::string limit = std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  std::string all = R"({"ch":"x","args":)" + deep + R"(,"id":1})" "\n" +          // id after the deep part
                    R"({"id":2,"ch":"x","args":[)" + deep + "]}\n" +              // args too deep
                    R"({"rid":5,"id":3,"args":)" + deep + "}\n" +                // a reply: dropped
                    R"({"id":4,"ch":"x","args":)" + limit + "}\n" +              // just within the cap
                    R"({"id":5,"ch":"x","args":["[[[[{{{{)" + std::string(100, '[') + "\"]}\n";  // brackets in a text
  size_t off = 0;
  std::mutex mu;
  std::vector<int64_t> handled;
  link.Serve(
      [&](char* buf, size_t n) -> long {
        size_t k = std::min(n, all.size() - off);
        std::memcpy(buf, all.data() + off, k);
        off += k;
        return static_cast<long>(k);
      },
      [&](const std::string&, const std::vector<json>& args) -> Result<json> {
        std::lock_guard lk(mu);
        return json(args.size());
      });
  // Answers may come in a different order from the lines, so they are collected by id before being
  // compared.
  std::map<int64_t, json> byId;
  for (size_t i = 0; i < 4; ++i) {
    json f = out.waitFrame(i);
    byId[f["id"].get<int64_t>()] = f;
  }
  while (link.running() > 0) std::this_thread::sleep_for(1ms);
  // Ids 1, 2, 4 and 5 are answered. The line with a rid counts as a reply although it also has an
  // id, so it produces no frame.
  EXPECT_EQ(out.count(), 4u);
  const json refused = {{"ok", false}, {"error", "JSON en çok 64 düzey iç içe olabilir"}};
  for (int64_t id : {1, 2}) {
    json want = refused;
    want["id"] = id;
    EXPECT_EQ(byId[id], want) << id;
  }
  EXPECT_EQ(byId[4]["ok"], true);
  // The brackets inside the text are not nesting: args holds one string, hence 1.
  EXPECT_EQ(byId[5], (json{{"id", 5}, {"ok", true}, {"out", 1}}));
}

// Counts this process's threads through the Linux /proc file system, where each thread has one
// entry.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Link, HangingCallsAreBoundedAndTheRestRefusedAtOnce) {
  Sink out;
  Feed in;
  auto link = std::make_shared<Link>(out.writer());
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Measured before the server thread starts, so that thread has to be covered by the allowance in
  // the check below.
  const size_t before = threadCount();
  std::thread server([&] {
    link->Serve(in.reader(), [&](const std::string&, const std::vector<json>&) -> Result<json> {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
      return json("bitti");
    });
  });
  constexpr int kCalls = 2000;
  std::string lines;
  for (int i = 0; i < kCalls; ++i) lines += json{{"id", i}, {"ch", "bekle"}}.dump() + "\n";
  in.push(lines);
  // Accepted calls cannot answer while open is false. The first kCalls - kMaxRunning frames must
  // therefore all be refusals, and receiving them proves that busy slots do not delay a refusal.
  const size_t refused = kCalls - Link::kMaxRunning;
  for (size_t i = 0; i < refused; ++i) {
    json f = out.waitFrame(i);
    ASSERT_EQ(f["ok"], false) << f;
    ASSERT_EQ(f["error"], Link::kBusy);
  }
  EXPECT_EQ(link->running(), Link::kMaxRunning);
  EXPECT_LE(threadCount(), before + Link::kMaxRunning + 2);
  {
    // Set under the mutex so that a handler between checking open and going to sleep cannot miss
    // the wake-up.
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  for (size_t i = refused; i < kCalls; ++i) ASSERT_EQ(out.waitFrame(i)["out"], "bitti");
  // Freed slots take new calls again.
  in.push(R"({"id":5000,"ch":"bekle"})" "\n");
  EXPECT_EQ(out.waitFrame(kCalls), (json{{"id", 5000}, {"ok", true}, {"out", "bitti"}}));
  in.close();
  server.join();
}

// No one serves this link, so the four requests simply time out after 1 ms. Their frames are
// written in an unpredictable order, which is why the rids are sorted before the comparison: each
// number from 1 to 4 must appear once.
TEST(Link, RidsCountFromOneAcrossTasks) {
  Sink out;
  auto link = std::make_shared<Link>(out.writer());
  link->setRequestTimeout(1ms);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { link->Request("secret:has", json::array({"a"})); });
  for (auto& t : ts) t.join();
  std::vector<int64_t> rids;
  for (size_t i = 0; i < 4; ++i) rids.push_back(out.waitFrame(i)["rid"]);
  std::sort(rids.begin(), rids.end());
  EXPECT_EQ(rids, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(Ports, MemorySecretsAndNoDialogs) {
  memSecrets m;
  EXPECT_EQ(m.Get("never").value, "");
  // A missing key is an empty value without an error, not a failure.
  EXPECT_FALSE(m.Get("never").err);
  EXPECT_FALSE(m.Set("k", "v"));
  EXPECT_TRUE(m.Has("k"));
  // Storing an empty text succeeds and makes the key count as absent.
  EXPECT_FALSE(m.Set("k", ""));
  EXPECT_FALSE(m.Has("k"));
  noDialogs d;
  EXPECT_EQ(d.Open(true, {}).err.message(), "bu çalışma kipinde dosya penceresi yok");
  EXPECT_EQ(d.Save("a.xlsx", {}).err.message(), "bu çalışma kipinde dosya penceresi yok");
}

}  // namespace
}  // namespace kvt
