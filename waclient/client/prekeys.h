// The device's one-time pre-keys on the server (count, top-up upload) and other devices'
// bundles (fetch and parsing), with the wire form of one key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "binary/node.h"
#include "crypto/keys.h"
#include "store/signal_suite.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::client {

class Client;

inline constexpr uint32_t kWantedPreKeyCount = 50;
inline constexpr uint32_t kInitialPreKeyCount = 812;
inline constexpr int kMinPreKeyCount = 5;
inline constexpr int64_t kPreKeyUploadSpacingMs = 10 * 60 * 1000;

struct PreKeyResp {
  std::optional<store::PreKeyBundle> bundle;
  kvt::Error err;
};

kvt::Result<int> getServerPreKeyCount(const kvt::Context& ctx, Client& cli);
// Tops up the server's stock; every failure is logged.
void uploadPreKeys(const kvt::Context& ctx, Client& cli, bool initialUpload);
// One request for all the devices; per-device failures travel in the map.
kvt::Result<std::map<JID, PreKeyResp>> fetchPreKeys(const kvt::Context& ctx, Client& cli,
                                                     const std::vector<JID>& users);
// The requested devices' bundles (none for a device the answer left out); failures are logged.
// No map when nothing was asked or the request failed.
std::optional<std::map<JID, std::optional<store::PreKeyBundle>>> fetchPreKeysNoError(
    const kvt::Context& ctx, Client& cli, const std::vector<JID>& users);

binary::Node preKeyToNode(const crypto::PreKey& key);
binary::Nodes preKeysToNodes(const std::vector<crypto::PreKey>& keys);
kvt::Result<crypto::PreKey> nodeToPreKey(const binary::Node& node);
kvt::Result<store::PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node);

}  // namespace wa::client
