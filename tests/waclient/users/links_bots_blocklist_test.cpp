/*
 * Runs the link, bot and blocklist calls against a scripted server connection. A call is started
 * with async, the test takes the request off the connection and answers it, waits for the future
 * with ready, and then checks the attributes that were sent and the value and error that came
 * back. This order matters, because a call cannot finish before its request is answered. The
 * parsers are also tested directly on hand-built nodes. FlakyLIDs stands between the client and
 * the in-memory LID store, so that lookups and batch writes can be made to fail.
 */
#include "users/links_bots_blocklist.h"

#include "client/errors.h"
#include "protocol/facts.h"
#include "users_fixture.h"
#include "wa/responders_links.h"

namespace wa::users::test {
namespace {

using fakes::Reply;

// The in-memory LID store with switchable failures, counting writes.
class FlakyLIDs final : public store::LIDStore {
 public:
  kvt::Result<JID> GetLIDForPN(const store::Ctx& c, const JID& p) override {
    if (failReads) return failReads;
    return mem.GetLIDForPN(c, p);
  }
  // Batch lookups ignore failReads; just the two single lookups can be made to fail.
  kvt::Result<std::map<JID, JID>> GetManyLIDsForPNs(const store::Ctx& c, const std::vector<JID>& p) override {
    return mem.GetManyLIDsForPNs(c, p);
  }
  kvt::Result<JID> GetPNForLID(const store::Ctx& c, const JID& l) override {
    if (failReads) return failReads;
    return mem.GetPNForLID(c, l);
  }
  // Single writes neither fail nor count, unlike the batch below, which is the write the blocklist
  // query uses.
  kvt::Error PutLIDMapping(const store::Ctx& c, const JID& l, const JID& p) override {
    return mem.PutLIDMapping(c, l, p);
  }
  kvt::Error PutManyLIDMappings(const store::Ctx& c, const std::vector<store::LIDMapping>& pairs) override {
    ++batches;
    if (failWrites) return failWrites;
    return mem.PutManyLIDMappings(c, pairs);
  }
  // Tests seed and read this store directly, which goes past the failure switches.
  fakes::MemoryLIDStore mem;
  // An empty error means no failure, so both switches start off.
  kvt::Error failReads, failWrites;
  int batches = 0;
};

class LinksTest : public UsersTest {
 protected:
  // The base fixture has to run first, since device and stores come from it. The flaky store is
  // put into the device before up() yields the connection the tests answer on.
  void SetUp() override {
    UsersTest::SetUp();
    device->Initialize(stores, flaky, std::make_shared<fakes::MemoryContainer>());
    server = up();
  }
  std::shared_ptr<FlakyLIDs> flaky = std::make_shared<FlakyLIDs>();
  std::shared_ptr<fakes::ServerConn> server;
};

TEST(StripURLPrefix, CodesLinksAndQueryStrings) {
  const auto& prefixes = protocol::kBusinessMessageLinkPrefixes;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABCDEF", "ABCDEF"},
      {"ABC?x=1", "ABC?x=1"},  // no prefix: the query string stays
      {"https://wa.me/message/ABCDEF", "ABCDEF"},
      {"https://api.whatsapp.com/message/ABCDEF?src=qr&x=1", "ABCDEF"},
      {"https://wa.me/message/?only", "?only"},  // a rest that starts with "?" stays whole
      {"https://wa.me/qr/ABCDEF", "https://wa.me/qr/ABCDEF"},  // another kind of link
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripURLPrefix(c.in, prefixes), c.out) << c.in;
  // The prefix list decides the kind of link: a /qr/ address, left whole by the message prefixes
  // above, is stripped by this one.
  EXPECT_EQ(stripURLPrefix("https://api.whatsapp.com/qr/Q1?a", protocol::kContactQRLinkPrefixes), "Q1");
}

TEST_F(LinksTest, BusinessMessageLinkResolution) {
  struct Case {
    const char* name;
    Reply reply;
    bool notFound;  // the link's own error around the 404
    std::string err;
  };
  // A complete answer: message text as byte content, business details as attributes of a child.
  // The bare reply below leaves out both children, which are optional.
  Node full{"qr",
            {{"jid", pn("4915550001")}, {"notify", "Kahve Dükkanı"}},
            Nodes{Node{"message", {}, binary::Bytes(std::string("Merhaba!"))},
                  Node{"business", {{"verified_name", "Kahve"}, {"is_signed", "true"}, {"verified_level", "high"}}, {}}}};
  Reply ok;
  ok.content = Nodes{full};
  Reply bare;
  bare.content = Nodes{Node{"qr", {{"jid", pn("4915550001")}, {"notify", "K"}, }, {}}};
  // Two faults in one element: jid is a string instead of a JID, and notify is missing. The
  // expected error lists both, so reading goes on after the first fault.
  Reply noJid;
  noJid.content = Nodes{Node{"qr", {{"jid", "not-a-jid"}}, {}}};
  // "maybe" is no boolean. The fault is left unreported and IsSigned stays false, in contrast to
  // faults in the attributes of <qr> itself.
  Reply badBiz;
  badBiz.content = Nodes{Node{"qr", {{"jid", pn("4915550001")}, {"notify", "K"}},
                              Nodes{Node{"business", {{"is_signed", "maybe"}}, {}}}}};
  const Case cases[] = {
      {"found", ok, false, ""},
      {"no optional children", bare, false, ""},
      {"business faults are not reported", badBiz, false, ""},
      {"not found", Reply::error(404, "item-not-found"), true,
       "that business message link does not exist or has been revoked"},
      {"other error", Reply::error(500, "internal-server-error"), false,
       "info query returned status 500: internal-server-error"},
      {"no qr", Reply{}, false, "missing <qr> element in response to business message link query"},
      {"bad attributes", noJid, false,
       "[expected attribute 'jid' to be JID, but was string didn't find required attribute 'notify']"},
  };
  for (const auto& c : cases) {
    // The call waits for its answer, so it runs in the background while the test plays the server.
    // Its lambda captures by reference, which is fine as long as the future is waited for before
    // the locals go away.
    auto got = async([&] { return ResolveBusinessMessageLink({}, *cli, "https://wa.me/message/CODE1?ref=x"); });
    auto req = fakes::answerIQ(*server, "w:qr", [&](const Node&) { return c.reply; });
    ASSERT_TRUE(req && ready(got)) << c.name;
    EXPECT_EQ(attr(*req, "type"), "get");
    EXPECT_FALSE(req->Attrs.find("to")) << "the link service is asked without a target";
    // Both the prefix and "?ref=x" are gone before the request is built.
    EXPECT_EQ(attr(req->GetChildByTag("qr"), "code"), "CODE1");
    auto r = got.get();
    // Without an error the message is empty, so this comparison also covers the successful cases.
    EXPECT_EQ(r.err.message(), c.err) << c.name;
    // The link's own error is expected for the 404 alone; a 500 must not look like a revoked link.
    EXPECT_EQ(kvt::is(r.err, client::ErrBusinessMessageLinkNotFound), c.notFound) << c.name;
    if (c.notFound) {
      // The original query error stays reachable underneath, so callers can test for either one.
      EXPECT_TRUE(client::matches(r.err, client::ErrIQItemNotFound));
    }
    if (std::string(c.name) == "found") {
      EXPECT_EQ(r.value.JID, pn("4915550001"));
      EXPECT_EQ(r.value.PushName, "Kahve Dükkanı");
      EXPECT_EQ(r.value.Message, "Merhaba!");
      EXPECT_EQ(r.value.VerifiedName, "Kahve");
      EXPECT_TRUE(r.value.IsSigned);
      EXPECT_EQ(r.value.VerifiedLevel, "high");
    }
    if (std::string(c.name) == "business faults are not reported") {
      EXPECT_FALSE(r.value.IsSigned);
    }
  }
}

// Covers both directions: resolving someone else's code with a "get" query, and fetching or
// renewing one's own code with a "set" query.
TEST_F(LinksTest, ContactQRLinkResolutionAndOwnLink) {
  auto got = async([&] { return ResolveContactQRLink({}, *cli, "https://wa.me/qr/QR9"); });
  Reply ok;
  ok.content = Nodes{Node{"qr", {{"jid", pn("4915550002")}, {"type", "contact"}, {"notify", "Ayşe"}}, {}}};
  auto req = fakes::answerIQ(*server, "w:qr", [&](const Node&) { return ok; });
  ASSERT_TRUE(req && ready(got));
  EXPECT_FALSE(req->Attrs.find("to"));
  EXPECT_EQ(attr(req->GetChildByTag("qr"), "code"), "QR9");
  auto r = got.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.JID, pn("4915550002"));
  EXPECT_EQ(r.value.Type, "contact");
  EXPECT_EQ(r.value.PushName, "Ayşe");

