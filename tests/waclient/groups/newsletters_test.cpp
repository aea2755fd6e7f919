// Newsletters: the MEX requests with their query ids and variables, the GraphQL and decoding
// errors, the plain newsletter queries and stanzas, message lists and the two notification
// handlers.
#include "groups/newsletters.h"

#include "../client/client_fixture.h"
#include "people.h"
#include "client/mex.h"
#include "client/msg_id_gen.h"
#include "proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::groups {
namespace {

using binary::Node;
using binary::Nodes;

const JID kChannel("120363999", NewsletterServer);

// A complete newsletter object that tests embed under different result names. Counts and times are
// text here, so decoding has to turn "42" into 42, and the role is in upper case.
const char* kMetaJSON =
    R"({"id":"120363999@newsletter","state":{"type":"ACTIVE"},"thread_metadata":{"creation_time":"1700000000",)"
    R"("invite":"0029Va","name":{"text":"Dukkan","id":"n1","update_time":"1700000000000000"},)"
    R"("description":{"text":"","id":"","update_time":"0"},"subscribers_count":"42","verification":"VERIFIED",)"
    R"("preview":{"url":"","id":"","type":"","direct_path":"","hash":""},"settings":{"reaction_codes":{"value":"ALL"}}},)"
    R"("viewer_metadata":{"mute":"ON","role":"SUBSCRIBER"}})";

// Keeps the last query sent and the events dispatched, so that a test can run one call and then
// look at both.
class NewsletterTest : public client::test::ClientTest {
 protected:
  // The handler goes in after up() and appends under the mutex, because events may come from a
  // thread other than the test's.
  void SetUp() override {
    ClientTest::SetUp();
    server = up();
    cli->AddEventHandler([this](const Event& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    });
  }
  // Runs the call and answers its one iq with the content (or the error code).
  template <class F>
  auto run(F call, binary::Value answer = {}, int errorCode = 0) {
    // The call blocks until its answer arrives, so it runs asynchronously while this thread takes
    // the query and replies under the same id.
    auto f = async(call);
    auto q = server->expect(fakes::stanza("iq"));
    EXPECT_TRUE(q);
    if (q) {
      sent = *q;
      // An errorCode of 0 means a normal result. Any other value changes the type and replaces the
      // content with an error child, so the given answer is then unused.
      Node reply = client::test::iqAnswer(client::test::idOf(*q), errorCode ? "error" : "result", std::move(answer));
      if (errorCode) reply.Content = Nodes{Node{"error", {{"code", std::to_string(errorCode)}, {"text", "forbidden"}}, {}}};
      EXPECT_FALSE(server->send(reply));
    }
    EXPECT_TRUE(ready(f));
    return f.get();
  }
  // Wraps the JSON as the bytes of a "result" element. The attributes let a test declare another
  // encoding.
  static Nodes mexResult(std::string json, binary::Attrs attrs = {}) {
    return Nodes{Node{"result", std::move(attrs), binary::Bytes(std::move(json))}};
  }
  // Gives the query's child when there is exactly one, and otherwise an empty node, so a query
  // with extra children fails the comparison. The reference points into sent, so the next run()
  // changes what it shows.
  const Node& content() const {
    static const Node none;
    const auto& kids = sent.GetChildren();
    return kids.size() == 1 ? kids[0] : none;
  }
  // The marker for an absent attribute keeps it apart from one that is present but empty.
  std::string attr(const Node& n, const char* key) const {
    const auto* v = n.Attrs.find(key);
    return v ? v->toString() : "<none>";
  }
  // Returns the raw JSON text of the query, not a parsed form, so comparisons also cover key order
  // and left-out fields.
  std::string mexVariables() const {
    const auto* b = content().Content.bytes();
    return b ? b->str() : "<none>";
  }
  // Takes the events and leaves the list empty in one step under the lock, so a second call
  // returns just what came in between.
  std::vector<Event> taken() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }

  std::shared_ptr<fakes::ServerConn> server;
  Node sent;
  std::mutex mu;
  std::vector<Event> events;
};

