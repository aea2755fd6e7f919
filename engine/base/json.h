// JSON throughout the engine is nlohmann::json; this adds the encoder every frame and channel
// answer goes through.
// Include guard, not #pragma once: this header is in a precompiled set.
#ifndef KVT_ENGINE_JSON_H
#define KVT_ENGINE_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "util/error.h"

namespace kvt {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Encodes compactly. Whole numbers stored as reals print as integers (6, not 6.0); invalid UTF-8
// in texts becomes U+FFFD; a value holding a number that is not finite cannot be encoded.
Result<std::string> encodeJson(const json& v);

// Appends v's encoding, as encodeJson writes it, to out.
Error appendJson(std::string& out, const json& v);
// Appends a text as encodeJson writes a JSON string (quoted; invalid UTF-8 as U+FFFD).
void appendJsonString(std::string& out, std::string_view text);

// An answer whose encoding is already written (a large list written straight from its
// statement): encodeJson puts the text in as it stands. The text must be valid JSON as
// encodeJson would write it.
json preEncodedJson(const std::string& text);
bool isPreEncodedJson(const json& v);
// The value a pre-encoded answer stands for; any other value as it is.
json decodePreEncoded(const json& v);

// The inside of a text's JSON string as the compact encoding writes it (no quotes; invalid
// UTF-8 as U+FFFD).
std::string jsonStringBody(std::string_view text);

// Deepest nesting of arrays and objects that outside JSON may have. Copying, encoding and
// comparing values recurse, so deeper input would overflow the stack.
constexpr int kMaxJsonDepth = 64;

// The error for text nested deeper than kMaxJsonDepth.
Error jsonTooDeep();

// True when the text nests arrays and objects at most maxDepth deep (strings are skipped; the
// text need not be valid JSON).
bool jsonDepthOk(std::string_view text, int maxDepth = kMaxJsonDepth);

// Decodes a text; a malformed one gives the parser's message as the error, a too deeply nested
// one jsonTooDeep().
Result<json> decodeJson(std::string_view text);

// A number as loose text: whole values up to 2^53 as plain digits, others in shortest form.
std::string numberText(double d);

// Tolerant member readers: a missing member, or any member of a non-object, reads as null.
const json& member(const json& obj, const char* key);
// The member's text; "" when it is missing or no string.
std::string memberStr(const json& obj, const char* key);
// Sets out to the member when it is a boolean, else leaves it.
void readBool(const json& obj, const char* key, bool& out);

}  // namespace kvt

#endif  // KVT_ENGINE_JSON_H
