// The engine's requests: secret semantics, dialog options and unknown names.
#include "harness.h"

namespace shell::testing {
namespace {

// Checks how the shell answers the engine's requests by calling answer_shell_request directly on a
// Harness whose supervisor is never started, so everything happens on the test's thread. Most
// tests are tables: each row prepares the fake secret store or dialogs, sends one request and
// compares the answer through expect_outcome, then looks at what the fake kept or recorded.
// Outcome holds the expected answer, of which only the half chosen by ok is compared.
struct Outcome {
  bool ok;
  json out;           // when ok
  std::string error;  // when not ok
};

void expect_outcome(const CallResult& r, const Outcome& want) {
  // A mismatch here leaves only this helper, not the calling test, and prints the error text the
  // request came back with.
  ASSERT_EQ(r.ok, want.ok) << r.error;
  if (want.ok) {
    EXPECT_EQ(r.out, want.out);
  } else {
    EXPECT_EQ(r.error, want.error);
  }
}

// Pins down that an empty value and a missing secret look the same to the engine: get gives "" for
// both, has gives false for both, and setting "" deletes.
TEST(SecretRequests, Semantics) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> stored;
    std::function<void(MemorySecrets&)> setup;
    std::string req;
    json args;
    Outcome want;
    std::map<std::string, std::string> after;
  };
  const auto none = [](MemorySecrets&) {};
  const std::map<std::string, std::string> k{{"profile:a", "anahtar"}};
  // Arguments that aren't text count as empty text. So a get with the name 5 reads the entry named
  // "", and a set of "profile:a" to 5, null or nothing removes it. Failures differ in wording: a
  // failed read or store gets a Turkish prefix before the backend's reason, while a failed entry
  // or delete passes the reason on alone. has turns a failed read into a plain false.
  const std::vector<Case> cases = {
      {"get stored", k, none, "secret:get", {"profile:a"}, {true, "anahtar", {}}, k},
      {"get missing is empty text", {}, none, "secret:get", {"profile:a"}, {true, "", {}}, {}},
      {"get non-text name reads the empty name", {{"", "boş"}}, none, "secret:get", {5}, {true, "boş", {}}, {{"", "boş"}}},
      {"get no args", {{"", "boş"}}, none, "secret:get", json::array(), {true, "boş", {}}, {{"", "boş"}}},
      {"get failed read", k, [](MemorySecrets& s) { s.read_failure = "kilitli"; }, "secret:get", {"profile:a"},
       {false, {}, "İşletim sistemi anahtar deposu okunamadı: kilitli"}, k},
      {"get failed entry", k, [](MemorySecrets& s) { s.entry_failure = "depo yok"; }, "secret:get", {"profile:a"},
       {false, {}, "depo yok"}, k},
      {"has stored", k, none, "secret:has", {"profile:a"}, {true, true, {}}, k},
      {"has empty value", {{"profile:a", ""}}, none, "secret:has", {"profile:a"}, {true, false, {}}, {{"profile:a", ""}}},
      {"has missing", {}, none, "secret:has", {"profile:a"}, {true, false, {}}, {}},
      {"has failed read", k, [](MemorySecrets& s) { s.read_failure = "kilitli"; }, "secret:has", {"profile:a"},
       {true, false, {}}, k},
      {"set stores", {}, none, "secret:set", {"profile:a", "yeni"}, {true, nullptr, {}}, {{"profile:a", "yeni"}}},
      {"set replaces", k, none, "secret:set", {"profile:a", "yeni"}, {true, nullptr, {}}, {{"profile:a", "yeni"}}},
      {"set empty deletes", k, none, "secret:set", {"profile:a", ""}, {true, nullptr, {}}, {}},
      {"set number deletes", k, none, "secret:set", {"profile:a", 5}, {true, nullptr, {}}, {}},
      {"set null deletes", k, none, "secret:set", {"profile:a", nullptr}, {true, nullptr, {}}, {}},
      {"set no value deletes", k, none, "secret:set", {"profile:a"}, {true, nullptr, {}}, {}},
      {"deleting a missing secret is fine", {}, none, "secret:set", {"profile:a", ""}, {true, nullptr, {}}, {}},
      {"set failed store", {}, [](MemorySecrets& s) { s.store_failure = "dolu"; }, "secret:set", {"profile:a", "v"},
       {false, {}, "İşletim sistemi anahtar deposu kullanılamıyor: dolu"}, {}},
      {"set failed delete", k, [](MemorySecrets& s) { s.remove_failure = "reddedildi"; }, "secret:set", {"profile:a"},
       {false, {}, "reddedildi"}, k},
      {"set failed entry", k, [](MemorySecrets& s) { s.entry_failure = "depo yok"; }, "secret:set", {"profile:a", "v"},
       {false, {}, "depo yok"}, k},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Harness for each row keeps stored items and injected failures from reaching the next
    // one.
    Harness h;
    h.secrets->items = c.stored;
    c.setup(*h.secrets);
    expect_outcome(answer_shell_request(*h.app, c.req, c.args), c.want);
    // Checked for failed requests too: a refused delete, for example, must leave "profile:a" in
    // place.
    EXPECT_EQ(h.secrets->items, c.after);
  }
}

// With no backend at all, get and set report failure, but has still succeeds with false, just as
// it does when a read fails.
TEST(SecretRequests, NoStoreInstalledFailsButHasAnswersFalse) {
  Harness h;
  h.app->secrets = nullptr;
  EXPECT_FALSE(answer_shell_request(*h.app, "secret:get", {"a"}).ok);
  EXPECT_FALSE(answer_shell_request(*h.app, "secret:set", {"a", "b"}).ok);
  expect_outcome(answer_shell_request(*h.app, "secret:has", {"a"}), {true, false, {}});
}