  // A bare code is accepted in place of a link. The 404 again has two identities: the QR link's
  // own error and the underlying query error.
  auto missing = async([&] { return ResolveContactQRLink({}, *cli, "QR8"); });
  ASSERT_TRUE(fakes::answerIQ(*server, "w:qr", [](const Node&) { return Reply::error(404, "item-not-found"); }));
  ASSERT_TRUE(ready(missing));
  auto m = missing.get();
  EXPECT_TRUE(kvt::is(m.err, client::ErrContactQRLinkNotFound));
  EXPECT_TRUE(client::matches(m.err, client::ErrIQItemNotFound));

  // Unlike a server error, a missing attribute does not discard the result: the fields that could
  // be read are returned along with the error.
  auto noType = async([&] { return ResolveContactQRLink({}, *cli, "QR7"); });
  Reply partial;
  partial.content = Nodes{Node{"qr", {{"jid", pn("4915550002")}}, {}}};
  ASSERT_TRUE(fakes::answerIQ(*server, "w:qr", [&](const Node&) { return partial; }));
  ASSERT_TRUE(ready(noType));
  auto n = noType.get();
  EXPECT_EQ(n.err.message(), "[didn't find required attribute 'type']");
  EXPECT_EQ(n.value.JID, pn("4915550002")) << "the target comes with the errors";