// Runs one table through all the MEX calls and compares the query id and the exact variables text.
TEST_F(NewsletterTest, MexQueriesCarryTheirIdsAndVariables) {
  using Call = std::function<kvt::Error()>;
  const std::string id = R"("newsletter_id":"120363999@newsletter")";
  // Some rows hold a rule. The link prefix is removed together with "?x=1", but a bare invite
  // keeps "?x=1" as part of its key. On create, the empty description is left out, and the picture
  // bytes 01 02 become the base64 text "AQI=".
  struct Case {
    const char* name;
    Call call;
    const char* queryID;
    std::string variables;
  } cases[] = {
      {"info", [&] { return GetNewsletterInfo({}, *cli, kChannel).err; }, "6563316087068696",
       R"({"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":true,)"
       R"("input":{"key":"120363999@newsletter","type":"JID"}}})"},
      {"invite link", [&] { return GetNewsletterInfoWithInvite({}, *cli, std::string(newsletterLinkPrefix) + "0029Va?x=1").err; },
       "6563316087068696",
       R"({"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,)"
       R"("input":{"key":"0029Va","type":"INVITE"}}})"},
      {"bare invite", [&] { return GetNewsletterInfoWithInvite({}, *cli, "0029Va?x=1").err; }, "6563316087068696",
       R"({"variables":{"fetch_creation_time":true,"fetch_full_image":true,"fetch_viewer_metadata":false,)"
       R"("input":{"key":"0029Va?x=1","type":"INVITE"}}})"},
      {"subscribed", [&] { return GetSubscribedNewsletters({}, *cli).err; }, "6388546374527196", R"({"variables":{}})"},
      {"create", [&] { return CreateNewsletter({}, *cli, {"Dukkan", "", "\x01\x02"}).err; }, "6234210096708695",
       R"({"variables":{"newsletter_input":{"name":"Dukkan","picture":"AQI="}}})"},
      {"mute", [&] { return NewsletterToggleMute({}, *cli, kChannel, true); }, "6274038279359549",
       "{\"variables\":{" + id + "}}"},
      {"unmute", [&] { return NewsletterToggleMute({}, *cli, kChannel, false); }, "6068417879924485",
       "{\"variables\":{" + id + "}}"},
      {"follow", [&] { return FollowNewsletter({}, *cli, kChannel); }, "9926858900719341", "{\"variables\":{" + id + "}}"},
      {"unfollow", [&] { return UnfollowNewsletter({}, *cli, kChannel); }, "6392786840836363",
       "{\"variables\":{" + id + "}}"},
  };
  for (const auto& c : cases) {
    // A null "data" without errors counts as success, so these cases test the request and need no
    // metadata in the answer.
    kvt::Error err = run(c.call, mexResult(R"({"data":null})"));
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(attr(sent, "xmlns"), "w:mex") << c.name;
    EXPECT_EQ(attr(sent, "type"), "get") << c.name;
    // MEX queries go to the server's own address; the newsletter is named just in the variables.
    EXPECT_EQ(*sent.Attrs.find("to")->jid(), kServer) << c.name;
    EXPECT_EQ(content().Tag, "query") << c.name;
    EXPECT_EQ(attr(content(), "query_id"), c.queryID) << c.name;
    EXPECT_EQ(mexVariables(), c.variables) << c.name;
  }
}

