// An independent builder of app-state snapshots and patches as the server would hand them
// out: entries encrypted and MACed, the collection's summation hash and the snapshot and
// patch MACs, all computed here on OpenSSL without the client's code. It keeps the state it
// expects the client to reach.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace wa::fakes {

class AppStateModel {
 public:
  struct Entry {
    std::vector<std::string> index;  // plain ASCII
    WAWebProtobufSyncAction::SyncActionValue value;
    int32_t version = 1;
    bool remove = false;
  };
  struct Collection {
    uint64_t version = 0;
    std::array<uint8_t, 128> hash{};
    std::map<std::string, std::string> live;  // index MAC -> value MAC
  };
  // What to get wrong in the next snapshot or patch.
  enum class Tamper { None, ContentMAC, IndexMAC, SnapshotMAC, PatchMAC };

  AppStateModel(std::string keyID, std::string keyData);

  const std::string& keyID() const { return keyID_; }
  Collection& collection(const std::string& name) { return cols_[name]; }

  // A full snapshot of the entries at the given version, replacing the collection.
  WAWebProtobufsServerSync::SyncdSnapshot snapshot(const std::string& name, uint64_t version,
                                                   const std::vector<Entry>& entries,
                                                   Tamper t = Tamper::None);
  // The next patch (version + 1, or the version given).
  WAWebProtobufsServerSync::SyncdPatch patch(const std::string& name,
                                             const std::vector<Entry>& entries,
                                             Tamper t = Tamper::None, uint64_t version = 0);
  // One encrypted record of an entry.
  WAWebProtobufsServerSync::SyncdRecord record(const Entry& e, Tamper t = Tamper::None);
  std::string indexMAC(const std::vector<std::string>& index) const;
  std::string indexMACOfJSON(const std::string& json) const;
  std::string snapshotMAC(const std::string& name, const Collection& c) const;

  // The building blocks, for tests that need them.
  static std::string hkdf(const std::string& key, const std::string& info, size_t n);
  static std::string hmac(bool sha512, const std::string& key, const std::string& data);
  static std::string indexJSON(const std::vector<std::string>& index);
  static void lthashApply(std::array<uint8_t, 128>& h, const std::string& item, bool subtract);

 private:
  std::string keyID_;
  std::string kIndex_, kEnc_, kValueMAC_, kSnap_, kPatch_;
  std::map<std::string, Collection> cols_;
  uint8_t ivCounter_ = 0;
};

}  // namespace wa::fakes