  // Both actions are sent as "set", even the one that only reads; the action attribute tells them
  // apart. The code returned is the one in the answer, so revoking yields the new code straight
  // away.
  for (bool revoke : {false, true}) {
    auto own = async([&] { return GetContactQRLink({}, *cli, revoke); });
    Reply code;
    code.content = Nodes{Node{"qr", {{"code", revoke ? "NEW" : "OLD"}}, {}}};
    auto q = fakes::answerIQ(*server, "w:qr", [&](const Node&) { return code; });
    ASSERT_TRUE(q && ready(own));
    EXPECT_EQ(attr(*q, "type"), "set");
    EXPECT_FALSE(q->Attrs.find("to"));
    EXPECT_EQ(attr(q->GetChildByTag("qr"), "type"), "contact");
    EXPECT_EQ(attr(q->GetChildByTag("qr"), "action"), revoke ? "revoke" : "get");
    EXPECT_EQ(own.get().value, revoke ? "NEW" : "OLD");
  }
  // An answer without a code has to be an error, as an empty string would otherwise pass for a
  // link code.
  auto bad = async([&] { return GetContactQRLink({}, *cli, false); });
  Reply empty;
  empty.content = Nodes{Node{"qr", {}, {}}};
  ASSERT_TRUE(fakes::answerIQ(*server, "w:qr", [&](const Node&) { return empty; }));
  ASSERT_TRUE(ready(bad));
  EXPECT_EQ(bad.get().err.message(), "[didn't find required attribute 'code']");
}