// Checks what a caller gets when the answer holds data, errors or both. The info call returns the
// two side by side, so a present value does not mean that there was no error.
TEST_F(NewsletterTest, InfoDecodesTheMetadataAlsoBesideGraphQLErrors) {
  // The metadata object sits under the result name of this query, inside "data".
  auto ok = run([&] { return GetNewsletterInfo({}, *cli, kChannel); },
                mexResult(std::string(R"({"data":{"xwa2_newsletter":)") + kMetaJSON + "}}"));
  ASSERT_FALSE(ok.err) << ok.err.message();
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(ok.value->ID, kChannel);
  EXPECT_EQ(ok.value->ThreadMeta.Name.Text, "Dukkan");
  // The JSON has the text "42" here.
  EXPECT_EQ(ok.value->ThreadMeta.SubscriberCount, 42);
  ASSERT_TRUE(ok.value->ViewerMeta);
  // The role "SUBSCRIBER" is lower-cased while decoding, so code that compares roles must use the
  // lower-case form.
  EXPECT_EQ(ok.value->ViewerMeta->Role, "subscriber");

  // Two errors, the second with no path or severity, show that those members may be missing.
  const std::string errors =
      R"("errors":[{"message":"rate limited","extensions":{"error_code":429,"is_retryable":true,"severity":"WARNING"},"path":["xwa2_newsletter"]},)"
      R"({"message":"second","extensions":{"error_code":500}}])";
  auto both = run([&] { return GetNewsletterInfo({}, *cli, kChannel); },
                  mexResult(std::string(R"({"data":{"xwa2_newsletter":)") + kMetaJSON + "}," + errors + "}"));
  ASSERT_TRUE(both.err);
  // The text is built from the first error, and the count in brackets is the rest: 2 - 1 = 1.
  EXPECT_EQ(both.err.message(), "graphql error: 429 rate limited (WARNING) (and 1 other errors)");
  ASSERT_TRUE(both.value);
  EXPECT_EQ(both.value->ThreadMeta.InviteCode, "0029Va");
  // The first error can be taken out of the returned one by type, which gives access to its code
  // and path.
  const auto* first = as<GraphQLError>(both.err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Extensions.ErrorCode, 429);
  EXPECT_EQ(first->Path, std::vector<std::string>{"xwa2_newsletter"});

  // Create returns only the error; a null member is no newsletter.
  auto created = run([&] { return CreateNewsletter({}, *cli, {"x", "", ""}); },
                     mexResult(std::string(R"({"data":{"xwa2_newsletter_create":)") + kMetaJSON + "}," + errors + "}"));
  EXPECT_TRUE(created.err);
  // The answer did contain a full newsletter, but the create call drops it when errors come along,
  // unlike the info call above.
  EXPECT_FALSE(created.value);
  auto missing = run([&] { return GetNewsletterInfo({}, *cli, kChannel); }, mexResult(R"({"data":{"xwa2_newsletter":null}})"));
  EXPECT_FALSE(missing.err);
  // A null member gives no value and no error, so callers must check the value too.
  EXPECT_FALSE(missing.value);

  auto list = run([&] { return GetSubscribedNewsletters({}, *cli); },
                  mexResult(std::string(R"({"data":{"xwa2_newsletter_subscribed":[)") + kMetaJSON + "," + kMetaJSON + "]}}"));
  ASSERT_FALSE(list.err) << list.err.message();
  // The same newsletter listed twice stays two entries; nothing merges them by id.
  EXPECT_EQ(list.value.size(), 2u);
}

// Walks through the stages at which reading an answer can fail: finding the result, its content
// type, its encoding, the JSON itself and the shape of the data.
TEST_F(NewsletterTest, MexAnswersThatCannotBeRead) {
  // The text is just the start of the message where the rest comes from the JSON reader. In the
  // deep case, 100000 nested arrays must end in the same decoding error as broken JSON. In the
  // last row the id is a number where text is expected.
  struct Case {
    const char* name;
    binary::Value answer;
    std::string text;  // the start of the error text
  } cases[] = {
      {"no result", {}, "missing <result> element in mex response"},
      {"result without bytes", Nodes{Node{"result", {}, {}}}, "unexpected content type <nil> in mex response"},
      {"the other encoding", mexResult("\x01\x02", {{"format", "argo"}}), "argo decoding is currently broken"},
      {"not JSON", mexResult("{\"data\":"), "failed to unmarshal graphql response: "},
      {"too deep", mexResult(std::string(100000, '[') + std::string(100000, ']')),
       "failed to unmarshal graphql response: "},
      {"data of the wrong shape", mexResult(R"({"data":{"xwa2_newsletter":{"id":5}}})"), "invalid JSON field"},
  };
  for (const auto& c : cases) {
    auto r = run([&] { return GetNewsletterInfo({}, *cli, kChannel); }, c.answer);
    ASSERT_TRUE(r.err) << c.name;
    // Cuts the message to the expected length before comparing. A shorter message is compared
    // whole, so the substr call cannot go out of range.
    EXPECT_EQ(r.err.message().substr(0, c.text.size()), c.text) << c.name << ": " << r.err.message();
  }
  // Follow returns no data, yet it still reports an answer that it cannot decode, and the error
  // can be recognised without comparing text.
  kvt::Error argo = run([&] { return FollowNewsletter({}, *cli, kChannel); }, mexResult("x", {{"format", "argo"}}));
  EXPECT_TRUE(kvt::is(argo, client::ErrArgoDecoding));
  // A refusal of the query itself comes back as the query error, before any result is looked for.
  kvt::Error refused = run([&] { return FollowNewsletter({}, *cli, kChannel); }, {}, 403);
  EXPECT_TRUE(client::matches(refused, client::ErrIQForbidden));
}

