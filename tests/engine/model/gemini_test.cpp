/*
 * Runs the Gemini adapter against a fake server on the loopback address and checks both
 * directions: the HTTP request it sends and how it turns the answer into text, tool calls, usage
 * or an error. The fixture points the adapter at the fake through an environment variable. A test
 * first scripts replies, then calls the model, then reads back the requests the fake recorded, so
 * the replies have to be queued before the call. The tests at the end build request bodies or read
 * the provider table directly and need no server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_gemini.h"
#include "model/gemini.h"

namespace kvt {
namespace {

using fakes::FakeGemini;

// A value distinctive enough to search for: the tests look for it in request bodies and error
// texts, where it must not turn up, and in the header, where it must.
const std::string kKey = "AIza-test-key-123";

// Wall clock rather than steady clock, because generated tool call identifiers carry a Unix time
// and are compared with this.
int64_t nowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds one fake server, one adapter and one profile for a test. Members are destroyed in reverse
// order, so the adapter goes before the server it talks to; keep `fake` declared first.
class GeminiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs after the members are built, so the adapter has to look the variable up when it is
    // called, not when it is constructed.
    setenv("KVT_GEMINI_BASE_URL", fake.baseURL().c_str(), 1);
    // A proxy in the environment must not catch the loopback fake.
    setenv("NO_PROXY", "127.0.0.1", 1);
    // Both spellings are set because HTTP clients differ in which one they look at.
    setenv("no_proxy", "127.0.0.1", 1);
    profile.ID = "a";
    // Chat accepts this type only; ChatRefusesBeforeAnyRequest changes it to see the refusal.
    profile.Type = "gemini";
    profile.Name = "Ana";
    profile.Model = "gemini-3.1-flash-lite";
  }
  // The fake's address dies with the fixture, so it must not stay behind for the next test in the
  // same process.
  void TearDown() override { unsetenv("KVT_GEMINI_BASE_URL"); }

  // A fresh deadline is made per call, so a test with several calls gives them 20 seconds apiece,
  // and a call that hangs ends as an error instead of blocking the run.
  CallCtx ctx() { return CallCtx::withTimeout(std::chrono::seconds(20)); }

  Result<ChatResp> chat(const ChatReq& req) { return model.Chat(ctx(), profile, kKey, req); }

  FakeGemini fake;
  geminiModel model;
  Profile profile;
};

// Without text this makes a message with no content at all, the case the adapter has to fill with
// "…".
Msg chatMsg(std::string role, std::string text = "") {
  Msg m;
  m.Role = std::move(role);
  m.Text = std::move(text);
  return m;
}

// The identifier is built from m.Name, not from `name`, which has been moved from by then: "stok"
// gives "call-of-stok". The expected bodies contain no such identifier; a result is matched to its
// call by name.
Msg toolMsg(std::string name, json result) {
  Msg m = chatMsg("tool");
  m.Name = std::move(name);
  m.ToolCallID = "call-of-" + m.Name;
  m.Result = std::move(result);
  return m;
}

// One conversation covers the rules for building a request: roles, attachments, tool calls and
// results, dropped and empty messages, and native content. The body is then compared part by part.
TEST_F(GeminiTest, ChatSendsTheRequestBodyFieldByField) {
  fake.pushChat(fakes::textReply("tamam"));

  ChatReq req;
  req.System = "Sen bir satış asistanısın.";
  Msg first = chatMsg("user", "Bu çanta var mı?");
  // The length is given because the bytes contain a zero: built from the bare literal, the string
  // would end after two bytes. All four must arrive, as "/9gAAQ==" in base64.
  first.Images = {{"image/jpeg", std::string("\xff\xd8\x00\x01", 4)}, {"image/png", "PNG"}};
  first.Audio = Blob{"audio/ogg", "ses!"};
  Msg calls = chatMsg("assistant", "Bakıyorum");
  calls.ToolCalls = {{"id-1", "urun_ara", {{"q", "çanta"}}}, {"id-2", "stok", json::object()}};
  // When Native is set it is sent in place of the message's own text and tool calls, so neither
  // this text nor "never_sent" may appear in the body.
  Msg native = chatMsg("assistant", "this text is not sent");
  native.ToolCalls = {{"id-3", "never_sent", json::object()}};
  native.Native = json{{"role", "model"},
                       {"parts", {{{"text", "asıl"}, {"thoughtSignature", "c2ln"}}}}};
  // Ten messages become eight contents. The two neighbouring tool results share one user turn, and
  // the system message is dropped because the system text travels separately. The last tool result
  // follows a user text, not another result, so it gets a turn of its own.
  req.Messages = {first,
                  calls,
                  toolMsg("urun_ara", {{"ok", true}, {"items", {1, 2}}}),
                  toolMsg("stok", 3),
                  chatMsg("system", "dropped"),
                  chatMsg("user"),
                  chatMsg("assistant"),
                  native,
                  chatMsg("user", "peki"),
                  toolMsg("geç", nullptr)};
  req.Tools = {{"urun_ara", "Katalogda arar",
                {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}},
               {"stok", "Stok sorar", {{"type", "object"}}}};

  auto r = chat(req);
  ASSERT_TRUE(r.ok()) << r.err.message();

  auto reqs = fake.chatRequests();
  // An assertion that stops the test, since the next line takes the first element.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& rq = reqs[0];
  EXPECT_EQ(rq.path, "/v1beta/models/gemini-3.1-flash-lite:generateContent");
  EXPECT_EQ(rq.header("x-goog-api-key"), kKey);
  EXPECT_TRUE(rq.query.empty());
  // The key travels in the header alone; the query is empty and the body must not hold it either.
  EXPECT_EQ(rq.body.find(kKey), std::string::npos);
  EXPECT_EQ(rq.header("content-type"), "application/json");

  json body = rq.json();
  ASSERT_TRUE(body.is_object()) << rq.body;
  // Parsing and dumping again gives the same bytes only if the adapter wrote no extra spaces and
  // kept the key order of the json type.
  EXPECT_EQ(rq.body, body.dump()) << "compact, keys in order";
  // The four are systemInstruction, generationConfig, tools and contents. The count catches a
  // field that none of the comparisons below would look at.
  EXPECT_EQ(body.size(), 4u) << body.dump();
  EXPECT_EQ(body["systemInstruction"],
            json::parse(R"({"role":"user","parts":[{"text":"Sen bir satış asistanısın."}]})"));
  EXPECT_EQ(body["generationConfig"], json::parse(R"({"temperature":0.6})"));
  EXPECT_EQ(body["tools"], json::parse(R"([{"functionDeclarations":[
      {"name":"urun_ara","description":"Katalogda arar",
       "parametersJsonSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
      {"name":"stok","description":"Stok sorar","parametersJsonSchema":{"type":"object"}}]}])"));

  // Tool results are wrapped in an object under "result" whatever their type, so the number 3 and
  // even null stay valid responses. The empty user and assistant messages appear as "…" in their
  // places.
  json want = json::parse(R"([
    {"role":"user","parts":[{"text":"Bu çanta var mı?"},
      {"inlineData":{"mimeType":"image/jpeg","data":"/9gAAQ=="}},
      {"inlineData":{"mimeType":"image/png","data":"UE5H"}},
      {"inlineData":{"mimeType":"audio/ogg","data":"c2VzIQ=="}}]},
    {"role":"model","parts":[{"text":"Bakıyorum"},
      {"functionCall":{"name":"urun_ara","args":{"q":"çanta"}}},
      {"functionCall":{"name":"stok","args":{}}}]},
    {"role":"user","parts":[
      {"functionResponse":{"name":"urun_ara","response":{"result":{"ok":true,"items":[1,2]}}}},
      {"functionResponse":{"name":"stok","response":{"result":3}}}]},
    {"role":"user","parts":[{"text":"…"}]},
    {"role":"model","parts":[{"text":"…"}]},
    {"role":"model","parts":[{"text":"asıl","thoughtSignature":"c2ln"}]},
    {"role":"user","parts":[{"text":"peki"}]},
    {"role":"user","parts":[{"functionResponse":{"name":"geç","response":{"result":null}}}]}
  ])");
  // The sizes must agree before the loop: indexing a non-const json array past its end would add
  // null elements instead of failing.
  ASSERT_EQ(body["contents"].size(), want.size()) << body["contents"].dump(1);
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(body["contents"][i], want[i]) << "content " << i;
}

TEST_F(GeminiTest, ChatWithoutToolsSendsNoToolDeclarations) {
  fake.pushChat(fakes::textReply("tamam"));
  ChatReq req;
  req.System = "s";
  req.Messages = {chatMsg("user", "merhaba")};
  ASSERT_TRUE(chat(req).ok());
  json body = fake.chatRequests().at(0).json();
  // The field has to be absent, not present with an empty list; the count of three below confirms
  // that nothing replaces it.
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body.size(), 3u) << body.dump();
}

TEST_F(GeminiTest, ChatReadsTextToolCallsUsageAndNative) {
  // The parts mix what must be left out of the text with what must be joined. The thought is
  // skipped; "  Merhaba" and " dünya \n" with its no-break space are joined across the calls
  // between them, then trimmed at both ends to "Merhaba dünya".
  json content = json::parse(R"({"role":"model","parts":[
      {"text":"düşünce","thought":true},
      {"text":"  Merhaba"},
      {"functionCall":{"name":"urun_ara","args":{"q":"çanta","n":2}}},
      {"functionCall":{"id":"abc","name":"stok"}, "thoughtSignature":"eA=="},
      {"text":" dünya \n\u00a0"}]})");
  fake.pushChat(fakes::rawReply(
      {{"candidates", {{{"content", content}}}},
       {"usageMetadata", fakes::usageMeta(100, 20, /*thoughts=*/7, /*cached=*/40)}}));

  ChatReq req;
  req.Messages = {chatMsg("user", "x")};
  // Taken on both sides of the call, so that the time inside the generated identifier can be
  // checked as a range.
  int64_t before = nowUnixMs();
  auto r = chat(req);
  int64_t after = nowUnixMs();
  ASSERT_TRUE(r.ok()) << r.err.message();

  EXPECT_EQ(r.value.Text, "Merhaba dünya");
  ASSERT_EQ(r.value.ToolCalls.size(), 2u);
  // No identifier from the API: "call_" part index "_" the request's start time.
  const std::string& gen = r.value.ToolCalls[0].ID;
  // A search limited to position 0 is a test for the prefix. The index is 2 because the thought
  // and the text before the call count as parts too.
  ASSERT_EQ(gen.rfind("call_2_", 0), 0u) << gen;
  // The prefix "call_2_" is seven characters long, so the time starts at position 7.
  int64_t t = std::stoll(gen.substr(7));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(r.value.ToolCalls[0].Name, "urun_ara");
  EXPECT_EQ(r.value.ToolCalls[0].Args, json::parse(R"({"q":"çanta","n":2})"));
  EXPECT_EQ(r.value.ToolCalls[1].ID, "abc");
  // This call came without "args"; it must read as an empty object, not as null.
  EXPECT_EQ(r.value.ToolCalls[1].Args, json::object());

  EXPECT_EQ(r.value.Usage.Input, 100);
  // Thinking tokens count as output: 20 + 7 = 27.
  EXPECT_EQ(r.value.Usage.Output, 27);
  EXPECT_EQ(r.value.Usage.Cached, 40);
  ASSERT_TRUE(r.value.Native.has_value());
  // The native content keeps the thought and the signature that the text and tool calls leave out.
  EXPECT_EQ(*r.value.Native, content);
  EXPECT_GE(r.value.Ms, 0);
  // Both times are cut to whole milliseconds, so their difference can be up to almost one
  // millisecond shorter than the real duration; the extra 1 allows for that.
  EXPECT_LE(r.value.Ms, after - before + 1);

  // The native content goes back unchanged on the next call of the turn.
  fake.pushChat(fakes::textReply("ok"));
  Msg back = chatMsg("assistant", r.value.Text);
  back.ToolCalls = r.value.ToolCalls;
  back.Native = r.value.Native;
  req.Messages.push_back(back);
  ASSERT_TRUE(chat(req).ok());
  // Content 0 is the user's "x"; content 1 must be the model's turn as received, even though the
  // text and tool calls were set on the message as well.
  EXPECT_EQ(fake.chatRequests().at(1).json()["contents"][1], content);
}