// Follows one set of bots through both calls: the list supplies JIDs and persona IDs, and the
// profile query sends them back to the server to ask for details. Bot b has little more than its
// ID, to show what a sparse profile looks like.
TEST_F(LinksTest, BotListAndProfiles) {
  fakes::FakeBot a;
  a.jid = pn("13135550002");
  a.persona = "p-a";
  a.name = "Yardımcı";
  a.description = "Sorulara cevap verir";
  a.category = "genel";
  a.attributes = "hızlı";
  a.isDefault = true;
  a.prompts = {{"☕", "Kahve öner"}, {"📦", "Siparişim nerede?"}};
  a.commands = {{"/menu", "Menüyü göster"}};
  a.commandsDescription = "Komutlar";
  fakes::FakeBot b;
  b.jid = pn("13135550005");
  b.persona = "p-b";
  // Sits in a section of another type, so it must not turn up in the list.
  fakes::FakeBot featured;
  featured.jid = pn("13135550009");

  auto list = async([&] { return GetBotListV2({}, *cli); });
  Reply answer;
  answer.content = Nodes{fakes::botListAnswer({a, b}, {featured})};
  auto req = fakes::answerIQ(*server, "bot", [&](const Node&) { return answer; });
  ASSERT_TRUE(req && ready(list));
  EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(req->GetChildByTag("bot"), "v"), "2");
  auto bots = list.get();
  ASSERT_FALSE(bots.err) << bots.err.message();
  ASSERT_EQ(bots.value.size(), 2u) << "only the section of type \"all\"";
  EXPECT_EQ(bots.value[0].BotJID, a.jid);
  EXPECT_EQ(bots.value[1].PersonaID, "p-b");

  // The list result is handed on as it is, since the profile query needs the persona IDs as well
  // as the JIDs.
  auto profiles = async([&] { return GetBotProfiles({}, *cli, bots.value); });
  // The request is held here instead of being answered at once, so its users can be checked first
  // and the answer then built from it.
  auto preq = server->expect(fakes::stanza("iq", "usync"));
  ASSERT_TRUE(preq);
  const auto& users = fakes::usyncUsers(*preq);
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(attr(users[1].GetChildByTag("bot", "profile"), "persona_id"), "p-b");
  EXPECT_EQ(attr(preq->GetChildByTag("usync"), "context"), "interactive");
  EXPECT_EQ(attr(preq->GetChildByTag("usync"), "mode"), "query");
  EXPECT_EQ(attr(preq->GetChildByTag("usync", "query", "bot", "profile"), "v"), "1");
  // Only a is known to the server, although two bots were asked about; the result still has one
  // profile per bot, in the order of the request.
  server->send(fakes::iqResult(*preq, Nodes{fakes::botProfilesAnswer(*preq, {a})}));
  ASSERT_TRUE(ready(profiles));
  auto p = profiles.get();
  ASSERT_FALSE(p.err) << p.err.message();
  ASSERT_EQ(p.value.size(), 2u);
  const BotProfileInfo& pa = p.value[0];
  EXPECT_EQ(pa.JID, a.jid);
  EXPECT_EQ(pa.Name, "Yardımcı");
  EXPECT_EQ(pa.Attributes, "hızlı");
  EXPECT_EQ(pa.Description, "Sorulara cevap verir");
  EXPECT_EQ(pa.Category, "genel");
  EXPECT_TRUE(pa.IsDefault);
  EXPECT_EQ(pa.PersonaID, "p-a");
  // Emoji and text of a prompt are joined with one space into a single string.
  EXPECT_EQ(pa.Prompts, (std::vector<std::string>{"☕ Kahve öner", "📦 Siparişim nerede?"}));
  ASSERT_EQ(pa.Commands.size(), 1u);
  EXPECT_EQ(pa.Commands[0].Name, "/menu");
  EXPECT_EQ(pa.Commands[0].Description, "Menüyü göster");
  EXPECT_EQ(pa.CommandsDescription, "Komutlar");
  // A bot the server knows nothing about: a profile of empty texts, no failure.
  EXPECT_EQ(p.value[1].JID, b.jid);
  EXPECT_TRUE(p.value[1].Name.empty());
  EXPECT_FALSE(p.value[1].IsDefault);

  struct Case {
    const char* name;
    Reply reply;
    size_t bots;
    std::string err;
  };
  // A well-formed answer without a section of type "all" means an empty list and no error. A
  // missing <bot> element, in the next case, is an error.
  Reply otherOnly;
  otherOnly.content = Nodes{Node{"bot", {}, Nodes{Node{"section", {{"type", "featured"}},
                                                       Nodes{Node{"bot", {{"jid", a.jid}}, {}}}}}}};
  const Case cases[] = {
      {"only another section", otherOnly, 0, ""},
      {"no bot element", Reply{}, 0, "missing <bot> element in response to bot list query"},
      {"server error", Reply::error(500, "internal-server-error"), 0,
       "info query returned status 500: internal-server-error"},
  };
  for (const auto& c : cases) {
    auto got = async([&] { return GetBotListV2({}, *cli); });
    ASSERT_TRUE(fakes::answerIQ(*server, "bot", [&](const Node&) { return c.reply; })) << c.name;
    ASSERT_TRUE(ready(got));
    auto r = got.get();
    EXPECT_EQ(r.err.message(), c.err) << c.name;
    EXPECT_EQ(r.value.size(), c.bots) << c.name;
  }
}

