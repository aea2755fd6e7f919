// A fake HTTPS media host on 127.0.0.1 (TLS with the leaf of TestCA): downloads of stored files,
// uploads that store the body and answer with its paths, deletes, faults per path and a log of
// every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wa::fakes {

struct MediaRequest {
  std::string method;
  std::string target;                              // path and query as sent
  std::string path;                                // without the query
  std::multimap<std::string, std::string> query;   // decoded
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// What a path answers instead of its normal answer. Applies to the next `times` requests of
// the path (-1: all of them).
struct MediaFault {
  int status = 0;           // this status with an empty body
  std::string retryAfter;   // with status: the Retry-After header
  std::optional<size_t> flipByte;   // the body with this byte's lowest bit flipped
  std::optional<size_t> shortBody;  // the full Content-Length, but only this many bytes
  bool reset = false;       // the headers, then the connection closes without a body byte
  bool chunked = false;     // the body without Content-Length, in chunked transfer encoding
  std::chrono::milliseconds delay{0};  // before answering; cut short when the host stops
  int times = -1;
};

class MediaHost {
 public:
  MediaHost();
  ~MediaHost();
  MediaHost(const MediaHost&) = delete;
  MediaHost& operator=(const MediaHost&) = delete;

  int port() const;
  std::string host() const;  // "127.0.0.1:<port>", as a media connection lists it

  // A file served on GET of path (any query).
  void putFile(const std::string& path, std::string body);
  std::optional<std::string> file(const std::string& path) const;
  // The empty path stands for every path that has no fault of its own.
  void setFault(const std::string& path, MediaFault fault);
  void clearFaults();
  std::vector<MediaRequest> requests() const;
  void clearRequests();

  // Uploads: POST /<prefix>/<type>/<token>. The body is stored under "/o/<type>/<token>" and
  // the answer is JSON with "url", "direct_path" (that path with "?ccb=1"), "handle" and
  // "object_id". Deletes: DELETE /mms/<type>/<token> answers 200 and drops the stored file.
  static std::string uploadedPath(const std::string& mmsType, const std::string& token);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wa::fakes