// An answer with nothing to say is a success, not an error. Native still becomes a well-formed
// model turn: missing content gives an empty parts list, and a missing role is filled in as
// "model".
TEST_F(GeminiTest, ChatAnswerEdgeCases) {
  struct Case {
    const char* name;
    json answer;
    std::string text;
    json native;
  } cases[] = {
      {"no candidate", json::object(), "", json::parse(R"({"role":"model","parts":[]})")},
      {"candidate without content", json::parse(R"({"candidates":[{"finishReason":"SAFETY"}]})"),
       "", json::parse(R"({"role":"model","parts":[]})")},
      {"content without role", json::parse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"),
       "a", json::parse(R"({"role":"model","parts":[{"text":"a"}]})")},
      {"only a thought", json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hmm","thought":true}]}}]})"),
       "", json::parse(R"({"role":"model","parts":[{"text":"hmm","thought":true}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.pushChat(fakes::rawReply(c.answer));
    ChatReq req;
    req.Messages = {chatMsg("user", "x")};
    auto r = chat(req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.Text, c.text);
    EXPECT_TRUE(r.value.ToolCalls.empty());
    EXPECT_EQ(r.value.Usage.Input + r.value.Usage.Output + r.value.Usage.Cached, 0);
    // A missing Native turns into JSON null here, so the comparison fails with a readable message
    // instead of reading an empty optional.
    EXPECT_EQ(r.value.Native.value_or(nullptr), c.native);
  }
}

// The error text is "Gemini hatası", the status, and the message from the JSON error; if the body
// is not JSON, the body itself with its line end trimmed. A Retry-After header does not change the
// text, and a key repeated by the server comes out as "***".
TEST_F(GeminiTest, ChatErrorsAreTheAdaptersTexts) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    int code;
    std::string text;
  } cases[] = {
      {"429 with Retry-After",
       fakes::errorReply(429, "Quota exceeded for metric: requests per day.",
                         "RESOURCE_EXHAUSTED", "30"),
       429, "Gemini hatası 429: Quota exceeded for metric: requests per day."},
      {"429 without Retry-After",
       fakes::errorReply(429, "Resource has been exhausted (e.g. check quota).",
                         "RESOURCE_EXHAUSTED"),
       429, "Gemini hatası 429: Resource has been exhausted (e.g. check quota)."},
      {"404 unknown model",
       fakes::errorReply(404, "models/gemini-yok is not found for API version v1beta.",
                         "NOT_FOUND"),
       404, "Gemini hatası 404: models/gemini-yok is not found for API version v1beta."},
      {"body that is not JSON", fakes::Reply{502, "Bad Gateway\n", {}, {}}, 502,
       "Gemini hatası 502: Bad Gateway"},
      {"the key echoed back is blanked",
       fakes::errorReply(400, "API key not valid: " + kKey, "INVALID_ARGUMENT"), 400,
       "Gemini hatası 400: API key not valid: ***"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.pushChat(c.reply);
    ChatReq req;
    req.Messages = {chatMsg("user", "x")};
    auto r = chat(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err.message(), c.text);
    const ModelError* me = as<ModelError>(r.err);
    // Stops the test before the pointer is used if the error carries no ModelError.
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(me->Code, c.code);
    EXPECT_EQ(me->Msg, c.text);
    // A failed call must leave nothing in the value that a caller could mistake for an answer.
    EXPECT_TRUE(r.value.Text.empty() && r.value.ToolCalls.empty() && !r.value.Native);
  }
}