TEST(BotProfilesParse, MissingLevelsLeaveEmptyTexts) {
  // No "bot" child: the reader stays on the user node; wrong content types read as empty.
  Node list{"list", {}, Nodes{Node{"user", {{"jid", "x"}}, Nodes{Node{"name", {}, Nodes{}}}},
                              Node{"other", {}, binary::Bytes(std::string("x"))}}};
  // The first user has a jid that is plain text and a name made of child nodes; the second child
  // is not even a user. Both still give a profile, so the result has two entries and the parser
  // reports no error.
  auto out = parseBotProfiles(list);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].JID.IsEmpty()) << "a jid that is not a JID leaves it empty";
  EXPECT_TRUE(out[0].Name.empty());
  EXPECT_TRUE(out[1].Prompts.empty());
}

TEST(BlocklistParse, SkipsUnusableEntriesAndPairsOnlyActiveOnes) {
  // Records what the parser logs, so the skipped entries can be counted at the end.
  fakes::RecordingLogger rec;
  // Of the five children, the third has its jid as plain text and the fourth has none. These two
  // are logged and dropped, which leaves 5 - 2 = 3 items. The last one is kept in spite of its
  // tag.
  Node list{"list",
            {{"dhash", "h1"}, {"addressing_mode", "lid"}},
            Nodes{Node{"item", {{"jid", lid("71")}, {"pn_jid", pn("4915550001")}, {"active", "true"}}, {}},
                  Node{"item", {{"jid", lid("72")}, {"pn_jid", pn("4915550002")}}, {}},
                  Node{"item", {{"jid", "71@lid"}}, {}},
                  Node{"item", {}, {}},
                  Node{"whatever", {{"jid", pn("4915550003")}, {"active", "true"}}, {}}}};
  auto [bl, pairs] = parseBlocklist(list, &rec);
  EXPECT_EQ(bl.DHash, "h1");
  EXPECT_EQ(bl.AddressingMode, "lid");
  ASSERT_EQ(bl.Items.size(), 3u);
  EXPECT_FALSE(bl.Items[1].Active) << "inactive entries stay in the list";
  EXPECT_EQ(bl.Items[2].LID, pn("4915550003")) << "the jid whatever its server";
  EXPECT_TRUE(bl.Items[2].PN.IsEmpty());
  // A pair needs an active entry with a phone number. The first item qualifies; the second is not
  // active and the third has no number.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (store::LIDMapping{lid("71"), pn("4915550001")}));
  EXPECT_EQ(rec.count("Ignoring contact blocked data with unexpected attributes"), 2u);
}

