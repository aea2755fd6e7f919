/*
 * Pins down the protocol tables and settings the client starts from, in four stages: the set
 * compiled in, the validator, the JSON parser that lays a file's values over that set, and the
 * loader that reads the file. Validation cases copy the built-in facts, break one thing and
 * compare the whole error text, so the wording is part of what is tested. Parser cases do the same
 * from JSON text, with an empty text standing for acceptance. The generated test facts are held to
 * the same validator at the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "protocol/facts.h"
#include "util/base64.h"
#include "wa/facts.h"

namespace wa::protocol {
namespace {

TEST(BuiltInFacts, FixedPositionsAndNothingElse) {
  auto f = builtIn();
  // The indices have gaps, and each gap is a claim too: the loop after this list requires every
  // index not named here to hold an empty text.
  const std::vector<std::pair<int, const char*>> single = {
      {1, "xmlstreamstart"}, {2, "xmlstreamend"}, {3, "s.whatsapp.net"}, {4, "type"},
      {5, "participant"},    {6, "from"},         {7, "receipt"},        {8, "id"},
      {9, "notification"},   {11, "status"},      {17, "to"},            {19, "message"},
      {20, "result"},        {21, "class"},       {22, "xmlns"},         {25, "iq"},
      {26, "t"},             {27, "ack"},         {28, "g.us"},          {29, "enc"},
      {31, "presence"},      {41, "get"},         {45, "0"},             {85, "1"},
      {86, "ping"},          {87, "w:p"},         {118, "lid"},          {155, "true"},
      {204, "msgr"},         {235, "screen_height"}};
  std::set<int> filled;
  for (auto [i, text] : single) {
    EXPECT_EQ(f->single[i], text) << i;
    filled.insert(i);
  }
  // Walks the whole table rather than the list, so a text newly built in at an unlisted index such
  // as 10 fails until the list above names it as well.
  for (size_t i = 0; i < kSingleByteSize; ++i)
    if (!filled.count(static_cast<int>(i))) {
      EXPECT_EQ(f->single[i], "") << i;
    }

  // Each tuple is dictionary, index, text, so {0, 121, "5"} stands for dbl[0][121].
  const std::vector<std::tuple<int, int, const char*>> dbl = {
      {0, 0, "read-self"}, {1, 0, "reject"}, {2, 0, "64"}, {3, 0, "1724"}, {0, 15, "false"},
      {0, 121, "5"}};
  size_t nonEmpty = 0;
  for (const auto& d : f->dbl)
    for (const auto& t : d) nonEmpty += !t.empty();
  // Six filled slots in total, together with six listed slots that match, leave no room for an
  // extra entry in any dictionary. Neither check is enough alone.
  EXPECT_EQ(nonEmpty, dbl.size());
  for (auto [d, i, text] : dbl) EXPECT_EQ(f->dbl[d][i], text);

  // An absent root key and an absent serial are valid states: validate accepts this same object a
  // few lines on, while it refuses a key that is present but one byte short.
  EXPECT_TRUE(f->rootKey.empty());
  EXPECT_FALSE(f->issuerSerial);
  EXPECT_EQ(f->bots.size(), 5u);
  EXPECT_EQ(f->bots.at("491811473512352"), "13165550064");
  EXPECT_EQ(f->chatURL, "wss://web.whatsapp.com/ws/chat");
  EXPECT_EQ(f->origin, "https://web.whatsapp.com");
  EXPECT_FALSE(validate(*f)) << validate(*f).message();
}

TEST(BuiltInFacts, ValidateRefusesBrokenFacts) {
  struct Case {
    const char* name;
    void (*change)(Facts&);
    const char* want;
  };
  // In the first case "iq" already sits at single-byte 25, so putting it at double-byte 2/9 as
  // well breaks the rule that a text has one position across both tables. Dropping the bots gives
  // the same message as changing one, because a missing fixed pair counts as a broken one.
  const Case cases[] = {
      {"text twice", [](Facts& f) { f.dbl[2][9] = "iq"; },
       "text \"iq\" appears twice (single-byte 25 and double-byte 2/9)"},
      {"fixed position changed", [](Facts& f) { f.single[86] = "pong"; },
       "single-byte entry 86 is fixed as \"ping\", not \"pong\""},
      {"fixed double changed", [](Facts& f) { f.dbl[0][121] = "6"; },
       "double-byte entry 0/121 is fixed as \"5\", not \"6\""},
      {"entry 0 used", [](Facts& f) { f.single[0] = "x"; }, "single-byte entry 0 must stay empty"},
      {"short root key", [](Facts& f) { f.rootKey = std::string(31, 'k'); },
       "root key must be 32 bytes, got 31"},
      {"fixed bot changed", [](Facts& f) { f.bots["867051314767696"] = "1"; },
       "bot user \"867051314767696\" is fixed as \"13135550002\""},
      {"fixed bot dropped", [](Facts& f) { f.bots.clear(); },
       "bot user \"867051314767696\" is fixed as \"13135550002\""},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so the built-in object stays whole and the expected message
    // has a single cause.
    Facts f = *builtIn();
    c.change(f);
    EXPECT_EQ(validate(f).message(), c.want) << c.name;
  }
}

TEST(ProtocolFile, Rules) {
  // The two keys lie on either side of the length rule. With padding, 31 and 32 bytes both encode
  // to 44 characters, so the length can only be judged after decoding.
  const std::string key32 = kvt::base64::encode(std::string(32, 'r'));
  const std::string key31 = kvt::base64::encode(std::string(31, 'r'));
  struct Case {
    std::string json;
    std::string wantErr;  // empty: accepted
  };
  // The refused indices mark the edges: 0 must stay empty, 236 is the first past the single-byte
  // table, 256 the first past a dictionary, and "010" fails because an index has one spelling.
  // Restating a fixed entry, as with 86 and "ping", is accepted; contradicting it is not. The
  // second case is used again by position after the loop, so it must stay second.
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"single":{"10":"ten","86":"ping"},"double":[{"1":"d01"},{},{},{"255":"d3"}],
           "root_key":")" + key32 + R"(","issuer_serial":4294967295,
           "bots":[["111111111111111","13135550100"],["867051314767696","13135550002"]]})", ""},
      {R"({"singles":{}})", "protocol file: unknown key \"singles\""},
      {R"({"single":{"86":"pong"}})",
       "protocol file: single-byte entry 86 is fixed as \"ping\", not \"pong\""},
      {R"({"single":{"10":"x","12":"x"}})",
       "protocol file: text \"x\" appears twice (single-byte 10 and single-byte 12)"},
      {R"({"single":{"10":"get"}})",
       "protocol file: text \"get\" appears twice (single-byte 10 and single-byte 41)"},
      {R"({"single":{"10":"a","10":"b"}})", "protocol file: key \"10\" appears twice"},
      {R"({"single":{"236":"x"}})", "protocol file: single-byte index \"236\" out of range"},
      {R"({"single":{"0":"x"}})", "protocol file: single-byte index \"0\" out of range"},
      {R"({"single":{"010":"x"}})", "protocol file: single-byte index \"010\" out of range"},
      {R"({"single":{"-1":"x"}})", "protocol file: single-byte index \"-1\" out of range"},
      {R"({"single":{"10":""}})", "protocol file: single-byte entry 10 is empty"},
      {R"({"single":{"10":3}})", "protocol file: single-byte entry 10 must be a text"},
      {R"({"double":[{"256":"x"}]})",
       "protocol file: double-byte dictionary 0 index \"256\" out of range"},
      {R"({"double":[{},{},{},{},{}]})", "protocol file: double must be an array of at most 4 objects"},
      {R"({"root_key":")" + key31 + R"("})", "protocol file: root key must be 32 bytes, got 31"},
      {R"({"root_key":"not base64!"})", "protocol file: root_key must be a standard Base64 text"},
      {R"({"issuer_serial":4294967296})",
       "protocol file: issuer_serial must be a whole number from 0 to 4294967295"},
      {R"({"issuer_serial":-1})",
       "protocol file: issuer_serial must be a whole number from 0 to 4294967295"},
      {R"({"bots":[["867051314767696","1"]]})",
       "protocol file: bot user \"867051314767696\" is given as \"13135550002\" and as \"1\""},
      {R"({"bots":[["111111111111111","1"],["111111111111111","2"]]})",
       "protocol file: bot user \"111111111111111\" is given as \"1\" and as \"2\""},
      {R"({"bots":[["12a","1"]]})",
       "protocol file: bots must be an array of [bot user, phone user] digit texts"},
      {R"({"chat_url":"ws://evil"})", "protocol file: unknown key \"chat_url\""},
      {R"({"sticker_pack_host":"stickers.example.test:8443"})", ""},
      {R"({"sticker_pack_host":"[::1]:443"})", ""},
      {R"({"sticker_pack_host":""})",
       "protocol file: sticker_pack_host must be a host name, with an optional port"},
      {R"({"sticker_pack_host":7})",
       "protocol file: sticker_pack_host must be a host name, with an optional port"},
      {R"({"sticker_pack_host":"https://h/x"})",
       "protocol file: sticker pack host \"https://h/x\" is not a host name with an optional port"},
      {R"({"sticker_pack_host":"u@h"})",
       "protocol file: sticker pack host \"u@h\" is not a host name with an optional port"},
      {R"([])", "protocol file: the file must hold one JSON object"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.json);
    // An unset error has an empty message, which lets accepted and refused cases share this one
    // comparison.
    EXPECT_EQ(r.err.message(), c.wantErr) << c.json;
  }
  auto r = parse(cases[1].json);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->single[10], "ten");
  EXPECT_EQ(r.value->dbl[3][255], "d3");
  EXPECT_EQ(r.value->rootKey, std::string(32, 'r'));
  EXPECT_EQ(r.value->issuerSerial, 4294967295u);
  // Five built-in bots plus two given ones make six, because the pair for 867051314767696 repeats
  // a built-in pair and adds nothing.
  EXPECT_EQ(r.value->bots.size(), 6u);
  // A file cannot move the chat address, since the parser refuses "chat_url" as an unknown key;
  // the built-in value must come through the merge unchanged.
  EXPECT_EQ(r.value->chatURL, builtIn()->chatURL);
  EXPECT_TRUE(r.value->stickerPackHost.empty()) << "no sticker-pack host is built in";
  EXPECT_EQ(parse(R"({"sticker_pack_host":"s.test:1"})").value->stickerPackHost, "s.test:1");
  // For JSON that is cut short only the prefix is compared, so the rest of the message is free to
  // change.
  EXPECT_TRUE(parse("{\"single\":").err.message().starts_with("protocol file: "));
}

TEST(ProtocolFile, PathIsOptionalButNeverSilentlyMissing) {
  // An empty path means no file was asked for and succeeds with the built-in facts. A path that
  // names an absent file is an error instead, as checked next.
  auto none = load("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value, builtIn());

  // The process id keeps test runs that share the temporary directory from touching each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("kvt_facts_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = load((dir / "absent.json").string());
  EXPECT_EQ(missing.err.message(), "failed to open protocol file " + (dir / "absent.json").string());

  auto path = (dir / "wa-protocol.json").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load opens the file.
  std::ofstream(path) << R"({"single":{"10":"ten"}})";
  auto ok = load(path);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value->single[10], "ten");

  // Opening the file again truncates it, so only the new content is read. Its "iq" collides with
  // the built-in entry 25.
  std::ofstream(path) << R"({"single":{"10":"iq"}})";
  // Two prefixes stack up: the loader's, which names the path, and then the parser's own.
  EXPECT_EQ(load(path).err.message(),
            "failed to load protocol file " + path +
                ": protocol file: text \"iq\" appears twice (single-byte 10 and single-byte 25)");
  std::filesystem::remove_all(dir);
}

TEST(TestFacts, CompleteAndValid) {
  auto f = fake::testFacts();
  EXPECT_FALSE(validate(*f));
  EXPECT_EQ(f->single[0], "");
  // Starts at 1 because entry 0 must stay empty for validate to pass.
  for (size_t i = 1; i < kSingleByteSize; ++i) EXPECT_FALSE(f->single[i].empty());
  for (const auto& d : f->dbl)
    for (const auto& t : d) EXPECT_FALSE(t.empty());
  // The filler texts spell out their own position, here single-byte 10 and next dictionary 1,
  // entry 2. That keeps them distinct, as the rule against repeated texts requires.
  EXPECT_EQ(f->single[10], "~s10");
  EXPECT_EQ(f->dbl[1][2], "~d1.2");
  EXPECT_EQ(f->rootKey.size(), kRootKeySize);
  EXPECT_EQ(f->chatURL, "ws://127.0.0.1/ws/chat");
}

}  // namespace
}  // namespace wa::protocol