TEST_F(GeminiTest, ChatRefusesBeforeAnyRequest) {
  ChatReq req;
  req.Messages = {chatMsg("user", "x")};
  Profile other = profile;
  other.Type = "openai";
  // The type is checked before the key: with or without a key, the wrong type gives the same
  // message.
  for (const std::string& key : {kKey, std::string()}) {
    auto r = model.Chat(ctx(), other, key, req);
    EXPECT_EQ(r.err.message(),
              "Yalnız Gemini destekleniyor. Yapay Zekâ ekranından Gemini bağlantısı ekleyin.");
  }
  auto r = model.Chat(ctx(), profile, "", req);
  EXPECT_EQ(r.err.message(), "API anahtarı yok");
  // The refusals happen before the network is touched, so the fake has seen no request of any
  // kind.
  EXPECT_TRUE(fake.requests().empty());
}

// Failures with no HTTP answer keep their own kind and are not wrapped as ModelError, so a caller
// can tell a deadline, a cancellation and a lost connection from a refusal by the API.
TEST_F(GeminiTest, TransportFailuresPassUnchanged) {
  ChatReq req;
  req.Messages = {chatMsg("user", "x")};

  // Deadline: the fake holds its answer back longer than the caller waits.
  fakes::Reply slow = fakes::textReply("geç");
  slow.delay = std::chrono::seconds(5);
  fake.pushChat(slow);
  auto t0 = std::chrono::steady_clock::now();
  auto r = model.Chat(CallCtx::withTimeout(std::chrono::milliseconds(200)), profile, kKey, req);
  // The limit lies between the 200 ms deadline and the 5 s delay: returning within 4 s proves the
  // call did not wait for the held answer, with slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_TRUE(is(r.err, ErrDeadlineExceeded)) << r.err.message();
  EXPECT_EQ(as<ModelError>(r.err), nullptr);

  // Cancellation by the caller.
  std::stop_source ss;
  // The stop is requested before the call starts and there is no deadline, so cancellation is the
  // one thing that can end it early.
  ss.request_stop();
  r = model.Chat(CallCtx{ss.get_token(), std::nullopt}, profile, kKey, req);
  EXPECT_TRUE(is(r.err, ErrCanceled)) << r.err.message();

  // A port that is bound but not listening refuses: a connection error that names no key.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The port stays zero, so bind lets the system choose a free one and getsockname then reads it
  // back. The socket is kept open during the call so that nobody else can take the port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int port = ntohs(addr.sin_port);
  // Changing the variable between two calls of the same adapter has to take effect at once;
  // TearDown removes it again.
  setenv("KVT_GEMINI_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  r = chat(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(as<ModelError>(r.err), nullptr);
  EXPECT_NE(r.err.message().find("connection"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.err.message().find(kKey), std::string::npos);
  ::close(sock);
}

// An answer of `inflated` bytes of JSON text, gzip-compressed without holding it whole.
std::string gzipBomb(size_t inflated) {
  // The filler goes between these two pieces, so the inflated text is a well-formed answer and the
  // only thing wrong with it is its size.
  const std::string head = R"({"candidates":[{"content":{"parts":[{"text":")", tail = R"("}]}}]})";
  z_stream z{};
  // Window bits of 15 are the largest; adding 16 makes zlib write a gzip wrapper instead of its
  // own, as the Content-Encoding header of the answer promises.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out, block(1 << 20, 'A');
  char buf[1 << 16];
  auto feed = [&](const std::string& in, int flush) {
    // zlib declares its input pointer non-const but does not write through it when compressing,
    // which is what makes the const_cast acceptable.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A full output buffer means more may be waiting inside the stream, so deflate is called again
    // until it leaves room. This also writes out the end of the stream when flush is Z_FINISH.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  // The same 1 MiB block is fed again and again, rounding up to whole blocks: 256 rounds for 256
  // MiB, with only the compressed result kept.
  for (size_t n = 0; n < inflated; n += block.size()) feed(block, Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The highest resident memory of this process in bytes, or -1 if the entry is missing. The kernel
// gives it in kB after the six characters "VmHWM:"; stoll skips the blanks and stops at the unit.
long long peakRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

TEST_F(GeminiTest, OversizeAnswersFailPlainOrCompressed) {
  const std::string want = "Gemini cevabı çok büyük: en çok 32 MB okunur";
  ChatReq req;
  req.Messages = {chatMsg("user", "x")};
  // Plain, with a declared length. Not JSON: the cap comes before parsing, and the fake server
  // sends a JSON type compressed.
  fakes::Reply plain;
  // 33 MiB, just over the 32 MB limit.
  plain.body = std::string(33u << 20, 'A');
  plain.headers = {{"Content-Type", "application/octet-stream"}};
  fake.pushChat(plain);
  auto r = chat(req);
  EXPECT_NE(r.err.message().find(want), std::string::npos) << r.err.message();

  // A small answer that inflates to 256 MiB: refused while it is received, with bounded memory.
  fakes::Reply bomb;
  bomb.body = gzipBomb(256u << 20);
  bomb.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
  std::printf("gzip answer: %zu KB inflating to 256 MiB\n", bomb.body.size() >> 10);
  fake.pushChat(bomb);
  // Writing 5 resets the peak to the present usage. Without it the memory used for the 33 MiB
  // answer above could hide the growth of this call. The temporary stream closes at the end of the
  // statement, so the reset is done before the peak is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  long long before = peakRss();
  r = chat(req);
  long long growth = peakRss() - before;
  EXPECT_NE(r.err.message().find(want), std::string::npos) << r.err.message();
  // The bound leaves room for the 32 MB the adapter may read and for its buffers, but stays well
  // below the 256 MiB that holding the inflated answer would take.
  EXPECT_LT(growth, 160ll << 20) << "peak memory grew by " << (growth >> 20) << " MiB";
  std::printf("gzip bomb refused; peak memory grew by %lld MiB\n", growth >> 20);

  // The model list is read under the same cap.
  fakes::Reply page = bomb;
  fake.setModelsPage("", page);
  auto models = model.ListModels(ctx(), profile, kKey);
  EXPECT_TRUE(models.value.empty());
  EXPECT_NE(models.err.message().find(want), std::string::npos) << models.err.message();
}

// A model is listed if it supports generateContent, its name starts with "gemini" and it is not
// one of the special kinds such as tts, live, image or audio. The comparison minds case:
// "Gemini-Upper" is dropped while "gemini-TTS-upper" stays. A leading "models/" is removed, and a
// name without it is accepted.
TEST_F(GeminiTest, ListModelsWalksPagesAndFilters) {
  using fakes::modelsPage;
  const std::vector<std::string> gen = {"generateContent", "countTokens"};
  fake.setModelsPage("", modelsPage({{"models/gemini-2.5-flash", gen},
                                     {"models/gemini-2.5-flash-preview-tts", gen},
                                     {"models/gemini-embedding-001", {"embedContent"}},
                                     {"models/gemini-2.0-flash-live-001", gen},
                                     {"models/gemma-3-27b-it", gen}},
                                    "p2"));
  // Nothing on this page survives the filter, so the walk must follow the page token and not stop
  // at a page that adds no name.
  fake.setModelsPage("p2", modelsPage({{"models/gemini-2.5-flash-image", gen},
                                       {"models/gemini-2.5-flash-native-audio", gen},
                                       {"models/gemini-robotics-er", gen},
                                       {"models/gemini-2.5-computer-use-preview", gen},
                                       {"models/gemini-count-only", {"countTokens"}},
                                       {"models/gemini-no-methods", {}},
                                       {"models/Gemini-Upper", gen}},
                                      "p/3+"));
  // This token has to be percent-encoded in the query; a bare plus sign would commonly be decoded
  // as a space and ask for another page.
  fake.setModelsPage("p/3+", modelsPage({{"models/gemini-3.1-flash-lite", gen},
                                         {"gemini-bare-name", gen},
                                         {"models/gemini-TTS-upper", gen}}));

  Profile other = profile;
  other.Type = "openai";  // only the key matters for listing
  auto r = model.ListModels(ctx(), other, kKey);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, (std::vector<std::string>{"gemini-2.5-flash", "gemini-3.1-flash-lite",
                                               "gemini-bare-name", "gemini-TTS-upper"}));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* tokens[] = {"", "p2", "p/3+"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].path, "/v1beta/models");
    EXPECT_EQ(reqs[i].header("x-goog-api-key"), kKey);
    // The first request may leave the token out; that is read as an empty one.
    auto it = reqs[i].query.find("pageToken");
    EXPECT_EQ(it == reqs[i].query.end() ? "" : it->second, tokens[i]);
  }
}

// An error on a later page discards the names already collected, so a caller never takes a partial
// list for the whole.
TEST_F(GeminiTest, ListModelsErrorDropsEverything) {
  fake.setModelsPage("", fakes::modelsPage({{"models/gemini-2.5-flash", {"generateContent"}}},
                                           "next"));
  fake.setModelsPage("next", fakes::errorReply(429, "Too many requests", "RESOURCE_EXHAUSTED"));
  auto r = model.ListModels(ctx(), profile, kKey);
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(r.err.message(), "Gemini hatası 429: Too many requests");
  ASSERT_NE(as<ModelError>(r.err), nullptr);
  EXPECT_EQ(as<ModelError>(r.err)->Code, 429);

  auto noKey = model.ListModels(ctx(), profile, "");
  EXPECT_EQ(noKey.err.message(), "API anahtarı yok");
  // Still the two page requests from before: the call without a key sent nothing.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(GeminiTest, TestConnectionSendsTheFixedPromptAndCutsTheSample) {
  std::string reply;
  for (int i = 0; i < 50; ++i) reply += "çş";  // 100 code points, 200 bytes
  // The output figure expected below is 3 + 2 = 5, since thinking tokens are added here as well.
  fake.pushChat(fakes::textReply(reply, fakes::usageMeta(12, 3, 2, 0)));
  auto r = testConnection(ctx(), model, kKey, profile);
  ASSERT_TRUE(r.ok()) << r.err.message();
  std::string want;
  // The sample is cut at 60 code points, here 120 bytes. Cutting by bytes would give a shorter
  // text or could split a letter.
  for (int i = 0; i < 30; ++i) want += "çş";
  EXPECT_EQ(r.value["ok"], true);
  EXPECT_EQ(r.value["sample"], want);
  EXPECT_EQ(r.value["usage"], json::parse(R"({"input":12,"output":5,"cached":0})"));
  EXPECT_TRUE(r.value["ms"].is_number_integer());
  EXPECT_EQ(r.value.size(), 4u);

  json body = fake.chatRequests().at(0).json();
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Kısa cevap ver.");
  EXPECT_EQ(body["contents"],
            json::parse(R"([{"role":"user","parts":[{"text":"Sadece \"tamam\" yaz."}]}])"));
  EXPECT_FALSE(body.contains("tools"));

  fake.pushChat(fakes::errorReply(403, "Permission denied", "PERMISSION_DENIED"));
  r = testConnection(ctx(), model, kKey, profile);
  EXPECT_EQ(r.err.message(), "Gemini hatası 403: Permission denied");
}

