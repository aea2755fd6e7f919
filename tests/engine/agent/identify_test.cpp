/*
 * Sends customer photos to the agent and checks which catalogue product the customer's message
 * ends up naming. An exact copy of a catalogue picture is settled with no model call; any other
 * photo goes to the model to be described with a candidate, and a second call compares the two
 * pictures. The outcome is a bracketed note in the user's text, so the reply call sees words and
 * no picture. Some tests run a whole turn through OnIncoming on the fake clock, others call
 * prepareTurn and stop at the note. Model answers have to be queued before the agent runs, in the
 * order the calls will use them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "app/app.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "pictures.h"
#include "shop/catalog.h"
#include "test_env.h"
#include "util/base64.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using fakes::textReply;
using testing::blocks;
using testing::pngOf;


// The fixture's own profile lacks the vision capability, and a photo that is no catalogue copy
// then ends in a handover. A test that expects describe and compare calls has to replace the
// settings with these before the photo arrives.
void visionProfileSettings() {
  auto r = setSettings(json::parse(R"({"ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini",
      "name":"Test","model":"gemini-test","caps":{"text":true,"tools":true,"vision":true}}]}})"));
  ASSERT_TRUE(r.ok()) << r.err.message();
}

// The agent over the scripted Gemini, with a catalogue of two products with pictures.
class PhotoTurn : public testing::AgentTest {
 protected:
  // Stands in for the base SetUp instead of calling it, so the database check, the media folder
  // and the agent's dependencies are all set here. The base URL is in the environment before the
  // model adapter is created.
  void SetUp() override {
    setenv("KVT_GEMINI_BASE_URL", gemini.baseURL().c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    setenv("no_proxy", "127.0.0.1", 1);
    ASSERT_TRUE(db.ok);
    fs::create_directories(db.path / "medya");
    setMediaDir(db.path / "medya");
    auto secrets = std::make_shared<memSecrets>();
    ASSERT_FALSE(secrets->Set("profile:p1", "test-key"));
    Agent::Deps d;
    d.model = std::make_shared<geminiModel>();
    d.secrets = secrets;
    d.messenger = &wa;
    d.clock = &clock;
    d.emit = events.fn();
    d.rand = [] { return 0.5; };
    d.now = [this] { return clock.nowMs(); };
    agent = std::make_unique<Agent>(std::move(d));
    testing::activeProfileSettings();

    // The two products differ on purpose in what the prompt prints: one has a category, visual
    // notes and the sold-out mark, the other has none of them and shows the bare forms.
    papatya = add("Papatya nevresim", "Ev", "lacivert, beyaz papatyalı", true, 21);
    kupa = add("Kupa", "", "", false, 22);
  }
  // A turn may still be asleep on the fake clock when a test ends. Each round moves that clock a
  // minute and gives the agent's threads 2 ms of real time, for at most 500 rounds. The agent must
  // be gone before this class's fake server is destroyed, which happens before the base class's
  // members go.
  void TearDown() override {
    for (int i = 0; i < 500 && agent->isRunning(kJid); ++i) {
      clock.advance(Millis(60'000));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    agent.reset();
    unsetenv("KVT_GEMINI_BASE_URL");
  }
  // The seed alone decides the picture, so a test that builds blocks(96, 72, 21) again holds a
  // copy of the first product's image.
  int64_t add(const std::string& name, const std::string& cat, const std::string& notes, bool soldOut, unsigned seed) {
    int64_t id = saveProduct(json{{"name", name}, {"category", cat}, {"visual_notes", notes}, {"out_of_stock", soldOut}}).value;
    fs::path src = db.path / ("src" + std::to_string(seed) + ".png");
    std::ofstream(src, std::ios::binary) << pngOf(blocks(96, 72, seed));
    EXPECT_TRUE(addImages(id, {src.string()}).ok());
    return id;
  }
  // The caption travels as the message's text, and an empty one leaves the note to stand alone in
  // the turn.
  InMsg photo(const std::string& bytes, const std::string& caption) {
    InMsg m = text(kJid, "P1", caption);
    m.Kind = "image";
    m.Media = bytes;
    return m;
  }
  // The request of the turn's reply: sent once the reply waits out the first-reply delay.
  std::vector<fakes::Request> untilReplyWaits(size_t requests) {
    // Six seconds on the fake clock get the turn going, and waiting for a sleeper keeps the test
    // from reading the requests while the agent is still sending them. The count check does not
    // stop the test, so callers assert the size again before indexing.
    clock.advance(Millis(6000));
    EXPECT_TRUE(clock.waitForSleepers(1));
    auto reqs = gemini.chatRequests();
    EXPECT_EQ(reqs.size(), requests);
    return reqs;
  }
  // Passed straight to prepareTurn, so the stored settings play no part in which capabilities
  // apply. The id has to be p1, the one SetUp stored a key for.
  Profile visionProfile() {
    Profile p;
    p.ID = "p1";
    p.Type = "gemini";
    p.Model = "gemini-test";
    p.Caps.Text = p.Caps.Vision = true;
    return p;
  }
  static int images(const json& body) {
    int n = 0;
    for (const auto& c : body["contents"])
      for (const auto& part : c["parts"]) n += part.contains("inlineData");
    return n;
  }

  fakes::FakeGemini gemini;
  int64_t papatya = 0, kupa = 0;
};

// Seed 21 is the first product's picture. The one queued answer is the reply itself, and the
// profile without vision is enough.
TEST_F(PhotoTurn, ACatalogueCopyIsNamedWithoutAskingTheModel) {
  gemini.pushChat(textReply("Bu ürün maalesef tükendi."));
  agent->OnIncoming(photo(pngOf(blocks(96, 72, 21)), "bu var mı?"));
  auto reqs = untilReplyWaits(1);
  ASSERT_EQ(reqs.size(), 1u);
  json body = reqs[0].json();
  // The note follows the caption on a new line and carries the sold-out state, which the model
  // could not know from the photo.
  EXPECT_EQ(body["contents"].back()["parts"][0]["text"],
            "bu var mı?\n[Sistem notu: müşterinin gönderdiği görsel katalogdaki [#" + std::to_string(papatya) +
                "] Papatya nevresim ürünüyle birebir eşleşti — bu ürün TÜKENDİ.]");
  EXPECT_EQ(images(body), 0) << "the photo itself never reaches the reply's model call";
}

// Seed 99 belongs to no product, so three answers are used up: description, comparison, reply. The
// first is wrapped in a code fence and gives the number as a string with a hash sign; both must be
// accepted.
TEST_F(PhotoTurn, AnotherPhotoIsDescribedThenComparedFirst) {
  visionProfileSettings();
  gemini.pushChat(textReply("```json\n{\"tarif\":\"beyaz kupa\",\"en_yakin\":\"#" + std::to_string(kupa) + "\"}\n```"));
  gemini.pushChat(textReply("{\"ayni\":true,\"neden\":\"aynı kupa\"}"));
  gemini.pushChat(textReply("Evet, bu kupa bizde var."));
  agent->OnIncoming(photo(pngOf(blocks(96, 72, 99)), ""));
  auto reqs = untilReplyWaits(3);
  ASSERT_EQ(reqs.size(), 3u);

  json first = reqs[0].json();
  EXPECT_EQ(first["systemInstruction"]["parts"][0]["text"],
            "Bir ürün kataloğunda görsel eşleştirme yapıyorsun (her türlü ürün: giyim, ayakkabı, elektronik, ev eşyası, "
            "kozmetik, yedek parça, gıda vb.). Yalnız JSON yazarsın.");
  std::string ask = first["contents"][0]["parts"][0]["text"];
  std::string lines = "Katalog:\n[#" + std::to_string(papatya) + "] Ev — Papatya nevresim: lacivert, beyaz papatyalı\n[#" +
                      std::to_string(kupa) + "] Kupa: (tarif yok)\n\nGörseldeki ürünü tek cümlede tarif et";
  // rfind from position 0 can match only at the start, so the catalogue lines have to open the
  // request.
  EXPECT_EQ(ask.rfind(lines, 0), 0u) << ask;
  EXPECT_NE(ask.find("Yalnız şu JSON: {\"tarif\":\"...\",\"en_yakin\":<numara veya null>}"), std::string::npos);
  EXPECT_EQ(images(first), 1);
  EXPECT_FALSE(first.contains("tools"));

  json second = reqs[1].json();
  EXPECT_EQ(second["systemInstruction"]["parts"][0]["text"], "İki görseli karşılaştırırsın. Yalnız JSON yazarsın.");
  json parts = second["contents"][0]["parts"];
  ASSERT_EQ(images(second), 2);
  // The catalogue picture comes second, as the model would get it shrunk.
  std::string cat = parts[2]["inlineData"]["data"];
  // The expected bytes come from shrinking the stored file again, so 768 must stay equal to the
  // size limit the comparison uses.
  std::string stored = readMedia(qAll("SELECT file FROM product_images WHERE product_id=?", {kupa})[0].Str("file")).value;
  EXPECT_EQ(base64::decode(cat).value_or(""), shrinkForModel(stored, 768).data);

  json reply = reqs[2].json();
  EXPECT_EQ(reply["contents"].back()["parts"][0]["text"],
            "[Sistem notu: müşterinin görseli katalogdaki [#" + std::to_string(kupa) +
                "] Kupa ürünü (görsel karşılaştırmayla doğrulandı).]");
  EXPECT_EQ(images(reply), 0);
  // Describe and compare calls are billed to the same purpose as the reply: three calls, three
  // rows.
  EXPECT_EQ(qAll("SELECT COUNT(*) AS n FROM usage WHERE purpose='cevap'")[0].Int("n"), 3);
}

// Each case lists the queued answers, the number of calls they should cause and the resulting
// note. One call means no comparison was worth asking for; two means a real candidate was
// compared. The "aday" case is the exception that does confirm, showing that this key is read like
// en_yakin.
TEST_F(PhotoTurn, AnswersThatConfirmNothing) {
  const std::string desc = "[Sistem notu: müşterinin görseli: \"%s\". Katalogda birebir eşleşen ürün YOK. \"Bizde var\" "
                           "deme; benzer bir ürün önerebilir veya hangi ürünü kastettiğini sorabilirsin.]";
  auto noMatch = [&](const std::string& t) { return format(desc, t); };
  // An answer that is not JSON serves as the description itself, cut to 200 characters: 250 go in,
  // 200 come out.
  std::string longText(250, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> answers;
    size_t calls;
    std::string note;
  } cases[] = {
      {"no candidate", {R"({"tarif":"kargo fişi","en_yakin":null})"}, 1, noMatch("kargo fişi")},
      {"candidate under \"aday\"", {"{\"tarif\":\"t\",\"aday\":" + std::to_string(papatya) + "}", R"({"ayni":true})"}, 2,
       "[Sistem notu: müşterinin görseli katalogdaki [#" + std::to_string(papatya) +
           "] Papatya nevresim ürünü (görsel karşılaştırmayla doğrulandı) — bu ürün TÜKENDİ.]"},
      {"no such product", {R"({"tarif":"t","en_yakin":999})"}, 1, noMatch("t")},
      {"\"ayni\" as a text", {"{\"tarif\":\"kupa\",\"en_yakin\":" + std::to_string(kupa) + "}", R"({"ayni":"true"})"}, 2,
       noMatch("kupa")},
      {"not the same", {"{\"en_yakin\":" + std::to_string(kupa) + "}", R"({"ayni":false})"}, 2, noMatch("tarif edilemedi")},
      {"plain text", {longText}, 1, noMatch(std::string(200, 'a'))},
  };
  mustRun("INSERT INTO products(name) VALUES('Görselsiz')");
  for (const auto& c : cases) {
    // The fake keeps the requests of earlier cases, so each case counts only the difference.
    size_t before = gemini.chatRequests().size();
    for (const auto& a : c.answers) gemini.pushChat(textReply(a));
    auto r = agent->prepareTurn({TurnItem{"image", "", pngOf(blocks(96, 72, 50)), 1}}, "deneme", visionProfile());
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.err.message();
    EXPECT_EQ(r.value.User.Text, c.note) << c.what;
    EXPECT_TRUE(r.value.HandoverReason.empty());
    EXPECT_EQ(gemini.chatRequests().size() - before, c.calls) << c.what;
  }
  // The calls of the six cases add up: 1 + 2 + 1 + 2 + 2 + 1 = 9, all under the purpose given to
  // prepareTurn.
  EXPECT_EQ(qAll("SELECT COUNT(*) AS n FROM usage WHERE purpose='deneme'")[0].Int("n"), 9);
}

TEST_F(PhotoTurn, BlindModelsHandOverAndModelErrorsEndThePreparation) {
  // Without vision the caption stays as it is, no note is added, and the reason for the handover
  // is filled in instead.
  Profile blind = visionProfile();
  blind.Caps.Vision = false;
  auto r = agent->prepareTurn({TurnItem{"image", "fiyatı?", pngOf(blocks(96, 72, 50)), 1}}, "cevap", blind);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.User.Text, "fiyatı?");
  EXPECT_EQ(r.value.HandoverReason, "Müşteri görsel gönderdi, seçili model görselleri anlamıyor");
  // A copy of a catalogue picture needs no eyes.
  r = agent->prepareTurn({TurnItem{"image", "", pngOf(blocks(96, 72, 22)), 1}}, "cevap", blind);
  EXPECT_TRUE(r.value.HandoverReason.empty());
  EXPECT_NE(r.value.User.Text.find("] Kupa ürünüyle birebir eşleşti."), std::string::npos) << r.value.User.Text;
  EXPECT_TRUE(gemini.chatRequests().empty());

  // A refused describe call fails the whole preparation; it is not turned into a "no match" note.
  gemini.pushChat(fakes::errorReply(400, "istek bozuk", "INVALID_ARGUMENT"));
  r = agent->prepareTurn({TurnItem{"image", "", pngOf(blocks(96, 72, 50)), 1}}, "deneme", visionProfile());
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kvt
