// The client version, and the payload that tells the service who connects: built from two
// process-wide templates that the host program adjusts once at start-up, before connecting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}  // namespace WAWebProtobufsWa6
namespace WACompanionReg {
class DeviceProps;
}  // namespace WACompanionReg

namespace wa::store {

class Device;

struct WAVersionContainer {
  uint32_t Primary = 0, Secondary = 0, Tertiary = 0;
  // "<primary>.<secondary>.<tertiary>"
  std::string String() const;
  // MD5 of String().
  std::array<uint8_t, 16> Hash() const;
  bool operator==(const WAVersionContainer&) const = default;
};

inline constexpr WAVersionContainer ClientVersion{2, 3000, 1052556849};
std::array<uint8_t, 16> ClientVersionHash();

// Copies of the templates as they stand now.
std::unique_ptr<WAWebProtobufsWa6::ClientPayload> DefaultClientPayload();
std::unique_ptr<WACompanionReg::DeviceProps> DefaultDeviceProps();

// Names the host's operating system (its product name and version) in the templates.
void SetOSInfo(std::string_view name, WAVersionContainer version);
// The device-properties platform type (a WACompanionReg.DeviceProps.PlatformType value).
void SetPlatformType(int platformType);

// The registration payload for a device without an ID, else the login payload. A present but
// empty ID is refused.
kvt::Result<std::unique_ptr<WAWebProtobufsWa6::ClientPayload>> GetClientPayload(
    const Device& device);

}  // namespace wa::store
