/*
 * Checks who receives a status broadcast. The call under test asks a scripted server for the
 * privacy lists, takes the default one, and from it builds the recipients out of the saved
 * contacts, the contacts without some users, or the list alone, with the own user at the end.
 * Because the call waits for its answer, the fixture runs it beside the test, which plays the
 * server. The contact store counts its reads, so the tests can also tell when it was not
 * consulted. The last test hands nodes straight to the parser.
 */
#include "receive/broadcast.h"

#include <algorithm>

#include "../client/client_fixture.h"
#include "client/errors.h"
#include "store/noop.h"
#include "wa/memory_stores.h"
#include "wa/responders_links.h"

namespace wa::receive::test {
namespace {

using namespace client::test;
using binary::Nodes;
using fakes::Reply;

JID pn(const char* u) { return JID(u, DefaultUserServer); }

// Contacts in memory; reads can be made to fail. Everything else as the no-op store.
class ContactStores final : public store::NoopStore {
 public:
  kvt::Result<std::map<JID, ContactInfo>> GetAllContacts(const store::Ctx&) override {
    std::lock_guard lk(mu);
    // Counted before the failure check, so a read that fails still shows up in the count.
    ++reads;
    if (fail) return fail;
    return contacts;
  }
  void add(const JID& jid, std::string full, std::string push = "") {
    ContactInfo c;
    c.Found = true;
    c.FullName = std::move(full);
    c.PushName = std::move(push);
    std::lock_guard lk(mu);
    contacts[jid] = c;
  }
  std::mutex mu;
  std::map<JID, ContactInfo> contacts;
  kvt::Error fail;
  int reads = 0;
};

class BroadcastTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    device->Initialize(stores, std::make_shared<fakes::MemoryLIDStore>(), std::make_shared<fakes::MemoryContainer>());
    // The own JID carries device 3, while the expected entry for the own user has no device: the
    // recipient list holds the user, not this device.
    device->SetID(JID("100", 0, 3, DefaultUserServer));
    // The device gets its stores and its JID before the client is built around it.
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device));
    server = up();
    stores->add(pn("201"), "Ali Veli");
    stores->add(pn("202"), "Ayşe Kaya");
    // Has a push name but no full name, so it must not be a recipient. That is why 203 is in none
    // of the expected lists.
    stores->add(pn("203"), "", "sadece push adı");
  }
  // The sorted participants for one privacy answer.
  kvt::Result<std::vector<JID>> participants(const Reply& reply) {
    // Runs through async because the call blocks until the query is answered, and the answer comes
    // from this thread on the next line.
    auto got = async([&] { return getBroadcastListParticipants({}, *cli, StatusBroadcastAddress()); });
    auto req = fakes::answerIQ(*server, "status", [&](const Node&) { return reply; });
    // A fatal assertion cannot be used in a function that returns a value, so the check is
    // followed by an if, and the pending call is still collected below.
    EXPECT_TRUE(req);
    if (req) {
      EXPECT_EQ(attr(*req, "type"), "get");
      EXPECT_EQ(attr(*req, "to"), "s.whatsapp.net");
      EXPECT_TRUE(req->GetOptionalChildByTag("privacy").second);
    }
    EXPECT_TRUE(ready(got));
    auto r = got.get();
    // The own entry is last; the contacts before it come in no defined order.
    if (r.value.size() > 1) std::sort(r.value.begin(), r.value.end() - 1);
    return r;
  }
  // A missing attribute reads as an empty text, so callers can compare without looking it up
  // first.
  static std::string attr(const Node& n, const char* k) {
    const auto* v = n.Attrs.find(k);
    return v ? v->toString() : "";
  }
  static Reply rules(std::vector<fakes::FakeStatusRule> rs) {
    Reply r;
    r.content = Nodes{fakes::statusPrivacyAnswer(rs)};
    return r;
  }

  std::shared_ptr<store::Device> device = std::make_shared<store::Device>();
  std::shared_ptr<ContactStores> stores = std::make_shared<ContactStores>();
  std::shared_ptr<fakes::ServerConn> server;
  const JID own = pn("100");
};

