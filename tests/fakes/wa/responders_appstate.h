// The server's side of app-state sync on a scripted connection: answers "w:sync:app:state"
// queries from per-collection queues of scripted answers (snapshots put on a media host as
// encrypted blobs, patches, "has_more_patches", rate limits, refused sends with conflicting
// patches), answers the dirty-flag query, and records every query and every sent patch.
// The blob encryption is written here on OpenSSL, apart from the client's media code.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/node.h"
#include "wa/media_host.h"
#include "wa/server_conn.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"

namespace wa::fakes {

class AppStateServer {
 public:
  // One answer to a fetch of a collection.
  struct Answer {
    std::optional<WAWebProtobufsServerSync::SyncdSnapshot> snapshot;  // served from the media host
    std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;
    bool hasMore = false;
    int errorCode = 0;        // non-zero: an iq error with this code
    std::string backoff;      // with errorCode: the error's "backoff" attribute (empty: none)
    bool corruptBlob = false; // the snapshot blob's ciphertext hash does not match
  };
  // One answer to a sent patch.
  struct SendAnswer {
    int errorCode = 0;  // non-zero: collection type "error" with an error child of this code
    std::vector<WAWebProtobufsServerSync::SyncdPatch> patches;  // in the refused answer
  };
  struct Query {
    std::string name;
    bool returnSnapshot = false;
    std::optional<uint64_t> version;
  };
  struct Sent {
    std::string name;
    uint64_t version = 0;
    WAWebProtobufsServerSync::SyncdPatch patch;
  };

  // The host that serves snapshot blobs.
  explicit AppStateServer(MediaHost& host) : host_(host) {}
  void attach(ServerConn& conn);

  // A fetch with no queued answer returns the patches accepted since the last such fetch, as
  // the server hands a device its own patch back.
  void queue(const std::string& name, Answer a);
  void queueSend(const std::string& name, SendAnswer a);

  std::vector<Query> queries();
  std::vector<Sent> sent();
  std::vector<binary::Node> cleans();  // the "clean" nodes of dirty-flag queries

  // The blob as the media host stores it and the reference to it (serialised
  // ExternalBlobReference), with a fresh media key.
  static std::pair<std::string, std::string> encryptBlob(const std::string& plain,
                                                         const std::string& directPath,
                                                         bool corruptHash = false);

 private:
  bool respond(ServerConn& conn, const binary::Node& iq);
  binary::Node collectionNode(const std::string& name, const Answer& a);

  MediaHost& host_;
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::map<std::string, std::deque<SendAnswer>> sendAnswers_;
  std::vector<Query> queries_;
  std::vector<Sent> sent_;
  std::map<std::string, std::vector<WAWebProtobufsServerSync::SyncdPatch>> accepted_;
  std::vector<binary::Node> cleans_;
  int blobs_ = 0;
};

}  // namespace wa::fakes
