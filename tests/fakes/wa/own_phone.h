// The account's own phone as the app-state road meets it: it takes the companion's peer
// messages and records the app-state key requests among them, knows the sync keys it can
// share, and writes fatal-recovery answers (a collection snapshot in plain records, gzipped
// or not) as the serialised peer-data response the receive road hands on.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace wa::fakes {

class OwnPhone {
 public:
  // Takes one peer message; failNext makes the next one fail.
  kvt::Error receive(const WAWebProtobufsE2E::Message& msg);
  bool failNext = false;

  // Every key request so far, each the list of key ids it asked for.
  std::vector<std::vector<std::string>> keyRequests();
  int peerMessages();

  // A key the phone holds, and the share of the keys asked for that it holds.
  void holdKey(const std::string& keyID, const std::string& keyData);
  std::map<std::string, std::string> share(const std::vector<std::string>& keyIDs);

  // A serialised PeerDataOperationRequestResponseMessage with one fatal-recovery result.
  static std::string recoveryAnswer(const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& rec,
                                    bool compressed);
  static std::string gzip(const std::string& in);

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
  int messages_ = 0;
  std::map<std::string, std::string> keys_;
};

}  // namespace wa::fakes
