// The binary wire form of nodes: Marshal for sending, Unpack and Unmarshal for what arrives.
// Every declared length is checked against the input before anything is allocated, and
// nesting, node count and inflated size are capped, so hostile input ends in an error value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "binary/dictionary.h"
#include "binary/node.h"
#include "util/error.h"

namespace wa::binary {

inline const kvt::Sentinel ErrUnsupportedPayloadType{"unsupported payload type"};
inline const kvt::Sentinel ErrInvalidJIDType{"invalid JID type"};
inline const kvt::Sentinel ErrInvalidNode{"invalid node"};
inline const kvt::Sentinel ErrInvalidToken{"invalid token with tag"};
inline const kvt::Sentinel ErrNonStringKey{"non-string key"};
inline const kvt::Sentinel ErrEOF{"EOF"};  // the input ended inside an item
inline const kvt::Sentinel ErrInvalidZlibHeader{"zlib: invalid header"};
inline const kvt::Sentinel ErrLimit{"decoding limit reached"};

// A frame's plaintext is at most 16 MiB; its inflated node may not be larger than this.
inline constexpr size_t kMaxInflatedFrame = 32u << 20;

struct DecodeLimits {
  size_t maxDepth = 64;        // nested nodes and address items
  size_t maxNodes = 1u << 20;  // nodes in one encoding
};

// The frame payload: the flag byte 0, then the node. Fails only for nodes no client code
// builds (unsupported values, over-long strings or lists, a device above 255 in a JID item).
kvt::Result<std::string> Marshal(const Dictionary& dict, const Node& node);

// The node encoding inside a frame payload: the bytes after the flag byte, inflated when the
// flag's bit of value 2 is set, up to maxInflated bytes.
kvt::Result<std::string> Unpack(std::string payload, size_t maxInflated = kMaxInflatedFrame);

// Decodes one node. Byte contents share the encoding's storage. With bytes left over it
// returns the node together with the error "%d leftover bytes after decoding".
kvt::Result<Node> Unmarshal(const Dictionary& dict, std::string encoding,
                            const DecodeLimits& limits = {});

}  // namespace wa::binary
