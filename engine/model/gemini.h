// The Gemini adapter of the model port: generateContent and the model list of the public
// Gemini REST API, over libcurl. It keeps nothing of a call but the open connections: each
// profile's calls reuse its idle curl handles, so they skip the TCP and TLS handshakes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/models.h"

namespace kvt {

// Where the API lives. Only tests move it, through the environment variable
// KVT_GEMINI_BASE_URL (for example "http://127.0.0.1:PORT").
inline constexpr const char* kGeminiBaseURL = "https://generativelanguage.googleapis.com";

class geminiModel final : public Model {
 public:
  geminiModel();
  ~geminiModel() override;
  geminiModel(const geminiModel&) = delete;
  geminiModel& operator=(const geminiModel&) = delete;

  Result<ChatResp> Chat(const CallCtx& ctx, const Profile& p, const std::string& apiKey,
                        const ChatReq& req) override;
  Result<std::vector<std::string>> ListModels(const CallCtx& ctx, const Profile& p,
                                              const std::string& apiKey) override;

  // Idle curl handles by profile; shared with the calls that hold one, so a call that outlives
  // the model still returns its handle safely.
  struct Handles;

 private:
  std::shared_ptr<Handles> handles_;
};

// The generateContent body of a request, as sent: compact JSON, keys in order. A system text
// that holds the request's escaped piece gets that piece's escape copied in.
std::string geminiRequestBody(const ChatReq& req);

// An error answer of the API becomes a ModelError; everything else passes unchanged.
Error cleanGeminiError(const Error& err);

// The connection test of "ai:test": {ok, ms, sample, usage} or the model's error.
Result<json> testConnection(const CallCtx& ctx, Model& m, const std::string& apiKey,
                                      const Profile& p);

struct ProviderInfo {
  std::string label;
  bool needsKey = false;
  bool cloud = false;
  Caps defaultCaps;
  std::string note;
};

// The providers the interface may offer, keyed by provider type.
const std::map<std::string, ProviderInfo>& providerRegistry();
void to_json(json& j, const ProviderInfo& p);

}  // namespace kvt
