// Downloads against the two fake hosts: the stop and move-on rules of the host loop, retries
// with their waits on the fake clock, the size caps, and the to-file road.
#include <fcntl.h>
#include <unistd.h>

#include "client/errors.h"
#include "crypto/mac.h"
#include "media/download.h"
#include "media_fixture.h"
#include "proto/names.h"
#include "util/base64.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::media::test {
namespace {

// The path alone, without a query. The fake hosts store files and faults under it and requestsTo()
// counts by it, while the message's direct path adds "?ccb=11-4".
const std::string kImagePath = "/v/img";

// Starts from a default MediaFault and lets the callback change single fields, so a table row can
// state a whole fault in one expression.
template <class F>
fakes::MediaFault fault(F set) {
  fakes::MediaFault f;
  set(f);
  return f;
}

// Counts what the host has recorded since its last clearRequests(), so a test with several rounds
// must clear the record or expect the sum.
size_t requestsTo(const fakes::MediaHost& h, const std::string& path) {
  size_t n = 0;
  for (const auto& r : h.requests()) n += r.path == path;
  return n;
}

// A file of the test's own, with bytes in it that the download must replace.
std::unique_ptr<FdFile> scratchFile() {
  // A writable array, because mkstemp puts the real name in place of the X characters.
  char name[] = "/tmp/media-dl-XXXXXX";
  int fd = mkstemp(name);
  // The open descriptor keeps the file usable after its name is gone, so nothing stays in /tmp
  // even when a test fails.
  unlink(name);
  // The 300,000 filler bytes are longer than the 100,000-byte media, so a download that only
  // overwrites the beginning leaves a tail of 'z' and the comparison with the plain text fails.
  auto f = std::make_unique<FdFile>(fd);
  (void)f->write(std::string(300'000, 'z'));
  return f;
}

// Takes the length from the file itself rather than from the expected data, so leftover bytes past
// the end of a download show up in the result.
std::string contents(File& f) {
  std::string out(static_cast<size_t>(f.size().value), '\0');
  (void)f.readAt(out.data(), out.size(), 0);
  return out;
}

// Each test starts from a download that would succeed: both hosts hold the same encrypted file and
// the message carries its path, key, hashes and length. A test then spoils one part, by a host
// fault or by an edit of msg.
class DownloadTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    enc = encryptMediaWithKey(plain, std::string(32, 'K'), MediaImage);
    hostA.putFile(kImagePath, enc.body);
    hostB.putFile(kImagePath, enc.body);
    // The direct path already has a query, so the downloader must join its own parameters with "&"
    // and not with a second "?".
    msg.set_directpath(kImagePath + "?ccb=11-4");
    msg.set_fileencsha256(enc.fileEncSha256);
    msg.set_filesha256(enc.fileSha256);
    msg.set_mediakey(enc.mediaKey);
    msg.set_filelength(enc.fileLength);
  }
  // Runs the download beside the test's own thread and leaves it to drive() to bring it through
  // its waits on the fake clock. It returns only when the download has ended, so msg may be
  // changed again afterwards.
  kvt::Result<std::string> download() {
    auto f = async([&] { return Download({}, mc.get(), msg); });
    return drive(f);
  }

  // Long enough that the faults at byte 5,000 and byte 70,000 in the tests below fall inside the
  // body.
  const std::string plain = pattern(100'000, 13, 1);
  EncryptedMedia enc;
  waE2E::ImageMessage msg;
};

TEST_F(DownloadTest, RequestForm) {
  auto r = download();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value == plain);
  auto log = hostA.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& q = log[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.query.find("ccb")->second, "11-4");
  // Compared as one piece of the raw target, because the parsed query would not show the order of
  // the parameters or how they were joined to the path's own query.
  EXPECT_NE(q.target.find("?ccb=11-4&hash=" + kvt::base64::encode(enc.fileEncSha256, kvt::base64::Form::Url) +
                          "&mms-type=image&__wa-mms="),
            std::string::npos)
      << q.target;
  EXPECT_EQ(q.query.find("mms-type")->second, "image");
  EXPECT_EQ(q.query.find("__wa-mms")->second, "");
  EXPECT_EQ(q.headers.find("Origin")->second, "https://web.whatsapp.com");
  EXPECT_EQ(q.headers.find("Referer")->second, "https://web.whatsapp.com/");
}

// Failures that another copy of the file could cure, such as a 500 or a damaged body, go on to
// host B with one request each. A 404 or a wrong plain hash ends the loop at host A, since the
// same message would fail elsewhere too.
TEST_F(DownloadTest, HostLoop) {
  std::string badMac = enc.body;
  badMac.back() ^= 1;
  struct Case {
    const char* name;
    std::optional<fakes::MediaFault> faultA;
    std::function<void(waE2E::ImageMessage&)> edit;
    std::function<bool(const kvt::Error&)> want;  // null: success
    size_t reqA, reqB;
  };
  // The returned lambda holds the sentinel by reference, so whatever is passed here must outlive
  // the table.
  auto isErr = [](const kvt::Sentinel& s) { return [&s](const kvt::Error& e) { return kvt::is(e, s); }; };
  const Case cases[] = {
      {"first host serves", {}, nullptr, nullptr, 1, 0},
      {"404 stops at once", fault([](auto& f) { f.status = 404; }), nullptr,
       [](const kvt::Error& e) { return client::matches(e, client::ErrMediaDownload404); }, 1, 0},
      {"500 moves on without a retry", fault([](auto& f) { f.status = 500; }), nullptr, nullptr, 1, 1},
      {"a changed byte moves on", fault([](auto& f) { f.flipByte = 5; }), nullptr, nullptr, 1, 1},
      {"wrong plain hash stops",
       {}, [](auto& m) { m.set_filesha256(crypto::sha256("other")); },
       isErr(ErrMediaPlaintextHashMismatch), 1, 0},
      {"no plain hash fails after fetching",
       {}, [](auto& m) { m.clear_filesha256(); }, isErr(ErrMediaPlaintextHashMismatch), 1, 0},
      {"bad MAC moves on, on every host",
       {}, [&](auto& m) {
         // The encrypted-file hash is taken again over the changed body, so the body agrees with
         // its hash and only the MAC is wrong. Both hosts get it, which makes the loop end with
         // the last host's error.
         hostA.putFile(kImagePath, badMac);
         hostB.putFile(kImagePath, badMac);
         m.set_fileencsha256(crypto::sha256(badMac));
       },
       [](const kvt::Error& e) {
         return kvt::is(e, ErrInvalidMediaHMAC) &&
                e.message().rfind("failed to download media from last host: ", 0) == 0;
       },
       1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the same state. The files are put back because the bad MAC row
    // replaces them; host B's faults need no clearing because no row sets one.
    hostA.clearFaults();
    hostA.clearRequests();
    hostB.clearRequests();
    hostA.putFile(kImagePath, enc.body);
    hostB.putFile(kImagePath, enc.body);
    waE2E::ImageMessage saved = msg;
    if (c.faultA) hostA.setFault(kImagePath, *c.faultA);
    // The edit has to come after the files are restored, since it may itself replace them on the
    // hosts.
    if (c.edit) c.edit(msg);
    auto r = download();
    msg = saved;
    if (c.want) {
      EXPECT_TRUE(r.err && c.want(r.err)) << r.err.message();
    } else {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(r.value == plain);
    }
    EXPECT_EQ(requestsTo(hostA, kImagePath), c.reqA);
    EXPECT_EQ(requestsTo(hostB, kImagePath), c.reqB);
  }
  // The log is not cleared between rows, so this count covers the whole table: only the 500 row
  // may give this warning, and only once.
  EXPECT_EQ(warnings("Failed to download media: download failed with status code 500, trying with next host..."), 1u);
}

// A 503 is retried on the same host, unlike the 500 in HostLoop. Each row therefore expects two
// requests to host A and none to host B, and reads the chosen wait from the warning.
TEST_F(DownloadTest, RetryAfterSetsTheWait) {
  struct Case {
    std::string header;
    std::string wait;
  } cases[] = {
      {"7", "7s"},
      {"", "1s"},  // no usable value: the attempt's own wait
      {"0", "0s"},
      {"soon", "1s"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "0s"},  // a date in the past
      {"100000", "1m0s"},                        // capped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Several rows expect the same wait, such as "1s" for both "" and "soon", so the count of one
    // holds only if each row starts with an empty log.
    log->clear();
    hostA.clearRequests();
    // The fault is spent after one request, so the retry gets the file.
    hostA.setFault(kImagePath, fault([&](auto& f) { f.status = 503, f.retryAfter = c.header, f.times = 1; }));
    auto r = download();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(requestsTo(hostA, kImagePath), 2u);
    EXPECT_EQ(requestsTo(hostB, kImagePath), 0u);
    EXPECT_EQ(warnings("Failed to download media due to network error: download failed with status code "
                       "503, retrying in " + c.wait + "..."),
              1u);
  }
  // An HTTP date ahead of the clock waits until then.
  time_t at = static_cast<time_t>(clock->nowMs() / 1000 + 42);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  // The day and month names follow the locale; the default C locale gives the English ones that
  // HTTP dates use. The literal GMT is right because gmtime_r gives UTC.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // An HTTP date has whole seconds, so the clock's milliseconds are missing from it. With the
  // clock at 5,250 ms the date stands for 47,000 ms and the wait is 41,750 ms, which is 42,000 -
  // 250.
  EXPECT_EQ(parseRetryAfter(date, clock->nowMs()), kvt::Millis(42'000 - clock->nowMs() % 1000));
  // A negative number of seconds is held at zero, while a number with trailing text is no value at
  // all and leaves the choice to the caller.
  EXPECT_EQ(parseRetryAfter("-3", 0), kvt::Millis(0));
  EXPECT_EQ(parseRetryAfter("12abc", 0), std::nullopt);
}

TEST_F(DownloadTest, FiveNetworkFailuresThenTheNextHost) {
  hostA.setFault(kImagePath, fault([](auto& f) { f.reset = true; }));
  const int64_t start = clock->nowMs();
  auto r = download();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value == plain);
  EXPECT_EQ(requestsTo(hostA, kImagePath), 5u);
  EXPECT_EQ(requestsTo(hostB, kImagePath), 1u);
  // There are as many waits as failures: the fifth failure is also followed by its wait before the
  // loop turns to host B. That gives 1+2+3+4+5 = 15 seconds on the fake clock.
  for (const char* w : {"1s", "2s", "3s", "4s", "5s"})
    EXPECT_EQ(warnings(std::string("retrying in ") + w + "..."), 1u) << w;
  EXPECT_EQ(warnings("trying with next host..."), 1u);
  EXPECT_GE(clock->nowMs() - start, 15'000);

  // The same on both hosts ends with the last host's network failure.
  hostB.setFault(kImagePath, fault([](auto& f) { f.reset = true; }));
  // Host A's fault has no limit on its uses and is still set, so now both hosts fail.
  auto all = download();
  EXPECT_TRUE(kvt::is(all.err, client::ErrNetwork)) << all.err.message();
  EXPECT_EQ(all.err.message().rfind("failed to download media from last host: curl: ", 0), 0u)
      << all.err.message();
}

TEST_F(DownloadTest, CancelDuringAWaitEndsAtOnce) {
  hostA.setFault(kImagePath, fault([](auto& f) { f.status = 503, f.retryAfter = "30"; }));
  auto [ctx, cancel] = kvt::Context().withCancel();
  // The context is copied into a capture of its own because C++17 does not let a lambda capture a
  // structured binding directly.
  auto f = async([&, ctx = ctx] { return Download(ctx, mc.get(), msg); });
  // Cancelling before the download sleeps would test another path. Nothing moves the fake clock
  // here, so only the cancel can end the 30-second wait.
  ASSERT_TRUE(clock->waitForSleepers(1, kCap));
  cancel();
  ASSERT_EQ(f.wait_for(kCap), std::future_status::ready);
  EXPECT_TRUE(kvt::is(f.get().err, kvt::ErrCanceled));
  // A cancel must not count as a failure of the host, which would send the loop on to the next
  // one.
  EXPECT_EQ(requestsTo(hostB, kImagePath), 0u);
}

// The calls are made directly, without drive(), because no host has a fault and so no wait arises.
TEST_F(DownloadTest, EntryPoints) {
  waE2E::Message any;
  *any.mutable_imagemessage() = msg;
  auto r = DownloadAny({}, mc.get(), &any);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.value == plain);
  EXPECT_TRUE(kvt::is(DownloadAny({}, mc.get(), nullptr).err, ErrNoAttachmentsFound));
  EXPECT_TRUE(kvt::is(DownloadAny({}, mc.get(), &waE2E::Message::default_instance()).err,
                      ErrNoAttachmentsFound));

  waE2E::LocationMessage loc;
  auto unknown = Download({}, mc.get(), loc);
  EXPECT_TRUE(kvt::is(unknown.err, ErrUnknownMediaType));
  EXPECT_EQ(unknown.err.message(), "unknown media type *WAWebProtobufsE2E.LocationMessage");
  waE2E::ImageMessage noPath = msg;
  noPath.clear_directpath();
  EXPECT_TRUE(kvt::is(Download({}, mc.get(), noPath).err, ErrNoURLPresent));
  // The path is now present but lacks its leading slash, which has an error of its own, apart from
  // the missing path above.
  noPath.set_directpath("v/img");
  EXPECT_EQ(Download({}, mc.get(), noPath).err.message(),
            "media download path does not start with slash: v/img");
  EXPECT_TRUE(kvt::is(Download({}, nullptr, msg).err, client::ErrClientIsNil));
  // Without an encrypted-file hash the key is dropped and the body is taken as plain.
  hostA.putFile("/v/plain", "just bytes");
  // Were the key used, these ten bytes would fail as encrypted media. The plain hash still
  // describes the body as served.
  waE2E::ImageMessage plainMsg;
  plainMsg.set_directpath("/v/plain?ccb=1");
  plainMsg.set_mediakey(std::string(32, 'K'));
  plainMsg.set_filesha256(crypto::sha256("just bytes"));
  auto p = Download({}, mc.get(), plainMsg);
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.value, "just bytes");
  EXPECT_EQ(requestsTo(hostB, kImagePath), 0u);
}

// The media connection query itself succeeds here but lists no hosts, so the loop has nothing to
// try and must report that instead of an empty success.
TEST_F(DownloadTest, NoHostsIsAnError) {
  fakes::MediaConnAnswer none;
  responder->setAnswer(none);
  auto r = download();
  EXPECT_TRUE(kvt::is(r.err, ErrNoMediaHosts)) << r.err.message();
  EXPECT_TRUE(hostA.requests().empty());
}

TEST_F(DownloadTest, ToFile) {
  // The first host fails once after a partial body; the retry rewrites the file from its start.
  hostA.setFault(kImagePath, fault([](auto& f) { f.shortBody = 5000, f.times = 1; }));
  auto file = scratchFile();
  // DownloadToFile returns only an error, so a false result from drive() means success.
  auto f = async([&] { return DownloadToFile({}, mc.get(), msg, *file); });
  EXPECT_FALSE(drive(f));
  EXPECT_TRUE(contents(*file) == plain);
  EXPECT_EQ(requestsTo(hostA, kImagePath), 2u);

  // A changed byte moves on to the second host, which fills the file right.
  hostA.setFault(kImagePath, fault([](auto& f) { f.flipByte = 70'000; }));
  auto again = scratchFile();
  // Byte 70,000 lies deep in the body, so the damage is met late and host B's copy has to replace
  // whatever host A's left in the file.
  auto g = async([&] { return DownloadToFile({}, mc.get(), msg, *again); });
  EXPECT_FALSE(drive(g));
  EXPECT_TRUE(contents(*again) == plain);

  // A wrong plain hash is found after decryption in place.
  msg.set_filesha256(crypto::sha256("x"));
  auto third = scratchFile();
  // Host A still changes a byte, so the body that gets as far as the plain hash is host B's.
  auto h = async([&] { return DownloadToFile({}, mc.get(), msg, *third); });
  EXPECT_TRUE(kvt::is(drive(h), ErrMediaPlaintextHashMismatch));

  // A path alone comes back unchecked.
  hostA.clearFaults();
  auto raw = scratchFile();
  // With no message there is no key and no hash, so the file must equal the encrypted body byte
  // for byte. Host A's fault is cleared first because nothing in this call would notice the
  // changed byte.
  auto k = async([&] { return DownloadMediaWithOnlyPathToFile({}, mc.get(), kImagePath + "?x=1", *raw); });
  EXPECT_FALSE(drive(k));
  EXPECT_TRUE(contents(*raw) == enc.body);
}

class CappedDownloadTest : public DownloadTest {
 protected:
  // The cap of 50,000 lies between the two body sizes in the table, 40,000 and 100,000. The file
  // from the base SetUp is over it, so every row must put its own.
  MediaLimits limits() override {
    MediaLimits l;
    l.image = 50'000;
    return l;
  }
};

TEST_F(CappedDownloadTest, SizeCaps) {
  struct Case {
    const char* name;
    size_t plainSize;
    std::optional<uint64_t> declared;
    bool chunked;     // no Content-Length: the cap applies while streaming
    size_t requests;  // per host; 0 also means the download fails before any request
    bool ok;
  } cases[] = {
      {"declared above the cap", 100'000, 100'000, false, 0, false},
      {"over the cap by Content-Length", 100'000, std::nullopt, false, 1, false},
      {"over the cap while streaming", 100'000, std::nullopt, true, 1, false},
      {"longer than declared, by Content-Length", 40'000, 10'000, false, 1, false},
      {"longer than declared, while streaming", 40'000, 10'000, true, 1, false},
      {"within both, streamed", 40'000, 40'000, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The encrypted body is longer than the plain one, by its MAC at least, so the last row also
    // shows that a declared length of exactly 40,000 leaves room for that surplus.
    const std::string body = pattern(c.plainSize, 13, 1);
    EncryptedMedia e = encryptMediaWithKey(body, std::string(32, 'k'), MediaImage);
    for (auto* h : {&hostA, &hostB}) {
      h->clearRequests();
      h->clearFaults();
      h->putFile(kImagePath, e.body);
      if (c.chunked) h->setFault(kImagePath, fault([](auto& f) { f.chunked = true; }));
    }
    // Hashes and key are set to match the new body, which leaves its size as the only thing that
    // can fail.
    msg.set_fileencsha256(e.fileEncSha256);
    msg.set_filesha256(e.fileSha256);
    msg.set_mediakey(e.mediaKey);
    if (c.declared) msg.set_filelength(*c.declared); else msg.clear_filelength();
    auto r = download();
    auto file = scratchFile();
    auto f = async([&] { return DownloadToFile({}, mc.get(), msg, *file); });
    auto toFile = drive(f);
    if (c.ok) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_TRUE(r.value == body);
      EXPECT_FALSE(toFile) << toFile.message();
      EXPECT_TRUE(contents(*file) == body);
    } else {
      EXPECT_TRUE(kvt::is(r.err, ErrMediaTooLarge)) << r.err.message();
      EXPECT_TRUE(kvt::is(toFile, ErrMediaTooLarge)) << toFile.message();
    }
    // Each row downloads twice, to memory and to a file, hence the factor of 2. A body that is too
    // large moves on to the next host, so a failing row with one request per host expects 2 on
    // host A and 2 on host B.
    EXPECT_EQ(requestsTo(hostA, kImagePath), 2 * c.requests);
    EXPECT_EQ(requestsTo(hostB, kImagePath), c.ok ? 0 : 2 * c.requests);
  }
}

}  // namespace
}  // namespace wa::media::test