// The calls of a profile go over the connection its last call left open; another profile has its
// own; calls at the same time each take a handle of their own and leave it for the next ones.
TEST_F(GeminiTest, CallsOfAProfileReuseItsConnection) {
  // A handler answers any number of chats, so the loops and threads below need no queue of
  // replies.
  fake.setChatHandler([](const fakes::Request&) { return fakes::textReply("tamam"); });
  ChatReq req;
  req.System = "s";
  req.Messages = {chatMsg("user", "merhaba")};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(chat(req).ok());
  EXPECT_EQ(fake.connections(), 1u);
  Profile other = profile;
  // Only the identifier differs, so the second connection shows that connections are kept by
  // profile, not by key or address.
  other.ID = "b";
  ASSERT_TRUE(model.Chat(ctx(), other, kKey, req).ok());
  EXPECT_EQ(fake.connections(), 2u);
  // The listing fails, but it still went out over the connection that profile "a" already had
  // open, so the count stays at two.
  ASSERT_TRUE(model.ListModels(ctx(), profile, kKey).err) << "no model page is scripted";
  EXPECT_EQ(fake.connections(), 2u);

  // Atomic because the three callers add to it at the same time.
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += chat(req).ok() ? 1 : 0;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 15);
  // Two connections exist already. One of the three callers can take the idle one of profile "a",
  // so at most two more are opened.
  EXPECT_LE(fake.connections(), 4u) << "at most one more connection per caller at once";
  // 3 calls in a row, 1 for the other profile and 3 × 5 from the threads; the listing is not a
  // chat request.
  EXPECT_EQ(fake.chatRequests().size(), 19u);
}