TEST_F(LinksTest, ReadingTheBlocklist) {
  fakes::FakeBlocklist model;
  // One active and one inactive entry: both belong in the returned list, but just the first may
  // end up in the LID store.
  model.entries = {{lid("71"), pn("4915550001"), true}, {lid("72"), pn("4915550002"), false}};

  auto full = async([&] { return GetBlocklist({}, *cli); });
  auto req = model.serve(*server);
  ASSERT_TRUE(req && ready(full));
  EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(*req, "type"), "get");
  // With no hash to compare, the request carries no child, and the server answers with the full
  // list.
  EXPECT_TRUE(req->GetChildren().empty()) << "no hash: no item";
  auto r = full.get();
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(r.value->DHash, model.dhash());
  EXPECT_EQ(r.value->Items.size(), 2u);
  EXPECT_EQ(flaky->mem.GetLIDForPN({}, pn("4915550001")).value, lid("71")) << "the active pair is stored";
  // The inactive pair must stay out of the store, so looking up its number finds an empty JID.
  EXPECT_TRUE(flaky->mem.GetLIDForPN({}, pn("4915550002")).value.IsEmpty());

  // Sending the current hash makes the server answer without a list. That outcome is an empty
  // value with no error, so callers have to check the value before using it.
  auto current = async([&] { return GetBlocklist({}, *cli, model.dhash()); });
  req = model.serve(*server);
  ASSERT_TRUE(req && ready(current));
  EXPECT_EQ(attr(req->GetChildByTag("item"), "dhash"), model.dhash());
  auto c = current.get();
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(c.value) << "the caller's copy is current";

  // The same empty answer shape is a failure when it does not say that the hash matched.
  auto noList = async([&] { return GetBlocklist({}, *cli); });
  ASSERT_TRUE(fakes::answerIQ(*server, "blocklist", [](const Node&) { return Reply{}; }));
  ASSERT_TRUE(ready(noList));
  EXPECT_EQ(noList.get().err.message(), "missing <list> element in response to blocklist query");

  // From here on batch writes fail. The list has already been received by then, so the call
  // succeeds and the failure shows up just in the log.
  flaky->failWrites = kvt::Error("disk full");
  auto stored = async([&] { return GetBlocklist({}, *cli); });
  ASSERT_TRUE(model.serve(*server));
  ASSERT_TRUE(ready(stored));
  EXPECT_FALSE(stored.get().err) << "a store failure is only logged";
  EXPECT_TRUE(log->contains("Failed to store LID mappings from blocklist query: disk full"));
}

TEST_F(LinksTest, BlockingAndUnblocking) {
  fakes::FakeBlocklist model;
  // Seeds the mapping directly, so the first three calls find it locally and need no user query.
  flaky->mem.PutLIDMapping({}, lid("71"), pn("4915550001"));

  // A phone number with a known LID: the request names the LID and, to block, the number.
  auto blocked = async([&] { return UpdateBlocklist({}, *cli, pn("4915550001"), "block"); });
  auto req = model.serve(*server);
  ASSERT_TRUE(req && ready(blocked));
  // A reference into the request, so it has to be read before req is given the next request
  // further down.
  const Node& item = req->GetChildByTag("item");
  EXPECT_EQ(attr(*req, "type"), "set");
  EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
  EXPECT_EQ(attr(item, "jid"), "71@lid");
  EXPECT_EQ(attr(item, "pn_jid"), "4915550001@s.whatsapp.net");
  EXPECT_EQ(attr(item, "action"), "block");
  // No hash was passed to the call, so none may be sent.
  EXPECT_FALSE(item.Attrs.find("dhash"));
  auto b = blocked.get();
  ASSERT_FALSE(b.err) << b.err.message();
  ASSERT_TRUE(b.value);
  ASSERT_EQ(b.value->Items.size(), 1u);

  // Unblocking a LID never sends the phone number; with a current hash the answer matches.
  auto unblocked = async([&] { return UpdateBlocklist({}, *cli, lid("71"), "unblock", model.dhash()); });
  req = model.serve(*server);
  ASSERT_TRUE(req && ready(unblocked));
  EXPECT_FALSE(req->GetChildByTag("item").Attrs.find("pn_jid"));
  // Checked for presence only, because the model's hash may differ once the request has been
  // served.
  EXPECT_FALSE(attr(req->GetChildByTag("item"), "dhash").empty());
  auto u = unblocked.get();
  EXPECT_FALSE(u.err);
  // An empty value without an error is a success here too: the server confirmed the change and the
  // caller's copy needs no new list.
  EXPECT_FALSE(u.value) << "matched: no list";

  // Blocking a LID looks up its number.
  auto byLID = async([&] { return UpdateBlocklist({}, *cli, lid("71"), "block"); });
  req = model.serve(*server);
  ASSERT_TRUE(req && ready(byLID));
  // Passing the LID gives the same number as passing the number did, so a block request names both
  // whichever one the caller has.
  EXPECT_EQ(attr(req->GetChildByTag("item"), "pn_jid"), "4915550001@s.whatsapp.net");

  // A number whose LID the server teaches through the user query.
  dir.add(dirUser("4915550003", "73"));
  // Two requests go out in this order: the user query that teaches the LID, then the block request
  // that uses it. Serving them the other way round would leave the call waiting.
  auto learned = async([&] { return UpdateBlocklist({}, *cli, pn("4915550003"), "block"); });
  ASSERT_TRUE(fakes::answerUsync(*server, dir));
  req = model.serve(*server);
  ASSERT_TRUE(req && ready(learned));
  EXPECT_EQ(attr(req->GetChildByTag("item"), "jid"), "73@lid");
  EXPECT_FALSE(learned.get().err);
}

