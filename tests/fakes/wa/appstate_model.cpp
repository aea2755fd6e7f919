/*
 * Builds encrypted, MACed records and assembles them into snapshots and patches, tracking each
 * collection's version, summation hash and live value MACs. The constructor derives five keys from
 * one, and record() seals an entry with three of them. snapshot() starts a collection afresh and
 * patch() advances it; both update the hash for all entries before computing the snapshot MAC over
 * it.
 */
#include "wa/appstate_model.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace wa::fakes {

namespace ss = WAWebProtobufsServerSync;

namespace {

// Highest byte first: 258 ends in the bytes 1 and 2.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

std::string cbc(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Padding adds 1 to 16 bytes, so 16 bytes of input become 32. The final resize cuts the buffer
  // to what was written.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(size_t(n1 + n2));
  return out;
}

}  // namespace

std::string AppStateModel::hmac(bool sha512, const std::string& key, const std::string& data) {
  unsigned char out[64];
  unsigned int n = 0;
  HMAC(sha512 ? EVP_sha512() : EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// HKDF with SHA-256: each round adds 32 bytes, so 160 bytes take five rounds. The round counter is
// a single byte, which limits n to 255 * 32 = 8160.
std::string AppStateModel::hkdf(const std::string& key, const std::string& info, size_t n) {
  std::string prk = hmac(false, std::string(32, '\0'), key);
  std::string out, t;
  for (uint8_t i = 1; out.size() < n; ++i) {
    t = hmac(false, prk, t + info + char(i));
    out += t;
  }
  return out.substr(0, n);
}

// The exact bytes matter because they are MACed: no spaces, and only quotes and backslashes are
// escaped, which is enough for the plain ASCII that Entry asks for.
std::string AppStateModel::indexJSON(const std::vector<std::string>& index) {
  std::string s = "[";
  for (size_t i = 0; i < index.size(); ++i) {
    if (i) s += ",";
    s += '"';
    for (char c : index[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s + "]";
}

// Treats the hash as 64 little-endian 16-bit numbers, each wrapping on its own with no carry to
// the next. 65535 + 2 gives 1, and 1 - 2 gives 65535 again, so subtracting an item undoes adding
// it, in any order.
void AppStateModel::lthashApply(std::array<uint8_t, 128>& h, const std::string& item,
                                bool subtract) {
  std::string e = hkdf(item, "WhatsApp Patch Integrity", 128);
  for (size_t i = 0; i < 128; i += 2) {
    int a = h[i] | (h[i + 1] << 8);
    int b = uint8_t(e[i]) | (uint8_t(e[i + 1]) << 8);
    int r = ((subtract ? a - b : a + b) % 65536 + 65536) % 65536;
    h[i] = uint8_t(r & 0xff);
    h[i + 1] = uint8_t(r >> 8);
  }
}

AppStateModel::AppStateModel(std::string keyID, std::string keyData) : keyID_(std::move(keyID)) {
  std::string k = hkdf(keyData, "WhatsApp Mutation Keys", 160);
  kIndex_ = k.substr(0, 32);
  kEnc_ = k.substr(32, 32);
  kValueMAC_ = k.substr(64, 32);
  kSnap_ = k.substr(96, 32);
  kPatch_ = k.substr(128, 32);
}

std::string AppStateModel::indexMAC(const std::vector<std::string>& index) const {
  return hmac(false, kIndex_, indexJSON(index));
}

std::string AppStateModel::indexMACOfJSON(const std::string& json) const {
  return hmac(false, kIndex_, json);
}

std::string AppStateModel::snapshotMAC(const std::string& name, const Collection& c) const {
  std::string h(reinterpret_cast<const char*>(c.hash.data()), 128);
  return hmac(false, kSnap_, h + be64(c.version) + name);
}

ss::SyncdRecord AppStateModel::record(const Entry& e, Tamper t) {
  WAWebProtobufSyncAction::SyncActionData d;
  std::string json = indexJSON(e.index);
  d.set_index(json);
  *d.mutable_value() = e.value;
  d.set_padding("");
  d.set_version(e.version);
  // The counter gives the next record a different IV, so sealing the same entry again changes its
  // value MAC, while runs stay repeatable.
  std::string iv(16, char(++ivCounter_));
  std::string body = iv + cbc(kEnc_, iv, d.SerializeAsString());
  char op = e.remove ? 2 : 1;
  // The MAC covers the operation byte, key id, IV and ciphertext, then the length of the first two
  // (hence the + 1). It is cut from 64 to 32 bytes, the length snapshot() and patch() read back
  // from the blob's end.
  std::string mac =
      hmac(true, kValueMAC_, std::string(1, op) + keyID_ + body + be64(keyID_.size() + 1))
          .substr(0, 32);
  if (t == Tamper::ContentMAC) mac[0] ^= 1;
  // Made from the index alone, without the IV, so a later record for the same index finds the
  // earlier one in live.
  std::string imac = hmac(false, kIndex_, json);
  if (t == Tamper::IndexMAC) imac[0] ^= 1;
  ss::SyncdRecord r;
  r.mutable_index()->set_blob(imac);
  r.mutable_value()->set_blob(body + mac);
  r.mutable_keyid()->set_id(keyID_);
  return r;
}

ss::SyncdSnapshot AppStateModel::snapshot(const std::string& name, uint64_t version,
                                          const std::vector<Entry>& entries, Tamper t) {
  Collection c;
  c.version = version;
  ss::SyncdSnapshot s;
  s.mutable_version()->set_version(version);
  for (const auto& e : entries) {
    auto r = record(e, t);
    std::string vm = r.value().blob().substr(r.value().blob().size() - 32);
    // If an index comes twice, the earlier value MAC leaves the hash and the later one counts,
    // though both records are sent.
    if (auto it = c.live.find(r.index().blob()); it != c.live.end())
      lthashApply(c.hash, it->second, true);
    lthashApply(c.hash, vm, false);
    c.live[r.index().blob()] = vm;
    *s.add_records() = r;
  }
  std::string mac = snapshotMAC(name, c);
  if (t == Tamper::SnapshotMAC) mac[0] ^= 1;
  s.set_mac(mac);
  s.mutable_keyid()->set_id(keyID_);
  cols_[name] = c;
  return s;
}

ss::SyncdPatch AppStateModel::patch(const std::string& name, const std::vector<Entry>& entries,
                                    Tamper t, uint64_t version) {
  Collection& c = cols_[name];
  // After a snapshot at version 5 this gives 6. A collection not seen before starts at 0, so its
  // first patch is 1.
  c.version = version ? version : c.version + 1;
  ss::SyncdPatch p;
  p.mutable_version()->set_version(c.version);
  std::string valueMACs;
  for (const auto& e : entries) {
    auto r = record(e, t);
    std::string vm = r.value().blob().substr(r.value().blob().size() - 32);
    const std::string& im = r.index().blob();
    // Both a set and a remove take the old value out of the hash. Removing an index that is not
    // live leaves the hash as it was.
    if (auto it = c.live.find(im); it != c.live.end()) {
      lthashApply(c.hash, it->second, true);
      c.live.erase(it);
    }
    if (!e.remove) {
      lthashApply(c.hash, vm, false);
      c.live[im] = vm;
    }
    // Removals count here too, in mutation order, though their MACs are not added to the hash.
    valueMACs += vm;
    auto* m = p.add_mutations();
    m->set_operation(e.remove ? ss::SyncdMutation::REMOVE : ss::SyncdMutation::SET);
    *m->mutable_record() = r;
  }
  std::string smac = snapshotMAC(name, c);
  if (t == Tamper::SnapshotMAC) smac[0] ^= 1;
  p.set_snapshotmac(smac);
  // Uses smac after any tampering, so Tamper::SnapshotMAC still yields a patch MAC that matches
  // the patch, and only the snapshot check can fail.
  std::string pmac = hmac(false, kPatch_, smac + valueMACs + be64(c.version) + name);
  if (t == Tamper::PatchMAC) pmac[0] ^= 1;
  p.set_patchmac(pmac);
  p.mutable_keyid()->set_id(keyID_);
  return p;
}

}  // namespace wa::fakes
