/*
 * Compares key expansion, the MACs and the LTHash sums with golden vectors, then checks hash
 * updates, the processor's key cache and the index JSON codec. Expected bytes come from a text
 * file that is parsed once and looked up by name. The hash update test carries one state through
 * all its steps, so each step must leave the hash where the next one expects it.
 */
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "appstate/index_json.h"
#include "appstate/keys_macs.h"
#include "appstate/lthash.h"
#include "store/device.h"
#include "wa/memory_appstate_store.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace wa::appstate {
namespace {

namespace ss = WAWebProtobufsServerSync;

// Reads two digits per byte, so "0aff" gives 0x0a and 0xff. The bound i + 1 drops an odd last
// digit, and std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// name -> bytes of fixtures/appstate/vectors.txt (written by make_vectors.py beside it).
const std::map<std::string, std::string>& vectors() {
  // The static runs the lambda on the first call only, so the file is read once per process.
  // EXPECT is used because ASSERT needs a function that returns void.
  static const auto v = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(std::string(WA_FIXTURES) + "/appstate/vectors.txt");
    EXPECT_TRUE(in);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find(" = ");
      // The separator is three characters long, hence eq + 3. A name that occurs twice keeps its
      // last value.
      out[line.substr(0, eq)] = unhex(line.substr(eq + 3));
    }
    return out;
  }();
  return v;
}
std::string vec(const std::string& name) {
  auto it = vectors().find(name);
  // A failed EXPECT does not stop the function, so the return below must still avoid dereferencing
  // end().
  EXPECT_NE(it, vectors().end()) << name;
  return it == vectors().end() ? std::string() : it->second;
}
std::string hexUpper(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Reading the bytes as unsigned keeps the table index in 0 to 15: 0xAB gives 10 and 11, written
  // "AB".
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}
lthash::Hash toHash(std::string_view s) {
  lthash::Hash h{};
  // Input shorter than the hash leaves the remaining bytes zero, and longer input is cut off.
  std::copy_n(s.begin(), std::min(s.size(), h.size()), h.begin());
  return h;
}