// The body with the system text's escaped piece copied in is the very body of the text escaped
// whole, wherever the piece lies and whatever it holds; a piece is used only where the text
// holds it and where the cuts fall next to an ASCII byte.
TEST(GeminiBody, ThePieceGivesTheBytesOfTheWholeText) {
  // Mixes what needs escaping (quote, backslash, tab, control byte) with multi-byte characters and
  // two broken UTF-8 sequences, where escaping a piece on its own could differ from escaping the
  // whole.
  const std::string tricky = "ürün \"A\" \\ yol\ttab\x01 \u2028 😀 \xC3 bozuk \xE2\x82 son";
  struct Case {
    const char* name;
    std::string head, piece, tail;
    // Counted in bytes: "giriş\n" is 7, because ş takes two. In "cut inside a letter" the cut at 2
    // falls between the two bytes of ç, so the piece must be ignored.
    size_t at;  // where the request says the piece is
    bool used;
  } cases[] = {
      {"middle", "giriş\n", tricky, "\nson", 7, true},
      {"whole", "", tricky, "", 0, true},
      {"at the end", "x", "y", "", 1, true},
      {"not where it says", "ab", "zz", "cd", 1, false},
      {"beyond the text", "ab", "", "", 3, false},
      {"cut inside a letter", "a\xC3", "\xA7" "b", "c", 2, false},
      {"unfinished letter before", "a\xC3", "\nb", "c", 2, true},
      {"unfinished letter inside", "a", "b\xE2\x82", "x", 1, true},
  };
  for (const auto& c : cases) {
    ChatReq req;
    req.System = c.head + c.piece + c.tail;
    req.Messages = {chatMsg("user", "merhaba")};
    // Built before a piece is set, so this is the reference that the copied version has to match
    // byte for byte.
    const std::string whole = geminiRequestBody(req);
    json parsed = json::parse(whole);
    EXPECT_EQ(whole, parsed.dump()) << c.name;
    req.SystemPieceAt = c.at;
    req.SystemPiece = std::make_shared<EscapedText>(EscapedText{c.piece, jsonStringBody(c.piece)});
    EXPECT_EQ(geminiRequestBody(req), whole) << c.name;
    // A deliberately wrong escaped form: if the marker shows up in the body the piece was copied,
    // if not the text was escaped afresh. That body is only searched, not parsed.
    req.SystemPiece = std::make_shared<EscapedText>(EscapedText{c.piece, "<copied>"});
    EXPECT_EQ(geminiRequestBody(req).find("<copied>") != std::string::npos, c.used) << c.name;
  }
}