// Builds one message as the server lists it, with ids derived from the number: 7 gives server_id
// "7" and id "M7". The same reaction code appears twice, with 2 and then 5, to show which count is
// kept.
Node plaintextMessage(int id, std::string body) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(std::move(body));
  return Node{"message", {{"server_id", std::to_string(id)}, {"id", "M" + std::to_string(id)}, {"type", "text"}, {"t", "1700000000"}},
              Nodes{Node{"plaintext", {}, binary::Bytes(waproto::Encode(m).value)},
                    Node{"views_count", {{"count", "12"}}, {}}, Node{"forwards_count", {{"count", "3"}}, {}},
                    Node{"reactions", {}, Nodes{Node{"reaction", {{"code", "👍"}, {"count", "2"}}, {}},
                                                 Node{"reaction", {{"code", "👍"}, {"count", "5"}}, {}}}}}};
}

// Covers both list calls: the parameters that reach the stanza, and how good, damaged and bare
// messages come out of one answer.
TEST_F(NewsletterTest, MessageListsSendOnlyTheSetParametersAndParseEveryMessage) {
  // Four children: a full message, one whose bytes are no valid protobuf, one without attributes
  // or content, and an element with another tag. The first three are returned.
  Nodes answer{Node{"messages", {},
                    Nodes{plaintextMessage(7, "merhaba"),
                          Node{"message", {{"server_id", "8"}}, Nodes{Node{"plaintext", {}, binary::Bytes("\xff\xff\xff")}}},
                          Node{"message", {}, {}}, Node{"note", {}, {}}}}};
  auto r = run([&] { return GetNewsletterMessages({}, *cli, kChannel, std::nullopt); }, answer);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(attr(sent, "xmlns"), "newsletter");
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kServer);
  // Without parameters the query carries neither "count" nor "before".
  EXPECT_EQ(content(), (Node{"messages", {{"type", "jid"}, {"jid", kChannel}}, {}}));
  ASSERT_EQ(r.value.size(), 3u);
  const auto& m = r.value[0];
  EXPECT_EQ(m.MessageServerID, 7);
  EXPECT_EQ(m.MessageID, "M7");
  EXPECT_EQ(m.Type, "text");
  EXPECT_EQ(UnixSeconds(m.Timestamp), 1700000000);
  ASSERT_TRUE(m.Message);
  EXPECT_EQ(m.Message->conversation(), "merhaba");
  EXPECT_EQ(m.ViewsCount, 12);
  EXPECT_EQ(m.ForwardsCount, 3);
  // The later entry replaces the earlier one, so the result is 5 and not 2 + 5 = 7.
  EXPECT_EQ(m.ReactionCounts, (std::map<std::string, int64_t>{{"👍", 5}}));
  // A message that cannot be decoded keeps its place in the list with no content, so callers must
  // test Message before using it. The failure is logged once as a warning.
  EXPECT_FALSE(r.value[1].Message);
  EXPECT_EQ(warnings("Failed to unmarshal newsletter message: "), 1u);
  // A missing server_id gives 0 and does not drop the entry.
  EXPECT_EQ(r.value[2].MessageServerID, 0);

  // Zero means "not set": the count 0 is left out and just "before" is sent. The next call shows
  // the reverse.
  run([&] { return GetNewsletterMessages({}, *cli, kChannel, GetNewsletterMessagesParams{0, 5}); }, answer);
  EXPECT_EQ(content(), (Node{"messages", {{"type", "jid"}, {"jid", kChannel}, {"before", "5"}}, {}}));
  auto none = run([&] { return GetNewsletterMessages({}, *cli, kChannel, GetNewsletterMessagesParams{10, 0}); });
  EXPECT_EQ(content(), (Node{"messages", {{"type", "jid"}, {"jid", kChannel}, {"count", "10"}}, {}}));
  // An answer with no message list is an error, which keeps it apart from a list that is empty.
  EXPECT_EQ(none.err.message(), "missing <messages> element in newsletter messages response");

  // Updates come inside an additional "message_updates" element, and this query is addressed to
  // the channel and not to the server.
  auto updates = run([&] { return GetNewsletterMessageUpdates({}, *cli, kChannel, GetNewsletterUpdatesParams{}); },
                     Nodes{Node{"message_updates", {}, answer}});
  ASSERT_FALSE(updates.err);
  EXPECT_EQ(updates.value.size(), 3u);
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kChannel);
  EXPECT_EQ(content(), (Node{"message_updates", {}, {}}));
  // The time carries 900 ms, but "since" is sent in whole seconds and cut off, not rounded:
  // 1700000000.9 becomes "1700000000".
  GetNewsletterUpdatesParams p{3, TimeFromUnix(1700000000) + std::chrono::milliseconds(900), 9};
  // The same list without the "message_updates" wrapper is not accepted here.
  auto flat = run([&] { return GetNewsletterMessageUpdates({}, *cli, kChannel, p); }, answer);
  EXPECT_EQ(content(), (Node{"message_updates", {{"count", "3"}, {"since", "1700000000"}, {"after", "9"}}, {}}));
  EXPECT_EQ(flat.err.message(), "missing <messages> element in newsletter messages response");
}