TEST(AppStateKeys, ExpansionAndMACsMatchGoldenVectors) {
  auto k = expandAppStateKeys(vec("key_data"));
  EXPECT_EQ(k.Index, vec("key_index"));
  EXPECT_EQ(k.ValueEncryption, vec("key_value_encryption"));
  EXPECT_EQ(k.ValueMAC, vec("key_value_mac"));
  EXPECT_EQ(k.SnapshotMAC, vec("key_snapshot_mac"));
  EXPECT_EQ(k.PatchMAC, vec("key_patch_mac"));

  const std::string ivct = vec("content_ivct");
  struct Case {
    int op;
    std::string keyID, name;
  } cases[] = {{0, "\x01\x02\x03", "content_op0_kid3"},
               {1, "\x01\x02\x03", "content_op1_kid3"},
               {0, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"), "content_op0_kid8"}};
  for (const auto& c : cases)
    EXPECT_EQ(generateContentMAC(c.op, ivct, c.keyID, k.ValueMAC), vec(c.name)) << c.name;

  EXPECT_EQ(generateIndexMAC(encodeIndexJSON({"mute", "1234@s.whatsapp.net"}), k.Index),
            vec("index_mac"));

  HashState empty;
  EXPECT_EQ(empty.generateSnapshotMAC("regular", k.SnapshotMAC), vec("snapshot_empty_regular"));
  HashState s9{9, toHash(vec("lthash_add_1_2"))};
  EXPECT_EQ(s9.generateSnapshotMAC("regular_high", k.SnapshotMAC),
            vec("snapshot_v9_regular_high"));

  ss::SyncdPatch patch;
  patch.set_snapshotmac(std::string(32, '\x55'));
  // The two mutations differ in their operation and in the last 32 bytes of the 80-byte value
  // blob, so both the order and the tails can affect the patch MAC.
  for (char c : {'\x01', '\x02'}) {
    auto* m = patch.add_mutations();
    m->set_operation(c == '\x02' ? ss::SyncdMutation::REMOVE : ss::SyncdMutation::SET);
    m->mutable_record()->mutable_value()->set_blob(std::string(48, '\x77') + std::string(32, c));
  }
  EXPECT_EQ(generatePatchMAC(patch, "regular_low", k.PatchMAC, 7), vec("patch_mac_v7_regular_low"));
}

TEST(AppStateKeys, LTHashSumsWrapAndInvert) {
  const std::string a(32, '\x01'), b(32, '\x02'), c(32, '\x03');
  lthash::Hash h{};
  lthash::PatchIntegrity.multipleOp(h, false, {b, a});
  EXPECT_EQ(h, toHash(vec("lthash_add_1_2")));  // order does not matter

  lthash::Hash w{};
  lthash::PatchIntegrity.multipleOp(w, true, {c});
  EXPECT_EQ(w, toHash(vec("lthash_sub_3")));

  lthash::Hash x = h;
  lthash::PatchIntegrity.SubtractThenAddInPlace(x, {a, b}, {});
  EXPECT_EQ(x, lthash::Hash{});
  // Subtracting from an all-zero hash takes the sums below zero. Adding the same value back gives
  // zero again only if they wrap around.
  lthash::PatchIntegrity.SubtractThenAddInPlace(x, {c}, {c});
  EXPECT_EQ(x, lthash::Hash{});
}

ss::SyncdMutation mutation(ss::SyncdMutation::SyncdOperation op, std::string indexMAC,
                           std::string valueMAC) {
  ss::SyncdMutation m;
  m.set_operation(op);
  m.mutable_record()->mutable_index()->set_blob(std::move(indexMAC));
  // The value MAC is the last 32 bytes, behind 48 bytes of filler. The SET and REMOVE below cancel
  // out only if updateHash takes exactly this tail.
  m.mutable_record()->mutable_value()->set_blob(std::string(48, 'v') + std::move(valueMAC));
  return m;
}

TEST(AppStateKeys, UpdateHash) {
  const std::string ix(32, 'x'), vx(32, '\x10'), vy(32, '\x20');
  // An empty optional in a successful result means that no previous value is known, which is
  // different from a lookup error.
  auto none = [](std::string_view, size_t) -> kvt::Result<std::optional<std::string>> {
    return std::optional<std::string>{};
  };
  HashState s;
  // Starting from a hash that is not zero lets the checks tell "unchanged" from "reset to zero".
  lthash::PatchIntegrity.multipleOp(s.Hash, false, {vy});
  const auto start = s.Hash;

  // Empty list: unchanged, no warnings.
  auto r = s.updateHash({}, none);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(s.Hash, start);

  // SET x then REMOVE x in one list, the REMOVE seeing the SET: back to the start.
  auto set = mutation(ss::SyncdMutation::SET, ix, vx);
  // The REMOVE carries a value MAC of its own, made of 'r'. It must not enter the sum, because
  // what is subtracted is the MAC of the earlier SET.
  auto rem = mutation(ss::SyncdMutation::REMOVE, ix, std::string(32, 'r'));
  // pos is the mutation's place in the list. The SET at 0 has no predecessor and adds vx, the
  // REMOVE at 1 is told of vx and subtracts it, so the sum ends at start.
  auto prevInList = [&](std::string_view, size_t pos) -> kvt::Result<std::optional<std::string>> {
    if (pos == 1) return std::optional<std::string>(vx);
    return std::optional<std::string>{};
  };
  r = s.updateHash({&set, &rem}, prevInList);
  EXPECT_TRUE(r.ok() && r.value.empty());
  EXPECT_EQ(s.Hash, start);

  // REMOVE with no known previous value: unchanged and exactly one warning.
  r = s.updateHash({&rem}, none);
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_TRUE(kvt::is(r.value[0], ErrMissingPreviousSetValueMAC));
  EXPECT_EQ(r.value[0].message(),
            "missing value MAC of previous SET operation for " + hexUpper(ix));
  EXPECT_EQ(s.Hash, start);

  // A failing lookup stops with the hash unchanged.
  auto failing = [](std::string_view, size_t) -> kvt::Result<std::optional<std::string>> {
    return kvt::Error("disk");
  };
  r = s.updateHash({&set}, failing);
  EXPECT_EQ(r.err.message(), "failed to get value MAC of previous SET operation: disk");
  EXPECT_EQ(s.Hash, start);
}

TEST(AppStateKeys, ProcessorCachesFoundKeysOnly) {
  auto st = std::make_shared<fakes::MemoryAppStateStore>();
  auto dev = std::make_shared<store::Device>();
  dev->SetAllStores(st);
  auto p = NewProcessor(dev, nullptr);
  store::Ctx ctx;

  auto r = p->getAppStateKey(ctx, "k1");
  EXPECT_TRUE(kvt::is(r.err, ErrAppStateKeyNotFound));
  // The second lookup fails with the injected error instead of "not found", which shows that the
  // earlier miss was not remembered and the store was asked again.
  st->failNext = "GetAppStateSyncKey";
  r = p->getAppStateKey(ctx, "k1");
  EXPECT_EQ(r.err.message(), "injected store failure");

  st->keys["k1"] = {std::string(32, 'K'), "", 1};
  r = p->getAppStateKey(ctx, "k1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.PatchMAC, expandAppStateKeys(std::string(32, 'K')).PatchMAC);
  // The lookup above filled the cache, so one more must leave the store's read counter as it is.
  int reads = st->keyReads;
  EXPECT_TRUE(p->getAppStateKey(ctx, "k1").ok());
  EXPECT_EQ(st->keyReads, reads);
}

TEST(AppStateIndexJSON, EncodesExactlyAndDecodes) {
  struct Case {
    std::vector<std::string> index;
    std::string json;
    bool valid = true;  // valid UTF-8: decoding gives the index back
  } cases[] = {
      {{}, "[]"},
      {{"mute", "1@s.whatsapp.net"}, R"(["mute","1@s.whatsapp.net"])"},
      {{"<a>&b"}, R"(["\u003ca\u003e\u0026b"])"},
      {{"q\"b\\s/"}, R"(["q\"b\\s/"])"},
      {{std::string("\n\r\t\b\f\x01\x1f\x7f", 8)}, "[\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\"]"},
      {{"\xe2\x80\xa8\xe2\x80\xa9"}, R"(["\u2028\u2029"])"},
      {{"\xc3\xa7\xf0\x9f\x98\x80"}, "[\"\xc3\xa7\xf0\x9f\x98\x80\"]"},
      {{"a\xffz\xc3"}, R"(["a\ufffdz\ufffd"])", false},
      {{"\xed\xa0\x80"}, R"(["\ufffd\ufffd\ufffd"])", false},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeIndexJSON(c.index), c.json);
    // Decoding starts from the expected text, not from the encoder's output, so an error shared by
    // both directions cannot hide.
    auto back = decodeIndexJSON(c.json);
    ASSERT_TRUE(back.ok()) << c.json;
    if (c.valid) {
      EXPECT_EQ(back.value, c.index) << c.json;
    }
  }
  auto sp = decodeIndexJSON(R"( [ "a" , null, "\ud83d\ude00", "\ud800x" ] )");
  ASSERT_TRUE(sp.ok());
  EXPECT_EQ(sp.value, (std::vector<std::string>{"a", "", "\xf0\x9f\x98\x80", "\xef\xbf\xbdx"}));
  EXPECT_TRUE(decodeIndexJSON("null").ok());
  for (std::string_view bad : {"", "[", "[1]", R"(["a")", R"(["a",])", R"(["a"]x)", "{}",
                               R"(["\x"])", R"(["\u12"])", "[\"a\nb\"]"})
    EXPECT_FALSE(decodeIndexJSON(bad).ok()) << bad;
}

}  // namespace
}  // namespace wa::appstate