TEST_F(BroadcastTest, RecipientsByRule) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<JID> want;  // own last
    int contactReads;
  };
  // Worked through for the blacklist: 201 and 202 have full names, 202 is listed, so 201 and the
  // own user remain after one read. A whitelist needs no contacts and reads none. In the last case
  // user 100 is already listed under the other server; the match is on the user, so no second own
  // entry is added.
  const Case cases[] = {
      {"contacts: full names only", rules({{"contacts", true, {}}}), {pn("201"), pn("202"), own}, 1},
      {"blacklist", rules({{"blacklist", true, {pn("202")}}}), {pn("201"), own}, 1},
      {"whitelist without contacts read", rules({{"whitelist", true, {pn("300"), pn("301")}}}),
       {pn("300"), pn("301"), own}, 0},
      {"the default rule counts, not the first",
       rules({{"whitelist", false, {pn("300")}}, {"blacklist", true, {pn("201")}}}), {pn("202"), own}, 1},
      {"unknown to the server: contacts", Reply::error(404, "item-not-found"), {pn("201"), pn("202"), own}, 1},
      {"no lists: contacts", rules({}), {pn("201"), pn("202"), own}, 1},
      {"own user already listed", rules({{"whitelist", true, {JID("100", HiddenUserServer)}}}),
       {JID("100", HiddenUserServer)}, 0},
  };
  for (const auto& c : cases) {
    // The counter runs on through all cases, so each one compares only its own difference.
    int before = stores->reads;
    auto r = participants(c.reply);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_EQ(stores->reads - before, c.contactReads) << c.name;
  }
}

TEST_F(BroadcastTest, Failures) {
  // Called directly, without async, because a refused list returns before any query that would
  // need an answer.
  auto other = getBroadcastListParticipants({}, *cli, JID("12345", BroadcastServer));
  EXPECT_TRUE(kvt::is(other.err, client::ErrBroadcastListUnsupported));
  JID statusDevice = StatusBroadcastAddress();
  // The status address with a device number is refused as well; the right user and server are not
  // enough.
  statusDevice.Device = 1;
  EXPECT_TRUE(kvt::is(getBroadcastListParticipants({}, *cli, statusDevice).err, client::ErrBroadcastListUnsupported));
  for (const auto& n : server->record()) EXPECT_NE(attr(n, "xmlns"), "status") << "refused before any query";

  auto serverError = participants(Reply::error(500, "internal-server-error"));
  EXPECT_EQ(serverError.err.message(), "failed to get status privacy: info query returned status 500: internal-server-error");

  Reply noType;
  // The first list is well formed and the second has no type. One bad list fails the whole answer
  // instead of being skipped.
  noType.content = Nodes{Node{"privacy", {}, Nodes{Node{"list", {{"type", "contacts"}}, {}}, Node{"list", {}, {}}}}};
  auto malformed = participants(noType);
  EXPECT_EQ(malformed.err.message(), "failed to get status privacy: [didn't find required attribute 'type']");

  stores->fail = kvt::Error("db closed");
  auto storeErr = participants(rules({{"contacts", true, {}}}));
  EXPECT_EQ(storeErr.err.message(), "failed to get contact list from db: db closed");
  // Cleared so that the unpaired case below gets past the contact read and fails on the missing
  // JID alone.
  stores->fail = {};

  // Unpaired: the query and the contact read happen, then the missing device JID ends it.
  device->SetID(std::nullopt);
  int before = stores->reads;
  auto unpaired = participants(rules({{"contacts", true, {}}}));
  EXPECT_TRUE(kvt::is(unpaired.err, client::ErrNoDeviceJID));
  EXPECT_EQ(stores->reads - before, 1);
}

TEST(StatusPrivacyParse, OrderDefaultsAndSkippedEntries) {
  // Of the three entries in the whitelist only the first survives: the second has a JID that does
  // not parse, and the third is not a "user" node. Neither turns the answer into an error. The
  // "note" between the lists is passed over too.
  Node answer{"iq", {}, Nodes{Node{"privacy", {}, Nodes{
      Node{"list", {{"type", "whitelist"}}, Nodes{Node{"user", {{"jid", pn("1")}}, {}},
                                                  Node{"user", {{"jid", "not a jid"}}, {}},
                                                  Node{"other", {{"jid", pn("2")}}, {}}}},
      Node{"note", {}, {}},
      Node{"list", {{"type", "blacklist"}, {"default", "true"}}, {}}}}}};
  auto r = parseStatusPrivacy(answer);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.size(), 2u);
  // The blacklist came second in the answer but is marked as default, and the default is put first
  // in the result.
  EXPECT_EQ(r.value[0].Type, "blacklist");
  EXPECT_TRUE(r.value[0].IsDefault);
  EXPECT_EQ(r.value[1].List, std::vector<JID>{pn("1")});

  // Without a "privacy" child the lists are looked for under the answer itself.
  Node direct{"iq", {}, Nodes{Node{"list", {{"type", "whitelist"}}, {}}}};
  auto d = parseStatusPrivacy(direct);
  ASSERT_EQ(d.value.size(), 1u);
  EXPECT_EQ(d.value[0].Type, "whitelist");
  // With no lists at all the parser supplies one default rule for contacts, which is what the "no
  // lists" case above ends up using.
  auto none = parseStatusPrivacy(Node{"iq", {}, {}});
  ASSERT_EQ(none.value.size(), 1u);
  EXPECT_EQ(none.value[0].Type, "contacts");
  EXPECT_TRUE(none.value[0].IsDefault);
}

}  // namespace
}  // namespace wa::receive::test
