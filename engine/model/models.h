// The AI model port and the records that cross it. The agent, the AI channels and the self-test
// reach a model only through `Model`; the one implementation speaks Gemini (model/gemini.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/settings.h"  // Profile and Caps
#include "util/context.h"
#include "util/error.h"

namespace kvt {

// The caller's deadline and cancellation, carried into the HTTP request.
struct CallCtx {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static CallCtx withTimeout(std::chrono::milliseconds d, std::stop_token st = {}) {
    return CallCtx{std::move(st), std::chrono::steady_clock::now() + d};
  }
};

// ErrDeadlineExceeded (a call's deadline ran out; the fail-over rests the profile on it) and
// ErrCanceled (the caller cancelled the call) are the shared context errors of util/context.h.

struct Blob {
  std::string Mime;
  std::string Data;  // raw bytes
};

// The largest picture or voice note sent inline to the model: about eight minutes of a
// WhatsApp voice note, many times a picture shrunk for the model. A larger one is described,
// not sent.
inline constexpr size_t kInlineBlobMax = 1 << 20;

struct ToolCall {
  std::string ID;
  std::string Name;
  json Args = json::object();
};

struct ToolDef {
  std::string Name;
  std::string Description;
  json Parameters = json::object();  // a JSON Schema object
};

struct Msg {
  std::string Role;  // "user", "assistant" or "tool"
  std::string Text;
  std::vector<Blob> Images;
  std::optional<Blob> Audio;
  std::vector<ToolCall> ToolCalls;
  // The model's own reply content exactly as the API gave it; sent back unchanged.
  std::optional<json> Native;
  std::string ToolCallID;  // kept with a tool message, not sent
  std::string Name;        // the tool that ran
  json Result;   // what the tool returned
};

// A part of a system text that stays the same over many calls (the catalogue), with its form
// inside a JSON string made once: a request holding it copies that form instead of escaping
// the text again.
struct EscapedText {
  std::string text;
  std::string json;
};

struct ChatReq {
  std::string System;
  std::vector<Msg> Messages;
  std::vector<ToolDef> Tools;
  // When set, System holds SystemPiece->text from byte SystemPieceAt on (checked before use).
  std::shared_ptr<const EscapedText> SystemPiece;
  size_t SystemPieceAt = 0;
};

// The system text of a model call, with the escaped piece it holds when there is one. A plain
// text converts to it.
struct SystemText {
  std::string text;
  std::shared_ptr<const EscapedText> piece;
  size_t pieceAt = 0;
  SystemText() = default;
  SystemText(std::string t) : text(std::move(t)) {}  // NOLINT
  SystemText(const char* t) : text(t) {}             // NOLINT
};

struct Usage {
  int64_t Input = 0;   // the whole prompt, cached part included
  int64_t Output = 0;  // reply tokens, thinking included
  int64_t Cached = 0;
};

struct ChatResp {
  std::string Text;
  std::vector<ToolCall> ToolCalls;
  kvt::Usage Usage;
  std::optional<json> Native;
  int64_t Ms = 0;
};

// The payload of an error answer of the API; the error's text is Msg.
struct ModelError {
  int Code = 0;   // HTTP status
  std::string Msg;  // "Gemini hatası %d: %s"
  std::string Details;  // the error's machine-readable details as JSON text (quota ids), "" when none
};

class Model {
 public:
  virtual ~Model() = default;
  virtual Result<ChatResp> Chat(const CallCtx& ctx, const Profile& p, const std::string& apiKey,
                                const ChatReq& req) = 0;
  // The model identifiers the key may use; the profile is not consulted.
  virtual Result<std::vector<std::string>> ListModels(const CallCtx& ctx, const Profile& p,
                                                      const std::string& apiKey) = 0;
};

// JSON forms of the records that have keys. Decoding is tolerant: a member of the wrong type
// keeps its zero value.
void to_json(json& j, const ToolCall& t);
void from_json(const json& j, ToolCall& t);
void to_json(json& j, const ToolDef& t);
void from_json(const json& j, ToolDef& t);
void to_json(json& j, const Usage& u);
void from_json(const json& j, Usage& u);

}  // namespace kvt
