// Uploads to the media hosts: the file encrypted in the media format (or plain for a
// newsletter), posted to the first host with the connection's auth token, the host's answer
// and the uploader's key and hashes in an UploadResponse; video gets a streaming sidecar.
// Also deletes of uploaded objects. Upload and delete URLs carry the auth token: neither the
// URL nor its query ever goes into a log line or an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/aes.h"
#include "media/conn.h"
#include "media/download.h"
#include "media/keys.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::media {

struct UploadResponse {
  std::string URL;         // "url"
  std::string DirectPath;  // "direct_path"
  std::string Handle;      // "handle"
  std::string ObjectID;    // "object_id"
  std::string MediaKey;
  std::string FileEncSHA256;
  std::string FileSHA256;
  uint64_t FileLength = 0;
  std::string StreamingSidecar;  // video only
};

inline constexpr size_t kSidecarChunk = 65536;

// resp is overwritten in every case: after a failure past encryption it holds the key and
// hashes, without URL or path.
kvt::Error Upload(const kvt::Context& ctx, MediaClient* mc, std::string_view plain,
                  MediaType type, UploadResponse& resp);
// Encrypts the stream into scratch (or an exclusive temporary file, removed at the end) and
// streams that file as the body.
kvt::Error UploadReader(const kvt::Context& ctx, MediaClient* mc, crypto::ByteReader& plain,
                        File* scratch, MediaType type, UploadResponse& resp);
kvt::Error UploadNewsletter(const kvt::Context& ctx, MediaClient* mc, std::string_view plain,
                            MediaType type, UploadResponse& resp);
// The stream is read once for its hash, sought back to its start and posted as it is.
kvt::Error UploadNewsletterReader(const kvt::Context& ctx, MediaClient* mc, File& data,
                                  MediaType type, UploadResponse& resp);
kvt::Error DeleteMedia(const kvt::Context& ctx, MediaClient* mc, MediaType type,
                       const std::string& directPath, const std::string& encHandle,
                       const std::string& fileEncSha256);

// 10 bytes per 64 KiB chunk of the encrypted file: the truncated HMAC of the 16 bytes before
// the chunk (the IV for the first) followed by the chunk.
kvt::Result<std::string> makeStreamingSidecar(std::string_view iv, std::string_view macKey,
                                              crypto::ByteReader& encrypted);

// The upload answer's four fields; anything else in it is ignored.
kvt::Error parseUploadAnswer(std::string_view body, UploadResponse& resp);

}  // namespace wa::media