TEST_F(LinksTest, BlocklistUpdateFailures) {
  // serverAsked and sends tell the loop which requests to expect. With both false the call has to
  // fail on its own, and reply is then unused; is may be null when no particular error identity is
  // expected.
  struct Case {
    const char* name;
    JID jid;
    std::function<void()> setup;
    bool serverAsked;  // a usync lookup happens first
    bool sends;        // a block-list request goes out
    Reply reply;
    std::string err;
    const kvt::Sentinel* is;
  };
  // A successful answer with no children, for an update that neither matches a hash nor brings a
  // list.
  Reply noList;
  const Case cases[] = {
      {"unknown number", pn("4915550099"), [] {}, true, false, {}, "recipient is not on WhatsApp: no LID found for 4915550099@s.whatsapp.net from server",
       &client::ErrRecipientNotOnWhatsApp},
      {"LID store fails", pn("4915550001"), [this] { flaky->failReads = kvt::Error("locked"); }, false, false, {},
       "failed to get LID for PN 4915550001@s.whatsapp.net: locked", nullptr},
      {"PN lookup fails", lid("71"), [this] { flaky->failReads = kvt::Error("locked"); }, false, false, {},
       "failed to resolve PN for 71@lid: locked", nullptr},
      {"other server", JID("120363", GroupServer), [] {}, false, false, {},
       "can't change the block list for 120363@g.us: only phone-number and LID addresses are supported", nullptr},
      {"no list", lid("71"), [] {}, false, true, noList, "missing <list> element in response to blocklist update",
       nullptr},
      {"server error", lid("71"), [] {}, false, true, Reply::error(500, "internal-server-error"),
       "info query returned status 500: internal-server-error", nullptr},
  };
  for (const auto& c : cases) {
    // Switched off before each case, since the store is shared by the whole table. Left on, the
    // failure would carry over to the later LID cases, which would stop at the lookup and never
    // send their request.
    flaky->failReads = {};
    c.setup();
    auto got = async([&] { return UpdateBlocklist({}, *cli, c.jid, "block"); });
    // The directory holds no user for 4915550099, so the answer brings no LID and the call gives
    // up before a block request.
    if (c.serverAsked) {
      ASSERT_TRUE(fakes::answerUsync(*server, dir)) << c.name;
    }
    // The mapping for 71@lid is not seeded in this test, so these cases also show that blocking a
    // LID goes ahead when its number is unknown.
    if (c.sends) {
      ASSERT_TRUE(fakes::answerIQ(*server, "blocklist", [&](const Node&) { return c.reply; })) << c.name;
    }
    ASSERT_TRUE(ready(got)) << c.name;
    auto r = got.get();
    EXPECT_EQ(r.err.message(), c.err) << c.name;
    if (c.is) {
      EXPECT_TRUE(kvt::is(r.err, *c.is)) << c.name;
    }
  }
  // Looks back over what the client sent: the block requests may name 71@lid and nothing else. A
  // request for the unknown number or for the group would be found here even though its call
  // returned the right error.
  for (const auto& n : server->record())
    if (attr(n, "xmlns") == "blocklist") {
      EXPECT_EQ(attr(n.GetChildByTag("item"), "jid"), "71@lid");
    }
}

}  // namespace
}  // namespace wa::users::test