TEST(DialogRequests, FiltersFromOptions) {
  struct Case {
    std::string options;
    std::vector<FileFilter> want;
  };
  // Malformed parts are emptied rather than rejected. In the first row the extension 5 is dropped
  // and "xlsx" stays. In the second, a numeric name becomes "", extensions given as text become an
  // empty list, and the bare "x" still yields an empty filter, so three entries give three
  // filters. When filters isn't a list, or the options are null, there are none.
  const std::vector<Case> cases = {
      {R"({"filters":[{"name":"Excel","extensions":["xlsx",5]}]})", {{"Excel", {"xlsx"}}}},
      {R"({"filters":[{"name":3,"extensions":"png"},"x",{"extensions":["jpg","png"]}]})",
       {{"", {}}, {"", {}}, {"", {"jpg", "png"}}}},
      {R"({"filters":"hepsi"})", {}},
      {R"({})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_filters(json::parse(c.options)), c.want) << c.options;
  }
}

// The engine sends the filter name in Turkish, and the dialog has to show it in the language
// page_lang reports: "Görseller" arrives as "Imágenes", with the extension untouched. Open and
// save are both covered.
TEST(DialogRequests, FilterNamesAreInThePagesLanguage) {
  Harness h;
  h.app->page_lang = [] { return std::string("es"); };
  const json options = json::parse(R"([{"filters":[{"name":"Görseller","extensions":["png"]}]}])");
  answer_shell_request(*h.app, "dialog:open", options);
  answer_shell_request(*h.app, "dialog:save", options);
  // Without this check the loop below would pass without comparing anything if no dialog had been
  // shown.
  ASSERT_EQ(h.dialogs->seen.size(), 2u);
  for (const auto& seen : h.dialogs->seen) {
    EXPECT_EQ(seen.filters, (std::vector<FileFilter>{{"Imágenes", {"png"}}}));
  }
}

TEST(DialogRequests, OpenAndSaveAnswers) {
  struct Case {
    std::string name;
    std::string req;
    json args;
    std::optional<std::vector<std::string>> open_answer;
    std::optional<std::string> save_answer;
    json want_out;
    bool want_multiple;
    std::optional<std::string> want_suggested;
  };
  using Paths = std::vector<std::string>;
  // The nested braces build JSON: the inner pair makes an object with one key, and the outer
  // braces wrap it in the argument list. Only a real true allows several files; the text "true"
  // doesn't. A cancelled dialog answers null, and so does a single choice that comes back with no
  // path. The byte FF isn't valid UTF-8, so it is expected as EF BF BD, the replacement character.
  // A suggested name that isn't text is left out.
  const std::vector<Case> cases = {
      {"several files", "dialog:open", {{{"multiple", true}}}, Paths{"/a.png", "/b.png"}, {}, {"/a.png", "/b.png"}, true, {}},
      {"one file", "dialog:open", {{{"multiple", false}, {"defaultPath", "/x"}}}, Paths{"/a.png"}, {}, {"/a.png"}, false, {}},
      {"multiple as text is one file", "dialog:open", {{{"multiple", "true"}}}, Paths{"/a.png"}, {}, {"/a.png"}, false, {}},
      {"open cancelled", "dialog:open", {{{"multiple", true}}}, std::nullopt, {}, nullptr, true, {}},
      {"single choice that is no path", "dialog:open", json::array(), Paths{}, {}, nullptr, false, {}},
      {"path bytes become text", "dialog:open", json::array(), Paths{"/m\xFF.png"}, {}, {"/m\xEF\xBF\xBD.png"}, false, {}},
      {"save with a name", "dialog:save", {{{"defaultPath", "urun-listesi.xlsx"}}}, {}, "/ev/urun-listesi.xlsx",
       "/ev/urun-listesi.xlsx", false, "urun-listesi.xlsx"},
      {"save cancelled", "dialog:save", {{{"defaultPath", "a.zip"}}}, {}, std::nullopt, nullptr, false, "a.zip"},
      {"save name not text", "dialog:save", {{{"defaultPath", 7}}}, {}, std::nullopt, nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.dialogs->open_answer = c.open_answer;
    h.dialogs->save_answer = c.save_answer;
    // Every row expects ok, since cancelling is a normal answer and not an error.
    expect_outcome(answer_shell_request(*h.app, c.req, c.args), {true, c.want_out, {}});
    // Stops the test before seen[0] is read if no dialog was shown, and catches a request that
    // shows two.
    ASSERT_EQ(h.dialogs->seen.size(), 1u);
    EXPECT_EQ(h.dialogs->seen[0].save, c.req == "dialog:save");
    EXPECT_EQ(h.dialogs->seen[0].multiple, c.want_multiple);
    EXPECT_EQ(h.dialogs->seen[0].suggested, c.want_suggested);
  }
}

// The error repeats the name as it was sent, so an empty name leaves the message ending after the
// colon and space.
TEST(ShellRequests, UnknownNames) {
  Harness h;
  expect_outcome(answer_shell_request(*h.app, "secret:list", {"a"}), {false, {}, "bilinmeyen kabuk isteği: secret:list"});
  expect_outcome(answer_shell_request(*h.app, "", json::array()), {false, {}, "bilinmeyen kabuk isteği: "});
}

}  // namespace
}  // namespace shell::testing