// A picture or voice note above the inline cap is not sent: the model reads that it was left out.
TEST(GeminiBody, InlineDataHasACap) {
  Msg m = chatMsg("user", "bak");
  // One picture of exactly the limit, which is still sent, and one a single byte over, which is
  // not.
  m.Images = {Blob{"image/jpeg", std::string(kInlineBlobMax, 'i')}, Blob{"image/jpeg", std::string(kInlineBlobMax + 1, 'j')}};
  m.Audio = Blob{"audio/ogg", std::string(4 * kInlineBlobMax, 'a')};
  ChatReq req;
  req.Messages = {m};
  std::string body = geminiRequestBody(req);
  // Base64 turns 3 bytes into 4, so one picture at the limit takes about 4/3 of it; 4096 covers
  // the rest of the body. A second attachment would break the bound.
  EXPECT_LT(body.size(), kInlineBlobMax * 4 / 3 + 4096);
  json parts = json::parse(body)["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0]["text"], "bak");
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  // The note takes the place of the attachment left out, so the order of the parts is kept.
  for (int i : {2, 3}) EXPECT_EQ(parts[i]["text"], "[ek çok büyük olduğu için gönderilmedi]") << i;
}

TEST(ModelRecords, ProviderTable) {
  // The whole table is compared, so a new provider or field fails here until this text is updated.
  // The raw string needs its own delimiter because the label contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(json(providerRegistry()), json::parse(R"J({"gemini":{
      "label":"Google Gemini (AI Studio API anahtarı)","needsKey":true,"cloud":true,
      "defaultCaps":{"text":true,"vision":true,"audio":true,"tools":true},
      "note":"Metin, görsel ve sesli mesajı tek modelde anlar. AI Studio'nun ücretsiz katmanıyla başlanabilir."}})J"));
}

}  // namespace
}  // namespace kvt