// Covers the calls that do not use MEX: two plain queries that wait for an answer, and reactions
// sent as message stanzas.
TEST_F(NewsletterTest, PlainQueriesAndStanzas) {
  auto live = run([&] { return NewsletterSubscribeLiveUpdates({}, *cli, kChannel); },
                  Nodes{Node{"live_updates", {{"duration", "300"}}, {}}});
  ASSERT_FALSE(live.err);
  // The duration is given in seconds and returned in milliseconds: 300 * 1000 = 300000.
  EXPECT_EQ(live.value, kvt::Millis(300'000));
  EXPECT_EQ(attr(sent, "type"), "set");
  EXPECT_EQ(*sent.Attrs.find("to")->jid(), kChannel);
  EXPECT_EQ(content(), (Node{"live_updates", {}, {}}));
  auto noLive = run([&] { return NewsletterSubscribeLiveUpdates({}, *cli, kChannel); });
  EXPECT_FALSE(noLive.err);
  // When the answer has no live_updates element, the duration is 0 and there is no error, so a
  // caller that schedules by it has to handle zero.
  EXPECT_EQ(noLive.value, kvt::Millis(0));

  EXPECT_FALSE(run([&] { return AcceptTOSNotice({}, *cli, "20601218", "5"); }));
  EXPECT_EQ(attr(sent, "xmlns"), "tos");
  EXPECT_EQ(content(), (Node{"notice", {{"id", "20601218"}, {"stage", "5"}}, {}}));

  // Called directly, without run(), because the call returns once the stanza is sent and waits for
  // no answer.
  ASSERT_FALSE(NewsletterSendReaction({}, *cli, kChannel, 77, "❤", "R1"));
  auto reacted = server->expect(fakes::stanza("message"));
  ASSERT_TRUE(reacted);
  // The caller's message id is used as given, while the message reacted to is named by its server
  // id.
  EXPECT_EQ(*reacted, (Node{"message", {{"to", kChannel}, {"id", "R1"}, {"server_id", "77"}, {"type", "reaction"}},
                            Nodes{Node{"reaction", {{"code", "❤"}}, {}}}}));
  // An empty reaction withdraws the earlier one, and an empty message id asks for a generated one.
  ASSERT_FALSE(NewsletterSendReaction({}, *cli, kChannel, 77, "", ""));
  auto withdrawn = server->expect(fakes::stanza("message"));
  ASSERT_TRUE(withdrawn);
  // Withdrawal is marked on the message by the "edit" attribute, and the reaction child then has
  // no code at all, not an empty one.
  EXPECT_EQ(attr(*withdrawn, "edit"), "7");
  // The generated id is random, so just its length is checked.
  EXPECT_EQ(attr(*withdrawn, "id").size(), client::kMessageIDLength);
  EXPECT_EQ(withdrawn->GetChildren(), (Nodes{Node{"reaction", {}, {}}}));
}

// Follows the receipt through both endings of its wait: an ack from the server, and the time
// limit.
TEST_F(NewsletterTest, MarkViewedWaitsForTheAnswerBoundedByTheRequestTime) {
  // A null client gives an error value and is not dereferenced.
  EXPECT_TRUE(kvt::is(NewsletterMarkViewed({}, nullptr, kChannel, {1}), client::ErrClientIsNil));

  auto f = async([&] { return NewsletterMarkViewed({}, cli.get(), kChannel, {5, 3}); });
  auto receipt = server->expect(fakes::stanza("receipt"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(attr(*receipt, "type"), "view");
  EXPECT_EQ(*receipt->Attrs.find("to")->jid(), kChannel);
  // The items keep the order of the call, 5 before 3; they are not sorted.
  EXPECT_EQ(receipt->GetChildren(),
            (Nodes{Node{"list", {}, Nodes{Node{"item", {{"server_id", "5"}}, {}}, Node{"item", {{"server_id", "3"}}, {}}}}}));
  // A wait of zero just looks at the state. The receipt has been sent but not acknowledged, so the
  // call must still be waiting.
  EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The ack is matched by the receipt's id, which releases the waiting call.
  ASSERT_FALSE(server->send(Node{"ack", {{"id", client::test::idOf(*receipt)}, {"class", "receipt"}}, {}}));
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());

  // No answer: the wait ends with the request time limit and leaves no waiter behind.
  const size_t before = clock->pendingTimers();
  f = async([&] { return NewsletterMarkViewed({}, cli.get(), kChannel, {9}); });
  ASSERT_TRUE(server->expect(fakes::stanza("receipt")));
  // The clock may move only after the call has set its timer. Advancing earlier would put the
  // deadline after the jump, and the wait would not end.
  ASSERT_TRUE(clock->waitForTimers(before + 1));
  // The test clock jumps over the whole limit, so no real time passes.
  clock->advance(client::kDefaultIQTimeout);
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(kvt::is(f.get(), client::ErrInfoQueryTimedOut));
  // A waiter left behind after a timeout would stay registered for an answer that may not come.
  EXPECT_EQ(cli->responseWaiterCount(), 0u);
}

// Passes notifications straight to the handler in four shapes, from fully nested to empty. One
// event per notification is expected even when there are no messages.
TEST_F(NewsletterTest, LiveUpdateNotificationsAlwaysGiveAnEvent) {
  Node full{"notification", {{"from", kChannel}, {"t", "1700000100"}, {"type", "newsletter"}},
            Nodes{Node{"live_updates", {}, Nodes{Node{"messages", {}, Nodes{plaintextMessage(1, "a"), plaintextMessage(2, "b")}}}}}};
  handleNewsletterNotification({}, *cli, full);
  // Without "messages" the live_updates element is read, without it the notification itself.
  handleNewsletterNotification({}, *cli, Node{"notification", {{"from", kChannel}},
                                              Nodes{Node{"live_updates", {}, Nodes{plaintextMessage(3, "c")}}}});
  handleNewsletterNotification({}, *cli, Node{"notification", {{"from", kChannel}}, Nodes{plaintextMessage(4, "d")}});
  handleNewsletterNotification({}, *cli, Node{"notification", {{"from", kChannel}}, {}});
  auto got = taken();
  // The events can be read at once because the handler has dispatched them by the time it returns.
  ASSERT_EQ(got.size(), 4u);
  const auto* first = got[0].as<events::NewsletterLiveUpdate>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->JID, kChannel);
  EXPECT_EQ(UnixSeconds(first->Time), 1700000100);
  ASSERT_EQ(first->Messages.size(), 2u);
  EXPECT_EQ(first->Messages[1].Message->conversation(), "b");
  // at(0) throws on an empty list, so a lost message fails the test instead of reading past the
  // end.
  EXPECT_EQ(got[1].as<events::NewsletterLiveUpdate>()->Messages.at(0).MessageServerID, 3);
  EXPECT_EQ(got[2].as<events::NewsletterLiveUpdate>()->Messages.at(0).MessageServerID, 4);
  EXPECT_TRUE(got[3].as<events::NewsletterLiveUpdate>()->Messages.empty());
}

// One notification carries good and bad updates mixed, to show that a bad one is skipped and the
// later ones still produce events.
TEST_F(NewsletterTest, MexNotificationsGiveOneEventPerUpdate) {
  // Makes an update element whose bytes are the JSON. The operation name has a default because
  // just the first case checks it.
  auto update = [](std::string json, std::string op = "op") {
    return Node{"update", {{"op_name", std::move(op)}}, binary::Bytes(std::move(json))};
  };
  // Nine children give four events: join, mute change, milestone and timelock. The broken JSON,
  // the update without bytes, the unknown data name, the element with another tag and the 20000
  // open braces give none.
  Node n{"notification", {{"from", kServer}, {"t", "1700000200"}, {"type", "mex"}},
         Nodes{update(std::string(R"({"data":{"xwa2_notify_newsletter_on_leave":{"id":"1@newsletter","role":"SUBSCRIBER"},)"
                                  R"("xwa2_notify_newsletter_on_join":)") + kMetaJSON + "}}", "join"),
               update("{not json"),
               Node{"update", {}, Nodes{}},
               update(R"({"data":{"something_else":{}}})"),
               Node{"other", {}, binary::Bytes("{}")},
               update(R"({"data":{"xwa2_notify_newsletter_on_mute_change":{"id":"2@newsletter","mute":"OFF"}}})"),
               update(R"({"data":{"xwa2_notify_newsletter_milestone":{"newsletter_id":"3@newsletter","message_server_id":"17","type":"views","value":1000,"reaction_code":""}}})"),
               update(R"({"data":{"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"1700009999"}}})"),
               update(std::string(20000, '{'))}};
  handleMexNotification({}, *cli, n);
  auto got = taken();
  ASSERT_EQ(got.size(), 4u);
  const auto* join = got[0].as<events::NewsletterJoin>();
  ASSERT_NE(join, nullptr);  // join wins over leave in the same update
  EXPECT_EQ(join->ID, kChannel);
  // The operation name comes from the update element, while the time comes from the notification
  // around it, so updates in one notification share a time.
  EXPECT_EQ(join->Mex.OpName, "join");
  EXPECT_EQ(UnixSeconds(join->Mex.Timestamp), 1700000200);
  ASSERT_NE(got[1].as<events::NewsletterMuteChange>(), nullptr);
  EXPECT_EQ(got[1].as<events::NewsletterMuteChange>()->ID, JID("2", NewsletterServer));
  ASSERT_NE(got[2].as<events::NewsletterMilestone>(), nullptr);
  // The message id is text in the JSON and a number in the event.
  EXPECT_EQ(got[2].as<events::NewsletterMilestone>()->MessageServerID, 17);
  ASSERT_NE(got[3].as<events::NotifyAccountReachoutTimelock>(), nullptr);
  EXPECT_TRUE(got[3].as<events::NotifyAccountReachoutTimelock>()->IsActive);
  kvt::LogLevel e = kvt::LogLevel::Error;
  // Two decoding errors: the malformed text and the run of open braces. The update without bytes
  // does not count under this message.
  EXPECT_EQ(log->count("Failed to unmarshal JSON in mex event: ", &e), 2u);
}

}  // namespace
}  // namespace wa::groups
