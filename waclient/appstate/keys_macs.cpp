/*
 * Derives the app-state keys, computes the MACs over values, indexes, patches and snapshots, and
 * keeps the running hash of a collection. One synced key is expanded into five, each for its own
 * purpose, and Processor caches the result by key ID. The value MAC at the end of each value blob
 * links the parts: patch MACs cover it, and updateHash adds and subtracts it in the hash that the
 * snapshot MAC then covers.
 */
#include "appstate/keys_macs.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/kdf.h"
#include "store/device.h"
#include "util/format.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace wa::appstate {

namespace ss = WAWebProtobufsServerSync;

namespace {

// Big-endian, always 8 bytes: 258 ends in 01 02 after six zero bytes.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[size_t(i)] = char(v & 0xff);
    v >>= 8;
  }
  return out;
}

}  // namespace

// Cuts 160 derived bytes into five keys of 32; the order of the slices is fixed by the derivation
// and must not change. A result of any other length returns all keys empty.
ExpandedAppStateKeys expandAppStateKeys(std::string_view keyData) {
  auto r = crypto::hkdfSha256(keyData, std::nullopt, "WhatsApp Mutation Keys", 160);
  const std::string& k = r.value;
  ExpandedAppStateKeys out;
  if (k.size() != 160) return out;
  out.Index = k.substr(0, 32);
  out.ValueEncryption = k.substr(32, 32);
  out.ValueMAC = k.substr(64, 32);
  out.SnapshotMAC = k.substr(96, 32);
  out.PatchMAC = k.substr(128, 32);
  return out;
}

// The parts are joined without separators, so their order and exact bytes decide the MAC. The
// result is 64 bytes for SHA-512, else 32.
std::string concatAndHMAC(HashFunc h, std::string_view key,
                          const std::vector<std::string_view>& parts) {
  std::string buf;
  for (auto p : parts) buf.append(p);
  const EVP_MD* md = h == HashFunc::SHA512 ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(buf.data()),
       buf.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string generateContentMAC(int operation, std::string_view ivAndCiphertext,
                               std::string_view keyID, std::string_view valueMACKey) {
  // The MAC covers the operation plus one: SET 0 becomes 1 and REMOVE 1 becomes 2.
  const char op = char(operation + 1);
  // Length of the operation byte and key ID together, so a 6-byte key ID gives 7. It goes last,
  // and the 64-byte result is then cut to its first 32.
  const std::string len = be64(uint64_t(keyID.size()) + 1);
  auto mac = concatAndHMAC(HashFunc::SHA512, valueMACKey,
                           {std::string_view(&op, 1), keyID, ivAndCiphertext, len});
  return mac.substr(0, 32);
}

std::string generateIndexMAC(std::string_view indexJSON, std::string_view indexKey) {
  return concatAndHMAC(HashFunc::SHA256, indexKey, {indexJSON});
}

// The last 32 bytes of the blob: bytes 68 to 99 of 100. A shorter blob is returned whole. The
// result is a view, so the blob must outlive it.
std::string_view valueMACOf(std::string_view valueBlob) {
  return valueBlob.size() <= 32 ? valueBlob : valueBlob.substr(valueBlob.size() - 32);
}

std::string generatePatchMAC(const ss::SyncdPatch& patch, std::string_view name,
                             std::string_view patchMACKey, uint64_t version) {
  std::vector<std::string_view> parts;
  parts.reserve(size_t(patch.mutations_size()) + 3);
  parts.push_back(patch.snapshotmac());
  for (const auto& m : patch.mutations()) parts.push_back(valueMACOf(m.record().value().blob()));
  // Kept in a named string because parts holds only views until the HMAC is done. The MAC order is
  // snapshot MAC, value MACs in patch order, version, name.
  const std::string v = be64(version);
  parts.push_back(v);
  parts.push_back(name);
  return concatAndHMAC(HashFunc::SHA256, patchMACKey, parts);
}

std::string HashState::generateSnapshotMAC(std::string_view name,
                                           std::string_view snapshotMACKey) const {
  const std::string v = be64(Version);
  return concatAndHMAC(
      HashFunc::SHA256, snapshotMACKey,
      {std::string_view(reinterpret_cast<const char*>(Hash.data()), Hash.size()), v, name});
}

// Gathers all changes first and touches Hash only at the end, so a failed lookup returns with Hash
// unchanged. A SET over an existing value both removes the old MAC and adds the new one.
kvt::Result<std::vector<kvt::Error>> HashState::updateHash(
    const std::vector<const ss::SyncdMutation*>& mutations,
    const PrevValueLookup& getPrevSetValueMAC) {
  std::vector<std::string> added, removed;
  std::vector<kvt::Error> warnings;
  for (size_t i = 0; i < mutations.size(); ++i) {
    const auto& m = *mutations[i];
    if (m.operation() == ss::SyncdMutation::SET)
      added.emplace_back(valueMACOf(m.record().value().blob()));
    const std::string& indexMAC = m.record().index().blob();
    auto prev = getPrevSetValueMAC(indexMAC, i);
    if (prev.err)
      return {std::move(warnings),
              kvt::errorf("failed to get value MAC of previous SET operation: %w", prev.err)};
    if (prev.value) {
      removed.push_back(std::move(*prev.value));
    } else if (m.operation() == ss::SyncdMutation::REMOVE) {
      // Removing an entry with no known value subtracts nothing and is reported as a warning,
      // while the rest of the batch still counts.
      kvt::Error sentinel = ErrMissingPreviousSetValueMAC;
      warnings.push_back(kvt::errorf("%w for %X", sentinel, kvt::Bytes{indexMAC}));
    }
  }
  lthash::PatchIntegrity.SubtractThenAddInPlace(Hash, removed, added);
  return warnings;
}

Processor::Processor(std::shared_ptr<store::Device> device, kvt::LoggerPtr log)
    : Store(std::move(device)), Log(log ? std::move(log) : kvt::NoopLogger::instance()) {}

std::unique_ptr<Processor> NewProcessor(std::shared_ptr<store::Device> device,
                                        kvt::LoggerPtr log) {
  return std::make_unique<Processor>(std::move(device), std::move(log));
}

kvt::Result<ExpandedAppStateKeys> Processor::getAppStateKey(const store::Ctx& ctx,
                                                            std::string_view keyID) {
  // Held across the store read and the expansion, so threads asking for the same new key don't
  // both derive it.
  std::lock_guard lk(keyCacheLock_);
  if (auto it = keyCache_.find(keyID); it != keyCache_.end()) return it->second;
  auto keys = Store ? Store->AppStateKeys() : nullptr;
  if (!keys) return kvt::Error(ErrAppStateKeyNotFound);
  auto r = keys->GetAppStateSyncKey(ctx, keyID);
  if (r.value) {
    auto expanded = expandAppStateKeys(r.value->Data);
    keyCache_.emplace(std::string(keyID), expanded);
    return expanded;
  }
  // Failures are not cached, so a key that reaches the store later is found on the next call.
  if (r.err) return r.err;
  return kvt::Error(ErrAppStateKeyNotFound);
}

// Picks the first transaction runner there is: RunInTxn if set, then the device's event buffer.
// With neither, fn runs directly with the caller's context.
kvt::Error Processor::inTxn(const store::Ctx& ctx,
                            const std::function<kvt::Error(const store::Ctx&)>& fn) {
  if (RunInTxn) return RunInTxn(ctx, fn);
  if (auto buf = Store ? Store->EventBuffer() : nullptr) return buf->DoDecryptionTxn(ctx, fn);
  return fn(ctx);
}

}  // namespace wa::appstate
